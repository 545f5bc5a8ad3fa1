#pragma once
// Counts, per activity, the jobs that are queued, running and completed; keeps
// the running jobs that someone watches with the time of their last progress,
// the last finished job of each activity and the jobs judged stuck; feeds the
// job-activity reports and the stuck-jobs errors of the core and of a folder.
//
// Threads: the job hooks run on any thread (queueing, worker, completing
// thread). The pending, running and completed counters are atomics changed
// without the lock. `lock_` guards the running-jobs table, the recent records,
// the changed mark and the stuck-jobs table; viewers change under it and are
// read without it. Slow counts, the stuck timeout and stuckDetectionEnabled are
// written on the core thread. Lock order, program-wide: the activity-scope
// registry, then a stuck-job detector's lock, then this monitor's lock; under
// its lock the monitor calls out only to a job's GetActivityInfo and GetName.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/Worker.h"

class TransferSettings;

// Receives the data of one or more monitors (see JobActivityMonitor::Collect).
// Built on the stack of the code that makes the report.
class BaseJobActivityMonitorSerializer {
public:
    // A running job, or the last finished job of an activity.
    virtual void AddJob(int activity, const std::string& info) = 0;
    // A stuck job with the coarse-seconds time of its last progress.
    virtual void AddStuckJob(int activity, int64_t time, const std::string& info) = 0;
    virtual void AddPending(int activity, int64_t count) = 0;

protected:
    ~BaseJobActivityMonitorSerializer() = default;
};

class JobActivityMonitor {
public:
    static constexpr int kActivityCount = 16;
    static constexpr int kRunningScript = 5;
    static constexpr int kTransferring = 9;
    static constexpr int kCatchAll = 15;

    struct ActivityName {
        const char* key;
        const char* text;
    };

    // The clocks the monitor and its detectors read: the core's coarse seconds
    // and the monotonic milliseconds. Tests give their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual int64_t Now() const;
        virtual uint64_t MonotonicMillis() const;
    };

    // Rows of the fixed activity table; an id without a row gives empty texts.
    static ActivityName FindActivityName(int id);
    static bool HasActivityName(int id);
    // The activity's info format applied to (text, n), else FormatWithOffset.
    static std::string FormatActivityInfo(int id, const char* text, int64_t n);
    // "text offset: n", or the text unchanged for n = 0.
    static std::string FormatWithOffset(const char* text, int64_t n);

    // A null clock reads the core's clocks.
    JobActivityMonitor(int stuckTimeout, bool forceMonitoring, const Clock* clock = nullptr);
    // detect_stuck_jobs_timeout and force_monitoring_active_jobs of the layers.
    explicit JobActivityMonitor(const TransferSettings& settings, const Clock* clock = nullptr);
    JobActivityMonitor(const JobActivityMonitor&) = delete;
    JobActivityMonitor& operator=(const JobActivityMonitor&) = delete;

    int64_t Now() const { return clock_->Now(); }

    // Core thread.
    void SetStuckTimeout(int seconds);
    int GetStuckTimeout() const { return stuckTimeout_; }
    void SetStuckDetectionEnabled(bool enabled) { stuckDetectionEnabled_ = enabled; }

    // ---- Job hooks: the job's activity is set and non-zero.
    void OnJobQueued(const Worker::Job* job);
    void OnJobStarted(Worker::Job* job);
    void OnJobFinished(Worker::Job* job);
    // Whether jobs are entered in the running-jobs table; without a job only
    // forceMonitoring and viewers count.
    bool ShouldTrack(const Worker::Job* job) const;
    void Track(Worker::Job* job, int64_t time);
    // Sets the job's progress time, entering it when absent.
    void TouchJob(Worker::Job* job, int64_t time);
    void Untrack(Worker::Job* job);

    // ---- Report sessions
    void AddViewer();
    // The last viewer gone clears the recent records unless forceMonitoring.
    void RemoveViewer();

    // ---- Stuck jobs (the detectors judge them)
    void OnJobStuck(Worker::Job* job, int64_t time);
    void OnJobNoLongerStuck(const Worker::Job* job);
    bool IsStuck(int64_t time) const;
    bool IsSlow(int64_t time) const;
    void IncSlow(int id);
    void DecSlow(int id);
    bool HasSlowJobs(int id) const;
    bool HasStuckJobs() const;
    // Whether the stuck-jobs table changed since the last call; clears the mark.
    bool TakeChanged();
    // "activity text: info" for each stuck job whose activity has a row.
    std::vector<std::string> GetStuckJobDescriptions() const;

    // ---- Reports and rates
    void Collect(BaseJobActivityMonitorSerializer& serializer);
    void UpdateRates();
    uint32_t GetRate(int id) const;

    // Test views of the counters.
    int64_t GetPending(int id) const;
    int64_t GetRunning(int id) const;
    int64_t GetCompleted(int id) const;

private:
    // Each counter on its own cache line: workers counting different
    // activities never share one.
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    struct Recent {
        int64_t time = 0;
        std::string info;
    };
    struct StuckEntry {
        int32_t activity;
        int64_t time;
        std::string info;
    };

    static bool ValidId(int id) { return id >= 0 && id < kActivityCount; }
    // lock_ held.
    void EnterLocked(Worker::Job* job, int64_t time);

    const Clock* clock_;
    std::array<Counter, kActivityCount> pending_;
    std::array<Counter, kActivityCount> running_;
    std::array<Counter, kActivityCount> completed_;
    mutable std::mutex lock_;
    // Every job here is alive: it leaves before it ends.
    std::map<Worker::Job*, int64_t> runningJobs_;
    std::array<Recent, kActivityCount> recent_;
    bool changed_ = false;
    // Keyed by identity only; the job may be gone.
    std::map<const Worker::Job*, StuckEntry> stuckJobs_;
    const bool forceMonitoring_;
    std::atomic<int32_t> viewers_{0};
    int32_t stuckTimeout_;
    int32_t slowThreshold_;
    uint64_t ratesTime_ = 0;
    std::array<std::atomic<uint32_t>, kActivityCount> rates_{};
    // Changed only on the core thread; atomic so that a reader elsewhere sees
    // whole values.
    std::array<std::atomic<int32_t>, kActivityCount> slow_{};
    bool stuckDetectionEnabled_ = true;
};
