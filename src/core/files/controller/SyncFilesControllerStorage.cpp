// What the folder's storage can do: its bridge, path style and name limit,
// and the folder settings its capabilities force.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/jobs/CleanDownloadedFilesJob.h"
#include "core/files/jobs/CleanTempFilesJob.h"
#include "core/services/SystemResources.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/CloudPath.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kStorageCleanLogMask = 2;

// Sets the value in the folder's own layer and makes it read-only; a value
// forced before stays as it is.
void StorageForce(TransferSettings& settings, uint64_t id, bool value) {
    const TransferSettings::BaseVal* current = settings.GetEffective(id);
    if (current != nullptr && current->ro != 0 && settings.Get<bool>(id) == value) return;
    settings.Set<bool>(id, value, true);
}

}  // namespace

char SyncFilesController::SetPathStyle(const std::string& newPath) {
    const char delimiter = PathVectorT<std::string>(newPath, 0).GetDelimiter();
    pathDelimiter = delimiter;
    jobQueue.InfoTree().SetDelimiter(delimiter);
    if (tree) tree->SetDelimiter(delimiter);
    if (auxTree) auxTree->SetDelimiter(delimiter);
    return delimiter;
}

uint32_t SyncFilesController::SetFSBridgeForPath(const std::string& newPath) {
    if (settings) shareContext->SetFSBridge(*settings, newPath);
    uint32_t length = 0;
    if (storedConfig) {
        const int64_t stored = storedConfig->GetInt64("max_path_component_length", 0);
        if (stored > 0 && stored <= static_cast<int64_t>(UINT32_MAX)) length = static_cast<uint32_t>(stored);
    }
    if (length == 0 && settings) {
        const int set = settings->Get<int>(tsid::fs_max_path_component_length);
        if (set > 0) length = static_cast<uint32_t>(set);
    }
    if (length == 0 && shareContext->bridge) length = static_cast<uint32_t>(shareContext->bridge->GetMaxNameLength());
    shareContext->maxPathComponentLength = length;
    return length;
}

void SyncFilesController::ApplyStorageCapabilities() {
    const std::shared_ptr<FSBridgeImplBase>& bridge = shareContext->bridge;
    if (!bridge || !settings) return;
    if (!bridge->SupportsACL() && !bridge->SupportsFileAttributes())
        StorageForce(*settings, tsid::fs_write_file_attributes, false);
    if (bridge->NoPartialFiles()) StorageForce(*settings, tsid::seed_partially_completed_files, false);
    if (!bridge->SupportsStreams()) StorageForce(*settings, tsid::sync_extended_attributes, false);
    if (bridge->NoPartialFiles()) StorageForce(*settings, tsid::fs_prefer_sequential_indexing, false);
    if (bridge->RequiresPreallocation()) StorageForce(*settings, tsid::preallocate, true);
    if (bridge->IsCloud()) {
        cloudRootPath = std::string(CloudPathT<std::string_view>(GetPathForDiskIO(), false).GetProvider());
        StorageForce(*settings, tsid::prefer_net_over_disk_operations_forced, true);
        StorageForce(*settings, tsid::file_deduplication, false);
        StorageForce(*settings, tsid::enable_file_system_notifications, false);
        StorageForce(*settings, tsid::direct_torrent_use_suffix, false);
    }
}

bool SyncFilesController::CanWriteDirectly(const SyncFileEntry& entry) const {
    const std::shared_ptr<FSBridgeImplBase>& bridge = shareContext ? shareContext->bridge : nullptr;
    if (!bridge || entry.GetType() != FT_FILE || !bridge->NoPartialFiles()) return false;
    return !bridge->RequiresSequentialUpload() || !bridge->SupportsUploadSession();
}

void SyncFilesController::QueueCleanTempFiles(bool validateWithTree) {
    QueueDefaultJob(std::make_unique<CleanTempFilesJob>(*this, validateWithTree), QueueJobParams());
}

bool SyncFilesController::ShouldCleanTempFilesAtJobEnd(int32_t jobState) const {
    // 14 (completed) keeps what it downloaded; only the failed ends clean.
    constexpr int32_t kExpired = 15;
    constexpr int32_t kScriptAbortedOnShutdown = 17;
    if (jobState < kExpired || jobState > kScriptAbortedOnShutdown) return false;
    if (!IsStarted() || IsStopping()) return false;
    return !settings || !settings->Get<bool>(tsid::transfer_job_keep_suffixes);
}

bool SyncFilesController::QueueCleanTempFilesAtJobEnd(int32_t jobState) {
    if (!ShouldCleanTempFilesAtJobEnd(jobState)) return false;
    QueueCleanTempFiles(false);
    return true;
}

bool SyncFilesController::SyncsFileMetadata() const {
    // Only storages that keep metadata of their own store the hash with
    // the file; local disks do not.
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    return bridge && bridge->SupportsFSMeta();
}

void SyncFilesController::QueueCleanDownloadedFiles() {
    CoreLockGuard lock;
    const ByteVector name = LogName();
    LogPrintMasked(kStorageCleanLogMask, "FC[%R]: Queue clean downloaded files job", &name);
    QueueDefaultJob(std::make_unique<CleanDownloadedFilesJob>(this), QueueJobParams());
}

bool SyncFilesController::HasAvailableDiskSpace(uint64_t required) const {
    CoreServices* core = CoreServices::Get();
    SystemResources* monitor = core != nullptr ? core->GetSystemResources() : nullptr;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    // Cloud roots have no device: their room is not the monitor's to judge.
    if (monitor == nullptr || GetDriveId() == -1 || (bridge && bridge->IsCloud())) return true;
    return monitor->HasAvailableDiskSpace(static_cast<uint64_t>(GetDriveId()), required);
}
