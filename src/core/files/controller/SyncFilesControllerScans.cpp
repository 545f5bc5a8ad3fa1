// The controller's side of its scans (FolderScans): the scan calls jobs,
// strategies and the transfer make, and the unused-files check of the
// folder's size.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/NewEntryJob.h"
#include "core/files/folder/SyncMutexFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"

// Passes scan requests, scan queries and the stored scan history on to the scans member, which
// holds the scan state, so the controller keeps no second copy of it here. The newest history
// record also feeds the size check: UpdateCurrentSize adds trash and ignored files to the size on
// disk, compares the sum with two watermarks and tells the strategy how much to free. The
// remaining helpers read or write a single setting, time or path.
void SyncFilesController::StartPeriodicScan(bool user, std::string reason,
                                            std::shared_ptr<StrategyScanContext> context) {
    scans.StartPeriodic(user, std::move(reason), std::move(context));
}

// Goes through StartPeriodicScan with a null context, so both entry points end in the same scan
// call.
void SyncFilesController::StartPeriodicScanNoContext(bool user, const std::string& reason) {
    StartPeriodicScan(user, reason, nullptr);
}

void SyncFilesController::ForceScan(const std::string& relativePath, const std::string& reason) {
    scans.Force(relativePath, reason);
}

void SyncFilesController::StartCustomScan(ScanContext& scan) { scans.StartCustom(scan); }

void SyncFilesController::QueueScanFolder(const std::string& fullPath, const ScanContext& scan,
                                          const QueueJobParams& params) {
    scans.QueueFolder(fullPath, scan, params);
}

void SyncFilesController::QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath,
                                                  const ScanContext& scan, const QueueJobParams& params) {
    scans.QueueFolderForEntry(entry, fullPath, scan, params);
}

bool SyncFilesController::IsPeriodicScanRunning() const { return scans.IsPeriodicRunning(); }

int64_t SyncFilesController::GetNextPeriodicScanTime() const { return scans.GetNextPeriodicTime(); }

void SyncFilesController::DisablePeriodicScan() { scans.DisablePeriodic(); }

void SyncFilesController::ForceNextPeriodicScan(const char* reason) {
    // A null reason becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    scans.SetPendingReason(reason != nullptr ? reason : "");
}

void SyncFilesController::OnPeriodicScanFinished(SharedScanState* state) { scans.OnPeriodicFinished(state); }

void SyncFilesController::QueueFolderScanThrottled(SyncFileEntry* entry, const std::string& fullPath,
                                                   const ScanContext& scan) {
    scans.QueueFolderThrottled(entry, fullPath, scan);
}

void SyncFilesController::OnEntryCheckedOnDisk(NewEntryJobContext& context) { scans.OnEntryCheckedOnDisk(context); }

std::vector<SharedScanState> SyncFilesController::GetScanHistory() const { return scans.GetHistory(); }

void SyncFilesController::LoadScanHistory(const BencodedDict& stored) { scans.LoadHistory(stored); }

// ---- The unused-files check

void SyncFilesController::UpdateCurrentSize(uint64_t size) {
    // Stored before the checks, so the size is kept even when the watermarks are unusable or there
    // is no strategy.
    currentSize = size;
    const int32_t high =
        settings ? settings->Get<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent) : 90;
    const int32_t low = settings ? settings->Get<int>(tsid::transfer_job_unused_files_cleanup_low_watermark_percent) : 70;
    // The low mark must not lie above the high one: this keeps the subtraction at the end from
    // wrapping below zero, as the amount to keep is then never more than the amount that triggers
    // the cleanup.
    if (high < 1 || high > 100 || low < 0 || low > 100 || low > high || !strategy) return;
    const uint64_t total = strategy->GetTotalDiskSpace();
    // A total of zero would make the threshold zero too, and then each update would ask for a
    // cleanup.
    if (total == 0) return;
    const uint64_t used = GetUsedCacheSize(currentSize);
    const double percent = static_cast<double>(total) / 100.0;
    if (used < static_cast<uint64_t>(high * percent)) return;
    const auto keep = static_cast<uint64_t>(low * percent);
    // The strategy gets the amount to free, not the amount in use. With a total of 1000, marks of
    // 90 and 70 and 950 used, the threshold is 900, 700 may stay and 250 is passed on.
    strategy->OnCacheSizeExceeded(used - keep);
}

// Adds the trash and the ignored files of the front history record to the given size: 800 on disk,
// 100 in the trash and 50 ignored give 950. Without a trash folder or a history record that part
// counts as zero.
uint64_t SyncFilesController::GetUsedCacheSize(uint64_t sizeOnDisk) const {
    uint64_t used = sizeOnDisk;
    if (trashFolder) {
        uint32_t count = 0;
        uint64_t trashSize = 0;
        trashFolder->GetTotals(count, trashSize);
        used += trashSize;
    }
    if (!scans.History().empty()) used += static_cast<uint64_t>(scans.History().front().ignored_size.Get());
    return used;
}

// ---- Helpers

void SyncFilesController::UpdateLastModificationTime(const SyncFileEntry& entry) {
    // Taking the maximum means an older entry can't move the time back, whatever order the entries
    // come in.
    lastModificationTime = std::max(lastModificationTime, entry.GetRMTimeOrMTime());
}

void SyncFilesController::SetLazyIndexing(bool value) {
    // Writing the value it already has is skipped, so a repeated call does not touch the settings.
    if (!settings || settings->Get<bool>(tsid::lazy_indexing) == value) return;
    // A read-only value is refused (and logged) by the settings.
    settings->Set<bool>(tsid::lazy_indexing, value);
}

std::string SyncFilesController::GetScanRootPath() const {
    // The strategy decides the root when there is one; the folder's own path is the fallback.
    return strategy ? strategy->GetScanRootPath() : path;
}

bool SyncFilesController::IsPosixAclSyncEnabled() const { return shareContext->IsAclSyncEnabled(); }


void SyncFilesController::QueueCalcMetadata(const FSEvent& event, FileType type, const ScanContext& scan) {
    NewEntryJobContext context = NewEntryJobContext::Of(event);
    // An event without file info gives the job nothing to work on, so it is dropped here without a
    // log line.
    if (!context.fileInfo) return;
    QueueJob(15, std::make_unique<NewEntryJob>(this, context, type, scan), QueueJobParams());
}
