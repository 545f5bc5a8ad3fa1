// Local lookups and listings on real folders, the user and group name
// cache, and the local routines built on them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Gives access and modification time values ten seconds apart, so a lookup that swaps the two
// fails the test. AT_SYMLINK_NOFOLLOW stamps a link itself, not its target. A failed ASSERT in
// this helper returns only from the helper; the calling test is marked as failed but goes on.
void SetMtime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds - 10, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PosixFileInfo, RegularFile) {
    TempDir dir("fi_");
    const std::string path = dir / "data.bin";
    ASSERT_TRUE(WriteFile(path, "hello", 0640));
    // chmod is not subject to the umask, so the mode is exactly 0750 whatever the process runs
    // with. It also adds the execute bit that IsExecutable is checked for below.
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
    SetMtime(path, 1000000000);
    struct stat st;
    // The reference values are read after chmod and SetMtime, straight from the system, so inode,
    // device and group need no fixed numbers here.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);

    SyncFileInfo info(path, 0u);
    EXPECT_FALSE(info.GetError().HasError());
    EXPECT_TRUE(info.IsFile());
    EXPECT_FALSE(info.IsDirectory());
    EXPECT_FALSE(info.IsSymlink());
    EXPECT_TRUE(info.IsExecutable());
    EXPECT_EQ(info.GetFileType(), FT_FILE);
    EXPECT_EQ(info.GetSize(), 5u);
    EXPECT_EQ(info.GetModificationTime(), 1000000000u);
    EXPECT_EQ(info.GetAccessTime(), 1000000000u - 10);
    EXPECT_EQ(info.GetFileID(), (FileID{st.st_dev, st.st_ino}));
    EXPECT_EQ(info.GetDeviceID(), st.st_dev);
    EXPECT_EQ(info.GetUID(), ::getuid());
    // The group is compared with the file's own, not with getgid(): a set-group-ID parent folder
    // hands its group to new files, and the two may then differ.
    EXPECT_EQ(info.GetGID(), st.st_gid);
    EXPECT_EQ(info.GetPermissions(), 0750u);
    EXPECT_EQ(info.GetOwnerName(), ::getpwuid(::getuid())->pw_name);
    EXPECT_EQ(info.GetGroupName(), ::getgrgid(st.st_gid)->gr_name);
    EXPECT_EQ(info.GetPath(), path);
    EXPECT_EQ(info.GetName(), "");
    EXPECT_EQ(info.GetAcl(), "");
    EXPECT_TRUE(info.IsAclAvailable(nullptr));
    ASSERT_NE(info.GetStat(), nullptr);
    EXPECT_EQ(info.GetStat()->st_ino, st.st_ino);
    const int64_t birth = LocalFS::GetCreationTime(path.c_str());
    // A file system may keep no birth time. Whatever LocalFS returns that is not above 0 has to
    // show up as 0 in the lookup, never as a negative number cast to a huge unsigned one.
    EXPECT_EQ(info.GetCreationTime(), birth > 0 ? static_cast<uint64_t>(birth) : 0u);
    EXPECT_TRUE(info.Exists());
    EXPECT_FALSE(info.IsNotFound());

    ASSERT_TRUE(WriteFile(dir / "empty", ""));
    // A regular file of length 0 has a type of its own, so code that compares with FT_FILE alone
    // passes over empty files.
    EXPECT_EQ(SyncFileInfo(dir / "empty", 0u).GetFileType(), FT_EMPTY_FILE);
    EXPECT_FALSE(SyncFileInfo(dir / "empty", 0u).IsExecutable());
}

TEST(PosixFileInfo, Folder) {
    TempDir dir("fi_");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    SyncFileInfo info(dir / "sub", 0u);
    EXPECT_TRUE(info.IsDirectory());
    EXPECT_FALSE(info.IsFile());
    EXPECT_EQ(info.GetFileType(), FT_DIRECTORY);
    EXPECT_EQ(info.GetPermissions(), 0755u);
}

