// The loopback ports the tests give their agents: a port one test process
// was handed is no other's while it runs, though nothing holds it between
// the fixture's release and the agent's bind, or while the agent is stopped
// for a restart.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/AgentProcess.h"

namespace held_loopback_port_test {

// Ports as many as a test's agents take, and as many as a long run of other
// test processes picks meanwhile.
constexpr int kOwnPorts = 64;
constexpr int kOtherProcesses = 4;
constexpr int kPicksEach = 500;

// Each process writes the ports it was handed, released at once as a
// fixture's SetUp does, to out.
void PickPorts(int count, int out) {
    for (int i = 0; i < count; ++i) {
        testsupport::HeldLoopbackPort held;
        const uint16_t port = held.port();
        if (::write(out, &port, sizeof port) != sizeof port) ::_exit(1);
    }
}

TEST(HeldLoopbackPortTest, APortHandedToOneTestProcessGoesToNoOtherWhileItRuns) {
    std::map<uint16_t, std::set<int>> processesOf;
    for (int i = 0; i < kOwnPorts; ++i) {
        testsupport::HeldLoopbackPort held;
        ASSERT_NE(held.port(), 0);
        processesOf[held.port()].insert(-1);
    }
    ASSERT_EQ(processesOf.size(), size_t{kOwnPorts}) << "a port handed out twice in one process";

    // The others run until this process closes its end of running (or
    // ends): the ports of a process that has ended are free for the next.
    int running[2];
    ASSERT_EQ(::pipe(running), 0);
    std::vector<std::pair<pid_t, int>> others;
    for (int p = 0; p < kOtherProcesses; ++p) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::close(running[1]);
            PickPorts(kPicksEach, fds[1]);
            ::close(fds[1]);
            char end;
            (void)!::read(running[0], &end, 1);
            ::_exit(0);
        }
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        others.emplace_back(pid, fds[0]);
    }
    for (size_t p = 0; p < others.size(); ++p) {
        const int in = others[p].second;
        size_t received = 0;
        uint16_t port = 0;
        for (; ::read(in, &port, sizeof port) == sizeof port; ++received) {
            EXPECT_NE(port, 0);
            processesOf[port].insert(static_cast<int>(p));
        }
        ::close(in);
        EXPECT_EQ(received, size_t{kPicksEach});
    }
    ::close(running[1]);
    ::close(running[0]);
    for (const auto& [pid, in] : others) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<uint16_t> shared;
    for (const auto& [port, processes] : processesOf)
        if (processes.size() > 1) shared.push_back(port);
    EXPECT_TRUE(shared.empty()) << "handed to two processes: " << ::testing::PrintToString(shared);
}

}  // namespace held_loopback_port_test
