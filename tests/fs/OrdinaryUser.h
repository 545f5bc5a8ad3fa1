#pragma once
// Runs checks as an ordinary user, for tests of ownership and permission
// failures that root would never meet.
//
// Threads: the test's own thread; as root it forks a child for the checks.

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace testsupport {

// Runs the checks as an ordinary user: the test process itself when it is
// one, else a child that drops to nobody with the groups nogroup and users
// (ownership changes of root prove nothing). The child reports failures
// through its exit status.
inline void AsOrdinaryUser(const std::function<void()>& checks) {
    if (::geteuid() != 0) {
        checks();
        return;
    }
    auto child = [&checks] {
        static const gid_t groups[] = {65534, 100};
        if (::setgroups(2, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        checks();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
