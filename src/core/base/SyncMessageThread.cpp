#include "core/base/SyncMessageThread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include "core/base/RunContext.h"
#include "fs/DiskIO.h"
#include "fs/Profiler.h"
#include "fs/WorkerPool.h"
#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "net/NetworkIdleMeter.h"
#include "net/util/DnsResolver.h"
#include "util/time/Clocks.h"
#include "util/memory/Memory.h"
#include "util/time/MonotonicClock.h"
#include "util/threads/PosixThread.h"
#include "util/SyncPlatformApi.h"
#include "util/threads/ThreadHelpers.h"
#include "util/process/UnexpectedErrors.h"

namespace {

constexpr int kWaitMillis = 500;
constexpr int kFineTimerWaitMillis = 20;
constexpr int kShutdownWaitMillis = 100;
// A removal list larger than this many bytes is given back after a pass.
constexpr size_t kMaxKeptRemovalBytes = 2048;

ProcessingStats g_processMessageStats(1000000);
ProcessingStats g_internalTickStats(10000000);

std::atomic<int64_t (*)()> g_steadySource{nullptr};
std::atomic<SyncMessageThread*> g_instance{nullptr};

int64_t ReadSteadySeconds() {
    int64_t (*source)() = g_steadySource.load(std::memory_order_acquire);
    return source != nullptr ? source() : SteadyTimestamp();
}

// Set while this thread runs a cycle of its own (shutdown after the loop
// ended, tests): for that cycle it is the core thread. Holding the core
// lock alone is not.
thread_local bool t_runsCycle = false;

class CycleOnThisThread {
public:
    CycleOnThisThread() : outer_(std::exchange(t_runsCycle, true)) {}
    ~CycleOnThisThread() { t_runsCycle = outer_; }
    CycleOnThisThread(const CycleOnThisThread&) = delete;
    CycleOnThisThread& operator=(const CycleOnThisThread&) = delete;

private:
    const bool outer_;
};

// Carries a message through the queue; a message whose task never runs
// (discarded at shutdown) is still deleted.
struct MessageTask {
    SyncThreadMessage* message;

    explicit MessageTask(SyncThreadMessage* m) : message(m) {}
    MessageTask(MessageTask&& other) noexcept : message(std::exchange(other.message, nullptr)) {}
    MessageTask(const MessageTask&) : message(nullptr) { SyncMessageThreadDetail::ReportQueuedTaskCopied(); }
    MessageTask& operator=(const MessageTask&) = delete;
    ~MessageTask() { delete message; }

    void operator()() {
        std::unique_ptr<SyncThreadMessage> owned(std::exchange(message, nullptr));
        owned->Process();
    }
};

}  // namespace

void SyncMessageThreadDetail::ReportQueuedTaskCopied() {
    AssertFailed(QS_ASSERT_SOURCE("core/SyncMessageThread.h"), 198, kAssertCode);
}

// ---- BinarySemaphore

namespace {

// The waker's cost matters: every finished disk job wakes the core thread,
// so the wait is a futex on the state word rather than a pipe to poll.
uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

void BinarySemaphore::Signal() {
    if (state_.exchange(kSignalled, std::memory_order_acq_rel) == kWaiting)
        syscall(SYS_futex, FutexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool BinarySemaphore::Wait(int timeoutMs) {
    // Finished jobs of a busy pool come a few microseconds apart: a short
    // spin takes the next one without either side entering the kernel.
    if (timeoutMs > 0) {
        const uint64_t spinEnd = GetMonotonicMicros() + kSpinMicros;
        while (state_.load(std::memory_order_acquire) != kSignalled && GetMonotonicMicros() < spinEnd)
            __builtin_ia32_pause();
    }
    uint32_t expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
        // Signalled while awake.
        state_.store(kIdle, std::memory_order_release);
        return true;
    }
    if (timeoutMs > 0) {
        const uint64_t deadline = GetMonotonicMicros() + uint64_t(timeoutMs) * 1000;
        for (uint64_t now = GetMonotonicMicros(); now < deadline && state_.load(std::memory_order_acquire) == kWaiting;
             now = GetMonotonicMicros()) {
            const uint64_t left = deadline - now;
            timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000 * 1000)};
            // Returns at once when the word is no longer kWaiting; spurious
            // and interrupted returns go round again.
            syscall(SYS_futex, FutexWord(state_), FUTEX_WAIT_PRIVATE, kWaiting, &ts, nullptr, 0);
        }
    }
    return state_.exchange(kIdle, std::memory_order_acq_rel) == kSignalled;
}

