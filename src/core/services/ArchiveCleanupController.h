#pragma once
// The delayed deletion of archived job runs. A job run's files, once moved
// into an archive folder, are scheduled here for deletion later; the
// schedule is kept in sync.dat under "archive_controller". Once a second the
// earliest entry, when due, is deleted as a whole tree by one coroutine job
// on a disk pool of the controller's own, which is made on demand and let go
// after five idle minutes. A failed run is tried again later.
//
// Threads: the controller (entries, pool id, last activity) is used only on
// the core thread: the tick, Add, OnCleanupDone, Load, Write and Stop (the
// last also on the shutdown thread once the core thread has ended). A run's
// coroutine executes on the clean-up pool's threads, one turn at a time; its
// file deletions run there in parallel and reach it through futures it polls
// without waiting. The host is shared with the runs and must be callable
// from any thread for RunInMessageThread. No lock.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/state/CoreStateFile.h"

class DiskIO;
class FSBridgeImplBase;
class TransferSettings;
enum class StorageType : int32_t;

// What the clean-up needs of the core.
class ArchiveCleanupHost {
public:
    virtual ~ArchiveCleanupHost() = default;
    // The core's default folder settings; null: the settings' defaults.
    virtual TransferSettings* GetSettings() = 0;
    // Null while the core has no disk pools.
    virtual DiskIO* GetDiskIO() = 0;
    // The core thread's completion queue on the disk pools.
    virtual int32_t GetCompletionQueueId() = 0;
    // Wall-clock seconds since 1970, and the coarse steady seconds.
    virtual int64_t GetWallNow() = 0;
    virtual int64_t GetCoarseNow() = 0;
    virtual void RequestStateSave() = 0;
    // Any thread: runs the task on the core thread, at once when called
    // there; a core thread that has ended drops it.
    virtual void RunInMessageThread(std::function<void()> task) = 0;
    virtual std::shared_ptr<FSBridgeImplBase> MakeBridge(StorageType type, const std::string& path) = 0;
};

class ArchiveCleanupController final : public CoreStateSection,
                                       public std::enable_shared_from_this<ArchiveCleanupController> {
public:
    // A run that was not asked for at once waits at least this long.
    static constexpr int64_t kMinimumDelaySeconds = 2592000;
    // The pool is let go this long after the last run, unless an entry is
    // due sooner than this.
    static constexpr int64_t kPoolIdleSeconds = 300;
    // Outstanding file deletions per pool thread.
    static constexpr uint64_t kDeletesPerThread = 10;

    explicit ArchiveCleanupController(std::shared_ptr<ArchiveCleanupHost> host);
    ~ArchiveCleanupController() override;
    ArchiveCleanupController(const ArchiveCleanupController&) = delete;
    ArchiveCleanupController& operator=(const ArchiveCleanupController&) = delete;

    // Schedules the tree at path (one entry per path) for time, wall-clock
    // seconds; without immediate, no sooner than kMinimumDelaySeconds from
    // now. workerCount: the pool threads the run wants (0: one). A path that
    // is not absolute, is the root, or has an empty, "." or ".." component,
    // and a storage type without a bridge, are refused and logged.
    void Add(int32_t storageType, const std::string& path, int64_t time, int32_t workerCount, bool immediate);
    void SecondsTick();
    // The end of a run. A path no longer scheduled changes nothing.
    void OnCleanupDone(const std::string& path, bool result);
    // The shutdown: the pool's threads are stopped; runs still queued there
    // end without reaching the schedule, which keeps their entries.
    void Stop();

    // The stored form: appends the entries read (refusing what Add refuses).
    void Load(const BencEntity* value) override;
    bool Write(BencodeWriter& out, const char* key) override;
    // The dictionary {"paths": [...]} alone.
    bool Save(BencodeWriter& out) const;

    // -1 while there is no clean-up pool.
    int64_t GetPoolId() const { return poolId_; }

private:
    struct Entry {
        bool running = false;
        int32_t storageType = 0;
        int64_t time = 0;
        std::string path;
        int32_t workerCount = 0;
    };

    static bool IsAcceptable(int32_t storageType, const std::string& path);
    void SortEntries();
    void AddSorted(Entry entry);
    void ReleaseIdlePool(DiskIO& io);
    void StartRun(DiskIO& io, Entry& entry);
    bool IsEnabled() const;
    int64_t RetryInterval() const;

    std::shared_ptr<ArchiveCleanupHost> host_;
    // Earliest first; equal times in the order they were added or loaded.
    std::list<Entry> entries_;
    int64_t poolId_ = -1;
    // Coarse seconds when the last run ended.
    int64_t lastActivity_ = 0;
};
