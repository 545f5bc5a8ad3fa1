// A folder made and renamed at once (before the agent could watch it) is
// watched under its new name: what the user changes in it later reaches the
// other side without waiting for a rescan.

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

}  // namespace
}  // namespace e2e
