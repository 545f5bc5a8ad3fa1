// Two agents as real processes sync over their UDP ports on loopback. With
// "tunnel_protocols" "utp" the folder reaches the other side over uTP; the
// agent itself registers no features controller, so uTP2 and uTP3 stay off
// whatever the setting lists. Two test programs that start the agent's core
// with a controller enabling feature 5 sync over uTP3 and over uTP2.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/LoopbackTracker.h"

namespace e2e {
namespace {

class UdpTransportsSyncTest : public TwoAgentsTest {
protected:
    // Small and large files in A (the large ones take the peer-wire route),
    // then both agents until B holds them all, and a change of B back to A.
    void SyncFiles(const std::string& extra) {
        PutFilesInA();
        ConfigureBoth(false, extra, extra);
        SyncConfigured();
    }
    void PutFilesInA() {
        const std::vector<size_t> sizes = {0, 1, 4096, 1000000, 20000000};
        uint32_t seed = 1;
        for (size_t size : sizes)
            ASSERT_TRUE(PutFile(InA("udp/" + std::to_string(size) + ".bin"), RandomBytes(size, seed++)));
    }
    void SyncConfigured() {
        StartBoth();
        ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(150))) << LogTails();
        ASSERT_TRUE(PutFile(InB("udp/from-b.bin"), RandomBytes(300000, 99)));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    }
};

TEST_F(UdpTransportsSyncTest, TwoAgentsSyncOverUtp) {
    SyncFiles("\"tunnel_protocols\": \"utp\",\n  ");
    if (HasFatalFailure()) return;
    for (const std::string& log : {a_->Log(), b_->Log()}) {
        EXPECT_FALSE(LinesWith(log, "transport:uTP").empty()) << LogTails();
        EXPECT_TRUE(LinesWith(log, "transport:TCP").empty()) << LogTails();
    }
    StopBoth(SIGTERM);
}

// Every UDP transport listed, but no features controller: the agents sync
// over uTP or TCP and never open a uTP2 or uTP3 connection.
TEST_F(UdpTransportsSyncTest, WithoutAControllerUtp2AndUtp3AreNeverTried) {
    SyncFiles("\"tunnel_protocols\": \"utp3;utp2;utp;tcp\",\n  ");
    if (HasFatalFailure()) return;
    for (const std::string& log : {a_->Log(), b_->Log()}) {
        EXPECT_TRUE(LinesWith(log, "transport:uTP2").empty()) << LogTails();
        EXPECT_TRUE(LinesWith(log, "transport:uTP3").empty()) << LogTails();
        EXPECT_TRUE(LinesWith(log, "UDP: UTP3 socket=").empty()) << LogTails();
    }
    StopBoth(SIGTERM);
}

// The UDP transports that need feature 5, between two core test programs.
struct UdpFeatureCase {
    const char* name;
    const char* protocols;
    const char* transport;  // as the peer's log line names it
};

class UdpFeatureCoresTest : public UdpTransportsSyncTest {
protected:
    void SetUp() override {
        UdpTransportsSyncTest::SetUp();
        for (Agent* agent : {a_.get(), b_.get()}) {
            agent->program = QUORBEL_CORE_PROGRAM;
            agent->programArgs = {"--feature", "5", "--"};
        }
    }
};

class UdpFeatureSyncTest : public UdpFeatureCoresTest, public ::testing::WithParamInterface<UdpFeatureCase> {};

// The "u3pkts=" count of every uTP3 status line of the log.
std::vector<long> UdpFeatureU3Packets(const std::string& log) {
    std::vector<long> counts;
    for (const std::string& line : LinesWith(log, "UDP: [UTP3]: sckts=")) {
        const size_t at = line.find("u3pkts=");
        if (at != std::string::npos) counts.push_back(std::strtol(line.c_str() + at + 7, nullptr, 10));
    }
    return counts;
}

