/*
 * Runs queued jobs one after another on a dedicated thread and hands the finished ones to a
 * completer. Queue stores a raw owning pointer in a fixed ring, or in an overflow list once the
 * ring is full; Run takes batches of up to 32 under the mutex and works on them unlocked, through
 * PerformJob. Signalled jobs wake the thread, while unsignalled ones ride along with a later
 * signal or the next Tick. Stop ends the thread first and only then deletes what is still queued.
 */
#include "fs/Worker.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "fs/CoJob.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "fs/jobs-monitor/StuckJobDetector.h"
#include "logging/Log.h"
#include "util/time/Clocks.h"
#include "util/memory/Memory.h"
#include "util/threads/ThreadHelpers.h"

namespace {

constexpr const char* kWorkerSource = QS_ASSERT_SOURCE("fs/Worker");
constexpr int32_t kCatchAllActivity = JobActivityMonitor::kCatchAll;

const char* ActivityKey(int32_t id) { return JobActivityMonitor::FindActivityName(id).key; }

}  // namespace

// ---- Worker::Job ----

Worker::Job::~Job() {
    // The watch must have ended before the job dies, since the detector was handed the job's raw
    // pointer.
    if (detector_.load(std::memory_order_acquire) != nullptr) AssertFailed(kWorkerSource, 200, kAssertCode);
    // A job deleted without its completion (a closed queue, a stop) must not
    // stay in its monitor's table of running jobs.
    if (std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor()) monitor->Untrack(this);
}

std::string Worker::Job::GetActivityName() const { return JobActivityMonitor::FindActivityName(activity_).text; }

const char* Worker::Job::GetName() {
    if (name_.empty()) {
        const char* raw = typeid(*this).name();
        int status = 0;
        char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        name_ = (status == 0 && demangled) ? demangled : raw;
        std::free(demangled);
        size_t pos = name_.find("class ");
        if (pos != std::string::npos) name_.erase(pos, 6);
    }
    return name_.c_str();
}

// The first specific activity wins: it may replace the catch-all, while a later catch-all or the
// same id is ignored silently and a different id is only logged. A live monitor already set is
// kept.
void Worker::Job::SetActivity(int32_t activity, std::shared_ptr<JobActivityMonitor> monitor) {
    if (activity == 0) return;
    if (activity_ != 0 && activity_ != kCatchAllActivity) {
        if (activity == kCatchAllActivity || activity == activity_) return;
        LogPrintAlways("Attempt to change activity from %s(%d) to %s(%d)", ActivityKey(activity_), activity_,
                       ActivityKey(activity), activity);
        return;
    }
    activity_ = activity;
    if (monitor_.expired()) monitor_ = std::move(monitor);
}

void Worker::Job::EndActivity() {
    // The exchange lets one caller take the link, so either this or the end of PerformJob clears
    // the watch, not both.
    if (StuckJobDetector* detector = detector_.exchange(nullptr, std::memory_order_acq_rel)) detector->Clear(this);
    if (std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor()) monitor->OnJobFinished(this);
}

void Worker::Job::SetProgressing(bool progressing) {
    if (progressing_.exchange(progressing, std::memory_order_acq_rel) == progressing) return;
    if (StuckJobDetector* detector = GetDetector()) detector->RequestCheck();
}

void Worker::Job::AttachDetector(StuckJobDetector* detector) {
    StuckJobDetector* previous = detector_.exchange(detector, std::memory_order_acq_rel);
    if (previous != nullptr && previous != detector) previous->Clear(this);
}

void Worker::Job::DetachDetector(StuckJobDetector* detector) {
    detector_.compare_exchange_strong(detector, nullptr, std::memory_order_acq_rel);
}

void Worker::Job::NotifyQueued() {
    std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor();
    if (!monitor) return;
    if (GetDetector() != nullptr) ReportAssertFailure(kWorkerSource, 280, kAssertCode);
    monitor->OnJobQueued(this);
}

