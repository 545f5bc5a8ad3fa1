/*
 * Chooses the FAT variants of handles, lookups and the folder watcher where the local bridge would
 * give its own. Regular files get a FAT handle, and each lookup is wrapped in a SyncFileInfo that
 * goes through the expose cache when it is made. The objects share no state through the bridge
 * itself.
 */
#include "fs/fat-bridge/FATFSBridgeImpl.h"

#include "fs/fat-bridge/FATFileHandle.h"
#include "fs/fat-bridge/FATFileInfoImpl.h"
#include "fs/fat-bridge/FATFolderNotify.h"
#include "util/print/LogPrint.h"

std::shared_ptr<SyncHandle> FATFSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<FATFileHandle>(path);
        case FT_DIRECTORY:
        case FT_SYMLINK:
        case FT_STREAM: return CreateLocalSyncHandle(path, type);
        // AssertFailed does not return, so no handle is needed for this case.
        default: AssertFailed(QS_ASSERT_SOURCE("fs/fat-bridge/FATFSBridgeImpl"), 31, kAssertCode);
    }
}

std::shared_ptr<SyncHandle> FATFSBridgeImpl::OpenAsyncHandle(const std::string& path, AsyncIO* owner) const {
    return std::make_shared<FATAsyncFileHandle>(path, owner);
}

SyncFileInfo FATFSBridgeImpl::GetFileInfo(const std::string& path, uint32_t flags) const {
    return SyncFileInfo(std::make_shared<FATFileInfoImpl>(path, flags));
}

SyncFileInfo FATFSBridgeImpl::GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const {
    return SyncFileInfo(std::make_shared<FATFileInfoImpl>(folderPath, entry));
}

SyncFileInfo FATFSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    // A stream handle is not asked for its descriptor; the lookup gets -1 in its place, together
    // with the handle's path.
    const int fd = handle->GetType() == FT_STREAM ? -1 : static_cast<int>(handle->GetDescriptor());
    return SyncFileInfo(std::make_shared<FATFileInfoImpl>(handle->GetPath(), fd));
}

std::unique_ptr<SyncFolderNotify> FATFSBridgeImpl::CreateFolderNotify(SyncFolderNotifyCallback* callback,
                                                                      bool) const {
    // The system-subtree flag is left unnamed because the FAT watcher has no use for it.
    return std::make_unique<FATFolderNotify>(callback);
}
