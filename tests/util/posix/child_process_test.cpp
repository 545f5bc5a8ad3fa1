/*
 * Runs real programs, mainly small shell scripts, through PlatformApi::RunProcess and checks exit
 * codes, output, log lines, time-outs and aborts. Shell builds a request, a test adds callbacks or
 * limits, and RunProcess blocks until the run is over; onStarted is called in between with the
 * process id and a descriptor that accepts abort requests. The fixture turns on general logging,
 * discards earlier log lines and gives each test a temporary folder. The log is shared by the
 * process, so TakeLines has to be called after the run whose lines are wanted. The closing test
 * covers OSInfo, with and without a working uname.
 */
#include "util/posix/ChildProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far above any run these tests expect to take; only there to catch a hang.
constexpr auto kGenerous = std::chrono::seconds(20);

// Children see just what the request lists, so PATH has to be given for the shell to find tools
// such as head and sleep.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// The script is one argument to sh -c. Tests that leave the time-out at zero expect none, even
// while the child is quiet.
ProcessRequest Shell(const std::string& script, int32_t timeoutSeconds = 0) {
    ProcessRequest r;
    r.arguments = {"/bin/sh", "-c", script};
    r.environment = kEnv;
    r.timeoutSeconds = timeoutSeconds;
    return r;
}

// Reads the log lines added since the last read and keeps those containing the prefix, cut to
// start there so that anything written before it does not matter. Reading uses the lines up: a
// second call returns only what was logged later.
std::vector<std::string> TakeLines(const char* prefix) {
    std::vector<std::string> lines;
    struct Ctx {
        std::vector<std::string>* out;
        const char* prefix;
    } ctx{&lines, prefix};
    ReadNewLogLines(
        [](void* p, const char* line) {
            auto* c = static_cast<Ctx*>(p);
            // strstr needs a real string, so a null line is skipped.
            if (!line) return;
            const char* at = std::strstr(line, c->prefix);
            if (at) c->out->emplace_back(at);
        },
        &ctx);
    return lines;
}

