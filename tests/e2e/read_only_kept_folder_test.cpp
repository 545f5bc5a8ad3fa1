// Three agents on loopback, C with the folder's read-only secret. C's user
// writes a file into a folder; A's user removes the folder and writes a file
// of its name, twice. C keeps the folder for its user's file, marked changed
// there, and keeps it as it is through both versions of the file: the user's
// file stays on C's disk byte for byte, and A and B hold A's last version.

#include <unistd.h>

#include <string>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

TEST(ReadOnlyKeptFolder, AFileReplacingAFolderKeptForTheUsersFileLeavesItAsItIs) {
    AgentRing ring(3, "ro-kept-folder");
    ASSERT_TRUE(ring.Configure({kC}));
    const std::string theirs = RandomBytes(3000, 1);
    ASSERT_TRUE(ring.StartWithContentOnA({{"d/f.txt", theirs}}));
    ASSERT_TRUE(ring.AllHold({{"d", "/"}, {"d/f.txt", theirs}}));
    Agent& c = *ring.agents[kC];

    const std::string mine = RandomBytes(1800, 2);
    ASSERT_TRUE(PutFile(ring.In(kC, "d/mine.txt"), mine));
    const std::string found = "(R/O): entry \"" + ring.In(kC, "d/mine.txt") + "\" was not found in local/common tree";
    ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(found) != std::string::npos; }))
        << Tail(c.LogSinceStart(), 40);

    ASSERT_EQ(::unlink(ring.In(kA, "d/f.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(ring.In(kA, "d").c_str()), 0);
    const std::string kept = "(R/O): Set invalidate to 1 for entry \"" + ring.In(kC, "d") + "\"";
    ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(kept) != std::string::npos; }))
        << Tail(c.LogSinceStart(), 40);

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
        const FolderContent onC = FolderContentOf(ring.folders[kC]);
        EXPECT_TRUE(onC == (FolderContent{{"d", "/"}, {"d/mine.txt", mine}}))
            << "C holds\n" << DescribeContent(onC) << Tail(c.LogSinceStart(), 40);
        for (const int i : {kA, kB}) {
            const FolderContent held = FolderContentOf(ring.folders[i]);
            EXPECT_TRUE(held == (FolderContent{{"d", bytes}})) << char('A' + i) << " holds\n" << DescribeContent(held);
        }
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
