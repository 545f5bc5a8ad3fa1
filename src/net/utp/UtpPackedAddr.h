#pragma once
// A peer address as both uTP variants key their sockets: 16 address bytes
// (IPv4 stored IPv4-mapped) and the port in host order. Plain value type.
//
// Threads: any; no shared state.

#include <cstdint>
#include <string>

#include <sys/socket.h>

struct UtpPackedAddr {
    // IPv4-mapped 0.0.0.0, port 0.
    uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    uint16_t port = 0;

    UtpPackedAddr() = default;
    // From an AF_INET or AF_INET6 address; anything else (or too short a
    // length) gives the default value.
    UtpPackedAddr(const sockaddr* address, socklen_t length);

    // True when the first twelve bytes are the IPv4-mapped prefix.
    bool IsV4() const;
    // Writes a sockaddr_in (16 bytes) for an IPv4-mapped address, else a
    // sockaddr_in6 (28 bytes); returns the length written.
    socklen_t ToSockaddr(sockaddr_storage* out) const;
    // "1.2.3.4:80" or "[::1]:80".
    std::string ToString() const;

    bool operator==(const UtpPackedAddr& other) const;
    bool operator!=(const UtpPackedAddr& other) const { return !(*this == other); }
};
