#include "fs/posix/FSBridgeImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include "fs/notifier/linux/SyncFolderNotifyImpl.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "fs/util/osfile/PosixHandle.h"
#include "logging/Log.h"
#include "util/posix/PosixFiles.h"

FSBridgeImpl::FSBridgeImpl(const std::string& rootPath, const FSBridgeParams&) : rootPath_(rootPath) {}

FSBridgeImpl::~FSBridgeImpl() = default;

bool FSBridgeImpl::IsCaseSensitive() const {
    const int known = caseSensitive_.load(std::memory_order_acquire);
    if (known >= 0) return known != 0;
    // The probe writes a file in the root. Without a root (not made yet, or
    // a bridge that serves answers only) or without the right to write there
    // nothing can be learnt: give the safe answer and ask again next time.
    struct stat st;
    if (rootPath_.empty() || LocalFS::Stat(rootPath_.c_str(), &st, true) != 0 || !S_ISDIR(st.st_mode) ||
        !LocalFS::CheckAccess(rootPath_.c_str(), W_OK))
        return false;
    const bool sensitive = LocalFS::IsCaseSensitiveFolder(rootPath_.c_str());
    caseSensitive_.store(sensitive ? 1 : 0, std::memory_order_release);
    return sensitive;
}

std::string FSBridgeImpl::TruncateName(const std::string& name, size_t limit) const {
    return LocalFS::TruncateName(name, limit, 0);
}

// Names go to the system as the bytes given: no conversion to NFD.
std::string FSBridgeImpl::NormalizePath(const std::string& path, bool keepAsIs) const {
    std::string collapsed = path;
    for (size_t i; (i = collapsed.find("//")) != std::string::npos;) collapsed.erase(i, 1);
    if (collapsed.empty()) return path;
    std::string c = GetCanonicalPath(collapsed, keepAsIs);
    if (c.empty()) return path;
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return LocalFS::GetFinalPath(c, keepAsIs);
}

std::shared_ptr<SyncHandle> FSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    if (type < FT_FILE || type > FT_STREAM) AssertFailed(QS_ASSERT_SOURCE("fs/posix/FSBridgeImpl"), 105, kAssertCode);
    return CreateLocalSyncHandle(path, type);
}

std::shared_ptr<SyncHandle> FSBridgeImpl::OpenAsyncHandle(const std::string& path, AsyncIO* owner) const {
    return std::make_shared<AsyncFileHandle>(path, owner);
}

SyncFileInfo FSBridgeImpl::GetFileInfo(const std::string& path, uint32_t flags) const {
    return SyncFileInfo(std::make_shared<FileInfoImpl>(path, flags));
}

SyncFileInfo FSBridgeImpl::GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const {
    return SyncFileInfo(std::make_shared<FileInfoImpl>(folderPath, entry));
}

SyncFileInfo FSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    const int fd = handle->GetType() == FT_STREAM ? -1 : static_cast<int>(handle->GetDescriptor());
    return SyncFileInfo(std::make_shared<FileInfoImpl>(handle->GetPath(), fd));
}

SyncDirectoryEnum FSBridgeImpl::OpenDirectoryEnum(const std::string& path) const {
    return SyncDirectoryEnum::Create(std::make_shared<DirectoryEnumImpl>(path, 0));
}

std::unique_ptr<SyncFolderNotify> FSBridgeImpl::CreateFolderNotify(SyncFolderNotifyCallback* callback, bool) const {
    return std::make_unique<SyncFolderNotifyImpl>(callback);
}

std::unique_ptr<SyncFolderNotify> FSBridgeImplNoInotify::CreateFolderNotify(SyncFolderNotifyCallback*, bool) const {
    return nullptr;
}
