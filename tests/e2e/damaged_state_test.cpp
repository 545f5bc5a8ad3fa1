// A damaged state file on one side: B is killed, its user deletes and edits
// files while it is down, and B's "sync.dat" is damaged. B reads the copy
// the saves left beside it, which can hold the folder's record from before
// its database existed; the folder keeps its database all the same, so what
// B's user did while B was down reaches A, and nothing deleted comes back.

#include <signal.h>
#include <unistd.h>

#include <string>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// The state file cut to half its length, as a crash in the middle of a
// write by another program would leave it.
bool HalveFile(const std::string& path) {
    const std::string bytes = testsupport::ReadFile(path);
    return !bytes.empty() && testsupport::WriteFile(path, bytes.substr(0, bytes.size() / 2));
}

TEST_F(TwoAgentsTest, AFolderReadFromAnOlderCopyOfTheStateFileKeepsItsDatabase) {
    ASSERT_TRUE(PutFile(InA("kept.txt"), "kept on both sides"));
    ASSERT_TRUE(PutFile(InA("deleted-on-b.txt"), "deleted by B's user while B is down"));
    ASSERT_TRUE(PutFile(InA("set/edited-on-b.bin"), RandomBytes(40000, 3)));
    ASSERT_TRUE(PutFile(InA("set/deleted-on-b.bin"), RandomBytes(300000, 4)));
    ConfigureBoth();
    StartBoth();
    // Killed at once: the rows of the files B placed last may be unsaved,
    // and B knows them as placed all the same.
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    // Killed: no save at the stop. The copy beside the file is the record
    // of an earlier save, here the one made before the database existed.
    ASSERT_TRUE(b_->Stop(SIGKILL));
    const std::string state = b_->Storage() + "/sync.dat";
    ASSERT_NE(testsupport::ReadFile(state).find("db_name"), std::string::npos);
    ASSERT_EQ(testsupport::ReadFile(state + ".old").find("db_name"), std::string::npos)
        << "the older copy already names the database";

    ASSERT_EQ(::unlink(InB("deleted-on-b.txt").c_str()), 0);
    ASSERT_EQ(::unlink(InB("set/deleted-on-b.bin").c_str()), 0);
    const std::string edited = RandomBytes(41000, 5);
    ASSERT_TRUE(PutFile(InB("set/edited-on-b.bin"), edited));
    ASSERT_TRUE(HalveFile(state));

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] {
        return !testsupport::Exists(InA("deleted-on-b.txt")) && !testsupport::Exists(InA("set/deleted-on-b.bin")) &&
               testsupport::ReadFile(InA("set/edited-on-b.bin")) == edited;
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    EXPECT_FALSE(testsupport::Exists(InB("deleted-on-b.txt")));
    EXPECT_FALSE(testsupport::Exists(InB("set/deleted-on-b.bin")));
    EXPECT_EQ(testsupport::ReadFile(InB("kept.txt")), "kept on both sides");
    EXPECT_EQ(testsupport::ReadFile(InB("set/edited-on-b.bin")), edited);
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
