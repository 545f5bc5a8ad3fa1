#pragma once
// The bridge of a folder on a local disk: bridge operations become calls of
// the local file layer and the local handle, lookup, listing and watcher
// classes. Immutable after construction apart from the case-sensitivity
// answer, which is probed once on the root's volume and then kept.

#include <atomic>
#include <climits>
#include <string>

#include "fs/FSBridge.h"

class FSBridgeImpl : public FSBridgeImplBase {
public:
    FSBridgeImpl(const std::string& rootPath, const FSBridgeParams& params);
    ~FSBridgeImpl() override;

    StorageType GetType() const override { return StorageType::Posix; }
    // Probed on the root's volume (names are bytes; volumes differ). Without
    // a usable root the answer is false, the safe one: names that differ
    // only in case are then checked for clashes.
    bool IsCaseSensitive() const override;
    bool SupportsSymlinks() const override { return true; }
    // Linux has no path-by-inode lookup for unprivileged processes, so a
    // moved item can never be found this way; answering true would make it
    // look deleted.
    bool SupportsPathByFileID() const override { return false; }
    char GetSeparator() const override { return '/'; }
    // Linux's limits: PATH_MAX counts the terminating NUL, so a whole path
    // (the folder's root included) holds one byte less; NAME_MAX per name.
    uint64_t GetMaxPathLength() const override { return PATH_MAX - 1; }
    uint64_t GetMaxNameLength() const override { return NAME_MAX; }
    int64_t GetMaxPathDepth() const override { return -1; }
    std::string TruncateName(const std::string& name, size_t limit) const override;
    std::string NormalizePath(const std::string& path, bool keepAsIs) const override;

    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const override;
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override;
    // A stream handle has no descriptor of its own; its lookup fails with
    // EBADF rather than describing an unrelated descriptor.
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    SyncDirectoryEnum OpenDirectoryEnum(const std::string& path) const override;
    std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback* callback,
                                                         bool useSystemWatchSubtree) const override;

    const std::string& GetRootPath() const { return rootPath_; }

private:
    const std::string rootPath_;
    // -1 not probed yet, else 0 or 1.
    mutable std::atomic<int> caseSensitive_{-1};
};

// A local folder whose file system does not deliver change notifications.
class FSBridgeImplNoInotify : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    StorageType GetType() const override { return StorageType::PosixNoNotify; }
    std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback*, bool) const override;
};
