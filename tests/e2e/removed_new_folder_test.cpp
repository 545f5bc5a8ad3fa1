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
#include <string>
#include <vector>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kRemovedFolderPeers = 3;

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
    void SetUp() override { ASSERT_TRUE(ring_.Configure()); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        ::testing::AssertionResult held = ring_.AllHold(expected);
        if (!held) held << "---- A's log\n" << Tail(ring_.agents[0]->Log(), 40);
        return held;
    }

    AgentRing ring_{kRemovedFolderPeers, "removed-new"};
};

TEST_P(RemovedNewFolderTest, TheFolderBRemovedGoesFromEveryAgentAndStaysAway) {
    const RemovedFolderCase& c = GetParam();
    const FolderContent expected{{"old.txt", RandomBytes(1500, 1)}};
    ASSERT_TRUE(PutFile(In(0, "old.txt"), expected.at("old.txt")));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) ASSERT_TRUE(agent->Start());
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
    ASSERT_TRUE(PollSoon([&] { return FolderContentOf(ring_.folders[1]) == written; }));
    std::filesystem::remove_all(In(1, c.written.front().first));

    EXPECT_TRUE(AllHold(expected));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    // Nobody kept the folder for files of its own: it never came back.
    for (int i = 0; i < kRemovedFolderPeers; ++i)
        EXPECT_EQ(ring_.agents[i]->Log().find("ArchiveFolder: kept folder"), std::string::npos) << char('A' + i);
    for (int i = 0; i < kRemovedFolderPeers; ++i) EXPECT_EQ(FolderContentOf(ring_.folders[i]), expected) << char('A' + i);
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, RemovedNewFolderTest, ::testing::ValuesIn(kRemovedFolderCases),
                         [](const ::testing::TestParamInfo<RemovedFolderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
