// Three agents on loopback. A's user moves a folder away (renamed, or into
// another folder) while B's user writes into it: a new file, which A's user
// then finds when moving the folder back, or an edit of a file the folder
// held, which stays at the old place beside the moved folder. What B's user
// wrote stays in B's live folder and reaches A and C; every folder ends as
// the users left it, byte for byte, and nothing A moved away comes back.
// Or, in place of the move back, C's user writes into the folder's old place
// too, and the folder comes back to B as C's before B looks at it again; or
// B's user removes the new file, at once or once the peers have it, and the
// folder B kept for it at the old place goes from every side.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

constexpr int kMovedBackPeers = 3;
constexpr std::chrono::seconds kMovedBackSettle{90};

// When B's user writes, against B's apply of A's first move.
enum class MoveBackWrite {
    kBeforeBHearsOfIt,  // B is held while its user writes and A moves
    kWhileBApplies,     // the moment B starts to apply the move
    kAfterBApplied,     // B has applied it: the write makes the folder again
};

// When B's user removes the new file it wrote, if at all.
enum class BRemoves {
    kNothing,
    kOnceBAppliedTheMove,  // the peers may not have the file yet
    kOncePeersHaveIt,      // the folder B kept is B's own on every side
};

struct MoveBackCase {
    const char* name;
    bool intoAnotherFolder;  // else renamed beside itself
    bool editsAFile;         // else writes a new file
    MoveBackWrite when;
    bool cWritesThere = false;  // C writes at the old place; nobody moves back
    bool staysAway = false;     // nobody moves back: the new file keeps the old place
    // As staysAway, then B's user removes the new file.
    BRemoves bRemoves = BRemoves::kNothing;
};

const MoveBackCase kMoveBackCases[] = {
    {"RenamedNewFileBeforeBHearsOfIt", false, false, MoveBackWrite::kBeforeBHearsOfIt},
    {"RenamedNewFileWhileBApplies", false, false, MoveBackWrite::kWhileBApplies},
    {"RenamedNewFileAfterBApplied", false, false, MoveBackWrite::kAfterBApplied},
    {"MovedIntoAFolderNewFileBeforeBHearsOfIt", true, false, MoveBackWrite::kBeforeBHearsOfIt},
    {"MovedIntoAFolderNewFileWhileBApplies", true, false, MoveBackWrite::kWhileBApplies},
    {"RenamedEditedFileBeforeBHearsOfIt", false, true, MoveBackWrite::kBeforeBHearsOfIt},
    {"MovedIntoAFolderEditedFileWhileBApplies", true, true, MoveBackWrite::kWhileBApplies},
    {"RenamedNewFileWhileBAppliesAndCWritesThere", false, false, MoveBackWrite::kWhileBApplies, true},
    {"RenamedNewFileWhileBAppliesAndStaysAway", false, false, MoveBackWrite::kWhileBApplies, false, true},
    {"RenamedNewFileWhileBAppliesAndBRemovesItAtOnce", false, false, MoveBackWrite::kWhileBApplies, false, true,
     BRemoves::kOnceBAppliedTheMove},
    {"RenamedNewFileWhileBAppliesAndBRemovesItOncePeersHaveIt", false, false, MoveBackWrite::kWhileBApplies, false,
     true, BRemoves::kOncePeersHaveIt},
};

void PrintTo(const MoveBackCase& c, std::ostream* out) { *out << c.name; }

// A's user moves the folder back. Where B's new file reached A first, A holds
// the old place again for it, as designed, and the user moves what the folder
// holds into it instead.
::testing::AssertionResult MoveBack(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return ::testing::AssertionSuccess();
    if (errno != ENOTEMPTY && errno != EEXIST)
        return ::testing::AssertionFailure() << "rename " << from << ": " << std::strerror(errno);
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(from, error)) {
        const std::filesystem::path target = std::filesystem::path(to) / item.path().filename();
        if (std::rename(item.path().c_str(), target.c_str()) != 0)
            return ::testing::AssertionFailure() << "rename " << item.path() << ": " << std::strerror(errno);
    }
    if (error || ::rmdir(from.c_str()) != 0)
        return ::testing::AssertionFailure() << "emptying " << from << ": "
                                             << (error ? error.message() : std::strerror(errno));
    return ::testing::AssertionSuccess();
}

class FolderMovedBackTest : public ::testing::TestWithParam<MoveBackCase> {
protected:
    void SetUp() override { ASSERT_TRUE(ring_.Configure()); }
    std::string In(int agent, const std::string& relative) const { return ring_.In(agent, relative); }
    bool Has(int agent, const std::string& relative) const { return ring_.Has(agent, relative); }
    ::testing::AssertionResult AllHold(const FolderContent& expected) {
        ::testing::AssertionResult held = ring_.AllHold(expected, kMovedBackSettle);
        if (held) return held;
        std::string archived;
        for (const std::string& bytes : ArchivedContents(ring_.folders[1]))
            archived += "  " + std::to_string(bytes.size()) + " bytes\n";
        return held << "B's archive\n" << archived << "---- B's log\n" << Tail(ring_.agents[1]->Log(), 40);
    }

