#pragma once
// One worker thread with one job queue, and the job base class every worker
// and disk job derives from. Jobs run `Perform` on the worker and come back
// through a `Worker::Completer` to the thread that owns their completion queue.
//
// Threads: any thread queues; the worker's mutex guards the ring, the overflow
// list, the pending-signal count, the hits and the tick's wake-up mark. The
// jobs count is atomic and read by pools without the lock. The worker's
// stuck-job detector is started and cleared on the worker thread and checked
// by the pool's tick on the core thread (its own lock). A job's done and
// progressing flags and its detector link are atomics touched by several
// threads; its activity and monitor are set before it is queued.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "util/threads/PosixThread.h"

namespace LargeBlockAlloc {
struct Pool;
}
class JobActivityMonitor;
class StuckJobDetector;

class Worker {
public:
    class Job {
    public:
        Job() = default;
        virtual ~Job();
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        virtual bool Perform() = 0;
        virtual bool FinishPerform() { return true; }
        virtual bool Complete() = 0;
        virtual std::type_index GetOrderType() const { return typeid(Job); }
        virtual bool ShouldRunBefore(const std::unique_ptr<Job>& /*other*/) const { return false; }
        virtual void SetCompletionQueue(int32_t id) { queueId_ = id; }
        virtual bool CanComplete() { return true; }
        virtual bool IsBefore(const std::unique_ptr<Job>& /*other*/) const { return false; }
        virtual int32_t GetIOWeight() const { return 1; }
        virtual int64_t GetPreferredWorker() const { return -1; }
        virtual bool IsRepeatable() const { return false; }
        virtual void OnAbort() {}
        virtual std::string GetActivityName() const;
        virtual std::string GetActivityInfo() const { return {}; }
        virtual bool IsAlwaysMonitored() const { return false; }
        virtual const char* GetName();

        int32_t GetCompletionQueue() const { return queueId_; }
        bool IsDone() const { return done_.load(std::memory_order_acquire); }
        void SetDone(bool done) { done_.store(done, std::memory_order_release); }

        void SetActivity(int32_t activity, std::shared_ptr<JobActivityMonitor> monitor);
        void EndActivity();
        void SetProgressing(bool progressing);
        bool IsProgressing() const { return progressing_.load(std::memory_order_acquire); }
        int32_t GetActivity() const { return activity_; }
        // Empty when the activity is 0 or the monitor is gone.
        std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const {
            return activity_ == 0 ? nullptr : monitor_.lock();
        }
        void NotifyQueued();

        // The detector watching the job while it runs (null otherwise). Attach
        // ends the watch of a detector the job still pointed to; Detach unlinks
        // only the given detector.
        StuckJobDetector* GetDetector() const { return detector_.load(std::memory_order_acquire); }
        void AttachDetector(StuckJobDetector* detector);
        void DetachDetector(StuckJobDetector* detector);

    private:
        friend class Worker;

        int32_t queueId_ = -1;
        std::atomic<bool> done_{false};
        int32_t activity_ = 0;
        std::weak_ptr<JobActivityMonitor> monitor_;
        std::string name_;
        std::atomic<bool> progressing_{true};
        std::atomic<StuckJobDetector*> detector_{nullptr};
    };

    // Next number to give out, next number to complete. Sequences may be
    // created on other threads than the one completing them.
    struct OrderCounters {
        OrderCounters() = default;
        OrderCounters(int32_t first, int32_t firstToComplete) : next(first), nextToComplete(firstToComplete) {}
        std::atomic<int32_t> next{0};
        std::atomic<int32_t> nextToComplete{0};
    };

    // A job of a sequence: completes only in number order.
    class OrderedJob : public Job {
    public:
        OrderedJob(OrderCounters* counters, std::shared_ptr<void> owner);
        std::type_index GetOrderType() const override { return typeid(OrderedJob); }
        bool CanComplete() override;
        bool IsBefore(const std::unique_ptr<Job>& other) const override;
        int32_t GetSequence() const { return seq_; }

    private:
        int32_t seq_;
        OrderCounters* counters_;
        std::shared_ptr<void> owner_;
    };

    // Runs both halves of an inner job on the worker thread.
    class InstantCompleteJob : public Job {
    public:
        explicit InstantCompleteJob(std::unique_ptr<Job> inner) : inner_(std::move(inner)) {}
        bool Perform() override;
        bool Complete() override { return true; }
        std::string GetActivityInfo() const override { return inner_->GetActivityInfo(); }

    private:
        std::unique_ptr<Job> inner_;
    };

    // A job that drives a coroutine; defined in fs/CoJob.h.
    class CoJob;

    class Completer {
    public:
        virtual ~Completer() = default;
        // Takes the job out of the pointer when it accepts it.
        virtual void Complete(std::unique_ptr<Job>& job) = 0;
    };

