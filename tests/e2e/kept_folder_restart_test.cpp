// Three agents on loopback. B's user removes a folder while A is down, and
// A's user writes a file into an older folder of it then: A keeps both
// folders for that file. A is killed (kill -9) and started again, a moment
// after the keep or once A's user and C's user have each made an empty
// folder in the kept one and every agent holds it. A's user then removes the
// file: the older folder, kept only for it, follows B's removal on every
// agent, and the two new folders stay with the folder above them.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "e2e/AgentRing.h"

namespace e2e {
namespace kept_restart {

struct KillCase {
    const char* label;
    // Killed as soon as the keep is taken in, before any periodic save.
    bool atOnce;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.label; }

class KeptFolderKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(KeptFolderKilled, AFolderKeptOnlyForTheUsersFileFollowsTheRemovalOnceTheFileGoes) {
    AgentRing ring(3, "kept-restart");
    ASSERT_TRUE(ring.Configure());
    const std::string old = RandomBytes(1500, 1);
    const std::string older = RandomBytes(900, 2);
    ASSERT_TRUE(ring.StartWithContentOnA({{"kept/old.txt", old}, {"kept/sub/older.txt", older}}));
    ASSERT_TRUE(ring.AllHold({{"kept", "/"}, {"kept/old.txt", old}, {"kept/sub", "/"}, {"kept/sub/older.txt", older}}));
    Agent& a = *ring.agents[kA];

    const std::string mine = RandomBytes(2200, 3);
    ASSERT_TRUE(ring.WriteOnAWhileBRemoves("kept", "kept/sub/new.txt", mine));
    const FolderContent kept{{"kept", "/"}, {"kept/sub", "/"}, {"kept/sub/new.txt", mine}};
    const FolderContent held{{"kept", "/"},     {"kept/dir", "/"},         {"kept/sub", "/"},
                             {"kept/theirs", "/"}, {"kept/sub/new.txt", mine}};
    const auto makeFolders = [&] {
        ASSERT_EQ(::mkdir(ring.In(kA, "kept/dir").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(ring.In(kC, "kept/theirs").c_str(), 0755), 0);
        ASSERT_TRUE(ring.AllHold(held));
    };
    if (GetParam().atOnce) {
        // The keep's scan is asked for once the folder's record holds the keep.
        ASSERT_TRUE(PollSoon([&] { return a.LogSinceStart().find("force scan for path \"kept\"") != std::string::npos; }))
            << Tail(a.LogSinceStart(), 40);
        ASSERT_TRUE(a.Stop(SIGKILL));
        ASSERT_NE(a.Log().find("ArchiveFolder: kept folder"), std::string::npos);
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(ring.AllHold(kept)) << Tail(a.LogSinceStart(), 40);
        ASSERT_NO_FATAL_FAILURE(makeFolders());
    } else {
        ASSERT_TRUE(ring.AllHold(kept)) << Tail(a.LogSinceStart(), 40);
        ASSERT_NE(a.LogSinceStart().find("ArchiveFolder: kept folder"), std::string::npos);
        ASSERT_NO_FATAL_FAILURE(makeFolders());
        ASSERT_TRUE(a.Stop(SIGKILL));
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(ring.AllHold(held));
    }

    ASSERT_EQ(::unlink(ring.In(kA, "kept/sub/new.txt").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] { return a.LogSinceStart().find("holds none of them any more") != std::string::npos; }))
        << Tail(a.LogSinceStart(), 40);
    // Written after the walk was queued: reaching every agent, it comes after
    // whatever that walk did on A.
    const std::string after = RandomBytes(700, 4);
    ASSERT_TRUE(PutFile(ring.In(kA, "after.txt"), after));
    const FolderContent expected{{"after.txt", after}, {"kept", "/"}, {"kept/dir", "/"}, {"kept/theirs", "/"}};
    EXPECT_TRUE(ring.AllHold(expected)) << LinesWithAny(a.LogSinceStart(), {"ArchiveFolder", "holds none", "kept/sub"});
    EXPECT_TRUE(ring.StopAllHolding(expected));
}

INSTANTIATE_TEST_SUITE_P(Kills, KeptFolderKilled,
                         ::testing::Values(KillCase{"AMomentAfterTheKeep", true},
                                           KillCase{"OnceEveryAgentHoldsTheNewFolders", false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.label); });

}  // namespace kept_restart
}  // namespace e2e
