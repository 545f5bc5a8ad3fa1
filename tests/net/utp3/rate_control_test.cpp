#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "net/utp3/RateControl.h"

using Utp3::RateControl;
using Utp3::RateFeedback;

namespace utp3_rate_control_test {
namespace {

constexpr int64_t kMs = 1000;

Utp3::SocketConfig RateConfig(int32_t initialRate = 60, double maxLoss = 0.05) {
    Utp3::SocketConfig config;
    config.initialRate = initialRate;
    config.maxLossRate = maxLoss;
    return config;
}

struct Controller {
    explicit Controller(const Utp3::SocketConfig& config = RateConfig(), uint32_t rttMs = 0)
        : rtt(rttMs), rate(&rtt, config, Utp3::ContextConfig{}) {}

    void Feedback(uint32_t interval, uint32_t rate_, uint32_t received) {
        const RateFeedback samples[Utp3::kFeedbackSamples] = {{interval, rate_, received}, {}, {}, {}};
        rate.OnFeedback(samples);
    }

    std::atomic<uint32_t> rtt;
    RateControl rate;
};

// Slow start at `r` packets per second, fully delivered, doubles; the doubled
// interval loses half its packets, so the controller settles on `r` (the
// older interval's achieved rate) and the next interval follows that
// decision.
void SettleOn(Controller& c, uint32_t r) {
    c.rate.Budget(1000, 0, 0);
    c.rate.OnSent(0, r / 10, 0, 99 * kMs);
    c.Feedback(0, r, r / 10);
    c.rate.Budget(1000, 100 * kMs, 0);
    c.rate.OnSent(0, 0, 0, 100 * kMs);
    ASSERT_EQ(c.rate.Interval(0).id, 1u);
    ASSERT_DOUBLE_EQ(c.rate.Interval(0).target, 2.0 * r);
    c.rate.Budget(1000, 150 * kMs, 0);
    c.rate.OnSent(1, r / 10, 0, 150 * kMs);
    c.Feedback(1, r, r / 20);
    EXPECT_DOUBLE_EQ(c.rate.currentRate(), double(r));
    c.rate.OnSent(1, 0, 0, 200 * kMs);
    ASSERT_EQ(c.rate.Interval(0).id, 2u);
}

}  // namespace

TEST(Utp3RateControl, LossTableIsFlatUpToTheAllowedLossThenFalls) {
    const double* table = RateControl::LossTable(0.05);
    for (int p = 0; p <= 5; ++p) EXPECT_EQ(table[p], 1.0) << p;
    EXPECT_NEAR(table[6], 0.642, 0.001);
    EXPECT_NEAR(table[100], 0.5, 1e-9);
    EXPECT_EQ(RateControl::LossTable(0.05), table);

    // A max loss rate above 1 is read as 1: every entry stays inside the
    // table and counts as allowed loss.
    const double* lenient = RateControl::LossTable(1.5);
    EXPECT_EQ(lenient, RateControl::LossTable(1.0));
    for (int p = 0; p < RateControl::kLossEntries; ++p) EXPECT_EQ(lenient[p], 1.0) << p;
    Controller c(RateConfig(60, 1.5));
    c.rate.Budget(10, 0, 0);
    c.rate.OnSent(0, 4, 0, 10 * kMs);
    c.Feedback(0, 40, 1);
    ASSERT_TRUE(c.rate.Interval(0).measured.has_value());
    EXPECT_DOUBLE_EQ(*c.rate.Interval(0).measured, 40.0 * (1 + 2 * 0.75 * 0.5));
}

TEST(Utp3RateControl, FirstIntervalAndWindow) {
    Controller c;
    const Utp3::SendBudget first = c.rate.Budget(1000, 5 * kMs, 0);
    EXPECT_EQ(first.interval, 0u);
    EXPECT_DOUBLE_EQ(first.target, 60.0);
    EXPECT_EQ(c.rate.Interval(0).duration, 100000);
    // Nothing is due yet at the start, but an idle socket may send one.
    EXPECT_EQ(first.allowed, 1u);
    EXPECT_EQ(c.rate.restartRate(), 1.0);
    EXPECT_FLOAT_EQ(c.rate.windowFactor(), 1.45f);

    struct Case {
        int32_t rate;
        uint32_t rttMs;
        uint64_t window;
    };
    const Case cases[] = {
        {100000, 0, 201},    // no estimate: 2010 us
        {100000, 10, 201},   // below 11 ms counts as none
        {100000, 20, 2200},  // 20 ms + 2 ms
        {60, 0, 1},
    };
    for (const Case& k : cases) {
        Controller w(RateConfig(k.rate), k.rttMs);
        const Utp3::SendBudget budget = w.rate.Budget(100000, 0, 0);
        EXPECT_EQ(budget.window, k.window) << k.rate << " " << k.rttMs;
        EXPECT_EQ(budget.room, uint64_t(float(k.window) * 1.45f)) << k.rate << " " << k.rttMs;
    }
    // Room is what the window leaves beside the packets in flight, at most
    // the pending ones.
    Controller r(RateConfig(100000), 20);
    EXPECT_EQ(r.rate.Budget(100000, 0, 3000).room, 190u);
    EXPECT_EQ(r.rate.Budget(7, 0, 0).room, 7u);
}

TEST(Utp3RateControl, SlowStartDoublesAfterAFullyDeliveredInterval) {
    Controller c;
    c.rate.Budget(1000, 0, 0);
    c.rate.OnSent(0, 1, 0, 0);
    c.rate.Budget(1000, 50 * kMs, 1);
    c.rate.OnSent(0, 2, 0, 50 * kMs);
    c.Feedback(0, 60, 3);
    // No new budget and everything arrived: the interval ends early.
    const Utp3::SendBudget next = c.rate.Budget(1000, 50 * kMs, 0);
    EXPECT_EQ(next.interval, 1u);
    EXPECT_DOUBLE_EQ(next.target, 120.0);
    EXPECT_EQ(c.rate.Interval(1).duration, 50 * kMs);
    EXPECT_EQ(c.rate.state(), RateControl::kSlowStart);
}

TEST(Utp3RateControl, OnePacketIntervalIsExtendedInsteadOfEnding) {
    Controller c;
    c.rate.Budget(1000, 0, 0);
    c.rate.OnSent(0, 1, 0, 0);
    c.rate.OnSent(0, 0, 0, 100 * kMs);
    EXPECT_EQ(c.rate.Interval(0).id, 0u);
    EXPECT_EQ(c.rate.Interval(0).duration, 200 * kMs);
    c.rate.OnSent(0, 1, 0, 200 * kMs);
    EXPECT_EQ(c.rate.Interval(0).id, 1u);
}

TEST(Utp3RateControl, ProbeSteps) {
    struct Case {
        double base;
        uint64_t step;
        double rate;
    };
    const Case cases[] = {
        {1000, 0, 1030}, {1000, 1, 970}, {1000, 2, 1040}, {1000, 3, 960},
        {50, 0, 51.5},   {50, 1, 48.5},  {20, 0, 21},     {20, 1, 19},
        {1, 1, 1},
    };
    for (const Case& k : cases)
        EXPECT_NEAR(RateControl::ProbeTarget(k.base, k.step), k.rate, 1e-9) << k.base << " " << k.step;
}

TEST(Utp3RateControl, DecideFromBestChoosesSlowStartOrDecisionMaking) {
    {
        Controller c(RateConfig(60));
        SettleOn(c, 60);
        EXPECT_EQ(c.rate.state(), RateControl::kSlowStart);
        EXPECT_DOUBLE_EQ(c.rate.Interval(0).target, 30.0);
        EXPECT_EQ(c.rate.validCount(), 1u);
    }
    {
        Controller c(RateConfig(70));
        SettleOn(c, 70);
        EXPECT_EQ(c.rate.state(), RateControl::kDecisionMaking);
        EXPECT_NEAR(c.rate.Interval(0).target, 72.1, 1e-9);
    }
    {
        // The probe cycle runs around the settled rate.
        Controller c(RateConfig(1000));
        SettleOn(c, 1000);
        const double expected[] = {1030, 970, 1040, 960};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(c.rate.Interval(0).target, expected[i], 1e-9) << i;
            c.rate.OnSent(c.rate.Interval(0).id, 2, 0, (300 + 100 * i) * kMs);
        }
        EXPECT_EQ(c.rate.state(), RateControl::kDecisionMaking);
    }
}

