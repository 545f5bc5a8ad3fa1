// The program entry's logic with a core of the test's own: the launch
// configuration, the choice of road, the loop thread and the end by exit
// code; and the real agent on both roads.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/util/osfile/PidFile.h"
#include "shell/LaunchConfig.h"
#include "shell/ProgramEntry.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"

namespace {

using shell::CoreEntry;
using shell::Road;

// Sets or removes environment variables for one test, then puts them back.
class ScopedEnv {
public:
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The log lines written while it lives.
class LogCapture : public LogLineSink {
public:
    LogCapture() : previous_(SetLogLineSink(this)) {}
    ~LogCapture() { SetLogLineSink(previous_); }
    bool LogMask(uint32_t* mask) const override {
        *mask = 0;
        return true;
    }
    bool FeaturesMask(uint32_t* mask) const override {
        *mask = 0;
        return true;
    }
    void WriteFormatted(const char* fmt, va_list ap) override {
        char line[1024];
        vsnprintf(line, sizeof line, fmt, ap);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }
    bool HasOutput() const override { return true; }
    void Flush() override {}
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    LogLineSink* previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

TEST(LaunchConfigTest, LastConfigOptionWinsAndATrailingOneIsIgnored) {
    const struct {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"agent", "--config", "a.json", "--config", "b.json"}, "b.json"},
        {{"agent", "--config", "a.json", "--config"}, "a.json"},
        {{"agent", "--config"}, ""},
        {{"agent"}, ""},
        {{}, ""},
        // The program path itself is scanned too.
        {{"--config", "first.json"}, "first.json"},
        {{"agent", "--storage", "s", "--config", "c.json", "--debug"}, "c.json"},
    };
    for (auto c : cases) {
        std::vector<char*> argv = Argv(c.args);
        EXPECT_EQ(shell::FindLaunchConfigPath(static_cast<int>(c.args.size()), argv.data()), c.path)
            << testing::PrintToString(c.args);
    }
}

TEST(LaunchConfigTest, OnlyTheJsonLiteralFalseTurnsTheDesktopOff) {
    testsupport::TempDir dir("launch-config-");
    const struct {
        const char* text;  // null: no file
        bool useGui;
    } cases[] = {
        {R"({"use_gui": false, "storage_path": "x"})", false},
        {"{\n  // a comment\n  \"use_gui\": false\n}", false},
        {R"({"use_gui": true})", true},
        {R"({"use_gui": "false"})", true},
        {R"({"use_gui": 0})", true},
        {R"({"use_gui": null})", true},
        {R"({"storage_path": "x"})", true},
        {R"({"nested": {"use_gui": false}})", true},
        {R"([false])", true},
        {R"({"use_gui": false)", true},
        {"not json at all", true},
        {"", true},
        {nullptr, true},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path() + "/launch.json";
        ::unlink(path.c_str());
        if (c.text) {
            ASSERT_TRUE(testsupport::WriteFile(path, c.text));
        }
        shell::LaunchConfig config;
        shell::LoadLaunchConfig(config, path);
        EXPECT_EQ(config.use_gui, c.useGui) << (c.text ? c.text : "(no file)");
    }
    // Nothing that isn't a plain file is read, and none of it holds up the start.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string(), dir.path(), fifo, std::string("/dev/zero")}) {
        shell::LaunchConfig config;
        shell::LoadLaunchConfig(config, path);
        EXPECT_TRUE(config.use_gui) << path;
    }
}

// The road: the last --config decides, and the desktop road needs a
// session bus and a display.
TEST(ProgramRoadTest, LaunchConfigAndSessionChooseTheRoad) {
    testsupport::TempDir dir("launch-road-");
    const std::string off = dir.path() + "/off.json";
    const std::string on = dir.path() + "/on.json";
    ASSERT_TRUE(testsupport::WriteFile(off, R"({"use_gui": false})"));
    ASSERT_TRUE(testsupport::WriteFile(on, R"({"use_gui": "false"})"));
    const std::string busSocket = dir.path() + "/bus";
    const struct {
        std::vector<std::string> args;
        const char* bus;
        const char* runtimeDir;  // with a socket named "bus" when it is dir
        const char* display;
        const char* wayland;
        Road road;
    } cases[] = {
        {{"agent", "--config", off}, "unix:path=/x", nullptr, ":0", nullptr, Road::kHeadless},
        {{"agent", "--config", on, "--config", off}, "unix:path=/x", nullptr, ":0", nullptr, Road::kHeadless},
        {{"agent", "--config", off, "--config", on}, "unix:path=/x", nullptr, ":0", nullptr, Road::kDesktop},
        {{"agent", "--config", on}, "unix:path=/x", nullptr, nullptr, "wayland-0", Road::kDesktop},
        {{"agent"}, nullptr, "dir", ":1", nullptr, Road::kDesktop},
        {{"agent", "--config", on}, nullptr, nullptr, ":0", nullptr, Road::kNoDesktopSession},
        {{"agent", "--config", on}, "unix:path=/x", nullptr, nullptr, nullptr, Road::kNoDesktopSession},
        {{"agent", "--config", on}, "", nullptr, "", "", Road::kNoDesktopSession},
        {{"agent", "--config", off, "--config"}, nullptr, nullptr, nullptr, nullptr, Road::kHeadless},
    };
    // A real socket stands for the bus in $XDG_RUNTIME_DIR.
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", busSocket.c_str());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (auto c : cases) {
        ScopedEnv env;
        env.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
        env.Set("XDG_RUNTIME_DIR", c.runtimeDir ? dir.path().c_str() : "/nonexistent-runtime");
        env.Set("DISPLAY", c.display);
        env.Set("WAYLAND_DISPLAY", c.wayland);
        std::vector<char*> argv = Argv(c.args);
        EXPECT_EQ(shell::ChooseRoad(static_cast<int>(c.args.size()), argv.data()), c.road)
            << testing::PrintToString(c.args);
    }
    ::close(socketFd);
}

