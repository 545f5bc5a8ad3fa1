/*
 * Counts jobs per activity as they are queued, started and finished, and keeps tables of running,
 * recently finished and stuck jobs for reports. The counters are relaxed atomics updated without
 * the lock; the tables are guarded by lock_. Running jobs are entered only while someone watches,
 * monitoring is forced or the job asks for it, which keeps the hooks cheap otherwise. Collect
 * feeds the tables to a serializer, and UpdateRates turns the completion counts into jobs per
 * second.
 */
#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <algorithm>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/Log.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

// The row's position is the activity id, so a new row must match its id's value: id 1 gives
// "rescanning". Row 0 stands for no activity.
constexpr JobActivityMonitor::ActivityName kActivityRows[JobActivityMonitor::kActivityCount] = {
    {"", ""},
    {"rescanning", "Scanning files"},
    {"deduplication", "Copying local file blocks"},
    {"merging_tree", "Merging folder tree"},
    {"rechecking_file", "Checking file blocks"},
    {"running_script", "Running script"},
    {"hashing", "Hashing file"},
    {"read_from_disk", "Reading file from disk"},
    {"write_to_disk", "Writing file to disk"},
    {"transferring", "Transferring"},
    {"resource_usage", "Resource usage"},
    {"file_attributes", "Processing file attributes"},
    {"archiving", "Processing Archive"},
    {"loading", "Loading"},
    {"mt", "Message thread queue"},
    {"detect_stuck", "Processing torrent file"},
};

// The recent record of an activity is reported within this many seconds.
constexpr int64_t kRecentSeconds = 59;
// The slow threshold never exceeds this many seconds.
constexpr int32_t kSlowSecondsMax = 5;
// Rates are computed over intervals longer than this.
constexpr uint64_t kRateIntervalMs = 1001;

const JobActivityMonitor::Clock& CoreClocks() {
    // Static, because monitors keep only a raw pointer to their clock.
    static const JobActivityMonitor::Clock clock;
    return clock;
}

}  // namespace

int64_t JobActivityMonitor::Clock::Now() const { return CoreNow.load(std::memory_order_relaxed); }

uint64_t JobActivityMonitor::Clock::MonotonicMillis() const { return GetMonotonicMicros() / 1000; }

JobActivityMonitor::ActivityName JobActivityMonitor::FindActivityName(int id) {
    // An id outside the table gives empty strings, not null pointers, so the result can be
    // formatted directly.
    if (id <= 0 || id >= kActivityCount) return {"", ""};
    return kActivityRows[id];
}

bool JobActivityMonitor::HasActivityName(int id) { return id > 0 && id < kActivityCount; }

std::string JobActivityMonitor::FormatActivityInfo(int id, const char* text, int64_t n) {
    // For a script n is a duration and is printed even when 0; for other activities it is an
    // offset, and 0 leaves the text bare.
    if (id == kRunningScript) return StrFormat("%s duration: %Ld", text, n);
    return FormatWithOffset(text, n);
}

std::string JobActivityMonitor::FormatWithOffset(const char* text, int64_t n) {
    if (n == 0) return text;
    return StrFormat("%s offset: %Ld", text, n);
}

// A clock passed in is not owned and must outlive the monitor. The slow threshold is the smaller
// of the timeout and 5 seconds: a timeout of 120 gives 5, a timeout of 3 gives 3.
JobActivityMonitor::JobActivityMonitor(int stuckTimeout, bool forceMonitoring, const Clock* clock)
    : clock_(clock != nullptr ? clock : &CoreClocks()),
      forceMonitoring_(forceMonitoring),
      stuckTimeout_(stuckTimeout),
      slowThreshold_(std::min(stuckTimeout, kSlowSecondsMax)) {}

JobActivityMonitor::JobActivityMonitor(const TransferSettings& settings, const Clock* clock)
    : JobActivityMonitor(settings.Get<int>(tsid::detect_stuck_jobs_timeout),
                         settings.Get<bool>(tsid::force_monitoring_active_jobs), clock) {}

void JobActivityMonitor::SetStuckTimeout(int seconds) {
    stuckTimeout_ = seconds;
    // Derived again here so that both limits keep the relation set up by the constructor.
    slowThreshold_ = std::min(seconds, kSlowSecondsMax);
}

// ---- job hooks

