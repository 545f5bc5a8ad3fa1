/*
 * Checks that calls through a storage root stay below its folder, once with openat2 and once with
 * the component walk. The parameterised cases build a Layout, which prepares a folder outside, one
 * inside with links between them, and then opens the root. Refusal cases drive the wrappers in
 * kCalls, which reduce differently shaped methods to one int, 0 or an errno, and then confirm that
 * the file outside kept its mode, size and times. The choice of resolver is a static setting of
 * LocalFS, so the fixture sets it before a case and puts it back afterwards.
 */
#include "volume/FuseStorageRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "fs/FuseFileHandle.h"
#include "fs/posix/LocalFS.h"
#include "support/TestFiles.h"

namespace fuse_storage_root_test {

// The leading 4 is the set-user-id bit. The check masks with 07777 to keep it in view; a mask of
// 0777 would hide its loss.
constexpr mode_t kSecretMode = 04755;
// Differs from the 1000 that the utimens call writes and from the current time, so a write or a
// time change that reached the file shows.
constexpr time_t kSecretTime = 5000;

// A storage folder with a file in a subfolder, a link planted as a middle
// directory and one planted at the end, both into a folder outside that
// holds a set-user-id file (a chown through a link would clear the bit).
struct Layout {
    // Members are destroyed in reverse order, so the root goes first and the two folders after it.
    testsupport::TempDir outside{"fuse_root_out_"};
    testsupport::TempDir storage{"fuse_root_"};
    FuseStorageRoot root;

    Layout() {
        // Content comes first, then mode, then times. A later write would move the modification
        // time and could clear the set-user-id bit.
        EXPECT_TRUE(testsupport::WriteFile(outside / "secret", "secret"));
        EXPECT_EQ(::chmod((outside / "secret").c_str(), kSecretMode), 0);
        const struct timespec times[2] = {{kSecretTime, 0}, {kSecretTime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (outside / "secret").c_str(), times, 0), 0);
        EXPECT_EQ(::mkdir((storage / "d").c_str(), 0755), 0);
        EXPECT_TRUE(testsupport::WriteFile(storage / "d/f", "content"));
        EXPECT_EQ(::symlink(outside.path().c_str(), (storage / "mid").c_str()), 0);
        EXPECT_EQ(::symlink((outside / "secret").c_str(), (storage / "end").c_str()), 0);
        EXPECT_EQ(root.Open(storage.path()), 0);
    }

    // The file outside exactly as it was made.
    void ExpectSecretUntouched(const std::string& what) {
        // Uses stat alone, because reading the content could move the access time checked below.
        // The size of 6 is the length of "secret"; a truncate that went through a link would leave
        // 2.
        struct stat st;
        ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kSecretMode) << what;
        EXPECT_EQ(st.st_size, 6) << what;
        EXPECT_EQ(st.st_mtim.tv_sec, kSecretTime) << what;
        EXPECT_EQ(st.st_atim.tv_sec, kSecretTime) << what;
    }
};

using Call = std::function<int(const FuseStorageRoot&, const std::string&)>;

struct NamedCall {
    const char* name;
    Call call;
};

// The order matters: the position of a call here is its column in the table of expected errors, so
// chmod, at index 1, is judged by errors[1].
const NamedCall kCalls[] = {
    {"open",
     [](const FuseStorageRoot& r, const std::string& p) {
         int fd = -1;
         // Asks for write access as well. The descriptor is closed if one came back, so a call
         // that wrongly succeeds doesn't leak it.
         const int err = r.OpenFile(p, O_RDWR, 0, &fd);
         if (fd >= 0) ::close(fd);
         return err;
     }},
    {"chmod", [](const FuseStorageRoot& r, const std::string& p) { return r.Chmod(p, 0600); }},
    {"truncate", [](const FuseStorageRoot& r, const std::string& p) { return r.Truncate(p, 2); }},
    {"utimens",
     [](const FuseStorageRoot& r, const std::string& p) {
         const struct timespec times[2] = {{1000, 0}, {1000, 0}};
         return r.Utimens(p, times);
     }},
    {"chown", [](const FuseStorageRoot& r, const std::string& p) { return r.Chown(p, ::getuid(), ::getgid()); }},
    {"access", [](const FuseStorageRoot& r, const std::string& p) { return r.Access(p, R_OK); }},
    {"lstat",
     [](const FuseStorageRoot& r, const std::string& p) {
         struct stat st;
         return r.Lstat(p, &st);
     }},
    {"readlink",
     [](const FuseStorageRoot& r, const std::string& p) {
         std::string target;
         return r.Readlink(p, &target);
     }},
};

