/*
 * Turns an absolute path into the folder and file entry it belongs to, then has that folder's
 * strategy stop the entry's download. StopDownloadingFile takes the core lock, checks that the
 * core has started and gets both pointers from FindFolderAndEntry, which searches the core's
 * folders. The lock stays held until the strategy returns, because both are raw pointers that
 * nothing here owns.
 */
#include "core/desktop/SyncDesktopLogic.h"

#include <cstdint>
#include <memory>

#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/SyncFilesController.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "transfer/BaseTransfer.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"

SyncDesktopLogic& SyncDesktopLogic::GetInstance() {
    static SyncDesktopLogic instance;
    return instance;
}

SYNC_ERROR SyncDesktopLogic::FindFolderAndEntry(const std::string& path, BaseTransfer*& folder,
                                                SyncFileEntry*& entry) {
    entry = nullptr;
    if (!IsAbsolutePath(path.c_str())) {
        LogPrint(LOG_FILES, "path must be absolute for use with fuse, path=%s", path.c_str());
        return SE_INVALID_PARAMETER;
    }
    const SyncManager* core = SyncManager::syncManager;
    // A folder passed in non-null is kept and only its entry is looked up, so a caller who wants
    // the search must pass null.
    if (folder == nullptr && core != nullptr) {
        size_t longest = 0;
        for (BaseTransfer* candidate : core->GetFolders()) {
            const std::string& root = candidate->GetPath();
            // With roots /a and /a/b, the path /a/b/c matches both and the longer root wins,
            // whatever order the folders come in.
            if ((root == path || IsStrictParentPath(root, path)) && root.size() >= longest) {
                folder = candidate;
                longest = root.size();
            }
        }
    }
    if (folder == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
    if (!controller) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    entry = controller->FindEntryByName(controller->GetRelativePath(path));
    return entry != nullptr ? SE_NO_ERROR : SE_SD_SYNC_PATH_NOT_FOUND;
}

SYNC_ERROR SyncDesktopLogic::StopDownloadingFile(const std::string& path) {
    LogPrint(LOG_FILES, "Stop \"%s\"", path.c_str());
    CoreLockGuard lock;
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
    const SYNC_ERROR code = SyncManager::IsStarted() ? FindFolderAndEntry(path, folder, entry)
                                                     : SE_SD_SYNC_FOLDER_NOT_FOUND;
    if (code != SE_NO_ERROR) {
        LogPrint(LOG_FILES, "StopDownloadingFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
                 static_cast<uint64_t>(code));
        return code;
    }
    folder->GetFilesController()->GetStrategy()->StopDownloadingEntry(entry);
    return SE_NO_ERROR;
}