// ---- ProcessingStats

void ProcessingStats::Add(uint64_t duration, uint64_t now) {
    if (now - windowStart_.load(std::memory_order_relaxed) > window_) {
        count_.store(1, std::memory_order_relaxed);
        windowStart_.store(now, std::memory_order_relaxed);
        maximum_.store(duration, std::memory_order_relaxed);
        total_.store(duration, std::memory_order_relaxed);
        return;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(duration, std::memory_order_relaxed);
    if (duration > maximum_.load(std::memory_order_relaxed)) maximum_.store(duration, std::memory_order_relaxed);
}

ProcessingStats::Reading ProcessingStats::Read() const {
    Reading r;
    uint64_t count = count_.load(std::memory_order_relaxed);
    r.average = total_.load(std::memory_order_relaxed) / (count != 0 ? count : 1);
    r.maximum = maximum_.load(std::memory_order_relaxed);
    return r;
}

// ---- Messages

SyncThreadMessage::~SyncThreadMessage() = default;

void ShutdownMessage::Process() {
    const std::string reason = reason_;
    PlatformApi::TerminateWithStatus(code_, reason, restart_ != 0);
}

void SyncProcessPacketThreadMessage::Process() { CoreHooks::ProcessPacket(packet_, sender_); }

// ---- RemoveNextMtCycle

RemoveNextMtCycle::~RemoveNextMtCycle() {
    if (!scheduled_ || guard_ != 0) AssertFailed(QS_ASSERT_SOURCE("core/RemoveNextMtCycle"), 10, kAssertCode);
    guard_ = kDestroyedGuard;
}

void RemoveNextMtCycle::ScheduleRemove(RemoveNextMtCycle* object) {
    object->OnScheduleRemove();
    if (object->scheduled_) AssertFailed(QS_ASSERT_SOURCE("core/SyncMessageThread"), 794, kAssertCode);
    object->scheduled_ = true;
    SyncMessageThread::Get().AddRemoval(object);
}

// ---- ScheduledTask

ScheduledTask::ScheduledTask(int intervalSeconds, ScheduledTaskCallbackBase* callback, const char* name)
    : callback_(callback), interval_([intervalSeconds] { return intervalSeconds; }), name_(name) {}

ScheduledTask::ScheduledTask(std::function<int()> interval, ScheduledTaskCallbackBase* callback, const char* name)
    : callback_(callback), interval_(std::move(interval)), name_(name) {}

ScheduledTask::~ScheduledTask() = default;

void ScheduledTask::Schedule(const char* reason) {
    reason_ = reason != nullptr ? reason : "";
    if (pending_) return;
    const int64_t interval = interval_();
    if (::CoreNow - lastRun_ > interval) {
        if (TaskHost* host = Host()) host->Wake();
        immediate_ = true;
    }
    nextDue_ = lastRun_ + interval;
    pending_ = true;
}

void ScheduledTask::ForceRun(const std::string& reason) {
    reason_ = reason;
    nextDue_ = 0;
    pending_ = true;
    immediate_ = true;
    if (TaskHost* host = Host()) host->Wake();
}

void ScheduledTask::Cancel() {
    pending_ = false;
    immediate_ = false;
}

void ScheduledTask::InvokeImmediately() {
    if (immediate_) Run("immediately");
}

void ScheduledTask::SecondsTick() {
    if (pending_ && nextDue_ <= ::CoreNow) Run("timer");
}

void ScheduledTask::Run(const char* how) {
    pending_ = false;
    immediate_ = false;
    const int64_t previousRun = lastRun_;
    lastRun_ = ::CoreNow;
    nextDue_ = 0;
    if (callback_->Invoke()) {
        LogPrintMasked(1, "ScheduledTask: \"%s\" invoked: %s, reason:%s", name_, how, reason_.c_str());
        return;
    }
    // Not now: the timer tries again next second.
    lastRun_ = previousRun;
    nextDue_ = ::CoreNow + 1;
    pending_ = true;
}

// ---- SyncMessageThread

bool ShouldLogLoad(double mt, double mtb, double net) { return net > 0.5 || mt + mtb > 0.5; }

SyncMessageThread::SyncMessageThread() = default;

SyncMessageThread& SyncMessageThread::Get() {
    static SyncMessageThread* const instance = [] {
        auto* created = new SyncMessageThread();
        g_instance.store(created, std::memory_order_release);
        SetTaskHost(created);
        return created;
    }();
    return *instance;
}

bool SyncMessageThread::Exists() { return g_instance.load(std::memory_order_acquire) != nullptr; }

ProcessingStats::Reading SyncMessageThread::GetProcessMessageStats() { return g_processMessageStats.Read(); }

ProcessingStats::Reading SyncMessageThread::GetInternalTickStats() { return g_internalTickStats.Read(); }

void SyncMessageThread::SetSteadyClockForTesting(int64_t (*source)()) {
    g_steadySource.store(source, std::memory_order_release);
}

int64_t SyncMessageThread::SteadySeconds() { return ReadSteadySeconds(); }

bool SyncMessageThread::Start(PosixThread& thread, std::shared_ptr<RunContext> context) {
    stopped_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(afterLoopMutex_);
        loopEnded_ = false;
    }
    ClearStop();
    blockingRequest_.store(false);
    RegisterCompleteQueues(std::move(context));
    ReportCpuAffinityOnce();
    return AlertableThread::Start(thread);
}

