#pragma once
// The core message thread "mt": every core object belongs to it. Other
// threads post tasks and messages; registered tasks run once per cycle and
// once per second; objects still on a caller's stack are deleted next cycle.
//
// Locks: the queue mutex guards the ring and the overflow only and may be
// taken while the core lock is held, never the reverse. The task lists, the
// removal list and the timers belong to whoever holds the core lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/CoTask.h"
#include "core/base/CoreHooks.h"
#include "core/base/CoreLock.h"
#include "util/threads/AlertableThread.h"
#include "util/memory/ByteVector.h"
#include "util/threads/ThreadTimer.h"

class PosixThread;
struct RunContext;

// A pipe that wakes the loop; at most one byte waits in it between two drains.
// A signal while the loop is awake only sets the flag its next Wait reads.
class BinarySemaphore {
public:
    BinarySemaphore() = default;
    BinarySemaphore(const BinarySemaphore&) = delete;
    BinarySemaphore& operator=(const BinarySemaphore&) = delete;

    // Any thread.
    void Signal();
    // Waits at most timeoutMs for a signal and clears it (also after a
    // timeout). True when a signal came.
    bool Wait(int timeoutMs);
    bool IsSignalled() const { return state_.load(std::memory_order_acquire) == kSignalled; }

private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kSignalled = 1;
    // Only while the owner may sleep does a signal make a system call.
    static constexpr uint32_t kWaiting = 2;
    static constexpr uint64_t kSpinMicros = 10;
    std::atomic<uint32_t> state_{kIdle};
};

// Durations in microseconds over a fixed window; a new window starts with the
// first sample after the old one ran out.
class ProcessingStats {
public:
    explicit ProcessingStats(uint64_t windowMicros) : window_(windowMicros) {}

    void Add(uint64_t duration, uint64_t now);
    void BeginMeasure(uint64_t now) { start_.store(now, std::memory_order_relaxed); }
    void EndMeasure(uint64_t now) { Add(now - start_.load(std::memory_order_relaxed), now); }

    struct Reading {
        uint64_t average = 0;
        uint64_t maximum = 0;
    };
    Reading Read() const;

private:
    const uint64_t window_;
    std::atomic<uint64_t> windowStart_{0};
    std::atomic<uint64_t> start_{0};
    std::atomic<uint64_t> count_{1};
    std::atomic<uint64_t> maximum_{0};
    std::atomic<uint64_t> total_{0};
};

// Handed over by any thread, processed once on the message thread under the
// core lock and deleted right after.
class SyncThreadMessage {
public:
    SyncThreadMessage() = default;
    virtual ~SyncThreadMessage();
    SyncThreadMessage(const SyncThreadMessage&) = delete;
    SyncThreadMessage& operator=(const SyncThreadMessage&) = delete;

    virtual void Process() = 0;
};

// Quits the application with an exit code, a reason and a restart flag.
class ShutdownMessage : public SyncThreadMessage {
public:
    ShutdownMessage(int32_t code, std::string reason, int32_t restart)
        : code_(code), reason_(std::move(reason)), restart_(restart) {}
    void Process() override;

private:
    int32_t code_;
    std::string reason_;
    int32_t restart_;
};

// A datagram of the LAN discovery socket, for the core object to decode.
class SyncProcessPacketThreadMessage : public SyncThreadMessage {
public:
    SyncProcessPacketThreadMessage(const void* data, size_t length, const PacketSender& sender)
        : packet_(data, length), sender_(sender) {}
    void Process() override;

    const ByteVector& GetPacket() const { return packet_; }
    const PacketSender& GetSender() const { return sender_; }

private:
    ByteVector packet_;
    PacketSender sender_;
};

// An object that must not be deleted where it is used: scheduled once, it is
// deleted in the message thread's next removal pass. Deleting it any other
// way stops the process.
class RemoveNextMtCycle {
public:
    RemoveNextMtCycle() = default;
    virtual ~RemoveNextMtCycle();
    RemoveNextMtCycle(const RemoveNextMtCycle&) = delete;
    RemoveNextMtCycle& operator=(const RemoveNextMtCycle&) = delete;

