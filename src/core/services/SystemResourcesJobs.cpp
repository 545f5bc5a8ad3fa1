/*
 * Measures CPU ticks and drive space away from the core thread. A job's constructor copies what it
 * needs out of the core, Perform fills the job's own fields, and Complete passes them on: through
 * the monitor token for the CPU job, through a callback for the two disk jobs. The full disk job
 * gathers the drives of volumes and folders into one list without repeated devices, and separately
 * turns watched paths that are short of room into low-space pairs.
 */
#include "core/services/SystemResourcesJobs.h"

#include <cerrno>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreServices.h"
#include "core/state/config/SyncConfig.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/FSBridge.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/SyncPlatformApi.h"
#include "util/path/PathVector.h"

namespace {

// Bytes in one unit of the threshold setting: a setting of 100 means 104857600 bytes.
constexpr uint64_t kThresholdUnit = uint64_t{1} << 20;

void LogDrive(const DiskInfo& info) {
    LogPrintMasked(LOG_FILES, "SYS_RES: drive \"%s\", id: %Ld, deviceId: %Lu, capacity: %Lu, free_space: %Lu",
                   info->GetPath().c_str(), info->id, info->deviceId, info->capacity, info->freeSpace);
}

void LogFilteredOut(const DiskInfo& info) {
    LogPrintMasked(LOG_FILES, "SYS_RES: drive \"%s\" is filtered out", info->GetPath().c_str());
}

// The drive name of a folder root: its long drive name, else the root itself.
std::string DriveNameOf(const std::string& path, char separator) {
    std::string name = PathVectorT<std::string>(path, separator).GetLongDriveName();
    return name.empty() ? path : name;
}

// Called while the job is constructed, which keeps the pool thread off the transfers. A transfer
// without a controller, or with drive id -1, adds nothing; one without a bridge is measured as
// Posix.
std::vector<DiskStatsJob::DriveRequest> FolderDrives(CoreServices* core) {
    std::vector<DiskStatsJob::DriveRequest> folders;
    for (BaseTransfer* transfer : core->GetTransfers()) {
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        if (!controller || controller->GetDriveId() == -1) continue;
        const std::shared_ptr<FSBridgeImplBase> bridge = controller->GetFSBridge();
        DiskStatsJob::DriveRequest request;
        request.path = controller->GetRootPath();
        request.storageType = static_cast<int32_t>(bridge ? bridge->GetType() : StorageType::Posix);
        request.separator = controller->GetDelimiter();
        folders.push_back(std::move(request));
    }
    return folders;
}

std::vector<DiskStatsJob::WatchedPath> WatchedPaths(CoreServices* core) {
    std::vector<DiskStatsJob::WatchedPath> watched;
    const std::shared_ptr<SyncConfig>& config = core->GetConfig();
    // Without a configuration nothing is watched, so the job reports no low space.
    if (!config) return watched;
    // Without storage_path in the configuration the agent keeps its files
    // in the default storage folder: that is the drive to watch.
    std::string path = config->storage_path;
    if (path.empty()) path = GetStoragePath();
    watched.push_back({std::move(path), CoreErrorFreeSpace::Scope{4}});
    return watched;
}

uint64_t WarningThreshold() {
    // An int32 of MiB, taken as unsigned.
    return static_cast<uint32_t>(g_coreSettings.free_space_warning_threshold);
}

}  // namespace

// ---- CpuStatsJob

CpuStatsJob::CpuStatsJob(SystemResourcesToken monitor, CoreServices* core) : monitor_(std::move(monitor)) {
    if (core != nullptr) core->SetDefaultJobActivity(*this);
}

bool CpuStatsJob::Perform() {
    // A failed reading leaves zeros, which the monitor takes as a first sample.
    PlatformApi::GetCpuTicks(&all_, &busy_, &process_);
    return true;
}

bool CpuStatsJob::Complete() {
    // The locked token keeps the pointer to the monitor alive, not the monitor itself. The call
    // relies on Complete and the monitor's destruction both happening on the core thread.
    if (const std::shared_ptr<SystemResources* const> monitor = monitor_.lock())
        (*monitor)->UpdateCpuLoad(all_, busy_, process_);
    return true;
}

// ---- DiskStatsJob

DiskStatsJob::DiskStatsJob(Callback callback, CoreServices* core)
    : DiskStatsJob(std::move(callback), FolderDrives(core), WarningThreshold(), WatchedPaths(core)) {
    // Needs a non-null core, since the delegated constructor's arguments have already been read
    // through it.
    core->SetDefaultJobActivity(*this);
}