TEST(PosixFileInfo, SymlinkWithAndWithoutFollow) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "target", "12345678"));
    // The target text is relative and resolves against the folder of the link. It has 6 characters
    // while the file holds 8 bytes, so the size 8 expected below can only come from the followed
    // file, not from the link itself.
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);

    SyncFileInfo link(dir / "link", 0u);
    EXPECT_TRUE(link.IsSymlink());
    EXPECT_FALSE(link.IsFile());
    EXPECT_EQ(link.GetFileType(), FT_SYMLINK);
    EXPECT_EQ(link.GetSymlinkTarget(), "target");

    SyncFileInfo followed(dir / "link", LOOKUP_FOLLOW_SYMLINK);
    EXPECT_TRUE(followed.IsFile());
    EXPECT_EQ(followed.GetSize(), 8u);
    EXPECT_EQ(followed.GetFileID(), SyncFileInfo(dir / "target", 0u).GetFileID());
    EXPECT_EQ(followed.GetSymlinkTarget(), "");

    // A dangling link is still described; following it is not found.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(SyncFileInfo(dir / "dangling", 0u).IsSymlink());
    // The same path gives two answers: without the flag the link is the item, with it the absent
    // target decides and the result is a miss.
    SyncFileInfo broken(dir / "dangling", LOOKUP_FOLLOW_SYMLINK);
    EXPECT_TRUE(broken.IsNotFound());
}

TEST(PosixFileInfo, LongSymlinkTargetIsReadCompletely) {
    TempDir dir("fi_");
    // readlink cuts a long target without an error and adds no terminator, so a result that just
    // fills the buffer cannot be told from a cut one. The lengths lie just below, on and above
    // 1024, on its double and well beyond it. The targets need not exist, since only their text is
    // read.
    for (size_t len : {1023u, 1024u, 1025u, 2048u, 3000u}) {
        const std::string target(len, 'x');
        const std::string link = dir / ("l" + std::to_string(len));
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(SyncFileInfo(link, 0u).GetSymlinkTarget(), target) << len;
        int err = -1;
        EXPECT_EQ(LocalFS::ReadSymlink(link, &err), target) << len;
    }
    int err = 0;
    // An empty string alone does not tell why the read failed; the reason comes back through the
    // second argument.
    EXPECT_EQ(LocalFS::ReadSymlink(dir / "missing", &err), "");
    EXPECT_EQ(err, ENOENT);
}

TEST(PosixFileInfo, MissingItems) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    const struct {
        std::string path;
        // "file" is a regular file, so a path below it fails with ENOTDIR rather than ENOENT. Both
        // errors have to count as not found.
        int error;
    } cases[] = {{dir / "absent", ENOENT}, {dir / "file/below", ENOTDIR}, {dir / "absent/below", ENOENT}};
    for (const auto& c : cases) {
        for (uint32_t flags : {0u, 0x40u, 0x1u}) {
            SyncFileInfo info(c.path, flags);
            // The stored-name check reports every miss as ENOENT.
            const int error = flags == LOOKUP_CHECK_STORED_NAME ? ENOENT : c.error;
            EXPECT_EQ(info.GetError().system_error, error) << c.path << " " << flags;
            EXPECT_TRUE(info.IsNotFound()) << c.path;
            EXPECT_FALSE(info.Exists()) << c.path;
            EXPECT_FALSE(info.IsFile()) << c.path;
            EXPECT_EQ(info.GetFileType(), FT_NONE) << c.path;
            // A miss reports the device ID with all 64 bits set, the same value an empty lookup
            // gives, so it must not be taken for a real device when volumes are compared.
            EXPECT_EQ(info.GetDeviceID(), static_cast<uint64_t>(-1)) << c.path;
        }
    }
}