// Compares whole lines, so trailing text that was not expected makes the match fail.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// Dead means gone or a zombie waiting for whoever inherited it.
bool ProcessDead(pid_t pid) {
    // Read without a stream: one reading a process as it goes away throws.
    const std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (text.empty()) return true;
    // The program name stands in parentheses and may itself contain ')' or spaces, so the search
    // runs from the end. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter two
    // further, at 8. Text too short to hold a state counts as dead.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Polls because the grandchildren waited for here are not children of this process, so waitpid
// cannot report them.
bool WaitDead(pid_t pid) {
    const auto end = Clock::now() + kGenerous;
    while (Clock::now() < end) {
        if (ProcessDead(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first, as the next lines read and change the options it sets up.
        CreateDebugOptions();
        savedMask_ = GetDebugOptions()->logMask.load();
        GetDebugOptions()->logMask.store(savedMask_ | LOG_GENERAL);
        // Throws away lines left by earlier tests, which would otherwise be counted as this
        // test's.
        TakeLines("PlatformApi:");
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // created.
        char tmpl[] = "/tmp/child_process_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The mask is shared by the process, so later tests would inherit the extra logging
        // without this.
        GetDebugOptions()->logMask.store(savedMask_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // An unreadable file gives an empty string, which atoi turns into 0, so the tests that read a
    // process id catch it with ASSERT_GT.
    std::string ReadFile(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    uint32_t savedMask_ = 0;
    std::string dir_;
};

TEST_F(ChildProcessTest, ExitCodesAndCollectedTexts) {
    struct Case {
        std::string script;
        int32_t code;
        std::string output, error;
    } cases[] = {
        {"echo oops >&2; exit 3", 3, "", "oops\n"},
        {"printf hello", 0, "hello", ""},
        {"printf 'a\\n'; printf 'b' >&2; exit 255", 255, "a\n", "b"},
        {"printf 'ab\\000cd'; printf 'e\\000f' >&2", 0, "ab", "e"},  // cut at the first NUL
        {"echo \"$FOO|$HOME\"", 0, "bar|\n", ""},                     // only the given environment
        {"kill -9 $$", 1, "", ""},                                      // ended by a signal
    };
    for (const Case& c : cases) {
        ProcessRequest r = Shell(c.script);
        r.environment.push_back("FOO=bar");
        ProcessResult res = PlatformApi::RunProcess(r);
        EXPECT_EQ(res.code, c.code) << c.script;
        EXPECT_EQ(res.output, c.output) << c.script;
        EXPECT_EQ(res.error, c.error) << c.script;
    }
    const auto lines = TakeLines("PlatformApi:");
    EXPECT_TRUE(Contains(lines, "PlatformApi: exit code 3"));
    EXPECT_TRUE(Contains(lines, "PlatformApi: uncaught signal 9 in post-command script"));
    // The logged arguments leave out the last one, here the script itself.
    EXPECT_TRUE(Contains(lines, "PlatformApi: run ['/bin/sh', '-c'] - onData = 0, output = 'hello', error = ''"));
}

TEST_F(ChildProcessTest, SetUpFailuresExitWithTheirCodeAndMessage) {
    ProcessRequest missing;
    missing.arguments = {dir_ + "/no-such-program", "x"};
    ProcessResult res = PlatformApi::RunProcess(missing);
    // Failures between the start of the child and its program get codes of their own: 250 for exec
    // and 253 for chdir. The message arrives as ordinary output and ends with the error number.
    EXPECT_EQ(res.code, 250);
    EXPECT_EQ(res.output, "exec failed " + std::to_string(ENOENT));
    EXPECT_EQ(res.error, "");

    ProcessRequest badDir = Shell("echo never");
    badDir.workingDirectory = dir_ + "/missing-dir";
    res = PlatformApi::RunProcess(badDir);
    EXPECT_EQ(res.code, 253);
    EXPECT_EQ(res.output, "chdir to '" + dir_ + "/missing-dir' failed " + std::to_string(ENOENT));

    ProcessRequest noPath;  // execve does no path search
    noPath.arguments = {"sh", "-c", "exit 0"};
    res = PlatformApi::RunProcess(noPath);
    EXPECT_EQ(res.code, 250);
}

TEST_F(ChildProcessTest, WorkingDirectoryIsUsed) {
    ProcessRequest r = Shell("pwd");
    r.workingDirectory = dir_;
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 0);
    // The child's environment has no PWD, so the shell asks the system for the path. It equals
    // dir_ as long as /tmp is not itself a link.
    EXPECT_EQ(res.output, dir_ + "\n");
}

TEST_F(ChildProcessTest, EmptyArgumentsAreRefusedWithoutStartingAnything) {
    ProcessRequest r;
    bool started = false;
    r.onStarted = [&started](int32_t, int32_t) { started = true; };
    ProcessResult res = PlatformApi::RunProcess(r);
    // The error number is returned directly as the code, and onStarted is not called because no
    // process exists.
    EXPECT_EQ(res.code, EINVAL);
    EXPECT_FALSE(started);
}

TEST_F(ChildProcessTest, LargeOutputIsCollectedWhole) {
    // The child exits at once after writing: the hang-up arrives with most of
    // the data still in the pipe.
    ProcessRequest r = Shell("head -c 300000 /dev/zero | tr '\\000' x; head -c 70000 /dev/zero | tr '\\000' y >&2");
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 0);
    // Both sizes exceed the usual 65536 bytes of a Linux pipe, so the two streams must be drained
    // while the child runs. Reading one to its end before the other would leave the child blocked
    // on a full pipe.
    EXPECT_EQ(res.output, std::string(300000, 'x'));
    EXPECT_EQ(res.error, std::string(70000, 'y'));
}

TEST_F(ChildProcessTest, OutputLeftInThePipesAtHangUpIsNotLost) {
    // Both texts fit in the pipes; the caller only starts reading once the
    // child has exited, so every read sees the hang-up with data behind it.
    ProcessRequest r = Shell("head -c 16000 /dev/zero | tr '\\000' p; head -c 8000 /dev/zero | tr '\\000' q >&2");
    bool exited = false;
    r.onStarted = [&exited](int32_t pid, int32_t) {
        const auto end = Clock::now() + kGenerous;
        // Assigns and tests in one step, so exited holds the last answer when the loop ends. The
        // child has not been reaped yet and stays a zombie, which ProcessDead accepts.
        while (!(exited = ProcessDead(pid)) && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_TRUE(exited);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.output, std::string(16000, 'p'));
    EXPECT_EQ(res.error, std::string(8000, 'q'));
}

TEST_F(ChildProcessTest, StreamedOutputReachesOnDataWithItsStream) {
    ProcessRequest r = Shell("head -c 10000 /dev/zero | tr '\\000' o; printf err >&2; exit 4");
    std::string out, err;
    size_t biggest = 0;
    // With onData set, chunks go to the callback instead of the result, so both result texts stay
    // empty. The flag tells the streams apart.
    r.onData = [&](const ByteVector& chunk, bool fromStderr) {
        (fromStderr ? err : out).append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        biggest = std::max(biggest, chunk.size());
    };
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 4);
    EXPECT_EQ(res.output, "");
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(out, std::string(10000, 'o'));
    EXPECT_EQ(err, "err");
    // Chunks are bounded at 4096 bytes, so the 10000 bytes of output take at least three calls.
    EXPECT_LE(biggest, 4096u);
    EXPECT_TRUE(Contains(TakeLines("PlatformApi: run"),
                         "PlatformApi: run ['/bin/sh', '-c'] - onData = 1, output = '', error = ''"));
}

TEST_F(ChildProcessTest, LoggedOutputIsCutToABoundedHead) {
    ProcessRequest r = Shell("head -c 5000 /dev/zero | tr '\\000' z");
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.output.size(), 5000u);
    const auto lines = TakeLines("PlatformApi: run");
    ASSERT_EQ(lines.size(), 1u);
    // The log keeps the first 1024 bytes and counts the rest: 5000 - 1024 = 3976. The result still
    // holds the full text.
    EXPECT_EQ(lines[0], "PlatformApi: run ['/bin/sh', '-c'] - onData = 0, output = '" + std::string(1024, 'z') +
                            "...[3976 more bytes]', error = ''");

    ProcessRequest longArgs;
    longArgs.arguments = {"/bin/sh", "-c", "exit 0", std::string(3000, 'a'), "last"};
    PlatformApi::RunProcess(longArgs);
    const auto argLines = TakeLines("PlatformApi: run");
    ASSERT_EQ(argLines.size(), 1u);
    // The argument list is cut in the same way; 1200 leaves room for the kept head and the fixed
    // wording around it.
    EXPECT_LT(argLines[0].size(), 1200u);
    EXPECT_NE(argLines[0].find("more bytes]"), std::string::npos);
}

TEST_F(ChildProcessTest, QuietChildTimesOutAndItsWholeGroupIsKilled) {
    const std::string pidFile = dir_ + "/grandchild.pid";
    // The background sleep holds the pipes too; only a kill of the group ends it.
    ProcessRequest r = Shell("sleep 30 & echo $! > '" + pidFile + "'; sleep 30", 1);
    const auto start = Clock::now();
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.output, "");
    // The number at the end is the shell's own exit code; a child ended by a signal is reported as
    // 1.
    EXPECT_EQ(res.error, "timeout, force cancel result = 1");
    const auto lines = TakeLines("PlatformApi:");
    EXPECT_TRUE(Contains(lines, "PlatformApi: force kill result = 0"));

    const pid_t grandchild = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    ASSERT_GT(grandchild, 0);
    // The killed grandchild is reaped by another process, so its end may show up slightly later.
    EXPECT_TRUE(WaitDead(grandchild));
}

TEST_F(ChildProcessTest, ExitedChildWhoseGrandchildKeepsThePipesDoesNotBlockPastTheTimeOut) {
    const std::string pidFile = dir_ + "/grandchild.pid";
    // The shell exits at once, but the background sleep inherited the pipes' write ends, so no end
    // of file comes. The time-out ends the run, and the code is 1 although the shell returned 0.
    ProcessRequest r = Shell("sleep 30 & echo $! > '" + pidFile + "'; echo done", 1);
    const auto start = Clock::now();
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.error, "timeout, force cancel result = 0");  // the shell itself had exited 0
    const pid_t grandchild = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(WaitDead(grandchild));
}

TEST_F(ChildProcessTest, TimeOutOnlyFiresAfterAQuietPeriod) {
    // Runs well past the time-out, but never stays quiet for that long.
    ProcessRequest r = Shell("i=0; while [ $i -lt 8 ]; do echo $i; sleep 0.3; i=$((i+1)); done", 2);
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.output, "0\n1\n2\n3\n4\n5\n6\n7\n");
    EXPECT_EQ(res.error, "");
}

