#pragma once
// TCP connections to a port of 127.0.0.1, from 127.0.0.1 or another
// address of 127/8, and one raw exchange over such a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

// A connected socket, or -1; the caller closes it.
inline int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    return -1;
}

// The same from the loopback address source ("127.0.0.2"): the server sees
// another remote address.
inline int ConnectLoopbackFrom(const char* source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, source, &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Sends the bytes on a new connection and returns what came back until the
// server closed it or waitMs passed without a byte.
inline std::string ExchangeLoopback(uint16_t port, const std::string& bytes, int waitMs = 30000) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return {};
    std::string received;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, waitMs) <= 0) break;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            received.append(chunk, size_t(n));
        }
    }
    ::close(fd);
    return received;
}

// Whether something listens on the port.
inline bool ConnectsToLoopback(uint16_t port) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace testsupport
