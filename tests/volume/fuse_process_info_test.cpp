#include "volume/FuseProcessInfo.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "fs/LineCapture.h"
#include "support/TestFiles.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace fuse_process_info_test {

constexpr char kPrefix[] = "FUSE[f] [0x1] [volume] [null]: ";

std::string OwnExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Keeps the core clock where a test put it and gives it back afterwards.
class FuseProcessInfoClockTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CoreNow.load(); }
    void TearDown() override { CoreNow.store(saved_); }

private:
    int64_t saved_ = 0;
};

TEST(FuseProcessInfo, BlockListMatchTable) {
    const struct {
        const char* path;
        const char* list;
        bool blocked;
    } rows[] = {
        {"/usr/libexec/tracker-miner-fs-3", "tracker-miner-fs;baloo_file", true},
        {"/usr/bin/baloo_file", "tracker-miner-fs;baloo_file", true},
        {"/opt/Tools/TumblerD", "tumblerd", true},  // a lower-case item, a mixed-case path
        {"/usr/lib/tumbler-1/tumblerd", "TUMBLERD", true},
        {"/usr/bin/updatedb.plocate", "updatedb", true},
        {"/usr/bin/cat", "tracker-miner-fs;baloo_file", false},
        {"/usr/bin/cat", "", false},
        {"/usr/bin/cat", ";", false},  // only separators: nobody
        {"/usr/bin/cat", ";;;", false},
        {"/usr/bin/cat", ";;cat;;", true},
        {"/usr/bin/cat", "/usr/bin/cat/more", false},  // an item longer than the path
        {"", "a;b", false},  // unreadable executable: never blocked
        {"", ";", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FuseProcessInfoCache::IsBlocked(r.path, r.list), r.blocked) << r.path << " / " << r.list;
}

TEST_F(FuseProcessInfoClockTest, OwnProcessIsMatchedByItsExecutable) {
    const std::string own = OwnExecutable();
    ASSERT_FALSE(own.empty());
    const std::string name = own.substr(own.rfind('/') + 1);
    const struct {
        std::string list;
        bool blocked;
    } rows[] = {{Upper(name), true}, {"a;" + name + ";b", true}, {";;", false}, {"", false}, {"not-this-one", false}};
    int64_t now = 10000;
    for (const auto& r : rows) {
        // A new second past the lifetime each time, so nothing is cached.
        now += FuseProcessInfoCache::kLifetimeSeconds;
        CoreNow.store(now);
        FuseProcessInfoCache cache(kPrefix);
        const FuseProcessInfo info = cache.Get(::getpid(), r.list);
        EXPECT_EQ(info.path, own);
        EXPECT_EQ(info.blocked, r.blocked) << r.list;
        EXPECT_EQ(info.expiry, now + FuseProcessInfoCache::kLifetimeSeconds);
    }
}

// A child with a mixed-case executable name, run from a copy of sleep.
TEST_F(FuseProcessInfoClockTest, ChildProcessWithMixedCaseNameIsBlockedByLowerCaseItem) {
    testsupport::TempDir dir("fuse_pinfo_");
    const std::string exe = dir / "QuorbelSleeper";
    const std::string copy = "cp /bin/sleep '" + exe + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    char arg0[] = "QuorbelSleeper";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);

    CoreNow.store(20000);
    FuseProcessInfoCache cache(kPrefix);
    // Until the exec is through, /proc shows the test binary: ask again.
    std::string seen;
    for (int i = 0; i < 500 && (seen = FuseProcessInfoCache::ReadExecutablePath(child)) != exe; ++i) ::usleep(10000);
    EXPECT_EQ(seen, exe);
    const FuseProcessInfo info = cache.Get(child, "tracker-miner-fs;quorbelsleeper");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(info.path, exe);
    EXPECT_TRUE(info.blocked);
}

// A zombie's executable cannot be read: not blocked, the empty name logged.
TEST_F(FuseProcessInfoClockTest, UnreadableExecutableIsNeverBlocked) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT), 0);

    LineCapture capture(LOG_FILES);
    CoreNow.store(30000);
    FuseProcessInfoCache cache(kPrefix);
    const FuseProcessInfo info = cache.Get(child, "/;a;e;i;o;u");
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(info.path, "");
    EXPECT_FALSE(info.blocked);
    EXPECT_TRUE(capture.Contains(std::string(kPrefix) + "executable of pid " + std::to_string(child) + " unreadable"));
}

// The record stays for five seconds of the core clock, then is read anew.
TEST_F(FuseProcessInfoClockTest, RecordsAreCachedForFiveSeconds) {
    const std::string own = OwnExecutable();
    const std::string name = own.substr(own.rfind('/') + 1);
    FuseProcessInfoCache cache(kPrefix);
    CoreNow.store(40000);
    EXPECT_FALSE(cache.Get(::getpid(), "").blocked);
    const struct {
        int64_t now;
        bool blocked;
    } steps[] = {{40000, false}, {40004, false}, {40005, true}, {40009, true}};
    for (const auto& s : steps) {
        CoreNow.store(s.now);
        // The list now blocks this process; only a fresh record sees it.
        EXPECT_EQ(cache.Get(::getpid(), name).blocked, s.blocked) << s.now;
    }
    CoreNow.store(40010);
    EXPECT_FALSE(cache.Get(::getpid(), "").blocked);
}

}  // namespace fuse_process_info_test
