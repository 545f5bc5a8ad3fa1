// A folder made and renamed at once (before the agent could watch it) is
// watched under its new name: what the user changes in it later reaches the
// other side without waiting for a rescan.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

TEST_F(TwoAgentsTest, AFolderRenamedRightAfterItWasMadeStaysWatched) {
    ASSERT_TRUE(PutFile(InA("start.txt"), "both sides meet"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    // While A is held, its watcher reads nothing: the folder is gone from
    // its first name by the time A looks.
    ASSERT_TRUE(a_->Process()->Signal(SIGSTOP));
    ASSERT_EQ(::mkdir(InA("made").c_str(), 0755), 0);
    ASSERT_TRUE(PutFile(InA("made/first.txt"), "written before the rename"));
    ASSERT_EQ(::rename(InA("made").c_str(), InA("renamed").c_str()), 0);
    ASSERT_TRUE(a_->Process()->Signal(SIGCONT));
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    ASSERT_TRUE(PutFile(InA("renamed/later.txt"), "written after the rename"));
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("renamed/later.txt")) == "written after the rename"; },
                          std::chrono::seconds(30)))
        << LogTails();
    StopBoth(SIGTERM);
}

// A user renames a folder and a file that came from the peer, then makes
// them again under their old names (the file copied back with its times):
// what is made again reaches the peer.
TEST_F(TwoAgentsTest, ItemsMadeAgainUnderTheNamesTheyWereRenamedFromReachThePeer) {
    ConfigureBoth();
    StartBoth();
    const std::string fileBytes = "the file copied back";
    ASSERT_TRUE(PutFile(InB("old/kept.txt"), "moves with the folder"));
    ASSERT_TRUE(PutFile(InB("file.txt"), fileBytes));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA("old/kept.txt")) == "moves with the folder" &&
                                       testsupport::ReadFile(InA("file.txt")) == fileBytes; }));
    ASSERT_TRUE(WaitTreesEqual(true));
    struct stat before {};
    ASSERT_EQ(::stat(InA("file.txt").c_str(), &before), 0);

    ASSERT_EQ(::rename(InA("old").c_str(), InA("moved").c_str()), 0);
    ASSERT_EQ(::rename(InA("file.txt").c_str(), InA("renamed.txt").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("moved/kept.txt")) == "moves with the folder" &&
                                       testsupport::ReadFile(InB("renamed.txt")) == fileBytes; }))
        << LogTails();
    ASSERT_EQ(::mkdir(InA("old").c_str(), 0755), 0);
    ASSERT_TRUE(PutFile(InA("old/new.txt"), "written into the folder made again"));
    ASSERT_TRUE(PutFile(InA("file.txt"), fileBytes));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("file.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("old/new.txt")) == "written into the folder made again" &&
                                       testsupport::ReadFile(InB("file.txt")) == fileBytes; },
                          std::chrono::seconds(30)))
        << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    StopBoth(SIGTERM);
}
}  // namespace
}  // namespace e2e
