/*
 * Runs file, folder, symlink and stream handles against a real temporary directory and compares
 * what a handle reports with what direct system calls and small read helpers find on disk. A
 * typical case plants files through the helpers, acts through one handle, closes or flushes it,
 * and then inspects the path. Errors come back by several routes, the return value, the handle's
 * lastError and a record passed by the caller, and the cases pin down which call uses which.
 * Streams are extended attributes in the user namespace of the file that holds them, buffered in
 * memory until a flush or close.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/net/TrafficCounter.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::Exists;
using testsupport::Lstat;
using testsupport::WriteFile;
using testsupport::Xattr;

// Plants an attribute without a StreamHandle, so name is the full one, prefix included. ASSERT_EQ
// returns from this helper alone: after a failure the calling test is marked failed but runs on.
void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << std::strerror(errno);
}

// The kernel returns the names back to back, each ended by a zero byte, so the loop steps by
// strlen plus one: for "user.a" and "user.bc" n is 15 and the names start at 0 and 7. If the call
// fails, n is -1, the loop does not run and the set is empty.
std::set<std::string> XattrNames(const std::string& path) {
    std::set<std::string> out;
    char buf[65536];
    const ssize_t n = ::llistxattr(path.c_str(), buf, sizeof buf);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(buf + i)) + 1) out.insert(buf + i);
    return out;
}

// The framework builds a new fixture object for each test, so short names such as "f" or "file"
// can be reused between tests without meeting old files.
class HandleTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no body works with paths built on
    // an empty directory name.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string P(const std::string& name) const { return dir_ / name; }

    testsupport::TempDir dir_{"handle_test."};
    testsupport::ScopedUmask umask_{022};
};

// ---- file handles ----

struct OpenCase {
    OpenMode mode;
    int missingErr;   // 0: opens (creating the file)
    int existingErr;  // 0: opens
    // Expected IsWriteMode after the existing file was opened; not looked at when existingErr is
    // set, as for CreateExclusive.
    bool writes;
};

TEST_F(HandleTest, OpenModesOnMissingAndExistingFiles) {
    const OpenCase cases[] = {
        {OpenMode::Read, ENOENT, 0, false},
        {OpenMode::ReadWrite, 0, 0, true},
        {OpenMode::Overwrite, 0, 0, true},
        {OpenMode::ReadOnly, ENOENT, 0, false},
        {OpenMode::Append, 0, 0, true},
        {OpenMode::ReadWriteExisting, ENOENT, 0, true},
        {OpenMode::CreateExclusive, 0, EEXIST, true},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // The mode's number goes into the file name, so a file created by one case cannot turn up
        // as present in the next.
        const std::string missing = P("missing" + std::to_string(static_cast<int>(c.mode)));
        FileHandle h(missing);
        // One table value drives four checks. With ENOENT, Open returns false, lastError holds
        // ENOENT, the handle stays closed and no file appears; with 0 all four turn round.
        EXPECT_EQ(h.Open(c.mode), c.missingErr == 0);
        EXPECT_EQ(h.lastError.system_error, c.missingErr);
        EXPECT_EQ(h.IsOpen(), c.missingErr == 0);
        EXPECT_EQ(Exists(missing), c.missingErr == 0);
        if (c.missingErr) {
            // After a failed open the requested mode must not linger: ReadWriteExisting would be a
            // write mode, yet the handle answers -1 and false.
            EXPECT_EQ(h.GetMode(), -1);
            EXPECT_FALSE(h.IsWriteMode());
        }

        const std::string existing = P("existing" + std::to_string(static_cast<int>(c.mode)));
        ASSERT_TRUE(WriteFile(existing, "data"));
        FileHandle e(existing);
        EXPECT_EQ(e.Open(c.mode), c.existingErr == 0);
        EXPECT_EQ(e.lastError.system_error, c.existingErr);
        if (!c.existingErr) {
            EXPECT_EQ(e.IsWriteMode(), c.writes);
            EXPECT_EQ(e.GetMode(), static_cast<int32_t>(c.mode));
        }
        // Also reached when the open was refused, in the CreateExclusive case, so Close has to
        // accept a handle that is not open.
        e.Close();
        // Opening without writing leaves the content alone, Overwrite excepted, where the open by
        // itself already empties the path.
        EXPECT_EQ(ReadFile(existing), c.mode == OpenMode::Overwrite ? "" : "data");
    }
}

TEST_F(HandleTest, WriteReadSeekTruncateFlush) {
    FileHandle h(P("f"));
    ASSERT_TRUE(h.Open(OpenMode::ReadWrite));
    EXPECT_EQ(h.Write("hello world", 11), 11u);
    IOResult io;
    EXPECT_EQ(h.WriteAt("HELLO", 5, 0, &io), 5u);
    EXPECT_EQ(io.count, 5u);
    EXPECT_FALSE(io.HasError());
    // The position is set outright, so the read does not depend on whether WriteAt moved it. Six
    // skips "HELLO ", leaving 5 of the 11 bytes; getting fewer than the 32 asked for is a success.
    ASSERT_TRUE(h.Seek(6));
    char buf[32] = {};
    EXPECT_EQ(h.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(h.ReadAt(buf, 4, 2, &io), 4u);
    EXPECT_EQ(std::string(buf, 4), "LLO ");
    EXPECT_EQ(io.count, 4u);
    // io still holds a count of 4 from the previous call, so the 0 below shows that the record is
    // set anew even when nothing is read.
    EXPECT_EQ(h.ReadAt(buf, 4, 100, &io), 0u);  // past the end
    EXPECT_EQ(io.count, 0u);
    EXPECT_FALSE(io.HasError());

    ASSERT_TRUE(h.Truncate(5));
    EXPECT_EQ(h.GetSize(&io), 5u);
    ErrorInfo flushErr;
    EXPECT_TRUE(h.Flush(&flushErr));
    // Allocate raises the file's size itself, here from 5 bytes to 1048576, rather than just
    // reserving blocks behind the old end.
    EXPECT_TRUE(h.Allocate(1 << 20));
    EXPECT_EQ(h.GetSize(&io), uint64_t{1} << 20);
    h.Close();
    // The explicit length 6 keeps the zero byte in the expected string. That byte was a space
    // before Truncate(5), so it shows that the regrown part reads as zeros and not as the old
    // content.
    EXPECT_EQ(ReadFile(P("f")).substr(0, 6), std::string("HELLO\0", 6));
    EXPECT_FALSE(h.IsOpen());
}

TEST_F(HandleTest, AppendKeepsExistingBytes) {
    ASSERT_TRUE(WriteFile(P("a"), "abc"));
    FileHandle h(P("a"));
    ASSERT_TRUE(h.Open(OpenMode::Append));
    // No Seek comes first: Append mode itself places the bytes after the three already there.
    EXPECT_EQ(h.Write("de", 2), 2u);
    h.Close();
    EXPECT_EQ(ReadFile(P("a")), "abcde");
}

TEST_F(HandleTest, OverwriteMakesANewFileInsteadOfTruncating) {
    ASSERT_TRUE(WriteFile(P("o"), "old contents"));
    // The second hard link keeps the old inode alive. That leaves the old content readable after
    // the overwrite, and it also stops the file system from giving the same inode number to the
    // new file, which would spoil the comparison below.
    ASSERT_EQ(::link(P("o").c_str(), P("o.link").c_str()), 0);
    const ino_t before = Lstat(P("o")).st_ino;
    FileHandle h(P("o"));
    ASSERT_TRUE(h.Open(OpenMode::Overwrite));
    EXPECT_EQ(h.Write("new", 3), 3u);
    h.Close();
    EXPECT_NE(Lstat(P("o")).st_ino, before);
    EXPECT_EQ(ReadFile(P("o")), "new");
    EXPECT_EQ(ReadFile(P("o.link")), "old contents");  // the old file was unlinked, not truncated
}

TEST_F(HandleTest, ReadOnlyOpenRefusesWrites) {
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadOnly}) {
        ASSERT_TRUE(WriteFile(P("r"), "keep"));
        FileHandle h(P("r"));
        ASSERT_TRUE(h.Open(mode));
        EXPECT_FALSE(h.IsWriteMode());
        // Write leaves the reason in lastError, while WriteAt puts it in the IOResult it was
        // given.
        EXPECT_EQ(h.Write("xx", 2), 0u);
        EXPECT_EQ(h.lastError.system_error, EBADF);
        IOResult io;
        EXPECT_EQ(h.WriteAt("xx", 2, 0, &io), 0u);
        EXPECT_EQ(io.system_error, EBADF);
        EXPECT_EQ(io.count, 0u);
        EXPECT_FALSE(h.Truncate(0));
        h.Close();
        EXPECT_FALSE(h.lastError.HasError());  // Close clears the last error
        EXPECT_EQ(ReadFile(P("r")), "keep");
    }
}

TEST_F(HandleTest, ClosedHandleOperations) {
    ASSERT_TRUE(WriteFile(P("c"), "12345"));
    FileHandle h(P("c"));
    char buf[8];
    EXPECT_EQ(h.Read(buf, sizeof buf), 0u);
    EXPECT_FALSE(h.lastError.HasError());  // a closed handle reads nothing, records nothing
    EXPECT_FALSE(h.Seek(1));
    ErrorInfo out;
    EXPECT_FALSE(h.Truncate(1, &out));
    EXPECT_EQ(out.system_error, EBADF);
    // The record is cleared between calls; otherwise the EBADF left by one call would satisfy the
    // check on the next.
    out = ErrorInfo();
    EXPECT_FALSE(h.Flush(&out));
    EXPECT_EQ(out.system_error, EBADF);
    out = ErrorInfo();
    EXPECT_FALSE(h.Allocate(10, &out));
    EXPECT_EQ(out.system_error, EBADF);
    // Read left lastError clear, so a later call recorded this EBADF: passing an out record does
    // not leave the handle's own error empty.
    EXPECT_EQ(h.lastError.system_error, EBADF);

    IOResult io;
    EXPECT_EQ(h.GetSize(&io), 5u);  // a temporary descriptor for the query
    EXPECT_FALSE(h.IsOpen());
    FileHandle missing(P("nope"));
    // An empty file would also give 0, so the error in io is what tells the two apart.
    EXPECT_EQ(missing.GetSize(&io), 0u);
    EXPECT_EQ(io.system_error, ENOENT);

    EXPECT_FALSE(h.UnsupportedOperation());
    EXPECT_EQ(h.lastError.system_error, EINVAL);
    out = ErrorInfo();
    // Refused with ENOSYS, where UnsupportedOperation gives EINVAL, so the two refusals can be
    // told apart by code.
    EXPECT_FALSE(h.SetAttributes(0x80, &out));
    EXPECT_EQ(out.system_error, ENOSYS);
}

TEST_F(HandleTest, FlushOfADescriptorWithoutFlushNeedsAnOutRecordToFail) {
    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
    FileHandle h(P("fifo"));
    ASSERT_TRUE(h.Open(OpenMode::ReadWriteExisting));  // O_RDWR does not block on a FIFO
    // fsync on a FIFO fails with EINVAL. Without an out record Flush swallows that and returns
    // true; a caller that must know has to pass the record, as the second call does.
    EXPECT_TRUE(h.Flush());
    ErrorInfo out;
    EXPECT_FALSE(h.Flush(&out));
    EXPECT_EQ(out.system_error, EINVAL);
}

TEST_F(HandleTest, NamesAndFactoryKinds) {
    EXPECT_EQ(FileHandle("/a/b/c.txt").GetName(), "c.txt");
    EXPECT_EQ(FileHandle("c.txt").GetName(), "c.txt");
    // For a stream the last path component is the attribute name and the rest names the file that
    // holds it.
    EXPECT_EQ(CreateLocalSyncHandle("/a/f.txt/com.example.tag", FT_STREAM)->GetName(), "com.example.tag");

    // Pairs the kind asked for with the type the handle reports. They differ for FT_EMPTY_FILE,
    // which yields an ordinary file handle.
    const struct {
        FileType kind;
        FileType type;
    } kinds[] = {{FT_FILE, FT_FILE}, {FT_EMPTY_FILE, FT_FILE}, {FT_DIRECTORY, FT_DIRECTORY},
                 {FT_SYMLINK, FT_SYMLINK}, {FT_STREAM, FT_STREAM}};
    for (const auto& k : kinds) {
        auto h = CreateLocalSyncHandle(P("x"), k.kind);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->GetType(), k.type);
        EXPECT_FALSE(h->IsOpen());
        EXPECT_FALSE(h->IsAsync());
    }
    EXPECT_FALSE(Exists(P("x")));  // no file-system call
}

TEST_F(HandleTest, FactoryRefusesUnknownKinds) {
    // In this style the death test starts the test program afresh instead of carrying on in a
    // forked copy, which matters in a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CreateLocalSyncHandle(P("x"), FT_NONE), "");
}

TEST_F(HandleTest, CreateFilesFoldersAndLinks) {
    // Replaces the fixture's 022 for this test, so the permission bits are the ones the handle
    // asked for. Under 022 the 0777 would show up as 0755 and the 0666 as 0644.
    testsupport::ScopedUmask none(0);
    FileHandle exe(P("exe"));
    ASSERT_TRUE(exe.Create(true));
    EXPECT_FALSE(exe.IsOpen());
    EXPECT_EQ(Lstat(P("exe")).st_mode & 0777, 0777u);
    FileHandle plain(P("plain"));
    ASSERT_TRUE(WriteFile(P("plain"), "old"));
    // Create on an occupied path succeeds and drops the old content.
    ASSERT_TRUE(plain.Create());
    EXPECT_EQ(ReadFile(P("plain")), "");
    EXPECT_EQ(Lstat(P("plain")).st_mode & 0777, 0666u);

    FolderHandle folder(P("dir"));
    EXPECT_TRUE(folder.Create());
    EXPECT_TRUE(folder.Create());  // already there
    EXPECT_TRUE(S_ISDIR(Lstat(P("dir")).st_mode));
    ErrorInfo out;
    // Folder creation makes the last component alone: the parent "no/such" is absent, so the call
    // fails with ENOENT instead of building the chain.
    FolderHandle nested(P("no/such/dir"));
    EXPECT_FALSE(nested.Create(CreateArg(), &out));
    EXPECT_EQ(out.system_error, ENOENT);

    ASSERT_TRUE(WriteFile(P("occupied"), "x"));
    SymlinkHandle link(P("occupied"));
    // The path holds a regular file, for which a bare symlink call would fail with EEXIST, so
    // Create has to remove it first. The target need not exist.
    ASSERT_TRUE(link.Create("target/elsewhere"));
    // readlink adds no terminator; the zero fill supplies it after the 16 bytes of the target,
    // which EXPECT_STREQ relies on.
    char target[64] = {};
    ASSERT_GT(::readlink(P("occupied").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "target/elsewhere");
    EXPECT_EQ(link.GetType(), FT_SYMLINK);
}

TEST_F(HandleTest, DeleteFilesAndFolders) {
    ASSERT_TRUE(WriteFile(P("f"), "x"));
    FileHandle f(P("f"));
    EXPECT_TRUE(f.Delete());
    EXPECT_FALSE(Exists(P("f")));
    ErrorInfo out;
    EXPECT_FALSE(f.Delete(false, &out));
    EXPECT_EQ(out.system_error, ENOENT);

    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(P("d/inner"), "x"));
    FolderHandle d(P("d"));
    out = ErrorInfo();
    // Without the recursive argument a folder with content is refused and left as it was, which
    // lets the same handle delete it below.
    EXPECT_FALSE(d.Delete(false, &out));
    EXPECT_EQ(out.system_error, ENOTEMPTY);
    EXPECT_TRUE(d.Delete(true));
    EXPECT_FALSE(Exists(P("d")));
}

TEST_F(HandleTest, RecursiveDeleteNeverFollowsLinksOutOfTheTree) {
    ASSERT_EQ(::mkdir(P("outside").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(P("outside/precious"), "keep"));
    ASSERT_TRUE(WriteFile(P("outside.txt"), "keep too"));
    ASSERT_EQ(::mkdir(P("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("tree/sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(P("tree/sub/deeper/file"), "x"));
    // Following this link would empty "outside", so it sits two levels down where the recursion
    // has to meet it. The dangling link covers the opposite trap: a check that resolves links
    // would find nothing there, and the folder could then not be removed.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/sub/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside.txt").c_str(), P("tree/filelink").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", P("tree/dangling").c_str()), 0);

    FolderHandle tree(P("tree"));
    ASSERT_TRUE(tree.Delete(true));
    EXPECT_FALSE(Exists(P("tree")));
    EXPECT_EQ(ReadFile(P("outside/precious")), "keep");
    EXPECT_EQ(ReadFile(P("outside.txt")), "keep too");

    // The folder path itself a link: the link goes, the folder it names stays.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("alias").c_str()), 0);
    FolderHandle alias(P("alias"));
    ASSERT_TRUE(alias.Delete(true));
    EXPECT_FALSE(Exists(P("alias")));
    EXPECT_EQ(ReadFile(P("outside/precious")), "keep");
}

TEST_F(HandleTest, SetTimes) {
    ASSERT_TRUE(WriteFile(P("t"), "x"));
    FileHandle closed(P("t"));
    // The second argument is the creation time; -1 gives none.
    ASSERT_TRUE(closed.SetTimes(1000000000, -1));
    EXPECT_EQ(Lstat(P("t")).st_mtime, 1000000000);
    ASSERT_TRUE(closed.SetModificationTime(1100000000));
    EXPECT_EQ(Lstat(P("t")).st_mtime, 1100000000);

    FileHandle open(P("t"));
    ASSERT_TRUE(open.Open(OpenMode::ReadWrite));
    ASSERT_TRUE(open.SetTimes(1200000000, 900000000));  // creation time cannot be set here
    open.Close();
    EXPECT_EQ(Lstat(P("t")).st_mtime, 1200000000);
    IOResult io;
    // This handle did not make the last change, so the value has to be read from the file and not
    // remembered from its own earlier calls.
    EXPECT_EQ(closed.GetModificationTime(&io), 1200000000u);
    EXPECT_FALSE(io.HasError());

    ASSERT_EQ(::symlink(P("t").c_str(), P("l").c_str()), 0);
    // Runs with and without a creation time, since either form must act on the link itself.
    for (int64_t creation : {int64_t{-1}, int64_t{900000000}}) {
        SymlinkHandle link(P("l"));
        ASSERT_TRUE(link.SetTimes(1300000000, creation));
        EXPECT_EQ(Lstat(P("l")).st_mtime, 1300000000);
        EXPECT_EQ(Lstat(P("t")).st_mtime, 1200000000);  // the target is not touched
    }

    // An open stream has no real descriptor: its file's times are set.
    StreamHandle stream(P("t"), "tag");
    ASSERT_TRUE(stream.Open(OpenMode::ReadWrite));
    ASSERT_TRUE(stream.SetTimes(1400000000, -1));
    EXPECT_EQ(Lstat(P("t")).st_mtime, 1400000000);

    FileHandle missing(P("missing"));
    ErrorInfo out;
    EXPECT_FALSE(missing.SetTimes(1, -1, &out));
    EXPECT_EQ(out.system_error, ENOENT);
}

TEST_F(HandleTest, ClearImmutableFlagLetsTheFileGo) {
    ASSERT_TRUE(WriteFile(P("i"), "x"));
    FileHandle h(P("i"));
    EXPECT_TRUE(h.ClearImmutableFlag());  // nothing to clear

    int fd = ::open(P("i").c_str(), O_RDONLY);
    int flags = 0;
    // The current flags are read first so that the immutable bit is added to them and the others
    // are kept. If the open or the first ioctl fails, && stops before anything is written and set
    // is false.
    const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    // Setting the flag takes the CAP_LINUX_IMMUTABLE capability and a file system that supports
    // it.
    if (!set) GTEST_SKIP() << "immutable flag not available here";
    // Shows that the flag is in force, so the later unlink succeeds because ClearImmutableFlag
    // worked. The temporary directory could not be emptied if the flag stayed.
    EXPECT_NE(::unlink(P("i").c_str()), 0);
    EXPECT_TRUE(h.ClearImmutableFlag());
    EXPECT_EQ(::unlink(P("i").c_str()), 0);
}

TEST_F(HandleTest, DiskTrafficIsCountedUnlessExcluded) {
    TrafficCounter counter;
    SetThreadDiskTraffic(&counter);
    {
        FileHandle h(P("s"));
        ASSERT_TRUE(h.Open(OpenMode::ReadWrite));
        EXPECT_EQ(h.Write("0123456789", 10), 10u);
        char buf[4];
        EXPECT_EQ(h.ReadAt(buf, 4, 0), 4u);
        // Ten bytes were written and four read; the total is 10 and not 14, so reads are not added
        // to total_bytes.
        EXPECT_EQ(counter.total_bytes.load(), 10u);
        EXPECT_EQ(counter.total_items.load(), 4u);

        FileHandle quiet(P("s"));
        // Set before Open, so the handle is excluded for its whole use: the two bytes it writes
        // leave the total at 10.
        quiet.excludeFromDiskStats = true;
        ASSERT_TRUE(quiet.Open(OpenMode::ReadWrite));
        EXPECT_EQ(quiet.WriteAt("zz", 2, 0), 2u);
        EXPECT_EQ(counter.total_bytes.load(), 10u);
    }
    // The counter is a local of this test, so the thread must let go of it before it is destroyed.
    // Both handles are already gone, as the inner scope has ended.
    SetThreadDiskTraffic(nullptr);
    EXPECT_NE(&CurrentDiskTraffic(), &counter);
}

TEST_F(HandleTest, SharedHandleWithMutex) {
    FileHandle h(P("m"));
    h.EnsureMutex();
    ASSERT_TRUE(h.Open(OpenMode::ReadWrite));
    ASSERT_TRUE(h.Open(OpenMode::ReadWrite));  // Open closes first, under the same recursive mutex
    EXPECT_EQ(h.Write("abc", 3), 3u);
    ASSERT_TRUE(h.Seek(0));
    char buf[3];
    EXPECT_TRUE(h.ReadBuffer(buf, 3));
    EXPECT_EQ(std::string(buf, 3), "abc");
    // ReadBuffer succeeds when it fills the whole request; with the position at 3 of 3 bytes it
    // returns false, where Read would return a count of 0.
    EXPECT_FALSE(h.ReadBuffer(buf, 3));  // at the end: cannot fill it
}

// The torrent's disk jobs ask whether its shared handle is open, and what
// it is open for, while a job on another thread closes and reopens it. Every
// answer is taken under the handle's mutex (a build with the thread checker
// reports any that is not) and is one of the two states.
TEST_F(HandleTest, SharedHandleAnswersWhileAnotherThreadClosesIt) {
    struct Question {
        const char* name;
        // Called on the asking thread; returns whether the answer is one that an open or a closed
        // handle may give.
        std::function<bool(SyncHandle&)> answerFits;
    };
    const std::vector<Question> questions = {
        // Either answer fits: the checker judges how it was taken.
        {"IsOpen", [](SyncHandle& h) { return static_cast<void>(h.IsOpen()), true; }},
        {"IsWriteMode", [](SyncHandle& h) { return static_cast<void>(h.IsWriteMode()), true; }},
        {"GetDescriptor", [](SyncHandle& h) { return h.GetDescriptor() >= -1; }},
        {"GetMode",
         [](SyncHandle& h) {
             // Asked once and kept: with two calls a Close could fall between them, and the
             // comparison would mix answers from different states.
             const int32_t mode = h.GetMode();
             return mode == -1 || mode == static_cast<int32_t>(OpenMode::ReadWrite);
         }},
    };
    constexpr int kRounds = 200;
    for (const Question& q : questions) {
        FileHandle h(P(std::string("shared-") + q.name));
        // The mutex must exist before the asker starts, so that both threads lock it from their
        // first call.
        h.EnsureMutex();
        ASSERT_TRUE(h.Open(OpenMode::ReadWrite)) << q.name;
        std::atomic<bool> stop{false};
        std::atomic<int> misfits{0};
        std::thread asker([&] {
            while (!stop.load()) {
                if (!q.answerFits(h)) ++misfits;
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            h.Close();
            // EXPECT, not ASSERT: a fatal failure would return while asker is still joinable, and
            // destroying a joinable std::thread ends the program.
            EXPECT_TRUE(h.Open(OpenMode::ReadWrite)) << q.name;
        }
        // Set before join, or the asker would loop for ever. The join comes before the handle and
        // the atomics leave scope, as the asker uses them by reference.
        stop = true;
        asker.join();
        EXPECT_EQ(misfits.load(), 0) << q.name;
        EXPECT_TRUE(h.IsOpen()) << q.name;
    }
}

// ---- streams ----

TEST_F(HandleTest, StreamOpenModesOnAMissingAttribute) {
    ASSERT_TRUE(WriteFile(P("file"), "data"));
    // These modes need the attribute to exist. The errno is ENODATA, for an absent attribute, and
    // not the ENOENT of an absent file.
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadOnly, OpenMode::ReadWriteExisting}) {
        StreamHandle s(P("file"), "tag");
        EXPECT_FALSE(s.Open(mode));
        EXPECT_EQ(s.lastError.system_error, ENODATA);
        EXPECT_FALSE(s.IsOpen());
    }
    // The loop can use the same name each time because an open and close without a write leaves no
    // attribute behind.
    for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::Overwrite, OpenMode::Append}) {
        StreamHandle s(P("file"), "tag");
        ASSERT_TRUE(s.Open(mode));
        EXPECT_EQ(s.GetSize(), 0u);
        s.Close();  // nothing written: nothing created
        EXPECT_EQ(Xattr(P("file"), "user.tag"), "<none>");
    }
}

TEST_F(HandleTest, StreamWriteReadFlushAndDelete) {
    ASSERT_TRUE(WriteFile(P("file"), "data"));
    auto s = CreateLocalSyncHandle(P("file") + "/com.example.note", FT_STREAM);
    ASSERT_TRUE(s->Open(OpenMode::ReadWrite));
    EXPECT_EQ(s->Write("hello", 5), 5u);
    IOResult io;
    // Overwrites the first byte of the buffered "hello", giving "Jello". Both writes stay in
    // memory, so the file shows no attribute until Flush.
    EXPECT_EQ(s->WriteAt("J", 1, 0, &io), 1u);
    EXPECT_EQ(io.count, 1u);
    EXPECT_EQ(Xattr(P("file"), "user.com.example.note"), "<none>");  // not yet flushed
    ASSERT_TRUE(s->Flush());
    EXPECT_EQ(Xattr(P("file"), "user.com.example.note"), "Jello");
    EXPECT_EQ(XattrNames(P("file")), std::set<std::string>{"user.com.example.note"});

    ASSERT_TRUE(s->Seek(1));
    char buf[16] = {};
    EXPECT_EQ(s->Read(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "ello");
    // The filler shows that a read at offset 5, the exact end, or at 50 leaves the caller's buffer
    // untouched.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(s->ReadAt(buf, 4, 5, &io), 0u);  // at or past the end
    EXPECT_EQ(s->ReadAt(buf, 4, 50, &io), 0u);
    EXPECT_EQ(io.count, 0u);
    EXPECT_EQ(buf[0], '#');
    // Shortens the buffer while the attribute still holds the flushed "Jello"; Close then replaces
    // it with "Je".
    ASSERT_TRUE(s->Truncate(2));
    s->Close();  // writes back
    EXPECT_EQ(Xattr(P("file"), "user.com.example.note"), "Je");
    IOResult size;
    EXPECT_EQ(s->GetSize(&size), 2u);  // closed: the attribute's size

    ASSERT_TRUE(s->Delete());
    EXPECT_EQ(Xattr(P("file"), "user.com.example.note"), "<none>");
    ErrorInfo out;
    EXPECT_FALSE(s->Delete(false, &out));
    EXPECT_EQ(out.system_error, ENODATA);
    EXPECT_EQ(ReadFile(P("file")), "data");
}

TEST_F(HandleTest, StreamAppendAndOverwrite) {
    ASSERT_TRUE(WriteFile(P("file"), ""));
    SetXattr(P("file"), "user.s", "0123456789");
    StreamHandle a(P("file"), "s");
    ASSERT_TRUE(a.Open(OpenMode::Append));
    // The position starts behind the ten bytes already stored, so the result has 15.
    EXPECT_EQ(a.Write("abcde", 5), 5u);
    a.Close();
    EXPECT_EQ(Xattr(P("file"), "user.s"), "0123456789abcde");

    StreamHandle o(P("file"), "s");
    ASSERT_TRUE(o.Open(OpenMode::Overwrite));
    // Unlike written bytes, the removal does not wait for a flush: from Open until Close the file
    // has no such attribute.
    EXPECT_EQ(Xattr(P("file"), "user.s"), "<none>");  // removed at once
    EXPECT_EQ(o.Write("new", 3), 3u);
    o.Close();
    EXPECT_EQ(Xattr(P("file"), "user.s"), "new");

    StreamHandle r(P("file"), "s");
    ASSERT_TRUE(r.Open(OpenMode::Read));
    // Refused writes must not spoil a reading handle: Read still gets all 3 bytes, and Close
    // writes nothing back.
    EXPECT_EQ(r.Write("x", 1), 0u);
    ErrorInfo out;
    EXPECT_FALSE(r.Truncate(0, &out));  // not a write mode
    EXPECT_EQ(out.system_error, EBADF);
    char buf[8];
    EXPECT_EQ(r.Read(buf, sizeof buf), 3u);
    r.Close();
    EXPECT_EQ(Xattr(P("file"), "user.s"), "new");
}

TEST_F(HandleTest, StreamNamesStayInTheUserNamespace) {
    ASSERT_TRUE(WriteFile(P("file"), ""));
    // The prefix is added even to a name that already looks like another namespace, so a stream
    // name cannot reach trusted or security attributes.
    EXPECT_EQ(StreamHandle::AttributeName("trusted.x"), "user.trusted.x");
    EXPECT_EQ(StreamHandle::AttributeName("security.capability"), "user.security.capability");
    {
        // There is no Close in this scope. The attribute is expected right after it, so destroying
        // the handle writes back too.
        StreamHandle s(P("file"), "security.capability");
        ASSERT_TRUE(s.Open(OpenMode::Overwrite));
        EXPECT_EQ(s.Write("v", 1), 1u);
    }
    EXPECT_EQ(XattrNames(P("file")), std::set<std::string>{"user.security.capability"});

    // The length 3 keeps the zero byte inside the last name; built from the literal alone it would
    // be "x", an acceptable name.
    const std::string refused[] = {"", "a/b", "../x", std::string("x\0y", 3)};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StreamHandle::AttributeName(name), "");
        StreamHandle s(P("file"), name);
        EXPECT_FALSE(s.Open(OpenMode::Overwrite));
        EXPECT_EQ(s.lastError.system_error, EINVAL);
        ErrorInfo out;
        EXPECT_FALSE(s.Delete(false, &out));
        EXPECT_EQ(out.system_error, EINVAL);
    }
    EXPECT_EQ(XattrNames(P("file")).size(), 1u);
}

TEST_F(HandleTest, StreamsOfALinkAreNeverTheTargetsAndNotStored) {
    ASSERT_TRUE(WriteFile(P("target"), ""));
    ASSERT_EQ(::symlink(P("target").c_str(), P("link").c_str()), 0);
    StreamHandle s(P("link"), "tag");
    // Either outcome of Open is accepted. If it opens, Write just fills memory and the refusal has
    // to surface at Flush, because Linux allows user attributes on regular files and directories
    // alone.
    if (s.Open(OpenMode::ReadWrite)) {
        EXPECT_EQ(s.Write("v", 1), 1u);
        ErrorInfo out;
        EXPECT_FALSE(s.Flush(&out));  // links carry no user attributes
        EXPECT_NE(out.system_error, 0);
    }
    // After the failed flush the byte may still be pending, so Close gets a chance to write back
    // as well; the check below shows that this does not land on the target.
    s.Close();
    EXPECT_TRUE(XattrNames(P("target")).empty());
}

TEST_F(HandleTest, DeleteStreamsRemovesEveryStream) {
    ASSERT_TRUE(WriteFile(P("file"), "x"));
    for (const char* name : {"user.one", "user.two", "user.three"}) SetXattr(P("file"), name, "v");
    FileHandle h(P("file"));
    EXPECT_TRUE(h.DeleteStreams());
    EXPECT_TRUE(XattrNames(P("file")).empty());
    EXPECT_EQ(ReadFile(P("file")), "x");
}

TEST_F(HandleTest, CopyStreamsIntoFilesAndBack) {
    ASSERT_TRUE(WriteFile(P("holder"), ""));
    SetXattr(P("holder"), "user.meta", "stream bytes");
    FileHandle file(P("temp"));
    // The second argument says how to read the source path: as FT_STREAM its last component is an
    // attribute of the file before it.
    ASSERT_TRUE(file.CopyFrom(P("holder") + "/meta", FT_STREAM));
    EXPECT_EQ(ReadFile(P("temp")), "stream bytes");

    ASSERT_TRUE(WriteFile(P("other"), ""));
    StreamHandle back(P("other"), "meta");
    ASSERT_TRUE(back.CopyFrom(P("temp"), FT_FILE));
    EXPECT_EQ(Xattr(P("other"), "user.meta"), "stream bytes");

    ASSERT_TRUE(WriteFile(P("empty"), ""));
    StreamHandle none(P("other"), "none");
    EXPECT_FALSE(none.CopyFrom(P("empty"), FT_FILE));  // a size of 0 fails
    EXPECT_EQ(Xattr(P("other"), "user.none"), "<none>");
    EXPECT_FALSE(file.CopyFrom(P("holder") + "/missing", FT_STREAM));
    // A directory is no source for a file handle, so the call fails although the path itself
    // exists.
    EXPECT_FALSE(file.CopyFrom(P("holder"), FT_DIRECTORY));

    ASSERT_TRUE(file.CopyFrom(P("holder"), FT_EMPTY_FILE));
    EXPECT_EQ(ReadFile(P("temp")), "");
    EXPECT_EQ(Xattr(P("temp"), "user.meta"), "stream bytes");  // streams come along
}

}  // namespace
