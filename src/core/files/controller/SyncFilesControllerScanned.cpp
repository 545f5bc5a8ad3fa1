// The controller's side of a finished folder listing: the children the
// listing did not settle (settled by FolderScans), and the listing errors of
// folders.

#include <memory>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/VerifyJobs.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

CoTask::LazyTask SyncFilesController::ProcessScannedEntries(const ScanContext& scan, SyncFileEntry* parent,
                                                            ScannedChildren& children, bool verified,
                                                            CoUtil::Scheduler& scheduler) {
    return scans.ProcessScannedEntries(scan, parent, children, verified, scheduler);
}

void SyncFilesController::SetEntryFSError(SyncFileEntry* entry, int32_t code, const ErrorInfo& error) {
    if (entry == nullptr) entry = GetRootEntry();
    if (entry == nullptr) return;
    const SyncFileEntry::ErrorStatus status = SyncFileEntry::ErrorStatus::Make(*shareContext, code, error);
    AddEntryErrorStatus(entry, status.code, status.detail);
}

void SyncFilesController::ClearEntryFSError(SyncFileEntry* entry, int32_t code) {
    if (entry == nullptr) entry = GetRootEntry();
    if (entry == nullptr || !entry->HasErrorStatus(static_cast<uint32_t>(code))) return;
    if (entry->RemoveErrorStatusCode(code)) GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    // The last status gone: one erroneous entry less.
    if (entry->HasErrorStatus()) return;
    identity.OnErrorEntriesGone(1);
    GetListener()->OnEntryStatusChanged(entry);
}

