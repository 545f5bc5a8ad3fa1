// The lock statuses a recheck records, the recheck walk of locked files,
// and the removal of the preferences folder of a removed folder.
#include <cerrno>
#include <memory>
#include <string>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kLockBusyCode = 1;
constexpr uint32_t kLockPermissionsCode = 2;

}  // namespace

// ---- Lock statuses and the preferences folder

void SyncFilesController::SetEntryLockStatus(SyncFileEntry* entry, const ErrorInfo& result) {
    if (entry == nullptr) return;
    if (result.system_error == EACCES || result.system_error == 300) {
        const uint32_t code = result.system_error == EACCES ? kLockPermissionsCode : kLockBusyCode;
        const SyncFileEntry::ErrorStatus status =
            shareContext ? SyncFileEntry::ErrorStatus::Make(*shareContext, static_cast<int32_t>(code), result)
                         : SyncFileEntry::ErrorStatus(static_cast<int32_t>(code));
        AddEntryErrorStatus(entry, status.code, status.detail);
        return;
    }
    const bool hadErrors = entry->HasErrorStatus();
    for (const uint32_t code : {kLockBusyCode, kLockPermissionsCode})
        if (entry->RemoveErrorStatusCode(static_cast<int32_t>(code))) GetListener()->OnEntryErrorRemoved(entry, code);
    if (hadErrors && !entry->HasErrorStatus()) {
        identity.OnErrorEntriesGone(1);
        GetListener()->OnEntryStatusChanged(entry);
    }
}

void SyncFilesController::QueueRemovePrefsFolder() {
    // Only the path the preferences-folder check accepted.
    const std::string prefs = GetPrefsFolderPath();
    if (prefs.empty() || !diskIO) return;
    auto job = std::make_unique<RemovePrefsFolderJob>(prefs);
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    diskIO->QueueJob(std::move(job), diskPoolId, true);
}

void SyncFilesController::CreateRecheckLockedFilesTask() {
    if (!tasks) return;
    std::shared_ptr<TransferSettings> owned = settings;
    tasks->recheckLockedFiles = std::make_unique<ScheduledTreeScanJob<RecheckLockedFilesJob>>(
        this, [owned] { return owned ? owned->Get<int>(tsid::recheck_locked_files_interval) : 600; },
        "RecheckLockedFiles");
}

void SyncFilesController::ScheduleRecheckLockedFiles(const char* reason) {
    if (tasks && tasks->recheckLockedFiles) tasks->recheckLockedFiles->Schedule(reason);
}
