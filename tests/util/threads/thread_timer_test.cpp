#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"
#include "util/threads/ThreadTimer.h"

namespace {

// Far beyond any reading of the test process's clocks.
constexpr int64_t kLater = int64_t{1} << 50;

// ---- Timers driven with explicit times ----

TEST(ThreadTimer, OneShotFiresOnceThenStaysRegisteredButDisarmed) {
    ThreadTimerList list;
    int fired = 0;
    auto t = list.Add(std::make_shared<FineThreadTimer>([&] { ++fired; }, 50, 0));
    const int64_t due = t->due;
    EXPECT_EQ(t->delay, 50);

    list.RunDue(due - 1);
    EXPECT_EQ(fired, 0);
    list.RunDue(due);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(t->due, 0);
    list.RunDue(kLater);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(list.Count(), 1u);

    t->RescheduleMillis(5);
    EXPECT_GE(t->due, due - 50 + 5);
    list.RunDue(kLater);
    EXPECT_EQ(fired, 2);
}

// A loop sleeps until the first pass that fires an armed timer: never past
// it (a timer armed for now waits a tick, not a whole poll), never before
// the 10 ms since the last pass are over (it would wake to do nothing).
TEST(ThreadTimer, FineWaitEndsAtThePassThatFiresTheFirstArmedTimer) {
    struct Case {
        const char* what;
        std::vector<int64_t> dues;  // 0: disarmed
        int64_t now;
        int64_t wait;
    };
    // The last pass ran at 1000, so the next may run at 1010.
    const Case cases[] = {
        {"nothing registered", {}, 1000, 100},
        {"only disarmed timers", {0, 0}, 1000, 100},
        {"due now, within the tick", {1000}, 1003, 7},
        {"overdue, the tick over", {990}, 1020, 0},
        {"due after the tick", {1040, 1500}, 1004, 36},
        {"the earliest of several", {1500, 1060, 0}, 1000, 60},
        {"beyond the ceiling", {5000}, 1000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadTimerList list;
        list.RunDue(1000);
        std::vector<std::shared_ptr<FineThreadTimer>> timers;
        for (int64_t due : c.dues) {
            timers.push_back(list.Add(std::make_shared<FineThreadTimer>([] {}, 0, 0)));
            timers.back()->due = due;
        }
        EXPECT_EQ(list.FineWaitMillis(c.now, 100), c.wait);
    }
    // A released timer no longer shortens the wait.
    ThreadTimerList list;
    list.RunDue(1000);
    auto held = list.Add(std::make_shared<FineThreadTimer>([] {}, 0, 0));
    held->due = 1020;
    EXPECT_EQ(list.FineWaitMillis(1000, 100), 20);
    held.reset();
    EXPECT_EQ(list.FineWaitMillis(1000, 100), 100);
}

TEST(ThreadTimer, OneShotCallbackMayRearmItself) {
    ThreadTimerList list;
    int fired = 0;
    std::shared_ptr<FineThreadTimer> t = std::make_shared<FineThreadTimer>(0, 0);
    t->callback = [&] {
        if (++fired == 1) t->SetDue(100, 1000);
    };
    list.Add(t);
    t->SetDue(0, 500);
    list.RunDue(500);
    EXPECT_EQ(t->due, 1100);
    list.RunDue(1099);
    EXPECT_EQ(fired, 1);
    list.RunDue(1100);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(t->due, 0);
    t->callback = nullptr;  // drop the self-reference
}

TEST(ThreadTimer, PeriodicTimerKeepsItsPeriodOnTheTickGridAndSkipsMissedPeriods) {
    for (int64_t step : {1, 7, 10}) {
        SCOPED_TRACE(step);
        ThreadTimerList list;
        std::vector<int64_t> fires;
        int64_t now = 0;
        auto t = list.Add(std::make_shared<FineThreadTimer>([&] { fires.push_back(now); }, 100, 1000));
        const int64_t start = t->due - 100 - 3;
        for (now = start; now < start + 5000; now += step) list.RunDue(now);
        ASSERT_EQ(fires.size(), 5u);
        for (size_t i = 1; i < fires.size(); ++i) {
            EXPECT_GE(fires[i] - fires[i - 1], 1000);
            EXPECT_LT(fires[i] - fires[i - 1], 1000 + step);
        }
        // A long stall: one call, and the next due counts from now.
        fires.clear();
        now += 60000;
        list.RunDue(now);
        EXPECT_EQ(fires.size(), 1u);
        EXPECT_EQ(t->due, now + 1000);
    }
}

TEST(ThreadTimerList, ForgetsReleasedTimersWithoutFiringThem) {
    ThreadTimerList list;
    int fired = 0;
    auto t = list.Add(std::make_shared<FineThreadTimer>([&] { ++fired; }, 0, 10));
    EXPECT_EQ(list.Count(), 1u);
    t.reset();
    EXPECT_EQ(list.Count(), 1u);  // forgotten only at the next pass
    list.RunDue(kLater);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(ThreadTimerList, FiresDueTimersInRegistrationOrder) {
    ThreadTimerList list;
    std::string order;
    std::vector<std::shared_ptr<FineThreadTimer>> keep;
    struct Registration {
        char name;
        int64_t due;
    } registrations[] = {{'a', 300}, {'b', 100}, {'c', 900}, {'d', 200}};
    for (const Registration& s : registrations) {
        auto t = list.Add(std::make_shared<FineThreadTimer>([&order, n = s.name] { order += n; }, 0, 0));
        t->due = s.due;
        keep.push_back(t);
    }
    list.RunDue(500);  // 'c' is not due yet
    EXPECT_EQ(order, "abd");
    list.RunDue(900);
    EXPECT_EQ(order, "abdc");
}

TEST(ThreadTimerList, TimerAddedByACallbackWaitsForTheNextPass) {
    ThreadTimerList list;
    int added = 0;
    std::shared_ptr<FineThreadTimer> late;
    auto first = list.Add(std::make_shared<FineThreadTimer>(
        [&] { late = list.Add(std::make_shared<FineThreadTimer>([&] { ++added; }, 0, 0)); }, 0, 0));
    list.RunDue(kLater);
    ASSERT_TRUE(late);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(list.Count(), 2u);
    list.RunDue(kLater);
    EXPECT_EQ(added, 1);
}

TEST(ThreadTimerList, CallbackMayReleaseItsOwnAndOtherTimers) {
    ThreadTimerList list;
    int laterFired = 0;
    std::shared_ptr<FineThreadTimer> self;
    std::shared_ptr<FineThreadTimer> other;
    self = list.Add(std::make_shared<FineThreadTimer>(
        [&] {
            other.reset();
            self.reset();  // the list still holds it for the rest of this call
        },
        0, 0));
    other = list.Add(std::make_shared<FineThreadTimer>([&] { ++laterFired; }, 0, 0));
    list.RunDue(kLater);
    EXPECT_EQ(laterFired, 0);
    EXPECT_EQ(list.Count(), 1u);  // the released one was alive during this pass
    list.RunDue(kLater);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(ThreadTimerList, EmptyCallbackThrowsAndKeepsEveryRegistration) {
    ThreadTimerList list;
    int before = 0, after = 0;
    auto a = list.Add(std::make_shared<FineThreadTimer>([&] { ++before; }, 0, 0));
    auto empty = list.Add(std::make_shared<FineThreadTimer>(0, 0));
    auto b = list.Add(std::make_shared<FineThreadTimer>([&] { ++after; }, 0, 0));
    EXPECT_THROW(list.RunDue(kLater), std::bad_function_call);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(list.Count(), 3u);
    list.RunDue(kLater);  // the empty one disarmed itself before the call
    EXPECT_EQ(after, 1);
    EXPECT_EQ(list.Count(), 3u);
}

TEST(ThreadTimerDeathTest, WrongResolutionRescheduleStops) {
    auto fine = std::make_shared<FineThreadTimer>([] {}, 0, 0);
    auto coarse = std::make_shared<CoarseThreadTimer>([] {}, 0, 0);
    EXPECT_DEATH(fine->RescheduleSeconds(1), "");
    EXPECT_DEATH(coarse->RescheduleMillis(1), "");
    std::shared_ptr<ThreadTimer> base = coarse;
    base->RescheduleSeconds(3);  // the right resolution goes through the base too
    EXPECT_GE(coarse->due, (CachedSteadyClock.load() + 3) * 1000 - 1000);
}

// ---- Ticks ----

TEST(ThreadTimerDeathTest, ZeroDelayInTheClocksFirstMillisecondStillFires) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The first clock use: fine time is 0 for the next millisecond.
            ThreadTimerList list;
            int fired = 0;
            auto t = list.Add(std::make_shared<FineThreadTimer>([&] { ++fired; }, 0, 0));
            bool armed = t->due != 0;
            list.RunDue(kLater);
            _exit(armed && fired == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    auto t = std::make_shared<FineThreadTimer>(0, 0);
    t->SetDue(0, 0);
    EXPECT_EQ(t->due, 1);
}

TEST(ThreadTimerList, FineTickRunsAtMostEveryTenMilliseconds) {
    // Let the fine clock pass its first milliseconds (bounded wait).
    InitMonotonicClock();
    for (int i = 0; i < 10000 && FineThreadTimer::Now() < 20; ++i) SleepMs(1);
    ASSERT_GE(FineThreadTimer::Now(), 20);
    ThreadTimerList list;
    int passes = 0;
    auto t = list.Add(std::make_shared<FineThreadTimer>([&] { ++passes; }, 0, 1));
    t->due = 1;
    list.RunDue(FineThreadTimer::Now() + 1000000);  // last pass "in the future"
    passes = 0;
    EXPECT_FALSE(list.TickFine());
    EXPECT_EQ(passes, 0);
    list.RunDue(FineThreadTimer::Now() - 10);
    passes = 0;
    t->due = 1;
    EXPECT_TRUE(list.TickFine());
    EXPECT_EQ(passes, 1);
}

class CoarseClockTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CachedSteadyClock.load(); }
    void TearDown() override { CachedSteadyClock.store(saved_); }
    int64_t saved_ = 0;
};

TEST_F(CoarseClockTest, CoarseTickRunsOncePerCoarseSecond) {
    const int64_t base = 946080000 + 5000;
    CachedSteadyClock.store(base);
    ThreadTimerList list;
    int fired = 0;
    auto t = list.Add(std::make_shared<CoarseThreadTimer>([&] { ++fired; }, 2, 3));
    EXPECT_EQ(t->due, (base + 2) * 1000);
    EXPECT_EQ(t->period, 3000);
    EXPECT_EQ(t->delay, 2000);

    struct Step {
        int64_t second;
        bool pass;
        int fired;
    } steps[] = {
        {0, true, 0}, {0, false, 0}, {1, true, 0}, {2, true, 1},
        {2, false, 1}, {4, true, 1}, {5, true, 2}, {5, false, 2},
    };
    for (const Step& s : steps) {
        CachedSteadyClock.store(base + s.second);
        EXPECT_EQ(list.TickCoarse(), s.pass) << s.second;
        EXPECT_EQ(fired, s.fired) << s.second;
    }
    t->RescheduleSeconds(10);
    EXPECT_EQ(t->due, (base + 15) * 1000);
}

TEST(ThreadTimerList, LoopThreadRunsAPeriodicTimerOnItsOwnThread) {
    std::mutex m;
    std::condition_variable cv;
    int fired = 0;
    bool wrongThread = false;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        const std::thread::id self = std::this_thread::get_id();
        ThreadTimerList list;
        auto t = list.Add(std::make_shared<FineThreadTimer>(
            [&] {
                std::lock_guard<std::mutex> lock(m);
                wrongThread |= std::this_thread::get_id() != self;
                ++fired;
                cv.notify_all();
            },
            20, 20));
        while (!stop.load()) {
            list.TickFine();
            SleepMs(1);
        }
    });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired >= 3; }));
    }
    stop = true;
    loop.join();
    EXPECT_FALSE(wrongThread);
}

