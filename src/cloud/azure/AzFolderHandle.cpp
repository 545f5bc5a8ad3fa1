#include "cloud/azure/AzFolderHandle.h"

#include <cstdint>
#include <memory>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kAzFolderHandleSource = QS_ASSERT_SOURCE("cloud/azure/AzFolderHandle");

}  // namespace

std::string AzFolderHandle::MarkerName() const {
    const std::string name(cloudPath.GetPath());
    return name.empty() ? name : name + "/";
}

bool AzFolderHandle::PutMarker(const FSMeta* meta, ErrorInfo* out) {
    const auto connection = MakeAzConnection(cloudPath, transport_);
    auto put = meta != nullptr && meta->HasImpl()
                   ? std::make_shared<AzPutBlobRequest>(MarkerName(), ByteVector(), (*meta)->GetMap())
                   : std::make_shared<AzPutBlobRequest>(MarkerName(), ByteVector());
    connection->Request(put);
    return !SetErrorFromResponse(put->response, out);
}

bool AzFolderHandle::Create(const CreateArg&, ErrorInfo* out) { return PutMarker(nullptr, out); }

bool AzFolderHandle::CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out) {
    return PutMarker(&meta, out);
}

bool AzFolderHandle::Delete(bool recursive, ErrorInfo* out) {
    LogPrintMasked(LOG_FILES, "AZ_HANDLE[%p][%s]: delete folder request, recursive = %d", static_cast<void*>(this),
                   path_.c_str(), recursive ? 1 : 0);
    const auto connection = MakeAzConnection(cloudPath, transport_);
    if (recursive) {
        // The listing itself, not its shared owner: a page that fails to
        // come must fail the delete, not end it as if nothing were left.
        const auto listing = std::make_shared<AzDirectoryEnumImpl>(path_, kAzListFlat, transport_);
        while (listing->IsValid()) {
            if (listing->GetError().HasError()) {
                SetError(listing->GetError(), out);
                return false;
            }
            const AzDirectoryEnumImpl::Entry& entry = listing->GetAzEntry();
            auto remove = std::make_shared<AzDeleteBlobRequest>(entry.folder ? entry.name + "/" : entry.name);
            connection->Request(remove);
            if (remove->response.IsError() && remove->response.error.http_status != 404) {
                SetErrorFromResponse(remove->response, out);
                return false;
            }
            listing->Next(false);
        }
    }
    // The container's root has no marker.
    if (MarkerName().empty()) return true;
    auto remove = std::make_shared<AzDeleteBlobRequest>(MarkerName());
    connection->Request(remove);
    if (remove->response.IsError() && remove->response.error.http_status != 404) {
        SetErrorFromResponse(remove->response, out);
        return false;
    }
    return true;
}

WriteFSMetaResult AzFolderHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    WriteFSMetaResult result;
    const auto connection = MakeAzConnection(cloudPath, transport_);
    const CloudMetaMap none;
    auto set = std::make_shared<AzSetBlobMetadataRequest>(
        MarkerName(), meta.HasImpl() ? meta->GetMap() : none,
        guardTime == UINT64_MAX ? int64_t{-1} : static_cast<int64_t>(guardTime));
    connection->Request(set);
    if (SetErrorFromResponse(set->response, out)) return result;
    result.success = true;
    result.time = WriteFSMetaResult::Time::kChanged;
    result.mtime = set->response.lastModified;
    return result;
}

bool AzFolderHandle::SetTimes(uint64_t, int64_t, ErrorInfo*) { AssertFailed(kAzFolderHandleSource, 78, kAssertCode); }
