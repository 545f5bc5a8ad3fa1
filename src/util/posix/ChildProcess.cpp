#include "util/posix/ChildProcess.h"

extern char** environ;

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "util/print/LogPrint.h"
#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"

namespace {

constexpr size_t kReadChunk = 4096;
// Up to five seconds of retries while the program file is busy.
constexpr int kExecBusyTries = 500;
constexpr long kExecBusyPauseNs = 10 * 1000 * 1000;
// Script arguments and output may be long or private: the log gets a bounded head.
constexpr size_t kLogTextMax = 1024;

std::string CutForLog(const std::string& text) {
    if (text.size() <= kLogTextMax) return text;
    size_t n = kLogTextMax;
    // Do not end the head inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string cut = text.substr(0, n);
    cut += StrFormat("...[%z more bytes]", static_cast<uint64_t>(text.size() - n));
    return cut;
}

void CutAtNul(std::string& text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A pipe whose ends are close-on-exec (so children started by other threads
// do not inherit them) and above the standard descriptors (so the child's
// dup2 onto 1 and 2 cannot clobber one of them).
int MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            const int err = errno;
            close(fds[0]);
            close(fds[1]);
            fds[0] = fds[1] = -1;
            return err;
        }
        close(fds[i]);
        fds[i] = moved;
    }
    return 0;
}

// --- child side: only async-signal-safe calls from here ---------------------

void ChildWrite(const char* text) {
    if (!text) return;
    size_t len = strlen(text);
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void ChildWriteNumber(int value) {
    char buf[16];
    char* p = buf + sizeof buf;
    *--p = '\0';
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    ChildWrite(p);
}

// Reports a set-up failure on standard output and ends the child with the
// code made non-negative (-1 -> 255 ... -6 -> 250).
[[noreturn]] void ChildFail(const char* head, const char* middle, const char* tail, int err, int code) {
    ChildWrite(head);
    ChildWrite(middle);
    ChildWrite(tail);
    ChildWriteNumber(err);
    _exit(code + 256);
}

struct ChildSetup {
    int outWrite;
    int errWrite;
    const char* workingDirectory;  // null: keep
    int rlimitError;               // errno of getrlimit taken before the fork
    rlim_t openFileLimit;
    char* const* argv;
    char* const* envp;
};

[[noreturn]] void RunChild(const ChildSetup& c) {
    // The caller's blocked signals and ignored dispositions would carry over
    // into the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);

    if (dup2(c.outWrite, STDOUT_FILENO) < 0) ChildFail("failed to redirect stdout ", nullptr, nullptr, errno, -1);
    close(c.outWrite);
    if (dup2(c.errWrite, STDERR_FILENO) < 0) ChildFail("failed to redirect stderr ", nullptr, nullptr, errno, -2);
    close(c.errWrite);
    if (c.workingDirectory && chdir(c.workingDirectory) != 0) {
        ChildFail("chdir to '", c.workingDirectory, "' failed ", errno, -3);
    }
    if (c.rlimitError != 0) ChildFail("getrlimit failed ", nullptr, nullptr, c.rlimitError, -4);
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        const rlim_t limit = c.openFileLimit;
        for (rlim_t fd = 3; fd < limit && fd <= static_cast<rlim_t>(INT_MAX); ++fd) {
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    if (setpgid(0, 0) != 0) ChildFail("setpgid failed ", nullptr, nullptr, errno, -5);
    // A program file written just now can still be open for writing in a
    // child that another thread forked meanwhile, until that child's own
    // exec: the kernel then refuses to run it for a short while.
    for (int tries = 0;; ++tries) {
        execve(c.argv[0], c.argv, c.envp);
        if (errno != ETXTBSY || tries >= kExecBusyTries) break;
        const timespec pause{0, kExecBusyPauseNs};
        nanosleep(&pause, nullptr);
    }
    ChildFail("exec failed ", nullptr, nullptr, errno, -6);
}

// --- parent side ------------------------------------------------------------

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int abort[2] = {-1, -1};
    ~Pipes() {
        for (int* p : {out, err, abort}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    }
};

// Calls the request's onFinished when it goes out of scope, once armed.
// Declared after the pipes, so it runs while the abort pipe is still open.
struct FinishNotice {
    const std::function<void()>& onFinished;
    bool armed = false;
    ~FinishNotice() {
        if (armed && onFinished) onFinished();
    }
};

std::string JoinForLog(const std::vector<std::string>& args) {
    std::string joined;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (i) joined += "', '";
        joined += args[i];
        if (joined.size() > kLogTextMax) break;
    }
    return CutForLog(joined);
}

int32_t ReapChild(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (r < 0) {
            const int err = errno;
            if (err == EINTR) {
                LogPrintMasked(LOG_GENERAL, "PlatformApi: waitpid: caught EINTR, continue waiting for child process");
                continue;
            }
            LogPrintMasked(LOG_GENERAL, "PlatformApi: waitpid failed, err = %d", err);
            return err;
        }
        if (WIFSTOPPED(status)) {
            const int sig = WSTOPSIG(status);
            if (sig == SIGCONT) {
                LogPrintMasked(LOG_GENERAL, "PlatformApi: post-command script was continued");
            } else {
                LogPrintMasked(LOG_GENERAL, "PlatformApi: post-command script was stopped - %d", sig);
            }
            continue;
        }
        if (WIFCONTINUED(status)) {
            LogPrintMasked(LOG_GENERAL, "PlatformApi: post-command script was continued");
            continue;
        }
        if (WIFSIGNALED(status)) {
            LogPrintMasked(LOG_GENERAL, "PlatformApi: uncaught signal %d in post-command script", WTERMSIG(status));
            return 1;
        }
        const int code = WEXITSTATUS(status);
        LogPrintMasked(LOG_GENERAL, "PlatformApi: exit code %d", code);
        return code;
    }
}

}  // namespace

