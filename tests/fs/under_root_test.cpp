// Opening peer-supplied paths below a folder root: no way out through a link,
// "..", or a link swapped in while the path is walked. Every case runs with
// openat2 and with the component walk used where the kernel lacks it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "fs/posix/LocalFS.h"
#include "support/TestFiles.h"

namespace {

using namespace testsupport;

// lstat does not follow a link in the last component, so a link to a file gives false, and so does
// a missing path.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// As above for folders: a link to a folder is not counted as one. The checks after a refused
// create rely on a missing path giving false.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads from the current offset to the end in pieces of up to 256 bytes. A read error ends the
// loop just as the end of the file does, so the text may then be short or empty. The descriptor
// stays open; the caller closes it.
std::string ReadFd(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// The parameter picks the way paths are resolved: true for openat2, false for the component walk.
class UnderRootTest : public ::testing::TestWithParam<bool> {
protected:
    // Builds root/ and outside/ side by side. The file below the root holds "inside" and the one
    // beyond it "outside", so the text read back tells which file an open reached.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The switch is static, shared by the whole process rather than held by the fixture, so
        // TearDown has to set it back.
        LocalFS::SetUsesOpenat2(GetParam());
        ASSERT_EQ(::mkdir(Root("").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(Root("sub").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_ / "outside").c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(Root("sub/file"), "inside"));
        ASSERT_TRUE(WriteFile(dir_ / "outside/secret", "outside"));
        // A relative link target is resolved from the folder holding the link: from root/,
        // "../outside" is the sibling folder.
        ASSERT_EQ(::symlink("../outside", Root("linkdir").c_str()), 0);
        ASSERT_EQ(::symlink("../outside/secret", Root("linkfile").c_str()), 0);
        ASSERT_EQ(::symlink("../outside", Root("sub/deeplink").c_str()), 0);
        rootFd_ = ::open(Root("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(rootFd_, 0);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then the descriptor may still
        // be -1.
        if (rootFd_ >= 0) ::close(rootFd_);
        LocalFS::SetUsesOpenat2(true);
    }
    std::string Root(const std::string& relative) const { return dir_ / ("root/" + relative); }

    // The contents opened, or the errno of the refusal.
    std::string Open(const std::string& relative, int flags = O_RDONLY, int* err = nullptr) const {
        const int fd = LocalFS::OpenUnderRoot(rootFd_, relative, flags, 0600);
        if (fd < 0) {
            // errno is read straight after the failed open, before another call can overwrite it.
            if (err) *err = errno;
            return "refused";
        }
        std::string text = ReadFd(fd);
        ::close(fd);
        return text;
    }

    TempDir dir_{"under_root_test."};
    int rootFd_ = -1;
};

// The doubled slash in "sub//file" counts as one separator and is no reason to refuse.
TEST_P(UnderRootTest, OpensBelowTheRootAndRefusesEveryWayOut) {
    EXPECT_EQ(Open("sub/file"), "inside");
    EXPECT_EQ(Open("sub//file"), "inside");
    struct Case {
        const char* relative;
        // On Linux an O_NOFOLLOW open of a link fails with ELOOP, but with ENOTDIR when
        // O_DIRECTORY is given too, so a link in mid-path may be reported either way. Where one
        // errno alone is right, both slots hold it. "sub/../../outside/secret" goes down one level
        // and up two, ending above the root.
        int errors[2];  // either is right
    } cases[] = {
        {"linkdir/secret", {ELOOP, ENOTDIR}}, {"linkfile", {ELOOP, ELOOP}},
        {"sub/deeplink/secret", {ELOOP, ENOTDIR}}, {"../outside/secret", {EINVAL, EINVAL}},
        {"sub/../../outside/secret", {EINVAL, EINVAL}}, {"/etc/hostname", {EINVAL, EINVAL}},
        {"", {EINVAL, EINVAL}},
    };
    for (const Case& c : cases) {
        // Open writes err on refusal only. A path that was wrongly opened leaves 0 here, which no
        // case lists, so both checks fail.
        int err = 0;
        EXPECT_EQ(Open(c.relative, O_RDONLY, &err), "refused") << c.relative;
        EXPECT_TRUE(err == c.errors[0] || err == c.errors[1]) << c.relative << ": " << err;
    }
}

TEST_P(UnderRootTest, CreatesOnlyBelowTheRoot) {
    // With O_EXCL an existing file is an error, so success proves that this call created it.
    const int fd = LocalFS::OpenUnderRoot(rootFd_, "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(IsRegularFile(Root("sub/new")));
    EXPECT_LT(LocalFS::OpenUnderRoot(rootFd_, "linkdir/new", O_WRONLY | O_CREAT, 0600), 0);
    // Had the link been followed, O_TRUNC would have emptied the outside file; the content check
    // below would show that.
    EXPECT_LT(LocalFS::OpenUnderRoot(rootFd_, "linkfile", O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
    EXPECT_EQ(ReadFile(dir_ / "outside/secret"), "outside");

    // The folder helper returns the error number itself, 0 for success, whereas OpenUnderRoot
    // returns a negative value and leaves the reason in errno.
    EXPECT_EQ(LocalFS::MakeFolderUnderRoot(rootFd_, "sub/folder", 0700), 0);
    EXPECT_EQ(LocalFS::MakeFolderUnderRoot(rootFd_, "sub/folder/inner", 0700), 0);
    EXPECT_NE(LocalFS::MakeFolderUnderRoot(rootFd_, "linkdir/folder", 0700), 0);
    EXPECT_EQ(LocalFS::MakeFolderUnderRoot(rootFd_, "../escaped", 0700), EINVAL);
    // The return values alone would not reveal a folder made before the error was reported.
    EXPECT_FALSE(IsDirectory(dir_ / "outside/folder"));
    EXPECT_FALSE(IsDirectory(dir_ / "escaped"));
}

TEST_P(UnderRootTest, LinkSwappedInDuringTheWalkIsNeverFollowed) {
    // One thread keeps swapping "swap" between a folder below the root and a
    // link out of it; every open that succeeds must be of the inside file.
    ASSERT_EQ(::mkdir(Root("swap").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(Root("swap/secret"), "inside"));
    // The folder is filled under the name "swap" and then parked as "held". Folder and link now
    // both wait under their own names, which the first round of the swapper needs.
    ASSERT_EQ(::rename(Root("swap").c_str(), Root("held").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", Root("link").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Each round moves the folder in, then the link in its place.
        while (!stop.load()) {
            ::rename(Root("held").c_str(), Root("swap").c_str());
            ::rename(Root("swap").c_str(), Root("held").c_str());
            ::rename(Root("link").c_str(), Root("swap").c_str());
            ::rename(Root("swap").c_str(), Root("link").c_str());
        }
    });
    int inside = 0;
    for (int i = 0; i < 20000; ++i) {
        // "refused" is a valid result too: between two renames the name "swap" does not exist, and
        // while it is the link the open has to fail.
        const std::string text = Open("swap/secret");
        ASSERT_NE(text, "outside") << "escaped after " << i << " opens";
        if (text == "inside") ++inside;
    }
    // The swapper loops until it sees the flag, so join would never return if it came first.
    stop.store(true);
    swapper.join();
    // How many opens hit the folder depends on thread timing, so the count is recorded and not
    // asserted.
    RecordProperty("inside", inside);
}

// The helpers acting on the last component: a link in the middle of the
// path, a link as the last component and ".." text. A link in the middle is
// refused; a link at the end is acted on as itself; outside nothing changes.
TEST_P(UnderRootTest, HelpersActOnTheLastComponentBelowTheRootOnly) {
    ASSERT_TRUE(WriteFile(dir_ / "outside/other", "outside other"));
    ASSERT_TRUE(WriteFile(Root("sub/moved"), "moved"));
    struct stat before;
    // stat follows links, and the time is taken from the target itself before any case runs, for
    // comparison afterwards.
    ASSERT_EQ(::stat((dir_ / "outside/secret").c_str(), &before), 0);
    struct Case {
        const char* name;
        std::function<int()> act;
        int errors[2];  // either is right; 0 for success
    };
    // Shared by the stat cases through capture by reference; each successful stat overwrites it.
    struct stat st;
    // The cases run in this order on one tree. The refused renames must leave "sub/moved" in
    // place, since later cases and the checks below use it again. Renaming onto "linkfile" without
    // replacing gives EEXIST because the link itself occupies the name. Removing "sub/deeplink" as
    // a folder gives ENOTDIR because a link is not a folder.
    const Case cases[] = {
        {"stat through link", [&] { return LocalFS::StatUnderRoot(rootFd_, "linkdir/secret", &st); }, {ELOOP, ENOTDIR}},
        {"stat of the link", [&] {
             // A successful stat that saw something other than a link becomes -1, which no case
             // accepts, so following the link cannot pass as success.
             const int e = LocalFS::StatUnderRoot(rootFd_, "linkfile", &st);
             return e != 0 ? e : S_ISLNK(st.st_mode) ? 0 : -1;
         }, {0, 0}},
        {"stat dotdot", [&] { return LocalFS::StatUnderRoot(rootFd_, "sub/../../outside/secret", &st); }, {EINVAL, EINVAL}},
        {"rename into link", [&] { return LocalFS::RenameUnderRoot(rootFd_, "sub/moved", "linkdir/moved", true); }, {ELOOP, ENOTDIR}},
        {"rename out of link", [&] { return LocalFS::RenameUnderRoot(rootFd_, "sub/deeplink/other", "sub/stolen", true); }, {ELOOP, ENOTDIR}},
        {"rename to dotdot", [&] { return LocalFS::RenameUnderRoot(rootFd_, "sub/moved", "../moved", true); }, {EINVAL, EINVAL}},
        {"rename onto link, no replace", [&] { return LocalFS::RenameUnderRoot(rootFd_, "sub/moved", "linkfile", false); }, {EEXIST, EEXIST}},
        {"unlink through link", [&] { return LocalFS::UnlinkUnderRoot(rootFd_, "linkdir/secret", false); }, {ELOOP, ENOTDIR}},
        {"rmdir through link", [&] { return LocalFS::UnlinkUnderRoot(rootFd_, "sub/deeplink", true); }, {ENOTDIR, ENOTDIR}},
        {"unlink dotdot", [&] { return LocalFS::UnlinkUnderRoot(rootFd_, "../outside/secret", false); }, {EINVAL, EINVAL}},
        {"times through link", [&] { return LocalFS::SetTimesUnderRoot(rootFd_, "sub/deeplink/secret", 1000); }, {ELOOP, ENOTDIR}},
        {"times of the link", [&] { return LocalFS::SetTimesUnderRoot(rootFd_, "linkfile", 1000); }, {0, 0}},
    };
    for (const Case& c : cases) {
        const int err = c.act();
        EXPECT_TRUE(err == c.errors[0] || err == c.errors[1]) << c.name << ": " << err;
    }
    // The link itself was looked at and given the time; its target was not.
    ASSERT_EQ(LocalFS::StatUnderRoot(rootFd_, "linkfile", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtime, 1000);
    struct stat after;
    ASSERT_EQ(::stat((dir_ / "outside/secret").c_str(), &after), 0);
    // Seconds and nanoseconds are both compared, so a change within the same second shows as well.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(dir_ / "outside/secret"), "outside");
    EXPECT_EQ(ReadFile(dir_ / "outside/other"), "outside other");
    EXPECT_FALSE(IsRegularFile(dir_ / "outside/moved"));
    EXPECT_FALSE(IsRegularFile(dir_ / "moved"));
    EXPECT_EQ(ReadFile(Root("sub/moved")), "moved");

    // Below the root they do their work; a last-component link goes as itself.
    EXPECT_EQ(LocalFS::RenameUnderRoot(rootFd_, "sub/moved", "sub/file", false), EEXIST);
    EXPECT_EQ(LocalFS::RenameUnderRoot(rootFd_, "sub/moved", "renamed", false), 0);
    EXPECT_EQ(ReadFile(Root("renamed")), "moved");
    // With the last argument true the existing target is replaced; the same kind of rename with
    // false gave EEXIST above.
    EXPECT_EQ(LocalFS::RenameUnderRoot(rootFd_, "renamed", "sub/file", true), 0);
    EXPECT_EQ(ReadFile(Root("sub/file")), "moved");
    EXPECT_EQ(LocalFS::UnlinkUnderRoot(rootFd_, "linkfile", false), 0);
    EXPECT_EQ(LocalFS::UnlinkUnderRoot(rootFd_, "sub/deeplink", false), 0);
    EXPECT_EQ(LocalFS::UnlinkUnderRoot(rootFd_, "sub/file", false), 0);
    // The order matters: a folder can be removed only when empty, and the calls above took away
    // the last two entries of "sub", "deeplink" and "file".
    EXPECT_EQ(LocalFS::UnlinkUnderRoot(rootFd_, "sub", true), 0);
    EXPECT_FALSE(IsDirectory(Root("sub")));
    EXPECT_EQ(ReadFile(dir_ / "outside/secret"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Resolve, UnderRootTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The suffix becomes part of the test name, so a failure shows which
                             // way of resolving was in use. The names must differ and hold only
                             // letters, digits and underscores.
                             return std::string(info.param ? "Openat2" : "ComponentWalk");
                         });

}  // namespace