// EACCES says nothing about whether the item is there, so the lookup must report an error and
// still answer Exists with true. Code that took this for a miss could treat an unreadable file as
// deleted.
TEST(PosixFileInfo, PermissionDeniedStillExists) {
    TempDir dir("fi_");
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(dir / "locked/file", "x"));
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    // Root passes every permission check: look up as an unprivileged user in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the effective user is no longer root, the process may not
        // change its group any more. A run that starts unprivileged skips both calls.
        if (::geteuid() == 0 && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) ::_exit(10);
        SyncFileInfo info(dir / "locked/file", 0u);
        // A failed EXPECT in the child would not reach the parent's test result, so each check
        // sets one bit of the exit code. A status of 5, for example, means a wrong error code (1)
        // together with IsNotFound being true (4).
        int code = 0;
        if (info.GetError().system_error != EACCES) code |= 1;
        if (!info.Exists()) code |= 2;
        if (info.IsNotFound()) code |= 4;
        if (info.IsFile()) code |= 8;
        ::_exit(code);
    }
    int status = 0;
    // The parent waits before it gives the folder its mode back. Restored earlier, the folder
    // could let the child's lookup succeed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod((dir / "locked").c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PosixFileInfo, StoredNameFlags) {
    TempDir dir("fi_");
    ASSERT_EQ(::mkdir((dir / "Folder").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "Folder/file.txt", "x"));
    const std::string exact = dir / "Folder/file.txt";
    const std::string wrongCase = dir / "Folder/File.txt";

    SyncFileInfo checked(exact, LOOKUP_CHECK_STORED_NAME);
    EXPECT_TRUE(checked.IsFile());
    EXPECT_EQ(checked.GetName(), exact);

    SyncFileInfo fetched(exact, LOOKUP_FETCH_STORED_NAME);
    EXPECT_TRUE(fetched.IsFile());
    EXPECT_EQ(fetched.GetName(), exact);

    // The check fails on either kind of folder: where case matters no such item exists, and where
    // it does not the stored name "file.txt" differs from the "File.txt" asked for. Both end in
    // ENOENT.
    SyncFileInfo wrong(wrongCase, LOOKUP_CHECK_STORED_NAME);
    EXPECT_EQ(wrong.GetError().system_error, ENOENT);
    EXPECT_TRUE(wrong.IsNotFound());
    EXPECT_FALSE(wrong.IsFile());

    if (LocalFS::IsCaseSensitiveFolder(dir.path().c_str())) {
        EXPECT_TRUE(SyncFileInfo(wrongCase, LOOKUP_FETCH_STORED_NAME).IsNotFound());
    } else {
        // On a folder that ignores case, the fetching flag accepts the other spelling and hands
        // back the stored one, so the caller learns the real name from GetName while the checking
        // flag refuses the path.
        SyncFileInfo relaxed(wrongCase, LOOKUP_FETCH_STORED_NAME);
        EXPECT_TRUE(relaxed.IsFile());
        EXPECT_EQ(relaxed.GetName(), exact);
    }
}

TEST(PosixFileInfo, StoredNameCheckThroughLinkedFolders) {
    TempDir dir("fi_");
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "real/file", "x"));
    ASSERT_EQ(::symlink("real", (dir / "alias").c_str()), 0);

    // No name differs, only the folder is reached through a link.
    SyncFileInfo viaLink(dir / "alias/file", LOOKUP_CHECK_STORED_NAME);
    EXPECT_TRUE(viaLink.IsFile());
    // GetName holds the path with the linked folder resolved, so it can differ from the path asked
    // for even when the check passes. Comparing the two strings would be no substitute for the
    // check.
    EXPECT_EQ(viaLink.GetName(), dir / "real/file");
    // The slash at the end must not count as a difference from the stored name.
    SyncFileInfo trailing(dir / "real/", LOOKUP_CHECK_STORED_NAME);
    EXPECT_TRUE(trailing.IsDirectory());

    if (LocalFS::IsCaseSensitiveFolder(dir.path().c_str())) {
        EXPECT_TRUE(SyncFileInfo(dir / "alias/FILE", LOOKUP_CHECK_STORED_NAME).IsNotFound());
    }
}

TEST(PosixFileInfo, RefreshKeepsAnEarlierError) {
    TempDir dir("fi_");
    SyncFileInfo info(dir / "later", 0u);
    ASSERT_TRUE(info.IsNotFound());
    ASSERT_TRUE(WriteFile(dir / "later", "abc"));
    EXPECT_FALSE(info.Refresh(0));  // the stat succeeds, the old error stays
    EXPECT_EQ(info.GetSize(), 3u);
    // Refresh reads the new data but returns false as long as an error is recorded. An object that
    // is to be used again after a failure needs its error cleared first, and the next Refresh then
    // reports success.
    info.SetError(ErrorInfo());
    EXPECT_TRUE(info.Refresh(0));
    EXPECT_TRUE(info.IsFile());
}

