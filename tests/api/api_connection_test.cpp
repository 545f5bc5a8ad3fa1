/*
 * Checks that taking the request counts leaves both at zero afterwards.
 */
#include <gtest/gtest.h>

#include "api/SyncApiConnection.h"

TEST(ApiConnectionCounts, SecondTakeIsZero) {
    SyncApiConnectionCounts::Take();
    EXPECT_EQ(SyncApiConnectionCounts::Take(), (std::pair<uint64_t, uint64_t>{0, 0}));
}
