// The controller's side of the folder watch (FolderWatch): the folder scanner
// of its storage kind, the start of the controller, and the removal of the
// folder's data.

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

std::shared_ptr<SyncFolderScanner> SyncFilesController::GetFolderScanner() const {
    const std::shared_ptr<RunContext>& context = SyncMessageThread::Get().GetRunContext();
    const std::shared_ptr<SyncFolderScannerHolder> holder = context ? context->scannerHolder : nullptr;
    // The storage kind the folder's bridge belongs to (0..8).
    const auto kind = static_cast<int32_t>(GetFSBridgeType(GetFSBridgeId(settings.get()), path));
    return holder ? holder->GetScanner(kind) : nullptr;
}

bool SyncFilesController::IsScanPendingUnder(const SyncFileEntry* folder) const {
    const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner();
    if (!scanner) return false;
    const bool root = folder == nullptr || folder == GetRootEntry();
    return scanner->HasPendingUnder(root ? GetRootPath() : GetFullPath(folder->GetPath()));
}

void SyncFilesController::TryStart() {
    // A mutex file in any state but 0 blocks the start.
    if ((mutexFile && mutexFile->GetState() != 0) || IsStopping() || started) return;
    // A member that sees another storage than its group stays unwatched.
    if (storageProbe.Failed()) return;
    started = true;
    StartFolderNotifications();
}

void SyncFilesController::StartFolderNotifications() { watch.Start(); }

void SyncFilesController::StopFolderNotifications() { watch.Stop(); }

void SyncFilesController::OnFolderWatchStarted() { watch.OnStarted(); }

void SyncFilesController::PostPathChange(const std::string& fullPath, bool fromFsEvent) {
    watch.PostChange(fullPath, fromFsEvent);
}

void SyncFilesController::PostEntryChange(SyncFileEntry* entry) { watch.PostEntry(entry); }

int32_t SyncFilesController::OnPathEvent(const std::string& fullPath, bool fromFsEvent, bool eventsLost,
                                         bool announceLoss) {
    return watch.OnPath(fullPath, fromFsEvent, eventsLost, announceLoss);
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