// An empty lookup is not null and has no error, yet describes no item. Exists is true here because
// no miss was recorded, just as for a denied lookup, so it is no proof that there is a file; the
// type has to be asked as well.
TEST(PosixFileInfo, EmptyLookup) {
    SyncFileInfo empty = SyncFileInfo::MakeEmpty();
    EXPECT_FALSE(empty.IsNull());
    EXPECT_FALSE(empty.HasPath());
    EXPECT_TRUE(empty.Exists());
    EXPECT_FALSE(empty.GetError().HasError());
    EXPECT_FALSE(empty.IsFile());
    EXPECT_FALSE(empty.IsDirectory());
    EXPECT_FALSE(empty.IsSymlink());
    EXPECT_EQ(empty.GetFileType(), FT_NONE);
    EXPECT_EQ(empty.GetDeviceID(), static_cast<uint64_t>(-1));
}

TEST(PosixFileInfo, OpenDescriptor) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "f", "four"));
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is closed before the first question is put, so the constructor must have
    // taken what it needs from it by then.
    SyncFileInfo info(std::make_shared<FileInfoImpl>(dir / "f", fd));
    ::close(fd);
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.GetSize(), 4u);
    EXPECT_EQ(info.GetPath(), dir / "f");
    // The file at this path exists, yet the bad descriptor gives EBADF: with a descriptor passed
    // in, there is no falling back to the path.
    SyncFileInfo bad(std::make_shared<FileInfoImpl>(dir / "f", -1));
    EXPECT_EQ(bad.GetError().system_error, EBADF);
}

TEST(PosixFileInfo, Streams) {
    TempDir dir("fi_");
    const std::string path = dir / "f";
    ASSERT_TRUE(WriteFile(path, "x"));
    // A probe attribute finds out whether the file system takes user attributes at all. Only
    // ENOTSUP skips the test; after another error nothing was stored, and the removal below fails
    // the test. The removal also leaves the file without attributes, which the first checks rely
    // on.
    if (::lsetxattr(path.c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(::lremovexattr(path.c_str(), "user.probe"), 0);

    SyncFileInfo info(path, 0u);
    EXPECT_FALSE(info.MayHaveStreams());
    EXPECT_TRUE(info.GetStreams());
    EXPECT_TRUE(info.GetCachedStreams().empty());

    std::map<std::string, uint32_t> expected;
    // Enough names to outgrow the first 1,024-byte listing buffer, few enough
    // for the one attribute block of ext4.
    for (int i = 0; i < 60; ++i) {
        // With the "user." prefix and the terminating zero a name takes 30 or 31 bytes: 10 x 30 +
        // 50 x 31 = 1850 for all sixty, well above 1,024.
        const std::string name = "stream-" + std::to_string(i) + std::string(16, 'n');
        // The lengths run 1, 2, 3 and start again, so a size reported under the wrong name is
        // likely to show.
        const std::string value(static_cast<size_t>(i % 3 + 1), 'v');
        ASSERT_EQ(::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0);
        expected[name] = static_cast<uint32_t>(value.size());
    }
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.empty", "", 0, 0), 0);

    EXPECT_TRUE(info.MayHaveStreams());
    // The same object cached an empty list above. GetStreams has to list again and replace it, and
    // GetCachedStreams shows only what the last such call found.
    ASSERT_TRUE(info.GetStreams());
    std::map<std::string, uint32_t> got(info.GetCachedStreams().begin(), info.GetCachedStreams().end());
    EXPECT_EQ(got, expected);  // the empty one is not listed, names are without "user."

    SyncFileInfo missing(dir / "gone", 0u);
    EXPECT_TRUE(missing.MayHaveStreams()) << "a failed listing tells nothing";
    EXPECT_EQ(missing.GetError().system_error, ENOENT);
    EXPECT_FALSE(missing.GetStreams());
    EXPECT_EQ(missing.GetError().system_error, ENOENT);
}

TEST(PosixDirectoryEnum, ListsNamesAndTypes) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    ASSERT_TRUE(WriteFile(dir / ".hidden", ""));
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    std::map<std::string, FileType> seen;
    SyncDirectoryEnum e = SyncDirectoryEnum::Create(dir.path(), 0);
    // Create already stands on the first entry, so the body runs before Next. The enumeration
    // converts to false once no entry is left.
    for (; e; e.Next()) {
        ASSERT_FALSE(e.GetError().HasError());
        const DirectoryEntry entry = e.GetEntry();
        ASSERT_TRUE(entry);
        // The record is the system's entry with its open folder; a record of
        // another kind is none.
        const PosixListingRecord* record = entry.GetRecord<PosixListingRecord>();
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->entry, nullptr);
        EXPECT_EQ(entry.GetName(), record->entry->d_name);
        EXPECT_GE(record->folderFd, 0);
        EXPECT_EQ(entry.GetRecord<std::string>(), nullptr);
        // emplace refuses a name it already holds, so an entry listed twice fails here. "." and
        // ".." are not in the expected map and must not be listed either.
        EXPECT_TRUE(seen.emplace(e.GetName(), e.GetEntryType()).second) << e.GetName();
    }
    // ".hidden" is empty but listed as FT_FILE: the listing gives the kind of item, and only a
    // lookup tells an empty file apart. A pipe is listed too, with FT_NONE, so callers have to
    // expect entries of no known type.
    const std::map<std::string, FileType> expected = {
        {"file", FT_FILE}, {".hidden", FT_FILE}, {"sub", FT_DIRECTORY}, {"link", FT_SYMLINK}, {"pipe", FT_NONE}};
    EXPECT_EQ(seen, expected);
}

