// Which processes use a volume: real child processes holding files below a
// plain directory; the scan reads only /proc, so no mount is needed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/strategy/FuseVolume.h"
#include "logging/Log.h"
#include "logging/LogTestLines.h"

namespace {

class FuseAppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fuse_apps_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        mount_ = root_ + "/volume";
        std::filesystem::create_directories(mount_ + "/sub");
        std::filesystem::create_directories(root_ + "/volumeX");
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }

    // A child named name with cwd and two descriptors on file; it waits
    // until killed. Returns once the files are open.
    pid_t StartHolder(const char* name, const std::string& dir, const std::string& file, bool exitAtOnce) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, name);
            if (chdir(dir.c_str()) != 0) _exit(2);
            const int a = open(file.c_str(), O_RDWR | O_CREAT, 0600);
            const int b = open(file.c_str(), O_RDONLY);
            if (a < 0 || b < 0) _exit(3);
            if (write(ready[1], "x", 1) != 1) _exit(4);
            if (exitAtOnce) _exit(0);
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        const ssize_t n = read(ready[0], &byte, 1);
        close(ready[0]);
        if (pid > 0) children_.push_back(pid);
        return n == 1 ? pid : -1;
    }

    std::string root_;
    std::string mount_;
    std::vector<pid_t> children_;
};

TEST_F(FuseAppsTest, HolderBelowTheMountListedOnceByName) {
    const pid_t holder = StartHolder("qholder", mount_ + "/sub", mount_ + "/sub/open.bin", false);
    ASSERT_GT(holder, 0);
    // The same volume however the path ends; a sibling whose name merely
    // starts with the volume's is another place.
    struct Case {
        std::string path;
        bool listed;
    };
    const std::vector<Case> cases = {
        {mount_, true}, {mount_ + "/", true}, {mount_ + "/sub", true}, {root_ + "/volumeX", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FuseVolume::AppsAccessingResult found = FuseVolume::GetAppsAccessingToFuse(c.path);
        EXPECT_TRUE(found.complete);
        if (c.listed)
            EXPECT_EQ(found.apps, (FuseVolume::AppsAccessing{{holder, "qholder"}}));
        else
            EXPECT_TRUE(found.apps.empty());
    }
}

TEST_F(FuseAppsTest, ProcessWhoseEntriesWentIsSkipped) {
    // Ended but not yet reaped: its pid is still in /proc, its descriptors
    // and working directory are gone.
    const pid_t ended = StartHolder("qended", mount_, mount_ + "/gone.bin", true);
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(ended)));
    const pid_t holder = StartHolder("qstays", mount_, mount_ + "/stays.bin", false);
    ASSERT_GT(holder, 0);

    const FuseVolume::AppsAccessingResult found = FuseVolume::GetAppsAccessingToFuse(mount_);
    EXPECT_TRUE(found.complete);
    EXPECT_EQ(found.apps, (FuseVolume::AppsAccessing{{holder, "qstays"}}));
}

// A /proc that cannot be read is no answer: the scan says it is incomplete
// rather than that nobody holds a file. The child hides /proc in a mount
// namespace of its own behind a folder it may not read.
TEST_F(FuseAppsTest, AProcThatCannotBeReadIsAnIncompleteScan) {
    const std::string volume = mount_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
        if (::mount("none", "/proc", "tmpfs", 0, "mode=000") != 0) _exit(12);
        // Without these even root reads a folder of mode 000.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) _exit(13);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
        if (syscall(SYS_capset, &header, data) != 0) _exit(14);
        const FuseVolume::AppsAccessingResult found = FuseVolume::GetAppsAccessingToFuse(volume);
        _exit(!found.complete && found.apps.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for a complete scan; 10 and up: the set-up failed";
}

TEST_F(FuseAppsTest, CallUnderTheCoreLockAsserts) {
    LogOutputSpec toStderr;
    toStderr.mode = kLogOutputStderr;
    ASSERT_TRUE(OpenLogOutput(toStderr));
    TakeNewLogTexts();
    {
        const CoreLockGuard lock;
        const FuseVolume::AppsAccessingResult found = FuseVolume::GetAppsAccessingToFuse(mount_);
        // Reported, not refused: the caller still gets its answer.
        EXPECT_TRUE(found.complete);
        EXPECT_TRUE(found.apps.empty());
    }
    const std::vector<std::string> lines = TakeNewLogTexts();
    CloseLogOutput();
    EXPECT_TRUE(HasLine(lines, "assert failed sync/FUSEVolume:")) << testing::PrintToString(lines);
}

}  // namespace
