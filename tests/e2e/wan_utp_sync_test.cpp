// Two agents as real processes in two network namespaces, joined by an
// emulated wide-area link: a vde2 switch with a tap device in each
// namespace, the switches joined by wirefilter, which delays each way
// and drops packets. Over uTP alone the folder reaches the
// other side whole, and no tunnel times out while the data flows.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/ScratchNetNamespace.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

constexpr const char* kWanIpTool = "/usr/sbin/ip";
constexpr const char* kWanFilterTool = "/usr/bin/wirefilter";
constexpr const char* kWanSwitchTool = "/usr/bin/vde_switch";
constexpr const char* kWanAddressA = "192.168.243.1";
constexpr const char* kWanAddressB = "192.168.243.2";
// 80 ms round trip, 1 % loss each way.
constexpr int kWanOneWayDelayMs = 40;
constexpr int kWanLossPercent = 1;
// A time-out shorter than the default (the tunnel pings at two thirds of
// it), so that a transfer of seconds would show a tunnel that times out
// while data flows, and long enough for a handshake that loses a packet.
constexpr int kWanTunnelTimeoutSeconds = 10;

// A command to its end (the daemons detach), bounded in time.
bool WanRun(const std::string& command) {
    return std::system(("timeout 20 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Ends the daemon whose pid file is at path, if it was written.
void WanEndDaemon(const std::string& path) {
    const std::string text = testsupport::ReadFile(path);
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

// The two namespaces, their switches and the filter between them; all go
// however the test ends (the namespaces in their own destructors, after
// the daemons).
class WanLink {
public:
    explicit WanLink(std::string dir) : dir_(std::move(dir)) {}
    ~WanLink() {
        WanEndDaemon(dir_ + "/filter.pid");
        for (const char* side : {"a", "b"}) WanEndDaemon(dir_ + "/switch-" + side + ".pid");
    }
    WanLink(const WanLink&) = delete;
    WanLink& operator=(const WanLink&) = delete;

    ::testing::AssertionResult Create() {
        std::string why;
        if (!a.Create(&why) || !b.Create(&why)) return ::testing::AssertionFailure() << why;
        for (const char* tool : {kWanFilterTool, kWanSwitchTool})
            if (::access(tool, X_OK) != 0)
                return ::testing::AssertionFailure() << tool << " is missing: scripts/install-deps.sh installs vde2";
        if (!Switch(a, "a", kWanAddressA) || !Switch(b, "b", kWanAddressB))
            return ::testing::AssertionFailure() << "no switch with a tap device in the namespaces";
        const std::string filter = std::string(kWanFilterTool) + " -v " + dir_ + "/switch-a:" + dir_ + "/switch-b -d " +
                                   std::to_string(kWanOneWayDelayMs) + " -l " + std::to_string(kWanLossPercent) +
                                   " --daemon --pidfile " + dir_ +
                                   "/filter.pid";
        if (!WanRun(filter)) return ::testing::AssertionFailure() << "wirefilter did not start: " << filter;
        return ::testing::AssertionSuccess();
    }

    ScratchNetNamespace a;
    ScratchNetNamespace b;

private:
    bool Switch(ScratchNetNamespace& space, const std::string& side, const char* address) {
        const bool started = WanRun(std::string(kWanIpTool) + " netns exec " + space.Name() + " " + kWanSwitchTool +
                                    " -s " + dir_ + "/switch-" + side + " -t tap0 -d -p " + dir_ + "/switch-" + side +
                                    ".pid");
        // The daemon opens its tap device after it has detached.
        return started && PollUntil([&] { return space.Ip("link show tap0"); }, std::chrono::seconds(10)) &&
               // No IPv6 link-local address: its late arrival is a network
               // change, which makes the agent reload its network at start.
               space.Ip("link set tap0 addrgenmode none") && space.Ip(std::string("addr add ") + address + "/24 dev tap0") &&
               space.Ip("link set tap0 up") && space.Ip("link set lo up");
    }

    std::string dir_;
};

class WanUtpSyncTest : public TwoAgentsTest {};

TEST_F(WanUtpSyncTest, AFolderSyncsOverUtpAcrossADelayedLossyLinkWithoutTunnelTimeouts) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    WanLink link(root_.path());
    ASSERT_TRUE(link.Create());

    for (uint32_t i = 0; i < 40; ++i)
        ASSERT_TRUE(PutFile(InA("wan/small/" + std::to_string(i) + ".bin"), RandomBytes(50 << 10, i + 1)));

    const std::string extra = "\"tunnel_protocols\": \"utp\",\n  \"net_default_timeout\": " +
                              std::to_string(kWanTunnelTimeoutSeconds) + ",\n  ";
    a_->address = kWanAddressA;
    a_->otherAddress = kWanAddressB;
    b_->address = kWanAddressB;
    b_->otherAddress = kWanAddressA;
    for (auto [agent, space] : {std::pair{a_.get(), &link.a}, std::pair{b_.get(), &link.b}}) {
        agent->program = kWanIpTool;
        agent->programArgs = {"netns", "exec", space->Name(), QUORBEL_AGENT_BINARY};
    }
    ConfigureBoth(false, extra, extra);
    ASSERT_TRUE(PutLargeRandomFile(root_ / "staging.bin", InA("wan/large.bin"), 8 << 20));
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(120))) << LogTails();

    for (const std::string& log : {a_->Log(), b_->Log()}) {
        EXPECT_FALSE(LinesWith(log, "transport:uTP").empty()) << LogTails();
        EXPECT_TRUE(LinesWith(log, "transport:TCP").empty()) << LogTails();
        // A channel of the tunnel left idle may time out; the tunnel itself
        // must not while its peers exchange data.
        std::vector<std::string> timeouts;
        for (const std::string& line : LinesWith(log, "raised error SE_NET_TIMEOUT"))
            if (line.find("TunnelConnection[") != std::string::npos) timeouts.push_back(line);
        EXPECT_TRUE(timeouts.empty()) << timeouts.size() << " tunnel time-outs, the first: " << timeouts.front();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
