/*
 * Checks the socket helpers against real descriptors: the options are set through a helper and
 * then read back from the kernel, so a test sees the effect and not just the return value. The
 * last test goes further and lets a forked child compete for a port that a listener in this
 * process holds, with the child's exit code carrying the result back. Splitting of host and port
 * is checked as a plain table.
 */
#include "net/SocketOptions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "net/Socket.h"
#include "util/net/SockAddr.h"

namespace {

class SocketOptionsTcpSocket : public Socket {
public:
    const char* GetTypeName() const override { return "tcp"; }
};

// value starts at -1, so a failed read leaves a result that is neither 0 nor 1.
int SocketOptionValue(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
    return value;
}

// What another program of the same user would try: both reuse options, then
// bind the port. Runs in a child process; its exit code is the bind's errno
// (0 when it got the port).
int BindFromAnotherProcess(uint16_t port) {
    pid_t child = fork();
    if (child == 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // _exit skips atexit handlers and stdio flushing, so the child does not repeat the
        // parent's buffered output or run gtest's shutdown. An exit code has 8 bits, which is
        // enough here: EADDRINUSE is 98 on Linux.
        _exit(result == 0 ? 0 : errno);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code; -1 equals no errno value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SocketOptionsTest, ReuseAddrSharesThePortOnlyWhenAsked) {
    struct Case {
        bool portPreset;
        bool enable;
        PortSharing sharing;
        int reuseAddr;
        int reusePort;
    };
    const Case cases[] = {
        {false, true, PortSharing::kExclusive, 1, 0},
        {false, true, PortSharing::kShared, 1, 1},
        // Off leaves SO_REUSEPORT as it was.
        {true, false, PortSharing::kShared, 0, 1},
        {false, false, PortSharing::kShared, 0, 0},
    };
    for (const Case& c : cases) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        if (c.portPreset) {
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
        }
        int error = 0;
        EXPECT_TRUE(SetReuseAddr(fd, &error, c.enable, c.sharing));
        EXPECT_EQ(error, 0);
        // Compares on and off, not numbers, since the kernel may report on as a nonzero value
        // other than 1. With reuseAddr 1 the right side is false, so the left one has to be true.
        EXPECT_NE(SocketOptionValue(fd, SO_REUSEADDR) != 0, c.reuseAddr == 0);
        EXPECT_NE(SocketOptionValue(fd, SO_REUSEPORT) != 0, c.reusePort == 0);
        close(fd);
    }
    int error = 0;
    EXPECT_FALSE(SetReuseAddr(-1, &error, true, PortSharing::kShared));
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(SetReuseAddr(-1, nullptr, false));
}

TEST(SocketOptionsTest, NonBlocking) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_NE(SetNonBlocking(fds[0]), -1);
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    // The two ends of a pipe have separate status flags, so the write end must still block.
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(SetNonBlocking(-1), -1);
}

TEST(SocketOptionsTest, SplitHostPortTable) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    // Text without a port gives 0. The brackets of an IPv6 host are stripped; they are what
    // separates its own colons from the one before the port, 3000 in the last row.
    const Case cases[] = {
        {"example.test:443", "example.test", 443},
        {"example.test", "example.test", 0},
        {"", "", 0},
        {"192.0.2.7:8080", "192.0.2.7", 8080},
        {"192.0.2.7", "192.0.2.7", 0},
        {"[2001:db8::1]:3000", "2001:db8::1", 3000},
    };
    for (const Case& c : cases) {
        auto [host, port] = SplitHostPort(c.text);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(SocketOptionsTest, AnotherProcessCannotBindTheListeningPort) {
    SocketOptionsTcpSocket listener;
    ASSERT_TRUE(listener.Create(SockAddr::kFamilyIPv4, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(listener.Listen(SockAddr::Parse("127.0.0.1:0"), true));
    // Listen was given port 0, so the kernel picked a free one, which is read back here.
    uint16_t port = listener.GetLocalAddress().port;
    ASSERT_NE(port, 0);
    // Linux shares a listening port through SO_REUSEPORT only when both sockets have it set. The
    // child sets it on its side, so this 0 is what makes its bind fail.
    EXPECT_EQ(SocketOptionValue(listener.fd(), SO_REUSEPORT), 0);
    EXPECT_EQ(BindFromAnotherProcess(port), EADDRINUSE);
}
