// The controller's side of the folder watch: registering with the folder
// scanner of its storage kind, posting path changes through it, and turning
// each dispatched path into a file-system event.

#include <memory>
#include <string>

#include "core/status/ErrorHandler.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/base/RunContext.h"
#include "core/files/folder/SameStorageCheck.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferErrorKinds.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/util/FileInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

template <class T>
T WatchSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

}  // namespace

int32_t SyncFilesController::GetStorageKind() const {
    return static_cast<int32_t>(GetFSBridgeType(GetFSBridgeId(settings.get()), path));
}

std::shared_ptr<SyncFolderScanner> SyncFilesController::GetFolderScanner() const {
    const std::shared_ptr<RunContext>& context = SyncMessageThread::Get().GetRunContext();
    const std::shared_ptr<SyncFolderScannerHolder> holder = context ? context->scannerHolder : nullptr;
    return holder ? holder->GetScanner(GetStorageKind()) : nullptr;
}

bool SyncFilesController::IsScanPendingUnder(const SyncFileEntry* folder) const {
    const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner();
    if (!scanner) return false;
    const bool root = folder == nullptr || folder == GetRootEntry();
    return scanner->HasPendingUnder(root ? GetRootPath() : GetFullPath(folder->GetPath()));
}

bool SyncFilesController::IsMutexFileBlocking() const { return mutexFile && mutexFile->GetState() != 0; }

bool SyncFilesController::CanWatchFolder() const {
    if (WatchSetting<bool>(settings, tsid::force_file_system_notifications, false)) return true;
    // No probe yet reads as working notifications.
    return !shareContext->probes || shareContext->probes->IsFolderNotifySupported();
}

void SyncFilesController::TryStart() {
    if (IsMutexFileBlocking() || IsStopping() || started) return;
    // A member that sees another storage than its group stays unwatched.
    if (storageProbe.Failed()) return;
    started = true;
    StartFolderNotifications();
}

void SyncFilesController::StartFolderNotifications() {
    if (IsStopping() || !started || watchRunning || !notificationsEnabled) return;
    if (!WatchSetting<bool>(settings, tsid::enable_file_system_notifications, true)) return;
    const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner();
    if (!scanner) return;
    if (!CanWatchFolder()) {
        const ByteVector name = LogName();
        const std::string fsType = shareContext->probes ? shareContext->probes->GetFileSystemType() : std::string();
        LogPrintMasked(LOG_FILES, "FC[%R]: Folder notify not supported. Path=%s. Filesystem type: %s", &name,
                       path.c_str(), fsType.c_str());
        return;
    }
    scanner->AddController(std::string(path), shared_from_this(), !IsPeriodicScanAllowed());
    watchRunning = true;
    // Under a root already watched there is nothing to wait for.
    watchStarted = scanner->IsWatchStarted(path);
    FlushFolderEvents(GetPrefsFolderPath());
}

void SyncFilesController::StopFolderNotifications() {
    if (!watchRunning) return;
    if (const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner())
        scanner->RemoveController(shared_from_this());
    watchRunning = false;
    watchStarted = false;
    // No watch to wait for any more.
    scans.RunAwaitingWatch();
}

void SyncFilesController::OnFolderWatchStarted() {
    if (!watchRunning || watchStarted) return;
    watchStarted = true;
    scans.RunAwaitingWatch();
}

void SyncFilesController::FlushFolderEvents(const std::string& fullPath) {
    if (!watchRunning) return;
    const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner();
    // The inotify watcher has no flush and hands back no completion.
    if (!scanner || scanner->GetNotifier() == nullptr) return;
    (void)fullPath;
}

void SyncFilesController::PostPathChange(const std::string& fullPath, bool fromFsEvent) {
    if (!notificationsEnabled) return;
    if (!watchRunning) {
        OnPathEvent(fullPath, fromFsEvent, false, false);
        return;
    }
    if (const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner())
        scanner->PostPathEvent(fullPath, fromFsEvent);
}

