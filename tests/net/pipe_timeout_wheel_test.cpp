#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/DataPipeError.h"
#include "net/PipeTimeoutWheel.h"
#include "net/TimedMixin.h"

namespace {

constexpr int64_t kWheelStart = 1000;

// A pipe that records the second at which each error reached it.
class WheelTestPipe : public TimedMixin<WheelTestPipe> {
public:
    WheelTestPipe(const PipeTimeoutWheel& wheel, int64_t timeout, int64_t lastActivity) : wheel_(wheel) {
        timeoutSeconds = timeout;
        clock.second = lastActivity;
        clock.active = true;
        armed = true;
    }
    void RaiseError(const DataPipeError& error) {
        codes.push_back(error.code());
        raisedAt.push_back(wheel_.current());
        EXPECT_TRUE(error.location().empty());
        EXPECT_TRUE(error.message().empty());
    }

    std::vector<SYNC_ERROR> codes;
    std::vector<int64_t> raisedAt;

private:
    const PipeTimeoutWheel& wheel_;
};

// Advances one second at a time up to and including the given second.
void RunWheelTo(PipeTimeoutWheel& wheel, int64_t second) {
    while (wheel.current() <= second) wheel.Advance(wheel.current() + 1);
}

struct WheelExpiryCase {
    const char* what;
    int64_t timeout;
    bool overflow;
};

TEST(PipeTimeoutWheelTest, PipeExpiresExactlyWhenItsTimeOutHasPassed) {
    const WheelExpiryCase cases[] = {
        {"near deadline", 30, false},
        {"furthest bucket", 64, false},
        {"first overflow", 65, true},
        {"far deadline", 100, true},
        {"two rescans", 140, true},
    };
    for (const WheelExpiryCase& c : cases) {
        SCOPED_TRACE(c.what);
        PipeTimeoutWheel wheel(kWheelStart);
        WheelTestPipe pipe(wheel, c.timeout, kWheelStart);
        ASSERT_TRUE(wheel.File(&pipe));
        EXPECT_EQ(wheel.overflowSize(), c.overflow ? 1u : 0u);
        RunWheelTo(wheel, kWheelStart + c.timeout - 1);
        EXPECT_TRUE(pipe.codes.empty());
        RunWheelTo(wheel, kWheelStart + c.timeout);
        EXPECT_EQ(pipe.codes, std::vector<SYNC_ERROR>{SE_NET_TIMEOUT});
        EXPECT_EQ(pipe.raisedAt, std::vector<int64_t>{kWheelStart + c.timeout});
        EXPECT_TRUE(pipe.expired);
        EXPECT_FALSE(pipe.armed);
        // Expired pipes leave the wheel.
        EXPECT_FALSE(wheel.Remove(&pipe));
        EXPECT_EQ(wheel.overflowSize(), 0u);
    }
}

TEST(PipeTimeoutWheelTest, ActivityRefilesThePipeForTheRestOfItsTimeOut) {
    PipeTimeoutWheel wheel(kWheelStart);
    WheelTestPipe pipe(wheel, 30, kWheelStart);
    ASSERT_TRUE(wheel.File(&pipe));
    RunWheelTo(wheel, kWheelStart + 20);
    pipe.clock.second = kWheelStart + 20;
    RunWheelTo(wheel, kWheelStart + 49);
    EXPECT_TRUE(pipe.codes.empty());
    EXPECT_EQ(pipe.lastCheck, kWheelStart + 30);
    EXPECT_EQ(pipe.remaining, 20);
    RunWheelTo(wheel, kWheelStart + 50);
    EXPECT_EQ(pipe.raisedAt, std::vector<int64_t>{kWheelStart + 50});
}

TEST(PipeTimeoutWheelTest, BorrowedClockIsTheFirstActiveStampBelow) {
    PipeTimeoutWheel wheel(kWheelStart);
    PipeActivityStamp socketClock{kWheelStart + 5, true, nullptr};
    WheelTestPipe pipe(wheel, 10, kWheelStart);
    pipe.clock.active = false;
    pipe.clock.next = &socketClock;
    ASSERT_TRUE(wheel.File(&pipe));
    EXPECT_EQ(pipe.remaining, 15);
    RunWheelTo(wheel, kWheelStart + 14);
    EXPECT_TRUE(pipe.codes.empty());
    RunWheelTo(wheel, kWheelStart + 15);
    EXPECT_EQ(pipe.codes.size(), 1u);
}

TEST(PipeTimeoutWheelTest, ClockJumpProcessesEverySkippedSecond) {
    PipeTimeoutWheel wheel(kWheelStart);
    WheelTestPipe three(wheel, 3, kWheelStart);
    WheelTestPipe five(wheel, 5, kWheelStart);
    WheelTestPipe seventy(wheel, 70, kWheelStart);
    for (WheelTestPipe* pipe : {&three, &five, &seventy}) ASSERT_TRUE(wheel.File(pipe));
    wheel.Advance(kWheelStart + 80);
    EXPECT_EQ(wheel.current(), kWheelStart + 80);
    EXPECT_EQ(three.raisedAt, std::vector<int64_t>{kWheelStart + 3});
    EXPECT_EQ(five.raisedAt, std::vector<int64_t>{kWheelStart + 5});
    EXPECT_EQ(seventy.raisedAt, std::vector<int64_t>{kWheelStart + 70});
}

TEST(PipeTimeoutWheelTest, ZeroTimeOutExpiresWhileFiling) {
    PipeTimeoutWheel wheel(kWheelStart);
    WheelTestPipe pipe(wheel, 0, kWheelStart);
    EXPECT_FALSE(wheel.File(&pipe));
    EXPECT_EQ(pipe.raisedAt, std::vector<int64_t>{kWheelStart});
    EXPECT_FALSE(pipe.armed);
}

TEST(PipeTimeoutWheelTest, RemoveTakesPipesOutOfBucketsAndOverflow) {
    PipeTimeoutWheel wheel(kWheelStart);
    WheelTestPipe nearPipe(wheel, 10, kWheelStart);
    WheelTestPipe sameSecond(wheel, 10, kWheelStart);
    WheelTestPipe farPipe(wheel, 200, kWheelStart);
    WheelTestPipe never(wheel, 10, kWheelStart);
    for (WheelTestPipe* pipe : {&nearPipe, &sameSecond, &farPipe}) ASSERT_TRUE(wheel.File(pipe));

    EXPECT_FALSE(wheel.Remove(&never));
    EXPECT_TRUE(wheel.Remove(&nearPipe));
    EXPECT_FALSE(wheel.Remove(&nearPipe));
    EXPECT_TRUE(wheel.Remove(&farPipe));
    EXPECT_EQ(wheel.overflowSize(), 0u);
    RunWheelTo(wheel, kWheelStart + 300);
    EXPECT_TRUE(nearPipe.codes.empty());
    EXPECT_TRUE(farPipe.codes.empty());
    EXPECT_EQ(sameSecond.codes.size(), 1u);
}

// One pipe's time-out takes another pipe of the same second out of the
// wheel: that one is not checked any more.
class WheelRemovingPipe : public TimedMixin<WheelRemovingPipe> {
public:
    void RaiseError(const DataPipeError&) {
        ++raised;
        if (wheel != nullptr && other != nullptr) removedOther = wheel->Remove(other);
    }
    PipeTimeoutWheel* wheel = nullptr;
    TimedMixinBase* other = nullptr;
    int raised = 0;
    bool removedOther = false;
};

TEST(PipeTimeoutWheelTest, PipeRemovedWhileItsSecondIsProcessedIsNotChecked) {
    PipeTimeoutWheel wheel(kWheelStart);
    WheelRemovingPipe first, second;
    for (WheelRemovingPipe* pipe : {&first, &second}) {
        pipe->timeoutSeconds = 4;
        pipe->clock = PipeActivityStamp{kWheelStart, true, nullptr};
        pipe->armed = true;
        ASSERT_TRUE(wheel.File(pipe));
    }
    first.wheel = &wheel;
    first.other = &second;
    RunWheelTo(wheel, kWheelStart + 10);
    EXPECT_EQ(first.raised, 1);
    EXPECT_TRUE(first.removedOther);
    EXPECT_EQ(second.raised, 0);
    EXPECT_TRUE(second.armed);
}

TEST(PipeTimeoutWheelDeathTest, FilingNeedsAnArmedPipeWithAClock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            PipeTimeoutWheel wheel(kWheelStart);
            WheelTestPipe pipe(wheel, 30, kWheelStart);
            pipe.armed = false;
            wheel.File(&pipe);
        },
        "assert failed sync/net/SocketPipe:320");
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            PipeTimeoutWheel wheel(kWheelStart);
            WheelTestPipe pipe(wheel, 30, kWheelStart);
            pipe.clock.active = false;
            wheel.File(&pipe);
        },
        "assert failed sync/net/SocketPipe:287");
}

}  // namespace