namespace PlatformApi {

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

ProcessResult RunProcess(const ProcessRequest& request) {
    ProcessResult result;
    if (request.arguments.empty()) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/posix/PosixSyncPlatformApi"), 27, kAssertCode);
        result.code = EINVAL;
        return result;
    }

    Pipes pipes;
    if (const int err = MakePipe(pipes.out)) {
        LogPrintMasked(LOG_GENERAL, "PlatformApi: out pipe init failed, err = %d", err);
        result.code = err;
        return result;
    }
    if (const int err = MakePipe(pipes.err)) {
        LogPrintMasked(LOG_GENERAL, "PlatformApi: err pipe init failed, err = %d", err);
        result.code = err;
        return result;
    }
    // Made before the fork: failing after it would leave a child nobody reaps.
    if (const int err = MakePipe(pipes.abort)) {
        LogPrintMasked(LOG_GENERAL, "PlatformApi: abort pipe init failed, err = %d", err);
        result.code = err;
        return result;
    }
    // A full pipe already holds a request: further writes need not wait.
    fcntl(pipes.abort[1], F_SETFL, fcntl(pipes.abort[1], F_GETFL) | O_NONBLOCK);
    FinishNotice finish{request.onFinished};

    // Everything the child needs is built here: after the fork it may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 1);
    for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(request.environment.size() + 1);
    for (const std::string& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    struct rlimit rl;
    memset(&rl, 0, sizeof rl);
    const int rlimitError = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? 0 : errno;
    const ChildSetup setup{pipes.out[1],
                           pipes.err[1],
                           request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str(),
                           rlimitError,
                           rl.rlim_cur,
                           argv.data(),
                           envp.data()};

    const pid_t pid = fork();
    if (pid == 0) RunChild(setup);
    const int forkError = errno;
    // Also set here so a kill of the group cannot race the child's own setpgid.
    if (pid > 0) setpgid(pid, pid);

    finish.armed = true;
    if (request.onStarted) request.onStarted(static_cast<int32_t>(pid), pipes.abort[1]);
    CloseFd(pipes.out[1]);
    CloseFd(pipes.err[1]);
    if (pid < 0) {
        LogPrintMasked(LOG_GENERAL, "PlatformApi: fork failed, err = %d", forkError);
        result.code = forkError;
        return result;
    }

    const bool streaming = static_cast<bool>(request.onData);
    int timeoutMs = -1;
    if (request.timeoutSeconds > 0) {
        const int64_t ms = static_cast<int64_t>(request.timeoutSeconds) * 1000;
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool outOpen = true, errOpen = true;
    bool deadlineArmed = false;
    std::chrono::steady_clock::time_point deadline;
    bool killChild = false;
    bool lastPollTimedOut = false;
    char buf[kReadChunk];

    for (;;) {
        pollfd fds[3];
        int roles[3];
        nfds_t n = 0;
        auto add = [&](int fd, int role) {
            fds[n] = {fd, POLLIN, 0};
            roles[n++] = role;
        };
        if (outOpen) add(pipes.out[0], 0);
        if (errOpen) add(pipes.err[0], 1);
        add(pipes.abort[0], 2);

        const int ready = poll(fds, n, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            lastPollTimedOut = ready == 0;
            break;
        }
        if (deadlineArmed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= -1) {
                LogPrintMasked(LOG_GENERAL, "PlatformApi: Script execution timed out");
                killChild = true;
                break;
            }
            timeoutMs = static_cast<int>(left.count());
        }

        bool stop = false;
        for (nfds_t i = 0; i < n && !stop; ++i) {
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            if (roles[i] == 2) {
                if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
                [[maybe_unused]] const ssize_t ignored = read(fds[i].fd, buf, sizeof buf);
                const int32_t grace = request.abortGrace ? request.abortGrace() : 0;
                if (grace > 0) {
                    // A repeated request does not push the deadline further out.
                    if (!deadlineArmed) {
                        LogPrintMasked(LOG_GENERAL, "PlatformApi: abort pipe signal received, terminating in = %d s",
                                       grace);
                        deadlineArmed = true;
                        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
                        const int64_t ms = static_cast<int64_t>(grace) * 1000;
                        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
                    }
                } else {
                    LogPrintMasked(LOG_GENERAL, "PlatformApi: abort pipe signal received, terminating immidiately");
                    killChild = true;
                    stop = true;
                }
                continue;
            }
            const bool fromStderr = roles[i] == 1;
            bool done = (ev & POLLNVAL) != 0;
            if (!done && (ev & (POLLIN | POLLHUP | POLLERR))) {
                // A hang-up can come with data still buffered: the descriptor
                // stays until a read reports the end, so no output is lost.
                const ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    if (streaming) {
                        request.onData(ByteVector(buf, static_cast<size_t>(got)), fromStderr);
                    } else {
                        (fromStderr ? result.error : result.output).append(buf, static_cast<size_t>(got));
                    }
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    done = true;
                }
            }
            if (done) (fromStderr ? errOpen : outOpen) = false;
        }
        if (stop || (!outOpen && !errOpen)) break;
    }