void SyncMessageThread::RegisterCompleteQueues(std::shared_ptr<RunContext> context) {
    // One semaphore for the life of the process: posting threads read the
    // pointer without a lock, so it is never replaced.
    if (!semaphoreOwner_) {
        semaphoreOwner_ = std::make_shared<BinarySemaphore>();
        semaphore_.store(semaphoreOwner_.get(), std::memory_order_release);
    }
    context_ = std::move(context);
    std::shared_ptr<BinarySemaphore> semaphore = semaphoreOwner_;
    auto wake = [semaphore] { semaphore->Signal(); };
    std::shared_ptr<WorkCompleter> diskIo = context_ ? context_->diskIoPool.lock() : nullptr;
    std::shared_ptr<WorkerPool> workers = context_ ? context_->workerPool.lock() : nullptr;
    DnsResolver* dns = context_ ? context_->dnsResolver.get() : nullptr;
    diskIoQueueId_ = diskIo ? static_cast<int32_t>(diskIo->RegisterQueue(wake)) : -1;
    workerQueueId_ = workers ? static_cast<int32_t>(workers->RegisterQueue(wake)) : -1;
    dnsQueueId_ = dns != nullptr ? static_cast<int32_t>(dns->RegisterQueue(wake)) : -1;
    LogPrint(1, "diskioQueueId=%d _workerQueueID=%d _dnsQueueID=%d", diskIoQueueId_, workerQueueId_, dnsQueueId_);
    if (workers) workers->SetDefaultCompletionQueue(workerQueueId_);
    // While this thread is inside a blocking request, lookups complete on the
    // resolver's worker. The thread object lives as long as the process.
    if (dns != nullptr) dns->SetDefaultQueue(dnsQueueId_, [this] { return IsInBlockingRequest(); });
}

bool SyncMessageThread::PostTask(std::function<void()>&& task) {
    if (IsStopRequested()) return false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The ring takes nothing while older tasks wait in the overflow.
        if (ringCount_ < kRingSize && overflow_.empty()) {
            ring_[(ringHead_ + ringCount_) & (kRingSize - 1)] = std::move(task);
            ++ringCount_;
        } else {
            overflow_.push_back(std::move(task));
        }
    }
    // The loop's own posts need no wake-up: it looks at its queue before it
    // waits.
    if (loopThread_.load(std::memory_order_relaxed) == CoreLock::CurrentThreadId()) return true;
    if (BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire)) semaphore->Signal();
    return true;
}

std::shared_ptr<FineThreadTimer> SyncMessageThread::AddFineTimer(std::shared_ptr<FineThreadTimer> timer) {
    fineTimers_.Add(timer);
    hasFineTimers_.store(true, std::memory_order_release);
    // A loop asleep for its long wait would fire the timer late.
    if (loopThread_.load(std::memory_order_relaxed) != CoreLock::CurrentThreadId())
        if (BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire)) semaphore->Signal();
    return timer;
}

