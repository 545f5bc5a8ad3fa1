#include "cloud/s3/S3FolderHandle.h"

#include <cstdint>
#include <memory>

#include "cloud/s3/S3Connection.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3ObjectCopy.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kS3FolderHandleSource = QS_ASSERT_SOURCE("cloud/s3/S3FolderHandle");
// Every key under the prefix, at any depth.
constexpr uint32_t kAllKeysUnder = kS3ListRecursive;

S3Metadata MetadataOf(const FSMeta& meta) {
    if (!meta.HasImpl()) return S3Metadata();
    const FSMetaImplBase::Map& map = meta->GetMap();
    return S3Metadata(map.begin(), map.end());
}

}  // namespace

std::string S3FolderHandle::MarkerKey() const {
    const std::string key(cloudPath.GetPath());
    return key.empty() ? key : key + "/";
}

bool S3FolderHandle::PutMarker(const FSMeta* meta, ErrorInfo* out) {
    const auto connection = MakeS3Connection(cloudPath, transport_);
    auto put = meta != nullptr && meta->HasImpl()
                   ? std::make_shared<S3PutObjectRequest>(MarkerKey(), ByteVector(), MetadataOf(*meta))
                   : std::make_shared<S3PutObjectRequest>(MarkerKey(), ByteVector());
    connection->Request(put);
    return !SetErrorFromResponse(put->response, out);
}

bool S3FolderHandle::Create(const CreateArg&, ErrorInfo* out) { return PutMarker(nullptr, out); }

bool S3FolderHandle::CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out) {
    return PutMarker(&meta, out);
}

bool S3FolderHandle::Delete(bool recursive, ErrorInfo* out) {
    LogPrintMasked(LOG_FILES, "S3_HANDLE[%p][%s]: delete folder request, recursive = %d", static_cast<void*>(this),
                   path_.c_str(), recursive ? 1 : 0);
    const auto connection = MakeS3Connection(cloudPath, transport_);
    if (recursive) {
        // The listing itself, not its shared owner: a page that fails to
        // come must fail the delete, not end it as if nothing were left.
        const auto listing = std::make_shared<S3DirectoryEnumImpl>(path_, kAllKeysUnder, transport_ ? *transport_ : CloudTransport::Agent());
        while (listing->IsValid()) {
            if (listing->GetError().HasError()) {
                SetError(listing->GetError(), out);
                return false;
            }
            const S3DirectoryEntry* entry = &listing->GetS3Entry();
            auto remove = std::make_shared<S3DeleteObjectRequest>(entry->etag.empty() ? entry->key + "/" : entry->key);
            connection->Request(remove);
            if (remove->response.IsError() && remove->response.error.http_status != 404) {
                SetErrorFromResponse(remove->response, out);
                return false;
            }
            if (!listing->Next(false) && listing->GetError().HasError()) {
                SetError(listing->GetError(), out);
                return false;
            }
        }
    }
    auto remove = std::make_shared<S3DeleteObjectRequest>(MarkerKey());
    connection->Request(remove);
    if (remove->response.IsError() && remove->response.error.http_status != 404) {
        SetErrorFromResponse(remove->response, out);
        return false;
    }
    return true;
}

WriteFSMetaResult S3FolderHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    // The metadata lives on the marker, where lookups and listings read it.
    const auto connection = MakeS3Connection(cloudPath, transport_);
    WriteFSMetaResult result = S3CopyOntoItself(*connection, *this, MarkerKey(), MetadataOf(meta),
                                                guardTime == UINT64_MAX ? -1 : static_cast<int64_t>(guardTime), out);
    // A folder's time is not its marker's: the caller looks it up if needed.
    result.time = result.success ? WriteFSMetaResult::Time::kUnknown : result.time;
    result.mtime = -1;
    return result;
}

bool S3FolderHandle::SetTimes(uint64_t, int64_t, ErrorInfo*) { AssertFailed(kS3FolderHandleSource, 68, kAssertCode); }