TEST_P(UdpFeatureSyncTest, TwoCoresWithFeatureFiveSyncOverTheTransport) {
    const UdpFeatureCase& c = GetParam();
    SyncFiles(std::string("\"tunnel_protocols\": \"") + c.protocols + "\",\n  ");
    if (HasFatalFailure()) return;
    const std::string logA = a_->Log();
    const std::string logB = b_->Log();
    for (const std::string* log : {&logA, &logB}) {
        EXPECT_FALSE(LinesWith(*log, std::string("transport:") + c.transport).empty()) << LogTails();
        EXPECT_TRUE(LinesWith(*log, "transport:TCP").empty()) << LogTails();
    }
    if (std::string(c.transport) == "uTP3") {
        const std::string both = logA + logB;
        const std::vector<long> counts = UdpFeatureU3Packets(both);
        ASSERT_FALSE(counts.empty()) << LogTails();
        EXPECT_GT(*std::max_element(counts.begin(), counts.end()), 0) << LogTails();
        for (const std::string& line : LinesWith(both, "UDP: [UTP3]: sckts="))
            EXPECT_EQ(line.find(" ovr="), std::string::npos) << line;
    }
    StopBoth(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpFeatureSyncTest,
                         ::testing::Values(UdpFeatureCase{"utp3", "utp3", "uTP3"},
                                           UdpFeatureCase{"utp2", "utp2", "uTP2"}),
                         [](const ::testing::TestParamInfo<UdpFeatureCase>& info) { return info.param.name; });

// Passes the datagrams of two agents between them through two loopback
// sockets of its own: what reaches ForA() goes to B's port, what reaches
// ForB() to A's, each from the other socket. Keeps the largest uTP3 data
// datagram of each direction.
class UdpMtuPassage {
public:
    UdpMtuPassage(uint16_t portA, uint16_t portB) : portA_(portA), portB_(portB) {
        for (int& fd : fds_) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int size = 8 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            sockaddr_in local = Loopback(0);
            socklen_t length = sizeof(local);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
                return;
            ports_[&fd - fds_] = ntohs(local.sin_port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpMtuPassage() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    UdpMtuPassage(const UdpMtuPassage&) = delete;
    UdpMtuPassage& operator=(const UdpMtuPassage&) = delete;

    bool Ready() const { return thread_.joinable(); }
    uint16_t ForA() const { return ports_[0]; }
    uint16_t ForB() const { return ports_[1]; }
    size_t LargestToB() const { return largest_[0]; }
    size_t LargestToA() const { return largest_[1]; }

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void Run() {
        std::vector<uint8_t> buffer(65536);
        pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        while (!stop_) {
            if (::poll(polled, 2, 50) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if ((polled[side].revents & POLLIN) == 0) continue;
                const ssize_t n = ::recv(fds_[side], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) continue;
                // A uTP3 data packet: type 191 and the 16-byte header.
                if (n >= 16 && buffer[0] == 0xBF)
                    largest_[side] = std::max<size_t>(largest_[side], static_cast<size_t>(n));
                const sockaddr_in to = Loopback(side == 0 ? portB_ : portA_);
                ::sendto(fds_[1 - side], buffer.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
            }
        }
    }

    const uint16_t portA_;
    const uint16_t portB_;
    int fds_[2] = {-1, -1};
    uint16_t ports_[2] = {0, 0};
    std::atomic<size_t> largest_[2] = {0, 0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The uTP3 packet size follows the smaller MTU of the two agents, in
// multiples of 16: 1500 gives 1472 and 1480 gives 1452, and both sides send
// datagrams of 1440 bytes. Each agent knows the other only through the
// passage, which measures what they send.
TEST_F(UdpFeatureCoresTest, AgentsConfiguredFor1500And1480BothUse1440) {
    UdpMtuPassage passage(portA_, portB_);
    ASSERT_TRUE(passage.Ready());
    PutFilesInA();
    const std::string secret = "AUDPMTUTESTSECRETTWO234567ABCDEFG";
    const std::string utp3 = "\"tunnel_protocols\": \"utp3\",\n  ";
    a_->Configure(portA_, passage.ForA(), {{folderA_, secret}}, utp3 + "\"net.udp_ipv4_mtu\": 1500,\n  ");
    b_->Configure(portB_, passage.ForB(), {{folderB_, secret}}, utp3 + "\"net.udp_ipv4_mtu\": 1480,\n  ");
    SyncConfigured();
    if (HasFatalFailure()) return;
    for (const std::string& log : {a_->Log(), b_->Log()})
        EXPECT_FALSE(LinesWith(log, "transport:uTP3").empty()) << LogTails();
    EXPECT_EQ(passage.LargestToB(), 1440u) << LogTails();
    EXPECT_EQ(passage.LargestToA(), 1440u) << LogTails();
    StopBoth(SIGTERM);
}

// Three core programs with feature 5: R serves as a relay, A and B may reach
// each other only through R over uTP3 ("proxy_utp3"); a tracker run by the
// test tells each the other's id.
class UdpRelaySyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(tracker_.port(), 0) << "the tracker could not listen on loopback";
        testsupport::HeldLoopbackPort heldR;
        testsupport::HeldLoopbackPort heldA;
        testsupport::HeldLoopbackPort heldB;
        testsupport::HeldLoopbackPort heldSocks;
        ASSERT_NE(heldR.port(), 0);
        ASSERT_NE(heldSocks.port(), 0);
        socksR_ = heldSocks.port();
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        portR_ = heldR.port();
        portA_ = heldA.port();
        portB_ = heldB.port();
        folderA_ = root_ / "A";
        folderB_ = root_ / "B";
        r_ = std::make_unique<Agent>("udp-relay-R", root_ / "home-R");
        a_ = std::make_unique<Agent>("udp-relayed-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("udp-relayed-B", root_ / "home-B");
        for (Agent* agent : {r_.get(), a_.get(), b_.get()}) {
            agent->program = QUORBEL_CORE_PROGRAM;
            agent->programArgs = {"--feature", "5", "--"};
        }
    }

    std::string Logs() const {
        std::string text;
        for (const Agent* agent : {r_.get(), a_.get(), b_.get()}) {
            text += "---- " + agent->Name() + "\n";
            const std::string log = agent->Log();
            for (const char* needle : {"Relay", "Found ", "UTP3", "rror"}) {
                const std::vector<std::string> lines = LinesWith(log, needle);
                const size_t first = lines.size() > 15 ? lines.size() - 15 : 0;
                for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
            }
        }
        return text;
    }

    testsupport::TempDir root_{"udp-relay-"};
    testsupport::LoopbackTracker tracker_;
    std::string folderA_;
    std::string folderB_;
    std::unique_ptr<Agent> r_;
    std::unique_ptr<Agent> a_;
    std::unique_ptr<Agent> b_;
    uint16_t portR_ = 0;
    uint16_t socksR_ = 0;
    uint16_t portA_ = 0;
    uint16_t portB_ = 0;
};

TEST_F(UdpRelaySyncTest, AFolderSyncsThroughARelayOverUtp3) {
    ASSERT_TRUE(PutFile(folderA_ + "/one.txt", "1"));
    ASSERT_TRUE(PutFile(folderA_ + "/nested/piece.bin", RandomBytes((1 << 20) + 1, 8)));
    // The relay's SOCKS port is its own: at the default 1080 two relays of
    // tests run side by side would refuse each other.
    r_->Configure(portR_, 0, {},
                  "\"proxy_server_enabled\": true,\n  \"proxy_server_allow_wan_tunnels\": true,\n  "
                  "\"socks_server_port\": " + std::to_string(socksR_) + ",\n  ");
    const std::string relayed = "\"tunnel_protocols\": \"proxy_utp3\",\n  \"lan_encrypt_data\": false,\n  "
                                "\"folder_config\": {\"trackers\": [{\"addr\": \"" +
                                tracker_.Address() + "\"}], \"relays\": [{\"addr\": \"127.0.0.1:" +
                                std::to_string(portR_) + "\"}]},\n  ";
    const std::string secret = "AUDPRELAYTESTSECRET234567ABCDEFGH";
    for (Agent* agent : {a_.get(), b_.get()})
        agent->folderMembers = "\"use_relay_server\": true, \"use_tracker\": true, \"search_lan\": false";
    a_->Configure(portA_, 0, {{folderA_, secret}}, relayed);
    b_->Configure(portB_, 0, {{folderB_, secret}}, relayed);
    r_->Launch();
    a_->Launch();
    b_->Launch();
    ASSERT_TRUE(r_->WaitStarted());
    ASSERT_TRUE(a_->WaitStarted());
    ASSERT_TRUE(b_->WaitStarted());

    std::string difference;
    const bool equal = PollUntil([&] {
        difference = CompareTrees(ReadTree(folderA_, true), ReadTree(folderB_, true), false);
        if (difference.empty() && !PartialFiles(folderB_).empty()) difference = "partial file left in B";
        return difference.empty();
    });
    ASSERT_TRUE(equal) << difference << "\n" << Logs();
    for (Agent* agent : {a_.get(), b_.get()}) {
        const std::vector<std::string> found = LinesWith(agent->Log(), "]: Found ");
        ASSERT_FALSE(found.empty()) << agent->Name() << "\n" << Logs();
        for (const std::string& line : found)
            EXPECT_NE(line.find(" transport:PROXY_UTP3 "), std::string::npos) << line;
    }
    // An orderly stop: the relay connections close after the UDP managers
    // stopped, which go on serving them until they are gone.
    for (Agent* agent : {a_.get(), b_.get(), r_.get()}) EXPECT_TRUE(agent->Stop(SIGTERM)) << agent->Name();
}

}  // namespace
}  // namespace e2e