void SyncMessageThread::RunAfterLoop(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(afterLoopMutex_);
        if (!loopEnded_) {
            afterLoop_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

bool SyncMessageThread::AddMessage(SyncThreadMessage* message) {
    if (IsStopRequested()) {
        delete message;
        return false;
    }
    // A refused post destroys the wrapper and with it the message.
    return PostTask(std::function<void()>(MessageTask(message)));
}

int64_t SyncMessageThread::CoreNow() const { return ::CoreNow; }

void SyncMessageThread::Wake() {
    if (BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire)) semaphore->Signal();
}

void SyncMessageThread::AddTask(BaseTask* task) {
    if (!IsStopRequested()) tasks_.push_back(task);
}

void SyncMessageThread::RemoveTask(BaseTask* task) { NullEntry(tasks_, task); }

void SyncMessageThread::AddCoTask(BaseTask* task) {
    if (!IsStopRequested()) coTasks_.push_back(task);
}

void SyncMessageThread::RemoveCoTask(BaseTask* task) { NullEntry(coTasks_, task); }

void SyncMessageThread::NullEntry(std::vector<BaseTask*>& list, BaseTask* task) {
    auto it = std::find(list.begin(), list.end(), task);
    if (it != list.end()) *it = nullptr;
}

template <class F>
void SyncMessageThread::Walk(std::vector<BaseTask*>& list, F call) {
    bool sawNull = false;
    // Re-read size and entry each step: a call may append or null entries.
    for (size_t i = 0; i < list.size(); ++i) {
        BaseTask* task = list[i];
        if (task == nullptr) {
            sawNull = true;
            continue;
        }
        call(task);
    }
    if (sawNull) list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

size_t SyncMessageThread::QueuedTaskCount() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return ringCount_ + overflow_.size();
}

size_t SyncMessageThread::OverflowTaskCount() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return overflow_.size();
}

void SyncMessageThread::DiscardQueuedTasks() {
    // Destroyed after the mutex is released: a destructor (a message's) may post.
    std::vector<std::function<void()>> ring;
    std::deque<std::function<void()>> overflow;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        ring.reserve(ringCount_);
        for (; ringCount_ > 0; --ringCount_) {
            ring.push_back(std::move(ring_[ringHead_]));
            ringHead_ = (ringHead_ + 1) & (kRingSize - 1);
        }
        ringHead_ = 0;
        overflow_.swap(overflow);
    }
}

size_t SyncMessageThread::TakeLocked(std::function<void()>* batch, size_t limit) {
    size_t taken = 0;
    while (taken < limit && ringCount_ > 0) {
        batch[taken++] = std::move(ring_[ringHead_]);
        ringHead_ = (ringHead_ + 1) & (kRingSize - 1);
        --ringCount_;
    }
    while (taken < limit && !overflow_.empty()) {
        batch[taken++] = std::move(overflow_.front());
        overflow_.pop_front();
    }
    return taken;
}

void SyncMessageThread::ProcessTasks() {
    std::function<void()> batch[kBatchSize];
    size_t remaining = 0;
    size_t taken = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        remaining = ringCount_ + overflow_.size();
        if (remaining == 0) return;
        taken = TakeLocked(batch, std::min(remaining, kBatchSize));
    }
    // Only what was queued at the start runs: later posts wait for the next cycle.
    for (;;) {
        for (size_t i = 0; i < taken; ++i) {
            batch[i]();
            batch[i] = nullptr;
        }
        remaining -= taken;
        if (remaining == 0) return;
        std::lock_guard<std::mutex> lock(queueMutex_);
        taken = TakeLocked(batch, std::min(remaining, kBatchSize));
        if (taken == 0) return;
    }
}

void SyncMessageThread::ProcessRemovals() {
    std::vector<RemoveNextMtCycle*> taken;
    taken.swap(removals_);
    for (RemoveNextMtCycle* object : taken) delete object;
    // A destructor that schedules another removal would be deleted never.
    if (!removals_.empty()) AssertFailed(QS_ASSERT_SOURCE("core/SyncMessageThread"), 467, kAssertCode);
    taken.clear();
    if (taken.capacity() * sizeof(RemoveNextMtCycle*) > kMaxKeptRemovalBytes) std::vector<RemoveNextMtCycle*>().swap(taken);
    removals_.swap(taken);
    Walk(tasks_, [](BaseTask* task) { task->InvokeImmediately(); });
}

