// Three agents as processes on loopback: R serves as a relay, A and B share a
// folder and may only reach each other through R (their one tunnel protocol
// is "proxy"); a tracker run by the test tells each the other's id. The
// folder syncs through R, and when R stops in the middle of a download both
// lose the relay and finish once R is back on its port.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/LoopbackTracker.h"

namespace e2e {
namespace {

// A download at B's limit (4 MB/s) takes about six seconds: long enough to
// stop R while it runs.
constexpr size_t kRelayBigFileBytes = 24u << 20;
constexpr auto kRelayedStepDeadline = std::chrono::seconds(45);

std::string RelayLostLine(uint16_t relayPort) {
    return "Relay: Connection to the relay[127.0.0.1:" + std::to_string(relayPort) + "] has been lost";
}

std::string RelayCreatedLine(uint16_t relayPort) {
    return "Relay: created relay[127.0.0.1:" + std::to_string(relayPort) + "] connection";
}

class RelayThreeAgentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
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
        r_ = std::make_unique<Agent>("relay-R", root_ / "home-R");
        a_ = std::make_unique<Agent>("relayed-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("relayed-B", root_ / "home-B");
    }

    // R relays between any two agents: no local subnet is configured, and
    // the tunnels of two agents outside every local subnet are allowed.
    // A and B know no host, only the tracker and the relay, and would leave
    // a tunnel on the LAN unencrypted (a relayed one must not be); A hashes
    // its files in full before it offers them, and B downloads at a limit
    // that counts loopback peers too.
    void ConfigureAll() {
        // The relay's SOCKS port is its own: at the default 1080 two relays
        // of tests run side by side would refuse each other.
        r_->Configure(portR_, 0, {},
                      "\"proxy_server_enabled\": true,\n  \"proxy_server_allow_wan_tunnels\": true,\n  "
                      "\"socks_server_port\": " + std::to_string(socksR_) + ",\n  ");
        const std::string relayed = "\"tunnel_protocols\": \"proxy\",\n  \"lan_encrypt_data\": false,\n  "
                                    "\"folder_config\": {\"trackers\": [{\"addr\": \"" +
                                    tracker_.Address() + "\"}], \"relays\": [{\"addr\": \"127.0.0.1:" +
                                    std::to_string(portR_) + "\"}]},\n  ";
        const std::string secret = "ARELAYTHREEAGENTSTESTSECRET234567";
        for (Agent* agent : {a_.get(), b_.get()})
            agent->folderMembers = "\"use_relay_server\": true, \"use_tracker\": true, \"search_lan\": false";
        a_->Configure(portA_, 0, {{folderA_, secret}}, relayed + "\"lazy_indexing\": false,\n  ");
        b_->Configure(portB_, 0, {{folderB_, secret}},
                      relayed + "\"download_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  ");
    }

    ::testing::AssertionResult WaitTreesEqual(std::chrono::seconds limit) {
        std::string difference;
        const bool equal = PollUntil(
            [&] {
                difference = CompareTrees(ReadTree(folderA_, false), ReadTree(folderB_, false), false);
                if (difference.empty())
                    difference = CompareTrees(ReadTree(folderA_, true), ReadTree(folderB_, true), false);
                if (difference.empty() && !PartialFiles(folderB_).empty()) difference = "partial file left in B";
                return difference.empty();
            },
            limit);
        if (equal) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "A and B differ: " << difference << "\n" << Logs();
    }

    // The relevant lines of all three logs and what the tracker heard.
    std::string Logs() const {
        std::string text;
        for (const Agent* agent : {r_.get(), a_.get(), b_.get()}) {
            text += "---- " + agent->Name() + "\n";
            const std::string log = agent->Log();
            for (const char* needle : {"Relay", "TunnelCheck", "Found ", "SD[", "TRACKER", "rror"}) {
                const std::vector<std::string> lines = LinesWith(log, needle);
                const size_t first = lines.size() > 15 ? lines.size() - 15 : 0;
                for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
            }
        }
        return text + "---- tracker\n" + tracker_.Received();
    }