    CloseFd(pipes.out[0]);
    CloseFd(pipes.err[0]);
    CutAtNul(result.output);
    CutAtNul(result.error);

    LogPrintMasked(LOG_GENERAL, "PlatformApi: run ['%s'] - onData = %d, output = '%s', error = '%s'",
                   JoinForLog(request.arguments).c_str(), streaming ? 1 : 0, CutForLog(result.output).c_str(),
                   CutForLog(result.error).c_str());

    const bool timedOut = lastPollTimedOut && request.timeoutSeconds > 0;
    if (timedOut || killChild || (lastPollTimedOut && deadlineArmed)) {
        // The whole group: a grandchild holding the pipes must not outlive the time-out.
        int killed = kill(-pid, SIGKILL);
        if (killed != 0) killed = kill(pid, SIGKILL);
        LogPrintMasked(LOG_GENERAL, "PlatformApi: force kill result = %d", killed);
    }

    const int32_t code = ReapChild(pid);
    if (timedOut) {
        result.code = 1;
        result.output.clear();
        result.error = StrFormat("timeout, force cancel result = %d", code);
        return result;
    }
    result.code = code;
    return result;
}

}  // namespace PlatformApi

OSInfo::OSInfo() : OSInfo(&uname) {}

OSInfo::OSInfo(int (*unameFunction)(struct utsname*)) {
    struct utsname u;
    memset(&u, 0, sizeof u);
    if (unameFunction && unameFunction(&u) == 0) {
        systemName = u.sysname;
        release = u.release;
        version = u.version;
        machine = u.machine;
    } else {
        systemName = release = version = machine = "unknown";
    }
}

OSInfo::~OSInfo() = default;