    // Scheduling the same object twice stops the process. Core lock held.
    static void ScheduleRemove(RemoveNextMtCycle* object);
    bool IsScheduled() const { return scheduled_; }

protected:
    virtual void OnScheduleRemove() {}

private:
    static constexpr uint32_t kDestroyedGuard = 0xABCD;
    uint32_t guard_ = 0;
    bool scheduled_ = false;
};

// The run of a ScheduledTask; false means "not now, try again later".
class ScheduledTaskCallbackBase {
public:
    virtual ~ScheduledTaskCallbackBase() = default;
    virtual bool Invoke() = 0;
};

template <class T, bool (T::*M)()>
class ScheduledTaskCallback : public ScheduledTaskCallbackBase {
public:
    explicit ScheduledTaskCallback(T* target) : target_(target) {}
    bool Invoke() override { return (target_->*M)(); }

private:
    T* target_;
};

template <class T, void (T::*M)()>
class ScheduledTaskVoidCallback : public ScheduledTaskCallbackBase {
public:
    explicit ScheduledTaskVoidCallback(T* target) : target_(target) {}
    bool Invoke() override {
        (target_->*M)();
        return true;
    }

private:
    T* target_;
};

template <class T, class A, bool (T::*M)(A)>
class ScheduledTaskCallbackWithArg : public ScheduledTaskCallbackBase {
public:
    ScheduledTaskCallbackWithArg(T* target, A arg) : target_(target), arg_(std::move(arg)) {}
    bool Invoke() override {
        A copy = arg_;
        return (target_->*M)(std::move(copy));
    }

private:
    T* target_;
    A arg_;
};

// Runs its callback after an interval (timer, checked once per second) or in
// the next cycle on request; a refused run is retried every second. Core lock.
class ScheduledTask : public BaseTask {
public:
    // Takes ownership of the callback; the name is not copied.
    ScheduledTask(int intervalSeconds, ScheduledTaskCallbackBase* callback, const char* name);
    // The interval is read each time it is needed.
    ScheduledTask(std::function<int()> interval, ScheduledTaskCallbackBase* callback, const char* name);
    ~ScheduledTask() override;

    void Schedule(const char* reason);
    void ForceRun(const std::string& reason);
    void Cancel();

    void SecondsTick() override;
    void InvokeImmediately() override;

    bool IsPending() const { return pending_; }
    bool IsImmediate() const { return immediate_; }
    int64_t GetLastRun() const { return lastRun_; }
    int64_t GetNextDue() const { return nextDue_; }
    const char* GetName() const { return name_; }
    const std::string& GetReason() const { return reason_; }

private:
    void Run(const char* how);

    std::unique_ptr<ScheduledTaskCallbackBase> callback_;
    std::function<int()> interval_;
    int64_t lastRun_ = 0;
    int64_t nextDue_ = 0;
    bool pending_ = false;
    bool immediate_ = false;
    const char* name_;
    std::string reason_;
};

// Whether a per-second step logs the load line.
bool ShouldLogLoad(double mt, double mtb, double net);

class SyncMessageThread final : public AlertableThread, public TaskHost {
public:
    static constexpr size_t kRingSize = 1024;
    static constexpr size_t kBatchSize = 32;
    static_assert((kRingSize & (kRingSize - 1)) == 0, "ring indexes wrap by mask");

    // Created on first use, never destroyed; the creation installs it as the
    // host BaseTasks register with.
    static SyncMessageThread& Get();
    static bool Exists();

    // Exists and its loop has not ended.
    bool IsRunning() const { return !stopped_.load(std::memory_order_acquire); }
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

    // Clears the stop flags, registers the completion queues and starts the
    // loop on `thread`.
    bool Start(PosixThread& thread, std::shared_ptr<RunContext> context);
    void RegisterCompleteQueues(std::shared_ptr<RunContext> context);