void JobActivityMonitor::OnJobQueued(const Worker::Job* job) {
    const int id = job->GetActivity();
    if (!ValidId(id)) return;
    pending_[id].value.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::OnJobStarted(Worker::Job* job) {
    const int id = job->GetActivity();
    if (!ValidId(id)) return;
    // Takes back the count added by OnJobQueued, so a job must be announced as queued before it
    // starts or the pending count goes below zero.
    pending_[id].value.fetch_sub(1, std::memory_order_relaxed);
    // A first look without the lock; Track repeats it under the lock, since the number of viewers
    // may have changed in between.
    if (ShouldTrack(job)) Track(job, Now());
}

void JobActivityMonitor::OnJobFinished(Worker::Job* job) {
    const int id = job->GetActivity();
    if (!ValidId(id)) return;
    completed_[id].value.fetch_add(1, std::memory_order_relaxed);
    Untrack(job);
}

bool JobActivityMonitor::ShouldTrack(const Worker::Job* job) const {
    if (job != nullptr && job->IsAlwaysMonitored()) return true;
    return forceMonitoring_ || viewers_.load(std::memory_order_relaxed) > 0;
}

void JobActivityMonitor::EnterLocked(Worker::Job* job, int64_t time) {
    auto [it, added] = runningJobs_.emplace(job, time);
    // Counting only a new entry keeps running_ equal to the entries held for the activity. A
    // second start of the same job also leaves its first time in place.
    if (added) running_[job->GetActivity()].value.fetch_add(1, std::memory_order_relaxed);
    (void)it;
}

void JobActivityMonitor::Track(Worker::Job* job, int64_t time) {
    if (!ValidId(job->GetActivity())) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!ShouldTrack(job)) return;
    EnterLocked(job, time);
}

// Moves a tracked job's time forward, which restarts its stuck period. A job not yet tracked is
// entered without asking ShouldTrack.
void JobActivityMonitor::TouchJob(Worker::Job* job, int64_t time) {
    if (!ValidId(job->GetActivity())) return;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = runningJobs_.find(job);
    if (it != runningJobs_.end()) it->second = time;
    else EnterLocked(job, time);
}

// Uses the activity the job reports now, so that must be the same as when it was entered, or the
// wrong counter goes down.
void JobActivityMonitor::Untrack(Worker::Job* job) {
    const int id = job->GetActivity();
    if (!ValidId(id)) return;
    // Nothing of the activity is tracked: no entry can exist.
    if (running_[id].value.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = runningJobs_.find(job);
    if (it == runningJobs_.end()) return;
    // Only the last running job of an activity leaves a recent record. Its text is copied because
    // the job may be gone by the next report, and its time is the start or last touch, not the
    // finish.
    const int64_t left = running_[id].value.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left == 0 && (forceMonitoring_ || viewers_.load(std::memory_order_relaxed) > 0))
        recent_[id] = Recent{it->second, job->GetActivityInfo()};
    runningJobs_.erase(it);
}

// ---- viewers

void JobActivityMonitor::AddViewer() {
    std::lock_guard<std::mutex> hold(lock_);
    viewers_.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::RemoveViewer() {
    std::lock_guard<std::mutex> hold(lock_);
    // With the last viewer gone nobody reads the recent records, so they are dropped. Running
    // entries stay and leave through Untrack. Each call must match one AddViewer.
    if (viewers_.fetch_sub(1, std::memory_order_relaxed) - 1 == 0 && !forceMonitoring_)
        for (Recent& r : recent_) r = Recent{};
}

// ---- stuck jobs

void JobActivityMonitor::OnJobStuck(Worker::Job* job, int64_t time) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first report stands: a repeat changes neither the time nor the text and does not raise
    // changed_ again.
    if (stuckJobs_.count(job) != 0) return;
    std::string info = job->GetActivityInfo();
    LogPrintMasked(2, "ActivityMonitor: Job stuck: p=%p, info=%s(%s)", static_cast<const void*>(job), job->GetName(),
                   info.c_str());
    stuckJobs_.emplace(job, StuckEntry{job->GetActivity(), time, std::move(info)});
    changed_ = true;
}

// The pointer serves only as a key and for the log. Entries are matched by address, so a stuck job
// has to be taken out before its memory is reused for another.
void JobActivityMonitor::OnJobNoLongerStuck(const Worker::Job* job) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = stuckJobs_.find(job);
    if (it == stuckJobs_.end()) return;
    LogPrintMasked(2, "ActivityMonitor: Job is no longer stuck: p=%p", static_cast<const void*>(job));
    stuckJobs_.erase(it);
    changed_ = true;
}

// A time of 0 means none is known and is never stuck. The limit itself counts: with a timeout of
// 120, a time of 1000 is stuck from 1120 on.
bool JobActivityMonitor::IsStuck(int64_t time) const { return time > 0 && Now() - time >= stuckTimeout_; }