TEST(PosixDirectoryEnum, EmptyMissingAndNoPath) {
    TempDir dir("fi_");
    // An empty folder gives a null enumeration, while a folder that cannot be opened gives one
    // that is not null and carries the error. Testing for null alone therefore tells an empty
    // folder from a failed listing.
    EXPECT_TRUE(SyncDirectoryEnum::Create(dir.path(), 0).IsNull());

    SyncDirectoryEnum missing = SyncDirectoryEnum::Create(dir / "absent", 0);
    ASSERT_FALSE(missing.IsNull());
    EXPECT_EQ(missing.GetError().system_error, ENOENT);

    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    SyncDirectoryEnum notFolder = SyncDirectoryEnum::Create(dir / "file", 0);
    ASSERT_FALSE(notFolder.IsNull());
    EXPECT_EQ(notFolder.GetError().system_error, ENOTDIR);

    // Without a path there is nothing to open: the object is invalid but holds no error, so
    // IsValid has to be asked as well as GetError.
    DirectoryEnumImpl none("", 0);
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.GetError().HasError());
    EXPECT_FALSE(none.GetEntry());

    DirectoryEnumImpl empty(dir.path() + "/", 0);
    ASSERT_TRUE(empty.IsValid());  // "file" is there
    // The only entry is used up, so Next returns false. Reaching the end is not an error, which is
    // how a caller tells a complete listing from one that broke off.
    EXPECT_FALSE(empty.Next(false));
    EXPECT_FALSE(empty.GetError().HasError());
    EXPECT_FALSE(empty.Next(false));  // stays ended
}

TEST(PosixDirectoryEnum, LookupOfAListingEntry) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "a", "abc"));
    SyncDirectoryEnum e = SyncDirectoryEnum::Create(dir.path(), 0);
    ASSERT_FALSE(e.IsNull());
    SyncFileInfo info(dir.path(), e.GetEntry());
    EXPECT_EQ(info.GetPath(), dir / "a");
    // No stored-name flag was involved, so GetName stays empty; the joined path is in GetPath.
    EXPECT_EQ(info.GetName(), "");
    EXPECT_EQ(info.GetSize(), 3u);
    EXPECT_TRUE(info.IsFile());
}

