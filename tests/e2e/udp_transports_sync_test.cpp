// Two agents as real processes sync over their UDP ports on loopback. With
// "tunnel_protocols" "utp" the folder reaches the other side over uTP; the
// agent itself registers no features controller, so uTP2 and uTP3 stay off
// whatever the setting lists.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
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

}  // namespace
}  // namespace e2e