// ---- Worker::OrderedJob ----

Worker::OrderedJob::OrderedJob(OrderCounters* counters, std::shared_ptr<void> owner)
    : seq_(counters->next.fetch_add(1, std::memory_order_relaxed)), counters_(counters), owner_(std::move(owner)) {}

// A true result uses up the job's turn, so ask only when the job will then be completed; asked
// again, it gets false. With jobs 0 and 1 and the counter at 0, job 1 is refused until job 0 has
// moved the counter to 1.
bool Worker::OrderedJob::CanComplete() {
    // Only the completing thread moves this counter.
    if (seq_ != counters_->nextToComplete.load(std::memory_order_relaxed)) return false;
    counters_->nextToComplete.store(seq_ + 1, std::memory_order_relaxed);
    return true;
}

bool Worker::OrderedJob::IsBefore(const std::unique_ptr<Job>& other) const {
    // Numbers compare only within one order type; the equal type is also what makes the cast below
    // valid.
    if (other->GetOrderType() != GetOrderType()) return false;
    return seq_ < static_cast<const OrderedJob&>(*other).seq_;
}

// ---- Worker::InstantCompleteJob ----

bool Worker::InstantCompleteJob::Perform() {
    if (!inner_->Perform()) AssertFailed(kWorkerSource, 199, kAssertCode);
    inner_->Complete();
    return true;
}

// ---- Worker::CoJob ----

bool Worker::CoJob::Perform() {
    // An empty task means the first run, which creates the coroutine; later runs continue the
    // innermost suspended one. A finished task is reset so that Complete can tell the end from a
    // suspension by Valid alone.
    CoTask::EagerTask& task = context_->task;
    if (task.Valid()) task.ResumeInnermost();
    else task = CoPerform(context_);
    if (task.Finished()) task.Reset();
    return true;
}

// Perform returns true even for a suspended coroutine, so such a job comes through here too: a
// task still valid sends it round again, and CoComplete waits for the end.
bool Worker::CoJob::Complete() {
    if (context_->task.Valid()) {
        Requeue();
        return false;
    }
    CoComplete();
    return true;
}

// ---- counting wrappers ----

RefCountingJob::RefCountingJob(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* live)
    : inner_(std::move(inner)), live_(live) {
    live_->fetch_add(1, std::memory_order_acq_rel);
}

RefCountingJob::~RefCountingJob() {
    // The count falls before the inner job is destroyed, so a zero does not prove that the inner
    // destructor has run.
    live_->fetch_sub(1, std::memory_order_acq_rel);
    inner_.reset();
}

bool RefCountingJob::Complete() {
    inner_->Complete();
    return true;
}

RefCountingOrderedJob::RefCountingOrderedJob(std::unique_ptr<Worker::Job> inner,
                                             std::atomic<int64_t>* live,
                                             Worker::OrderCounters* counters,
                                             std::shared_ptr<void> owner)
    : OrderedJob(counters, std::move(owner)), inner_(std::move(inner)), live_(live) {
    live_->fetch_add(1, std::memory_order_acq_rel);
}

RefCountingOrderedJob::~RefCountingOrderedJob() {
    // The owner held by the base class is released after this body, so what it keeps alive
    // outlasts the decrement and the inner job's destructor.
    live_->fetch_sub(1, std::memory_order_acq_rel);
    inner_.reset();
}

bool RefCountingOrderedJob::Complete() {
    inner_->Complete();
    return true;
}

// ---- Worker ----

Worker::Worker(const char* name, Completer* completer, bool privatePool)
    : name_(name), completer_(completer), privatePool_(privatePool), detector_(std::make_unique<StuckJobDetector>()) {
    LogPrintMasked(2, "WORKER[%p, %S]: created", this, name_);
}

Worker::~Worker() {
    Stop();
    DeleteQueued();
    LogPrintMasked(2, "WORKER[%p, %S]: deleted", this, name_);
}