void SyncMessageThread::DrainCompletionQueues() {
    if (!context_) return;
    if (diskIoQueueId_ >= 0) {
        if (std::shared_ptr<WorkCompleter> diskIo = context_->diskIoPool.lock())
            diskIo->ProcessQueue(static_cast<uint32_t>(diskIoQueueId_));
    }
    if (workerQueueId_ >= 0) {
        if (std::shared_ptr<WorkerPool> workers = context_->workerPool.lock())
            workers->ProcessQueue(static_cast<uint32_t>(workerQueueId_));
    }
    if (dnsQueueId_ >= 0 && context_->dnsResolver) context_->dnsResolver->ProcessQueue(static_cast<uint32_t>(dnsQueueId_));
}

bool SyncMessageThread::SecondChanged() {
    currentSecond_ = ReadSteadySeconds();
    return currentSecond_ != ::CoreNow;
}

bool SyncMessageThread::CycleSecondChanged() {
    // After a stall (the process stopped, the lock held long) the tasks see
    // the clock of now: a coarse timer one of them arms would otherwise
    // count from the second the stall began and fire at the cycle's step.
    const bool changed = SecondChanged();
    if (changed) UpdateCachedClocks();
    return changed;
}

void SyncMessageThread::PerSecondStep(bool measure) {
    const double mt = mtMeter_.GetIdleRatio();
    const double mtb = mtbMeter_.GetIdleRatio();
    const double net = Net::GetNetworkIdleMeter().GetIdleRatio();
    if (ShouldLogLoad(mt, mtb, net)) {
        LogPrintMasked(1, "SyncMessageThread: mt:%d%% mtb:%d%% net: %d%%", static_cast<int>(mt * 100),
                       static_cast<int>(mtb * 100), static_cast<int>(net * 100));
    }
    if (measure) g_internalTickStats.BeginMeasure(GetMonotonicMicros());
    // Seconds are never caught up: the step runs once with the newest second.
    ::CoreNow = currentSecond_;
    ::CoreWallNow = static_cast<int64_t>(time(nullptr));
    // Coarse timers read the cached clocks.
    UpdateCachedClocks();
    CoreHooks::RunNetworkTick(::CoreNow);
    timers_.TickCoarse();
    Walk(tasks_, [](BaseTask* task) { task->SecondsTick(); });
    CoreHooks::SecondsTick();
    if (measure) g_internalTickStats.EndMeasure(GetMonotonicMicros());
    lastProcessedSecond_ = ::CoreNow;
}

bool SyncMessageThread::WalkCoTasks() {
    bool busy = false;
    Walk(coTasks_, [&busy](BaseTask* task) { busy |= task->InvokeCoTask(); });
    return busy;
}

void SyncMessageThread::RunCycle() {
    BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire);
    if (semaphore != nullptr && QueuedTaskCount() == 0) semaphore->Wait(kShutdownWaitMillis);
    CoreLockGuard lock;
    CycleOnThisThread cycle;
    const bool newSecond = CycleSecondChanged();
    {
        // The disk and worker jobs the completions and tasks queue wake their threads
        // together.
        Worker::WakeBatch wakes;
        DrainCompletionQueues();
        ProcessTasks();
    }
    ProcessRemovals();
    if (newSecond) PerSecondStep(false);
    if (hasFineTimers_.load(std::memory_order_acquire) && fineTimers_.TickFine())
        hasFineTimers_.store(fineTimers_.Count() != 0, std::memory_order_release);
    WalkCoTasks();
}

void SyncMessageThread::ProcessPending() {
    CoreLockGuard lock;
    CycleOnThisThread cycle;
    ProcessTasks();
    ProcessRemovals();
    WalkCoTasks();
}

