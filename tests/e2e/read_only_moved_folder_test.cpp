// Three agents on loopback, C with the folder's read-only secret. A's user
// moves a folder away (renamed beside itself, or into another folder) and
// makes something at the old name again: a folder with a file, or a file;
// once C has applied the move, at once, or while C is stopped. What C moved
// away itself is no change of its user's: C takes the new item at the old
// name and every later version of it, and ends holding A's tree byte for
// byte.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kReadOnlyMovePeers = 3;
constexpr int kReadOnlyAgent = 2;
constexpr std::chrono::seconds kReadOnlyMoveSettle{90};

// When A's user makes the item at the old name, against C's apply of the move.
enum class MadeAgain {
    kOnceCMovedIt,  // C holds the folder at its new place only
    kAtOnce,        // right after the move, C may be applying it
    kWhileCIsHeld,  // C is stopped meanwhile and hears of both together
    kWhileCMovesIt,  // C is stopped half-way through moving the folder's files away
};

struct ReadOnlyMoveCase {
    const char* name;
    bool intoAnotherFolder;  // else renamed beside itself
    bool fileAtOldName;      // else a folder with a file in it
    MadeAgain when;
};

const ReadOnlyMoveCase kReadOnlyMoveCases[] = {
    {"RenamedThenFolderAgain", false, false, MadeAgain::kOnceCMovedIt},
    {"MovedIntoAFolderThenFileAtTheName", true, true, MadeAgain::kOnceCMovedIt},
    {"RenamedAndFileAtTheNameAtOnce", false, true, MadeAgain::kAtOnce},
    {"RenamedAndFolderAgainWhileCIsHeld", false, false, MadeAgain::kWhileCIsHeld},
    {"RenamedAndFolderAgainWhileCMovesIt", false, false, MadeAgain::kWhileCMovesIt},
};

// Enough files that moving them away takes C a while.
constexpr int kReadOnlyManyFiles = 400;

std::string ManyName(int i) { return "dir/many/f" + std::to_string(1000 + i) + ".txt"; }

void PrintTo(const ReadOnlyMoveCase& c, std::ostream* out) { *out << c.name; }

class ReadOnlyMovedFolderTest : public ::testing::TestWithParam<ReadOnlyMoveCase> {
protected:
    void SetUp() override { ASSERT_TRUE(ring_.Configure({kReadOnlyAgent})); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    bool Has(int agent, const std::string& relative) const { return ring_.Has(agent, relative); }
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        ::testing::AssertionResult held = ring_.AllHold(expected, kReadOnlyMoveSettle);
        if (held) return held;
        const std::string log = ring_.agents[kReadOnlyAgent]->Log();
        std::string marked;
        for (const std::string& line : LinesWith(log, "(R/O)")) marked += line + "\n";
        return held << "---- C's read-only lines\n" << Tail(marked, 30);
    }

    AgentRing ring_{kReadOnlyMovePeers, "ro-moved"};
};

TEST_P(ReadOnlyMovedFolderTest, TheReadOnlyAgentTakesWhatComesAtTheOldName) {
    const ReadOnlyMoveCase& c = GetParam();
    FolderContent expected{{"dir", "/"},
                           {"dir/a.txt", RandomBytes(3000, 1)},
                           {"dir/sub", "/"},
                           {"dir/sub/b.txt", RandomBytes(700, 2)}};
    if (c.when == MadeAgain::kWhileCMovesIt) {
        expected["dir/many"] = "/";
        for (int i = 0; i < kReadOnlyManyFiles; ++i) expected[ManyName(i)] = RandomBytes(2000, 100 + i);
    }
    ASSERT_TRUE(ring_.StartWithContentOnA(expected));
    ASSERT_TRUE(AllHold(expected));

    const std::string away = c.intoAnotherFolder ? "box/dir" : "dir2";
    if (c.intoAnotherFolder) {
        ASSERT_EQ(::mkdir(In(0, "box").c_str(), 0755), 0);
        expected["box"] = "/";
    }
    const bool held = c.when == MadeAgain::kWhileCIsHeld || c.when == MadeAgain::kWhileCMovesIt;
    if (c.when == MadeAgain::kWhileCIsHeld) {
        ASSERT_TRUE(ring_.agents[kReadOnlyAgent]->Process()->Signal(SIGSTOP));
    }
    ASSERT_EQ(std::rename(In(0, "dir").c_str(), In(0, away).c_str()), 0);
    if (c.when == MadeAgain::kWhileCMovesIt) {
        ASSERT_TRUE(PollSoon([&] {
            for (int i = 0; i < kReadOnlyManyFiles; ++i)
                if (!Has(kReadOnlyAgent, ManyName(i))) return true;
            return false;
        }));
        ASSERT_TRUE(ring_.agents[kReadOnlyAgent]->Process()->Signal(SIGSTOP));
    }
    FolderContent moved;
    for (const auto& [path, bytes] : expected) moved[path.rfind("dir", 0) == 0 ? away + path.substr(3) : path] = bytes;
    expected = std::move(moved);
    if (c.when == MadeAgain::kOnceCMovedIt) {
        ASSERT_TRUE(PollUntil([&] { return Has(kReadOnlyAgent, away + "/sub/b.txt") && !Has(kReadOnlyAgent, "dir"); }));
    }
    // B has the move: A sends C both together.
    if (held) {
        ASSERT_TRUE(PollUntil([&] { return Has(1, away + "/sub/b.txt"); }));
    }

    const std::string made = c.fileAtOldName ? "dir" : "dir/new.txt";
    expected[made] = RandomBytes(2500, 3);
    if (!c.fileAtOldName) expected["dir"] = "/";
    ASSERT_TRUE(PutFile(In(0, made), expected[made]));
    if (held) {
        ASSERT_TRUE(PollUntil([&] { return Has(1, made); }));
        ASSERT_TRUE(ring_.agents[kReadOnlyAgent]->Process()->Signal(SIGCONT));
    }
    EXPECT_TRUE(AllHold(expected));

    // A later version at the old name comes too.
    expected[made] = RandomBytes(4100, 4);
    ASSERT_TRUE(PutFile(In(0, made), expected[made]));
    EXPECT_TRUE(AllHold(expected));
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, ReadOnlyMovedFolderTest, ::testing::ValuesIn(kReadOnlyMoveCases),
                         [](const ::testing::TestParamInfo<ReadOnlyMoveCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
