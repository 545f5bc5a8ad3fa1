// Three agents on loopback, each knowing the others. A's new file is indexed
// without its hash; A hashes it while B downloads it and tells B the hashed
// version under a new owner time. A killed right after, before any periodic
// save, starts again with that version: C, started only then, gets it from A
// with its hash, the version B holds, instead of the older unhashed one that
// every holder of the newer one would then ask A for in vain.

#include <signal.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

constexpr int kPeers = 3;

class OwnerHashRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < kPeers; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name(1, char('A' + i));
            folders_.push_back(root_ / name);
            agents_.push_back(std::make_unique<Agent>("owner-hash-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        const std::string quick = "\"state_notify_interval\": 2,\n  ";
        for (int i = 0; i < kPeers; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < kPeers; ++j)
                if (j != i) others.push_back(ports_[j]);
            agents_[i]->Configure(ports_[i], others, {{folders_[i], secret}}, quick);
        }
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    // The entries of x.bin an agent took from its peers, as it logged them.
    static std::vector<std::string> ReceivedEntries(const Agent& agent) {
        std::vector<std::string> entries;
        for (const std::string& line : LinesWith(agent.LogSinceStart(), "got file from remote"))
            if (line.find("\"path\":\"x.bin\"") != std::string::npos) entries.push_back(line);
        return entries;
    }
    static std::string HashOf(const std::string& entry) {
        const std::string key = "\"file_hash\":\"";
        const size_t at = entry.find(key);
        return at == std::string::npos ? std::string() : entry.substr(at + key.size(), 40);
    }

    testsupport::TempDir root_{"owner-hash-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(OwnerHashRestartTest, AnOwnerKilledAfterHashingItsFileForAPeerKeepsTheHashedVersion) {
    ASSERT_TRUE(PutFile(folders_[0] + "/first.bin", RandomBytes(1000, 1)));
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(PollUntil([&] { return ReadTree(folders_[1], true) == ReadTree(folders_[0], true); }));

    // B downloads x.bin and hears A's hashed version.
    ASSERT_TRUE(PutFile(folders_[0] + "/x.bin", RandomBytes(35764, 7)));
    std::string hash;
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& entry : ReceivedEntries(*agents_[1]))
            if (hash = HashOf(entry); !hash.empty()) return true;
        return false;
    }));
    ASSERT_TRUE(PollUntil([&] { return ReadTree(folders_[1], true) == ReadTree(folders_[0], true); }));
    ASSERT_TRUE(agents_[0]->Stop(SIGKILL));
    ASSERT_TRUE(agents_[1]->Stop(SIGTERM));

    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    ASSERT_TRUE(PollUntil([&] { return ReadTree(folders_[2], true) == ReadTree(folders_[0], true); }));
    // The log is written behind the files: C's tree can match before its lines do.
    std::vector<std::string> received;
    ASSERT_TRUE(PollUntil([&] { return !(received = ReceivedEntries(*agents_[2])).empty(); }));
    for (const std::string& entry : received) EXPECT_EQ(HashOf(entry), hash) << entry;
    for (const int i : {0, 2}) EXPECT_TRUE(agents_[i]->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
