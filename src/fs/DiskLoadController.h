#pragma once
// How many large disk operations run at once on one drive. A caller asks for
// a quota of a drive with a function to call with it; below the limit the
// function runs at once, otherwise it waits in the drive's queue until a
// holder returns its quota, which then passes straight to the first waiter.
//
// Threads: Acquire and Release come from any thread; the drive records are
// guarded by the controller's mutex. The functions run outside it, on the
// thread of the Acquire (quota free) or of the Release (quota passed on), so
// a function may call Acquire or Release again.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

class TransferSettings;

class DiskLoadController {
public:
    class DiskIOQuota {
    public:
        explicit DiskIOQuota(int64_t driveId = -1) : driveId_(driveId) {}
        int64_t GetDriveId() const { return driveId_; }
        bool IsValid() const { return driveId_ != -1; }

    private:
        int64_t driveId_;
    };
    using Callback = std::function<void(DiskIOQuota)>;

    // The limit is disk_max_parallel_io of the settings, read once.
    explicit DiskLoadController(const TransferSettings& settings);
    explicit DiskLoadController(int32_t limit);

    void Acquire(int64_t driveId, Callback callback);
    // Returns one quota of the drive; one that was never handed out is a
    // caller's error, reported and ignored.
    void Release(int64_t driveId);

    // A limit below 1 is taken as 1: a request must be able to run.
    int32_t GetLimit() const { return limit_.load(std::memory_order_relaxed); }
    void SetLimit(int32_t limit);
    int32_t GetInUse(int64_t driveId);
    size_t GetWaiting(int64_t driveId);
    bool IsIdle();

    // Shutdown: the waiting requests are dropped unserved (their functions
    // are destroyed outside the lock); returns how many.
    size_t DropWaiting();
    // Shutdown: a quota still out is a programming error (fatal).
    void CheckIdle();

private:
    struct Drive {
        int32_t inUse = 0;
        std::deque<Callback> waiting;
    };

    std::map<int64_t, Drive> drives_;
    std::mutex mutex_;
    std::atomic<int32_t> limit_;
};