void* Worker::Thread(void* arg) {
    static_cast<Worker*>(arg)->Run();
    return nullptr;
}

pthread_t Worker::Start() {
    ReportCpuAffinityOnce();
    pthread_t handle{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = false;
        // Reset before the thread exists; done later, it could overwrite the new thread's mark and
        // leave the wait below without end.
        threadStarted_ = false;
    }
    thread_.Start(&Worker::Thread, this, &handle);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return threadStarted_; });
    return handle;
}

void Worker::MarkThreadStarted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadStarted_ = true;
    }
    cv_.notify_all();
}

void Worker::Queue(std::unique_ptr<Job>& job, bool signal, bool wakeNow) {
    if (job->GetCompletionQueue() == -1) AssertFailed(kWorkerSource, 159, kAssertCode);
    if (!job->GetActivityMonitor()) {
        if (JobCoreServices* core = GetJobCoreServices()) core->SetDefaultJobActivity(*job);
    }
    // Must come before the insertion: once queued, the job may run and be deleted on the worker
    // thread at any moment.
    job->NotifyQueued();
    // Counted before the worker can see the job, so its decrement cannot come first and show pools
    // a negative count.
    jobsCount_.fetch_add(1, std::memory_order_relaxed);
    Entry entry{job.release(), signal ? 1 : 0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            job.reset(entry.job);
        } else if (!overflow_.empty() || ringCount_ == kRingSize) {
            // While the overflow holds jobs, new ones go there even if the ring has room again;
            // otherwise they would overtake older ones.
            overflow_.push_back(entry);
            ++hits_;
        } else {
            // With the head at 250 and 10 entries queued, the next slot is 260 % 256 = 4.
            ring_[(ringHead_ + ringCount_) % kRingSize] = entry;
            ++ringCount_;
        }
        // A non-null job marks a refusal; its signal must not count, as no pass of Run would
        // subtract it.
        if (!job) pendingSignals_ += static_cast<uint64_t>(entry.signal);
    }
    if (job) {
        // Refused: the caller drops the job, whose destructor tells its owner.
        jobsCount_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    if (signal && wakeNow) cv_.notify_one();
}

void Worker::Wake() { cv_.notify_one(); }

thread_local Worker::WakeBatch* Worker::WakeBatch::current_ = nullptr;

Worker::WakeBatch::WakeBatch() : outer_(current_) { current_ = this; }

Worker::WakeBatch::~WakeBatch() {
    current_ = outer_;
    Flush();
}

Worker::WakeBatch::Held* Worker::WakeBatch::Find(const Worker* worker) {
    for (Held& h : held_)
        if (h.worker.get() == worker) return &h;
    return nullptr;
}

void Worker::WakeBatch::Count(Held& held) {
    // The sixteenth job wakes the worker and restarts the count: 19 jobs for one worker cost a
    // wake at the 16th and one in Flush for the last 3.
    if (++held.jobs < kMaxHeld) return;
    held.worker->Wake();
    held.jobs = 0;
}

void Worker::WakeBatch::Flush() {
    for (const Held& h : held_)
        if (h.jobs != 0) h.worker->Wake();
    held_.clear();
}

