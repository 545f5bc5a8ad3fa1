// Three agents on loopback. A's user removes a folder and puts new items at
// its path within a few seconds: a file, removed again, and the folder made
// again with a new file, or the folder made again at once. The old folder's
// items go from every agent, and every folder ends as A's user left it,
// byte for byte.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

constexpr int kReplacedFolderPeers = 3;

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

// One step of A's user at the folder's path, after a pause.
struct ReplaceStep {
    std::chrono::milliseconds after;
    bool folder;  // the folder made again with a new file in it; else a file
};

struct ReplacedFolderCase {
    const char* name;
    std::vector<ReplaceStep> steps;
};

void PrintTo(const ReplacedFolderCase& c, std::ostream* out) { *out << c.name; }

using std::chrono::milliseconds;

const ReplacedFolderCase kReplacedFolderCases[] = {
    // The items' checks find a file where their folder was.
    {"AFileThenTheFolderAgain", {{milliseconds(200), false}, {milliseconds(3500), true}}},
    {"TheFolderAgainAtOnce", {{milliseconds(0), true}}},
    {"AFileTheFolderAFileTheFolder",
     {{milliseconds(200), false}, {milliseconds(2500), true}, {milliseconds(1200), false}, {milliseconds(1200), true}}},
};

class ReplacedFolderTest : public ::testing::TestWithParam<ReplacedFolderCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < kReplacedFolderPeers; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name(1, char('A' + i));
            folders_.push_back(root_ / name);
            agents_.push_back(std::make_unique<Agent>("replaced-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        for (int i = 0; i < kReplacedFolderPeers; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < kReplacedFolderPeers; ++j)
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
            for (int i = 0; i < kReplacedFolderPeers; ++i) {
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

    testsupport::TempDir root_{"replaced-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_P(ReplacedFolderTest, TheOldItemsGoFromEveryAgent) {
    const ReplacedFolderCase& c = GetParam();
    FolderContent expected{{"kept.txt", RandomBytes(1500, 1)},
                           {"dir", "/"},
                           {"dir/a.txt", RandomBytes(3000, 2)},
                           {"dir/b.txt", RandomBytes(5000, 3)},
                           {"dir/sub", "/"},
                           {"dir/sub/c.txt", RandomBytes(700, 4)}};
    for (const auto& [path, bytes] : expected)
        if (bytes == "/") ASSERT_EQ(::mkdir(In(0, path).c_str(), 0755), 0);
        else ASSERT_TRUE(PutFile(In(0, path), bytes));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(AllHold(expected));

    const auto removeDir = [&] {
        std::filesystem::remove_all(In(0, "dir"));
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first.rfind("dir", 0) == 0 ? expected.erase(it) : std::next(it);
    };
    removeDir();
    uint32_t seed = 5;
    for (const ReplaceStep& step : c.steps) {
        std::this_thread::sleep_for(step.after);
        removeDir();
        if (step.folder) {
            ASSERT_EQ(::mkdir(In(0, "dir").c_str(), 0755), 0);
            expected["dir"] = "/";
            expected["dir/new.bin"] = RandomBytes(4000, seed++);
            ASSERT_TRUE(PutFile(In(0, "dir/new.bin"), expected["dir/new.bin"]));
        } else {
            expected["dir"] = RandomBytes(2500, seed++);
            ASSERT_TRUE(PutFile(In(0, "dir"), expected["dir"]));
        }
    }
    EXPECT_TRUE(AllHold(expected));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, ReplacedFolderTest, ::testing::ValuesIn(kReplacedFolderCases),
                         [](const ::testing::TestParamInfo<ReplacedFolderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
