// The main of every test binary: the whole run inside a temporary HOME.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/Sandbox.h"

int main(int argc, char** argv) {
    testsupport::OwnedSandbox sandbox;
    if (!sandbox.Enter()) {
        std::fprintf(stderr, "cannot make a temporary HOME for the tests\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