// A local entry is looked up in the listing's open folder, not by the joined
// path: the folder renamed while listed still gives the entry, a link is
// described (target read), and an entry removed since the listing is missing.
TEST(PosixDirectoryEnum, ListingEntryIsLookedUpInTheOpenFolder) {
    TempDir dir("fi_");
    ASSERT_EQ(::mkdir((dir / "old").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "old/file", "abcd"));
    ASSERT_EQ(::symlink("file", (dir / "old/link").c_str()), 0);
    ASSERT_TRUE(WriteFile(dir / "old/gone", "x"));
    // The listing has to be opened before the rename and the removal. It then holds the folder
    // itself, which a rename does not disturb, and has already read the entry "gone", which is why
    // that name still turns up below.
    SyncDirectoryEnum e = SyncDirectoryEnum::Create(dir / "old", 0);
    ASSERT_EQ(::rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
    ASSERT_EQ(::unlink((dir / "new/gone").c_str()), 0);
    std::map<std::string, int> seen;
    for (; e; e.Next()) {
        const SyncFileInfo info(dir / "old", e.GetEntry());
        // The path is still built from the folder name passed in, although nothing lies there any
        // more. It serves as a label here and does not lead to the item.
        EXPECT_EQ(info.GetPath(), dir / ("old/" + std::string(e.GetName())));
        if (e.GetName() == "file") {
            EXPECT_TRUE(info.IsFile());
            EXPECT_EQ(info.GetSize(), 4u);
        } else if (e.GetName() == "link") {
            EXPECT_TRUE(info.IsSymlink());
            EXPECT_EQ(info.GetSymlinkTarget(), "file");
        } else if (e.GetName() == "gone") {
            EXPECT_TRUE(info.IsNotFound());
        }
        ++seen[std::string(e.GetName())];
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"file", 1}, {"gone", 1}, {"link", 1}}));

    // An entry of another storage's listing is looked up by its joined path.
    const std::string other = "record";
    // The record is a string, not a PosixListingRecord, so there is no open folder to look in. The
    // folder has to be given by its present name, "new", for the joined path to work.
    const SyncFileInfo byPath(dir / "new", DirectoryEntry("file", FT_FILE, other));
    EXPECT_TRUE(byPath.IsFile());
    EXPECT_EQ(byPath.GetSize(), 4u);
}

// The separator follows the folder's own style: backslash for a folder written with one, slash
// otherwise. One already at the end is not doubled. An empty folder gives "/n", a path at the root
// and not a relative name.
TEST(PosixDirectoryEnum, JoinEntryPath) {
    const struct {
        const char* folder;
        const char* expected;
    } cases[] = {{"/", "/n"},    {"/x", "/x/n"},   {"/x/", "/x/n"}, {"x", "x/n"},
                 {"\\", "\\n"}, {"\\x", "\\x\\n"}, {"", "/n"}};
    for (const auto& c : cases) EXPECT_EQ(FileInfoImpl::JoinEntryPath(c.folder, "n"), c.expected) << c.folder;
}

TEST(UserGroupNameCacheTest, NamesAndIds) {
    const uid_t uid = ::getuid();
    const std::string user = ::getpwuid(uid)->pw_name;
    EXPECT_EQ(UserGroupNameCache::GetUserName(uid), user);
    EXPECT_EQ(UserGroupNameCache::GetUserName(uid), user);  // from the map
    EXPECT_EQ(UserGroupNameCache::FindUserId(user), std::make_pair(true, static_cast<uint32_t>(uid)));

    const gid_t gid = ::getgid();
    const std::string group = ::getgrgid(gid)->gr_name;
    EXPECT_EQ(UserGroupNameCache::GetGroupName(gid), group);
    EXPECT_EQ(UserGroupNameCache::FindGroupId(group), std::make_pair(true, static_cast<uint32_t>(gid)));

    // An ID without an account gives an empty name. It is asked for twice so that the answer after
    // a first miss is covered as well.
    const uint32_t unknown = 3999999999u;
    EXPECT_EQ(UserGroupNameCache::GetUserName(unknown), "");
    EXPECT_EQ(UserGroupNameCache::GetUserName(unknown), "");
    EXPECT_EQ(UserGroupNameCache::GetGroupName(unknown), "");
    // The flag in the pair tells a miss, not the number: 0 is a valid ID, that of root.
    EXPECT_FALSE(UserGroupNameCache::FindUserId("no-such-user-here").first);
    EXPECT_FALSE(UserGroupNameCache::FindGroupId("no-such-group-here").first);
}