    // While one lives on a thread, the workers that thread's queued jobs
    // signal (disk threads and pool threads alike) are woken together, at
    // its end or each once kMaxHeld of its own jobs wait, not one wake per
    // job: a wake costs the queuing thread a system call and the woken
    // thread a switch, more than a small job's own work. Counted per
    // thread, not over the batch: jobs spread over a pool's threads in
    // turn, and a count over all of them woke every thread for a few jobs
    // each. For a thread that queues many jobs in one go (the core thread's
    // cycle); whoever waits for a job's result must not hold one.
    // Threads: the thread that made it only.
    class WakeBatch {
    public:
        static constexpr size_t kMaxHeld = 16;
        WakeBatch();
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;

        // The innermost batch of the calling thread, or null.
        static WakeBatch* Current() { return current_; }
        // The worker was handed a signalled job without a wake.
        template <class W>
        void Hold(const std::shared_ptr<W>& worker) {
            Held* held = Find(worker.get());
            if (held == nullptr) held = &held_.emplace_back(Held{worker, 0});
            Count(*held);
        }

    private:
        struct Held {
            std::shared_ptr<Worker> worker;
            size_t jobs = 0;
        };
        Held* Find(const Worker* worker);
        void Count(Held& held);
        void Flush();

        static thread_local WakeBatch* current_;

        WakeBatch* outer_;
        std::vector<Held> held_;
    };

    Worker(const char* name, Completer* completer, bool privatePool);
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    virtual pthread_t Start();
    // Takes the job out of the pointer, unless the worker was stopped.
    // wakeNow false: a signalled job is counted, but the thread is left to
    // the caller's later wake.
    void Queue(std::unique_ptr<Job>& job, bool signal, bool wakeNow = true);
    // Wakes the thread for the jobs queued without a wake.
    virtual void Wake();
    void Stop();
    // Once per second from the owning pool: judges the running job and wakes a
    // thread that holds only unsignalled jobs.
    void Tick();
    // The activity and detector steps around one Perform; true when the job
    // finished (its watch then ended).
    static bool PerformJob(Job* job, StuckJobDetector& detector);
    bool IsRunning() const { return thread_.IsRunning(); }
    // Jobs queued or running here; read by pools without the lock.
    int64_t GetJobsCount() const { return jobsCount_.load(std::memory_order_relaxed); }
    void SetDrainOnStop(bool drain) { drainOnStop_ = drain; }
    const char* GetName() const { return name_; }

    static constexpr size_t kRingSize = 256;
    static constexpr size_t kBatchSize = 32;

protected:
    // On the new thread, once its start line is logged: Start returns only
    // then, so no worker logs its start after its creator moved on.
    void MarkThreadStarted();
    virtual void Run();

private:
    // The disk worker runs its own thread body over this queue.
    friend class DiskIOWorker;

    struct Entry {
        Job* job = nullptr;
        int32_t signal = 0;
    };
    static void* Thread(void* arg);
    void DeleteQueued();

    const char* name_;
    Completer* completer_;
    PosixThread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t pendingSignals_ = 0;
    // Set by Tick: the next pass takes the queue even without a signal.
    bool kicked_ = false;
    // Set by Stop under mutex_: a stopped worker takes no job, so none can
    // sit in its queue until the worker is destroyed.
    bool stopped_ = false;
    // Under mutex_: the thread of the current Start has begun.
    bool threadStarted_ = false;
    Entry ring_[kRingSize];
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    std::deque<Entry> overflow_;
    uint64_t hits_ = 0;
    bool drainOnStop_ = false;
    std::atomic<int64_t> jobsCount_{0};
    LargeBlockAlloc::Pool* pool_ = nullptr;
    bool privatePool_;
    std::unique_ptr<StuckJobDetector> detector_;
};

// Wrapper that keeps an external count of live jobs (see CountingJobQueue).
class RefCountingJob : public Worker::Job {
public:
    RefCountingJob(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* live);
    ~RefCountingJob() override;
    bool Perform() override { return inner_->Perform(); }
    bool Complete() override;
    int64_t GetPreferredWorker() const override { return inner_->GetPreferredWorker(); }

private:
    std::unique_ptr<Worker::Job> inner_;
    std::atomic<int64_t>* live_;
};

class RefCountingOrderedJob : public Worker::OrderedJob {
public:
    RefCountingOrderedJob(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* live,
                          Worker::OrderCounters* counters, std::shared_ptr<void> owner);
    ~RefCountingOrderedJob() override;
    bool Perform() override { return inner_->Perform(); }
    bool Complete() override;

private:
    std::unique_ptr<Worker::Job> inner_;
    std::atomic<int64_t>* live_;
};