void SyncFilesController::PostEntryChange(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    SyncFileEntry* file = entry->GetType() == FT_STREAM && entry->GetParent() != nullptr ? entry->GetParent() : entry;
    PostPathChange(GetFullPath(file->GetPath()), false);
}

int32_t SyncFilesController::OnPathEvent(const std::string& fullPath, bool fromFsEvent, bool eventsLost,
                                         bool announceLoss) {
    if (eventsLost && announceLoss) {
        if (const std::shared_ptr<ErrorHandler> reporter = errorSource.lock())
            reporter->AddError(std::make_shared<TransferErrorLostFSNotifications>(fullPath));
    }
    // Every path handed here lies at or under the root.
    if (fullPath.size() <= path.size()) {
        if (!eventsLost) return 0;
        const ByteVector name = LogName();
        if (!WatchSetting<bool>(settings, tsid::file_system_notifications_use_system_watch_subtree, true)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: will scan root folder, events lost", &name);
            QueueJobParams params;
            params.front = true;
            QueueScanFolder(path, ScanContext(), params);
        } else if (WatchSetting<bool>(settings, tsid::force_full_rescan_on_lost_file_events, false)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: will force next periodic scan, events lost", &name);
            ForceNextPeriodicScan("lost fs events");
        }
        return 0;
    }
    FSEvent event(fullPath, *this);
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.from_scanner = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan.from_fs_event = fromFsEvent ? 1 : 0;
    options.scan.events_lost = eventsLost ? 1 : 0;
    options.scan.recursive = 1;
    const int32_t result = PostFSEvent(event, options);
    if (result == 0 && event.entry != nullptr && event.entry->HasFlag(SyncFileEntry::pendingFSEvent)) {
        event.entry->SetFlag(SyncFileEntry::pendingFSEvent, false);
        listener->OnEntryStatusChanged(event.entry);
    }
    return result;
}

int32_t SyncFilesController::PostFSEvent(const FSEvent& event, const FSEventPostOptions& options) {
    if (GetFolderError(false) != 0) return 0;
    // The root ACL entry's own scan comes with ACL sync; not built yet.
    const bool ignored = options.ignored_set ? options.ignored != 0
                         : event.entry != nullptr ? event.entry->HasFlag(SyncFileEntry::ignored)
                                                  : IsPathIgnored(event);
    if (ignored) return 0;
    if (strategy) {
        const NewEntryJobContext context = NewEntryJobContext::Of(event);
        // A live event is the one a waiting entry waits for.
        if (!strategy->ShouldScanAcl(context, options.scan.forced != 0 || options.scan.from_fs_event != 0)) return 0;
    }
    if (!event.info || options.scan.from_fs_event || options.check_on_worker)
        return QueueCheckFileOnFSEvent(event, options) ? 1 : 0;
    if (CheckParentForFSEvent(event, options.scan, options.repost_self != 0))
        OnFileInfoForEntry(event, SyncFileInfo(), true, std::string(), options.scan);
    return 0;
}

bool SyncFilesController::IsPathIgnored(const FSEvent& event) {
    const std::string& relative = event.relPath.GetPath();
    if (!ignoreList || !ignoreList->IsInternalMatch(relative)) {
        return strategy && strategy->IsFileIgnored(std::string_view(event.path));
    }
    const std::string_view last = event.relPath.empty() ? std::string_view() : std::string_view(event.relPath.back());
    if (last == "IgnoreList") ignoreList->Rebuild(true);
    else if (last == "StreamsList" && streamList) streamList->Rebuild(true);
    return true;
}

void SyncFilesController::RemoveFolderData() {
    folderDataRemoved = true;
    if (WatchSetting<bool>(settings, tsid::transfer_job_remove_prefs_folder, false)) QueueRemovePrefsFolder();
    if (!initialized) return;
    if (mutexFile && mutexFile->GetState() == 0) mutexFile->RemoveFiles();
    mutexFile.reset();
    if (SyncDb* db = database.Get(); db != nullptr && !ShouldRetainFileHashes()) db->SetDeleteOnDestruction(true);
    if (previousRunContext) previousRunContext->MarkDatabaseForRemoval();
    if (strategy) strategy->OnRemoveFolderData();
    Shutdown();
}