TEST_F(ChildProcessTest, AbortWithGraceLetsAQuickChildFinish) {
    ProcessRequest r = Shell("sleep 0.2; echo finished; exit 7");
    int32_t seenPid = 0;
    r.onStarted = [&seenPid](int32_t pid, int32_t abortFd) {
        seenPid = pid;
        // The byte waits in the pipe until RunProcess looks at it, so writing from inside the
        // callback works.
        ASSERT_EQ(write(abortFd, "x", 1), 1);
    };
    // The grace is in seconds. The child needs about 0.2 s of the 5, so its own exit code 7 and
    // its output survive the abort.
    r.abortGrace = [] { return 5; };
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_GT(seenPid, 0);
    EXPECT_EQ(res.code, 7);
    EXPECT_EQ(res.output, "finished\n");
    EXPECT_TRUE(Contains(TakeLines("PlatformApi:"), "PlatformApi: abort pipe signal received, terminating in = 5 s"));
}

TEST_F(ChildProcessTest, AbortWithGraceKillsAChildThatKeepsRunning) {
    ProcessRequest r = Shell("echo begun; sleep 30");
    r.onStarted = [](int32_t, int32_t abortFd) { ASSERT_EQ(write(abortFd, "x", 1), 1); };
    // One second is far less than the 30 s sleep, so the grace runs out and the child is killed.
    // Output from before the kill is still returned.
    r.abortGrace = [] { return 1; };
    const auto start = Clock::now();
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.output, "begun\n");
    EXPECT_TRUE(Contains(TakeLines("PlatformApi:"), "PlatformApi: force kill result = 0"));
}