void Worker::Run() {
    char threadName[16];
    std::snprintf(threadName, sizeof threadName, "mw %04x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xffff));
    SetCurrentThreadName(threadName);
    SeedRand();
    LogPrintMasked(2, "WORKER[%p, %S]: thread start", this, name_);
    MarkThreadStarted();
    pool_ = &LargeBlockAlloc::AcquireWorkerPool(privatePool_);

    Entry batch[kBatchSize];
    size_t taken = 0;
    uint64_t doneSum = 0;
    for (;;) {
        uint64_t hits = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The previous batch's signals are taken off only now. Of 40 signalled jobs the first
            // pass takes 32, so 8 stay pending and the next pass does not wait.
            pendingSignals_ -= doneSum;
            // The running flag is tested under the mutex, where Stop clears it, so a stop cannot
            // slip in between test and wait. After a spurious wake the pass takes what is there,
            // perhaps nothing.
            if (pendingSignals_ == 0 && !kicked_ && thread_.IsRunning()) cv_.wait(lock);
            kicked_ = false;
            taken = 0;
            while (taken < kBatchSize && ringCount_ > 0) {
                batch[taken++] = ring_[ringHead_];
                ringHead_ = (ringHead_ + 1) % kRingSize;
                --ringCount_;
            }
            // Ring entries are older than the overflow's, so emptying the ring first keeps the
            // queue order.
            while (taken < kBatchSize && !overflow_.empty()) {
                batch[taken++] = overflow_.front();
                overflow_.pop_front();
            }
            hits = hits_;
            hits_ = 0;
        }
        // After a stop, a draining worker goes on until a pass finds nothing; otherwise the batch
        // just taken stays unrun and is deleted after the loop.
        if (!thread_.IsRunning() && (taken == 0 || !drainOnStop_)) break;

        doneSum = 0;
        for (size_t i = 0; i < taken; ++i) {
            std::unique_ptr<Job> job(batch[i].job);
            batch[i].job = nullptr;
            doneSum += static_cast<uint64_t>(batch[i].signal);
            if (PerformJob(job.get(), *detector_)) {
                completer_->Complete(job);
                job.reset();  // refused by a closed queue
            } else {
                job.release();  // the job passed itself on
            }
            jobsCount_.fetch_sub(1, std::memory_order_relaxed);
        }
        taken = 0;
        if (hits != 0) LogPrint(2, "WORKER[%p, %S]: is slow, jobs hits=%z", this, name_, hits);
        LargeBlockAlloc::DrainDeferred(*pool_);
    }

    LargeBlockAlloc::ReleaseWorkerPool(*pool_);
    pool_ = nullptr;
    LogPrintMasked(2, "WORKER[%p, %S]: thread stop", this, name_);
    for (size_t i = 0; i < taken; ++i) {
        delete batch[i].job;
        jobsCount_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool Worker::PerformJob(Job* job, StuckJobDetector& detector) {
    if (std::shared_ptr<JobActivityMonitor> monitor = job->GetActivityMonitor()) {
        job->AttachDetector(&detector);
        detector.Start(job);
        monitor->OnJobStarted(job);
    }
    // After false the job may already belong to another thread, so neither it nor its watch is
    // touched here.
    if (!job->Perform()) return false;
    if (StuckJobDetector* attached = job->detector_.exchange(nullptr, std::memory_order_acq_rel))
        attached->Clear(job);
    return true;
}

void Worker::Tick() {
    detector_->Check();
    bool wake = false;
    {
        // The mark outlasts the notify: a thread busy at this moment finds it on its next pass
        // instead of missing the wake.
        std::lock_guard<std::mutex> lock(mutex_);
        // Unsignalled jobs on an idle worker run at the latest now.
        if (ringCount_ > 0 || !overflow_.empty()) wake = kicked_ = true;
    }
    if (wake) cv_.notify_one();
}

void Worker::Stop() {
    if (thread_.IsRunning()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            thread_.ClearRunning();
            stopped_ = true;
        }
        cv_.notify_one();
        thread_.Join();
    }
    DeleteQueued();
}

void Worker::DeleteQueued() {
    // Entries move out under the lock and are deleted without it, since a job's destructor may run
    // code that takes this non-recursive mutex again.
    std::deque<Entry> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (ringCount_ > 0) {
            left.push_back(ring_[ringHead_]);
            ringHead_ = (ringHead_ + 1) % kRingSize;
            --ringCount_;
        }
        for (const Entry& e : overflow_) left.push_back(e);
        overflow_.clear();
        pendingSignals_ = 0;
    }
    for (const Entry& e : left) {
        delete e.job;
        jobsCount_.fetch_sub(1, std::memory_order_relaxed);
    }
}