intptr_t SyncMessageThread::Run() {
    LargeBlockAlloc::Pool& pool = LargeBlockAlloc::AcquireWorkerPool(true);
    SetCurrentThreadName("mt");
    SeedRand();
    loopThread_.store(CoreLock::CurrentThreadId(), std::memory_order_release);
    loopKernelThread_.store(static_cast<int32_t>(::syscall(SYS_gettid)), std::memory_order_release);
    {
        CoreLockGuard lock;
        CoreHooks::SecondsTick();
        lastProcessedSecond_ = ::CoreNow;
    }
    LogPrintMasked(1, "message thread start");
    UnexpectedErrors::StartWatcher(&mtMeter_);

    if (!IsStopRequested()) {
        LargeBlockAlloc::DrainDeferred(pool);
        mtMeter_.BeginWork();
        bool skipWait = false;
        DiskIO::CycleWakes wakes;
        for (;;) {
            if (!skipWait && QueuedTaskCount() == 0) {
                wakes.Release();
                // A fine timer must not wait for the idle loop's long sleep.
                if (BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire))
                    semaphore->Wait(hasFineTimers_.load(std::memory_order_acquire) ? kFineTimerWaitMillis
                                                                                    : kWaitMillis);
            }
            mtMeter_.EndWork();
            {
                CoreLockGuard lock;
                const bool newSecond = CycleSecondChanged();
                std::shared_ptr<ProfilerMessage> sample;
                uint64_t started = 0;
                uint64_t finished = 0;
                // The disk and worker jobs the cycle queues wake their threads together,
                // over the cycles that follow each other.
                wakes.BeginCycle(GetMonotonicMicros());
                DrainCompletionQueues();
                sample = ProfilerMessage::Create(kProfilerKindMessageThread);
                started = GetMonotonicMicros();
                ProcessTasks();
                finished = GetMonotonicMicros();
                g_processMessageStats.Add(finished - started, finished);
                ProcessRemovals();
                if (newSecond) PerSecondStep(true);
                if (hasFineTimers_.load(std::memory_order_acquire) && fineTimers_.TickFine())
                    hasFineTimers_.store(fineTimers_.Count() != 0, std::memory_order_release);
                // Co-task time counts as "mtb" load, not as "mt" load.
                mtMeter_.BeginWork();
                mtbMeter_.EndWork();
                skipWait = WalkCoTasks();
                mtbMeter_.BeginWork();
                mtMeter_.EndWork();
                Profiler::AddSample(std::move(sample), 0);
                wakes.EndCycle(GetMonotonicMicros());
            }
            if (IsStopRequested()) break;
            LargeBlockAlloc::DrainDeferred(pool);
            mtMeter_.BeginWork();
        }
    }

    UnexpectedErrors::StopWatcher();
    CoreHooks::StopWorkerPool();
    stopped_.store(true, std::memory_order_release);
    DiscardQueuedTasks();
    {
        CoreLockGuard lock;
        tasks_.clear();
        coTasks_.clear();
    }
    if (context_) {
        if (std::shared_ptr<WorkCompleter> diskIo = context_->diskIoPool.lock(); diskIo && diskIoQueueId_ >= 0)
            diskIo->UnregisterQueue(static_cast<uint32_t>(diskIoQueueId_));
        if (std::shared_ptr<WorkerPool> workers = context_->workerPool.lock(); workers && workerQueueId_ >= 0)
            workers->UnregisterQueue(static_cast<uint32_t>(workerQueueId_));
    }
    LargeBlockAlloc::ReleaseWorkerPool(pool);
    std::vector<std::function<void()>> afterLoop;
    {
        std::lock_guard<std::mutex> lock(afterLoopMutex_);
        loopEnded_ = true;
        afterLoop.swap(afterLoop_);
    }
    for (std::function<void()>& fn : afterLoop) fn();
    loopThread_.store(0, std::memory_order_release);
    loopKernelThread_.store(0, std::memory_order_release);
    LogPrintMasked(1, "message thread stop");
    return 0;
}

bool IsMessageThread() {
    if (!SyncMessageThread::Exists()) return false;
    return SyncMessageThread::Get().GetLoopThread() == CoreLock::CurrentThreadId();
}

bool OnCoreThread() { return t_runsCycle || IsMessageThread(); }

namespace SyncMessageThreadDetail {

bool PostCoreWork(std::function<void()> task) {
    // Before the loop starts the task waits in its queue: running it here,
    // under the core lock, would take that lock inside whatever locks the
    // caller holds (the settings file's, at start-up).
    // A refused task stays in `task` and goes with it here.
    return SyncMessageThread::Get().PostTask(std::move(task));
}

}  // namespace SyncMessageThreadDetail
