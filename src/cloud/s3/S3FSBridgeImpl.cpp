#include "cloud/s3/S3FSBridgeImpl.h"

#include <memory>

#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/S3FolderHandle.h"
#include "cloud/s3/S3SymlinkHandle.h"
#include "core/errors/ErrorInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kS3FSBridgeSource = QS_ASSERT_SOURCE("cloud/s3/S3FSBridgeImpl");
// One key asked for.
constexpr uint32_t kOneKey = kS3ListFirstOnly;

}  // namespace

S3FSBridgeImpl::~S3FSBridgeImpl() = default;

void S3FSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::S3, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<S3FSBridgeImpl>();
    });
}

std::string S3FSBridgeImpl::GetFileSystemType(const std::string&) const { return "S3"; }

std::string S3FSBridgeImpl::TruncateName(const std::string& name, size_t) const { return name; }

bool S3FSBridgeImpl::IsFolderEmpty(const std::string& path, ErrorInfo* error) const {
    const SyncDirectoryEnum listing = OpenDirectoryEnumWithFlags(path, kOneKey);
    if (!listing) return true;
    const ErrorInfo& failure = listing.GetError();
    if (!failure.HasError()) return false;
    if (failure.system_error == 2 || failure.system_error == 63) return true;
    if (error) {
        error->message = failure.message;
        error->code = failure.code;
        error->system_error = failure.system_error;
        error->http_status = failure.http_status;
    }
    return false;
}

std::shared_ptr<SyncHandle> S3FSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<S3FileHandle>(path, transport_);
        case FT_DIRECTORY: return std::make_shared<S3FolderHandle>(path, transport_);
        case FT_SYMLINK: return std::make_shared<S3SymlinkHandle>(path, transport_);
        default: break;
    }
    AssertFailed(kS3FSBridgeSource, 38, kAssertCode);
}

std::shared_ptr<SyncHandle> S3FSBridgeImpl::OpenAsyncHandle(const std::string&, AsyncIO*) const { return nullptr; }

SyncFileInfo S3FSBridgeImpl::GetFileInfo(const std::string& path, uint32_t flags) const {
    return SyncFileInfo(std::make_shared<S3FileInfoImpl>(path, flags, transport_));
}

SyncFileInfo S3FSBridgeImpl::GetFileInfoForEntry(const std::string& rootPath, const struct dirent* entry) const {
    return SyncFileInfo(
        std::make_shared<S3FileInfoImpl>(rootPath, S3DirectoryEnumImpl::EntryOf(entry)));
}

SyncFileInfo S3FSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    return GetFileInfo(handle->GetPath(), 0);
}

SyncDirectoryEnum S3FSBridgeImpl::OpenDirectoryEnum(const std::string& path) const {
    return OpenDirectoryEnumWithFlags(path, 0);
}

SyncDirectoryEnum S3FSBridgeImpl::OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const {
    return SyncDirectoryEnum::Create(std::make_shared<S3DirectoryEnumImpl>(path, flags, Transport()));
}

FSMeta S3FSBridgeImpl::CreateFSMeta() const { return FSMeta(std::make_shared<S3FSMetaImpl>()); }

FSMeta S3FSBridgeImpl::CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                                  const ShareContext& context) const {
    return FSMeta(std::make_shared<S3FSMetaImpl>(attributes, context));
}
