/*
 * Judges one watched job by two times: its start time decides slow, its last progress time decides
 * stuck. Reset swaps the job under the lock and gets back, as a task, what the old watch still has
 * to withdraw from its monitor; Check makes the judgement and tells the monitor; OnProgress moves
 * the progress time. The methods use the job pointer under the lock, so a watch must end before
 * its job is destroyed.
 */
#include "fs/jobs-monitor/StuckJobDetector.h"

#include <memory>
#include <utility>

#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "util/time/CoreClock.h"

namespace {

int64_t NowFor(const std::shared_ptr<JobActivityMonitor>& monitor) {
    return monitor ? monitor->Now() : CoreNow.load(std::memory_order_relaxed);
}

}  // namespace

// Must read the old job's marks before the fields are overwritten, since they decide what to undo.
// The undo task holds the monitor by shared pointer, so the monitor outlives a task that is posted
// and run later.
void StuckJobDetector::ResetLocked(Worker::Job* job, int64_t time, std::function<void()>& undo) {
    Worker::Job* old = job_.load(std::memory_order_relaxed);
    if (old != nullptr) {
        if (std::shared_ptr<JobActivityMonitor> monitor = old->GetActivityMonitor()) {
            const int activity = old->GetActivity();
            // The old pointer serves only as a key of the stuck-jobs table.
            const Worker::Job* key = old;
            if (stuck_.load(std::memory_order_relaxed)) {
                undo = [monitor, key, activity] {
                    monitor->DecSlow(activity);
                    monitor->OnJobNoLongerStuck(key);
                };
            } else if (slow_) {
                undo = [monitor, activity] { monitor->DecSlow(activity); };
            }
        }
        // A job that left its worker unfinished points here until its own
        // end, which must not end a later job's watch: unlink it now.
        if (old != job) old->DetachDetector(this);
    }
    if (job != nullptr) {
        std::shared_ptr<JobActivityMonitor> monitor = job->GetActivityMonitor();
        tracked_.store(monitor && monitor->ShouldTrack(job), std::memory_order_relaxed);
    }
    job_.store(job, std::memory_order_release);
    startTime_ = lastProgressTime_ = time;
    slow_ = false;
    stuck_.store(false, std::memory_order_relaxed);
}

void StuckJobDetector::Reset(Worker::Job* job, int64_t time) {
    std::function<void()> undo;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ResetLocked(job, time, undo);
    }
    // Outside the lock: the task may run at once and take the monitor's lock.
    if (undo) RunJobTaskInMessageThread(std::move(undo));
}

// Takes the time from the job's own monitor, so the start time and Check's later judgement use one
// clock.
void StuckJobDetector::Start(Worker::Job* job) { Reset(job, NowFor(job->GetActivityMonitor())); }

void StuckJobDetector::Clear() {
    if (job_.load(std::memory_order_acquire) != nullptr) Reset(nullptr, -1);
}

void StuckJobDetector::Clear(const Worker::Job* job) {
    std::function<void()> undo;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Compared and reset under one hold of the lock, so another job cannot begin its watch
        // between the two steps.
        if (job_.load(std::memory_order_relaxed) != job) return;
        ResetLocked(nullptr, -1, undo);
    }
    if (undo) RunJobTaskInMessageThread(std::move(undo));
}

void StuckJobDetector::Check() {
    if (!checkRequested_.load(std::memory_order_relaxed)) {
        if (job_.load(std::memory_order_acquire) == nullptr) return;
        // A job already stuck and tracked takes this way out each time, until OnProgress or
        // RequestCheck sets the request.
        if (stuck_.load(std::memory_order_relaxed) && tracked_.load(std::memory_order_relaxed)) return;
    }
    // Cleared before the judgement, so that a request arriving during it stays set for the next
    // Check.
    checkRequested_.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lock_);
    Worker::Job* job = job_.load(std::memory_order_relaxed);
    if (job == nullptr) return;
    std::shared_ptr<JobActivityMonitor> monitor = job->GetActivityMonitor();
    if (!monitor) return;
    const int activity = job->GetActivity();
    // Counted at most once per watch: slow_ stays set until the next reset, whose undo task takes
    // the count back.
    if (!slow_ && monitor->IsSlow(startTime_)) {
        slow_ = true;
        monitor->IncSlow(activity);
    }
    const bool stuck = stuck_.load(std::memory_order_relaxed);
    if (job->IsProgressing()) {
        const bool stuckNow = monitor->IsStuck(lastProgressTime_);
        if (stuck && !stuckNow) {
            stuck_.store(false, std::memory_order_relaxed);
            monitor->OnJobNoLongerStuck(job);
        } else if (!stuck && stuckNow) {
            stuck_.store(true, std::memory_order_relaxed);
            monitor->OnJobStuck(job, lastProgressTime_);
        }
    } else if (stuck) {
        stuck_.store(false, std::memory_order_relaxed);
        monitor->OnJobNoLongerStuck(job);
    }
    // Tracking was decided when the watch began; a viewer may have come since. The job is entered
    // with its last progress time rather than the present, so the idle time already passed still
    // shows.
    if (!tracked_.load(std::memory_order_relaxed) && monitor->ShouldTrack(nullptr)) {
        tracked_.store(true, std::memory_order_relaxed);
        monitor->Track(job, lastProgressTime_);
    }
}

void StuckJobDetector::OnProgress() {
    std::lock_guard<std::mutex> hold(lock_);
    Worker::Job* job = job_.load(std::memory_order_relaxed);
    if (job == nullptr) return;
    std::shared_ptr<JobActivityMonitor> monitor = job->GetActivityMonitor();
    lastProgressTime_ = NowFor(monitor);
    if (monitor && tracked_.load(std::memory_order_relaxed)) monitor->TouchJob(job, lastProgressTime_);
    // The stuck mark is not cleared here; the request makes the next Check get past its fast way
    // out and withdraw the stuck entry on the core thread.
    if (stuck_.load(std::memory_order_relaxed)) checkRequested_.store(true, std::memory_order_relaxed);
}