// ---- Idle meter ----

constexpr uint64_t kT = 10000000;  // a reading well past the clock's start

TEST(IdleMeter, ClosedWindowGivesTheIdleShare) {
    IdleMeter m;
    m.EndWork(kT);  // opens the first window
    m.BeginWork(kT + 100000);
    m.EndWork(kT + 350000);  // window not a second old yet: no new ratio
    EXPECT_EQ(m.GetIdleRatio(kT + 350001), 0.0);
    m.BeginWork(kT + 900000);
    m.EndWork(kT + 1000000);  // 350 ms busy in a one-second window
    EXPECT_DOUBLE_EQ(m.GetIdleRatio(kT + 1000500), 0.65);
    // The next window starts at that EndWork.
    m.BeginWork(kT + 1100000);
    m.EndWork(kT + 1600000);
    m.BeginWork(kT + 1700000);
    m.EndWork(kT + 2000000);
    EXPECT_DOUBLE_EQ(m.GetIdleRatio(kT + 2000001), 0.2);
}

TEST(IdleMeter, LongIdleOrBusyOverridesTheWindow) {
    IdleMeter m;
    m.EndWork(kT);
    m.BeginWork(kT + 500000);
    m.EndWork(kT + 1000000);  // ratio 0.5
    struct Probe {
        uint64_t at;
        double ratio;
    } idle[] = {
        {kT + 2000000, 0.5},  // exactly a second idle: not more
        {kT + 2000001, 1.0},
        {kT + 999999, 0.5},  // a reading older than the meter's own: no time passed
    };
    for (const Probe& p : idle) EXPECT_EQ(m.GetIdleRatio(p.at), p.ratio) << p.at;

    m.BeginWork(kT + 3000000);
    Probe busy[] = {
        {kT + 4000000, 0.5},
        {kT + 4000001, 0.0},
    };
    for (const Probe& p : busy) EXPECT_EQ(m.GetIdleRatio(p.at), p.ratio) << p.at;
}

