#pragma once
// The statistics jobs of the system resources monitor. Each takes what it
// needs of the core in its constructor, measures in Perform and hands the
// result over in Complete:
// - CpuStatsJob: the CPU tick counters of the machine and of the process;
// - DiskStatsJob: every mounted volume and the drive of every folder, each
//   device once, and the drive of the storage folder against the low-space
//   threshold;
// - AddDiskStatJob: the drive of one new folder.
//
// Threads: constructors and Complete run on the core thread under the core
// lock; Perform runs on the monitor's one pool thread and touches only the
// job's own fields and the operating system. The monitor is reached through
// its token only, so a job that completes after the monitor is gone does
// nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/services/SystemResources.h"
#include "fs/Worker.h"
#include "fs/util/DiskInfo.h"

class CoreServices;
enum class StorageType : int32_t;

class CpuStatsJob final : public Worker::Job {
public:
    explicit CpuStatsJob(SystemResourcesToken monitor, CoreServices* core);

    bool Perform() override;
    bool Complete() override;
    std::string GetActivityName() const override { return "Getting cpu load"; }

private:
    SystemResourcesToken monitor_;
    uint64_t all_ = 0;
    uint64_t busy_ = 0;
    uint64_t process_ = 0;
};

class DiskStatsJob final : public Worker::Job {
public:
    using Callback = std::function<void(std::vector<DiskInfo>, std::vector<SystemResources::LowSpacePair>)>;

    // The drive of one folder, as its files controller names it.
    struct DriveRequest {
        std::string path;
        int32_t storageType = 0;
        char separator = '/';
    };
    // A path whose drive raises the core's low-space error with the scope.
    struct WatchedPath {
        std::string path;
        int32_t scope = 0;
    };

    DiskStatsJob(Callback callback, CoreServices* core);
    // Measures the given lists instead of the core's (the constructor's
    // choice of folders and storage path); threshold in units of 2^20 bytes.
    DiskStatsJob(Callback callback, std::vector<DriveRequest> folders, uint64_t threshold,
                 std::vector<WatchedPath> watched);

    bool Perform() override;
    bool Complete() override;
    std::string GetActivityName() const override { return "Getting disks stats"; }

    // Pool thread: measures the drive and appends it unless its device is
    // listed already or it has none.
    void AddDrive(StorageType type, const std::string& path);
    // Pool thread: the partition name of the record (its block device, else
    // its path); false for a record without device.
    static bool ResolvePartitionName(DiskInfo& info);
    // Free space below both the capacity and the threshold (2^20 bytes).
    static bool IsLowOnSpace(const DiskInfo& info, uint64_t threshold);
    // Pool thread: a measured watched drive becomes a low-space pair when
    // it is low on space.
    void CheckWatchedDrive(DiskInfo info, CoreErrorFreeSpace::Scope scope);

    const std::vector<DiskInfo>& GetDrives() const { return drives_; }
    const std::vector<SystemResources::LowSpacePair>& GetLowSpace() const { return lowSpace_; }

private:
    Callback callback_;
    std::vector<DiskInfo> drives_;
    std::vector<SystemResources::LowSpacePair> lowSpace_;
    std::vector<DriveRequest> folders_;
    uint64_t threshold_ = 0;
    std::vector<WatchedPath> watched_;
};

class AddDiskStatJob final : public Worker::Job {
public:
    using Callback = std::function<void(DiskInfo)>;

    AddDiskStatJob(Callback callback, int32_t storageType, std::string path, CoreServices* core);

    bool Perform() override;
    bool Complete() override;
    std::string GetActivityName() const override { return "Getting disk info"; }
    std::string GetActivityInfo() const override { return path_; }

private:
    Callback callback_;
    std::string path_;
    int32_t storageType_;
    DiskInfo result_;
};