TEST(ProgramRoadTest, LoopStackFollowsTheSoftLimitUpToTheCap) {
    constexpr size_t kDefault = 512 << 10;
    const struct {
        std::optional<rlim_t> soft;  // nullopt: getrlimit failed
        size_t stack;
    } cases[] = {
        {std::nullopt, kDefault},
        {rlim_t{8} << 20, size_t{8} << 20},
        {rlim_t{256} << 10, kDefault},
        {rlim_t{kDefault}, kDefault},
        {RLIM_INFINITY, shell::kMaxLoopStack},
        {rlim_t{1} << 30, shell::kMaxLoopStack},
        {shell::kMaxLoopStack, shell::kMaxLoopStack},
    };
    for (const auto& c : cases) {
        struct rlimit limit {};
        if (c.soft) limit.rlim_cur = *c.soft;
        EXPECT_EQ(shell::LoopStackSize(c.soft ? &limit : nullptr, kDefault), c.stack)
            << (c.soft ? std::to_string(*c.soft) : "unknown");
    }
}

// A core of the test's own: what the entry called, on which thread.
struct FakeCore {
    int initAnswer = -1;
    int loopAnswer = 0;
    int recordedWhileStopping = 0;
    std::vector<std::string> calls;
    std::optional<std::thread::id> loopThread;
    size_t loopStack = 0;
    std::mutex mutex;

    void Note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
    }
    CoreEntry Entry() {
        CoreEntry core;
        core.initialize = [this](int, char**) {
            Note("init");
            return initAnswer;
        };
        core.runLoop = [this] {
            Note("loop");
            loopThread = std::this_thread::get_id();
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &loopStack);
                pthread_attr_destroy(&attr);
            }
            if (recordedWhileStopping != 0) SetExitStatus(recordedWhileStopping, "", false);
            return loopAnswer;
        };
        core.destroy = [this] { Note("destroy"); };
        core.releaseInstanceLock = [this] { Note("release"); };
        core.relaunch = [this](int, char**) { Note("relaunch"); };
        return core;
    }
};

class DesktopRoadTest : public ::testing::Test {
protected:
    void SetUp() override { SetExitStatus(0, "", false); }
    void TearDown() override { SetExitStatus(0, "", false); }
    int Run(FakeCore& core) {
        std::vector<std::string> args = {"agent", "--config", "x.json"};
        std::vector<char*> argv = Argv(args);
        return shell::RunDesktopRoad(core.Entry(), 3, argv.data());
    }
};

TEST_F(DesktopRoadTest, EndsByTheExitCode) {
    const struct {
        int init, loop, recorded;
        int code;
        std::vector<std::string> calls;
    } cases[] = {
        // A failed start: no loop thread, the code recorded, the core destroyed.
        {1, 0, 0, 1, {"init", "destroy"}},
        {3, 0, 0, 3, {"init", "destroy"}},
        {-1, 0, 0, 0, {"init", "loop"}},
        // The loop's 0 keeps what the core recorded while it stopped.
        {-1, 0, 7, 7, {"init", "loop"}},
        {-1, 2, 0, 2, {"init", "loop"}},
        // The lock goes before the new instance starts.
        {-1, 4, 0, 4, {"init", "loop", "release", "relaunch"}},
        {-1, 0, 4, 4, {"init", "loop", "release", "relaunch"}},
        {4, 0, 0, 4, {"init", "destroy", "release", "relaunch"}},
    };
    for (const auto& c : cases) {
        SetExitStatus(0, "", false);
        FakeCore core;
        core.initAnswer = c.init;
        core.loopAnswer = c.loop;
        core.recordedWhileStopping = c.recorded;
        EXPECT_EQ(Run(core), c.code) << c.init << "/" << c.loop << "/" << c.recorded;
        EXPECT_EQ(GetExitCode(), c.code);
        EXPECT_EQ(core.calls, c.calls) << c.init << "/" << c.loop << "/" << c.recorded;
        if (c.init == -1) {
            ASSERT_TRUE(core.loopThread.has_value());
            EXPECT_NE(*core.loopThread, std::this_thread::get_id());
        } else {
            EXPECT_FALSE(core.loopThread.has_value());
        }
    }
}

