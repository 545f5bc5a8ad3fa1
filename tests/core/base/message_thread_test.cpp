/*
 * Exercises the message thread with its queue, task lists, timers and hooks, and the core lock,
 * semaphore, load statistics and long-pass watcher around it. Many tests drive single passes by
 * hand through ProcessPending or Cycle, so order and counts are exact; others start the real loop
 * with RunningThread and meet it through futures, gates and bounded waits. Work handed in runs on
 * one thread under the core lock and is refused once a stop was requested. The thread object,
 * lock, hooks and idle meter belong to the process, so what one test leaves behind can reach the
 * next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/Profiler.h"
#include "fs/WorkerPool.h"
#include "net/NetworkIdleMeter.h"
#include "net/util/DnsResolver.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"
#include "util/threads/ThreadHelpers.h"
#include "util/process/UnexpectedErrors.h"

using ::testing::ElementsAre;
using testsupport::WaitUntil;

namespace {

// Counts its turns; optional actions run inside them.
class CountingTask : public BaseTask {
public:
    // A task enters the thread's list when constructed and leaves it when destroyed, so declaring
    // one in a test is enough to have it called.
    int seconds = 0;
    int immediate = 0;
    std::function<void()> onSecond;

    void SecondsTick() override {
        // Counted before the action, which may destroy or create other tasks while the walk is
        // under way.
        ++seconds;
        if (onSecond) onSecond();
    }
    void InvokeImmediately() override { ++immediate; }
};

// Starts the real loop for one test and stops it at the end.
class RunningThread {
public:
    explicit RunningThread(std::shared_ptr<RunContext> context = nullptr)
        : context_(context ? std::move(context) : std::make_shared<RunContext>()) {
        EXPECT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        // A successful Start does not yet mean that the loop is up. Waiting for the published
        // thread id lets tests read GetLoopThread as soon as they have this object.
        EXPECT_TRUE(WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
    }
    // Some tests have already called Stop from another thread, so it has to accept a second call
    // here.
    ~RunningThread() { Stop(); }
    void Stop() { SyncMessageThread::Get().Stop(thread_); }
    // Runs fn on "mt" and waits for it.
    template <class F>
    void RunAndWait(F fn) {
        // Sixty seconds is a bound for a stuck loop, not an expected time. The closing get()
        // rethrows what fn threw on the loop.
        std::future<void> done = SyncMessageThread::Get().RunAsync<void>(std::function<void()>(std::move(fn)));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
    }

private:
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
};

using MessageThreadTest = MessageThreadFixture;

// ---- Core lock

TEST(CoreLockTest, IsRecursiveAndTracksOwnerAndDepth) {
    const int64_t base = CoreLock::GetDepth();
    // The depth is process-wide, so a lock left held by an earlier test shows here first.
    ASSERT_EQ(base, 0);
    EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
    {
        CoreLockGuard outer;
        EXPECT_EQ(CoreLock::GetOwner(), CoreLock::CurrentThreadId());
        {
            CoreLockGuard inner;
            EXPECT_EQ(CoreLock::GetDepth(), 2);
        }
        EXPECT_EQ(CoreLock::GetDepth(), 1);
        EXPECT_TRUE(CoreLock::IsHeldByCurrentThread());

        // Starts as true, so the check below passes only if the other thread really wrote false
        // while this one held the lock.
        bool heldElsewhere = true;
        std::thread other([&] { heldElsewhere = CoreLock::IsHeldByCurrentThread(); });
        other.join();
        EXPECT_FALSE(heldElsewhere);
    }
    EXPECT_EQ(CoreLock::GetDepth(), 0);
    EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
    // The owner is not cleared on release.
    EXPECT_EQ(CoreLock::GetOwner(), CoreLock::CurrentThreadId());
}

TEST(CoreLockTest, ExcludesOtherThreadsUntilFullyReleased) {
    std::atomic<bool> acquired{false};
    // Needs no atomic, as it is read after join, which orders the other thread's write before the
    // read.
    uint64_t otherId = 0;
    CoreLock::Acquire();
    CoreLock::Acquire();
    std::thread other([&] {
        CoreLockGuard lock;
        otherId = CoreLock::CurrentThreadId();
        acquired = true;
        EXPECT_EQ(CoreLock::GetOwner(), otherId);
        EXPECT_EQ(CoreLock::GetDepth(), 1);
    });
    // Two acquires need two releases: after this one the depth is 1, and a lock that let go too
    // early would let the other thread in during the sleep.
    CoreLock::Release();
    // Still held once: the other thread must be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    CoreLock::Release();
    other.join();
    EXPECT_TRUE(acquired.load());
    // The owner is whoever took the lock last, though that thread has let go and ended. Only
    // together with the depth does it tell who holds the lock.
    EXPECT_EQ(CoreLock::GetOwner(), otherId);
    EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
}

TEST(CoreLockTest, GuardReleasesWhenTheScopeThrows) {
    try {
        CoreLockGuard lock;
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(CoreLock::GetDepth(), 0);
}

// ---- Queue

TEST_F(MessageThreadTest, OverflowKeepsPostingOrderAndTakesAllLaterPostsUntilEmpty) {
    // More than the ring holds, so the last kPosted - kRingSize tasks land in the overflow.
    constexpr int kPosted = 1100;
    std::vector<int> order;
    size_t overflowBefore = 0;
    size_t overflowAfter = 0;
    for (int i = 0; i < kPosted; ++i) {
        ASSERT_TRUE(mt.PostTask([&order, &overflowBefore, &overflowAfter, i, this] {
            order.push_back(i);
            if (i == 0) {
                // The ring has room again, but older tasks wait in the overflow.
                overflowBefore = mt.OverflowTaskCount();
                // In a free ring slot this would run ahead of the older overflow tasks. It joins
                // the overflow instead, which grows by one, and so comes out last.
                mt.PostTask([&order] { order.push_back(-1); });
                overflowAfter = mt.OverflowTaskCount();
            }
        }));
    }
    EXPECT_EQ(mt.QueuedTaskCount(), static_cast<size_t>(kPosted));
    EXPECT_EQ(mt.OverflowTaskCount(), static_cast<size_t>(kPosted) - SyncMessageThread::kRingSize);

    mt.ProcessPending();
    EXPECT_EQ(overflowBefore, static_cast<size_t>(kPosted) - SyncMessageThread::kRingSize);
    EXPECT_EQ(overflowAfter, overflowBefore + 1);
    ASSERT_EQ(order.size(), static_cast<size_t>(kPosted));
    for (int i = 0; i < kPosted; ++i) ASSERT_EQ(order[i], i);
    // A pass handles what was queued when it began: the 1100 posts ran, and the one made by task 0
    // is left for the next pass.
    EXPECT_EQ(mt.QueuedTaskCount(), 1u);

    mt.ProcessPending();
    EXPECT_EQ(order.back(), -1);
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);
}

TEST_F(MessageThreadTest, RunsQueuedTasksInBatchesOf32) {
    // Each task sees how many still wait outside its batch.
    std::vector<size_t> waiting;
    for (int i = 0; i < 100; ++i) mt.PostTask([&] { waiting.push_back(mt.QueuedTaskCount()); });
    mt.ProcessPending();
    ASSERT_EQ(waiting.size(), 100u);
    std::vector<size_t> expected;
    // A batch leaves the queue before its first task runs, so its tasks all see the same count:
    // 100 - 32 = 68 for the first 32, then 36, then 4, and 0 for the last four.
    expected.insert(expected.end(), 32, 68);
    expected.insert(expected.end(), 32, 36);
    expected.insert(expected.end(), 32, 4);
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(waiting, expected);
}

TEST_F(MessageThreadTest, TaskPostedByATaskRunsInTheNextCycle) {
    std::vector<std::string> trace;
    mt.PostTask([&] {
        trace.push_back("first");
        // Though queued while the pass is still running, it waits for the next one, so a task that
        // keeps posting itself cannot hold a pass open.
        mt.PostTask([&] { trace.push_back("second"); });
    });
    mt.PostTask([&] { trace.push_back("queued-before"); });
    mt.ProcessPending();
    EXPECT_THAT(trace, ElementsAre("first", "queued-before"));
    mt.ProcessPending();
    EXPECT_THAT(trace, ElementsAre("first", "queued-before", "second"));
}

TEST_F(MessageThreadTest, DiscardDestroysQueuedTasksWithoutRunningThem) {
    auto alive = std::make_shared<int>(0);
    bool ran = false;
    // More tasks than the ring holds, so both the ring and the overflow have to be emptied. Each
    // closure has its own copy of alive: 1500 and the local make 1501.
    for (int i = 0; i < 1500; ++i) mt.PostTask([alive, &ran] { ran = true; });
    EXPECT_EQ(alive.use_count(), 1501);
    mt.DiscardQueuedTasks();
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);
    mt.ProcessPending();
    EXPECT_FALSE(ran);
}

TEST_F(MessageThreadTest, EmptyQueuedFunctionThrowsBadFunctionCall) {
    mt.PostTask(std::function<void()>());
    // Posting accepts the empty function; the throw comes when the pass calls it. The depth of 0
    // afterwards shows that the pass's lock was released on the way out.
    EXPECT_THROW(mt.ProcessPending(), std::bad_function_call);
    EXPECT_EQ(CoreLock::GetDepth(), 0);
}

// ---- Per-second step with the test clock

TEST_F(MessageThreadTest, PerSecondStepRunsOncePerNewSecond) {
    CountingTask task;
    int coreTicks = 0;
    CoreHooks::SetSecondsTick([&] { ++coreTicks; });

    Cycle();
    Cycle();
    // The clock has not moved, so two cycles bring two immediate turns and no per-second step.
    EXPECT_EQ(task.seconds, 0);
    EXPECT_EQ(task.immediate, 2);

    g_testSteadySeconds = 1001;
    Cycle();
    Cycle();
    // Two cycles within second 1001 give one step, while the immediate turns go on in both: 2 + 2
    // = 4.
    EXPECT_EQ(task.seconds, 1);
    EXPECT_EQ(coreTicks, 1);
    EXPECT_EQ(CoreNow, 1001);
    EXPECT_EQ(mt.GetLastProcessedSecond(), 1001);
    EXPECT_EQ(task.immediate, 4);
}

TEST_F(MessageThreadTest, ALongCycleMakesCoreNowJumpAndTheStepRunsOnce) {
    CountingTask task;
    std::vector<int64_t> seen;
    task.onSecond = [&] { seen.push_back(CoreNow); };
    g_testSteadySeconds = 1003;
    Cycle();
    Cycle();
    // One step for three seconds passed. A task that measures time has to read CoreNow, as
    // counting its ticks would come out short.
    EXPECT_THAT(seen, ElementsAre(1003));
    EXPECT_EQ(CoreNow, 1003);
}

// The network session's step takes a plain function: what it saw, for the
// test below.
std::vector<std::string>* g_networkTickTrace = nullptr;
int64_t g_networkTickSecond = 0;
void RecordNetworkTick(int64_t now) {
    g_networkTickSecond = now;
    // The null check lets the hook be called while no test has set a trace.
    if (g_networkTickTrace != nullptr) g_networkTickTrace->push_back("network");
}

// The network session's step runs once in a new second, with that second,
// before the tasks and the core's tick; a test's reset of the hooks leaves it,
// as the session it belongs to outlives them.
TEST_F(MessageThreadTest, NetworkTickRunsFirstInANewSecondAndOutlivesAReset) {
    std::vector<std::string> trace;
    g_networkTickTrace = &trace;
    CoreHooks::SetNetworkTick(&RecordNetworkTick);
    // Called once the network hook is set and before the core's tick is, so it would wipe the
    // former if the reset covered it.
    CoreHooks::ResetAll();
    CountingTask task;
    task.onSecond = [&] { trace.push_back("task"); };
    CoreHooks::SetSecondsTick([&] { trace.push_back("core"); });

    Cycle();
    EXPECT_TRUE(trace.empty());
    g_testSteadySeconds = 1002;
    Cycle();
    Cycle();
    EXPECT_THAT(trace, ElementsAre("network", "task", "core"));
    EXPECT_EQ(g_networkTickSecond, 1002);

    // Taken out by hand, since ResetAll leaves it; otherwise later tests would go on calling it.
    // The further cycle shows that it is gone.
    CoreHooks::SetNetworkTick(nullptr);
    g_testSteadySeconds = 1003;
    Cycle();
    EXPECT_THAT(trace, ElementsAre("network", "task", "core", "task", "core"));
    // Points to a local of this test, so it must not stay set beyond it.
    g_networkTickTrace = nullptr;
}

// The first cycle after the loop stood still (a stopped process) arms the
// timers of its tasks from the clock of now, not from the second it stopped.
TEST_F(MessageThreadTest, ATimerArmedAfterAStallCountsFromNow) {
    UpdateCachedClocks();
    const int64_t now = CachedSteadyClock.load();
    // Plays the stall: the cached second lies 100 behind. A 5 second timer armed from it would be
    // due at now - 95 and fire in this very cycle.
    CachedSteadyClock.store(now - 100);
    std::shared_ptr<CoarseThreadTimer> timer;
    int fired = 0;
    mt.PostTask([&] {
        timer = mt.GetTimers().Add(std::make_shared<CoarseThreadTimer>([&] { ++fired; }, 5, 0));
    });
    g_testSteadySeconds = 1001;
    Cycle();
    ASSERT_TRUE(timer);
    EXPECT_EQ(fired, 0) << "armed at the stale second, it was due at once";
    // The cycle brought the cached clock up to date before it ran the posted task, which is why
    // the timer counted from the right second.
    EXPECT_GE(CachedSteadyClock.load(), now);
}

TEST_F(MessageThreadTest, BusyNetworkThreadsAreLoggedAtThePerSecondStep) {
    // A window of one second of which the network thread waited 0.1 s,
    // closed just now: it worked 90 % of it.
    IdleMeter& meter = Net::GetNetworkIdleMeter();
    const uint64_t now = GetMonotonicMicros();
    // The meter is the process's: a network loop of an earlier test may have
    // left a window open. A pass long before makes the next one close it.
    meter.BeginWork(now - 5100000);
    meter.EndWork(now - 5000000);
    // This pass and the next lie one second apart. The 0.1 s from a BeginWork to its EndWork is
    // the part counted as waiting, so 0.9 s of that second remains, the 90% looked for below.
    meter.BeginWork(now - 1300000);
    meter.EndWork(now - 1200000);
    meter.BeginWork(now - 300000);
    meter.EndWork(now - 200000);
    g_testSteadySeconds = 1001;
    Cycle();
    std::vector<std::string> lines = LinesStartingWith("SyncMessageThread: mt:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("% net: 90%"), std::string::npos) << lines[0];
}

TEST_F(MessageThreadTest, TaskRemovedDuringTheWalkIsSkippedAndOneAddedIsCalled) {
    const size_t before = mt.TaskCount();
    auto remover = std::make_unique<CountingTask>();
    auto removed = std::make_unique<CountingTask>();
    std::unique_ptr<CountingTask> added;
    remover->onSecond = [&] {
        // removed stands after remover in the list, so it is gone before its turn comes. added
        // goes to the end and still gets its turn in this same walk.
        removed.reset();
        added = std::make_unique<CountingTask>();
    };
    g_testSteadySeconds = 1001;
    Cycle();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->seconds, 1);
    EXPECT_EQ(remover->seconds, 1);
    // Removed entry compacted away, the new one appended.
    EXPECT_EQ(mt.TaskCount(), before + 2);
    remover->onSecond = nullptr;
    remover.reset();
    added.reset();
}

TEST_F(MessageThreadTest, DestroyedTaskLeavesTheListAtTheNextWalk) {
    const size_t before = mt.TaskCount();
    {
        CountingTask task;
        EXPECT_EQ(mt.TaskCount(), before + 1);
    }
    // A pass compacts the list even when no new second has begun.
    mt.ProcessPending();
    EXPECT_EQ(mt.TaskCount(), before);
}

TEST_F(MessageThreadTest, TasksAreNotRegisteredOnceStopWasRequested) {
    { RunningThread running; }
    // The ended loop left the list empty and the stop request in force, so the task declared next
    // is turned away.
    EXPECT_EQ(mt.TaskCount(), 0u);
    CountingTask task;
    EXPECT_EQ(mt.TaskCount(), 0u);
    // Clearing the stop does not make up for the missed registration: the task exists, yet the
    // pass after it does not call it.
    mt.ClearStop();
    mt.ProcessPending();
    EXPECT_EQ(task.immediate, 0);
}

// Being lazy, it does nothing until the co-task walk first resumes it, and its one suspension
// spreads the two steps over two passes. The trace has to outlive the run.
CoTask::LazyTask TwoSteps(std::vector<std::string>* trace) {
    trace->push_back("step1");
    co_await std::suspend_always{};
    trace->push_back("step2");
}

TEST_F(MessageThreadTest, CoroutineTaskRegistersAndResumesOncePerCycle) {
    const size_t before = mt.CoTaskCount();
    std::vector<std::string> trace;
    {
        ScheduledBaseCoTask<CoTask::LazyTask> task([&](CoUtil::Scheduler&) { return TwoSteps(&trace); }, "co",
                                                   CoUtil::Scheduler{});
        EXPECT_EQ(mt.CoTaskCount(), before + 1);
        task.ForceRun("go");
        mt.ProcessPending();
        EXPECT_THAT(trace, ElementsAre("step1"));
        mt.ProcessPending();
        EXPECT_THAT(trace, ElementsAre("step1", "step2"));
        EXPECT_FALSE(task.IsActive());
    }
    mt.ProcessPending();
    EXPECT_EQ(mt.CoTaskCount(), before);
}

TEST(LoadLineTest, LoggedWhenNetworkOrBothCoreLoadsExceedHalf) {
    struct Case {
        double mt, mtb, net;
        bool logged;
    };
    // The rows fit two strict comparisons: net above 0.5, or mt plus mtb above 0.5. So 0.30 + 0.25
    // = 0.55 is logged, while exactly 0.5 in either is not.
    const Case cases[] = {
        {0.30, 0.25, 0.0, true}, {0.25, 0.25, 0.0, false}, {0.0, 0.0, 0.51, true},
        {0.0, 0.0, 0.5, false},  {1.0, 0.0, 0.0, true},    {0.0, 0.0, 0.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShouldLogLoad(c.mt, c.mtb, c.net), c.logged) << c.mt << " " << c.mtb << " " << c.net;
}

TEST(ProcessingStatsTest, StartsANewWindowWhenTheOldOneRanOut) {
    ProcessingStats stats(1000);
    EXPECT_EQ(stats.Read().average, 0u);
    stats.Add(10, 5000);  // first sample: new window
    EXPECT_EQ(stats.Read().average, 10u);
    stats.Add(30, 5500);
    EXPECT_EQ(stats.Read().average, 20u);
    EXPECT_EQ(stats.Read().maximum, 30u);
    stats.Add(20, 6000);  // exactly the window length: same window
    EXPECT_EQ(stats.Read().average, 20u);
    // 6001 - 5000 is more than the window of 1000, so the earlier samples are dropped and average
    // and maximum are both 5.
    stats.Add(5, 6001);
    EXPECT_EQ(stats.Read().average, 5u);
    EXPECT_EQ(stats.Read().maximum, 5u);
    stats.BeginMeasure(6400);
    // Adds 6407 - 6400 = 7 to the window begun at 6001: (5 + 7) / 2 = 6, with a maximum of 7.
    stats.EndMeasure(6407);
    EXPECT_EQ(stats.Read().average, 6u);
    EXPECT_EQ(stats.Read().maximum, 7u);
}

TEST(BinarySemaphoreTest, SignalsCoalesceAndWakeAWaiterOnAnotherThread) {
    BinarySemaphore semaphore;
    EXPECT_FALSE(semaphore.Wait(0));
    semaphore.Signal();
    // The second signal adds nothing to the first: one Wait(0) takes it and the next finds none.
    semaphore.Signal();
    EXPECT_TRUE(semaphore.IsSignalled());
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.IsSignalled());
    EXPECT_FALSE(semaphore.Wait(0));

    std::thread signaller([&] { semaphore.Signal(); });
    // The signal may come before the wait or during it; both have to give true, well within the
    // bound.
    EXPECT_TRUE(semaphore.Wait(60000));
    signaller.join();
}

// A signal racing the waiter's way into and out of its wait is never lost:
// each round the waiter sees the count move, at the latest after a wait.
TEST(BinarySemaphoreTest, NoSignalIsLostWhileTheWaiterComesAndGoes) {
    constexpr int kRounds = 20000;
    BinarySemaphore semaphore;
    std::atomic<int> count{0};
    std::thread signaller([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Stored before the signal, so a waiter let through by that signal sees the new count.
            count.store(i, std::memory_order_release);
            semaphore.Signal();
            // Now and then the waiter is let fall asleep first.
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int seen = 0;
    int timedOut = 0;
    while (seen < kRounds) {
        // Looking at the count before waiting can leave a signal unused. The next Wait then
        // returns at once with nothing new and the loop looks again, which costs a turn but is no
        // error.
        const int now = count.load(std::memory_order_acquire);
        if (now != seen) {
            seen = now;
            continue;
        }
        // A timeout counts as a lost signal only if the count has still not moved; a store made
        // just as the wait ran out is picked up at the next turn.
        if (!semaphore.Wait(10000) && count.load(std::memory_order_acquire) == seen) ++timedOut;
        if (timedOut != 0) break;
    }
    signaller.join();
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(seen, kRounds);
}

// ---- The running loop

TEST_F(MessageThreadTest, TasksFromSeveralThreadsRunOnMtInPostingOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    std::vector<std::pair<int, int>> ran;  // touched on "mt" only
    std::atomic<int> done{0};
    std::atomic<int> offThread{0};
    std::atomic<int> unlocked{0};
    {
        RunningThread running;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    // t and i are copied because the task may run after the posting loop has moved
                    // on. The containers and counters are taken by reference and outlive the loop
                    // thread.
                    mt.PostTask([&, t, i] {
                        if (!IsMessageThread()) ++offThread;
                        if (!CoreLock::IsHeldByCurrentThread()) ++unlocked;
                        ran.emplace_back(t, i);
                        ++done;
                    });
                }
            });
        }
        for (auto& p : posters) p.join();
        // Has to be waited for before the block ends, because stopping discards what is still
        // queued.
        EXPECT_TRUE(WaitUntil([&] { return done.load() == kThreads * kPerThread; }));
    }
    EXPECT_EQ(offThread.load(), 0);
    EXPECT_EQ(unlocked.load(), 0);
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : ran) {
        // Posts of different threads may mix freely, but the indices of one thread have to come as
        // 0, 1, 2 and so on.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST_F(MessageThreadTest, AfterStopPostsAreRefusedAndMessagesDeleted) {
    { RunningThread running; }
    EXPECT_TRUE(mt.IsStopped());
    EXPECT_FALSE(mt.IsRunning());

    std::function<void()> fn = [] {};
    // PostTask takes the function out of its argument only when it accepts it, so a refused caller
    // can still use it.
    EXPECT_FALSE(mt.PostTask(std::move(fn)));
    EXPECT_TRUE(static_cast<bool>(fn));  // left with the caller

    struct Probe : SyncThreadMessage {
        bool* deleted;
        explicit Probe(bool* d) : deleted(d) {}
        ~Probe() override { *deleted = true; }
        void Process() override {}
    };
    bool deleted = false;
    // AddMessage takes over the pointer in either case and deletes the message on refusal, so the
    // caller must not touch it afterwards.
    EXPECT_FALSE(mt.AddMessage(new Probe(&deleted)));
    EXPECT_TRUE(deleted);

    // Nothing will ever run it: the waiter learns so instead of hanging.
    std::future<int> result = mt.RunAsync<int>([] { return 1; });
    // The refused task was destroyed together with its promise, which the future reports as a
    // broken promise.
    EXPECT_THROW(result.get(), std::future_error);

    bool dropped = true;
    RunInMessageThread([&] { dropped = false; });
    EXPECT_TRUE(dropped);
}

TEST_F(MessageThreadTest, StopDiscardsWhatIsStillQueuedAndBreaksAsyncPromises) {
    std::future<int> pending;
    {
        RunningThread running;
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::atomic<bool> blocking{false};
        // Keeps the loop inside this task until the gate opens, so what is posted next is still
        // queued when the stop comes.
        mt.PostTask([&] {
            blocking = true;
            gate.wait();
        });
        ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
        pending = mt.RunAsync<int>([] { return 7; });
        // The stop request lands while the loop is busy; the queued task is
        // discarded when the loop ends.
        std::thread stopper([&] { running.Stop(); });
        // Without this wait the gate could open before the stop request lands, and the loop might
        // run the queued task after all.
        ASSERT_TRUE(WaitUntil([&] { return mt.IsStopRequested(); }));
        release.set_value();
        stopper.join();
    }
    EXPECT_THROW(pending.get(), std::future_error);
}

TEST_F(MessageThreadTest, WhatARefusedPostLeavesWaitsForTheTaskStillRunning) {
    // A pipe closed while the loop stops may be in a delivery of the loop's
    // last cycle: it goes only once that has ended.
    std::atomic<bool> taskDone{false};
    std::atomic<bool> ranAfterTask{false};
    std::atomic<bool> ranOnLoop{false};
    {
        RunningThread running;
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::atomic<bool> blocking{false};
        mt.PostTask([&] {
            blocking = true;
            gate.wait();
            // Leaves time between the gate and the end of the task: a callback run too early would
            // find taskDone still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            taskDone = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
        std::thread stopper([&] { running.Stop(); });
        ASSERT_TRUE(WaitUntil([&] { return mt.IsStopRequested(); }));
        EXPECT_FALSE(mt.PostTask([] {}));
        // Handed over while the loop's last task is blocked, so running it now would be too early.
        // It follows that task, still on the loop's own thread.
        mt.RunAfterLoop([&] {
            ranAfterTask = taskDone.load();
            ranOnLoop = IsMessageThread();
        });
        release.set_value();
        stopper.join();
    }
    EXPECT_TRUE(ranAfterTask);
    EXPECT_TRUE(ranOnLoop);
    // Once the loop has ended it runs at once.
    bool now = false;
    mt.RunAfterLoop([&] { now = true; });
    EXPECT_TRUE(now);
}

TEST_F(MessageThreadTest, RunAsyncReturnsTheValueOrTheException) {
    RunningThread running;
    std::future<int> value = mt.RunAsync<int>([] {
        EXPECT_TRUE(IsMessageThread());
        return 42;
    });
    ASSERT_EQ(value.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(value.get(), 42);
    // The return type is spelled out because a lambda that does nothing but throw would otherwise
    // return void.
    std::future<std::string> failing = mt.RunAsync<std::string>([]() -> std::string { throw std::runtime_error("no"); });
    ASSERT_EQ(failing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST_F(MessageThreadTest, RunInMessageThreadRunsInlineOnlyOnMtAndPostsFromAnyOtherThread) {
    RunningThread running;
    const uint64_t loop = mt.GetLoopThread();

    // Holding the core lock is not being on the core thread: the work goes
    // to "mt" either way.
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "under the core lock" : "unlocked");
        std::atomic<uint64_t> ranOn{0};
        std::thread other([&] {
            // In the locked round the guard lasts until this thread ends. The posted work needs
            // the core lock too, so the test joins the thread first and waits for the result
            // after.
            std::unique_ptr<CoreLockGuard> lock = locked ? std::make_unique<CoreLockGuard>() : nullptr;
            EXPECT_FALSE(OnCoreThread());
            EXPECT_TRUE(RunInMessageThread([&] { ranOn = CoreLock::CurrentThreadId(); }));
        });
        other.join();
        EXPECT_TRUE(WaitUntil([&] { return ranOn.load() != 0; }));
        EXPECT_EQ(ranOn.load(), loop);
    }

    // On "mt" itself the function runs at once, inside the calling task.
    std::vector<std::string> trace;
    running.RunAndWait([&] {
        EXPECT_TRUE(OnCoreThread());
        // Had it been posted, it would run in a later pass, after outer was recorded.
        RunInMessageThread([&] { trace.push_back("inner"); });
        trace.push_back("outer");
    });
    EXPECT_THAT(trace, ElementsAre("inner", "outer"));
}

// Tells from its destructor whether core work ran at once there.
class RemovalRunningCoreWork : public RemoveNextMtCycle {
public:
    explicit RemovalRunningCoreWork(std::vector<std::string>* trace) : trace_(trace) {}
    ~RemovalRunningCoreWork() override {
        // Copies the pointer rather than capturing this: were the work queued instead of run at
        // once, it would outlive the object.
        RunInMessageThread([trace = trace_] { trace->push_back("inner"); });
        trace_->push_back("outer");
    }

private:
    std::vector<std::string>* trace_;
};

TEST_F(MessageThreadTest, WithoutARunningLoopTheThreadRunningACycleRunsCoreWork) {
    // Before the start the core lock holder's work is queued for the loop;
    // a cycle the test thread runs is the core thread for its length.
    std::vector<std::string> trace;
    {
        CoreLockGuard lock;
        EXPECT_FALSE(OnCoreThread());
        // True means accepted, not done: the trace stays empty until a cycle takes the work from
        // the queue.
        EXPECT_TRUE(RunInMessageThread([&] { trace.push_back("queued"); }));
    }
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(mt.QueuedTaskCount(), 1u);
    mt.PostTask([&] {
        EXPECT_TRUE(OnCoreThread());
        RunInMessageThread([&] { trace.push_back("inner"); });
        trace.push_back("outer");
    });
    Cycle();
    EXPECT_THAT(trace, ElementsAre("queued", "inner", "outer"));
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);
    EXPECT_FALSE(OnCoreThread()) << "only for the cycle's length";

    // After the end posts are refused, yet the shutdown's own passes still
    // run what their removals and co-tasks hand to the core thread.
    { RunningThread running; }
    trace.clear();
    {
        CoreLockGuard lock;
        EXPECT_FALSE(RunInMessageThread([&] { trace.push_back("refused"); }));
        // The next pass deletes the removal, and it is its destructor that hands in the core work,
        // inside that pass.
        RemoveNextMtCycle::ScheduleRemove(new RemovalRunningCoreWork(&trace));
    }
    mt.ProcessPending();
    // inner before outer shows that the work ran inline although posts are refused by now; the
    // refused function has left no trace.
    EXPECT_THAT(trace, ElementsAre("inner", "outer"));
}

TEST_F(MessageThreadTest, RunInMessageThreadRefusedWhileStoppingLetsGoOfTheTask) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> blocking{false};
    // Moved into the closure below, which becomes the sole owner, so the weak pointer tells when
    // that closure is gone.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    bool posted = true;
    bool ran = false;
    {
        RunningThread running;
        mt.PostTask([&] {
            blocking = true;
            gate.wait();
        });
        ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
        std::thread stopper([&] { running.Stop(); });
        ASSERT_TRUE(WaitUntil([&] { return mt.IsStopRequested(); }));
        // The loop still runs (its last task), so this thread posts and is refused.
        posted = RunInMessageThread([&ran, held = std::move(held)] { ran = *held == 7; });
        // Checked while the loop is still blocked in its last task, so the closure must have been
        // destroyed by the refused call itself and not by the shutdown.
        EXPECT_TRUE(watch.expired()) << "a refused task keeps nothing alive";
        release.set_value();
        stopper.join();
    }
    EXPECT_FALSE(posted);
    EXPECT_FALSE(ran);
}

TEST_F(MessageThreadTest, IsMessageThreadIsFalseAfterTheLoopEnded) {
    { RunningThread running; }
    EXPECT_EQ(mt.GetLoopThread(), 0u);
    // A new thread may get the old thread's identifier.
    PosixThread thread;
    std::atomic<int> answer{-1};
    StartThreadWithFunction(thread, [&] { answer = IsMessageThread() ? 1 : 0; });
    thread.Join();
    // The loop's id went back to 0 at its end, so a reused id matches nothing. An answer of -1
    // would mean that the thread did not run at all.
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(IsMessageThread());
}

TEST_F(MessageThreadTest, LoopRunsHooksInOrderAndLogsStartAndStop) {
    std::vector<std::string> trace;
    std::mutex traceMutex;
    auto add = [&](const char* what) {
        // The hooks run on other threads than the one that reads the trace at the end, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> lock(traceMutex);
        trace.push_back(what);
    };
    CoreHooks::SetSecondsTick([&] { add("seconds"); });
    CoreHooks::SetStopWorkerPool([&] { add("stop-pool"); });
    // Each cycle hands the profiler one sample of the core thread's kind.
    const uint8_t profiling = g_coreSettings.profiler_enabled;
    // The setting and the sample queue are shared by the process: older samples are thrown out
    // before the run, and after the loop has ended the setting is restored and the queue emptied
    // again.
    g_coreSettings.profiler_enabled = 1;
    Profiler::Get()->TakeQueue();
    auto context = std::make_shared<RunContext>();
    // A resolver but no pools, which the ids in the last log check reflect: -1 for both pools and
    // 0 for the resolver's queue.
    context->dnsResolver = std::make_shared<DnsResolver>();
    {
        RunningThread running(context);
        running.RunAndWait([] {});
        EXPECT_TRUE(WaitUntil([&] {
            for (const std::shared_ptr<ProfilerMessage>& sample : Profiler::Get()->TakeQueue())
                if (sample->kind == 16 && sample->end >= sample->start) return true;
            return false;
        }));
    }
    g_coreSettings.profiler_enabled = profiling;
    Profiler::Get()->TakeQueue();
    std::lock_guard<std::mutex> lock(traceMutex);
    EXPECT_THAT(trace, ElementsAre("seconds", "stop-pool"));
    std::vector<std::string> lines = TakeNewLogTexts();
    auto has = [&](const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("message thread start"));
    EXPECT_TRUE(has("message thread stop"));
    EXPECT_TRUE(has("diskioQueueId=-1 _workerQueueID=-1 _dnsQueueID=0"));
}

TEST_F(MessageThreadTest, BlockingRequestFlagReportsChanges) {
    EXPECT_FALSE(mt.IsInBlockingRequest());
    // The return value tells whether the flag changed, so setting it twice gives true and then
    // false.
    EXPECT_TRUE(mt.SetBlockingRequest(true));
    EXPECT_FALSE(mt.SetBlockingRequest(true));
    EXPECT_TRUE(mt.IsInBlockingRequest());
    EXPECT_TRUE(mt.SetBlockingRequest(false));
    EXPECT_FALSE(mt.IsInBlockingRequest());
}

// ---- Completion queues

class MarkJob : public Worker::Job {
public:
    explicit MarkJob(std::atomic<int>* onMt) : onMt_(onMt) {}
    bool Perform() override { return true; }
    bool Complete() override {
        // Counts only under the right conditions: a job completed on another thread or without the
        // lock leaves the count short, and the wait in the test runs out.
        if (IsMessageThread() && CoreLock::IsHeldByCurrentThread()) ++*onMt_;
        return true;
    }

private:
    std::atomic<int>* onMt_;
};

TEST_F(MessageThreadTest, FinishedJobsOfThePoolsAndTheResolverCompleteOnMt) {
    auto workers = std::make_shared<WorkerPool>("workers", 1, false);
    auto diskIo = std::make_shared<WorkerPool>("diskio", 1, false);
    auto context = std::make_shared<RunContext>(diskIo, workers);
    context->dnsResolver = std::make_shared<DnsResolver>();
    std::atomic<int> onMt{0};
    {
        RunningThread running(context);
        // The running loop has given the pool and the resolver their completion queues; the jobs
        // below depend on these ids.
        EXPECT_GE(workers->GetDefaultCompletionQueue(), 0);
        EXPECT_GE(context->dnsResolver->GetDefaultQueue(), 0);

        std::atomic<int> completions{0};
        // The first function is the work for the pool's thread, the second the completion, which
        // has to come back to the loop.
        workers->RunAsync([] {},
                          [&] {
                              if (IsMessageThread()) ++completions;
                          });
        EXPECT_TRUE(WaitUntil([&] { return completions.load() == 1; }));

        // Jobs finishing on other threads wake the loop through the queue callbacks.
        std::thread resolverThread([&] {
            std::unique_ptr<Worker::Job> job = std::make_unique<MarkJob>(&onMt);
            // Marks the job for the loop's queue by hand, then hands it over from a thread that is
            // neither the loop nor a pool's, as a finished lookup would be.
            job->SetCompletionQueue(context->dnsResolver->GetDefaultQueue());
            context->dnsResolver->Complete(job);
        });
        resolverThread.join();
        EXPECT_TRUE(WaitUntil([&] { return onMt.load() == 1; }));

        std::unique_ptr<Worker::Job> diskJob = std::make_unique<MarkJob>(&onMt);
        diskIo->QueueJob(diskJob, mt.GetDiskIoQueueId());
        EXPECT_TRUE(WaitUntil([&] { return onMt.load() == 2; }));
    }
    workers->Stop();
    diskIo->Stop();
}

// A numeric lookup completes on "mt", or on the resolver's worker while "mt"
// is inside a blocking request and would not drain its queue.
TEST_F(MessageThreadTest, ResolverCompletesOnTheWorkerWhileMtIsInABlockingRequest) {
    auto context = std::make_shared<RunContext>();
    context->dnsResolver = std::make_shared<DnsResolver>();
    RunningThread running(context);
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking);
        // Sets the flag alone; the loop itself goes on running. A completion off the loop in the
        // second round therefore shows that the resolver goes by the flag.
        mt.SetBlockingRequest(blocking);
        std::atomic<int> where{-1};
        auto request = std::make_shared<DnsRequest>("127.0.0.1", 3838, [&](DnsRequest* done) {
            EXPECT_EQ(done->error, 0);
            where = IsMessageThread() ? 1 : 0;
        });
        context->dnsResolver->Resolve(request);
        // The callback writes to a local of this round, so the round must not end before it has
        // run.
        EXPECT_TRUE(WaitUntil([&] { return where.load() != -1; }));
        EXPECT_EQ(where.load(), blocking ? 0 : 1);
    }
    mt.SetBlockingRequest(false);
}

}  // namespace

// ---- Unexpected-errors watcher of the loop

class LongTaskWatcherTest : public MessageThreadFixture {
protected:
    static void Arm(const char* value) {
        if (value) ::setenv("ORVANTI_SYNC_UNEXPECTED_ERRORS", value, 1);
        else ::unsetenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
        // Reads the variable again, so the new value holds for the loops started after this call.
        UnexpectedErrors::Init();
    }
    void TearDown() override {
        // Disarmed before the base class tears down, so the setting does not reach later tests.
        Arm(nullptr);
        MessageThreadFixture::TearDown();
    }
    static void (*Usr2Handler())(int) {
        struct sigaction current {};
        // With a null new action sigaction reports the current one and changes nothing.
        sigaction(SIGUSR2, nullptr, &current);
        return current.sa_handler;
    }
};

TEST_F(LongTaskWatcherTest, LogsTheArmedListAlsoWhenUnset) {
    // Names are matched without regard to case and parted by spaces or commas, and a repeated name
    // is listed twice. A leading minus turns the list round: the names not given are armed, and
    // tunnel, named both ways, stays out.
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {nullptr, "Unexpected errors: will fail on: "},
        {"tunnel tunnel", "Unexpected errors: will fail on: Tunnel, Tunnel"},
        {"-tunnel,tunnel",
         "Unexpected errors: will fail on: BencodingDecode, Compression, Encryption, PieceChecksum, "
         "TorrentTimeout, HTTPIncompleteResponse, MTLongTask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        TakeNewLogTexts();
        Arm(c.value);
        EXPECT_THAT(LinesStartingWith("Unexpected errors: will fail on:"), ElementsAre(c.line));
    }
}

TEST_F(LongTaskWatcherTest, LongPassEndsTheProcessOnlyWhenArmed) {
    // Runs the child from a fresh start of the test binary instead of a bare fork, which matters
    // here because the loop brings threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto longPass = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

    // Not armed (or armed for other names): no watcher, SIGUSR2 keeps its default.
    for (const char* value : {static_cast<const char*>(nullptr), "-mtlongtask"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        Arm(value);
        RunningThread running;
        // Getting past this line is part of the check: the same 200 ms pass ends the process
        // below, where the name is armed.
        running.RunAndWait(longPass);
        EXPECT_EQ(Usr2Handler(), SIG_DFL);
    }

    EXPECT_DEATH(
        {
            Arm("MTLongTask");
            RunningThread running;
            running.RunAndWait(longPass);
        },
        "");
}

// Quick passes and the loop's waits, however long, are no stuck pass.
TEST_F(LongTaskWatcherTest, ArmedWatcherLetsShortPassesAndWaitsBe) {
    Arm("mtlongtask");
    {
        RunningThread running;
        for (int i = 0; i < 5; ++i) {
            // Five passes of 10 ms with 150 ms of waiting after each: neither their sum nor one of
            // the waits may be taken for a long pass.
            running.RunAndWait([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    EXPECT_NE(Usr2Handler(), SIG_DFL);
    // The loop's end joined the watcher: a second loop may start its own.
    { RunningThread again; }
    // The handler stays installed after the loops have ended, as the check above shows, so the
    // default is put back for tests that expect it.
    signal(SIGUSR2, SIG_DFL);
}

// A fine timer added from another thread fires on "mt" at its period, far
// more often than the idle loop's long wait would allow, and a released one
// fires no more.
TEST_F(MessageThreadTest, FineTimersFireAtTheirPeriodOnAnIdleLoop) {
    std::atomic<int> fired{0};
    std::atomic<int> offThread{0};
    RunningThread running;
    std::shared_ptr<FineThreadTimer> timer;
    {
        CoreLockGuard lock;
        // Added under the core lock, which the loop also holds while it runs timer callbacks.
        timer = mt.AddFineTimer(std::make_shared<FineThreadTimer>(
            [&] {
                if (!IsMessageThread() || !CoreLock::IsHeldByCurrentThread()) ++offThread;
                ++fired;
            },
            20, 20));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 10; }));
    // Ten periods of 20 ms; the idle wait alone (500 ms) would take seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    {
        CoreLockGuard lock;
        // Callbacks run with the core lock held, so none is under way while the timer is let go
        // here.
        timer.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read after a pause of 100 ms. In the 200 ms that follow, a timer still alive would fire
    // about ten times.
    const int after = fired.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fired.load(), after);
    EXPECT_EQ(offThread.load(), 0);
}