TEST(Utp3RateControl, RestartAfterTheFirstStartBeginsAtOnePacketPerSecond) {
    Controller c;
    c.rate.Budget(1000, 0, 0);
    c.rate.OnSent(0, 3, 0, 10 * kMs);
    c.rate.RestartSlowStart(20 * kMs);
    EXPECT_EQ(c.rate.Interval(0).id, 1u);
    EXPECT_DOUBLE_EQ(c.rate.Interval(0).target, 1.0);
    EXPECT_DOUBLE_EQ(c.rate.CurrentRate(), 1.0);
    EXPECT_EQ(c.rate.Interval(1).duration, 20 * kMs);
}

TEST(Utp3RateControl, FeedbackEdges) {
    // A count of 0 changes nothing.
    Controller c;
    c.rate.Budget(1000, 0, 0);
    c.Feedback(0, 500, 0);
    EXPECT_EQ(c.rate.Interval(0).received, 0u);
    EXPECT_FALSE(c.rate.Interval(0).measured.has_value());

    // An interval that sent nothing keeps the count but gets no rate.
    c.Feedback(0, 500, 3);
    EXPECT_EQ(c.rate.Interval(0).received, 3u);
    EXPECT_FALSE(c.rate.Interval(0).measured.has_value());
    // A smaller count than one already stored is ignored.
    c.rate.OnSent(0, 2, 0, 10 * kMs);
    c.Feedback(0, 500, 1);
    EXPECT_EQ(c.rate.Interval(0).received, 3u);
    EXPECT_FALSE(c.rate.Interval(0).measured.has_value());

    // More received than sent is no loss: the rate is taken as reported and
    // the loss shown is 0, not a wrapped count.
    c.Feedback(0, 500, 5);
    ASSERT_TRUE(c.rate.Interval(0).measured.has_value());
    EXPECT_DOUBLE_EQ(*c.rate.Interval(0).measured, 500.0);
    EXPECT_EQ(c.rate.Interval(0).Lost(), 0u);
    std::ostringstream dump;
    c.rate.Dump(dump);
    EXPECT_EQ(dump.str().rfind("SlowStart i=tA,tE >S,L @L,A,E uF/uS, 0=", 0), 0u) << dump.str();
    EXPECT_NE(dump.str().find(" >2,0 @60,"), std::string::npos) << dump.str();

    // Unknown interval ids are ignored.
    c.Feedback(7, 500, 9);
    c.Feedback(uint32_t(0) - 20, 500, 9);
    EXPECT_EQ(c.rate.Interval(0).received, 5u);
}

TEST(Utp3RateControl, StatusLineReadsWhileTheDispatchStepDrives) {
    Controller c(RateConfig(1000));
    std::atomic<bool> done{false};
    std::thread status([&] {
        while (!done.load()) {
            std::ostringstream out;
            c.rate.Dump(out);
            EXPECT_GE(c.rate.CurrentRate(), 1.0);
        }
    });
    int64_t now = 0;
    for (uint32_t round = 0; round < 2000; ++round) {
        now += 5 * kMs;
        const Utp3::SendBudget budget = c.rate.Budget(1000, now, 0);
        c.rate.OnSent(budget.interval, budget.allowed, 0, now);
        c.Feedback(budget.interval, 900, uint32_t(budget.allowed));
    }
    done.store(true);
    status.join();
    EXPECT_GE(c.rate.validCount(), 1u);
}

}  // namespace utp3_rate_control_test
