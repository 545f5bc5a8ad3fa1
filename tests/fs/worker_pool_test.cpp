/*
 * Runs WorkerPool jobs on real pool threads and checks how they are queued, completed, stopped and
 * watched. Harness registers one completion queue as the pool's default, so a job travels from
 * Queue to Perform on a pool thread and back to Complete inside DrainUntil on the test thread.
 * Counts and StepLog record what the jobs did through raw pointers, so no job may outlive the
 * record it writes to. Gate jobs keep a worker busy in Perform while work is queued behind it; a
 * stop then runs on a second thread, because the test thread still has to open the gate.
 */
#include "fs/WorkerPool.h"
#include "fs/CoJob.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "jobs-monitor/JobTestSupport.h"
#include "support/Deadline.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// A pool with one completion queue drained by the test thread.
struct Harness {
    // The wake callback captures this and runs on whichever thread delivers a completion, so it
    // takes m and must not outlive the Harness.
    explicit Harness(uint32_t threads) : pool(std::make_shared<WorkerPool>("workers", threads, false)) {
        queue = pool->RegisterQueue([this] {
            std::lock_guard<std::mutex> lock(m);
            ++wakes;
            cv.notify_all();
        });
        // Most jobs here name no completion queue of their own; the default gives them this one,
        // which the test thread drains.
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(queue));
    }
    // Drains until pred holds or the deadline passes.
    template <class Pred>
    bool DrainUntil(Pred pred) {
        // One deadline covers the whole call, so a stream of wake-ups that never satisfies pred
        // cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            // Completions run inside ProcessQueue on this thread and are often what makes pred
            // true, so the queue is emptied before pred is asked.
            while (pool->ProcessQueue(queue)) {
            }
            if (pred()) return true;
            std::unique_lock<std::mutex> lock(m);
            // A wake that came between the last ProcessQueue and this lock has already raised
            // wakes, so the wait returns at once and no completion is missed. At the deadline pred
            // gets one last chance.
            if (!cv.wait_until(lock, deadline, [&] { return wakes > 0; })) return pred();
            // Reset before the next drain, under the lock: a delivery that arrives during that
            // drain counts towards the following wait.
            wakes = 0;
        }
    }

    // Members are destroyed in reverse order, so the Harness lets go of pool before cv and m,
    // which a wake-up during the pool's shutdown still uses.
    std::mutex m;
    std::condition_variable cv;
    uint64_t wakes = 0;
    std::shared_ptr<WorkerPool> pool;
    uint32_t queue = 0;
};

// Atomic because Perform and the destructor may run on pool threads while the test reads the
// numbers.
struct Counts {
    std::atomic<int> performed{0};
    std::atomic<int> completed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> offThread{0};
    // Taken where Counts is constructed, so a Counts has to be created on the thread that will
    // drain the completions.
    std::thread::id owner = std::this_thread::get_id();
};

class CountingJob : public Worker::Job {
public:
    // The default of -1 means no preference: the pool then picks the least loaded worker.
    explicit CountingJob(Counts* c, int64_t preferred = -1) : c_(c), preferred_(preferred) {}
    ~CountingJob() override { c_->destroyed++; }
    bool Perform() override {
        // Linux limits a thread name to 15 characters and a terminator, and pthread_getname_np
        // fails on a smaller buffer.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_ = name;
        c_->performed++;
        return true;
    }
    bool Complete() override {
        if (std::this_thread::get_id() != c_->owner) c_->offThread++;
        c_->completed++;
        return true;
    }
    int64_t GetPreferredWorker() const override { return preferred_; }
    std::string thread_;

private:
    Counts* c_;
    int64_t preferred_;
};

TEST(WorkerPoolTest, ThreadCountFollowsHardware) {
    struct Case {
        uint32_t requested, hardware, expected;
    };
    // An explicit request wins over the hardware count; 0 follows the hardware.
    // hardware_concurrency may report 0 when it does not know, and a pool still gets one thread:
    // {0, 0} gives 1.
    for (const Case& c : {Case{0, 8, 8}, Case{0, 0, 1}, Case{3, 8, 3}, Case{1, 0, 1}})
        EXPECT_EQ(WorkerPool::ResolveThreadCount(c.requested, c.hardware), c.expected);
    WorkerPool pool("workers", 0, false);
    EXPECT_EQ(pool.GetWorkerCount(),
              WorkerPool::ResolveThreadCount(0, std::thread::hardware_concurrency()));
}

