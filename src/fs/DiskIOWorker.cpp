#include "fs/DiskIOWorker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/memory/Memory.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/Clocks.h"

namespace {

// An idle worker still passes this often, so unsignalled jobs run.
constexpr std::chrono::seconds kIdleWait{5};
// With asynchronous jobs in flight the thread sleeps until a completion
// wakes it; the bound covers jobs that set their done flag themselves.
constexpr std::chrono::milliseconds kRepeatWait{20};

}  // namespace

// The repeat ring: jobs in flight in the order they were issued.
class DiskIOWorker::Ring {
public:
    explicit Ring(uint64_t capacity) : capacity_(capacity) { jobs_.reserve(capacity); }
    bool Full() const { return jobs_.size() >= capacity_; }
    bool Empty() const { return jobs_.empty(); }
    std::vector<std::unique_ptr<Worker::Job>>& Jobs() { return jobs_; }
    const std::vector<std::unique_ptr<Worker::Job>>& Jobs() const { return jobs_; }
    bool AnyDone() const {
        for (const auto& job : jobs_)
            if (job->IsDone()) return true;
        return false;
    }

private:
    uint64_t capacity_;
    std::vector<std::unique_ptr<Worker::Job>> jobs_;
};

DiskIOWorker::DiskIOWorker(Completer* completer, std::string path, int64_t driveId, uint64_t index, int32_t type,
                           uint64_t repeatCapacity, bool privatePool, bool lowPriority)
    : Worker("diskio", completer, privatePool),
      driveId_(driveId),
      index_(index),
      type_(type),
      path_(std::move(path)),
      repeatCapacity_(ClampRepeatCapacity(static_cast<int64_t>(repeatCapacity))),
      lowPriority_(lowPriority) {}

DiskIOWorker::~DiskIOWorker() {
    // The body uses this class's members: stop before they go.
    Stop();
}

pthread_t DiskIOWorker::Start() {
    threadHandle_ = Worker::Start();
    return threadHandle_;
}

uint64_t DiskIOWorker::ClampRepeatCapacity(int64_t requested) {
    if (requested < static_cast<int64_t>(kMinRepeatCapacity)) return kMinRepeatCapacity;
    if (requested > static_cast<int64_t>(kMaxRepeatCapacity)) return kMaxRepeatCapacity;
    return static_cast<uint64_t>(requested);
}

std::string DiskIOWorker::ThreadName(const void* worker, int64_t driveId, uint64_t index) {
    // 15 characters at most: thread names are shorter than 16.
    char name[32];
    const unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(worker) & 0xffff);
    if (driveId == -2)
        std::snprintf(name, sizeof name, "dw %04x:serv:%02x", address, static_cast<unsigned>(index & 0xff));
    else
        std::snprintf(name, sizeof name, "dw %04x:%04x:%02x", address, static_cast<unsigned>(driveId & 0xffff),
                      static_cast<unsigned>(index & 0xff));
    return name;
}

void DiskIOWorker::Tick() {
    Worker::Tick();
    stats_.traffic.Sample();
    // Finished weights plus the one in progress.
    ioSample_.store(ioTotal_.exchange(0) + currentWeight_.load(), std::memory_order_relaxed);
}

void DiskIOWorker::Wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

void DiskIOWorker::SetDoneAndWake(Worker::Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job->SetDone(true);
    cv_.notify_all();
}

void DiskIOWorker::SortBatch(BatchEntry* batch, size_t count) {
    for (size_t i = 1; i < count; ++i) {
        BatchEntry entry = std::move(batch[i]);
        size_t j = i;
        while (j > 0 && entry.job->ShouldRunBefore(batch[j - 1].job)) {
            batch[j] = std::move(batch[j - 1]);
            --j;
        }
        batch[j] = std::move(entry);
    }
}

size_t DiskIOWorker::Pull(BatchEntry* batch, size_t kept, uint64_t doneSum, const Ring& ring, bool runnable,
                          uint64_t& hits) {
    std::unique_lock<std::mutex> lock(mutex_);
    pendingSignals_ -= doneSum;
    const bool running = thread_.IsRunning();
    if (ring.Empty() && pendingSignals_ == 0 && !runnable && running) {
        stats_.meter.BeginWork();  // the meter counts the wait
        cv_.wait_for(lock, kIdleWait);
        stats_.meter.EndWork();
    }
    hits = hits_;
    hits_ = 0;
    size_t pulled = 0;
    const bool ringFull = ring.Full();
    // Repeatable jobs that meet a full ring stay queued in their order.
    std::vector<Entry> skipped;
    auto take = [&](const Entry& e) {
        if (ringFull && e.job->IsRepeatable()) {
            skipped.push_back(e);
            return;
        }
        batch[kept + pulled].job.reset(e.job);
        batch[kept + pulled].signal = e.signal;
        ++pulled;
    };
    while (kept + pulled < kBatchSize && ringCount_ > 0) {
        Entry e = ring_[ringHead_];
        ring_[ringHead_] = Entry{};
        ringHead_ = (ringHead_ + 1) % kRingSize;
        --ringCount_;
        take(e);
    }
    while (kept + pulled < kBatchSize && !overflow_.empty()) {
        Entry e = overflow_.front();
        overflow_.pop_front();
        take(e);
    }
    if (!skipped.empty()) {
        // Back in front of what is still queued, oldest first.
        for (size_t i = 0; i < ringCount_; ++i) skipped.push_back(ring_[(ringHead_ + i) % kRingSize]);
        for (const Entry& e : overflow_) skipped.push_back(e);
        overflow_.clear();
        ringHead_ = 0;
        ringCount_ = 0;
        for (const Entry& e : skipped) {
            if (ringCount_ < kRingSize) ring_[ringCount_++] = e;
            else overflow_.push_back(e);
        }
    }
    queueLength_.store(static_cast<int64_t>(ringCount_ + overflow_.size()), std::memory_order_relaxed);
    // Asynchronous jobs in flight and nothing to perform: sleep until
    // EndRequest, which sets done flags under this mutex, or a new job
    // wakes the thread.
    const bool performs = running || drainOnStop_;
    if (!ring.Empty() && !ring.AnyDone() && (!performs || (pulled == 0 && !runnable)))
        cv_.wait_for(lock, kRepeatWait);
    return pulled;
}