// With the real instance lock: the new instance can take it.
TEST_F(DesktopRoadTest, RelaunchFindsTheInstanceLockReleased) {
    testsupport::TempDir dir("launch-lock-");
    PidFile running(dir.path() + "/sync.pid");
    std::optional<bool> newInstanceLocked;
    CoreEntry core;
    core.initialize = [&](int, char**) {
        std::string message;
        return running.TryLock(&message) ? -1 : 1;
    };
    core.runLoop = [] { return kExitCodeRelaunch; };
    core.destroy = [] {};
    core.releaseInstanceLock = [&] { running.Close(); };
    core.relaunch = [&](int, char**) {
        PidFile next(dir.path() + "/sync.pid");
        std::string message;
        newInstanceLocked = next.TryLock(&message);
    };
    std::vector<std::string> args = {"agent"};
    std::vector<char*> argv = Argv(args);
    EXPECT_EQ(shell::RunDesktopRoad(core, 1, argv.data()), kExitCodeRelaunch);
    ASSERT_TRUE(newInstanceLocked.has_value());
    EXPECT_TRUE(*newInstanceLocked);
}

// The loop thread's stack follows the process's soft limit.
TEST_F(DesktopRoadTest, LoopThreadStackFollowsTheSoftLimit) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    const struct {
        rlim_t soft;
        size_t least, most;
    } cases[] = {
        {rlim_t{8} << 20, size_t{8} << 20, (size_t{8} << 20) + (64 << 10)},
        {RLIM_INFINITY, shell::kMaxLoopStack, shell::kMaxLoopStack + (64 << 10)},
    };
    for (const auto& c : cases) {
        struct rlimit limit = saved;
        limit.rlim_cur = c.soft;
        if (saved.rlim_max != RLIM_INFINITY && (c.soft == RLIM_INFINITY || c.soft > saved.rlim_max)) {
            // Only root may raise the hard limit; the test runs wherever the soft one fits.
            limit.rlim_max = RLIM_INFINITY;
        }
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &limit), 0) << c.soft;
        FakeCore core;
        Run(core);
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
        EXPECT_GE(core.loopStack, c.least) << c.soft;
        EXPECT_LE(core.loopStack, c.most) << c.soft;
    }
}

// The whole core on the calling thread; without a desktop session one
// line says why, once the core's log is open.
// A stack the system can't give: the loop runs on the default one, and one
// line says so.
TEST_F(DesktopRoadTest, RefusedStackKeepsTheDefaultWithALogLine) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    const size_t room = defaultSize + (16 << 20);
    ASSERT_LT(room, shell::kMaxLoopStack);
    std::ifstream status("/proc/self/status");
    size_t vmKiB = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoul(line.substr(7));
    }
    ASSERT_GT(vmKiB, 0u);
    struct rlimit savedStack {}, savedSpace {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &savedStack), 0);
    ASSERT_EQ(getrlimit(RLIMIT_AS, &savedSpace), 0);
    struct rlimit stack = savedStack;
    stack.rlim_cur = stack.rlim_max = RLIM_INFINITY;
    struct rlimit space = savedSpace;
    space.rlim_cur = vmKiB * 1024 + room;
    FakeCore core;
    std::vector<std::string> lines;
    {
        LogCapture log;
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &stack), 0);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &space), 0);
        Run(core);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &savedSpace), 0);
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &savedStack), 0);
        lines = log.Lines();
    }
    EXPECT_EQ(core.calls, (std::vector<std::string>{"init", "loop"}));
    ASSERT_TRUE(core.loopThread.has_value());
    EXPECT_NE(*core.loopThread, std::this_thread::get_id());
    EXPECT_LT(core.loopStack, shell::kMaxLoopStack);
    EXPECT_GE(core.loopStack, defaultSize);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("keeps the default stack"), std::string::npos) << lines[0];
}