// Every call both with openat2 and with the component walk that stands in
// where the kernel lacks it.
class FuseStorageRootTest : public ::testing::TestWithParam<bool> {
protected:
    // The setting outlives a test, so TearDown returns to openat2 for whatever runs next in the
    // process.
    void SetUp() override { LocalFS::SetUsesOpenat2(GetParam()); }
    void TearDown() override { LocalFS::SetUsesOpenat2(true); }
};

TEST_P(FuseStorageRootTest, PlantedLinksAndWaysOutAreNeverFollowed) {
    // The walk meets the middle link as a folder it may not enter.
    const int m = GetParam() ? ELOOP : ENOTDIR;
    // Expected errno by call, in kCalls' order.
    const struct {
        const char* path;  // below the storage folder
        // One column for each entry of kCalls. The loop below indexes this by the size of kCalls,
        // so a new call needs a new column in each row.
        int errors[8];
    } rows[] = {
        // A link as a middle directory: refused by every call.
        {"mid/secret", {m, m, m, m, m, m, m, m}},
        // A link at the end: the calls that act on a link do so on the link
        // itself; the others refuse.
        {"end", {ELOOP, EOPNOTSUPP, ELOOP, 0, 0, 0, 0, 0}},
        {"d/../../x", {EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL}},
        {"../x", {EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL}},
    };
    for (const auto& row : rows) {
        for (size_t i = 0; i < std::size(kCalls); ++i) {
            // A new layout for each call and path, since some calls succeed on the link "end" and
            // change it, and damage done by one call must not be blamed on the next.
            Layout layout;
            const std::string what = std::string(kCalls[i].name) + " " + row.path;
            // The absolute and the relative spelling must give the same errno. For "../x" that is
            // EINVAL and not ENOENT although no such file was made, so the path is refused for its
            // form and not for a failed lookup.
            EXPECT_EQ(kCalls[i].call(layout.root, layout.storage / row.path), row.errors[i]) << what;
            EXPECT_EQ(kCalls[i].call(layout.root, row.path), row.errors[i]) << what << " (relative)";
            layout.ExpectSecretUntouched(what);
        }
    }
}

TEST_P(FuseStorageRootTest, AbsolutePathsOutsideAreRefused) {
    for (const auto& c : kCalls) {
        Layout layout;
        // This file exists, so EINVAL comes from its place outside the root and not from a failed
        // lookup.
        EXPECT_EQ(c.call(layout.root, layout.outside / "secret"), EINVAL) << c.name;
        EXPECT_EQ(c.call(layout.root, "/etc/passwd"), EINVAL) << c.name;
        layout.ExpectSecretUntouched(c.name);
    }
}

