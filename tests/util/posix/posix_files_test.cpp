/*
 * Checks the POSIX file helpers against a real file system: absolute and canonical paths, folder
 * creation, whole reads and writes, file replacement, size and time, extended attributes and drive
 * kinds. Tests that create files do so in a TempDir of their own, so they share none. The umask
 * and the working directory belong to the whole process, so a change to either is kept to a short
 * scope. Errors come back in different ways, which the tests keep apart: a false result, a
 * returned error number, or -1 with errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "util/posix/PosixFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScopedUmask;
using testsupport::WriteFile;

// lstat() does not follow links, so a link to a folder does not count.
bool IsDir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(IsAbsolutePath, Forms) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{"/x", true}, {"cloud:/s3/bucket", true}, {"x/y", false}, {"", false},
                 {"clou", false}, {"Cloud:/x", false}, {"./x", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsAbsolutePath(c.text), c.want) << c.text;
        EXPECT_EQ(IsAbsolutePath(c.text, std::strlen(c.text)), c.want) << c.text;
    }
    EXPECT_FALSE(IsAbsolutePath(nullptr));
    // The counted form looks only at its length.
    EXPECT_FALSE(IsAbsolutePath("/x", 0));
    EXPECT_FALSE(IsAbsolutePath("cloud:/x", 5));
}

TEST(CreateDirectories, CreatesOnlyLeadingFolders) {
    testsupport::TempDir tmp{"posix_files_test."};
    // The text after the last '/' is taken as a file name, so a caller can pass the path of a file
    // it is about to write.
    EXPECT_TRUE(CreateDirectories((tmp / "a/b/file.txt").c_str()));
    EXPECT_TRUE(IsDir(tmp / "a"));
    EXPECT_TRUE(IsDir(tmp / "a/b"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "a/b/file.txt"));
    // Existing folders are fine; a trailing '/' makes the last one too.
    EXPECT_TRUE(CreateDirectories((tmp / "a/b/c/").c_str()));
    EXPECT_TRUE(IsDir(tmp / "a/b/c"));
    // A cloud path succeeds without touching the disk. Treated as an ordinary relative path it
    // would leave a folder named cloud: in the working directory.
    EXPECT_TRUE(CreateDirectories("cloud:/s3/bucket/x/y"));
    EXPECT_FALSE(std::filesystem::exists("cloud:"));
}

TEST(CreateDirectories, FailsBelowAFile) {
    testsupport::TempDir tmp{"posix_files_test."};
    ASSERT_TRUE(WriteFile(tmp / "f", "x"));
    errno = 0;
    EXPECT_FALSE(CreateDirectories((tmp / "f/sub/x").c_str()));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(CreateDirectories, AppliesUmask) {
    testsupport::TempDir tmp{"posix_files_test."};
    ScopedUmask um(027);
    ASSERT_TRUE(CreateDirectories((tmp / "m/").c_str()));
    struct stat st;
    ASSERT_EQ(::stat((tmp / "m").c_str(), &st), 0);
    // 0777 with the bits of 027 cleared is 0750: the mask alone narrows the folder's permissions.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(GetCanonicalPath, ResolvesLinksAndNormalisesMissing) {
    testsupport::TempDir tmp{"posix_files_test."};
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    // The expected paths begin with tmp's own path, so this needs a temporary folder whose path
    // holds no link.
    EXPECT_EQ(GetCanonicalPath(tmp / "link", false), tmp / "real");
    EXPECT_EQ(GetCanonicalPath(tmp / "link/./", false), tmp / "real");
    EXPECT_EQ(GetCanonicalPath(tmp / "link", true), tmp / "link");
    // Not existing: the text is normalised, links are left alone.
    EXPECT_EQ(GetCanonicalPath(tmp / "nope/../x//y", false), tmp / "x/y");
    EXPECT_EQ(GetCanonicalPath("", false), "");
    EXPECT_EQ(JoinCanonicalPath(tmp / "link", "."), tmp / "real");
    // "new" does not exist, so only the text is worked on: new/.. cancels out and the link stays
    // in the path.
    EXPECT_EQ(JoinCanonicalPath(tmp / "link/", "new/../n2"), tmp / "link/n2");
}

TEST(GetCanonicalPath, ResolvesPathsLongerThanAMacPathBuffer) {
    testsupport::TempDir tmp{"posix_files_test."};
    // 200 characters fit the 255 that Linux file systems commonly allow for one name. Nine levels
    // add 9 * 201 = 1809 to the path, still under Linux's PATH_MAX of 4096.
    const std::string name(200, 'd');
    std::string rel = "real";
    ASSERT_EQ(::mkdir((tmp / rel).c_str(), 0755), 0);
    for (int i = 0; i < 9; ++i) {
        rel += "/" + name;
        ASSERT_EQ(::mkdir((tmp / rel).c_str(), 0755), 0);
    }
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    const std::string viaLink = tmp / ("link" + rel.substr(4));
    ASSERT_GT(viaLink.size(), 1700u);
    EXPECT_EQ(GetCanonicalPath(viaLink, false), tmp / rel);
}

TEST(GetCurrentDirectory, MatchesWorkingDirectory) {
    testsupport::TempDir tmp{"posix_files_test."};
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    char* cwd = GetCurrentDirectory();
    // Goes back before a check of the result can end the test, since later tests run in the same
    // process.
    EXPECT_EQ(::chdir(old), 0);
    std::free(old);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), tmp.path());
    std::free(cwd);
}

TEST(ReadExact, ReportsShortFile) {
    testsupport::TempDir tmp{"posix_files_test."};
    ASSERT_TRUE(WriteFile(tmp / "ten", "0123456789"));
    char buf[32];
    int fd = ::open((tmp / "ten").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Three kinds of answer: 0 for a full read, an errno value for a failed one, and 2 when the
    // file ends first, here after 10 of the 20 bytes wanted.
    EXPECT_EQ(ReadExact(fd, buf, 20), 2);
    ::lseek(fd, 0, SEEK_SET);
    // The short read used up the file, so this one depends on the seek back to the start.
    EXPECT_EQ(ReadExact(fd, buf, 10), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(ReadExact(fd, buf, 0), 0);
    ::close(fd);
    EXPECT_EQ(ReadExact(-1, buf, 4), EBADF);
}

TEST(WriteAll, WritesAndReportsErrors) {
    testsupport::TempDir tmp{"posix_files_test."};
    const int fd = ::open((tmp / "w").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string big(1 << 20, 'z');
    EXPECT_EQ(WriteAll(fd, big.data(), big.size()), 0);
    ::close(fd);
    EXPECT_EQ(ReadFile(tmp / "w"), big);
    const int ro = ::open((tmp / "w").c_str(), O_RDONLY);
    EXPECT_EQ(WriteAll(ro, "x", 1), EBADF);
    ::close(ro);
}

TEST(WriteWholeFile, ReplacesEntryInsteadOfWritingIntoOpenFile) {
    testsupport::TempDir tmp{"posix_files_test."};
    const std::string path = tmp / "state";
    ASSERT_TRUE(WriteFile(path, "old content"));
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // The open reader keeps the old file alive. Writing into that file would show it "new";
    // putting a new file under the name leaves it the old text.
    ASSERT_TRUE(WriteWholeFile(path.c_str(), "new", 3));
    char buf[32];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    // A failed read gives -1, which as a size_t would be a huge length.
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "old content");
    EXPECT_EQ(ReadFile(path), "new");
}

TEST(WriteWholeFile, PermissionsOfBothEntryPoints) {
    testsupport::TempDir tmp{"posix_files_test."};
    // With no mask in force, 0600 can only come from the function itself.
    ScopedUmask um(0);
    ASSERT_TRUE(WriteWholeFile((tmp / "secret").c_str(), "s", 1));
    struct stat st;
    ASSERT_EQ(::stat((tmp / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ScopedUmask um2(022);
    ASSERT_TRUE(WriteWholeFileDefaultMode((tmp / "plain").c_str(), "p", 1));
    ASSERT_EQ(::stat((tmp / "plain").c_str(), &st), 0);
    // Here the mask takes part: 0666 without 022 is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(tmp / "plain"), "p");
}

TEST(WriteWholeFile, FailsWhenFolderIsMissing) {
    testsupport::TempDir tmp{"posix_files_test."};
    EXPECT_FALSE(WriteWholeFile((tmp / "missing/f").c_str(), "x", 1));
    EXPECT_FALSE(WriteWholeFileDefaultMode((tmp / "missing/f").c_str(), "x", 1));
}

TEST(GetFileSize, UsesLstat) {
    testsupport::TempDir tmp{"posix_files_test."};
    ASSERT_TRUE(WriteFile(tmp / "f", std::string(1234, 'a')));
    ASSERT_EQ(::symlink("f", (tmp / "l").c_str()), 0);
    uint64_t size = 0;
    ASSERT_TRUE(GetFileSize((tmp / "f").c_str(), &size));
    EXPECT_EQ(size, 1234u);
    ASSERT_TRUE(GetFileSize((tmp / "l").c_str(), &size));
    EXPECT_EQ(size, 1u);  // the link's own text, "f"
    EXPECT_FALSE(GetFileSize((tmp / "none").c_str(), &size));
}

TEST(GetFileModificationTime, ReadsWholeSeconds) {
    testsupport::TempDir tmp{"posix_files_test."};
    ASSERT_TRUE(WriteFile(tmp / "f", "x"));
    const int fd = ::open((tmp / "f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
    ASSERT_EQ(::futimens(fd, times), 0);
    // Starts with values that match neither expected field, so a field left unwritten shows.
    FileModStamp stamp{5, 7};
    ASSERT_TRUE(GetFileModificationTime(fd, &stamp));
    // The fraction is dropped, not rounded: .987654321 would otherwise give 1700000001.
    EXPECT_EQ(stamp, (FileModStamp{1700000000, 0}));
    ::close(fd);
    EXPECT_FALSE(GetFileModificationTime(-1, &stamp));
}

TEST(Xattrs, RoundTripInUserNamespace) {
    testsupport::TempDir tmp{"posix_files_test."};
    const std::string f = tmp / "f";
    ASSERT_TRUE(WriteFile(f, "x"));
    if (SetXattr(f.c_str(), "com.example.tag", "v1", 2) != 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP) GTEST_SKIP() << "no user xattrs on " << tmp.path();
        FAIL() << "SetXattr: " << std::strerror(errno);
    }
    ASSERT_EQ(SetXattr(f.c_str(), "b", "", 0), 0);
    char value[16];
    ASSERT_EQ(GetXattr(f.c_str(), "com.example.tag", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v1");

    // A null buffer of size 0 asks for the size needed. Names come back as they were given,
    // without a namespace prefix and each with a zero byte, so 16 + 2 = 18 bytes; their order is
    // up to the file system.
    const ssize_t need = ListXattrs(f.c_str(), nullptr, 0);
    const std::string want1 = std::string("com.example.tag") + '\0' + "b" + '\0';
    const std::string want2 = std::string("b") + '\0' + "com.example.tag" + '\0';
    ASSERT_EQ(need, ssize_t(want1.size()));
    std::vector<char> list(static_cast<size_t>(need));
    ASSERT_EQ(ListXattrs(f.c_str(), list.data(), list.size()), need);
    const std::string got(list.data(), list.size());
    EXPECT_TRUE(got == want1 || got == want2);
    errno = 0;
    EXPECT_EQ(ListXattrs(f.c_str(), list.data(), 3), -1);
    EXPECT_EQ(errno, ERANGE);

    ASSERT_EQ(RemoveXattr(f.c_str(), "com.example.tag"), 0);
    EXPECT_EQ(GetXattr(f.c_str(), "com.example.tag", value, sizeof value), -1);
    EXPECT_EQ(ListXattrs(f.c_str(), nullptr, 0), 2);
    EXPECT_EQ(GetXattr(f.c_str(), nullptr, value, sizeof value), -1);
}

TEST(GetDriveKind, AnswersWithinRange) {
    EXPECT_EQ(GetDriveKind("/no/such/path/at/all"), kDriveUnknown);
    EXPECT_EQ(GetDriveKind(nullptr), kDriveUnknown);
    // /proc has no backing device.
    EXPECT_EQ(GetDriveKind("/proc"), kDriveUnknown);
    // What backs / differs between machines, so only the range is checked. kDriveUnknown and
    // kDriveNetwork must stay the lowest and highest kinds.
    const int kind = GetDriveKind("/");
    EXPECT_GE(kind, kDriveUnknown);
    EXPECT_LE(kind, kDriveNetwork);
}

}  // namespace
