#include "jqv/ConsoleMessages.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleSendGateTest, ConnectedSendsEverything) {
    EXPECT_TRUE(ConsoleSendAllowed(ManagedClientState::CONNECTED, false, "policy"));
}

}  // namespace