TEST_P(FuseStorageRootTest, CallsOnItemsBelowTheRootWork) {
    Layout layout;
    const FuseStorageRoot& root = layout.root;
    const std::string file = layout.storage / "d/f";

    int fd = -1;
    ASSERT_EQ(root.OpenFile(file, O_RDWR, 0, &fd), 0);
    char c;
    EXPECT_EQ(::pread(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'c');
    ::close(fd);
    // With O_EXCL a result of 0 proves that this call made the file, here through a relative path.
    ASSERT_EQ(root.OpenFile("d/new", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd), 0);
    ::close(fd);
    EXPECT_TRUE(::access((layout.storage / "d/new").c_str(), F_OK) == 0);

    EXPECT_EQ(root.Chmod(file, 0640), 0);
    // Has to come before Utimens, because cutting the file sets its modification time to now and
    // would replace the 2000 expected below.
    EXPECT_EQ(root.Truncate(file, 3), 0);
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    EXPECT_EQ(root.Utimens(file, times), 0);
    // An owner of -1 leaves the owner as it is, and the group is the caller's own, so this needs
    // no privileges.
    EXPECT_EQ(root.Chown(file, static_cast<uid_t>(-1), ::getgid()), 0);
    EXPECT_EQ(root.Access(file, R_OK | W_OK), 0);
    struct stat st;
    ASSERT_EQ(root.Lstat(file, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    // Read after the times were checked, since reading may move the access time. Three bytes of
    // "content" are left.
    EXPECT_EQ(testsupport::ReadFile(file), "con");

    EXPECT_EQ(root.Lstat("d/missing", &st), ENOENT);
    EXPECT_EQ(root.Truncate("d/missing", 0), ENOENT);
    EXPECT_EQ(root.Truncate("d", 0), EISDIR);

    // The link at the end, as itself.
    ASSERT_EQ(root.Lstat(layout.storage / "end", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string target;
    EXPECT_EQ(root.Readlink(layout.storage / "end", &target), 0);
    EXPECT_EQ(target, layout.outside / "secret");
    // A regular file has no target to read, so this EINVAL is readlink's own answer for a path
    // that is allowed.
    EXPECT_EQ(root.Readlink(file, &target), EINVAL);
    const struct timespec linkTimes[2] = {{UTIME_OMIT, 0}, {3000, 0}};
    EXPECT_EQ(root.Utimens("end", linkTimes), 0);
    // Looks at the link with lstat; the check that follows shows that the file it points to kept
    // its own time.
    ASSERT_EQ(::lstat((layout.storage / "end").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 3000);
    layout.ExpectSecretUntouched("link times");

    // The storage folder itself.
    for (const std::string& self : {layout.storage.path(), std::string()}) {
        // Runs for the folder's absolute path and for an empty relative one; both have to mean the
        // root itself.
        ASSERT_EQ(root.Lstat(self, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(root.Chmod(self, 0750), 0);
        ASSERT_EQ(::stat(layout.storage.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(root.OpenFile(self, O_RDONLY | O_DIRECTORY, 0, &fd), 0);
        ::close(fd);
    }
}

TEST_P(FuseStorageRootTest, LongLinkTargetsAreReadWhole) {
    Layout layout;
    // The target need not exist, as a link just stores the text. 3000 characters stay below
    // Linux's path limit of 4096 but overrun a small fixed buffer.
    const std::string longTarget(3000, 'x');
    ASSERT_EQ(::symlink(longTarget.c_str(), (layout.storage / "long").c_str()), 0);
    std::string target;
    EXPECT_EQ(layout.root.Readlink("long", &target), 0);
    EXPECT_EQ(target, longTarget);
}

// The handle's lazy open goes through the same root.
TEST_P(FuseStorageRootTest, HandlesOpenBelowTheRoot) {
    Layout layout;
    FuseFileHandle inside(layout.storage / "d/f", O_RDONLY, 2, nullptr);
    int fd = -1;
    // The descriptor handed back is the handle's own and not a duplicate, so taking it out and
    // closing it once is enough.
    EXPECT_EQ(layout.root.OpenHandle(inside, &fd), 0);
    EXPECT_EQ(fd, inside.Descriptor());
    ::close(inside.TakeDescriptor());
    FuseFileHandle through(layout.storage / "mid/secret", O_RDONLY, 3, nullptr);
    EXPECT_EQ(layout.root.OpenHandle(through, &fd), GetParam() ? ELOOP : ENOTDIR);
    // The variable still held the number of the closed descriptor, so a refused open has to reset
    // it to -1.
    EXPECT_EQ(fd, -1);
}

TEST(FuseStorageRoot, OpenFailsForAMissingFolderAndKeepsTheOpenOne) {
    testsupport::TempDir dir("fuse_root_");
    FuseStorageRoot root;
    EXPECT_FALSE(root.IsOpen());
    EXPECT_EQ(root.Open(dir / "missing"), ENOENT);
    ASSERT_TRUE(testsupport::WriteFile(dir / "file", ""));
    EXPECT_EQ(root.Open(dir / "file"), ENOTDIR);
    EXPECT_FALSE(root.IsOpen());
    struct stat st;
    // The file exists by now, so EBADF shows that the root has no folder after two failed opens.
    EXPECT_EQ(root.Lstat("file", &st), EBADF);
    ASSERT_EQ(root.Open(dir.path()), 0);
    // A failed open must leave the earlier folder in use: the path stays the same and a relative
    // lookup still finds the file.
    EXPECT_EQ(root.Open(dir / "missing"), ENOENT);
    EXPECT_TRUE(root.IsOpen());
    EXPECT_EQ(root.Path(), dir.path());
    EXPECT_EQ(root.Lstat("file", &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, FuseStorageRootTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two runs, as in Resolution/FuseStorageRootTest, by
                             // resolver instead of by index.
                             return info.param ? std::string("Openat2") : std::string("Walk");
                         });

}  // namespace fuse_storage_root_test
