/*
 * Runs LocalFS::MoveFile and LocalFS::CopyFile against real files in a temp folder and checks what
 * is left on disk afterwards. FileMoveTest gives each test a fresh folder with the subfolders a
 * and b under a fixed umask, and P turns a short name into a path there. MakeRichFile and
 * ExpectRichCopy work as a pair: the first gives a file a mode, an attribute and an old time, the
 * second checks that all of them came through. Moves inside the folder can be renames, while
 * OtherDeviceFolder finds a place where a move has to copy; without one, that test is skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fs/posix/LocalFS.h"
#include "fs/util/osfile/FileMove.h"
#include "support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::Exists;
using testsupport::Lstat;
using testsupport::WriteFile;
using testsupport::Xattr;

// A file with permissions, a stream and an old modification time.
void MakeRichFile(const std::string& path, const std::string& content) {
    ASSERT_TRUE(WriteFile(path, content));
    // A file made in the usual way under umask 022 gets 0644, so 0640 shows whether the mode was
    // copied.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tag", "blue", 4, 0), 0);
    // The first entry is the access time, the second the modification time. They are set last,
    // because a later write to the file would move the modification time to now.
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void ExpectRichCopy(const std::string& path, const std::string& content) {
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(Lstat(path).st_mode & 0777, 0640u);
    EXPECT_EQ(Xattr(path, "user.tag"), "blue");
    EXPECT_EQ(Lstat(path).st_mtime, 1234567890);
}

// A folder on another device than the temp folder, for moves that must copy.
std::string OtherDeviceFolder(const std::string& here) {
    // mkdtemp writes the real suffix over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/dev/shm/file_move_test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string();
    // On the same device a move could be a plain rename and the copying would go untested.
    if (Lstat(pattern).st_dev == Lstat(here).st_dev) {
        ::rmdir(pattern);
        return std::string();
    }
    return pattern;
}

class FileMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(::mkdir(P("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(P("b").c_str(), 0755), 0);
    }
    std::string P(const std::string& name) const { return dir_ / name; }

    testsupport::TempDir dir_{"file_move_test."};
    testsupport::ScopedUmask umask_{022};
};

TEST_F(FileMoveTest, MovesFilesAcrossFoldersAndReplacesTargets) {
    ASSERT_TRUE(WriteFile(P("a/f"), "one"));
    const ino_t inode = Lstat(P("a/f")).st_ino;
    ASSERT_TRUE(LocalFS::MoveFile(P("a/f"), P("b/g")));
    EXPECT_FALSE(Exists(P("a/f")));
    EXPECT_EQ(ReadFile(P("b/g")), "one");
    EXPECT_EQ(Lstat(P("b/g")).st_ino, inode);  // a rename on one volume

    ASSERT_TRUE(WriteFile(P("a/h"), "two"));
    ASSERT_TRUE(LocalFS::MoveFile(P("a/h"), P("b/g")));
    EXPECT_EQ(ReadFile(P("b/g")), "two");
    EXPECT_FALSE(Exists(P("a/h")));

    EXPECT_TRUE(LocalFS::MoveFile(P("b/g"), P("b/g")));  // same path
    EXPECT_EQ(ReadFile(P("b/g")), "two");
}

TEST_F(FileMoveTest, RefusedMovesLeaveEverythingInPlace) {
    ASSERT_TRUE(WriteFile(P("a/f"), "keep"));
    ASSERT_EQ(::mkdir(P("a/dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("f", P("a/link").c_str()), 0);
    const struct {
        std::string from, to;
    } cases[] = {
        {P("a/dir"), P("b/dir")},          // folders move only by a change of case
        {P("a/link"), P("b/link")},        // so do links
        {P("a/missing"), P("b/missing")},  // nothing to move
        {P("a/f"), P("no/such/f")},        // the copy cannot be made: the source stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_FALSE(LocalFS::MoveFile(c.from, c.to));
        EXPECT_FALSE(Exists(c.to));
    }
    EXPECT_EQ(ReadFile(P("a/f")), "keep");
    EXPECT_TRUE(S_ISDIR(Lstat(P("a/dir")).st_mode));
    EXPECT_TRUE(S_ISLNK(Lstat(P("a/link")).st_mode));
}

TEST_F(FileMoveTest, ChangeOfCaseOnly) {
    ASSERT_EQ(::mkdir(P("a/Dir").c_str(), 0755), 0);
    ASSERT_TRUE(LocalFS::MoveFile(P("a/Dir"), P("a/dir")));
    EXPECT_TRUE(S_ISDIR(Lstat(P("a/dir")).st_mode));

    // Where the volume tells the names apart, the other file is not replaced.
    ASSERT_TRUE(WriteFile(P("a/File"), "upper"));
    // On a volume that ignores case this writes into the same file, the inodes match and the check
    // below is skipped.
    ASSERT_TRUE(WriteFile(P("a/file"), "lower"));
    if (Lstat(P("a/File")).st_ino != Lstat(P("a/file")).st_ino) {
        EXPECT_FALSE(LocalFS::MoveFile(P("a/File"), P("a/file")));
        EXPECT_EQ(ReadFile(P("a/File")), "upper");
        EXPECT_EQ(ReadFile(P("a/file")), "lower");
    }
}

TEST_F(FileMoveTest, AnotherSpellingOfTheSameEntryIsNotDeleted) {
    ASSERT_TRUE(WriteFile(P("a/f"), "precious"));
    ASSERT_EQ(::symlink(P("a").c_str(), P("alias").c_str()), 0);
    // All three spellings lead to the one entry a/f. A move that copied and then removed its
    // source would lose the only data, and the next round needs the file again.
    for (const std::string& to : {P("a/./f"), P("b/../a/f"), P("alias/f")}) {
        SCOPED_TRACE(to);
        EXPECT_TRUE(LocalFS::MoveFile(P("a/f"), to));
        EXPECT_EQ(ReadFile(P("a/f")), "precious");
    }
    // A hard link is another entry: the move replaces it.
    ASSERT_EQ(::link(P("a/f").c_str(), P("b/hard").c_str()), 0);
    // A plain rename() between two links to one inode succeeds and does nothing, which would leave
    // a/f behind; the move has to remove it.
    ASSERT_TRUE(LocalFS::MoveFile(P("a/f"), P("b/hard")));
    EXPECT_FALSE(Exists(P("a/f")));
    EXPECT_EQ(ReadFile(P("b/hard")), "precious");
}

TEST_F(FileMoveTest, MoveToAnotherVolumeCopiesEverythingThenRemovesTheSource) {
    const std::string other = OtherDeviceFolder(dir_.path());
    if (other.empty()) GTEST_SKIP() << "no second volume";
    // A failed ASSERT returns from the test at once; the destructor still clears the second
    // folder, which dir_ does not cover.
    struct RemoveAtEnd {
        std::string path;
        ~RemoveAtEnd() { std::filesystem::remove_all(path); }  // links are removed, not followed
    } guard{other};
    const std::string content(100000, 'q');  // several copy blocks
    MakeRichFile(P("a/big"), content);
    ASSERT_TRUE(LocalFS::MoveFile(P("a/big"), other + "/big"));
    EXPECT_FALSE(Exists(P("a/big")));
    ExpectRichCopy(other + "/big", content);

    // And back, onto an existing file.
    ASSERT_TRUE(WriteFile(P("b/big"), "old"));
    ASSERT_TRUE(LocalFS::MoveFile(other + "/big", P("b/big")));
    ExpectRichCopy(P("b/big"), content);

    // A copy that cannot be made keeps the source.
    MakeRichFile(other + "/stay", "data");
    EXPECT_FALSE(LocalFS::MoveFile(other + "/stay", P("no/such/stay")));
    ExpectRichCopy(other + "/stay", "data");
}

TEST_F(FileMoveTest, CopyKeepsDataPermissionsStreamsAndTimes) {
    const std::string content(40000, 'z');
    MakeRichFile(P("a/src"), content);
    ASSERT_TRUE(WriteFile(P("b/dst"), "to be replaced"));
    ASSERT_TRUE(LocalFS::CopyFile(P("a/src"), P("b/dst")));
    ExpectRichCopy(P("b/dst"), content);
    ExpectRichCopy(P("a/src"), content);

    // With no data to copy, the target must still be created.
    ASSERT_TRUE(WriteFile(P("a/empty"), ""));
    ASSERT_TRUE(LocalFS::CopyFile(P("a/empty"), P("b/empty")));
    EXPECT_TRUE(Exists(P("b/empty")));
    EXPECT_EQ(ReadFile(P("b/empty")), "");
}

TEST_F(FileMoveTest, CopyRefusesFoldersAndMissingFiles) {
    ASSERT_EQ(::mkdir(P("a/dir").c_str(), 0755), 0);
    // Clearing errno makes sure the EISDIR below was set by this call.
    errno = 0;
    EXPECT_FALSE(LocalFS::CopyFile(P("a/dir"), P("b/dir")));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(Exists(P("b/dir")));
    EXPECT_FALSE(LocalFS::CopyFile(P("a/missing"), P("b/missing")));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(WriteFile(P("a/f"), "x"));
    // The source exists this time, so ENOENT comes from the missing target folder.
    EXPECT_FALSE(LocalFS::CopyFile(P("a/f"), P("no/such/f")));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileMoveTest, CopyTreatsLinksAsLinks) {
    ASSERT_TRUE(WriteFile(P("outside"), "untouched"));
    // A link source is copied as a link, not as the target's contents.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("a/link").c_str()), 0);
    ASSERT_TRUE(LocalFS::CopyFile(P("a/link"), P("b/link")));
    EXPECT_TRUE(S_ISLNK(Lstat(P("b/link")).st_mode));
    // readlink adds no terminator; the zeroed buffer and the byte held back from its size provide
    // one.
    char target[256] = {};
    ASSERT_GT(::readlink(P("b/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), P("outside"));

    // A link at the destination is replaced, never written through.
    ASSERT_TRUE(WriteFile(P("a/data"), "new data"));
    ASSERT_EQ(::symlink(P("outside").c_str(), P("b/trap").c_str()), 0);
    ASSERT_TRUE(LocalFS::CopyFile(P("a/data"), P("b/trap")));
    // Writing through the link would give the right contents too; the type of the entry and the
    // untouched target tell the two apart.
    EXPECT_TRUE(S_ISREG(Lstat(P("b/trap")).st_mode));
    EXPECT_EQ(ReadFile(P("b/trap")), "new data");
    EXPECT_EQ(ReadFile(P("outside")), "untouched");
}

}  // namespace