TEST(WorkerPoolTest, ChoosesLeastLoadedOrPreferredWorker) {
    struct Case {
        int64_t preferred;
        std::vector<int64_t> counts;
        size_t expected;
    };
    // With -1 the lowest count wins and a tie goes to the lowest index: {3, 1, 1} gives 1. Other
    // values are an index whatever the load, and one past the end becomes the last: 7 among four
    // workers gives 3.
    const Case cases[] = {
        {-1, {2, 0, 0}, 1},  {-1, {3, 1, 1}, 1}, {-1, {0, 0, 0}, 0},
        {-1, {5, 4, 3}, 2},  {7, {0, 0, 0, 0}, 3}, {2, {9, 9, 0, 0}, 2},
        {-5, {0, 0, 0}, 2},  // a negative index other than -1 selects the last
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkerPool::ChooseWorker(c.preferred, c.counts.data(), c.counts.size()),
                  c.expected);
}

TEST(WorkerPoolTest, JobsFromSeveralThreadsRunAndCompleteOnOwner) {
    Harness h(3);
    Counts c;
    constexpr int kThreads = 4, kPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) h.pool->Queue(std::make_unique<CountingJob>(&c));
        });
    for (auto& t : threads) t.join();
    // completed rises on this thread only, inside the drain, so reaching 4 x 250 = 1000 means that
    // each job has come back from its worker.
    ASSERT_TRUE(h.DrainUntil([&] { return c.completed == kThreads * kPerThread; }));
    EXPECT_EQ(c.performed, kThreads * kPerThread);
    EXPECT_EQ(c.offThread, 0);
    h.pool->Stop();
    EXPECT_EQ(c.destroyed, kThreads * kPerThread);
}