TEST(IdleMeter, LongBusyStretchInALongWindowMeansNoIdleTime) {
    struct Case {
        uint64_t busyFrom, busyTo;  // offsets from the window start
        double ratio;
    } cases[] = {
        {500000, 2500000, 0.0},                        // 2 s busy in a 2.5 s window
        {1000000, 2000000, 0.0},                       // 1 s busy, window of exactly 2 s
        {999999, 1999999, 999999.0 / 1999999.0},       // window one microsecond short
        {300000, 1800000, (1800000.0 - 1500000.0) / 1800000.0},
        {0, 1000000, 0.0},
    };
    for (const Case& c : cases) {
        IdleMeter m;
        m.EndWork(kT);
        m.BeginWork(kT + c.busyFrom);
        m.EndWork(kT + c.busyTo);
        EXPECT_DOUBLE_EQ(m.GetIdleRatio(kT + c.busyTo + 1), c.ratio) << c.busyFrom << ".." << c.busyTo;
    }
}

TEST(IdleMeter, WorksOnTheMonotonicClock) {
    InitMonotonicClock();
    IdleMeter m;
    for (int i = 0; i < 3; ++i) {
        m.BeginWork();
        m.EndWork();
    }
    double r = m.GetIdleRatio();
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 1.0);
}

}  // namespace
