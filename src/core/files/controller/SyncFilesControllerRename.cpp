// Path removal: the disk-pool helpers that delete or archive an item
// without following links, the lock statuses a recheck records, and the
// removal of the preferences folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesAvailability.h"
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
#include "fs/posix/ConfinedRemoval.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kLockBusyCode = 1;
constexpr uint32_t kLockPermissionsCode = 2;

std::atomic<uint32_t> renameDeleteCounter{0};

}  // namespace

// ---- Removal helpers for the disk pool

bool SyncFilesController::DeleteFileByRename(const std::string& fullPath, ErrorInfo* error) const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (bridge && bridge->IsCloud()) {
        const ErrorInfo failure =
            trashFolder ? trashFolder->DeleteFile(fullPath, FT_FILE) : ErrorInfo(static_cast<int32_t>(EINVAL));
        if (failure.HasError() && error != nullptr) *error = failure;
        return !failure.HasError();
    }
    const std::string root = GetRootPath();
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, fullPath);
    char temp[96];
    std::snprintf(temp, sizeof temp, ".deleted.%lld.%u.!sync", static_cast<long long>(CoreWallNow.load()),
                  renameDeleteCounter.fetch_add(1, std::memory_order_relaxed));
    const int err = relative.empty() ? EINVAL : confined_removal::DeleteByRenameUnder(root, relative, temp);
    if (err != 0 && error != nullptr) *error = ErrorInfo(static_cast<int32_t>(err));
    return err == 0;
}

void SyncFilesController::DeleteTempFile(const std::string& partialPath) const {
    if (partialPath.empty()) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (bridge && bridge->IsCloud()) {
        // Downloads there write the object itself: a partial name holds nothing.
        if (bridge->NoPartialFiles()) return;
        if (const std::shared_ptr<SyncHandle> partial = bridge->OpenHandle(partialPath, FT_FILE)) {
            ErrorInfo error;
            if (!partial->Delete(false, &error) && !error.IsNoSuchFile()) {
                const ByteVector name = LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: unable to delete temp file \"%s\", error: %O", &name,
                               partialPath.c_str(), &error);
            }
        }
        return;
    }
    const std::string root = GetRootPath();
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, partialPath);
    if (!relative.empty()) {
        confined_removal::RemoveUnder(root, relative);
        return;
    }
    // Outside the folder only in the preferences folder, which is ours.
    const std::string prefs = GetPrefsFolderPath();
    const PathVectorT<std::string> inPrefs = confined_removal::RelativeUnder(prefs, partialPath);
    if (!inPrefs.empty()) confined_removal::RemoveUnder(prefs, inPrefs);
}

bool SyncFilesController::ArchiveUnknownFile(const std::string& relativePath) {
    const PathVectorT<std::string> relative(relativePath, GetDelimiter());
    if (relative.empty() || !relative.IsConfinedRelative()) return false;
    return ArchiveFile(SyncFileInfo(), relativePath, SyncTrashFolderKey(), 0, true);
}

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