    AgentRing ring_{kMovedBackPeers, "moved-back"};
};

TEST_P(FolderMovedBackTest, WhatBWroteStaysAndReachesEveryPeer) {
    const MoveBackCase& c = GetParam();
    FolderContent expected{{"dir", "/"},
                           {"dir/a.txt", RandomBytes(3000, 1)},
                           {"dir/b.txt", RandomBytes(5000, 2)},
                           {"dir/sub", "/"},
                           {"dir/sub/c.txt", RandomBytes(700, 3)}};
    ASSERT_TRUE(ring_.StartWithContentOnA(expected));
    ASSERT_TRUE(AllHold(expected));

    const std::string away = c.intoAnotherFolder ? "box/dir" : "dir2";
    if (c.intoAnotherFolder) {
        ASSERT_EQ(::mkdir(In(0, "box").c_str(), 0755), 0);
        expected["box"] = "/";
    }
    const std::string written = c.editsAFile ? "dir/a.txt" : "dir/new.txt";
    const std::string bytes = RandomBytes(c.editsAFile ? 4200 : 2500, 9);
    if (c.editsAFile || c.cWritesThere || c.staysAway) {
        // The folder stays where A moved it, with the version A moved; what
        // B's user wrote stays where B's user made it.
        FolderContent moved;
        for (const auto& [path, content] : expected)
            moved[path.rfind("dir", 0) == 0 ? away + path.substr(3) : path] = content;
        moved["dir"] = "/";
        expected = std::move(moved);
    }
    expected[written] = bytes;
    const std::string cBytes = RandomBytes(1800, 10);
    if (c.cWritesThere) expected["dir/from-c.txt"] = cBytes;
    const auto write = [&] {
        return PutFile(In(1, written), bytes) && (!c.cWritesThere || PutFile(In(2, "dir/from-c.txt"), cBytes));
    };

    switch (c.when) {
        case MoveBackWrite::kBeforeBHearsOfIt:
            ASSERT_TRUE(ring_.agents[1]->Process()->Signal(SIGSTOP));
            ASSERT_TRUE(write());
            // A's move a second later than the write by the clock: B records
            // the write after the move, its version time (the mtime) older.
            std::this_thread::sleep_until(std::chrono::system_clock::time_point(
                std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())) +
                std::chrono::milliseconds(50));
            ASSERT_EQ(std::rename(In(0, "dir").c_str(), In(0, away).c_str()), 0);
            ASSERT_TRUE(PollUntil([&] { return Has(2, away) && !Has(2, "dir"); }));
            ASSERT_TRUE(ring_.agents[1]->Process()->Signal(SIGCONT));
            break;
        case MoveBackWrite::kWhileBApplies:
            ASSERT_EQ(std::rename(In(0, "dir").c_str(), In(0, away).c_str()), 0);
            ASSERT_TRUE(PollSoon([&] { return Has(1, away) || !Has(1, "dir/b.txt"); }));
            ASSERT_TRUE(write());
            break;
        case MoveBackWrite::kAfterBApplied:
            ASSERT_EQ(std::rename(In(0, "dir").c_str(), In(0, away).c_str()), 0);
            ASSERT_TRUE(PollUntil([&] { return Has(1, away + "/sub/c.txt") && !Has(1, "dir"); }));
            ASSERT_TRUE(write());
            break;
    }
    if (c.bRemoves != BRemoves::kNothing) {
        ASSERT_TRUE(PollUntil([&] {
            return c.bRemoves == BRemoves::kOncePeersHaveIt ? Has(0, written) && Has(2, written)
                                                            : Has(1, away + "/sub/c.txt");
        }));
        ASSERT_EQ(::unlink(In(1, written).c_str()), 0);
        expected.erase(written);
        expected.erase("dir");
    }
    // A's user moves the folder back once B has the move, unless B's user
    // edited a file in it: the edit comes back to A at the old place.
    if (!c.editsAFile && !c.cWritesThere && !c.staysAway) {
        ASSERT_TRUE(PollUntil([&] { return Has(1, away); }));
        ASSERT_TRUE(MoveBack(In(0, away), In(0, "dir")));
    }
    EXPECT_TRUE(AllHold(expected));
    for (const std::unique_ptr<Agent>& agent : ring_.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    // No agent ever took what B's user wrote in the folder for an item at the top.
    const std::string atTop = "\"path\":\"" + written.substr(written.rfind('/') + 1) + "\"";
    for (int i = 0; i < kMovedBackPeers; ++i)
        EXPECT_EQ(ring_.agents[i]->Log().find(atTop), std::string::npos) << char('A' + i) << "'s log holds " << atTop;
}

INSTANTIATE_TEST_SUITE_P(ThreeAgents, FolderMovedBackTest, ::testing::ValuesIn(kMoveBackCases),
                         [](const ::testing::TestParamInfo<MoveBackCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
