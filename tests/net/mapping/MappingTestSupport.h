#pragma once
// What the port-mapping tests share: a service pool of their own, a way to
// run a step on its network thread and wait, and a datagram peer on a
// loopback address that plays the router.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/ServiceConnectionManager.h"
#include "support/Deadline.h"

// Runs fn on the pool's network thread and returns once it ran.
inline void MappingRunOnPool(ConnectionPool& pool, const std::function<void()>& fn) {
    std::promise<void> done;
    pool.QueueNT([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

inline std::unique_ptr<ServiceConnectionManager> MappingStartPool(const char* name) {
    auto pool = std::make_unique<ServiceConnectionManager>(name, 9);
    pool->StartThreads();
    return pool;
}

// Waits (bounded) until the pool has deleted every pipe it held.
inline void MappingWaitPoolEmpty(ConnectionPool& pool) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pool.pipeCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline uint32_t MappingIPv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// A datagram socket bound to a loopback address (port 0: any).
class MappingUdpPeer {
public:
    explicit MappingUdpPeer(const char* address, uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(MappingIPv4(address));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        socklen_t length = sizeof(local);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~MappingUdpPeer() { ::close(fd_); }
    MappingUdpPeer(const MappingUdpPeer&) = delete;
    MappingUdpPeer& operator=(const MappingUdpPeer&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // One datagram within the wait, with its source; empty when none came.
    std::string Receive(sockaddr_in* from = nullptr, std::chrono::milliseconds wait = kDeadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return {};
        char buffer[4096];
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (got < 0) return {};
        if (from != nullptr) *from = source;
        return std::string(buffer, static_cast<size_t>(got));
    }
    bool SendTo(const sockaddr_in& to, const std::string& bytes) {
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
};

inline std::string MappingBytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}
