#pragma once
// The system resources monitor: the CPU load of the machine and of the
// agent, the drives with their capacity and free space, the room check of a
// drive under the folders' minimum free space settings, and the core's
// low-space error for the drive of the storage folder. Nothing is measured
// here: statistics jobs (SystemResourcesJobs.h) measure on a one-thread disk
// pool of the monitor's own and complete on the core thread. Between two
// measurements the cached free space follows what the folders write and
// remove.
//
// Threads: everything but the two CPU loads runs on the core thread or under
// the core lock (the tick, the listener slots, the job completions and the
// lookups). The loads are atomics written by UpdateCpuLoad and read from any
// thread. Jobs reach the monitor only through a token the monitor drops when
// it is destroyed, so a job still queued then completes into nothing. The
// drive records are shared handles; only this monitor changes their free
// space, on the core thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"
#include "core/status/CoreError.h"
#include "fs/Worker.h"
#include "fs/util/DiskInfo.h"

class DiskIO;
class CoreServices;
class SystemResources;

// What a statistics job holds of its monitor: empty once the monitor is gone.
using SystemResourcesToken = std::weak_ptr<SystemResources* const>;

class SystemResources : public SyncCoreListener {
public:
    static constexpr uint64_t kNoDevice = ~uint64_t{0};
    // Free space at or above this is unknown and never charged.
    static constexpr uint64_t kUnknownFreeSpace = 0x7FFFFFFFFFFFFFFFull;
    // The listener name the core list knows the monitor by.
    static constexpr const char* kListenerName = "15SystemResources";

    using LowSpacePair = std::pair<DiskInfo, CoreErrorFreeSpace::Scope>;

    // Registers the monitor as a core listener.
    explicit SystemResources(CoreServices* core);
    // Leaves the listener list; jobs still queued complete into nothing.
    virtual ~SystemResources();
    SystemResources(const SystemResources&) = delete;
    SystemResources& operator=(const SystemResources&) = delete;

    // The core's disk pools, once they exist; the tick relies on them.
    void SetDiskIO(std::shared_ptr<DiskIO> diskIo);
    // Once a second on the core thread: queues the due statistics jobs; the
    // drives' every few seconds while a folder waits for room on its drive.
    void SecondsTick();

    // A CPU sample: all ticks of the machine, busy ticks, CPU time of the
    // process. The first sample only stores itself.
    void UpdateCpuLoad(uint64_t all, uint64_t busy, uint64_t process);
    // Whole percentages; any thread.
    uint32_t GetCpuLoad() const { return cpuLoad_.load(); }
    uint32_t GetProcessCpuLoad() const { return processCpuLoad_.load(); }

    // By device id; a miss logs, asks for a new measurement and answers all
    // ones.
    uint64_t GetTotalSpace(uint64_t deviceId);
    uint64_t GetFreeSpace(uint64_t deviceId);
    // The record, or an empty one; no log, no refresh.
    DiskInfo GetDiskInfo(uint64_t deviceId) const;
    // By path: the drive with the longest path that is the path itself or
    // one of its parent folders; 0 or an empty record without one.
    uint64_t GetTotalSpaceForPath(const std::string& path) const;
    uint64_t GetFreeSpaceForPath(const std::string& path) const;
    DiskInfo GetDiskInfoForPath(const std::string& path) const;

    // Whether the drive can take required bytes under the minimum free space
    // settings; an unknown drive is answered true (and measured again).
    bool HasAvailableDiskSpace(uint64_t deviceId, uint64_t required);
    // Charges bytes (negative: credits) to the free space of the drive of
    // the transfer's files controller.
    void ChargeSpace(BaseTransfer* transfer, int64_t bytes);
    // The next tick measures every drive.
    void RefreshDiskStats() { lastDiskJob_ = 0; }

    // Completion of a one-drive measurement: adds the drive when new.
    void AddDisk(DiskInfo info);
    // Completion of a full measurement: replaces the drives, checks every
    // folder's room and sets the core's low-space error.
    void OnDiskStats(std::vector<DiskInfo> drives, std::vector<LowSpacePair> lowSpace);

    // The drives of the last measurement.
    const std::vector<DiskInfo>& GetDrives() const { return drives_; }

    // The monitor's disk pool; -1 before the first job.
    int64_t GetStatsPoolId() const { return statsPoolId_; }

    // ---- SyncCoreListener
    void OnTransferAdded(BaseTransfer* transfer) override;
    void OnFilePiecesUpdated(SyncFileEntry* entry, BaseTransfer* transfer, uint32_t previousHeld) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;

private:
    friend class SystemResourcesProbe;

    struct CpuSample {
        uint64_t all = 0;
        uint64_t busy = 0;
        uint64_t process = 0;
    };

    // The listed drive with the device id; null when none.
    DiskInfoImplBase* FindDrive(uint64_t deviceId) const;
    const DiskInfo* FindDriveForPath(const std::string& path) const;
    void LogMissingDrive(uint64_t deviceId);
    void SortDrives();
    // Some folder waits for room on its drive.
    bool FolderWaitsForRoom() const;
    // Hands a job to the stats pool, made on first use.
    void QueueJob(std::unique_ptr<Worker::Job> job, int32_t completionQueue);

    CoreServices* core_;
    std::shared_ptr<DiskIO> diskIo_;
    int64_t statsPoolId_ = -1;
    CpuSample previous_;
    std::atomic<uint32_t> cpuLoad_{0};
    std::atomic<uint32_t> processCpuLoad_{0};
    int64_t lastCpuJob_ = 0;
    std::vector<DiskInfo> drives_;
    double minFreePercentage_ = 0;
    int64_t lastDiskJob_ = 0;
    // A full measurement is queued and has not completed.
    bool diskJobPending_ = false;
    // The jobs' way back; reset first thing in the destructor.
    std::shared_ptr<SystemResources* const> token_;
};
