#pragma once
// The engine's own form of a peer address: 28 bytes laid out like the BSD
// IPv6 socket address, also holding IPv4. Byte 0 length (left as it is),
// byte 1 family (2 IPv4, 30 IPv6, 0 none), bytes 2-3 port in network order,
// then for IPv4 the address in network order and 8 zero bytes, for IPv6 the
// flow information, the 16-byte address and the scope id. Conversion to and
// from the system's socket addresses is only for the owner's handler, the
// one place that talks to the system.
//
// Threads: a plain value; any thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Utp3 {

struct SockAddr {
    static constexpr uint8_t kFamilyNone = 0;
    static constexpr uint8_t kFamilyIpv4 = 2;
    static constexpr uint8_t kFamilyIpv6 = 30;
    static constexpr size_t kSize = 28;

    uint8_t bytes[kSize] = {};

    SockAddr() = default;
    // IPv4 address and port, both in host order; 0 and 0 is the listening
    // socket's zero address.
    SockAddr(uint32_t ipv4Host, uint16_t portHost);

    uint8_t family() const { return bytes[1]; }
    uint16_t port() const;  // host order
    bool isIpv4() const { return family() == kFamilyIpv4; }
    bool isIpv6() const { return family() == kFamilyIpv6; }
    uint32_t ipv4() const;  // host order
    const uint8_t* ipv6() const { return bytes + 8; }

    // Takes the engine-form bytes of an address of `length` bytes, only when
    // its family byte is 2 or 30; any other value leaves this one unchanged.
    bool SetFrom(const void* address, size_t length);
    // Only for families 2 and 30.
    void SetPort(uint16_t portHost);

    // Same family and port and the same address bytes (4 for IPv4, 16 for
    // IPv6); two addresses without family are equal.
    friend bool operator==(const SockAddr& a, const SockAddr& b) {
        if (a.bytes[1] != b.bytes[1]) return false;
        if (a.bytes[1] != kFamilyIpv4 && a.bytes[1] != kFamilyIpv6) return true;
        if (std::memcmp(a.bytes + 2, b.bytes + 2, 2) != 0) return false;
        return a.bytes[1] == kFamilyIpv4 ? std::memcmp(a.bytes + 4, b.bytes + 4, 4) == 0
                                         : std::memcmp(a.bytes + 8, b.bytes + 8, 16) == 0;
    }
    friend bool operator!=(const SockAddr& a, const SockAddr& b) { return !(a == b); }

    // "a.b.c.d:port" or "[v6]:port", for log lines.
    std::string ToString() const;
};
static_assert(sizeof(SockAddr) == SockAddr::kSize, "the engine's address form is 28 bytes");

// For the owner's handler only. From a system address: false (and the
// result unchanged) for families other than IPv4 and IPv6.
bool FromSystemAddress(const sockaddr* address, socklen_t length, SockAddr& out);
// To a system address; answers its length, 0 for an address without family.
socklen_t ToSystemAddress(const SockAddr& address, sockaddr_storage& out);

}  // namespace Utp3