    testsupport::TempDir root_{"relay-three-"};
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

TEST_F(RelayThreeAgentsTest, FolderSyncsThroughRelayAndFinishesOnceRelayIsBack) {
    // A tree with an empty file, one byte, a piece's worth and a folder.
    ASSERT_TRUE(PutFile(folderA_ + "/empty.txt", ""));
    ASSERT_TRUE(PutFile(folderA_ + "/one.txt", "1"));
    ASSERT_TRUE(PutFile(folderA_ + "/nested/deeper/piece.bin", RandomBytes(1 << 20, 7)));
    ASSERT_TRUE(PutFile(folderA_ + "/nested/odd.bin", RandomBytes((1 << 20) + 1, 8)));
    ConfigureAll();
    r_->Launch();
    a_->Launch();
    b_->Launch();
    ASSERT_TRUE(r_->WaitStarted());
    ASSERT_TRUE(a_->WaitStarted());
    ASSERT_TRUE(b_->WaitStarted());

    // Each learns the other's id from the tracker.
    ASSERT_TRUE(PollUntil([&] { return tracker_.LivePeers() == 2; }, kRelayedStepDeadline)) << Logs();

    // Through R: every tunnel between A and B is a relayed, encrypted one.
    ASSERT_TRUE(WaitTreesEqual(kRelayedStepDeadline));
    for (Agent* agent : {a_.get(), b_.get()}) {
        const std::vector<std::string> found = LinesWith(agent->Log(), "]: Found ");
        ASSERT_FALSE(found.empty()) << agent->Name() << "\n" << Logs();
        for (const std::string& line : found) EXPECT_NE(line.find(" transport:PROXY "), std::string::npos) << line;
        const std::vector<std::string> tunnels = LinesWith(agent->Log(), "): Got tunnel[");
        ASSERT_FALSE(tunnels.empty()) << agent->Name() << "\n" << Logs();
        for (const std::string& line : tunnels) {
            EXPECT_NE(line.find("/PROXY, enc: "), std::string::npos) << line;
            EXPECT_EQ(line.find("enc: none"), std::string::npos) << line;
        }
        EXPECT_FALSE(LinesWith(agent->Log(), RelayCreatedLine(portR_)).empty()) << agent->Name() << "\n" << Logs();
    }
    EXPECT_EQ(LinesWith(r_->Log(), "RelayServer: RS registered RC=").size(), 2u) << Logs();

    // A watches its folder once its watcher runs, up to a second after its
    // first scan, and a file made before then waits for the next full scan:
    // a probe file that A reports shows the watch is up.
    const std::string probe = folderA_ + "/probe.txt";
    int touches = 0;
    auto touched = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(PollUntil(
        [&] {
            if (!LinesWith(a_->Log(), "SyncFolderNotify: got event for file " + probe).empty()) return true;
            if (std::chrono::steady_clock::now() - touched >= std::chrono::seconds(1)) {
                PutFile(probe, "probe " + std::to_string(++touches));
                touched = std::chrono::steady_clock::now();
            }
            return false;
        },
        kRelayedStepDeadline))
        << Logs();

    // A big file; R stops once B holds part of it.
    ASSERT_TRUE(PutFile(folderA_ + "/big/random.bin", RandomBytes(kRelayBigFileBytes, 99)));
    const std::string service = folderB_ + "/.sync";
    ASSERT_TRUE(PollUntil(
        [&] {
            for (const std::string& name : PartialFiles(service))
                if (testsupport::Lstat(service + "/" + name).st_blocks * 512 >= off_t(kRelayBigFileBytes / 8))
                    return true;
            return false;
        },
        kRelayedStepDeadline))
        << Logs();
    ASSERT_TRUE(r_->Stop(SIGTERM));

    // Both lose the relay while the download is unfinished.
    for (Agent* agent : {a_.get(), b_.get()}) {
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(agent->LogSinceStart(), RelayLostLine(portR_)).empty(); },
                              kRelayedStepDeadline))
            << agent->Name() << "\n"
            << Logs();
    }
    EXPECT_NE(CompareTrees(ReadTree(folderA_, false), ReadTree(folderB_, false), false), "")
        << "the download ended before the relay stopped";

    // R is back on its port: both make a new relay connection and B finishes.
    const size_t createdA = LinesWith(a_->Log(), RelayCreatedLine(portR_)).size();
    const size_t createdB = LinesWith(b_->Log(), RelayCreatedLine(portR_)).size();
    ASSERT_TRUE(r_->Start());
    ASSERT_TRUE(WaitTreesEqual(kRelayedStepDeadline));
    EXPECT_GT(LinesWith(a_->Log(), RelayCreatedLine(portR_)).size(), createdA) << Logs();
    EXPECT_GT(LinesWith(b_->Log(), RelayCreatedLine(portR_)).size(), createdB) << Logs();

    ASSERT_TRUE(a_->Stop(SIGTERM));
    ASSERT_TRUE(b_->Stop(SIGTERM));
    ASSERT_TRUE(r_->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
