#pragma once
// The bridge of a folder on a FAT volume (storage type 6): the local bridge,
// whose lookups, file handles and watcher hold back, for paths the expose
// cache names, changes another program keeps making, and which asks for no
// unbuffered reads. Stateless like the local bridge.

#include <memory>
#include <string>

#include "fs/posix/FSBridgeImpl.h"

class FATFSBridgeImpl : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;

    StorageType GetType() const override { return StorageType::FAT; }
    // The indexer then keeps its read sizes as they are.
    bool SupportsUnbufferedIO() const override { return false; }

    // Kinds 1 and 4 give a FAT file handle, 2, 3 and 5 the local folder,
    // symbolic-link and stream handles; any other kind stops the process.
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override;
    std::shared_ptr<SyncHandle> OpenAsyncHandle(const std::string& path, AsyncIO* owner) const override;
    // The local lookups of the same arguments, exposed.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override;
    SyncFileInfo GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const override;
    std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback* callback,
                                                         bool useSystemWatchSubtree) const override;
};
