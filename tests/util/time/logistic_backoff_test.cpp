// The logistic back-off: its table, the waits of a copy monitor's curve
// (10 ms plus up to 990 ms in ten steps, then a fixed ceiling), and a reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/time/LogisticBackoff.h"

namespace {

TEST(LogisticBackoff, TableRisesFromItsFloorThroughTheMiddleToItsCeiling) {
    EXPECT_EQ(LogisticBackoff::TableAt(0), 133u);
    EXPECT_EQ(LogisticBackoff::TableAt(50), 10000u);
    EXPECT_EQ(LogisticBackoff::TableAt(99), 19852u);
    for (uint32_t i = 1; i < 100; ++i) EXPECT_GE(LogisticBackoff::TableAt(i), LogisticBackoff::TableAt(i - 1)) << i;
}

TEST(LogisticBackoff, TenStepsThenTheCeilingForEverAndAResetStartsAgain) {
    LogisticBackoff backoff(10000, 495000, 100000);
    // 16.6, 27.8, 56.9, 128.0, 276.2, 505.0, 733.7, 881.9, 953.0, 982.2 ms,
    // then 992.674 ms.
    const std::vector<uint64_t> expected = {16583,  27770,  56926,  128008, 276211, 505000,
                                            733739, 881942, 953024, 982180, 992674, 992674};
    std::vector<uint64_t> waits;
    for (size_t i = 0; i < expected.size(); ++i) waits.push_back(backoff.NextDelayUs());
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(backoff.Count(), 10u);
    backoff.Reset();
    EXPECT_EQ(backoff.NextDelayUs(), 16583u);
}

}  // namespace
