#pragma once
// The desktop's actions on single files and folders of synchronised folders,
// by the absolute path the user sees (inside a folder or inside its
// on-demand volume): download on demand and keep always available, remove
// the local copy, stop a download, stop keeping a path available, share a
// folder. An action asked for before the core has started is stored and run
// once the core has loaded its state and the first-run window was shown.
// When a file the user asked for arrives, the user is told (a "File
// received" notification) or the file is opened.
//
// Stored actions and pending downloads keep the folder id and the path,
// never an entry pointer: the entry is looked up under the core lock when
// they run, and a pending download whose entry is gone is dropped.
//
// What lies above the core is reached through what core and util declare:
// notifications through SyncNotification::Show, error, share and add-folder
// windows through NotificationDesktop, the clipboard and opening a file
// through PlatformApi, the usage statistics through the file-action
// recorder installed here.
//
// Threads: any thread (the local API's, the core thread, a user interface's).
// Every action takes the core lock for its whole run; ShareFolder lets it go
// before the clipboard, notification and window steps. mutex_ guards the two
// lists and is taken after the core lock, never before it. The core events
// come on the core thread with the core lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"

class BaseTransfer;
class SyncFileEntry;

class SyncDesktopLogic final : public SyncCoreListener {
public:
    // Created on the first call; never destroyed. Every action registers it
    // with the core as "SyncDesktopLogic" unless it is registered already
    // (a core made since has an empty listener list).
    static SyncDesktopLogic& GetInstance();

    // Downloads the path; with recursive also marks it always available. 0,
    // SE_SD_OPERATION_DELAYED (stored), SE_SD_SS_UNKNOWN_PLACEHOLDER (no
    // entry there), SE_SD_SS_FOLDER_IS_PAUSED (selected all the same),
    // SE_SD_SS_FOLDER_IS_SYNCING (the folder is not selective, nothing
    // changed), SE_SD_SYNC_PATH_NOT_FOUND (selecting failed),
    // SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES (no connected peer holds it).
    // The errors the user sees are shown in the error window of the code.
    // With an empty event name the arrival is notified, or the file opened
    // when openWhenDownloaded and it arrives within 60 seconds.
    SYNC_ERROR SelectiveSyncPath(const std::string& path, bool openWhenDownloaded, const std::string& eventName,
                                 bool recursive);
    // Removes the local copy (from every device with fromAllDevices).
    SYNC_ERROR RemoveSyncFile(const std::string& path, bool fromAllDevices);
    // Cancels the download of the entry at the path: 0, or
    // SE_SD_OPERATION_DELAYED, SE_INVALID_PARAMETER (not absolute),
    // SE_SD_SYNC_FOLDER_NOT_FOUND (no folder with a files controller holds
    // it), SE_SD_SYNC_PATH_NOT_FOUND (the folder has no entry there, the
    // folder itself included).
    SYNC_ERROR StopDownloadingFile(const std::string& path);
    // The same for an entry known by its folder's id and its path relative
    // to the folder.
    SYNC_ERROR StopDownloadingEntry(uint64_t folderId, const std::string& relativePath);
    // Stops keeping the path always available: folder entries lose the mark,
    // file entries below a folder keep theirs.
    SYNC_ERROR StopKeepSyncedFile(const std::string& path);
    // Shares the folder at exactly that path. With copyKey and a clipboard,
    // copies its key (read-only form with readOnly) and notifies "Key copied
    // to clipboard"; otherwise opens its share window. A path that is no
    // folder yet is offered for adding. error: 0, SE_SD_OPERATION_DELAYED,
    // SE_SD_DIRECTORY_NOT_EXISTS.
    void ShareFolder(const std::string& path, SYNC_ERROR& error, bool copyKey, bool readOnly);

    // Runs the stored actions in order once the first-run window was shown
    // (false before, nothing run). True when there was nothing to run, else
    // whether the last one answered 0. Core lock held or not.
    bool RunDelayedTasks();

    // The folder holding the path (the given one, else the innermost folder
    // whose path or volume holds it) and its entry there. Core lock held.
    SYNC_ERROR FindFolderAndEntry(const std::string& path, BaseTransfer*& folder, SyncFileEntry*& entry);

    // Stored actions and pending downloads, for observers.
    size_t GetDelayedTaskCount();
    size_t GetDownloadedTaskCount();

    // The coarse seconds the 60-second open window is measured on; the
    // core clock (CoreNow) unless replaced. Null restores it.
    void SetClock(std::function<int64_t()> clock);
    // The usage statistics' file action ("select", "remove", "remove all",
    // "cancel"); the desktop shell installs it. Null: not recorded.
    using FileActionRecorder = void (*)(const char* action);
    static void SetFileActionRecorder(FileActionRecorder recorder);

    // ---- Core events
    // The state has loaded: the stored actions run.
    void OnConfigLoaded() override;
    // Stored actions run; pending downloads whose entry is gone are dropped.
    void OnSecondsTick(int64_t wallSeconds) override;
    // The entry's pending download, if any, runs and goes.
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;

    SyncDesktopLogic(const SyncDesktopLogic&) = delete;
    SyncDesktopLogic& operator=(const SyncDesktopLogic&) = delete;

    class DelayedTask;
    class FileEntryDownloadedTaskBase;

private:
    SyncDesktopLogic();
    ~SyncDesktopLogic() = default;

    void Register();
    // Core lock held: the action is stored and SE_SD_OPERATION_DELAYED
    // answered while the core has not started.
    bool Delay(std::shared_ptr<DelayedTask> task);
    int64_t Now() const;
    // Core lock held: drops the entry's pending downloads and adds one.
    void ReplaceDownloadedTask(std::shared_ptr<FileEntryDownloadedTaskBase> task);
    // Core lock held: the merge-full-availability check of a selection.
    SYNC_ERROR CheckOnlineCopies(BaseTransfer& folder, SyncFileEntry& entry, const std::string& displayPath);
    static void RecordFileAction(const char* action);

    std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<DelayedTask>> delayedTasks_;
    // At most one per entry.
    std::vector<std::shared_ptr<FileEntryDownloadedTaskBase>> downloadedTasks_;
    std::function<int64_t()> clock_;
};