TEST_F(ChildProcessTest, AbortFromAnotherThreadWithoutGraceKillsAtOnce) {
    ProcessRequest r = Shell("echo begun; sleep 30");
    // Lives outside the callback so that it can be joined after RunProcess returns; destroying a
    // joinable thread ends the program.
    std::thread aborter;
    r.onStarted = [&aborter](int32_t, int32_t abortFd) {
        aborter = std::thread([abortFd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            [[maybe_unused]] ssize_t n = write(abortFd, "x", 1);
        });
    };
    const auto start = Clock::now();
    ProcessResult res = PlatformApi::RunProcess(r);
    aborter.join();
    EXPECT_LT(Clock::now() - start, kGenerous);
    // The output is not checked, because the abort may come before the shell has printed.
    EXPECT_EQ(res.code, 1);
    EXPECT_TRUE(Contains(TakeLines("PlatformApi:"),
                         "PlatformApi: abort pipe signal received, terminating immidiately"));
}

TEST_F(ChildProcessTest, OnFinishedComesOnceAfterTheChildEndedWhileTheAbortDescriptorStillTakesWrites) {
    ProcessRequest r = Shell("echo begun; sleep 30");
    int32_t abortFd = -1;
    int finishedCalls = 0;
    bool childGone = false;
    ssize_t lateWrite = -1;
    int32_t pid = 0;
    r.onStarted = [&](int32_t startedPid, int32_t fd) {
        pid = startedPid;
        abortFd = fd;
        // Far more requests than the pipe holds: none of them blocks.
        ssize_t n = 0;
        // Writes until the pipe is full. The descriptor does not block, so a full pipe gives -1
        // with EAGAIN; the limit of 200000 keeps the loop finite.
        for (int i = 0; i < 200000 && (n = write(fd, "x", 1)) == 1; ++i) {
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EAGAIN);
    };
    // Called after the child has ended but before the abort descriptor is closed, so another
    // thread may still write to it up to this point.
    r.onFinished = [&]() {
        ++finishedCalls;
        childGone = ProcessDead(pid);
        lateWrite = write(abortFd, "x", 1);
        // A full pipe proves that the descriptor is open, so it is mapped to 0. A closed one would
        // fail with EBADF and leave -1.
        if (lateWrite < 0 && errno == EAGAIN) lateWrite = 0;  // still full, but open
    };
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_TRUE(childGone);
    EXPECT_GE(lateWrite, 0);
    // Closed once RunProcess returned.
    EXPECT_EQ(fcntl(abortFd, F_GETFD), -1);

    // A run that never reached the start does not finish either.
    ProcessRequest empty;
    empty.onFinished = [&]() { ++finishedCalls; };
    EXPECT_EQ(PlatformApi::RunProcess(empty).code, EINVAL);
    EXPECT_EQ(finishedCalls, 1);
}

