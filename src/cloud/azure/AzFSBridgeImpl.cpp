#include "cloud/azure/AzFSBridgeImpl.h"

#include <cerrno>
#include <memory>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/AzFolderHandle.h"
#include "cloud/azure/AzSymlinkHandle.h"
#include "core/errors/ErrorInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kAzFSBridgeSource = QS_ASSERT_SOURCE("cloud/azure/AzFSBridgeImpl");

}  // namespace

AzFSBridgeImpl::~AzFSBridgeImpl() = default;

void AzFSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::AzureBlob, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<AzFSBridgeImpl>();
    });
}

std::string AzFSBridgeImpl::GetFileSystemType(const std::string&) const { return "AzureBlob"; }

std::string AzFSBridgeImpl::TruncateName(const std::string& name, size_t) const {
    std::string out = name;
    if (!out.empty() && (out.back() == '.' || out.back() == '/')) out.back() = '_';
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '_';
    return out;
}

bool AzFSBridgeImpl::IsFolderEmpty(const std::string& path, ErrorInfo* error) const {
    const SyncDirectoryEnum listing = OpenDirectoryEnumWithFlags(path, kAzListProbe);
    if (!listing) return true;
    const ErrorInfo& failure = listing.GetError();
    if (!failure.HasError()) return false;
    if (failure.system_error == ENOENT || failure.system_error == ENAMETOOLONG) return true;
    if (error) {
        error->message = failure.message;
        error->code = failure.code;
        error->system_error = failure.system_error;
        error->http_status = failure.http_status;
    }
    return false;
}

std::shared_ptr<SyncHandle> AzFSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<AzFileHandle>(path, transport_);
        case FT_DIRECTORY: return std::make_shared<AzFolderHandle>(path, transport_);
        case FT_SYMLINK: return std::make_shared<AzSymlinkHandle>(path, transport_);
        default: break;
    }
    AssertFailed(kAzFSBridgeSource, 61, kAssertCode);
}

std::shared_ptr<SyncHandle> AzFSBridgeImpl::OpenAsyncHandle(const std::string&, AsyncIO*) const { return nullptr; }

SyncFileInfo AzFSBridgeImpl::GetFileInfo(const std::string& path, uint32_t flags) const {
    return SyncFileInfo(std::make_shared<AzFileInfoImpl>(path, flags, transport_));
}

SyncFileInfo AzFSBridgeImpl::GetFileInfoForEntry(const std::string& folderPath, const struct dirent* entry) const {
    return SyncFileInfo(std::make_shared<AzFileInfoImpl>(folderPath, AzDirectoryEnumImpl::EntryOf(entry)));
}

SyncFileInfo AzFSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    return GetFileInfo(handle->GetPath(), 0);
}

SyncDirectoryEnum AzFSBridgeImpl::OpenDirectoryEnum(const std::string& path) const {
    return OpenDirectoryEnumWithFlags(path, 0);
}

SyncDirectoryEnum AzFSBridgeImpl::OpenDirectoryEnumWithFlags(const std::string& path, uint32_t flags) const {
    return SyncDirectoryEnum::Create(std::make_shared<AzDirectoryEnumImpl>(path, flags, transport_));
}

FSMeta AzFSBridgeImpl::CreateFSMeta() const { return FSMeta(std::make_shared<AzFSMetaImpl>()); }

FSMeta AzFSBridgeImpl::CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& attributes,
                                                  const ShareContext& context) const {
    return FSMeta(std::make_shared<AzFSMetaImpl>(attributes, context));
}