TEST(WorkerPoolTest, PreferredWorkerPastTheEndRunsOnLast) {
    Harness h(4);
    Counts c;
    std::string name;
    // The job is deleted once Complete has returned true, taking thread_ with it, so the name is
    // copied out while the job still exists.
    struct Keep : CountingJob {
        using CountingJob::CountingJob;
        std::string* out = nullptr;
        bool Complete() override {
            *out = thread_;
            return CountingJob::Complete();
        }
    };
    auto keep = std::make_unique<Keep>(&c, 7);
    keep->out = &name;
    h.pool->Queue(std::move(keep));
    ASSERT_TRUE(h.DrainUntil([&] { return c.completed == 1; }));
    char expected[16];
    // A pool thread is named after the low 16 bits of its Worker's address: one ending in 1a2b
    // gives "mw 1a2b". A match therefore identifies worker 3, the last of four, as the one that
    // ran the job.
    std::snprintf(expected, sizeof expected, "mw %04x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(h.pool->GetWorker(3).get()) & 0xffff));
    EXPECT_EQ(name, expected);
}

TEST(WorkerPoolTest, RunAsyncCompletesOnDrainingThread) {
    Harness h(2);
    // The work runs on a pool thread and needs an atomic. completedOn and done are plain because
    // the second callback runs on this thread, inside DrainUntil.
    std::atomic<bool> worked{false};
    std::thread::id completedOn;
    bool done = false;
    h.pool->RunAsync([&] { worked = true; },
                     [&] {
                         completedOn = std::this_thread::get_id();
                         done = true;
                     });
    ASSERT_TRUE(h.DrainUntil([&] { return done; }));
    EXPECT_TRUE(worked);
    EXPECT_EQ(completedOn, std::this_thread::get_id());
}

TEST(WorkerPoolTest, RunAsyncFutureCarriesResultAndException) {
    Harness h(2);
    std::atomic<int> value{0};
    auto ok = h.pool->RunAsync<void>([&] { value = 42; });
    auto bad = h.pool->RunAsync<void>([] { throw std::runtime_error("boom"); });
    // Nothing drains the completion queue here: the futures become ready from the pool thread
    // alone, so a caller may block on one without processing completions.
    ASSERT_EQ(ok.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(bad.wait_for(kDeadline), std::future_status::ready);
    ok.get();
    EXPECT_EQ(value, 42);
    EXPECT_THROW(bad.get(), std::runtime_error);
}

// Under a thread's wake batch a pool thread is woken at the batch's end or
// once kMaxHeld of its jobs wait; a result waited for is woken at once.
TEST(WorkerPoolTest, WakeBatchHoldsThreadWakesUntilItsEndOrAFullCount) {
    Harness h(2);
    Counts c;
    // Polls because Perform runs on a pool thread and no completion is needed for it. Equality at
    // the end also fails when more jobs ran than expected.
    auto performedSoon = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (c.performed < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return c.performed == n;
    };
    // Both threads asleep first: one still starting, or back from a job but
    // not yet waiting, takes a held job without a wake (as it should).
    const auto asleep = [&](int done) {
        // A fatal assertion in a lambda leaves just the lambda, which is why the callers wrap this
        // in ASSERT_NO_FATAL_FAILURE. A completed job does not yet mean a waiting thread; the
        // sleep covers that gap.
        ASSERT_TRUE(h.DrainUntil([&] { return c.completed == done; }));
        std::this_thread::sleep_for(100ms);
    };
    h.pool->Queue(std::make_unique<CountingJob>(&c, 0));
    h.pool->Queue(std::make_unique<CountingJob>(&c, 1));
    ASSERT_NO_FATAL_FAILURE(asleep(2));
    {
        Worker::WakeBatch batch;
        h.pool->Queue(std::make_unique<CountingJob>(&c, 0));
        h.pool->Queue(std::make_unique<CountingJob>(&c, 1));
        std::this_thread::sleep_for(300ms);
        // Still the two warm-up jobs: the two queued inside the batch have not woken their threads
        // after 300 ms.
        EXPECT_EQ(c.performed, 2);
        // The batch outlives this wait, so a wake held until its end would leave the wait to run
        // into the deadline. This job does not count into c, hence 4 and not 5 below.
        std::future<void> waited = h.pool->RunAsync<void>([] {});
        ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready);
    }
    ASSERT_NO_FATAL_FAILURE(asleep(4));

    constexpr int kHeld = static_cast<int>(Worker::WakeBatch::kMaxHeld);
    {
        Worker::WakeBatch batch;
        // One short of the full count, all on worker 1, so performed has to stay at 4. The next
        // job makes kHeld and releases them.
        for (int i = 0; i < kHeld - 1; ++i) h.pool->Queue(std::make_unique<CountingJob>(&c, 1));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(c.performed, 4);
        h.pool->Queue(std::make_unique<CountingJob>(&c, 1));
        // Checked while the batch is still open, so its end cannot be what woke the thread.
        EXPECT_TRUE(performedSoon(4 + kHeld));
    }
    // c is declared after h and destroyed first, so each job must be completed and deleted before
    // the test returns.
    ASSERT_TRUE(h.DrainUntil([&] { return c.completed == 4 + kHeld; }));
}

// Holds its worker until opened.
class GateJob : public Worker::Job {
public:
    bool Perform() override {
        std::unique_lock<std::mutex> lock(m_);
        running_ = true;
        cv_.notify_all();
        // The wait is bounded and Perform succeeds either way, so a test that fails before Open
        // cannot leave the worker blocked for good.
        cv_.wait_for(lock, kDeadline, [&] { return open_; });
        return true;
    }
    bool Complete() override { return true; }
    bool WaitRunning() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kDeadline, [&] { return running_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    bool open_ = false;
};

TEST(WorkerPoolTest, StopDropsPendingJobsAndRefusesNewOnes) {
    Harness h(1);
    Counts c;
    auto gate = std::make_unique<GateJob>();
    // The pool owns the gate from here on. The pointer stays usable because the gate is deleted no
    // earlier than its completion, which waits for this thread to drain it.
    GateJob* rawGate = gate.get();
    h.pool->Queue(std::move(gate));
    ASSERT_TRUE(rawGate->WaitRunning());
    constexpr int kPending = 20;
    for (int i = 0; i < kPending; ++i) h.pool->Queue(std::make_unique<CountingJob>(&c));

    std::thread stopper([&] { h.pool->Stop(); });
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The gate may open only when the stop has begun; earlier, the worker would go on to the 20
    // pending jobs and performed would not stay 0.
    while (h.pool->GetWorker(0)->IsRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    rawGate->Open();
    stopper.join();
    EXPECT_EQ(c.destroyed, kPending);
    EXPECT_EQ(c.performed, 0);
    EXPECT_EQ(h.pool->GetWorker(0)->GetJobsCount(), 0);

    // After the stop: Queue deletes, QueueJob leaves the job, futures break.
    h.pool->Queue(std::make_unique<CountingJob>(&c));
    EXPECT_EQ(c.destroyed, kPending + 1);
    std::unique_ptr<Worker::Job> kept = std::make_unique<CountingJob>(&c);
    h.pool->QueueJob(kept, static_cast<int32_t>(h.queue));
    EXPECT_NE(kept, nullptr);
    // The job is dropped together with its promise, so the future is ready at once with a
    // future_error instead of leaving its holder waiting.
    auto broken = h.pool->RunAsync<void>([] {});
    ASSERT_EQ(broken.wait_for(kDeadline), std::future_status::ready);
    EXPECT_THROW(broken.get(), std::future_error);
    EXPECT_EQ(c.performed, 0);
    EXPECT_EQ(c.completed, 0);
    // The gate's completion is still delivered.
    EXPECT_TRUE(h.pool->ProcessQueue(h.queue));
}

TEST(WorkerPoolTest, DestroyWithPendingJobsEndsCleanly) {
    // Declared outside the Harness's scope: the pool's destruction deletes jobs that still count
    // into c.
    Counts c;
    {
        Harness h(2);
        for (int i = 0; i < 500; ++i) h.pool->Queue(std::make_unique<CountingJob>(&c));
    }
    EXPECT_EQ(c.destroyed, 500);
    // Some of the 500 may have been performed, but completions need a drain and this thread never
    // does one.
    EXPECT_EQ(c.completed, 0);
}

TEST(CountingJobQueueTest, TracksLiveJobsUntilCompleted) {
    Harness h(2);
    Counts c;
    CountingJobQueue q(h.pool);
    EXPECT_TRUE(q.IsIdle());
    Worker::OrderCounters counters;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(q.Queue(std::make_unique<CountingJob>(&c), static_cast<int32_t>(h.queue)));
        ASSERT_TRUE(q.QueueOrdered(std::make_unique<CountingJob>(&c), &counters, nullptr));
    }
    // Holds even if the workers have performed everything by now: a job stays live until its
    // completion, which waits for the drain below.
    EXPECT_FALSE(q.IsIdle());
    ASSERT_TRUE(h.DrainUntil([&] { return q.IsIdle(); }));
    EXPECT_EQ(c.completed, 100);
    // The counters start at 0 and each ordered job completed advances nextToComplete by one; the
    // 50 plain jobs leave it alone.
    EXPECT_EQ(counters.nextToComplete, 50);
    CountingJobQueue none(nullptr);
    EXPECT_FALSE(none.Queue(std::make_unique<CountingJob>(&c), 0));
}

// Steps written by workers and read by the test.
struct StepLog {
    void Add(std::string step) {
        std::lock_guard<std::mutex> hold(m);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> hold(m);
        return steps;
    }
    std::mutex m;
    std::vector<std::string> steps;
};

// Suspends twice; each pass is one Perform on a worker.
class TwoStepJob : public Worker::CoJob {
public:
    TwoStepJob(WorkerPool* pool, StepLog* log) : pool_(pool), log_(log) {}
    void Requeue() override {
        // Counted before the hand-over: once the job is queued, another worker may already be
        // running it.
        ++requeues_;
        pool_->Queue(std::unique_ptr<Worker::Job>(this));
    }
    CoTask::EagerTask CoPerform(const std::shared_ptr<Context>&) override { return Body(log_); }
    void CoComplete() override { log_->Add("complete after " + std::to_string(requeues_) + " requeues"); }

private:
    // Static, with the log as a parameter that is copied into the coroutine frame, so a resumed
    // body does not reach through the job. Two suspensions make three passes: "one", "two" and
    // "three" each come from a separate Perform.
    static CoTask::EagerTask Body(StepLog* log) {
        log->Add("one");
        co_await std::suspend_always{};
        log->Add("two");
        co_await std::suspend_always{};
        log->Add("three");
    }
    WorkerPool* pool_;
    StepLog* log_;
    int requeues_ = 0;
};

TEST(WorkerPoolTest, CoroutineJobIsQueuedAgainAtEachSuspension) {
    jobtest::TestClock clock;
    auto global = std::make_shared<JobActivityMonitor>(300, false, &clock);
    jobtest::HeldCoreThread core(global);
    Harness h(2);
    StepLog log;
    h.pool->Queue(std::make_unique<TwoStepJob>(h.pool.get(), &log));
    // The fourth entry comes from CoComplete, so a size of 4 means the last pass is over and its
    // completion was drained.
    ASSERT_TRUE(h.DrainUntil([&] { return log.Get().size() == 4; }));
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"one", "two", "three", "complete after 2 requeues"}));
    EXPECT_EQ(global->GetCompleted(JobActivityMonitor::kCatchAll), 3) << "each pass counted";
    EXPECT_EQ(global->GetPending(JobActivityMonitor::kCatchAll), 0);
}

