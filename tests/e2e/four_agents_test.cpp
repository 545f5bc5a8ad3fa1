// Four agents share one folder on loopback, the three others knowing only
// A: A's files reach all three, a file one of them writes reaches every
// other, and one of them killed with SIGKILL in the middle of its sync and
// started again ends with the same bytes as the rest. Every folder is
// compared byte for byte.

#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

constexpr int kPeers = 4;
constexpr std::chrono::seconds kSpread{90};

class FourAgentsTest : public ::testing::Test {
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
            agents_.push_back(std::make_unique<Agent>("four-agents-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    // Every folder holds the tree of A, bytes included, and no partial file.
    ::testing::AssertionResult AllEqual(std::chrono::seconds limit) {
        std::string difference;
        const bool equal = PollUntil(
            [&] {
                // Names and sizes first: the bytes are read only when those agree.
                for (const bool withContents : {false, true}) {
                    const Tree a = ReadTree(folders_[0], withContents);
                    for (int i = 1; i < kPeers; ++i) {
                        difference = CompareTrees(a, ReadTree(folders_[i], withContents), false);
                        if (withContents && difference.empty() && !PartialFiles(folders_[i]).empty())
                            difference = "a partial file";
                        if (!difference.empty()) {
                            difference = std::string(1, char('A' + i)) + ": " + difference;
                            return false;
                        }
                    }
                }
                return true;
            },
            limit);
        return equal ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << difference;
    }

    testsupport::TempDir root_{"four-agents-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::string secret_;
};

TEST_F(FourAgentsTest, FilesSpreadToEveryPeerAndAPeerKilledMidSyncCatchesUp) {
    uint32_t seed = 5;
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(PutFile(folders_[0] + "/set/f" + std::to_string(i) + ".bin", RandomBytes(30000 + 977 * i, seed++)));
    ASSERT_TRUE(PutFile(folders_[0] + "/big.bin", RandomBytes(12u << 20, seed++)));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    agents_[0]->Configure(ports_[0], ports_[1], {{folders_[0], secret_}}, quick);
    for (int i = 1; i < kPeers; ++i) agents_[i]->Configure(ports_[i], ports_[0], {{folders_[i], secret_}}, quick);
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());

    // D is killed while its sync runs, and started again.
    ASSERT_TRUE(PollUntil([&] { return !ReadTree(folders_[3], false).empty(); }));
    ASSERT_TRUE(agents_[3]->Stop(SIGKILL));
    ASSERT_TRUE(agents_[3]->Start());
    EXPECT_TRUE(AllEqual(kSpread));

    // A file C writes reaches A, B and D.
    ASSERT_TRUE(PutFile(folders_[2] + "/from-c.bin", RandomBytes(2u << 20, seed++)));
    EXPECT_TRUE(AllEqual(kSpread));
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
