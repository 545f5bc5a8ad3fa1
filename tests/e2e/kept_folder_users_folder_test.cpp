// Three agents on loopback. B's user removes a folder while A is down, and
// A's user writes a file into it then: A keeps the folder for that file and
// brings both back to B and C. A's user makes an empty folder in it, then
// removes the file: the kept folder follows B's removal no more, as it holds
// the user's new folder, and every agent keeps both folders.

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "e2e/AgentRing.h"

namespace e2e {
namespace {

TEST(KeptFolder, AFolderTheUserMadeInItStaysOnEveryAgentOnceTheFileThatKeptItGoes) {
    AgentRing ring(3, "kept-users-folder");
    ASSERT_TRUE(ring.Configure());
    const std::string old = RandomBytes(1500, 1);
    ASSERT_TRUE(ring.StartWithContentOnA({{"kept/old.txt", old}}));
    ASSERT_TRUE(ring.AllHold({{"kept", "/"}, {"kept/old.txt", old}}));
    Agent& a = *ring.agents[kA];

    const std::string mine = RandomBytes(2200, 2);
    ASSERT_TRUE(ring.WriteOnAWhileBRemoves("kept", "kept/new.txt", mine));
    ASSERT_TRUE(ring.AllHold({{"kept", "/"}, {"kept/new.txt", mine}})) << Tail(a.LogSinceStart(), 40);
    ASSERT_NE(a.LogSinceStart().find("ArchiveFolder: kept folder"), std::string::npos);

    ASSERT_EQ(::mkdir(ring.In(kA, "kept/dir").c_str(), 0755), 0);
    ASSERT_TRUE(ring.AllHold({{"kept", "/"}, {"kept/dir", "/"}, {"kept/new.txt", mine}}));
    ASSERT_EQ(::unlink(ring.In(kA, "kept/new.txt").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return a.LogSinceStart().find("holds none of them any more") != std::string::npos; }))
        << Tail(a.LogSinceStart(), 40);
    // Written after the walk was queued: reaching every agent, it comes after
    // whatever that walk did on A.
    const std::string after = RandomBytes(700, 3);
    ASSERT_TRUE(PutFile(ring.In(kA, "after.txt"), after));
    const FolderContent expected{{"after.txt", after}, {"kept", "/"}, {"kept/dir", "/"}};
    EXPECT_TRUE(ring.AllHold(expected)) << LinesWithAny(a.LogSinceStart(), {"ArchiveFolder", "holds none", "kept/dir"});
    EXPECT_TRUE(ring.StopAllHolding(expected));
}

}  // namespace
}  // namespace e2e
