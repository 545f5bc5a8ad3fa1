#pragma once
// The address record of the discovery layer as far as the formatter (%a, %A)
// and the compact writers need it. An IPv4 address is kept in
// IPv4-mapped form (::ffff:a.b.c.d) with the IPv4 family byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

struct SockAddr {
    // Family byte values of the wire and file forms, fixed across platforms
    // (so IPv6 is 30 here, not Linux's AF_INET6).
    static constexpr uint8_t kFamilyIPv4 = 2;
    static constexpr uint8_t kFamilyIPv6 = 30;
    // Family value whose compact form carries a leading family byte (17 bytes).
    static constexpr uint8_t kFamilyTaggedIPv6 = 6;

    static constexpr size_t kCompactIPv4Size = 4;
    static constexpr size_t kCompactIPv6Size = 16;
    static constexpr size_t kCompactPortSize = 2;
    // Enough for every ToCompact output.
    static constexpr size_t kMaxCompactSize = 1 + kCompactIPv6Size + kCompactPortSize;

    uint8_t addr[16] = {};
    uint16_t port = 0;  // host order
    uint32_t scope = 0;
    uint8_t family = 0;

    SockAddr() = default;
    // IPv4 from a host-order value (first octet in the most significant byte).
    static SockAddr FromIPv4(uint32_t ipv4, uint16_t port);
    // IPv6 from 16 network-order bytes; family kFamilyIPv6.
    static SockAddr FromIPv6(const uint8_t bytes[16], uint16_t port, uint32_t scope = 0);

    // The unspecified address of a family (IPv4 kept mapped), port 0.
    static SockAddr MakeAny(uint8_t family);
    // A numeric IPv4 or IPv6 address (no brackets) with a port; false for
    // anything else, a host name included.
    static bool FromLiteral(std::string_view host, uint16_t port, SockAddr* out);

    bool IsIPv4() const { return family == kFamilyIPv4; }
    // Family kFamilyIPv6 holding ::ffff:a.b.c.d.
    bool IsIPv4Mapped() const;
    // Mapped IPv6 -> same address, family IPv4, same port; IPv4 is copied;
    // anything else -> 0.0.0.0 with port 0.
    static void ToIPv4Form(SockAddr* out, const SockAddr& in);
    // Host-order IPv4 value (0 for an address that has no IPv4 form).
    uint32_t GetIPv4() const;
    // Compact bytes: IPv4 as 4 network-order bytes, IPv6 as 16 bytes (17 with
    // a leading family byte for kFamilyTaggedIPv6); with `withPort` the port
    // follows big-endian. Returns the bytes written, 0 for another family.
    // `out` must hold kMaxCompactSize bytes.
    static size_t ToCompact(const SockAddr& a, uint8_t* out, bool withPort);

    friend bool operator==(const SockAddr& a, const SockAddr& b);
};
