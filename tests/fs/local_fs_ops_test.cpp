/*
 * Runs the static functions of LocalFS against a real Linux file system and checks the outcome
 * mostly through raw system calls and the testsupport helpers, so that LocalFS is not its own
 * witness. Fixture tests build paths with P() under a temporary directory and start with umask
 * 022; the LocalFSNames tests work on strings and create no files. Two error styles appear side by
 * side: some functions return an errno value directly, others return a bool, null or -1 and leave
 * the reason in errno. The umask saved by LocalFS outlives a single test, so the test that sets it
 * must also put it back. Tests that need a volume feature or a privilege skip themselves when it
 * is not there.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/posix/LocalFS.h"
#include "support/TestFiles.h"

namespace {

class LocalFSOps : public ::testing::Test {
protected:
    std::string P(const std::string& name) const { return dir_.File(name); }
    // Uses lstat, so a symbolic link reports its own bits and not those of its target. 0 stands
    // for a failed lookup, which makes a missing file fail a comparison with a non-zero mode.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Lets a test prove that a rename moved the same item instead of making a copy. 0 means that
    // lstat failed.
    static ino_t Inode(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    testsupport::TempDir dir_{"local_fs_ops."};
    // The modes expected for new items in SavedUmaskIsApplied are derived from this value: 0666 &
    // ~022 is 0644 and 0777 & ~022 is 0755.
    testsupport::ScopedUmask umask_{022};
};

TEST_F(LocalFSOps, ReadWholeFileLimit) {
    ASSERT_TRUE(testsupport::WriteFile(P("f"), "hello world"));  // 11 bytes
    // A value no read here can produce, so the later check for 0 shows that a refused read resets
    // the size.
    size_t size = 99;
    errno = 0;
    // The file has 11 bytes and the limit is 10: the read is refused as a whole, it does not
    // return the first 10 bytes.
    EXPECT_EQ(LocalFS::ReadWholeFile(P("f").c_str(), &size, 10), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(size, 0u);
    // A limit of 0 means no limit. The caller owns the returned buffer and releases it with
    // std::free.
    char* data = LocalFS::ReadWholeFile(P("f").c_str(), &size, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(std::string(data, size), "hello world");
    // The buffer has one byte more than size reports, so the content can also be used as a C
    // string.
    EXPECT_EQ(data[11], '\0');
    std::free(data);
    data = LocalFS::ReadWholeFile(P("f").c_str(), &size, 11);  // the limit itself is fine
    ASSERT_NE(data, nullptr);
    std::free(data);
    EXPECT_EQ(LocalFS::ReadWholeFile(P("none").c_str(), &size, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const ByteVector bytes = LocalFS::ReadWholeFileToBytes(P("f").c_str(), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");
    // The vector form has no null to return: a refused read shows up as an empty vector.
    EXPECT_TRUE(LocalFS::ReadWholeFileToBytes(P("f").c_str(), 3).empty());
}

TEST_F(LocalFSOps, DescriptorHelpers) {
    // With 1 as the second argument the missing file is created and opened for writing.
    int fd = LocalFS::OpenFile(P("d").c_str(), 1);
    ASSERT_GE(fd, 0);
    size_t n = 0;
    // WriteAt writes at the current offset and advances it, which is why Tell gives 10 afterwards.
    ASSERT_TRUE(LocalFS::WriteAt(fd, "0123456789", 10, &n));
    EXPECT_EQ(LocalFS::Tell(fd), 10);
    EXPECT_EQ(LocalFS::SeekTo(fd, 4), 0);
    // Cuts at the offset 4 set just before, so bytes 4 to 9 are dropped and 4 remain.
    EXPECT_TRUE(LocalFS::TruncateAtPosition(fd));
    int64_t size = 0;
    EXPECT_TRUE(LocalFS::GetFdSize(fd, &size));
    EXPECT_EQ(size, 4);
    EXPECT_FALSE(LocalFS::GetFdSize(fd, nullptr));
    // Truncate also works upwards and grows the file from 4 to 100 bytes.
    EXPECT_EQ(LocalFS::Truncate(fd, 100), 0);
    EXPECT_EQ(LocalFS::GetFileSize(P("d").c_str()), 100);
    // Seek returns the new offset, 100 - 1 = 99, while SeekTo returns 0 or an errno value.
    EXPECT_EQ(LocalFS::Seek(fd, -1, SEEK_END), 99);
    EXPECT_EQ(LocalFS::FullFsync(fd), 0);
    LocalFS::CloseFd(fd);
    // No file may be opened between the close and this call: the kernel hands out the lowest free
    // descriptor number, so fd could become valid again.
    EXPECT_EQ(LocalFS::FullFsync(fd), EBADF);  // a failed flush is reported
    EXPECT_EQ(LocalFS::SeekTo(-1, 0), EBADF);
    EXPECT_EQ(LocalFS::Truncate(-1, 0), EBADF);
}

TEST_F(LocalFSOps, LookupsAndTests) {
    ASSERT_TRUE(testsupport::WriteFile(P("file"), "abc"));
    ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
    // The target is relative to the link's own folder. Its text is 3 bytes long, which is the size
    // the table expects for the link.
    ASSERT_EQ(::symlink("dir", P("link").c_str()), 0);
    // A size of -2 skips the size check, because the size of a directory depends on the file
    // system; -1 is what GetFileSize returns on failure. The cloud path is the one row that is
    // both a folder and absent.
    struct Case {
        std::string path;
        bool folder, symlink, absent;
        int64_t size;
    } cases[] = {
        {P("file"), false, false, false, 3},
        {P("dir"), true, false, false, -2},
        {P("link"), false, true, false, 3},
        {P("missing"), false, false, true, -1},
        {P("file/below"), false, false, true, -1},  // ENOTDIR counts as absent
        {"cloud:/s3/b", true, false, true, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalFS::IsFolder(c.path.c_str()), c.folder) << c.path;
        EXPECT_EQ(LocalFS::IsSymlink(c.path.c_str()), c.symlink) << c.path;
        EXPECT_EQ(LocalFS::IsAbsent(c.path.c_str()), c.absent) << c.path;
        if (c.size != -2) {
            EXPECT_EQ(LocalFS::GetFileSize(c.path.c_str()), c.size) << c.path;
        }
    }
    struct stat st;
    // The last argument decides whether the link is followed: true describes the directory behind
    // it, false the link itself.
    EXPECT_EQ(LocalFS::Stat(P("link").c_str(), &st, true), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(LocalFS::Stat(P("link").c_str(), &st, false), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(LocalFS::AreOnDifferentDevices(P("file").c_str(), P("dir").c_str()));
    EXPECT_GT(LocalFS::GetFreeSpace(dir_.path().c_str()), 0);
    // GetFreeSpace needs an existing path, whereas GetFreeSpaceForPath also accepts a destination
    // that is still to be created.
    EXPECT_EQ(LocalFS::GetFreeSpace(P("no/such/deep").c_str()), -1);
    EXPECT_GT(LocalFS::GetFreeSpaceForPath(P("no/such/deep").c_str()), 0);  // measured at the temp folder
    // A cloud path has no local volume to measure, and the largest value lets any comparison with
    // a needed size succeed.
    EXPECT_EQ(LocalFS::GetFreeSpaceForPath("cloud:/s3/b"), INT64_MAX);
    std::string type = "x";
    EXPECT_TRUE(LocalFS::GetFileSystemType("/proc", &type));
    EXPECT_EQ(type, "PROC");
    EXPECT_TRUE(LocalFS::GetFileSystemType(dir_.path().c_str(), &type));
    EXPECT_FALSE(type.empty());
    for (char ch : type) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << type;
    EXPECT_FALSE(LocalFS::GetFileSystemType(P("missing").c_str(), &type));
    // Without a mount table entry (a chroot) the statfs magic names the type.
    const std::string noTable = P("no-mountinfo");
    ASSERT_TRUE(testsupport::WriteFile(P("empty-mountinfo"), ""));
    // A table that cannot be opened and one that opens but has no entries must both lead to the
    // statfs fallback.
    for (const std::string& table : {noTable, P("empty-mountinfo")}) {
        EXPECT_TRUE(LocalFS::GetFileSystemTypeFrom("/proc", table.c_str(), &type));
        EXPECT_EQ(type, "PROC") << table;
        std::string fromTable;
        ASSERT_TRUE(LocalFS::GetFileSystemType(dir_.path().c_str(), &fromTable));
        // type still holds "PROC" from the call above, so an unknown file system passes the check
        // below only if the function clears the string.
        EXPECT_TRUE(LocalFS::GetFileSystemTypeFrom(dir_.path().c_str(), table.c_str(), &type));
        // The common types have the mount table's name; others stay empty.
        if (!type.empty()) {
            EXPECT_EQ(type, fromTable) << table;
        }
    }
    EXPECT_EQ(LocalFS::GetDeviceName("/proc/self"), "");  // no block device
    EXPECT_EQ(LocalFS::GetDeviceName(P("missing").c_str()), "");
    EXPECT_EQ(LocalFS::GetFreeSpace(P("missing").c_str()), -1);
}

TEST_F(LocalFSOps, RenameNeverReplaces) {
    ASSERT_TRUE(testsupport::WriteFile(P("x"), "x"));
    ASSERT_TRUE(testsupport::WriteFile(P("y"), "y"));
    EXPECT_EQ(LocalFS::RenameNoReplace(P("x").c_str(), P("y").c_str()), EEXIST);
    EXPECT_EQ(testsupport::ReadFile(P("x")), "x");
    EXPECT_EQ(testsupport::ReadFile(P("y")), "y");
    // Cleared so that an EEXIST left by an earlier call cannot satisfy the check after Rename.
    errno = 0;
    EXPECT_FALSE(LocalFS::Rename(P("x").c_str(), P("y").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(LocalFS::Rename(P("x").c_str(), P("z").c_str()));
    EXPECT_TRUE(LocalFS::IsAbsent(P("x").c_str()));
    EXPECT_EQ(testsupport::ReadFile(P("z")), "x");
    EXPECT_EQ(LocalFS::RenameNoReplace(P("gone").c_str(), P("w").c_str()), ENOENT);
    // A name that is exactly its own target counts as taken, unlike the two hard-linked names in
    // the next test.
    EXPECT_EQ(LocalFS::RenameNoReplace(P("z").c_str(), P("z").c_str()), EEXIST);
}

TEST_F(LocalFSOps, CaseOnlyRenameNeverOverwritesAnotherFile) {
    ASSERT_TRUE(testsupport::WriteFile(P("File"), "upper"));
    // On a volume that ignores case, writing "file" would overwrite "File", so the two separate
    // items needed below could not exist.
    if (!LocalFS::IsCaseSensitiveFolder(dir_.path().c_str())) GTEST_SKIP() << "volume ignores case";
    // On a case-sensitive volume "file" is a different item and must survive.
    ASSERT_TRUE(testsupport::WriteFile(P("file"), "lower"));
    EXPECT_EQ(LocalFS::RenameNoReplace(P("File").c_str(), P("file").c_str()), EEXIST);
    EXPECT_EQ(testsupport::ReadFile(P("File")), "upper");
    EXPECT_EQ(testsupport::ReadFile(P("file")), "lower");
    // With no other item the case-only rename goes through.
    ASSERT_EQ(::unlink(P("file").c_str()), 0);
    // Taken before the rename: the same inode under the new name shows that the item was moved,
    // not recreated.
    const ino_t ino = Inode(P("File"));
    EXPECT_EQ(LocalFS::RenameNoReplace(P("File").c_str(), P("file").c_str()), 0);
    EXPECT_EQ(Inode(P("file")), ino);
    EXPECT_TRUE(LocalFS::IsAbsent(P("File").c_str()));
    // Two names of one item (a hard link) are left as they are.
    ASSERT_EQ(::link(P("file").c_str(), P("FILE").c_str()), 0);
    // The names differ only in case and share one inode, so the call reports success although the
    // target exists, and the content stays reachable.
    EXPECT_EQ(LocalFS::RenameNoReplace(P("FILE").c_str(), P("file").c_str()), 0);
    EXPECT_EQ(testsupport::ReadFile(P("file")), "upper");
}

TEST_F(LocalFSOps, DeleteFilesAndTrees) {
    ASSERT_TRUE(testsupport::WriteFile(P("f"), "x"));
    EXPECT_TRUE(LocalFS::DeleteFile(P("f").c_str()));
    EXPECT_FALSE(LocalFS::DeleteFile(P("f").c_str()));
    EXPECT_EQ(LocalFS::LastError(), ENOENT);
    // The forced variant does not turn a missing file into a success either.
    EXPECT_FALSE(LocalFS::DeleteFileForce(P("f").c_str()));

    ASSERT_TRUE(LocalFS::CreateDirectoryTree(P("t/a/b").c_str()));
    ASSERT_TRUE(testsupport::WriteFile(P("t/a/b/file"), "x"));
    ASSERT_TRUE(testsupport::WriteFile(P("outside"), "keep"));
    ASSERT_EQ(::symlink(P("outside").c_str(), P("t/a/link").c_str()), 0);
    // This link leads back to the folder that contains the tree, so a deletion that followed it
    // would reach "outside" and come round to the tree again.
    ASSERT_EQ(::symlink(dir_.path().c_str(), P("t/dirlink").c_str()), 0);
    // RemoveDirectory refuses a folder with content; the recursive work belongs to DeleteTree.
    EXPECT_FALSE(LocalFS::RemoveDirectory(P("t").c_str()));
    EXPECT_TRUE(LocalFS::DeleteTree(P("t").c_str()));
    EXPECT_TRUE(LocalFS::IsAbsent(P("t").c_str()));
    EXPECT_EQ(testsupport::ReadFile(P("outside")), "keep");  // links are removed, not followed
    EXPECT_FALSE(LocalFS::DeleteTree(P("t").c_str()));
}

TEST_F(LocalFSOps, DeleteForceClearsImmutableFlag) {
    ASSERT_TRUE(testsupport::WriteFile(P("locked"), "x"));
    const int fd = ::open(P("locked").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Reads the flags first and adds one bit, so the other flags are kept. The && stops before the
    // write if the read failed, and the comma operator places the change between the two ioctls.
    const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    // Setting the flag needs a privilege as well as support from the file system, so an ordinary
    // user normally ends here.
    if (!set) GTEST_SKIP() << "immutable flag not available here";
    EXPECT_FALSE(LocalFS::DeleteFile(P("locked").c_str()));
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(LocalFS::DeleteFileForce(P("locked").c_str()));
    EXPECT_TRUE(LocalFS::IsAbsent(P("locked").c_str()));
}

TEST_F(LocalFSOps, ListingFolders) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    // Starts at -1 so that a 0 afterwards proves the function wrote it on success.
    int err = -1;
    EXPECT_TRUE(LocalFS::IsFolderEmpty(P("d").c_str(), &err));
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(testsupport::WriteFile(P("d/.DS_Store"), ""));
    // A lone .DS_Store does not count as content, so such a folder is still reported as empty.
    EXPECT_TRUE(LocalFS::IsFolderEmpty(P("d").c_str(), &err));
    // Hidden user content makes a folder non-empty: it must never be removed as empty.
    for (const char* hidden : {".git", ".env"}) {
        SCOPED_TRACE(hidden);
        // The folder is rebuilt and removed in each round, so each hidden name is judged as the
        // only entry.
        ASSERT_EQ(::mkdir(P("h").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((P("h/") + hidden).c_str(), 0755), 0);
        EXPECT_FALSE(LocalFS::IsFolderEmpty(P("h").c_str(), &err));
        EXPECT_EQ(err, 0);
        ASSERT_EQ(::rmdir((P("h/") + hidden).c_str()), 0);
        ASSERT_EQ(::rmdir(P("h").c_str()), 0);
    }
    ASSERT_TRUE(testsupport::WriteFile(P("d/a.txt"), ""));
    ASSERT_TRUE(testsupport::WriteFile(P("d/b.log"), ""));
    ASSERT_TRUE(testsupport::WriteFile(P("d/caf\xc3\xa9.txt"), ""));
    EXPECT_FALSE(LocalFS::IsFolderEmpty(P("d").c_str(), &err));
    // False is returned both for a folder with content and for one that cannot be read; err
    // separates them, with 0 for the first and ENOENT here.
    EXPECT_FALSE(LocalFS::IsFolderEmpty(P("none").c_str(), &err));
    EXPECT_EQ(err, ENOENT);

    std::vector<std::string> names;
    // With false as the last argument .DS_Store is left out. Directory order is not fixed, hence
    // the sort before comparing.
    EXPECT_EQ(LocalFS::ListDirectory(&names, P("d").c_str(), false), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.log", "caf\xc3\xa9.txt"}));
    names.clear();
    // True brings .DS_Store back as the fourth name; "." and ".." stay out, or there would be six.
    EXPECT_EQ(LocalFS::ListDirectory(&names, P("d").c_str(), true), 0);
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(LocalFS::ListDirectory(&names, P("none").c_str(), true), ENOENT);

    std::vector<std::string> found;
    EXPECT_TRUE(LocalFS::FindFiles(&found, P("d").c_str(), "*.txt"));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.txt", "caf\xc3\xa9.txt"}));
    found.clear();
    // In b.log the "?" takes b, the dot matches itself, "*" takes "lo" and g ends the name.
    EXPECT_TRUE(LocalFS::FindFiles(&found, P("d").c_str(), "?.*g"));
    EXPECT_EQ(found, (std::vector<std::string>{"b.log"}));
}

TEST_F(LocalFSOps, TimesAndAttributes) {
    ASSERT_TRUE(testsupport::WriteFile(P("f"), "x"));
    EXPECT_TRUE(LocalFS::SetModificationTime(P("f").c_str(), 1000000000));
    EXPECT_EQ(LocalFS::GetModificationTime(P("f").c_str()), 1000000000);
    EXPECT_TRUE(LocalFS::SetTimes(P("f").c_str(), 1100000000, 900000000));
    EXPECT_EQ(LocalFS::GetModificationTime(P("f").c_str()), 1100000000);
    int fd = ::open(P("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(LocalFS::SetTimesFd(fd, 1200000000, -1));
    EXPECT_EQ(LocalFS::GetModificationTime(P("f").c_str()), 1200000000);
    // The kernel sets the change time to the current clock on each inode change, so it stays
    // recent although the modification time was set back.
    EXPECT_GT(LocalFS::GetChangeTime(P("f").c_str()), 1200000000);
    ASSERT_EQ(::symlink("f", P("l").c_str()), 0);
    EXPECT_TRUE(LocalFS::SetSymlinkTimes(P("l").c_str(), 1300000000));
    // GetModificationTime reads the link itself, which is what lets the link and its target show
    // different times.
    EXPECT_EQ(LocalFS::GetModificationTime(P("l").c_str()), 1300000000);
    EXPECT_EQ(LocalFS::GetModificationTime(P("f").c_str()), 1200000000);  // the target is untouched
    // A failed lookup gives 0, not -1 as GetFileSize does.
    EXPECT_EQ(LocalFS::GetModificationTime(P("none").c_str()), 0);

    // In these rows 0x1 without 0x80 removes the write bits (0666 becomes 0444), 0x8 adds the
    // execute bits (0x9 gives 0555, 0x88 gives 0777), and 0x10 is refused. The modes are not
    // reduced by the fixture's 022, because chmod ignores the process umask and no mask is saved
    // in LocalFS at this point.
    struct Case {
        uint32_t attributes;
        bool ok;
        mode_t mode;
    } cases[] = {
        {0x80, true, 0666}, {0x81, true, 0666}, {0x1, true, 0444},
        {0x9, true, 0555},  {0x88, true, 0777}, {0x10, false, 0},
    };
    for (const auto& c : cases) {
        // 0600 is a mode no row expects, so a call that changes nothing cannot pass, and the
        // descriptor variant below gets the same start.
        ASSERT_EQ(::chmod(P("f").c_str(), 0600), 0);
        EXPECT_EQ(LocalFS::SetFileAttributes(P("f").c_str(), c.attributes), c.ok) << c.attributes;
        if (c.ok) {
            EXPECT_EQ(Mode(P("f")), c.mode) << c.attributes;
        }
        ASSERT_EQ(::chmod(P("f").c_str(), 0600), 0);
        EXPECT_EQ(LocalFS::SetFileAttributesFd(fd, P("f").c_str(), c.attributes), c.ok) << c.attributes;
        if (c.ok) {
            EXPECT_EQ(Mode(P("f")), c.mode) << c.attributes;
        }
    }
    ::close(fd);
}

TEST_F(LocalFSOps, ExtendedAttributeWriteFailuresAreReported) {
    ASSERT_TRUE(testsupport::WriteFile(P("f"), "x"));
    const int rc = LocalFS::WriteXattr(P("f").c_str(), "stream", "data", 4);
    if (rc == ENOTSUP) GTEST_SKIP() << "no user attributes on this volume";
    EXPECT_EQ(rc, 0);
    char buf[8] = {};
    // WriteXattr puts "user." before the given name, so the raw lookup has to use the full name.
    EXPECT_EQ(::lgetxattr(P("f").c_str(), "user.stream", buf, sizeof buf), 4);
    EXPECT_EQ(LocalFS::WriteXattr(P("missing").c_str(), "stream", "d", 1), ENOENT);
    // Symbolic links carry no user attributes: the refusal comes back.
    ASSERT_EQ(::symlink("f", P("l").c_str()), 0);
    EXPECT_NE(LocalFS::WriteXattr(P("l").c_str(), "stream", "d", 1), 0);
    // 1 << 20 is 1,048,576 bytes, far above the 64 KiB that Linux allows for one attribute value,
    // so the write fails on any file system.
    const std::string big(1 << 20, 'x');
    EXPECT_NE(LocalFS::WriteXattr(P("f").c_str(), "big", big.data(), big.size()), 0);
}

TEST_F(LocalFSOps, SavedUmaskIsApplied) {
    // Saves the process mask, sets the process mask to 0 and returns the saved value.
    EXPECT_EQ(LocalFS::InitUmask(), 022u);
    // umask returns the previous mask, so the 0 shows that InitUmask had already cleared it.
    EXPECT_EQ(::umask(0), 0u);  // the process mask stays 0
    EXPECT_EQ(LocalFS::GetSavedUmask(), 022u);
    int fd = LocalFS::OpenFile(P("f").c_str(), 1);
    ASSERT_GE(fd, 0);
    LocalFS::CloseFd(fd);
    // With the process mask at 0 the kernel no longer removes any bits, so 0644 can only come from
    // LocalFS applying the saved 022 itself.
    EXPECT_EQ(Mode(P("f")), 0644u);
    EXPECT_TRUE(LocalFS::CreateDirectory(P("d").c_str()));
    EXPECT_EQ(Mode(P("d")), 0755u);
    EXPECT_TRUE(LocalFS::SetFileAttributes(P("f").c_str(), 0x80));
    EXPECT_EQ(Mode(P("f")), 0644u);
    // The process mask is 0 now, so a second call saves 0. This has to come last: a mask left at
    // 022 would turn the 0666 expected in TimesAndAttributes into 0644.
    EXPECT_EQ(LocalFS::InitUmask(), 0u);  // back to no saved mask for the other tests
}

TEST(LocalFSNames, ValidAndSkippedNames) {
    // An empty name passes this check; the empty path is refused by JoinUnderRoot instead.
    EXPECT_TRUE(LocalFS::IsValidName(""));
    EXPECT_TRUE(LocalFS::IsValidName("..."));
    EXPECT_FALSE(LocalFS::IsValidName("."));
    EXPECT_FALSE(LocalFS::IsValidName(".."));
    EXPECT_FALSE(LocalFS::IsValidName("a/b"));
    // m0 to m3 are the expected results for modes 0 to 3. In these rows mode 0 skips nothing, mode
    // 1 skips names with a leading dot, mode 2 spares .hidden but still skips ..x, and mode 3
    // skips just "." and "..".
    struct Case {
        const char* name;
        bool m0, m1, m2, m3;
    } cases[] = {
        {".", false, true, true, true},      {"..", false, true, true, true},
        {".hidden", false, true, false, false}, {"..x", false, true, true, false},
        {"plain", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalFS::IsSkippedName(c.name, 0), c.m0) << c.name;
        EXPECT_EQ(LocalFS::IsSkippedName(c.name, 1), c.m1) << c.name;
        EXPECT_EQ(LocalFS::IsSkippedName(c.name, 2), c.m2) << c.name;
        EXPECT_EQ(LocalFS::IsSkippedName(c.name, 3), c.m3) << c.name;
    }
    EXPECT_EQ(LocalFS::GetParentPath("/a/b"), "/a");
    // Without a slash there is no parent to cut off, and the name comes back unchanged instead of
    // empty.
    EXPECT_EQ(LocalFS::GetParentPath("name"), "name");
    // The last three characters, dot, space and dot, each become an underscore; the space between
    // a and b is not at the end and stays.
    EXPECT_EQ(LocalFS::ReplaceTrailingDotsAndSpaces("a b. ."), "a b___");
    EXPECT_TRUE(LocalFS::IsSeparatorAt("a/b", 1));
    EXPECT_FALSE(LocalFS::IsSeparatorAt("a/b", 9));
}

TEST(LocalFSNames, JoinUnderRootIsConfined) {
    // Paths are judged by whole components: ".." is refused wherever it stands, while "..a" and
    // "b.." are ordinary names. "./a" is refused too, not simplified, but doubled and trailing
    // slashes are just dropped.
    struct Case {
        const char* relative;
        const char* joined;  // null: refused
    } cases[] = {
        {"a/b", "/root/a/b"},     {"a//b/", "/root/a/b"},   {"../etc/passwd", nullptr},
        {"a/../../x", nullptr},   {"/etc/passwd", nullptr}, {"./a", nullptr},
        {"..", nullptr},          {"", nullptr},            {"..a/b..", "/root/..a/b.."},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        // Reset in each round, so an EINVAL from an earlier row cannot pass for this one.
        errno = 0;
        const bool ok = LocalFS::JoinUnderRoot("/root", c.relative, &out);
        EXPECT_EQ(ok, c.joined != nullptr) << c.relative;
        if (c.joined) EXPECT_EQ(out, c.joined) << c.relative;
        else EXPECT_EQ(errno, EINVAL) << c.relative;
    }
    std::string out;
    EXPECT_TRUE(LocalFS::JoinUnderRoot("/root/", "x", &out));
    EXPECT_EQ(out, "/root/x");
    // The explicit length of 8 keeps the bytes after the NUL. Code that stopped at the NUL would
    // see only "a" and accept the path.
    EXPECT_FALSE(LocalFS::JoinUnderRoot("/root", std::string("a\0/../..", 8), &out));
}

TEST(LocalFSNames, TruncateName) {
    EXPECT_EQ(LocalFS::TruncateName("report.pdf", 255, 0), "report.pdf");
    // 300 + 4 = 304 bytes. The extension is kept whole, which leaves 255 - 4 = 251 bytes for the
    // base.
    const std::string longName = std::string(300, 'n') + ".txt";
    const std::string cut = LocalFS::TruncateName(longName, 255, 0);
    EXPECT_EQ(cut, std::string(251, 'n') + ".txt");
    // Multi-byte characters are never split and the result fits in bytes.
    std::string accented;
    // Each character takes 2 bytes. The 251 bytes of room are an odd number, so at most 125 whole
    // characters, 250 bytes, fit before ".txt".
    for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
    const std::string r = LocalFS::TruncateName(accented + ".txt", 255, 0);
    EXPECT_LE(r.size(), 255u);
    EXPECT_EQ(r.substr(r.size() - 4), ".txt");
    EXPECT_EQ((r.size() - 4) % 2, 0u);
    for (size_t i = 0; i + 4 < r.size(); i += 2) ASSERT_EQ(r.substr(i, 2), "\xc3\xa9");
    // A long extension keeps a third of the room for the base.
    const std::string ext = "." + std::string(200, 'e');
    // Base and extension are both too long to keep: the extension is cut to 85 bytes including its
    // dot, 255 / 3, and the base gets the other 170.
    const std::string r2 = LocalFS::TruncateName(std::string(200, 'b') + ext, 255, 0);
    EXPECT_EQ(r2.size(), 255u);
    EXPECT_EQ(r2.substr(0, 170), std::string(170, 'b'));
    EXPECT_EQ(r2[170], '.');
}

TEST_F(LocalFSOps, NormalizeAndCaseExact) {
    ASSERT_EQ(::mkdir(P("real").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(P("real/x"), ""));
    ASSERT_EQ(::symlink(P("real").c_str(), P("alias").c_str()), 0);
    // The link in the middle of the path is resolved, and the doubled and trailing slashes
    // disappear.
    EXPECT_EQ(LocalFS::NormalizePath(dir_.path() + "//alias//x/"), P("real/x"));
    EXPECT_EQ(LocalFS::NormalizePath(dir_.path() + "/real/../real/x"), P("real/x"));
    // A cloud path is handled as text and loses only its trailing slashes.
    EXPECT_EQ(LocalFS::NormalizePath("cloud:/s3/b/dir//"), "cloud:/s3/b/dir");
    EXPECT_EQ(LocalFS::GetFinalPath(P("alias"), false), P("alias"));  // a final link is not followed
    // A relative path comes back as it is, not completed with the current directory.
    EXPECT_EQ(LocalFS::GetFinalPath("relative/x", true), "relative/x");

    std::string stored;
    // On success stored receives the path as spelled on disk; callers that need only the answer
    // may pass null, as below.
    EXPECT_TRUE(LocalFS::IsPathCaseExact(P("real/x"), &stored));
    EXPECT_EQ(stored, P("real/x"));
    EXPECT_FALSE(LocalFS::IsPathCaseExact(P("real/missing"), nullptr));
    // Through a linked folder and with a trailing delimiter the name still matches.
    EXPECT_TRUE(LocalFS::IsPathCaseExact(P("alias/x"), nullptr));
    EXPECT_TRUE(LocalFS::IsPathCaseExact(P("real/"), nullptr));
    if (LocalFS::IsCaseSensitiveFolder(P("real").c_str())) {
        // Only "x" exists, so on a case-sensitive volume "X" is a missing item rather than another
        // spelling.
        EXPECT_FALSE(LocalFS::IsPathCaseExact(P("real/X"), nullptr));
    }
    EXPECT_GE(LocalFS::GetCreationTime(P("real/x").c_str()), -1);
}

}  // namespace
