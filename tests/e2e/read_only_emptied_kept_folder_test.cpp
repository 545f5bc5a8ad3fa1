// Three agents on loopback, A with the folder's read-only secret, keeping
// its user's changes. A's user writes a file into a folder; B's user removes
// the folder: A keeps it for its user's file, marked changed, and B and C
// hold nothing of it. A's user then removes the file, while A runs or while
// A is down after a kill (kill -9), or A is killed a moment after it took the
// removal in: the emptied folder follows B's removal on A too. A folder A's
// user made in it meanwhile keeps it, on A only.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "e2e/AgentRing.h"

namespace e2e {
namespace ro_emptied {

struct EmptiedCase {
    const char* label;
    enum Kill { kNone, kBeforeTheRemoval, kAfterTheRemoval } kill;
    // A's user makes an empty folder in the kept one before the removal.
    bool folderMade;
};

void PrintTo(const EmptiedCase& c, std::ostream* out) { *out << c.label; }

class ReadOnlyEmptiedKeptFolder : public ::testing::TestWithParam<EmptiedCase> {};

TEST_P(ReadOnlyEmptiedKeptFolder, TheEmptiedFolderFollowsTheRemoval) {
    const EmptiedCase& c = GetParam();
    AgentRing ring(3, "ro-emptied");
    ASSERT_TRUE(ring.Configure({kA}));
    const std::string theirs = RandomBytes(3000, 1);
    ASSERT_TRUE(PutFile(ring.In(kB, "d/f.txt"), theirs));
    for (const auto& agent : ring.agents) ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(ring.AllHold({{"d", "/"}, {"d/f.txt", theirs}}));
    Agent& a = *ring.agents[kA];

    const std::string mine = RandomBytes(1800, 2);
    ASSERT_TRUE(PutFile(ring.In(kA, "d/mine.txt"), mine));
    const std::string found = "(R/O): entry \"" + ring.In(kA, "d/mine.txt") + "\" was not found in local/common tree";
    ASSERT_TRUE(PollUntil([&] { return a.LogSinceStart().find(found) != std::string::npos; }))
        << Tail(a.LogSinceStart(), 40);
    ASSERT_EQ(::unlink(ring.In(kB, "d/f.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(ring.In(kB, "d").c_str()), 0);
    const std::string kept = "(R/O): Set invalidate to 1 for entry \"" + ring.In(kA, "d") + "\"";
    ASSERT_TRUE(PollUntil([&] { return a.LogSinceStart().find(kept) != std::string::npos; }))
        << Tail(a.LogSinceStart(), 40);
    ASSERT_TRUE(PollUntil([&] { return !ring.Has(kC, "d"); }));
    FolderContent onA{{"d", "/"}, {"d/mine.txt", mine}};
    ASSERT_TRUE(FolderContentOf(ring.folders[kA]) == onA) << DescribeContent(FolderContentOf(ring.folders[kA]));
    if (c.folderMade) {
        ASSERT_EQ(::mkdir(ring.In(kA, "d/made").c_str(), 0755), 0);
        onA["d/made"] = "/";
    }

    const std::string follows = "folder \"" + ring.In(kA, "d") + "\" kept for items written here holds none";
    if (c.kill == EmptiedCase::kBeforeTheRemoval) {
        ASSERT_TRUE(a.Stop(SIGKILL));
        ASSERT_EQ(::unlink(ring.In(kA, "d/mine.txt").c_str()), 0);
        ASSERT_TRUE(a.Start());
    } else {
        ASSERT_EQ(::unlink(ring.In(kA, "d/mine.txt").c_str()), 0);
    }
    if (c.kill == EmptiedCase::kAfterTheRemoval && !c.folderMade) {
        // Taken in, its walk queued: the kill may come before or after it.
        ASSERT_TRUE(PollSoon([&] { return a.LogSinceStart().find(follows) != std::string::npos; }))
            << Tail(a.LogSinceStart(), 40);
        ASSERT_TRUE(a.Stop(SIGKILL));
        ASSERT_TRUE(a.Start());
    }
    onA.erase("d/mine.txt");
    if (!c.folderMade) onA.clear();
    // Written after A's user removed the file: once every agent holds it, A
    // has long taken in that removal.
    const std::string after = RandomBytes(700, 3);
    ASSERT_TRUE(PutFile(ring.In(kB, "after.txt"), after));
    onA["after.txt"] = after;
    const FolderContent others{{"after.txt", after}};
    EXPECT_TRUE(PollUntil([&] {
        return FolderContentOf(ring.folders[kA]) == onA && FolderContentOf(ring.folders[kB]) == others &&
               FolderContentOf(ring.folders[kC]) == others;
    })) << "A holds\n" << DescribeContent(FolderContentOf(ring.folders[kA]))
        << LinesWithAny(a.Log(), {"ArchiveFolder", "holds none", "\"" + ring.In(kA, "d") + "\""});
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    EXPECT_TRUE(FolderContentOf(ring.folders[kA]) == onA) << "A holds\n" << DescribeContent(FolderContentOf(ring.folders[kA]));
    for (const int i : {kB, kC}) {
        const FolderContent held = FolderContentOf(ring.folders[i]);
        EXPECT_TRUE(held == others) << char('A' + i) << " holds\n" << DescribeContent(held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kept, ReadOnlyEmptiedKeptFolder,
    ::testing::Values(EmptiedCase{"RemovedWhileRunning", EmptiedCase::kNone, false},
                      EmptiedCase{"RemovedWhileKilled", EmptiedCase::kBeforeTheRemoval, false},
                      EmptiedCase{"KilledOnceTheRemovalIsTakenIn", EmptiedCase::kAfterTheRemoval, false},
                      EmptiedCase{"AFolderMadeSinceStays", EmptiedCase::kNone, true},
                      EmptiedCase{"AFolderMadeSinceStaysAcrossAKill", EmptiedCase::kBeforeTheRemoval, true}),
    [](const ::testing::TestParamInfo<EmptiedCase>& info) { return std::string(info.param.label); });

}  // namespace ro_emptied
}  // namespace e2e
