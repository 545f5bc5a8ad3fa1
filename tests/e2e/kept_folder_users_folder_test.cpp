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

// What A's log tells of its walks of the kept folder and of the user's folder.
std::string Walks(const Agent& a) {
    std::string out;
    for (const char* needle : {"ArchiveFolder", "holds none of them", "kept/dir"})
        for (const std::string& line : LinesWith(a.LogSinceStart(), needle)) out += line + "\n";
    return out;
}

TEST(KeptFolder, AFolderTheUserMadeInItStaysOnEveryAgentOnceTheFileThatKeptItGoes) {
    AgentRing ring(3, "kept-users-folder");
    ASSERT_TRUE(ring.Configure());
    const std::string old = RandomBytes(1500, 1);
    ASSERT_TRUE(ring.StartWithContentOnA({{"kept/old.txt", old}}));
    ASSERT_TRUE(ring.AllHold({{"kept", "/"}, {"kept/old.txt", old}}));
    Agent& a = *ring.agents[kA];

    ASSERT_TRUE(a.Stop(SIGTERM));
    std::filesystem::remove_all(ring.In(kB, "kept"));
    ASSERT_TRUE(PollUntil([&] { return !ring.Has(kC, "kept"); }));
    ASSERT_TRUE(NextSecond());
    const std::string mine = RandomBytes(2200, 2);
    ASSERT_TRUE(PutFile(ring.In(kA, "kept/new.txt"), mine));
    ASSERT_TRUE(a.Start());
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
    EXPECT_TRUE(ring.AllHold(expected)) << Walks(a);
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    for (int i = 0; i < ring.Count(); ++i) {
        const FolderContent held = FolderContentOf(ring.folders[i]);
        EXPECT_TRUE(held == expected) << char('A' + i) << " holds\n" << DescribeContent(held);
    }
}

}  // namespace
}  // namespace e2e