size_t DiskIOWorker::PerformBatch(BatchEntry* batch, size_t count, Ring& ring, uint64_t& doneSum, bool& runnable) {
    SortBatch(batch, count);
    for (size_t i = 0; i < count; ++i) {
        if (!thread_.IsRunning() && !drainOnStop_) break;
        BatchEntry& entry = batch[i];
        const bool repeatable = entry.job->IsRepeatable();
        if (repeatable) {
            if (ring.Full()) continue;
            entry.job->SetDone(false);
        }
        currentJob_ = entry.job.get();
        currentWeight_.store(entry.job->GetIOWeight());
        const bool finished = PerformJob(entry.job.get(), *detector_);
        ioTotal_.fetch_add(currentWeight_.exchange(0));
        doneSum += static_cast<uint64_t>(entry.signal);
        bool stop = false;
        if (!finished) {
            jobsCount_.fetch_sub(1, std::memory_order_relaxed);
            entry.job.release();  // the job passed itself on
            stop = !repeatable && !ring.Empty();
        } else if (repeatable) {
            // Counted until it leaves the ring.
            ring.Jobs().push_back(std::move(entry.job));
        } else {
            completer_->Complete(entry.job);
            entry.job.reset();  // refused by a closed queue
            jobsCount_.fetch_sub(1, std::memory_order_relaxed);
            stop = !ring.Empty();
        }
        if (stop || ring.Full()) break;
    }
    // Entries not performed move to the front in their order.
    size_t kept = 0;
    runnable = false;
    for (size_t i = 0; i < count; ++i) {
        if (!batch[i].job) continue;
        if (!ring.Full() || !batch[i].job->IsRepeatable()) runnable = true;
        if (kept != i) batch[kept] = std::move(batch[i]);
        ++kept;
    }
    return kept;
}

void DiskIOWorker::RingPass(Ring& ring, bool perform) {
    auto& jobs = ring.Jobs();
    int64_t cleared = 0;
    size_t kept = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::unique_ptr<Worker::Job>& job = jobs[i];
        if (!job->IsDone()) {
            if (kept != i) jobs[kept] = std::move(job);
            ++kept;
            continue;
        }
        ++cleared;
        if (!perform) {
            // Stopping without drain: the I/O has ended, nothing is finished.
            job.reset();
        } else if (job->FinishPerform()) {
            completer_->Complete(job);
            job.reset();  // refused by a closed queue
        } else {
            job.release();  // the job passed itself on
        }
    }
    jobs.resize(kept);
    if (cleared != 0) jobsCount_.fetch_sub(cleared, std::memory_order_relaxed);
}

void DiskIOWorker::Run() {
    LargeBlockAlloc::Pool& pool = LargeBlockAlloc::AcquireWorkerPool(privatePool_);
    SetThreadDiskTraffic(&stats_.traffic);
    if (lowPriority_ && !SetCurrentThreadIdleIoPriority())
        LogPrintMasked(2, "DISK_WORKER[%p]: ioprio_set failed: %d %s", this, errno, std::strerror(errno));
    SetCurrentThreadName(ThreadName(this, driveId_, index_).c_str());
    SeedRand();
    LogPrintMasked(2, "DISK_WORKER[%p]: diskio thread start, drive_id = %Lu, priority = %s", this, driveId_,
                   lowPriority_ ? "low" : "normal");
    MarkThreadStarted();

    Ring ring(repeatCapacity_);
    std::vector<BatchEntry> batch(kBatchSize);
    size_t kept = 0;
    uint64_t doneSum = 0;
    bool aborted = false;
    bool runnable = false;
    for (;;) {
        uint64_t hits = 0;
        kept += Pull(batch.data(), kept, doneSum, ring, runnable, hits);
        doneSum = 0;
        bool perform;
        if (thread_.IsRunning() || (drainOnStop_ && (kept > 0 || !ring.Empty()))) {
            kept = PerformBatch(batch.data(), kept, ring, doneSum, runnable);
            perform = true;
        } else {
            if (!aborted) {
                aborted = true;
                for (auto& job : ring.Jobs()) job->OnAbort();
            }
            runnable = false;
            perform = false;
        }
        RingPass(ring, perform);
        if (hits != 0) LogPrint(2, "DISK_WORKER[%p]: is slow, jobs hits=%z", this, hits);

        if (!perform && ring.Empty()) break;
        LargeBlockAlloc::DrainDeferred(pool);
    }

    LargeBlockAlloc::ReleaseWorkerPool(pool);
    SetThreadDiskTraffic(nullptr);
    LogPrintMasked(2, "DISK_WORKER[%p]: diskio thread stop, drive_id = %Lu", this, driveId_);
    int64_t left = 0;
    for (size_t i = 0; i < kept; ++i) {
        if (!batch[i].job) continue;
        batch[i].job.reset();
        ++left;
    }
    left += static_cast<int64_t>(ring.Jobs().size());
    ring.Jobs().clear();
    if (left != 0) jobsCount_.fetch_sub(left, std::memory_order_relaxed);
    // A completion that set the last done flag may still hold the mutex:
    // the worker must outlive it.
    { std::lock_guard<std::mutex> lock(mutex_); }
}
