// Three agents on loopback, C with the folder's read-only secret, keeping
// its user's changes or overwriting them. C's user writes a file into a
// folder; A's user removes the folder: C keeps the folder for its user's
// file, and A and B hold nothing of it. Then A's user writes a file of the
// folder's name, twice: where C keeps its user's changes, it keeps the
// folder, marked changed, as it is through both versions, the user's file on
// its disk byte for byte; where the folder's version wins, C takes A's file
// and the user's file goes to C's archive byte for byte. A and B hold A's
// last version. Or C's user removes the file: an overwriting C lets the
// folder follow A's removal.

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

struct Mode {
    const char* label;
    // The read-only agent's folder members.
    const char* members;
    bool overwrites;
};

void PrintTo(const Mode& m, std::ostream* out) { *out << m.label; }

constexpr Mode kKeepingChanges{"KeepingChanges", "", false};
constexpr Mode kOverwriting{"Overwriting", ", \"overwrite_changes\": true", true};

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.label; }

class ReadOnlyKeptFolder : public ::testing::TestWithParam<Mode> {
protected:
    // Every agent holds d/f.txt, C's user has written d/mine.txt, and A's
    // user has removed d: C keeps it for its user's file, marked changed
    // where C keeps its user's changes.
    void KeepOnC(AgentRing& ring) {
        ASSERT_TRUE(ring.Configure({kC}, GetParam().members));
        const std::string theirs = RandomBytes(3000, 1);
        ASSERT_TRUE(ring.StartWithContentOnA({{"d/f.txt", theirs}}));
        ASSERT_TRUE(ring.AllHold({{"d", "/"}, {"d/f.txt", theirs}}));
        Agent& c = *ring.agents[kC];
        ASSERT_TRUE(PutFile(ring.In(kC, "d/mine.txt"), mine));
        const std::string found = "(R/O): entry \"" + ring.In(kC, "d/mine.txt") + "\" was not found in local/common tree";
        ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(found) != std::string::npos; }))
            << Tail(c.LogSinceStart(), 40);

        ASSERT_EQ(::unlink(ring.In(kA, "d/f.txt").c_str()), 0);
        ASSERT_EQ(::rmdir(ring.In(kA, "d").c_str()), 0);
        const std::string kept = GetParam().overwrites
                                     ? "ArchiveFolder: kept folder \"" + ring.In(kC, "d") + "\""
                                     : "(R/O): Set invalidate to 1 for entry \"" + ring.In(kC, "d") + "\"";
        ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(kept) != std::string::npos; }))
            << Tail(c.LogSinceStart(), 40);
        ASSERT_TRUE(PollUntil([&] { return !ring.Has(kB, "d"); }));
        const FolderContent onC = FolderContentOf(ring.folders[kC]);
        ASSERT_TRUE(onC == (FolderContent{{"d", "/"}, {"d/mine.txt", mine}})) << "C holds\n" << DescribeContent(onC);
    }

    const std::string mine = RandomBytes(1800, 2);
};

TEST_P(ReadOnlyKeptFolder, AFileReplacingAFolderKeptForTheUsersFileLeavesTheUsersFile) {
    AgentRing ring(3, "ro-kept-folder");
    ASSERT_NO_FATAL_FAILURE(KeepOnC(ring));
    Agent& c = *ring.agents[kC];
    // Each version of the file at the folder's name reaches C in turn.
    for (const size_t size : {2500, 4100}) {
        const std::string bytes = RandomBytes(size, uint32_t(size));
        ASSERT_TRUE(PutFile(ring.In(kA, "d"), bytes));
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, "d")) == bytes; }));
        const std::string done = "remote entry job complete for entry";
        const std::string version = "{\"path\":\"d\",\"owner\"";
        const std::string sized = "\"size\":" + std::to_string(size) + ",";
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line : LinesWith(c.LogSinceStart(), done))
                if (line.find(version) != std::string::npos && line.find(sized) != std::string::npos) return true;
            return false;
        })) << Tail(c.LogSinceStart(), 40);
        const FolderContent theirs{{"d", bytes}};
        if (GetParam().overwrites) {
            EXPECT_TRUE(PollUntil([&] { return FolderContentOf(ring.folders[kC]) == theirs; }))
                << "C holds\n" << DescribeContent(FolderContentOf(ring.folders[kC])) << Tail(c.LogSinceStart(), 40);
            EXPECT_EQ(testsupport::ReadFile(ring.In(kC, ".sync/Archive/d/mine.txt")), mine);
        } else {
            const FolderContent onC = FolderContentOf(ring.folders[kC]);
            EXPECT_TRUE(onC == (FolderContent{{"d", "/"}, {"d/mine.txt", mine}}))
                << "C holds\n" << DescribeContent(onC) << Tail(c.LogSinceStart(), 40);
        }
        for (const int i : {kA, kB}) {
            const FolderContent held = FolderContentOf(ring.folders[i]);
            EXPECT_TRUE(held == theirs) << char('A' + i) << " holds\n" << DescribeContent(held);
        }
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyKeptFolder, ::testing::Values(kKeepingChanges, kOverwriting), ModeName);

// An overwriting C. Where C keeps its user's changes the kept folder is
// marked changed, and the removal of the file below it is not looked at.
class ReadOnlyOverwritingKeptFolder : public ReadOnlyKeptFolder {};

TEST_P(ReadOnlyOverwritingKeptFolder, TheFolderFollowsTheRemovalOnceItsUsersFileGoes) {
    AgentRing ring(3, "ro-kept-gone");
    ASSERT_NO_FATAL_FAILURE(KeepOnC(ring));
    Agent& c = *ring.agents[kC];
    ASSERT_EQ(::unlink(ring.In(kC, "d/mine.txt").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] { return !ring.Has(kC, "d"); })) << Tail(c.LogSinceStart(), 60);
    // Written after C's user removed the file: once every agent holds it, C
    // has long taken in that removal.
    const std::string after = RandomBytes(700, 3);
    ASSERT_TRUE(PutFile(ring.In(kA, "after.txt"), after));
    const FolderContent expected{{"after.txt", after}};
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(c.LogSinceStart(), 60);
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    for (int i = 0; i < ring.Count(); ++i) {
        const FolderContent held = FolderContentOf(ring.folders[i]);
        EXPECT_TRUE(held == expected) << char('A' + i) << " holds\n" << DescribeContent(held);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyOverwritingKeptFolder, ::testing::Values(kOverwriting), ModeName);

}  // namespace
}  // namespace e2e