// Holds its worker until opened, under an activity of its own.
class WatchedGateJob : public GateJob {
public:
    explicit WatchedGateJob(std::shared_ptr<JobActivityMonitor> monitor) { SetActivity(6, std::move(monitor)); }
    bool Perform() override {
        // Noted from inside Perform, since it is the time of running that matters; the test reads
        // it later from its own thread.
        watchedWhileRunning = GetDetector() != nullptr;
        return GateJob::Perform();
    }
    std::atomic<bool> watchedWhileRunning{false};
};

TEST(WorkerPoolTest, WorkersWatchTheirJobAndTheTickJudgesIt) {
    jobtest::TestClock clock;
    auto monitor = std::make_shared<JobActivityMonitor>(300, false, &clock);
    jobtest::HeldCoreThread core;
    Harness h(1);
    auto gate = std::make_unique<WatchedGateJob>(monitor);
    WatchedGateJob* raw = gate.get();
    // The one worker is held first, so the watched job is seen waiting.
    auto blocker = std::make_unique<GateJob>();
    GateJob* held = blocker.get();
    h.pool->Queue(std::move(blocker));
    ASSERT_TRUE(held->WaitRunning());
    h.pool->Queue(std::move(gate));
    EXPECT_EQ(monitor->GetPending(6), 1);
    held->Open();
    ASSERT_TRUE(raw->WaitRunning());
    EXPECT_EQ(monitor->GetPending(6), 0);
    // The monitor was given this clock, so advancing it makes the gate look long-running without a
    // real delay. The gate must still be closed when Tick judges it.
    clock.now = clock.now + 5;
    h.pool->Tick();
    EXPECT_TRUE(monitor->HasSlowJobs(6));
    EXPECT_TRUE(raw->watchedWhileRunning);
    raw->Open();
    ASSERT_TRUE(h.DrainUntil([&] { return monitor->GetCompleted(6) == 1; }));
    // Completion alone does not withdraw the slow mark; that happens in a task the held core
    // thread runs here.
    core.RunTasks();
    EXPECT_FALSE(monitor->HasSlowJobs(6)) << "undone on the core thread once it finished";
}

TEST(WorkerPoolTest, JobsDroppedAtStopLeaveNoOwnerWaiting) {
    Harness h(1);
    auto gate = std::make_unique<GateJob>();
    GateJob* rawGate = gate.get();
    h.pool->Queue(std::move(gate));
    ASSERT_TRUE(rawGate->WaitRunning());
    CountingJobQueue counted(h.pool);
    Counts c;
    // This job and the one behind the future below both sit behind the gate, so the stop drops
    // them unperformed.
    ASSERT_TRUE(counted.Queue(std::make_unique<CountingJob>(&c), static_cast<int32_t>(h.queue)));
    auto dropped = h.pool->RunAsync<void>([] {});
    std::thread stopper([&] { h.pool->Stop(); });
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (h.pool->GetWorker(0)->IsRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    rawGate->Open();
    stopper.join();
    ASSERT_EQ(dropped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_THROW(dropped.get(), std::future_error);
    // A dropped job must leave the count as a completed one does; otherwise WaitIdle below would
    // wait for a job that no longer exists.
    EXPECT_TRUE(counted.IsIdle());
    counted.WaitIdle();
    EXPECT_EQ(c.performed, 0);
}

}  // namespace
