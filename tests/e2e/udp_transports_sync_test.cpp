// Two agents as real processes sync over their UDP ports on loopback. With
// "tunnel_protocols" "utp" the folder reaches the other side over uTP; the
// agent itself registers no features controller, so uTP2 and uTP3 stay off
// whatever the setting lists. Two test programs that start the agent's core
// with a controller enabling feature 5 sync over uTP3 and over uTP2.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

class UdpTransportsSyncTest : public TwoAgentsTest {
protected:
    // Small and large files in A (the large ones take the peer-wire route),
    // then both agents until B holds them all, and a change of B back to A.
    void SyncFiles(const std::string& extra) {
        const std::vector<size_t> sizes = {0, 1, 4096, 1000000, 20000000};
        uint32_t seed = 1;
        for (size_t size : sizes)
            ASSERT_TRUE(PutFile(InA("udp/" + std::to_string(size) + ".bin"), RandomBytes(size, seed++)));
        ConfigureBoth(false, extra, extra);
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

class UdpFeatureSyncTest : public UdpTransportsSyncTest, public ::testing::WithParamInterface<UdpFeatureCase> {
protected:
    void SetUp() override {
        UdpTransportsSyncTest::SetUp();
        for (Agent* agent : {a_.get(), b_.get()}) {
            agent->program = QUORBEL_CORE_PROGRAM;
            agent->programArgs = {"--feature", "5", "--"};
        }
    }
};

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

}  // namespace
}  // namespace e2e