TEST_F(ChildProcessTest, AProgramFileBusyForAMomentStillRuns) {
    const std::string program = dir_ + "/program";
    const std::string gate = dir_ + "/gate";
    const std::string held = dir_ + "/held";
    {
        // The enclosing block closes the stream. If this process kept the file open for writing,
        // the program would stay busy.
        std::ofstream f(program);
        f << "#!/bin/sh\necho ran\n";
    }
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    // Another process keeps the file open for writing until the gate opens,
    // as a child forked by another thread does until its own exec.
    std::thread holder([&] {
        // The script opens the program for appending on descriptor 3, creates "held" to say so,
        // and waits for "gate". Until it exits, Linux refuses to execute the file with ETXTBSY.
        PlatformApi::RunProcess(Shell("exec 3>>'" + program + "'; : > '" + held + "'; while [ ! -e '" + gate +
                                      "' ]; do sleep 0.01; done"));
    });
    // Waits until the file is really held, or the run below might not meet a busy program.
    const auto end = Clock::now() + kGenerous;
    while (access(held.c_str(), F_OK) != 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(access(held.c_str(), F_OK), 0);
    ProcessRequest r;
    r.arguments = {program};
    // The gate opens only once the run has started, so the child can meet the busy file first and
    // has to try again.
    r.onStarted = [&](int32_t, int32_t) { std::ofstream(gate.c_str()) << ""; };
    ProcessResult res = PlatformApi::RunProcess(r);
    holder.join();
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.output, "ran\n");
}

TEST_F(ChildProcessTest, ParallelRunsKeepTheirOwnOutput) {
    constexpr int kThreads = 6;
    std::vector<ProcessResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            for (int k = 0; k < 5; ++k) {
                results[i] = PlatformApi::RunProcess(Shell("echo " + std::to_string(i) + "; exit " + std::to_string(i)));
                // Stops at the first wrong result, leaving it in the slot for the checks below
                // instead of overwriting it with a later good one.
                if (results[i].output != std::to_string(i) + "\n") return;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i].code, i);
        EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
    }
}

TEST_F(ChildProcessTest, ChildGetsNoExtraDescriptors) {
    // Only 0, 1, 2 and the descriptor ls uses to read the folder itself.
    ProcessRequest r;
    r.arguments = {"/bin/ls", "/proc/self/fd"};
    // A pipe end leaked into the child would appear as an extra number in the listing.
    ProcessResult res = PlatformApi::RunProcess(r);
    EXPECT_EQ(res.code, 0);
    // Without a standard input of our own, ls's folder descriptor takes 0.
    EXPECT_EQ(res.output, fcntl(0, F_GETFD) >= 0 ? "0\n1\n2\n3\n" : "0\n1\n2\n");
}

// Has the signature of uname so that it can be passed to OSInfo in its place and force the failure
// path.
int FailingUname(struct utsname*) {
    errno = EFAULT;
    return -1;
}

TEST(OSInfo, ComesFromUnameOrIsUnknown) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    OSInfo info;
    EXPECT_EQ(info.systemName, u.sysname);
    EXPECT_EQ(info.release, u.release);
    EXPECT_EQ(info.version, u.version);
    EXPECT_EQ(info.machine, u.machine);

    OSInfo failed(&FailingUname);
    EXPECT_EQ(failed.systemName, "unknown");
    EXPECT_EQ(failed.release, "unknown");
    EXPECT_EQ(failed.version, "unknown");
    EXPECT_EQ(failed.machine, "unknown");
}

}  // namespace