    // Any thread. False once stop was requested; the function then stays
    // with the caller.
    bool PostTask(std::function<void()>&& task);
    // Takes the message; a refused one is deleted at once.
    bool AddMessage(SyncThreadMessage* message);
    // Any thread: fn runs once the loop has ended (on the loop's thread,
    // after its last task), or at once when it already has. For what a
    // refused post leaves behind that tasks still queued or running may
    // use.
    void RunAfterLoop(std::function<void()> fn);
    // The future holds the result or the exception; a task that never runs
    // (refused, or discarded at shutdown) leaves it with a broken promise.
    template <class T>
    std::future<T> RunAsync(std::function<T()> fn);

    // TaskHost.
    int64_t CoreNow() const override;
    void Wake() override;
    void AddTask(BaseTask* task) override;
    void RemoveTask(BaseTask* task) override;
    void AddCoTask(BaseTask* task) override;
    void RemoveCoTask(BaseTask* task) override;

    // True when the flag changed.
    bool SetBlockingRequest(bool value) { return blockingRequest_.exchange(value) != value; }
    bool IsInBlockingRequest() const { return blockingRequest_.load(); }

    double GetLoad() const { return mtMeter_.GetIdleRatio(); }
    double GetCoTaskLoad() const { return mtbMeter_.GetIdleRatio(); }
    static ProcessingStats::Reading GetProcessMessageStats();
    static ProcessingStats::Reading GetInternalTickStats();

    ThreadTimerList& GetTimers() { return timers_; }
    // A FineThreadTimer (milliseconds), ticked at every cycle; its clock is
    // not the coarse list's, so fine timers keep a list of their own. Core
    // lock held; the caller keeps the timer. While any is registered the
    // loop sleeps at most a few milliseconds between cycles.
    std::shared_ptr<FineThreadTimer> AddFineTimer(std::shared_ptr<FineThreadTimer> timer);

    // Destroys every queued task without running it.
    void DiscardQueuedTasks();
    // One cycle on the calling thread (shutdown, tests); for its length that
    // thread is the core thread (OnCoreThread).
    void RunCycle();
    // Queued tasks, removals and co-tasks on the calling thread, the core
    // thread for as long.
    void ProcessPending();
    // Core lock held.
    void ProcessTasks();
    void ProcessRemovals();
    void AddRemoval(RemoveNextMtCycle* object) { removals_.push_back(object); }

    intptr_t Run() override;

    // The thread running the loop; 0 outside it.
    uint64_t GetLoopThread() const { return loopThread_.load(std::memory_order_acquire); }
    // Its kernel thread id (the id file systems see); 0 outside the loop.
    int32_t GetLoopKernelThread() const { return loopKernelThread_.load(std::memory_order_acquire); }
    int64_t GetLastProcessedSecond() const { return lastProcessedSecond_; }
    // Completion-queue ids; -1 until registered.
    int32_t GetDiskIoQueueId() const { return diskIoQueueId_; }
    int32_t GetWorkerQueueId() const { return workerQueueId_; }
    int32_t GetDnsQueueId() const { return dnsQueueId_; }
    // The pools and settings the loop was started with; null before.
    const std::shared_ptr<RunContext>& GetRunContext() const { return context_; }

    // Inspection for tests.
    size_t QueuedTaskCount();
    size_t OverflowTaskCount();
    size_t TaskCount() const { return tasks_.size(); }
    size_t CoTaskCount() const { return coTasks_.size(); }
    size_t RemovalCapacity() const { return removals_.capacity(); }
    // The steady-seconds source of the per-second step; null restores SteadyTimestamp.
    static void SetSteadyClockForTesting(int64_t (*source)());
    // The steady seconds that source gives now: unlike CoreNow they move on
    // while the loop does not run. Any thread.
    static int64_t SteadySeconds();

private:
    SyncMessageThread();
    ~SyncMessageThread() = default;

