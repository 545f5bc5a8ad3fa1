#pragma once
// A connected TCP pair on 127.0.0.1 for the baselines that measure bare
// sockets; the listener is closed once the pair stands.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace benchsupport {

struct LoopbackTcpPair {
    int sender = -1;
    int receiver = -1;
};

inline LoopbackTcpPair MakeLoopbackTcpPair() {
    LoopbackTcpPair pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pair.sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(pair.sender, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pair.receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return pair;
}

// Seconds to move total bytes over a loopback TCP pair (a writer thread,
// this thread reading), or -1 when the stream broke off.
inline double LoopbackTcpSeconds(uint64_t total) {
    const LoopbackTcpPair pair = MakeLoopbackTcpPair();
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < total;) {
            const ssize_t n = ::send(pair.sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<uint64_t>(n);
        }
    });
    std::vector<uint8_t> buffer(4 << 20);
    uint64_t received = 0;
    while (received < total) {
        const ssize_t n = ::recv(pair.receiver, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(pair.sender, SHUT_RDWR);
    writer.join();
    ::close(pair.sender);
    ::close(pair.receiver);
    return received >= total ? seconds : -1;
}

}  // namespace benchsupport
