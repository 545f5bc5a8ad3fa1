// A's user moves an older file onto the name of a file every agent holds:
// A's new version of that name has the second of the move, the file keeps
// its older modification time. C places that version, loses its files
// database while down and finds the file again with no record: its copy has
// the file's modification time, earlier than A's version and than the
// version before it, which B, down all along, still holds. A's version
// stays the one of every agent: B's older one does not come back over it.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "e2e/AgentRing.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

constexpr int kA = 0, kB = 1, kC = 2;
// How long before the test the moved file was written.
constexpr int64_t kMovedFileAge = 3600;

bool SetMtime(const std::string& path, int64_t seconds) {
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A later second than now has begun.
::testing::AssertionResult NextSecond() {
    const time_t now = ::time(nullptr);
    if (PollUntil([&] { return ::time(nullptr) > now; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the clock stood still";
}

TEST(CopyFoundAnew, AnOlderVersionDoesNotComeBackOverTheVersionACopyFoundAnewHolds) {
    AgentRing ring(3, "copy-found-anew");
    ASSERT_TRUE(ring.Configure());
    const std::string older = RandomBytes(40000, 1);
    const std::string moved = RandomBytes(50000, 2);
    ASSERT_TRUE(ring.StartWithContentOnA({{"f.bin", older}}));
    ASSERT_TRUE(ring.AllHold({{"f.bin", older}}));
    ASSERT_TRUE(ring.agents[kB]->Stop(SIGTERM));

    ASSERT_TRUE(NextSecond());
    const std::string staged = ring.root / "moved.bin";
    ASSERT_TRUE(PutFile(staged, moved));
    ASSERT_TRUE(SetMtime(staged, int64_t(::time(nullptr)) - kMovedFileAge));
    ASSERT_EQ(::rename(staged.c_str(), ring.In(kA, "f.bin").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kC, "f.bin")) == moved; }))
        << Tail(ring.agents[kC]->LogSinceStart(), 40);

    ASSERT_TRUE(ring.agents[kC]->Stop(SIGTERM));
    ASSERT_TRUE(EmptyFilesDatabases(ring.agents[kC]->Storage()));
    ASSERT_TRUE(ring.agents[kC]->Start());
    // A and C have merged since C's start.
    ASSERT_TRUE(PutFile(ring.In(kA, "after-c.txt"), "made on A after C started"));
    ASSERT_TRUE(PollUntil([&] { return ring.Has(kC, "after-c.txt"); }));

    ASSERT_TRUE(ring.agents[kB]->Start());
    ASSERT_TRUE(PutFile(ring.In(kA, "after-b.txt"), "made on A after B started"));
    const FolderContent expected = {
        {"f.bin", moved}, {"after-c.txt", "made on A after C started"}, {"after-b.txt", "made on A after B started"}};
    EXPECT_TRUE(ring.AllHold(expected)) << Tail(ring.agents[kB]->LogSinceStart(), 40);
    for (int i = 0; i < ring.Count(); ++i) {
        SCOPED_TRACE(std::string(1, char('A' + i)));
        EXPECT_FALSE(ArchivedContents(ring.folders[i]).count(moved));
    }
    for (const auto& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
