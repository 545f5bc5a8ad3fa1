// A user swaps two files and two folders through a third name
// (a -> tmp, b -> a, tmp -> b). The files have the same size and times, the
// folders differ only in what they hold: the peer ends with them swapped.
// A file renamed and at once swapped with another leaves its first name too.
// A folder renamed and at once made again at its old path takes with it,
// on the peer, what it held.
// Two files swapped while the agent is down reach the peer; a copy of an
// older version put back meanwhile yields to the peer's newer one.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "e2e/TwoAgents.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

TEST_F(TwoAgentsTest, RenamesThatSwapTwoItemsReachThePeer) {
    const std::string bytesA = RandomBytes(5000, 31), bytesB = RandomBytes(5000, 32);
    ASSERT_TRUE(PutFile(InA("a"), bytesA));
    ASSERT_TRUE(PutFile(InA("b"), bytesB));
    struct stat st {};
    ASSERT_EQ(::stat(InA("a").c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("b").c_str(), times, 0), 0);
    ASSERT_TRUE(PutFile(InA("da/one"), "first folder's file"));
    ASSERT_TRUE(PutFile(InA("db/two"), "second folder's file"));
    const std::string bytesW = RandomBytes(70000, 33), bytesY = RandomBytes(3000, 34);
    ASSERT_TRUE(PutFile(InA("w"), bytesW));
    ASSERT_TRUE(PutFile(InA("y"), bytesY));
    // Two folders whose files have the same name, size and times.
    const std::string bytesFA = RandomBytes(6000, 35), bytesFB = RandomBytes(6000, 36);
    ASSERT_TRUE(PutFile(InA("fa/same"), bytesFA));
    ASSERT_TRUE(PutFile(InA("fb/same"), bytesFB));
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("fa/same").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("fb/same").c_str(), times, 0), 0);
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    const struct {
        const char* what;
        std::string first, second;
        // A path below each item after the swap, with its bytes.
        std::string inFirst, inFirstBytes, inSecond, inSecondBytes;
        // When set, the first item is renamed to its name from this one just before.
        std::string renamedFrom;
    } cases[] = {
        {"files", "a", "b", "a", bytesB, "b", bytesA, ""},
        {"folders", "da", "db", "da/two", "second folder's file", "db/one", "first folder's file", ""},
        {"a file renamed, then swapped", "x", "y", "x", bytesY, "y", bytesW, "w"},
        {"folders whose files look alike", "fa", "fb", "fa/same", bytesFB, "fb/same", bytesFA, ""},
    };
    for (const auto& c : cases) {
        if (!c.renamedFrom.empty()) {
            ASSERT_EQ(::rename(InA(c.renamedFrom).c_str(), InA(c.first).c_str()), 0) << c.what;
        }
        ASSERT_EQ(::rename(InA(c.first).c_str(), InA("tmp").c_str()), 0) << c.what;
        ASSERT_EQ(::rename(InA(c.second).c_str(), InA(c.first).c_str()), 0) << c.what;
        ASSERT_EQ(::rename(InA("tmp").c_str(), InA(c.second).c_str()), 0) << c.what;
    }
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(testsupport::ReadFile(InB(c.inFirst)) == c.inFirstBytes);
        EXPECT_TRUE(testsupport::ReadFile(InB(c.inSecond)) == c.inSecondBytes);
        if (!c.renamedFrom.empty()) {
            EXPECT_FALSE(std::filesystem::exists(InB(c.renamedFrom)));
        }
    }
    StopBoth(SIGTERM);
}

TEST_F(TwoAgentsTest, AFolderMadeAgainWhereOneWasRenamedAwayReachesThePeerAsTheUserLeftIt) {
    ASSERT_TRUE(PutFile(InA("dir/moved.txt"), "moved with the folder"));
    ASSERT_TRUE(PutFile(InA("dir/sub/deep.txt"), "deeper down"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    ASSERT_EQ(::rename(InA("dir").c_str(), InA("dir2").c_str()), 0);
    ASSERT_TRUE(PutFile(InA("dir/fresh.txt"), "new in the old place"));
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InB("dir2/sub/deep.txt")), "deeper down");
    EXPECT_EQ(testsupport::ReadFile(InB("dir/fresh.txt")), "new in the old place");
    EXPECT_FALSE(std::filesystem::exists(InB("dir/moved.txt")));
    EXPECT_FALSE(std::filesystem::exists(InB("dir/sub")));
    StopBoth(SIGTERM);
}

// B tracks file ids. It is killed, and its user swaps two of A's files in
// two folders through a third name; the one moved onto the newer file's
// name keeps its older time. B's first scan finds both changed in place and
// knows each file from the other path: the swap reaches A, and neither of
// A's versions comes back over it. A copy of an older version of a third
// file, put back with its old time, is a new file to B: A's newer version
// of it comes back, and the copy goes to B's archive.
TEST_F(TwoAgentsTest, TwoFilesSwappedWhileTheAgentIsDownReachThePeer) {
    b_->folderMembers += R"(, "settings": {"fs_query_file_id": true})";
    const std::string older = RandomBytes(4000, 41), newer = RandomBytes(9000, 42);
    const std::string keptOld = RandomBytes(3000, 43), keptNew = RandomBytes(5000, 44);
    const time_t hourAgo = ::time(nullptr) - 3600;
    const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_TRUE(PutFile(InA("older"), older));
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("older").c_str(), times, 0), 0);
    ASSERT_TRUE(PutFile(InA("dir/newer"), newer));
    ASSERT_TRUE(PutFile(InA("kept"), keptOld));
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("kept").c_str(), times, 0), 0);
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    ASSERT_TRUE(PutFile(InA("kept"), keptNew));
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGKILL));

    ASSERT_EQ(::rename(InB("dir/newer").c_str(), InB("dir/tmp").c_str()), 0);
    ASSERT_EQ(::rename(InB("older").c_str(), InB("dir/newer").c_str()), 0);
    ASSERT_EQ(::rename(InB("dir/tmp").c_str(), InB("older").c_str()), 0);
    // Restored as a backup tool does: a whole copy with its times, renamed in.
    const std::string staged = root_.File("kept-restored");
    ASSERT_TRUE(PutFile(staged, keptOld));
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(staged.c_str(), InB("kept").c_str()), 0);
    ASSERT_TRUE(b_->Start());

    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (const std::string& folder : {folderA_, folderB_}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(testsupport::ReadFile(folder + "/older") == newer);
        EXPECT_TRUE(testsupport::ReadFile(folder + "/dir/newer") == older);
        EXPECT_TRUE(testsupport::ReadFile(folder + "/kept") == keptNew);
    }
    EXPECT_TRUE(ArchivedContents(folderB_).count(keptOld));
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
