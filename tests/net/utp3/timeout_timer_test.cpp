#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/utp3/SendQueue.h"
#include "net/utp3/TimeoutTimer.h"

using Utp3::TimeoutTimer;

namespace utp3_timeout_timer_test {
namespace {

constexpr int64_t kSecond = 1000000;

}  // namespace

TEST(Utp3TimeoutTimer, IntervalFollowsTheMaximumDelay) {
    struct Case {
        uint32_t maxMs;
        uint64_t intervalMs;
    };
    const Case cases[] = {{0, 1000}, {100, 1000}, {249, 1000}, {250, 1000}, {300, 1200}, {1000, 4000}};
    for (const Case& c : cases) {
        Utp3::DelayRecord delay;
        delay.maxMs = c.maxMs;
        TimeoutTimer timer(&delay);
        EXPECT_EQ(timer.IntervalMs(), c.intervalMs) << c.maxMs;
    }
}

TEST(Utp3TimeoutTimer, BacksOffByTheBaseWhileNothingImproves) {
    Utp3::DelayRecord delay;
    TimeoutTimer timer(&delay);
    EXPECT_FALSE(timer.Poll(2, 0));
    EXPECT_FALSE(timer.armed());

    timer.NoteActivity(3, 0);
    EXPECT_FALSE(timer.Poll(2, 0));
    ASSERT_TRUE(timer.armed());
    EXPECT_EQ(timer.deadline(), kSecond);

    EXPECT_FALSE(timer.Poll(2, kSecond - 1));
    EXPECT_TRUE(timer.Poll(2, kSecond));
    EXPECT_EQ(timer.BackoffCount(), 1u);
    EXPECT_EQ(timer.deadline(), 3 * kSecond);
    EXPECT_FALSE(timer.Poll(2, 3 * kSecond - 1));
    EXPECT_TRUE(timer.Poll(2, 3 * kSecond));
    EXPECT_EQ(timer.BackoffCount(), 2u);
    EXPECT_EQ(timer.deadline(), 7 * kSecond);
}

TEST(Utp3TimeoutTimer, ActivityKeepsTheDeadlineARestartMovesIt) {
    Utp3::DelayRecord delay;
    TimeoutTimer timer(&delay);
    timer.NoteActivity(1, 0);
    timer.Poll(2, 0);
    timer.NoteActivity(1, 5);
    EXPECT_FALSE(timer.Poll(2, kSecond / 2));
    EXPECT_EQ(timer.deadline(), kSecond);

    EXPECT_TRUE(timer.Poll(2, kSecond));
    timer.RequestRestart();
    EXPECT_FALSE(timer.Poll(2, 2 * kSecond));
    EXPECT_EQ(timer.deadline(), 3 * kSecond);
    EXPECT_EQ(timer.BackoffCount(), 0u);

    // Waiting packets alone keep the timer armed but do not arm it.
    TimeoutTimer waiting(&delay);
    waiting.NoteActivity(0, 4);
    EXPECT_FALSE(waiting.Poll(2, 0));
    EXPECT_FALSE(waiting.armed());
    // A restart request of an unarmed timer does nothing.
    waiting.RequestRestart();
    EXPECT_FALSE(waiting.Poll(2, 0));
    EXPECT_FALSE(waiting.armed());
}

// The peer's acknowledgements and a new send met by one poll, after an
// idle spell disarmed the timer: the send arms it, or a loss after it would
// never be sent again.
TEST(Utp3TimeoutTimer, ARestartBesideActivityStillArms) {
    Utp3::DelayRecord delay;
    TimeoutTimer timer(&delay);
    timer.NoteActivity(1, 0);
    timer.Poll(2, 0);
    timer.NoteActivity(0, 0);
    EXPECT_FALSE(timer.Poll(2, kSecond));
    ASSERT_FALSE(timer.armed());

    timer.NoteActivity(5, 5);
    timer.RequestRestart();
    EXPECT_FALSE(timer.Poll(2, 2 * kSecond));
    ASSERT_TRUE(timer.armed());
    EXPECT_EQ(timer.deadline(), 3 * kSecond);
    // Nothing more comes: the lost packets' time-out fires.
    EXPECT_TRUE(timer.Poll(2, 3 * kSecond));
}

TEST(Utp3TimeoutTimer, IdleThenPollDisarms) {
    Utp3::DelayRecord delay;
    TimeoutTimer timer(&delay);
    timer.NoteActivity(1, 0);
    timer.Poll(2, 0);
    timer.NoteActivity(0, 0);
    EXPECT_FALSE(timer.Poll(2, 10 * kSecond));
    EXPECT_FALSE(timer.armed());
    // New activity arms it again from now.
    timer.NoteActivity(1, 0);
    EXPECT_FALSE(timer.Poll(2, 11 * kSecond));
    EXPECT_EQ(timer.deadline(), 12 * kSecond);
}

TEST(Utp3TimeoutTimer, MarksCrossFromTheDispatchThreadToThePoller) {
    Utp3::DelayRecord delay;
    TimeoutTimer timer(&delay);
    std::atomic<bool> done{false};
    // The dispatch thread reports busy passes and ends idle; the poller runs
    // meanwhile and must end disarmed.
    std::thread dispatch([&] {
        for (int i = 0; i < 20000; ++i) timer.NoteActivity(uint64_t(i % 3), 1);
        timer.NoteActivity(0, 0);
        done.store(true);
    });
    int64_t now = 0;
    while (!done.load()) timer.Poll(2, now += 10);
    dispatch.join();
    // The first poll may still take an activity mark of a busy pass.
    timer.Poll(2, now += 10);
    EXPECT_FALSE(timer.Poll(2, now += 10));
    EXPECT_FALSE(timer.armed());
}

}  // namespace utp3_timeout_timer_test
