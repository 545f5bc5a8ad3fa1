// Three agents on loopback. A's user writes a new folder; B's user removes
// the whole folder the moment B holds A's files. The removal reaches A and
// C: A's files were served to B, so A does not keep them for edits of its
// own, and the folder comes back to no agent.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

constexpr int kRemovedFolderPeers = 3;

// Path to bytes, a folder as "/".
using FolderContent = std::map<std::string, std::string>;

FolderContent FolderContentOf(const std::string& root) {
    FolderContent out;
    for (const auto& [path, item] : ReadTree(root, true)) out[path] = item.directory ? "/" : item.content;
    return out;
}

std::string DescribeContent(const FolderContent& content) {
    std::string out;
    for (const auto& [path, bytes] : content)
        out += "  " + path + (bytes == "/" ? "/" : " (" + std::to_string(bytes.size()) + " bytes)") + "\n";
    return out;
}

struct RemovedFolderCase {
    const char* name;
    // A's new folder: paths and sizes, a folder as 0.
    std::vector<std::pair<std::string, size_t>> written;
};

void PrintTo(const RemovedFolderCase& c, std::ostream* out) { *out << c.name; }

const RemovedFolderCase kRemovedFolderCases[] = {
    {"OneFile", {{"new", 0}, {"new/a.txt", 2000}}},
    {"FilesAndAFolder", {{"new", 0}, {"new/a.txt", 3000}, {"new/b.txt", 1}, {"new/sub", 0}, {"new/sub/c.txt", 700}}},
};

class RemovedNewFolderTest : public ::testing::TestWithParam<RemovedFolderCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < kRemovedFolderPeers; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name(1, char('A' + i));
            folders_.push_back(root_ / name);
            agents_.push_back(std::make_unique<Agent>("removed-new-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        for (int i = 0; i < kRemovedFolderPeers; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < kRemovedFolderPeers; ++j)
                if (j != i) others.push_back(ports_[j]);
            agents_[i]->Configure(ports_[i], others, {{folders_[i], secret}});
        }
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    std::string In(int agent, const std::string& relative) const { return folders_[agent] + "/" + relative; }
    // Every folder holds exactly expected.
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        std::string difference;
        const bool equal = PollUntil([&] {
            for (int i = 0; i < kRemovedFolderPeers; ++i) {
                const FolderContent found = FolderContentOf(folders_[i]);
                if (found != expected || !PartialFiles(folders_[i]).empty()) {
                    difference = std::string(1, char('A' + i)) + " holds\n" + DescribeContent(found);
                    return false;
                }
            }
            return true;
        });
        if (equal) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << difference << "expected\n" << DescribeContent(expected)
                                             << "---- A's log\n" << Tail(agents_[0]->Log(), 40);
    }

    testsupport::TempDir root_{"removed-new-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_P(RemovedNewFolderTest, TheFolderBRemovedGoesFromEveryAgentAndStaysAway) {
    const RemovedFolderCase& c = GetParam();
    const FolderContent expected{{"old.txt", RandomBytes(1500, 1)}};
    ASSERT_TRUE(PutFile(In(0, "old.txt"), expected.at("old.txt")));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(AllHold(expected));

    FolderContent written = expected;
    uint32_t seed = 2;
    for (const auto& [path, size] : c.written) {
        if (size == 0) {
            ASSERT_EQ(::mkdir(In(0, path).c_str(), 0755), 0);
            written[path] = "/";
        } else {
            written[path] = RandomBytes(size, seed++);
            ASSERT_TRUE(PutFile(In(0, path), written[path]));
        }
    }
    ASSERT_TRUE(PollSoon([&] { return FolderContentOf(folders_[1]) == written; }));
    std::filesystem::remove_all(In(1, c.written.front().first));

    EXPECT_TRUE(AllHold(expected));
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
    // Nobody kept the folder for files of its own: it never came back.
    for (int i = 0; i < kRemovedFolderPeers; ++i)
        EXPECT_EQ(agents_[i]->Log().find("ArchiveFolder: kept folder"), std::string::npos) << char('A' + i);
    for (int i = 0; i < kRemovedFolderPeers; ++i) EXPECT_EQ(FolderContentOf(folders_[i]), expected) << char('A' + i);
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, RemovedNewFolderTest, ::testing::ValuesIn(kRemovedFolderCases),
                         [](const ::testing::TestParamInfo<RemovedFolderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
