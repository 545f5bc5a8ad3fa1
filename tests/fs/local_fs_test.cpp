/*
 * Runs LocalFS against real files in a temporary folder and checks what a call returned, what
 * errno holds and what then stands on the disk. OpenFile hands out a descriptor that ReadAt and
 * WriteAt work on and CloseFd ends; both transfer calls report their byte count through a pointer
 * and take an optional position. The umask belongs to the whole process, so the fixture pins it
 * for the permission checks. PosixFs is covered where it opens files without caching and where it
 * turns open flags into text for the log.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/posix/LocalFS.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/posix/PosixFiles.h"

namespace {

class LocalFSTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string P(const std::string& name) const { return dir_ / name; }
    // Permission bits of the name itself: lstat does not follow a link. A path that cannot be
    // looked up gives 0, which none of the expected modes equals.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    testsupport::TempDir dir_{"local_fs_test."};
    testsupport::ScopedUmask umask_{022};  // a known mask; the old one is back after each test
};

// The second argument picks the mode: 1 creates a missing file, 6 refuses one that is there, 0 and
// 5 fail on a missing one. Under the mask 022 a plain file ends as 0644 and one opened with the
// last flag on as 0755.
TEST_F(LocalFSTest, OpenModesAndPermissions) {
    int fd = LocalFS::OpenFile(P("rw").c_str(), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Mode(P("rw")), 0644u);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    LocalFS::CloseFd(fd);
    // CloseFd sets the caller's variable to -1, so a second close cannot hit a descriptor that was
    // given out again in between.
    EXPECT_EQ(fd, -1);
    LocalFS::CloseFd(fd);  // -1 is left alone

    fd = LocalFS::OpenFile(P("exe").c_str(), 1, false, 0, 0, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Mode(P("exe")), 0755u);
    LocalFS::CloseFd(fd);

    errno = 0;
    EXPECT_EQ(LocalFS::OpenFile(P("rw").c_str(), 6), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(LocalFS::OpenFile(P("absent").c_str(), 0), -1);
    EXPECT_EQ(LocalFS::OpenFile(P("absent").c_str(), 5), -1);

    fd = LocalFS::OpenFile(P("nc").c_str(), 1, true);
    ASSERT_GE(fd, 0);
    LocalFS::CloseFd(fd);
}

// A descriptor opened before the overwrite keeps the old inode. It still reads the 8 bytes of "old
// data"; had the file been truncated in place, it would find the 3 bytes of "new".
TEST_F(LocalFSTest, OverwriteUnlinksFirst) {
    ASSERT_TRUE(testsupport::WriteFile(P("f"), "old data"));
    const int reader = ::open(P("f").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    int fd = LocalFS::OpenFile(P("f").c_str(), 2);
    ASSERT_GE(fd, 0);
    size_t n = 0;
    ASSERT_TRUE(LocalFS::WriteAt(fd, "new", 3, &n));
    LocalFS::CloseFd(fd);
    char buf[16];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 8);
    ::close(reader);
    EXPECT_EQ(std::filesystem::file_size(P("f")), 3u);
}

// Whatever stands at the path, an overwrite leaves a new plain file there
// or fails, and never writes through a link.
TEST_F(LocalFSTest, OverwriteReplacesWhatStandsAtThePath) {
    struct Row {
        const char* name;
        const char* before;  // "none", "file", "link", "dangling", "folder"
        bool opens;
    };
    const Row rows[] = {
        {"nothing", "none", true},   {"a file", "file", true},     {"a link to a file", "link", true},
        {"a dangling link", "dangling", true}, {"a folder", "folder", false},
    };
    ASSERT_TRUE(testsupport::WriteFile(P("target"), "target data"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a name of its own, such as at_link, so nothing an earlier row left stands
        // in its way. For "none" no branch below runs and the path stays free.
        const std::string path = P(std::string("at_") + row.before);
        const std::string kind = row.before;
        bool made = true;
        if (kind == "file") made = testsupport::WriteFile(path, "old");
        if (kind == "link") made = ::symlink(P("target").c_str(), path.c_str()) == 0;
        if (kind == "dangling") made = ::symlink(P("gone").c_str(), path.c_str()) == 0;
        if (kind == "folder") made = ::mkdir(path.c_str(), 0755) == 0;
        ASSERT_TRUE(made);
        int fd = LocalFS::OpenFile(path.c_str(), 2);
        EXPECT_EQ(fd >= 0, row.opens);
        struct stat st {};
        // Something must stand at the path either way: the file just opened, or the folder that
        // made the open fail.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (fd >= 0) {
            size_t n = 0;
            ASSERT_TRUE(LocalFS::WriteAt(fd, "new", 3, &n));
            LocalFS::CloseFd(fd);
            // Looked up again because the size and type must be those after the write, not those
            // from the open.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 3);
            EXPECT_EQ(Mode(path), 0644u);
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
    // "target data" is 11 bytes; a write through the link would have changed that size. In the
    // same way, a write through the dangling link would have created "gone".
    EXPECT_EQ(std::filesystem::file_size(P("target")), 11u);
    EXPECT_FALSE(std::filesystem::exists(P("gone")));
}

// With the mask cleared nothing takes bits away, so 0600 has to come from the open call itself.
// The fixture's umask_ puts the mask back afterwards.
TEST_F(LocalFSTest, OpenFileLoggedIsOwnerOnly) {
    ::umask(0);
    int fd = LocalFS::OpenFileLogged(P("secret").c_str(), 2);
    ASSERT_GE(fd, 0);
    LocalFS::CloseFd(fd);
    EXPECT_EQ(Mode(P("secret")), 0600u);
    CreateDebugOptions();
    // Takes away the lines logged so far, so that the count below sees the failed open alone.
    TakeNewLogTexts();
    errno = 0;
    // O_CREAT makes the file but not the folder above it, hence ENOENT, the 2 in the expected
    // line.
    EXPECT_EQ(LocalFS::OpenFileLogged(P("none/x").c_str(), 1), -1);
    EXPECT_EQ(errno, ENOENT);
    // The flags by name, not as a decimal number.
    const std::vector<std::string> lines = TakeNewLogTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Can't open file " + P("none/x") +
                            " with flags O_RDWR|O_CREAT permissions 0600 - 2 No such file or directory");
}

// The access mode comes first, and O_RDONLY is named although its value is 0. Bits without a name
// are gathered into one hex number at the end, as O_SYNC shows.
TEST(OpenFlagsText, NamesEveryFlag) {
    const struct {
        int flags;
        const char* text;
    } cases[] = {
        {O_RDONLY, "O_RDONLY"},
        {O_RDWR | O_CREAT | O_TRUNC, "O_RDWR|O_CREAT|O_TRUNC"},
        {O_WRONLY | O_APPEND | O_CLOEXEC, "O_WRONLY|O_APPEND|O_CLOEXEC"},
        {O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, "O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW"},
        {O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_SYNC, "O_RDONLY|O_DIRECTORY|O_NONBLOCK|0x101000"},
    };
    for (const auto& c : cases) EXPECT_EQ(PosixFs::OpenFlagsText(c.flags), c.text) << c.flags;
}

TEST_F(LocalFSTest, ReadAtLoopsAndPositions) {
    ASSERT_TRUE(testsupport::WriteFile(P("data"), "0123456789"));
    int fd = LocalFS::OpenFile(P("data").c_str(), 0);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    // Starts at a value no read here can give, so a count that was added to or left alone would
    // show.
    size_t n = 99;
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "0123");
    // Four of the ten bytes are taken, so a request for 32 gives the remaining 6 and still
    // succeeds. The next read finds nothing: success with a count of 0, not an error.
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, 32, &n));  // stops at end of file
    EXPECT_EQ(std::string(buf, n), "456789");
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, 4, &n));
    EXPECT_EQ(n, 0u);

    const int64_t pos = 7;
    // The descriptor already stands at the end of the file, yet offset 7 gives the last three
    // bytes, both in the loop and in a single read.
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, 10, &n, &pos));
    EXPECT_EQ(std::string(buf, n), "789");
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, 10, &n, &pos, true));
    EXPECT_EQ(std::string(buf, n), "789");
    LocalFS::CloseFd(fd);

    errno = 0;
    EXPECT_FALSE(LocalFS::ReadAt(-1, buf, 1, &n));
    EXPECT_EQ(errno, EBADF);
}

// The write end is still open and 13 bytes of the buffer are free: a read that loops until the
// buffer is full would block here. The last argument limits it to one call. Once the write end is
// closed, the same call reports 0 bytes.
TEST_F(LocalFSTest, SingleReadTakesWhatOneCallGives) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    char buf[16];
    size_t n = 0;
    ASSERT_TRUE(LocalFS::ReadAt(fds[0], buf, sizeof buf, &n, nullptr, true));
    EXPECT_EQ(std::string(buf, n), "abc");
    ::close(fds[1]);
    ASSERT_TRUE(LocalFS::ReadAt(fds[0], buf, sizeof buf, &n, nullptr, true));
    EXPECT_EQ(n, 0u);
    ::close(fds[0]);
}

// Pages of the file that the system holds, counted through a mapping.
size_t ResidentPages(const std::string& path, size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Mapping alone reads no page in, so the count does not disturb what it measures. The mapping
    // outlives the closed descriptor.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: with 4096-byte pages, 4097 bytes need two entries.
    std::vector<unsigned char> in((size + page - 1) / page);
    size_t resident = 0;
    // The lowest bit of an entry says whether its page is in memory. A failed mincore leaves the
    // count at 0, which the test below cannot take for a full cache.
    if (::mincore(map, size, in.data()) == 0)
        for (unsigned char v : in) resident += v & 1;
    ::munmap(map, size);
    return resident;
}

// A no-cache open (the indexer's and the piece reader's) keeps what the
// system already caches: a file just written, synced and read is read from
// memory, not again from the disk.
TEST_F(LocalFSTest, NoCacheOpenKeepsCachedPages) {
    constexpr size_t kSize = 4u << 20;
    const size_t pages = kSize / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const std::string path = P("cached");
    {
        std::vector<char> bytes(kSize, 'q');
        const int fd = LocalFS::OpenFile(path.c_str(), 1);
        ASSERT_GE(fd, 0);
        size_t n = 0;
        ASSERT_TRUE(LocalFS::WriteAt(fd, bytes.data(), bytes.size(), &n));
        ASSERT_EQ(::fsync(fd), 0);  // clean pages are the ones a drop would take
        int64_t at = 0;
        ASSERT_TRUE(LocalFS::ReadAt(fd, bytes.data(), bytes.size(), &n, &at));
        ::close(fd);
    }
    // The starting point: if pages were missing already, the counts after each open would prove
    // nothing.
    ASSERT_EQ(ResidentPages(path, kSize), pages);
    struct Opener {
        const char* name;
        int (*open)(const char*);
    } openers[] = {
        {"LocalFS", [](const char* p) { return LocalFS::OpenFile(p, 0, true); }},
        {"PosixFs", [](const char* p) { return PosixFs::OpenFile(p, 0, true); }},
    };
    for (const Opener& o : openers) {
        int fd = o.open(path.c_str());
        ASSERT_GE(fd, 0) << o.name;
        char first = 0;
        size_t n = 0;
        int64_t at = 0;
        EXPECT_TRUE(LocalFS::ReadAt(fd, &first, 1, &n, &at, true)) << o.name;
        EXPECT_EQ(first, 'q') << o.name;
        LocalFS::CloseFd(fd);
        // Counted after the close, so pages dropped by the open, the read or the close would all
        // show.
        EXPECT_EQ(ResidentPages(path, kSize), pages) << o.name;
    }
}

TEST_F(LocalFSTest, WriteAtPositioned) {
    int fd = LocalFS::OpenFile(P("w").c_str(), 1);
    ASSERT_GE(fd, 0);
    size_t n = 0;
    ASSERT_TRUE(LocalFS::WriteAt(fd, "hello world", 11, &n));
    EXPECT_EQ(n, 11u);
    const int64_t pos = 6;
    ASSERT_TRUE(LocalFS::WriteAt(fd, "WORLD", 5, &n, &pos));
    char buf[16];
    const int64_t zero = 0;
    // The first write left the file position behind its 11 bytes, so reading everything back needs
    // an explicit offset of 0. "WORLD" replaced bytes 6 to 10 and the length stayed the same.
    ASSERT_TRUE(LocalFS::ReadAt(fd, buf, sizeof buf, &n, &zero));
    EXPECT_EQ(std::string(buf, n), "hello WORLD");
    LocalFS::CloseFd(fd);
    // Mode 0 opens for reading, and the system refuses a write on such a descriptor with EBADF.
    fd = LocalFS::OpenFile(P("w").c_str(), 0);
    EXPECT_FALSE(LocalFS::WriteAt(fd, "x", 1, &n));
    EXPECT_EQ(errno, EBADF);
    LocalFS::CloseFd(fd);
}

// Exists accepts a plain file and nothing else here: a folder and even a link to a file give
// false. IsPathAccessible asks whether the name is there at all, so a dangling link counts, and a
// cloud path passes too.
TEST_F(LocalFSTest, ExistsAndAccessible) {
    ASSERT_TRUE(testsupport::WriteFile(P("file"), "x"));
    ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
    // A relative target is resolved from the link's own folder, so this one points to the "file"
    // beside it.
    ASSERT_EQ(::symlink("file", P("link").c_str()), 0);
    ASSERT_EQ(::symlink("gone", P("dangling").c_str()), 0);
    struct Case {
        std::string path;
        bool exists, accessible;
    } cases[] = {
        {P("file"), true, true},    {P("dir"), false, true},      {P("link"), false, true},
        {P("dangling"), false, true}, {P("missing"), false, false}, {"cloud:/s3/b/x", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalFS::Exists(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(LocalFS::IsPathAccessible(c.path.c_str()), c.accessible) << c.path;
    }
}

// CreateDirectory fails on a folder that is already there. MakeDirectory does so too unless its
// last argument is on.
TEST_F(LocalFSTest, Directories) {
    EXPECT_TRUE(LocalFS::CreateDirectory(P("d").c_str()));
    EXPECT_EQ(Mode(P("d")), 0755u);
    errno = 0;
    EXPECT_FALSE(LocalFS::CreateDirectory(P("d").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(LocalFS::MakeDirectory(P("d").c_str(), 0700, true), 0);
    EXPECT_EQ(LocalFS::MakeDirectory(P("d").c_str(), 0700, false), -1);
    EXPECT_EQ(LocalFS::MakeDirectory(P("m").c_str(), 01700, false), 0);
    EXPECT_EQ(Mode(P("m")), 0700u);  // only permission bits are used
    // The flag forgives an existing folder but not a missing parent: "x" is not created on the way
    // to "x/y".
    EXPECT_EQ(LocalFS::MakeDirectory(P("x/y").c_str(), 0777, true), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
