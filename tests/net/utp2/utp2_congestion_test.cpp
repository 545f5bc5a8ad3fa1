#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/utp2/ConstCongestion.h"
#include "net/utp2/CubicCongestion.h"

namespace {

// The controller's clock: the test moves it, nothing else does.
struct Utp2CcClock {
    uint64_t now = 1000000;
    std::function<uint64_t()> Fn() {
        return [this] { return now; };
    }
};

TEST(Utp2ConstCongestion, WindowCoversMinRttPlusCorrectionWithinBounds) {
    struct Case {
        uint64_t maxRateBytes;
        uint64_t rttUs;  // 0: no sample
        uint32_t expected;
    };
    const Case cases[] = {
        {1500000, 20000, 30},          // 30000 us at 1000 packets/s
        {1500000, 0, 10},              // no sample: the minimum
        {1500000, 1, 10},              // 10 packets, still the minimum
        {15000000, 20000, 300},        // ten times the rate
        {150000000000ULL, 20000, 100000},  // capped at the maximum
    };
    for (const Case& c : cases) {
        ConstCongestion cc;
        cc.SetMaxRate(c.maxRateBytes);
        if (c.rttUs != 0) cc.Update(1, 1, 0, c.rttUs, 1);
        EXPECT_EQ(cc.GetWindow(), c.expected) << c.maxRateBytes << " " << c.rttUs;
    }
}

TEST(Utp2ConstCongestion, KeepsTheSmallestSampleAndCollapsesOnTimeOut) {
    ConstCongestion cc;
    cc.Update(1, 1, 0, 50000, 1);
    cc.Update(1, 1, 0, 0, 1);  // no sample: ignored
    cc.Update(1, 1, 0, 20000, 1);
    cc.Update(1, 1, 0, 40000, 1);
    EXPECT_EQ(cc.GetWindow(), 30u);
    EXPECT_STREQ(cc.GetStatus(), "const[ rate:1000.000 rtt:20000 ]");
    cc.SetTimedOut(true);
    EXPECT_EQ(cc.GetWindow(), 1u);
    cc.SetTimedOut(false);
    EXPECT_EQ(cc.GetWindow(), 30u);
    EXPECT_FLOAT_EQ(cc.GetPacketInterval(), 1000.0f);
}

TEST(Utp2ConstCongestion, StatusBeforeAnythingAndRateAfterPacketSize) {
    ConstCongestion cc;
    EXPECT_STREQ(cc.GetStatus(), "const[ rate:1000.000 rtt:0 ]");
    EXPECT_EQ(cc.GetRate(), 1000u);
    // Setters that do not apply to a fixed rate change nothing.
    cc.SetInitialRate(1);
    cc.SetMinRate(1000000000);
    cc.SetMaxLoss(0);
    cc.SetOverflow(true);
    EXPECT_EQ(cc.GetRate(), 1000u);
    cc.SetPacketSize(1000);
    cc.SetMaxRate(2000000);
    EXPECT_EQ(cc.GetRate(), 2000u);
    EXPECT_FLOAT_EQ(cc.GetPacketInterval(), 500.0f);
    // A zero rate would never send again: it is held at one packet a second.
    cc.SetMaxRate(0);
    EXPECT_EQ(cc.GetRate(), 1u);
    cc.SetPacketSize(0);
    cc.SetMaxRate(3000000);
    EXPECT_EQ(cc.GetRate(), 3000u);
}

// A cubic controller at base 1000 packets/s with a 10 ms round trip.
class Utp2CubicTest : public ::testing::Test {
protected:
    Utp2CcClock clock;
    CubicCongestion cc{clock.Fn()};
    void SetUp() override {
        cc.SetMaxRate(125829120);
        cc.SetInitialRate(1500000);
        cc.SetRttCorrection(10000);
        cc.SetMinRate(262144);
        cc.SetMaxLoss(50);
    }
    void Sample(uint64_t advanceUs, uint32_t sent, uint32_t delivered, uint32_t lost, uint64_t rtt = 10000) {
        clock.now += advanceUs;
        cc.Update(sent, delivered, lost, rtt, sent);
    }
    double Rate() { return static_cast<double>(cc.GetRate()) / 1500.0; }
};

TEST_F(Utp2CubicTest, GrowsAlongTheCurveThenRestartsBelowOnLoss) {
    EXPECT_EQ(cc.GetRate(), 1500000u);  // 1000 packets/s before any sample
    Sample(100000, 100, 100, 0);        // ten round trips of growth
    EXPECT_NEAR(Rate(), 1195.1, 0.1);
    EXPECT_NE(std::string(cc.GetStatus()).find("x:10.000"), std::string::npos) << cc.GetStatus();

    Sample(10000, 100, 100, 50);  // heavy loss: base = 1000 x C(9)
    EXPECT_NEAR(Rate(), 1142.2, 0.1);
    EXPECT_NE(std::string(cc.GetStatus()).find("x:0.000"), std::string::npos) << cc.GetStatus();

    Sample(10000, 100, 100, 50);  // one round trip down the mirrored curve
    EXPECT_NEAR(Rate(), 1142.0, 0.1);
    EXPECT_LT(Rate(), 1142.2);
    EXPECT_NE(std::string(cc.GetStatus()).find("x:-1.000"), std::string::npos) << cc.GetStatus();
}

TEST_F(Utp2CubicTest, LossEqualToTheThresholdDoesNotAllowGrowth) {
    // l x 1e6 / r = 100 against a receive rate of 2000: a sample of exactly 0.05.
    Sample(100000, 100, 200, 1);
    EXPECT_NE(std::string(cc.GetStatus()).find("loss:0.000/0.050]"), std::string::npos) << cc.GetStatus();
    EXPECT_NEAR(Rate(), 1000.0, 0.01);

    CubicCongestion below{clock.Fn()};
    below.SetInitialRate(1500000);
    below.SetMaxLoss(51);
    clock.now += 100000;
    below.Update(100, 200, 1, 10000, 1);
    EXPECT_NEAR(static_cast<double>(below.GetRate()) / 1500.0, 1195.1, 0.1);
}

TEST_F(Utp2CubicTest, NoSampleNoChangeAndTimeOutCollapsesWindow) {
    Sample(100000, 100, 100, 0, 0);  // rtt 0: ignored entirely
    EXPECT_EQ(cc.GetRate(), 1500000u);
    EXPECT_STREQ(cc.GetStatus(), "cub[ x:0.000 rate:1000.000 rtt:0/0 send:0.000 recv:0.000 loss:0.000/0.000]");
    Sample(10000, 100, 100, 0, 20000);
    uint32_t window = cc.GetWindow();
    EXPECT_GE(window, 30u);
    cc.SetTimedOut(true);
    EXPECT_EQ(cc.GetWindow(), 1u);
    // A timed-out controller does not grow.
    double before = Rate();
    Sample(100000, 100, 100, 0, 20000);
    EXPECT_NEAR(Rate(), before, 0.01);
    cc.SetTimedOut(false);
    EXPECT_GE(cc.GetWindow(), 10u);
}

TEST_F(Utp2CubicTest, OverflowCountsAsCongestionAndRatesStayWithinBounds) {
    Sample(100000, 100, 100, 0);
    double grown = Rate();
    clock.now += 10000;
    cc.SetOverflow(true);
    EXPECT_LT(Rate(), grown);
    // Falling for a long time stops at the curve's root, then at the minimum rate.
    for (int i = 0; i < 50; ++i) Sample(100000, 100, 100, 0);
    EXPECT_GE(Rate(), 262144.0 / 1500.0 - 0.01);
    EXPECT_LE(Rate(), grown);
    std::string status = cc.GetStatus();
    float x = std::stof(status.substr(status.find("x:") + 2));
    EXPECT_GE(x, -17.25f);

    // Without congestion the rate never passes the maximum.
    CubicCongestion fast{clock.Fn()};
    fast.SetMaxRate(3000000);
    fast.SetInitialRate(1500000);
    for (int i = 0; i < 20; ++i) {
        clock.now += 1000000;
        fast.Update(100000, 100000, 0, 10000, 1);
    }
    EXPECT_EQ(fast.GetRate(), 3000000u);
}

}  // namespace