bool JobActivityMonitor::IsSlow(int64_t time) const { return Now() - time >= slowThreshold_; }

void JobActivityMonitor::IncSlow(int id) {
    if (ValidId(id)) slow_[id].fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::DecSlow(int id) {
    if (ValidId(id)) slow_[id].fetch_sub(1, std::memory_order_relaxed);
}

bool JobActivityMonitor::HasSlowJobs(int id) const {
    return ValidId(id) && slow_[id].load(std::memory_order_relaxed) != 0;
}

bool JobActivityMonitor::HasStuckJobs() const {
    // OnJobStuck fills the table whatever this switch says; the switch only hides the entries from
    // readers.
    if (!stuckDetectionEnabled_) return false;
    std::lock_guard<std::mutex> hold(lock_);
    return !stuckJobs_.empty();
}

bool JobActivityMonitor::TakeChanged() {
    std::lock_guard<std::mutex> hold(lock_);
    // Reading clears the flag, so one change is seen by one caller only.
    return std::exchange(changed_, false);
}

std::vector<std::string> JobActivityMonitor::GetStuckJobDescriptions() const {
    std::vector<std::string> lines;
    if (!stuckDetectionEnabled_) return lines;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [job, entry] : stuckJobs_) {
        if (!HasActivityName(entry.activity)) continue;
        lines.push_back(StrFormat("%s: %s", FindActivityName(entry.activity).text, entry.info.c_str()));
    }
    return lines;
}

// ---- reports and rates

void JobActivityMonitor::Collect(BaseJobActivityMonitorSerializer& serializer) {
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = Now();
    if (stuckDetectionEnabled_) {
        for (const auto& [job, entry] : stuckJobs_) {
            serializer.AddStuckJob(entry.activity, entry.time, entry.info);
            // A stuck job already speaks for its activity, so the older finished one is not shown
            // beside it.
            if (ValidId(entry.activity)) recent_[entry.activity] = Recent{};
        }
    }
    // A progressing job past the timeout is left out here, so it is not listed as both running and
    // stuck. With detection off it stays in the running list.
    for (const auto& [job, time] : runningJobs_) {
        // Judged through the stuck-jobs table instead, once its detector has.
        if (job->IsProgressing() && stuckDetectionEnabled_ && time > 0 && now - time >= stuckTimeout_) continue;
        const int id = job->GetActivity();
        serializer.AddJob(id, job->GetActivityInfo());
        if (ValidId(id)) recent_[id] = Recent{};
    }
    for (int id = 0; id < kActivityCount; ++id) {
        serializer.AddPending(id, pending_[id].value.load(std::memory_order_relaxed));
        // The record is taken out whether or not it is still fresh, so a finished job shows in one
        // report at most. With a record time of 100 it is given at 159 and dropped at 160.
        std::string info = std::move(recent_[id].info);
        recent_[id].info.clear();
        if (!info.empty() && now - recent_[id].time <= kRecentSeconds) serializer.AddJob(id, info);
    }
}

void JobActivityMonitor::UpdateRates() {
    const uint64_t reading = clock_->MonotonicMillis();
    // The first call only sets the starting point; rates appear from a later call at least 1001 ms
    // on.
    if (ratesTime_ == 0) {
        ratesTime_ = reading;
        return;
    }
    if (reading < ratesTime_ + kRateIntervalMs) return;
    const double seconds = static_cast<double>(reading - ratesTime_) / 1000.0;
    for (int id = 0; id < kActivityCount; ++id) {
        // The exchange reads and resets in one step, so a job finishing meanwhile is counted in
        // this interval or the next, not lost. Five jobs in 2000 ms give 2.5, stored as 2.
        const int64_t taken = completed_[id].value.exchange(0, std::memory_order_relaxed);
        rates_[id].store(static_cast<uint32_t>(static_cast<double>(taken) / seconds), std::memory_order_relaxed);
    }
    ratesTime_ = reading;
}

uint32_t JobActivityMonitor::GetRate(int id) const {
    return ValidId(id) ? rates_[id].load(std::memory_order_relaxed) : 0;
}

int64_t JobActivityMonitor::GetPending(int id) const {
    return ValidId(id) ? pending_[id].value.load(std::memory_order_relaxed) : 0;
}

int64_t JobActivityMonitor::GetRunning(int id) const {
    return ValidId(id) ? running_[id].value.load(std::memory_order_relaxed) : 0;
}

// Counts from the last interval closed by UpdateRates, not from the monitor's start.
int64_t JobActivityMonitor::GetCompleted(int id) const {
    return ValidId(id) ? completed_[id].value.load(std::memory_order_relaxed) : 0;
}
