#pragma once
// The desktop's actions on single files of synchronised folders, by the
// absolute path the user sees. Only stopping a download exists so far; the
// local API calls it for "cancel_downloading".
//
// Threads: any thread; every action takes the core lock for its whole run.

#include <string>

#include "core/errors/SyncErrors.h"

class BaseTransfer;
class SyncFileEntry;

class SyncDesktopLogic {
public:
    static SyncDesktopLogic& GetInstance();

    // Cancels the download of the entry at the path through its folder's
    // strategy: 0, or SE_INVALID_PARAMETER (not absolute),
    // SE_SD_SYNC_FOLDER_NOT_FOUND (no folder with a files controller holds
    // it; also before the core has started), SE_SD_SYNC_PATH_NOT_FOUND (the
    // folder has no entry there, the folder itself included).
    SYNC_ERROR StopDownloadingFile(const std::string& path);

    // The folder holding the path (the innermost when folders nest) and its
    // entry there. Core lock held.
    SYNC_ERROR FindFolderAndEntry(const std::string& path, BaseTransfer*& folder, SyncFileEntry*& entry);

private:
    SyncDesktopLogic() = default;
};