// The expected values follow the mode bits, not what the process could really do: run as root, the
// file with 0444 still gives 0x1. For 0644 the owner's read and write give 0x80 and the others'
// read adds 0x8000. With 0202 the owner may write but not read, so neither 0x1 nor 0x80 is set and
// only the others' write bit, 0x4000, remains.
TEST(LocalFSAttributes, ForTheAgentsUser) {
    TempDir dir("fi_");
    const struct {
        const char* name;
        mode_t mode;
        bool folder;
        uint32_t expected;
    } cases[] = {
        {"rw", 0644, false, 0x80 | 0x8000},
        {"ro", 0444, false, 0x1 | 0x8000},
        {"exe", 0700, false, 0x80 | 0x8},
        {"dir", 0755, true, 0x10 | 0x80 | 0x8 | 0x8000},
        {"other_write", 0202, false, 0x4000},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        if (c.folder)
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        else
            ASSERT_TRUE(WriteFile(path, "x"));
        // Creation applies the umask and chmod does not, so the odd modes arrive unchanged. The
        // file is also written before a mode such as 0444 would forbid it.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(LocalFS::GetFileAttributes(path), c.expected) << c.name;
    }
    ASSERT_EQ(::symlink("rw", (dir / "link").c_str()), 0);
    // Only this bit is compared, as the remaining ones depend on the link's own mode. It also
    // shows that the link is not followed, since "rw" does not have it.
    EXPECT_EQ(LocalFS::GetFileAttributes(dir / "link") & 0x400, 0x400u);
    // An absent item gives all bits set. Callers must compare with this value before testing
    // single bits, or every attribute seems present.
    EXPECT_EQ(LocalFS::GetFileAttributes(dir / "absent"), 0xFFFFFFFFu);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LocalFS::GetFileAttributes(dir / "fifo"), 0x40u | 0x80u);
}

// Whose bits count, for an item owned by uid 1000, group 100. Being in
// group 0 is no right of its own: only the item's own group gives the
// group bits.
TEST(LocalFSAttributes, OnlyTheItemsOwnGroupGivesGroupBits) {
    // One set of permission bits decides: the owner's for the owner and for uid 0, else the
    // group's if the item's group is in the list, else the others'. With 0074 the stranger gets
    // the 4, which makes 0x1, and the others' read bit adds 0x8000; the group's 7 has no effect.
    // With 0070 uid 0 gets the owner's 0 and so nothing.
    const struct {
        const char* name;
        mode_t mode;
        gid_t itemGroup;
        uid_t uid;
        std::vector<gid_t> groups;
        uint32_t expected;
    } cases[] = {
        {"group 0 member, other group", 0070, 100, 2000, {2000, 0}, 0},
        {"group 0 as primary, other group", 0070, 100, 2000, {0}, 0},
        {"group 0 member, item in group 0", 0070, 0, 2000, {2000, 0}, 0x80 | 0x8},
        {"member of the item's group", 0060, 100, 2000, {2000, 100}, 0x80},
        {"group read only", 0040, 100, 2000, {100}, 0x1},
        {"stranger gets other bits", 0074, 100, 2000, {2000}, 0x1 | 0x8000},
        {"owner", 0600, 100, 1000, {1000}, 0x80},
        {"owner bits for uid 0", 0700, 100, 0, {0}, 0x80 | 0x8},
        {"uid 0 not in the group", 0070, 100, 0, {0}, 0},
    };
    for (const auto& c : cases) {
        // The stat record is made up in memory, so no file has to be given to another user, which
        // would need root. S_IFREG marks a regular file, so no folder or link attributes mix in.
        struct stat st {};
        st.st_mode = S_IFREG | c.mode;
        st.st_uid = 1000;
        st.st_gid = c.itemGroup;
        EXPECT_EQ(LocalFS::AttributesFromStat(st, c.uid, c.groups), c.expected) << c.name;
    }
}

TEST(LocalFSFolderSize, SumsRegularFilesBelow) {
    TempDir dir("fi_");
    ASSERT_TRUE(WriteFile(dir / "a", std::string(10, 'a')));
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "sub/b", std::string(20, 'b')));
    ASSERT_EQ(::mkdir((dir / "sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "sub/deeper/c", std::string(30, 'c')));
    // The link points back to the top folder. Followed, it would count the files again or send the
    // walk round in circles.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "sub/loop").c_str()), 0);  // not followed
    // The sum runs over all levels: 10 + 20 + 30 = 60 from the top, and 20 + 30 = 50 from "sub".
    EXPECT_EQ(LocalFS::GetFolderSize(dir.path()), 60u);
    EXPECT_EQ(LocalFS::GetFolderSize(dir.path() + "/"), 60u);
    EXPECT_EQ(LocalFS::GetFolderSize(dir / "sub"), 50u);
    // A file given as the folder counts 0, not its own 10 bytes, and a missing folder gives 0 too.
    // The result alone does not tell an empty folder from a failed walk.
    EXPECT_EQ(LocalFS::GetFolderSize(dir / "a"), 0u);
    EXPECT_EQ(LocalFS::GetFolderSize(dir / "absent"), 0u);
}

}  // namespace