    size_t TakeLocked(std::function<void()>* batch, size_t limit);
    void DrainCompletionQueues();
    bool SecondChanged();
    // SecondChanged at a cycle's start; a new second refreshes the cached
    // clocks before the cycle's tasks run.
    bool CycleSecondChanged();
    void PerSecondStep(bool measure);
    bool WalkCoTasks();
    template <class F>
    static void Walk(std::vector<BaseTask*>& list, F call);
    static void NullEntry(std::vector<BaseTask*>& list, BaseTask* task);

    int64_t lastProcessedSecond_ = 0;
    std::vector<RemoveNextMtCycle*> removals_;
    std::shared_ptr<BinarySemaphore> semaphoreOwner_;
    std::atomic<BinarySemaphore*> semaphore_{nullptr};

    std::function<void()> ring_[kRingSize];
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    std::deque<std::function<void()>> overflow_;

    std::vector<BaseTask*> tasks_;
    std::vector<BaseTask*> coTasks_;
    ThreadTimerList timers_;
    ThreadTimerList fineTimers_;
    // fineTimers_ holds registrations; read by the loop before it waits,
    // outside the core lock.
    std::atomic<bool> hasFineTimers_{false};
    std::mutex queueMutex_;

    int32_t diskIoQueueId_ = -1;
    int32_t workerQueueId_ = -1;
    int32_t dnsQueueId_ = -1;
    std::shared_ptr<RunContext> context_;

    IdleMeter mtMeter_;
    IdleMeter mtbMeter_;
    std::atomic<bool> stopped_{false};
    std::mutex afterLoopMutex_;
    bool loopEnded_ = false;
    std::vector<std::function<void()>> afterLoop_;
    int64_t currentSecond_ = 0;
    std::atomic<bool> blockingRequest_{false};
    std::atomic<uint64_t> loopThread_{0};
    std::atomic<int32_t> loopKernelThread_{0};
};

// On the message thread.
bool IsMessageThread();
// Whether core work may run on the calling thread now: on "mt", or inside a
// cycle the calling thread runs itself (RunCycle, ProcessPending). Holding
// the core lock is not enough: work from there is posted.
bool OnCoreThread();

namespace SyncMessageThreadDetail {

// Posts the task; before the loop starts it waits in the queue. A refused
// post destroys the task before returning false.
bool PostCoreWork(std::function<void()> task);

}  // namespace SyncMessageThreadDetail

// Any thread: runs fn at once on the core thread (see above), else posts
// it. False when the post was refused (stopping): fn is destroyed
// then, and with it whatever it holds. Work run at once is not wrapped.
template <class F>
bool RunInMessageThread(F&& fn) {
    if constexpr (std::is_same_v<std::remove_cvref_t<F>, std::function<void()>>) {
        if (!fn) return true;
    }
    if (OnCoreThread()) {
        fn();
        return true;
    }
    return SyncMessageThreadDetail::PostCoreWork(std::function<void()>(std::forward<F>(fn)));
}

namespace SyncMessageThreadDetail {

// Fatal: a queued task was copied.
[[noreturn]] void ReportQueuedTaskCopied();

// Moves a packaged task through std::function, which insists on copyable
// targets; nothing copies a queued task, so a copy is a programming error.
template <class T>
struct AsyncTask {
    std::packaged_task<T()> task;

    explicit AsyncTask(std::packaged_task<T()>&& t) : task(std::move(t)) {}
    AsyncTask(AsyncTask&&) noexcept = default;
    AsyncTask(const AsyncTask&) { ReportQueuedTaskCopied(); }
    AsyncTask& operator=(const AsyncTask&) = delete;
    void operator()() { task(); }
};

}  // namespace SyncMessageThreadDetail

template <class T>
std::future<T> SyncMessageThread::RunAsync(std::function<T()> fn) {
    std::packaged_task<T()> task(std::move(fn));
    std::future<T> result = task.get_future();
    // A refused task is destroyed with the std::function and breaks the promise.
    PostTask(std::function<void()>(SyncMessageThreadDetail::AsyncTask<T>(std::move(task))));
    return result;
}
