// The main of every test binary: the whole run inside a temporary HOME.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "support/Sandbox.h"

int main(int argc, char** argv) {
    testsupport::OwnedSandbox sandbox;
    if (!sandbox.Enter()) {
        std::fprintf(stderr, "cannot make a temporary HOME for the tests\n");
        return 1;
    }
    // A run started in the background inherits an ignored SIGINT; the
    // assertion death tests expect it to kill.
    std::signal(SIGINT, SIG_DFL);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
