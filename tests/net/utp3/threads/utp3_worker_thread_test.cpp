/*
 * Checks how uTP3 threads are woken, counted, chosen and paced. The lowest layer is a wake pipe
 * that folds repeated wakes into one pending byte until a waiter takes it. The send signal builds
 * on such a channel and adds counts of posts and wake-ups, and the active-thread table picks which
 * signals to use from the packet load. The thread tests use the same wake path, first by calling
 * the timed wait directly, then through a full start, stop and join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "net/utp3/threads/Utp3Thread.h"
#include "net/utp3/threads/Utp3WakePipe.h"

namespace {

using Utp3Test::MonotonicMicros;

// A kind whose loop only waits for its stop flag, counting its passes.
struct U3tIdleKind {
    // Not owned: the tests declare the counter before the thread, so it is destroyed after it.
    std::atomic<int>* passes;
    void Run(Utp3::ThreadBase& self)
    {
        while (!self.stopping()) {
            // Counted before the wait, so a count of 1 shows that the loop was entered, not that
            // it already sleeps.
            passes->fetch_add(1);
            self.channel().Wait(-1);
        }
    }
};

Utp3::TimeSource U3tClock()
{
    // The same clock the tests read for their start times, so deadlines and measured times compare
    // directly.
    return [] { return MonotonicMicros(); };
}

TEST(Utp3WakePipe, WakesInARowLeaveOneByte)
{
    Utp3::WakePipe pipe;
    EXPECT_TRUE(pipe.Wake());
    EXPECT_FALSE(pipe.Wake());
    EXPECT_FALSE(pipe.Wake());
    EXPECT_EQ(pipe.BytesPending(), 1);
    // A zero timeout only polls; taking the byte also clears the flag that made the two later
    // wakes return false.
    EXPECT_TRUE(pipe.Wait(0));
    EXPECT_EQ(pipe.BytesPending(), 0);
    EXPECT_FALSE(pipe.pending());
    // After the waiter cleared the flag, the next wake writes again.
    EXPECT_TRUE(pipe.Wake());
    EXPECT_EQ(pipe.BytesPending(), 1);
    pipe.Drain();
    EXPECT_FALSE(pipe.Wait(0));
}

TEST(Utp3WakePipe, ManyWakersOneWaiterLoseNoWakeUp)
{
    Utp3::WakePipe pipe;
    std::atomic<int> produced{0};
    std::vector<std::thread> wakers;
    for (int w = 0; w < 4; ++w)
        wakers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The item must be counted before the wake. In the other order the waiter could
                // use up the wake, read the old count and then sleep with no byte left to announce
                // the item.
                produced.fetch_add(1);
                pipe.Wake();
            }
        });
    int seen = 0;
    // Every item made before a wake is seen by a wait that follows it.
    while (seen < 8000) {
        const int now = produced.load();
        if (now == seen) {
            // A wait may also end for items already counted, so the loop reads the count again
            // instead of adding one per wake-up.
            ASSERT_TRUE(pipe.Wait(5000)) << "a wake-up was lost at " << seen;
            continue;
        }
        seen = now;
    }
    for (auto& t : wakers) t.join();
    // The loop ends on the count, not on a wait, so the last wake's byte may still be in the pipe.
    EXPECT_LE(pipe.BytesPending(), 1);
}

TEST(Utp3SendThreadSignal, PostsCountAndPrintClears)
{
    Utp3::SendThreadSignal signal;
    signal.Post();
    signal.Post();
    signal.CountWakeup();
    EXPECT_EQ(signal.channel.BytesPending(), 1);
    std::ostringstream first, second;
    signal.PrintStats(first);
    // One counted wake-up over two posts; printing resets both numbers.
    EXPECT_EQ(first.str(), "i/p 1/2");
    signal.PrintStats(second);
    EXPECT_EQ(second.str(), "i/p 0/0");
}

TEST(Utp3ActiveSendThreads, TenAreSteeredElevenRefused)
{
    std::vector<Utp3::SendThreadSignal> signals(11);
    std::vector<Utp3::SendThreadSignal*> pointers;
    for (auto& s : signals) pointers.push_back(&s);
    for (uint32_t n : {0u, 1u, 10u}) {
        Utp3::ActiveSendThreads active(pointers.data(), n);
        EXPECT_EQ(active.count(), n);
        // One thread counts as active even when the table was built with none.
        EXPECT_EQ(active.active(), 1u);
        EXPECT_EQ(active.activeThread(0), 0u);
    }
    try {
        Utp3::ActiveSendThreads active(pointers.data(), 11);
        FAIL() << "eleven send threads accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ActiveSendThreads() too many threads");
    }
}

// The summed rate sizes the active send threads; the active ones are always
// threads 0 to n - 1.
TEST(Utp3ActiveSendThreads, CountFollowsTheSummedRate)
{
    struct Case {
        double rate;  // packets per second over all sockets
        uint32_t speedPerWorker, maxSendThreads, expected;
    };
    // The load passed on is the rate plus 1: 200998 gives 200999 and one thread, 200999 gives
    // 201000 and two, 401000 gives 401001 and three. Higher loads stop at the maximum, and a speed
    // of 0 per worker yields the maximum itself, here 4.
    const Case cases[] = {
        {0, 200, 2, 1},         {200998, 200, 2, 1},   {200999, 200, 2, 2}, {10000000, 200, 2, 2},
        {10000000, 200, 1, 1},  {10000000, 200, 10, 10}, {401000, 200, 10, 3}, {10000000, 0, 4, 4},
    };
    std::vector<Utp3::SendThreadSignal> signals(10);
    std::vector<Utp3::SendThreadSignal*> pointers;
    for (auto& s : signals) pointers.push_back(&s);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " pkt/s, " << c.speedPerWorker << " per worker, max "
                                        << c.maxSendThreads);
        const uint32_t n = Utp3::SendThreadsForLoad(1.0 + c.rate, c.speedPerWorker, c.maxSendThreads);
        EXPECT_EQ(n, c.expected);
        Utp3::ActiveSendThreads active(pointers.data(), c.maxSendThreads);
        active.Update(77, n);
        EXPECT_EQ(active.lastUpdate(), 77);
        // Fatal on a mismatch, because the loop below uses this count to index the pointers.
        ASSERT_EQ(active.active(), c.expected);
        for (uint32_t i = 0; i < active.active(); ++i) {
            EXPECT_EQ(active.activeThread(i), i);
            EXPECT_EQ(&active.activeSignal(i), pointers[i]);
        }
    }
}

// WaitUntil paces a pass to at least 1 ms from the given time, waits for a
// deadline, and a wake-up ends the wait early (after that first millisecond).
TEST(Utp3Thread, WaitUntilPacing)
{
    struct Case {
        const char* name;
        int64_t deadlineFromNowUs;
        bool hasDeadline;
        bool wakeBefore;     // a byte pending when the wait starts
        int wakeAfterMs;     // another thread wakes after this; -1: nobody
        // For the woken rows this is only the 1 ms floor, not the expected wake time.
        int64_t atLeastUs;
    };
    const Case cases[] = {
        {"deadline 3 ms ahead", 3000, true, false, -1, 3000},
        {"deadline 5 ms ahead", 5000, true, false, -1, 5000},
        {"deadline in the past", -50000, true, false, -1, 1000},
        {"deadline now, already woken", 0, true, true, -1, 1000},
        {"no deadline, woken later", 0, false, false, 20, 1000},
        {"no deadline, already woken", 0, false, true, -1, 1000},
        {"far deadline, woken", 60000000, true, false, 5, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> passes{0};
        // Never started: the wait runs on the test's own thread, so no handler is needed.
        Utp3::Thread<U3tIdleKind> t(nullptr, U3tClock(), nullptr, nullptr, U3tIdleKind{&passes});
        if (c.wakeBefore) t.Wake();
        std::thread waker;
        if (c.wakeAfterMs >= 0)
            waker = std::thread([&t, ms = c.wakeAfterMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                t.Wake();
            });
        // Read after the waker was launched, so part of its delay may already have passed.
        const int64_t start = MonotonicMicros();
        t.WaitUntil(start + c.deadlineFromNowUs, c.hasDeadline, start);
        const int64_t took = MonotonicMicros() - start;
        // The waker holds a reference to the thread object and must end before that goes out of
        // scope.
        if (waker.joinable()) waker.join();
        EXPECT_GE(took, c.atLeastUs);
        // Only the far deadline tells a wake-up from the deadline.
        EXPECT_LT(took, 30000000);
        // Even when the deadline has already come, the wait must take the pending wake, or the
        // next pass would end early.
        EXPECT_FALSE(t.channel().pending());
    }
}

TEST(Utp3Thread, StartStopJoinThroughTheHandler)
{
    // Declared before the thread, so it outlives the thread that reports to it.
    Utp3Test::LoopbackCtxHandler handler;
    std::atomic<int> passes{0};
    Utp3::Thread<U3tIdleKind> t(nullptr, U3tClock(), &handler, nullptr, U3tIdleKind{&passes});
    EXPECT_FALSE(t.started());
    t.Start();
    EXPECT_TRUE(t.started());
    EXPECT_TRUE(t.running());
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return passes.load() >= 1; }));
    // Works whether the loop already sleeps or is just about to: the byte stays pending until a
    // wait takes it.
    t.Wake();
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return passes.load() >= 2; }));
    // The loop may be in a wait without a time limit and no wake follows here, so the join relies
    // on the stop request to end that wait.
    t.RequestStop();
    t.Join();
    EXPECT_FALSE(t.running());
    EXPECT_EQ(handler.joined.load(), 1u);
    EXPECT_EQ(handler.RunningThreads(), 0u);
    // A second join has nothing to do.
    t.Join();
    EXPECT_EQ(handler.joined.load(), 1u);
}

}  // namespace