DiskStatsJob::DiskStatsJob(Callback callback, std::vector<DriveRequest> folders, uint64_t threshold,
                           std::vector<WatchedPath> watched)
    : callback_(std::move(callback)),
      folders_(std::move(folders)),
      threshold_(threshold),
      watched_(std::move(watched)) {}

bool DiskStatsJob::Perform() {
    // Volumes come before folders, and the first record of a device wins: with "/" and a folder's
    // drive both on device 5, only "/" is listed.
    for (const std::string& volume : PlatformApi::GetMountedVolumes())
        AddDrive(StorageType::Posix, LocalFS::NormalizePath(volume));
    for (const DriveRequest& folder : folders_)
        AddDrive(static_cast<StorageType>(folder.storageType), DriveNameOf(folder.path, folder.separator));
    for (const WatchedPath& watched : watched_) {
        // Measured afresh and kept out of drives_, so a watched path is checked even when its
        // device is already listed.
        DiskInfo info = DiskInfo::Get(StorageType::Posix, LocalFS::NormalizePath(watched.path), true);
        if (!ResolvePartitionName(info)) {
            LogPrintMasked(LOG_FILES, "SYS_RES: cannot get info about %s", watched.path.c_str());
            continue;
        }
        CheckWatchedDrive(std::move(info), static_cast<CoreErrorFreeSpace::Scope>(watched.scope));
    }
    return true;
}

void DiskStatsJob::CheckWatchedDrive(DiskInfo info, CoreErrorFreeSpace::Scope scope) {
    if (IsLowOnSpace(info, threshold_)) lowSpace_.emplace_back(std::move(info), scope);
}

bool DiskStatsJob::Complete() {
    // An empty callback drops the result. Both lists are handed over by move, so GetDrives and
    // GetLowSpace are empty after this.
    if (callback_) callback_(std::vector<DiskInfo>(std::move(drives_)), std::move(lowSpace_));
    drives_.clear();
    lowSpace_.clear();
    return true;
}

void DiskStatsJob::AddDrive(StorageType type, const std::string& path) {
    DiskInfo info = DiskInfo::Get(type, path, true);
    LogDrive(info);
    bool listed = false;
    for (const DiskInfo& drive : drives_) listed = listed || drive->deviceId == info->deviceId;
    // The device comparison comes first, so no partition name is looked up for a drive that is
    // dropped as a repeat.
    if (listed || !ResolvePartitionName(info)) {
        LogFilteredOut(info);
        return;
    }
    drives_.push_back(std::move(info));
}

bool DiskStatsJob::ResolvePartitionName(DiskInfo& info) {
    DiskInfoImplBase& record = *info.GetImpl();
    if (record.deviceId == SystemResources::kNoDevice) return false;
    const std::string& path = record.GetPath();
    // Cleared so that the log below does not show an error left by an earlier call.
    errno = 0;
    std::string name = LocalFS::GetDeviceName(path.c_str());
    if (name.empty()) {
        LogPrintMasked(LOG_FILES, "SYS_RES: can't get disk partition name, will use full path, path=%s, err=%d",
                       path.c_str(), errno);
        // A missing name does not reject the drive: the path stands in for it, the flag records
        // that, and the result is still true.
        record.partitionName = path;
        record.partitionNameValid = false;
    } else {
        record.partitionName = std::move(name);
    }
    return true;
}

bool DiskStatsJob::IsLowOnSpace(const DiskInfo& info, uint64_t threshold) {
    // With a threshold of 100, 50 MiB free of 1 GiB is low. A record with 0 free and 0 capacity is
    // not, because free space must also be below capacity; a threshold of 0 turns the check off.
    return info->freeSpace < info->capacity && info->freeSpace < threshold * kThresholdUnit;
}

// ---- AddDiskStatJob

AddDiskStatJob::AddDiskStatJob(Callback callback, int32_t storageType, std::string path, CoreServices* core)
    : callback_(std::move(callback)), path_(std::move(path)), storageType_(storageType) {
    if (core != nullptr) core->SetDefaultJobActivity(*this);
}

bool AddDiskStatJob::Perform() {
    // The path is measured as given, and ResolvePartitionName is not run on the record.
    result_ = DiskInfo::Get(static_cast<StorageType>(storageType_), path_, true);
    LogDrive(result_);
    if (result_->deviceId == SystemResources::kNoDevice) LogFilteredOut(result_);
    return true;
}

bool AddDiskStatJob::Complete() {
    // A path without a device ends here; the callback hears nothing about it.
    if (result_->deviceId == SystemResources::kNoDevice) return true;
    if (!callback_) AssertFailed(QS_ASSERT_SOURCE("core/SystemResourcesJobs"), __LINE__, kAssertCode);
    callback_(result_);
    return true;
}
