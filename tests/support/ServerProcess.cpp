/*
 * Starts helper servers as child processes, learns their ports, talks to them over loopback and
 * ends them. LaunchListening builds on SpawnGroup: it polls the file the child writes to until the
 * banner line shows a port, and hands over a running pid or cleans up itself. A pid it returns
 * belongs to the caller, who ends and reaps it with StopProcess. LoopbackPost then sends control
 * requests to that port, with query text prepared by QueryEncode.
 */
#include "support/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"

namespace testsupport {

namespace {

constexpr std::chrono::seconds kStartWait{10};
constexpr std::chrono::seconds kStopWait{5};

}  // namespace

// The argument array is built before fork, so the child only makes system calls before execv.
// execv does no PATH search, so argv[0] must be a path.
pid_t SpawnGroup(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Closes what was inherited from the test process, so the child cannot hold its sockets or
    // files open.
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
}

void StopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    int status = 0;
    // Zero means still running. The pid ends the loop with the child reaped, and -1 ends it too
    // when there is no such child to wait for.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t LaunchListening(const std::vector<std::string>& argv, const std::string& output, const std::string& banner,
                      uint16_t* port, std::string* failure, const std::string& hint) {
    const pid_t pid = SpawnGroup(argv, output);
    if (pid < 0) {
        *failure = "cannot start " + argv[0];
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = ReadFile(output);
        const size_t at = text.find(banner);
        // The port counts only once its line is complete; otherwise a half-written 8080 could be
        // read as 80.
        const size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            *port = static_cast<uint16_t>(std::atoi(text.c_str() + at + banner.size()));
            if (*port != 0) return pid;
        }
        int status = 0;
        // This waitpid reaps the child, so the caller gets -1 and has nothing left to stop.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *failure = argv[1] + " ended before it listened (" + hint + "): " + text;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopProcess(pid);
    *failure = argv[1] + " did not listen within 10 s: " + ReadFile(output);
    return -1;
}

int LoopbackPost(uint16_t port, const std::string& target, std::string* body) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return 0;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    if (body != nullptr) {
        const size_t start = reply.find("\r\n\r\n");
        *body = start == std::string::npos ? std::string() : reply.substr(start + 4);
    }
    // The prefix checked above is 9 characters long, so "HTTP/1.1 204 No Content" gives 204.
    return std::atoi(reply.c_str() + 9);
}

std::string QueryEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xE9 gives 14 and 9, written %E9.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace testsupport
