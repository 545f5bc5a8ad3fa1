#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fs/LineCapture.h"
#include "core/scale/ElectionTiming.h"

namespace {

using namespace Scaleout;

// The interval is process-wide: every test puts the default back.
class ElectionTimingTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetElectionRandomSourceForTesting(nullptr);
        SetHeartbeatInterval(kDefaultHeartbeatSeconds);
    }
};

TEST_F(ElectionTimingTest, StartsWithSevenAndEleven) {
    EXPECT_EQ(GetHeartbeatInterval(), 7);
    EXPECT_EQ(GetElectionBase(), 11);
}

// Base and the range of timeouts over every random byte.
TEST_F(ElectionTimingTest, BaseAndTimeoutRangeTable) {
    struct Case {
        int h, base, low, high;
    };
    const Case cases[] = {{4, 8, 9, 15}, {5, 9, 10, 17}, {7, 11, 12, 21}, {10, 16, 17, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE("H=" + std::to_string(c.h));
        SetHeartbeatInterval(c.h);
        EXPECT_EQ(GetHeartbeatInterval(), c.h);
        EXPECT_EQ(GetElectionBase(), c.base);
        int low = 1 << 30, high = 0;
        for (int r = 0; r < 256; ++r) {
            const int t = ElectionTimeoutFor(GetElectionBase(), static_cast<uint8_t>(r));
            low = std::min(low, t);
            high = std::max(high, t);
        }
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

// A byte that is a multiple of the base must not give the base itself.
TEST_F(ElectionTimingTest, ZeroSpreadAddsOneSecond) {
    EXPECT_EQ(ElectionTimeoutFor(11, 0), 12);
    EXPECT_EQ(ElectionTimeoutFor(11, 11), 12);
    EXPECT_EQ(ElectionTimeoutFor(11, 12), 12);
    EXPECT_EQ(ElectionTimeoutFor(11, 10), 21);
}

// Out-of-range settings are clamped: 0 or below would make the base reach 0
// and the timeout divide by it.
TEST_F(ElectionTimingTest, IntervalIsClampedAndLogged) {
    LineCapture& log = LineCapture::ForTest(0x8000);
    struct Case {
        int64_t given;
        int h, base;
    };
    const Case cases[] = {{0, 1, 5}, {-4, 1, 5}, {4000, 3600, 5401}, {3600, 3600, 5401}, {1, 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("raft_hb_sec=" + std::to_string(c.given));
        log.Clear();
        SetHeartbeatInterval(c.given);
        EXPECT_EQ(GetHeartbeatInterval(), c.h);
        EXPECT_EQ(GetElectionBase(), c.base);
        EXPECT_TRUE(log.Has("CL[]: heartbeat interval reset to " + std::to_string(c.h)));
        const int t = RandomElectionTimeout();
        EXPECT_GT(t, c.base);
        EXPECT_LE(t, c.base + 255);
    }
}

TEST_F(ElectionTimingTest, RandomTimeoutTakesTheInjectedByte) {
    SetElectionRandomSourceForTesting([]() -> uint8_t { return 5; });
    EXPECT_EQ(RandomElectionTimeout(), 16);
    SetElectionRandomSourceForTesting(nullptr);
    for (int i = 0; i < 200; ++i) {
        const int t = RandomElectionTimeout();
        ASSERT_GE(t, 12);
        ASSERT_LE(t, 21);
    }
}

// Majority of the voters: members with this agent, plus the witness.
TEST_F(ElectionTimingTest, QuorumTable) {
    struct Case {
        size_t members;
        bool witness;
        uint32_t quorum;
    };
    const Case cases[] = {{1, false, 1}, {2, false, 2}, {3, false, 2}, {4, false, 3},
                          {2, true, 2},  {3, true, 3},  {1, true, 1},  {5, false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.members) + (c.witness ? " with witness" : " alone"));
        EXPECT_EQ(QuorumCount(c.members, c.witness), c.quorum);
    }
}

}  // namespace
