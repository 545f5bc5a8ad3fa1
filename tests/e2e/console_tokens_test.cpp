// Two agents without a management console, whose configurations keep the
// default that tunnels need console key tokens: they cannot connect, and
// each says why once per peer address, not at every retry.

#include <signal.h>

#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// The tunnels one agent failed to open to the other's port.
size_t FailedTunnelsTo(const Agent& agent, uint16_t port) {
    const std::string to = " to 127.0.0.1:" + std::to_string(port) + "/TCP";
    size_t count = 0;
    for (const std::string& line : LinesWith(agent.LogSinceStart(), "failed to open tunnel"))
        if (line.find(to) != std::string::npos) ++count;
    return count;
}

TEST_F(TwoAgentsTest, WithoutConsoleTokensEachAgentNamesTheSettingOncePerPeerAddress) {
    a_->tokensOptional = false;
    b_->tokensOptional = false;
    ConfigureBoth();
    StartBoth();

    // A few rounds of retries on both sides.
    constexpr size_t kRetries = 3;
    ASSERT_TRUE(PollUntil([&] {
        return FailedTunnelsTo(*a_, portB_) >= kRetries && FailedTunnelsTo(*b_, portA_) >= kRetries;
    })) << LogTails();

    struct Side {
        const Agent& agent;
        uint16_t otherPort;
    };
    for (const Side& side : {Side{*a_, portB_}, Side{*b_, portA_}}) {
        SCOPED_TRACE(side.agent.Name());
        const std::vector<std::string> lines = LinesWith(side.agent.LogSinceStart(), "refused for folder");
        ASSERT_EQ(lines.size(), 1u) << LogTails();
        EXPECT_NE(lines[0].find("Tunnel to 127.0.0.1:" + std::to_string(side.otherPort) + " refused"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("no console key token"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"net.tls.require_mc_tokens\" is on"), std::string::npos) << lines[0];
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
