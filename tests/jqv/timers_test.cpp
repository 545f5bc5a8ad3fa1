// The management client's timers on a test clock.

#include <gtest/gtest.h>

#include <cstdint>

#include "jqv/ManagementClientTimers.h"

namespace {

// The delay runs from the second given to ReconnectStarted, as ArmReconnect takes no clock value:
// started at 1000 and armed with 30, the timer is not due at 1029 and is due at 1030. The random
// source's 5 plays no part, because the attempt was not refused.
TEST(ConsoleTimers, ReconnectWaitsThirtySecondsThenFiresOnce) {
    ConsoleTimers timers([] { return 5u; });
    // Interval 30 and last 0: the first tick after start reconnects at once.
    EXPECT_TRUE(timers.ReconnectDue(1000));
    timers.ReconnectStarted(1000);
    EXPECT_FALSE(timers.ReconnectDue(5000)) << "a started reconnect disarms the timer";
    EXPECT_EQ(timers.ArmReconnect(false), 30);
    EXPECT_EQ(timers.ArmReconnect(false), -1) << "an armed timer is not armed again";
    EXPECT_FALSE(timers.ReconnectDue(1029));
    EXPECT_TRUE(timers.ReconnectDue(1030));
}

TEST(ConsoleTimers, RefusedReconnectDrawsBelowNineHundred) {
    struct Case {
        uint32_t random;
        int64_t delay;
    };
    // The delay is the random value modulo 900, so 899 is the longest wait, 900 wraps round to 0
    // and 12345 gives 645.
    for (const Case& c : {Case{0, 0}, Case{899, 899}, Case{900, 0}, Case{12345, 12345 % 900}}) {
        ConsoleTimers timers([&] { return c.random; });
        timers.ReconnectStarted(100);
        EXPECT_EQ(timers.ArmReconnect(true), c.delay) << c.random;
        // A delay of 0 has no earlier second to test, hence the guard. For 899 the timer is still
        // quiet at 998 and due at 999.
        EXPECT_FALSE(c.delay > 0 && timers.ReconnectDue(100 + c.delay - 1));
        EXPECT_TRUE(timers.ReconnectDue(100 + c.delay));
    }
}

TEST(ConsoleTimers, PingAfterMoreThanTheIntervalIdle) {
    for (const int64_t interval : {int64_t{300}, int64_t{60}}) {
        // Idle time equal to the interval is not enough: with 300, a last activity at 1000 gives
        // no ping at 1300 but one at 1301.
        EXPECT_FALSE(ConsoleTimers::PingDue(1000 + interval, 1000, interval)) << interval;
        EXPECT_TRUE(ConsoleTimers::PingDue(1001 + interval, 1000, interval)) << interval;
    }
}

TEST(ConsoleTimers, FullStatusReplacesShortAndRestartsIt) {
    // Full interval 180 + 7 % 120 = 187.
    ConsoleTimers timers([] { return 7u; });
    timers.SetShortInterval(5);
    int fulls = 0;
    int shorts = 0;
    int64_t lastShort = 0;
    for (int64_t now = 1; now <= 400; ++now) {
        switch (timers.TakeStatus(now, 5)) {
            case ConsoleTimers::StatusDue::Full:
                ++fulls;
                EXPECT_EQ(now % 187, 0) << now;
                // A full report counts as a short one too, so after the full at 187 no short may
                // come before 192.
                lastShort = now;
                break;
            case ConsoleTimers::StatusDue::Short:
                ++shorts;
                EXPECT_GE(now - lastShort, 5) << now;
                lastShort = now;
                break;
            case ConsoleTimers::StatusDue::None:
                break;
        }
    }
    EXPECT_EQ(fulls, 2);  // 187 and 374
    // A loose bound: a short every 5 seconds would give 79 in this run, one every 6 seconds 66.
    EXPECT_GT(shorts, 60);
}

TEST(ConsoleTimers, RequestedReportsAreDueAtTheNextTick) {
    ConsoleTimers timers([] { return 0u; });
    timers.SetShortInterval(5);
    ASSERT_EQ(timers.TakeStatus(1000, 5), ConsoleTimers::StatusDue::Full);
    EXPECT_EQ(timers.TakeStatus(1001, 5), ConsoleTimers::StatusDue::None);
    // Second 1001 has just answered None, so the Short that follows comes from the request alone.
    timers.RequestStatus();
    EXPECT_EQ(timers.TakeStatus(1001, 5), ConsoleTimers::StatusDue::Short);
    timers.RequestFullStatus();
    EXPECT_EQ(timers.TakeStatus(1002, 5), ConsoleTimers::StatusDue::Full);
    // One report uses up the request, and 1003 is still within 5 seconds of the last report.
    EXPECT_EQ(timers.TakeStatus(1003, 5), ConsoleTimers::StatusDue::None);
}

}  // namespace
