// Taking over from a former agent: a real agent process holds the former
// storage folder. The stop signals only processes running this very program,
// so the agent runs under the test program's name (a link to the agent
// binary), as a former agent runs the program that replaces it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/UpgradeFormerInstance.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace upgrade_former_instance_test {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Runs UpgradeFormerInstance against real folders, login item files and processes, all below one
// temporary directory per test. The fixture makes the former storage folder and an autostart
// folder and points XDG_CONFIG_HOME at the latter's parent, so each test adds just what its case
// needs: a live agent, a foreign lock holder, or no process at all. After the call the tests read
// the outcome from the disk and, where a process was started, ask whether it still runs.
constexpr auto kStall = std::chrono::seconds(60);
constexpr char kOwnEntry[] = "orvanti-quorbel-agent.desktop";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// readlink writes no terminating zero, so the string is cut by the returned length. A failed call
// gives an empty string, which the caller has to check.
std::string OwnExecutable() {
    char path[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Points this process's login items into the test's folder.
class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const std::string& path) {
        // had_ tells a variable that was unset from one that was set but empty, so that the
        // destructor can bring back either state.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old, had_ = true;
        ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (had_)
            ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    std::string saved_;
    bool had_ = false;
};

class UpgradeFormerInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::create_directories(Autostart()));
        // Current() is not made here: the tests take its presence or absence as the sign of a
        // move.
        ASSERT_EQ(::mkdir(Former().c_str(), 0700), 0);
    }
    std::string Former() const { return home_ / "former"; }
    std::string Current() const { return home_ / "current"; }
    std::string Autostart() const { return home_ / "config/autostart"; }
    // A login item of the former agent, started as the given program.
    void WriteFormerLoginItem(const std::string& program) {
        ASSERT_TRUE(WriteFile(Autostart() + "/former.desktop",
                              "[Desktop Entry]\nType=Application\nExec=\"" + program + "\" --config x\n"));
    }

    // home_ must stay declared before config_: config_ is built from its path, and on the way out
    // the environment is restored before the directory object goes.
    TempDir home_{"upgrade_former_"};
    ScopedConfigHome config_{home_ / "config"};
};

TEST_F(UpgradeFormerInstanceTest, TheFormerAgentIsStoppedAndItsFolderAndLoginItemMove) {
    const std::string own = OwnExecutable();
    ASSERT_FALSE(own.empty());
    // Keeps only the file name of the own path: /build/tests/some_test becomes some_test inside
    // home_.
    const std::string program = home_ / own.substr(own.find_last_of('/') + 1);
    if (::link(QUORBEL_AGENT_BINARY, program.c_str()) != 0) {
        // A hard link cannot cross file systems. EXDEV is the one failure let through, and a copy
        // then takes the link's place.
        ASSERT_EQ(errno, EXDEV) << std::strerror(errno);
        std::filesystem::copy_file(QUORBEL_AGENT_BINARY, program);
    }
    const std::string config = home_ / "former.json";
    ASSERT_TRUE(WriteFile(config, "{\"use_gui\": false, \"storage_path\": \"" + Former() +
                                      "\", \"device_name\": \"former-box\", "
                                      "\"management_server\": {\"host\": \"127.0.0.1:1\"}}\n"));
    testsupport::AgentProcess agent(program, home_.path(), {"--config", config});
    ASSERT_TRUE(testsupport::WaitAgentStarted(agent, Former(), kStall)) << agent.Output();
    WriteFormerLoginItem(program);

    EXPECT_TRUE(UpgradeFormerInstance(Former(), Current()));

    EXPECT_EQ(agent.WaitExit(kStall), std::nullopt);
    // SIGKILL cannot be caught, so the agent did not end by an orderly exit of its own.
    EXPECT_EQ(agent.Ending(), "killed by signal " + std::to_string(SIGKILL));
    EXPECT_FALSE(Exists(Former()));
    EXPECT_TRUE(Exists(Current() + "/settings.dat"));
    EXPECT_TRUE(Exists(Current() + "/sync.dat"));
    EXPECT_FALSE(Exists(Autostart() + "/former.desktop"));
    // The new item names this test program by its own path, not the link under home_, and starts
    // it with --minimized in place of the former --config.
    EXPECT_NE(ReadFile(Autostart() + "/" + kOwnEntry).find("Exec=\"" + own + "\" --minimized\n"), std::string::npos)
        << ReadFile(Autostart() + "/" + kOwnEntry);
}

TEST_F(UpgradeFormerInstanceTest, AFolderLockedByAnotherProgramIsLeftAsItIs) {
    const std::string lock = Former() + "/sync.pid";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group of its own, so that flock's sleep goes with it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; the
        // changed parent id shows that case.
        if (::getppid() != parent) ::_exit(5);
        ::execl("/usr/bin/flock", "flock", lock.c_str(), "/bin/sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The probe must not block: failing to get the lock means that flock already has it. When
        // the probe wins instead, closing the descriptor gives the lock back and the next round
        // tries again.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    // flock keeps the lock while its sleep runs; the file names flock itself.
    ASSERT_TRUE(WriteFile(lock, std::to_string(child) + "\n"));
    ASSERT_TRUE(WriteFile(Former() + "/settings.dat", "former"));
    // The item names the running program, as an agent's own item would, and still has to stay
    // because the folder could not be taken over.
    WriteFormerLoginItem(OwnExecutable());

    EXPECT_FALSE(UpgradeFormerInstance(Former(), Current()));

    // With WNOHANG, waitpid answers 0 for a child that still runs and the child's id once it has
    // ended.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the lock holder keeps running";
    EXPECT_EQ(ReadFile(Former() + "/settings.dat"), "former");
    EXPECT_FALSE(Exists(Current()));
    EXPECT_TRUE(Exists(Autostart() + "/former.desktop"));
    EXPECT_FALSE(Exists(Autostart() + "/" + kOwnEntry));
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(UpgradeFormerInstanceTest, WithoutARunningAgentOrLoginItemOnlyTheFolderMoves) {
    // There is no sync.pid here, so no process is named that would have to be stopped first.
    ASSERT_TRUE(WriteFile(Former() + "/settings.dat", "former"));
    EXPECT_TRUE(UpgradeFormerInstance(Former(), Current()));
    EXPECT_EQ(ReadFile(Current() + "/settings.dat"), "former");
    EXPECT_FALSE(Exists(Former()));
    EXPECT_FALSE(Exists(Autostart() + "/" + kOwnEntry)) << "no login item to move: none is made";
}

}  // namespace upgrade_former_instance_test