TEST(HeadlessRoadTest, RunsTheWholeCoreOnTheCallingThread) {
    testsupport::TempDir dir("launch-headless-");
    const std::string off = dir.path() + "/off.json";
    ASSERT_TRUE(testsupport::WriteFile(off, R"({"use_gui": false})"));
    const struct {
        bool useGui;
        int init;
        int code;
        std::vector<std::string> calls;
        size_t lines;
    } cases[] = {
        {false, -1, 5, {"init", "loop"}, 0},
        {false, 1, 1, {"init", "destroy"}, 0},
        {true, -1, 5, {"init", "loop"}, 1},
        {true, 1, 1, {"init", "destroy"}, 0},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.Set("DBUS_SESSION_BUS_ADDRESS", c.useGui ? nullptr : "unix:path=/x");
        env.Set("XDG_RUNTIME_DIR", "/nonexistent-runtime");
        env.Set("DISPLAY", ":0");
        FakeCore core;
        core.initAnswer = c.init;
        core.loopAnswer = 5;
        std::vector<std::string> args = {"agent"};
        if (!c.useGui) args.insert(args.end(), {"--config", off});
        std::vector<char*> argv = Argv(args);
        LogCapture log;
        EXPECT_EQ(shell::RunProgram(core.Entry(), static_cast<int>(args.size()), argv.data()), c.code);
        EXPECT_EQ(core.calls, c.calls);
        if (core.loopThread) {
            EXPECT_EQ(*core.loopThread, std::this_thread::get_id());
        }
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), c.lines) << testing::PrintToString(lines);
        if (c.lines) {
            EXPECT_NE(lines[0].find("No desktop session"), std::string::npos) << lines[0];
        }
    }
}

// The relaunched program: in a session of its own, with only the standard
// descriptors of ours (an inherited listening socket would hold its port).
TEST(RelaunchTest, StartedProgramInheritsNoDescriptorAndLeadsItsSession) {
    testsupport::TempDir dir("launch-relaunch-");
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
    ASSERT_GE(held, 3);
    const std::string report = dir.path() + "/report";
    std::vector<std::string> args = {
        "sh", "-c",
        "{ echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"; ls /proc/$$/fd; } > '" + report + ".part' && "
        "mv '" + report + ".part' '" + report + "'"};
    std::vector<char*> argv = Argv(args);
    ASSERT_TRUE(shell::StartProgram("/bin/sh", argv.data()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(report); }));
    const std::string text = testsupport::ReadFile(report);
    ::close(held);
    std::istringstream in(text);
    std::string word, sid, pid;
    in >> word >> sid >> word >> pid;
    EXPECT_EQ(sid, pid) << text;
    std::set<std::string> fds;
    for (std::string fd; in >> fd;) fds.insert(fd);
    // 0-2, and the descriptor ls itself opens to read the folder.
    EXPECT_EQ(fds.count(std::to_string(held)), 0u) << text;
    EXPECT_LE(fds.size(), 4u) << text;
    EXPECT_FALSE(shell::StartProgram((dir.path() + "/missing").c_str(), argv.data()));
}

// The real agent on both roads: the desktop road runs the core loop on its
// own thread and stops as cleanly as the headless one.
TEST(ProgramEntryProcessTest, RealAgentRunsAndStopsOnBothRoads) {
    const struct {
        bool useGui;
        std::vector<std::string> env;
        bool saysNoSession;
    } cases[] = {
        {true, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-bus", "DISPLAY=:99"}, false},
        {true, {"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                "XDG_RUNTIME_DIR=/nonexistent-runtime"}, true},
        {false, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-bus", "DISPLAY=:99"}, false},
    };
    for (const auto& c : cases) {
        testsupport::TempDir home("entry-proc-");
        const std::string storage = home.path() + "/storage";
        ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
        const std::string config = home.path() + "/agent.json";
        ASSERT_TRUE(testsupport::WriteFile(
            config, std::string("{\"use_gui\": ") + (c.useGui ? "true" : "false") +
                        ", \"storage_path\": \"storage\", \"device_name\": \"entry-box\","
                        " \"management_server\": {\"host\": \"127.0.0.1:1\"}}\n"));
        std::vector<std::string> args = c.env;
        args.push_back(QUORBEL_AGENT_BINARY);
        args.push_back("--config");
        args.push_back(config);
        testsupport::AgentProcess agent("/usr/bin/env", home.path(), args);
        ASSERT_TRUE(testsupport::WaitAgentStarted(agent, storage, std::chrono::seconds(60))) << agent.Output();
        EXPECT_EQ(testsupport::StopAgent(agent, SIGTERM, std::chrono::seconds(30)), 0) << agent.Output();
        const std::string log = testsupport::ReadAgentLog(storage) + agent.Output();
        EXPECT_EQ(log.find("No desktop session") != std::string::npos, c.saysNoSession) << log;
    }
}

}  // namespace
