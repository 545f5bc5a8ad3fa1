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
#include <string>
#include <thread>
#include <vector>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kReplacedFolderPeers = 3;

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
    void SetUp() override { ASSERT_TRUE(ring_.Configure()); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        ::testing::AssertionResult held = ring_.AllHold(expected);
        if (!held) held << "---- A's log\n" << Tail(ring_.agents[0]->Log(), 40);
        return held;
    }

    AgentRing ring_{kReplacedFolderPeers, "replaced"};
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
    for (const std::unique_ptr<Agent>& agent : ring_.agents) ASSERT_TRUE(agent->Start());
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
