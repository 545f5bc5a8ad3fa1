/*
 * Starts a window host process, talks to it over a socket pair and sees to it that the process is
 * reaped. Start spawns the program and reads its hello on the calling thread; only then does the
 * object exist, whose own thread reads everything that follows. The end of the line is the one
 * signal for the end of the host: it stops the reader, which marks the object dead, reaps the
 * process and calls onGone. The destructor brings about the same end by shutting the socket down.
 */
#include "gui/linux/WindowHostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "gui/linux/WindowHostProtocol.h"
#include "util/bencode/bencoding.h"
#include "util/posix/MessageStream.h"
#include "util/print/LogPrint.h"

extern char** environ;

namespace {

// The pause between two looks at a process that is ending; a grace of 5 seconds allows about 250
// of them.
constexpr auto kReapPoll = std::chrono::milliseconds(20);

// The host's end must not land on its own number, where dup2 would leave it
// close-on-exec.
int AwayFromLinkDescriptor(int fd) {
    if (fd != WindowHostProtocol::kLinkDescriptor) return fd;
    // Picks the lowest free number from 4 up, so an end that came as 3 is moved out of the way. On
    // failure the result is -1 and Start does not spawn.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, WindowHostProtocol::kLinkDescriptor + 1);
    close(fd);
    return moved;
}

// Spawns program with hostEnd as its line; -1 (errno set) on failure.
pid_t Spawn(const std::string& program, int hostEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 is not close-on-exec, so it survives into the host. The actions run in
    // the order they were added: closing everything from 4 up before this would close hostEnd too
    // early.
    posix_spawn_file_actions_adddup2(&actions, hostEnd, WindowHostProtocol::kLinkDescriptor);
    // Nothing else of ours: a listening socket would keep its port.
    posix_spawn_file_actions_addclosefrom_np(&actions, WindowHostProtocol::kLinkDescriptor + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A spawned process inherits the calling thread's signal mask; with an empty one, signals
    // blocked in the agent still reach the host.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        // posix_spawn returns its error instead of setting errno, and Start reads errno.
        errno = err;
        return -1;
    }
    return pid;
}

// Waits for pid within grace; kills it when it is still there.
void WaitOrKill(pid_t pid, std::chrono::seconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // Looked at before the deadline, so a process that has already ended is reaped even with a
        // grace of zero. An error other than an interruption means there is nothing to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kReapPoll);
    }
    kill(pid, SIGKILL);
    // Waits again after the kill, or the dead process would remain as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<WindowHostProcess> WindowHostProcess::Start(const std::string& program, Handlers handlers,
                                                            std::chrono::milliseconds helloWait) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        LogPrintAlways("[UI] window host: no socket pair: %s", std::strerror(errno));
        return nullptr;
    }
    const int agentEnd = pair[0];
    const int hostEnd = AwayFromLinkDescriptor(pair[1]);
    const pid_t pid = hostEnd < 0 ? -1 : Spawn(program, hostEnd);
    // Saved at once, because the close below may change errno before it is logged.
    const int spawnError = errno;
    // The agent must not keep the host's end: with a copy open here, the line would not end when
    // the host exits.
    if (hostEnd >= 0) close(hostEnd);
    if (pid < 0) {
        LogPrintAlways("[UI] window host %s not started: %s", program.c_str(), std::strerror(spawnError));
        close(agentEnd);
        return nullptr;
    }
    // The hello first: a host without a display ends before it.
    pollfd ready{agentEnd, POLLIN, 0};
    int r = 0;
    do {
        r = poll(&ready, 1, static_cast<int>(helloWait.count()));
    } while (r < 0 && errno == EINTR);
    BencodedDict hello;
    // poll also reports a closed line as ready, so it takes a successful Receive and the right op
    // to count as a hello.
    const bool said = r > 0 && MessageStream::Receive(agentEnd, &hello) &&
                      hello.GetStringCopy(WindowHostProtocol::kOp) == WindowHostProtocol::kHello;
    if (!said) {
        LogPrintAlways("[UI] window host %s gave no hello (%s)", program.c_str(),
                       r == 0 ? "silent" : "ended: no display?");
        shutdown(agentEnd, SHUT_RDWR);
        close(agentEnd);
        // A silent host is killed at once; one that ended or said something else gets the grace to
        // exit by itself.
        WaitOrKill(pid, r == 0 ? std::chrono::seconds(0) : kExitGrace);
        return nullptr;
    }
    LogPrint(LOG_UI, "[UI] window host %s started (pid %d)", program.c_str(), static_cast<int>(pid));
    return std::unique_ptr<WindowHostProcess>(new WindowHostProcess(
        agentEnd, pid, hello.GetInt(WindowHostProtocol::kTitleBar, 0), std::move(handlers)));
}

WindowHostProcess::WindowHostProcess(int fd, pid_t pid, int32_t titleBarHeight, Handlers handlers)
    : fd_(fd), pid_(pid), titleBarHeight_(titleBarHeight), handlers_(std::move(handlers)) {
    // The reader runs from here on, so onMessage or onGone may be called before Start has returned
    // the object to its caller.
    reader_ = std::thread([this] { ReadLine(); });
}

WindowHostProcess::~WindowHostProcess() {
    // The host reads the end of the line and closes its windows; our reader
    // sees the end too.
    shutdown(fd_, SHUT_RDWR);
    // Must not run on the reader thread, which cannot join itself. The descriptor is closed only
    // after the join, so the reader never reads from a number that has been reused.
    if (reader_.joinable()) reader_.join();
    Reap();
    close(fd_);
}

bool WindowHostProcess::Send(const BencodedDict& message) {
    if (!Alive()) return false;
    // One message at a time, so that messages from two threads do not mix on the stream.
    std::lock_guard<std::mutex> hold(sendLock_);
    return MessageStream::Send(fd_, message);
}

// ---- Reader thread

void WindowHostProcess::ReadLine() {
    for (;;) {
        BencodedDict message;
        if (!MessageStream::Receive(fd_, &message)) break;
        if (handlers_.onMessage) handlers_.onMessage(std::move(message));
    }
    // Cleared before the wait in Reap, so Send already refuses while the process is still ending;
    // onGone comes after it has been reaped.
    alive_.store(false, std::memory_order_release);
    Reap();
    if (handlers_.onGone) handlers_.onGone();
}

void WindowHostProcess::Reap() {
    // Both the reader and the destructor get here. A reaped pid may be given to another process,
    // so it must not be waited for or killed a second time.
    std::call_once(reaped_, [this] { WaitOrKill(pid_, kExitGrace); });
}
