#pragma once
// Watches the one job a worker thread (or an activity scope) runs at the
// moment, and once per second judges it slow or stuck for its monitor.
//
// Threads: Start, Clear and Reset run on the thread that starts or ends a job;
// Check on the core thread; OnProgress on the thread doing a scope's work;
// RequestCheck on any thread. `lock_` guards the watched job, the times and the
// tracked, slow and stuck marks, and the calls into the monitor made under it;
// it is taken before a monitor's lock, never after. The job, tracked and stuck
// are also atomics so that Check's fast way out reads them without the lock.
// The monitor's slow counts change only on the core thread: the decrements of
// an ended watch are handed there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "fs/Worker.h"

class StuckJobDetector {
public:
    StuckJobDetector() = default;
    StuckJobDetector(const StuckJobDetector&) = delete;
    StuckJobDetector& operator=(const StuckJobDetector&) = delete;

    // Ends the watch of the current job, if any, and watches the given one
    // (none leaves the detector idle).
    void Reset(Worker::Job* job, int64_t time);
    // Reset(job, now).
    void Start(Worker::Job* job);
    // Ends the watch, whichever job it is.
    void Clear();
    // Ends the watch only when it is of this job: the job's own end must not
    // end a later job's watch.
    void Clear(const Worker::Job* job);
    // The once-per-second judgement; core thread.
    void Check();
    void OnProgress();
    void RequestCheck() { checkRequested_.store(true, std::memory_order_relaxed); }

    bool IsWatching(const Worker::Job* job) const { return job_.load(std::memory_order_acquire) == job; }

private:
    // lock_ held; what must be undone on the core thread goes to `undo`.
    void ResetLocked(Worker::Job* job, int64_t time, std::function<void()>& undo);

    std::mutex lock_;
    std::atomic<Worker::Job*> job_{nullptr};
    int64_t startTime_ = -1;
    int64_t lastProgressTime_ = -1;
    std::atomic<bool> tracked_{false};
    bool slow_ = false;
    std::atomic<bool> stuck_{false};
    std::atomic<bool> checkRequested_{false};
};
