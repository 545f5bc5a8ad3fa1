#pragma once
// The one value type of a network endpoint: sockets bind to it and dial it,
// discovery packets carry its compact byte form, peers and routes are keyed
// by it, settings and logs show its text.
//
// Threads: plain values, copied freely; every operation may run on any
// thread and takes no lock. Nothing here allocates except the returned
// strings.
//
// The family byte uses the same numbers in memory, on the wire and in files
// (2 IPv4, 30 IPv6, 6 in-process), whatever the platform's own constants; the
// native conversions translate at the socket boundary. An IPv4 address is
// always held IPv4-mapped (::ffff:a.b.c.d) with family 2.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ByteVector;
struct sockaddr;
struct sockaddr_storage;

struct SockAddr {
    static constexpr uint8_t kFamilyNone = 0;
    static constexpr uint8_t kFamilyIPv4 = 2;
    // An endpoint of the in-process transport: sixteen random bytes and a
    // port chosen by that transport; it never reaches a system socket.
    static constexpr uint8_t kFamilyInProc = 6;
    static constexpr uint8_t kFamilyIPv6 = 30;

    // Nothing switches IPv6 off process-wide, so the wildcard is "::", which
    // a dual-stack socket accepts for both families.
    static constexpr bool kIPv6Available = true;

    static constexpr size_t kCompactIPv4Size = 4;
    static constexpr size_t kCompactIPv6Size = 16;
    static constexpr size_t kCompactPortSize = 2;
    // Enough for every ToCompact output (the in-process form with its port).
    static constexpr size_t kMaxCompactSize = 1 + kCompactIPv6Size + kCompactPortSize;

    // Network byte order.
    uint8_t addr[16] = {};
    uint16_t port = 0;  // host order; 0 = no port
    // Interface index of an IPv6 address as the system delivered it; never
    // printed, compared or encoded.
    uint32_t scope = 0;
    // An unset value is the wildcard.
    uint8_t family = kIPv6Available ? kFamilyIPv6 : kFamilyIPv4;

    // ---- Construction and conversion ----

    // "::" family 30 when true, else ::ffff:0.0.0.0 family 2; port 0.
    static SockAddr MakeAny(bool ipv6);
    // A family number is not a bool: refuse it rather than pick IPv6.
    template <class T>
    static SockAddr MakeAny(T) = delete;
    // The wildcard's bytes with family 0: only where an operation says so.
    static SockAddr MakeNone();
    // From a host-order IPv4 value (first octet most significant).
    static SockAddr FromIPv4(uint32_t ipv4, uint16_t port);
    // Family 2 when the bytes are IPv4-mapped, else 30; scope 0.
    static SockAddr FromBytes(const uint8_t bytes[16], uint16_t port);
    // From AF_INET or AF_INET6 (scope kept, mapped bytes stay family 30);
    // the none value for null or any other family.
    static SockAddr FromNative(const sockaddr* native);
    // Fills the native form for a system call and returns its length; 0
    // (nothing written) for a family that no socket takes.
    uint32_t ToNative(sockaddr_storage* out) const;
    // "::" for an IPv6 address, the process wildcard for anything else.
    static SockAddr WildcardFor(const SockAddr& a);

    // Family 2 copy of an IPv4 or mapped address (port kept, scope 0); any
    // other value gives 0.0.0.0 port 0.
    SockAddr ToIPv4() const;
    // Family 30 mapped copy of an IPv4 or mapped address (port kept, scope
    // 0); any other value gives ::ffff:0.0.0.0 port 0.
    SockAddr ToV4MappedV6() const;
    // Host-order value of the last four bytes.
    uint32_t GetIPv4() const;

    // ---- Tests ----

    bool IsIPv4() const { return family == kFamilyIPv4; }
    // Family 30 holding ::ffff:a.b.c.d.
    bool IsV4Mapped() const;
    // Same family and bytes; port and scope ignored.
    bool IsSameHost(const SockAddr& other) const;
    // A port, or an address other than the family's unspecified one.
    bool IsSpecified() const;
    // 127.0.0.1 exactly (not all of 127/8), or ::1.
    bool IsLoopback() const;
    bool IsIPv4LinkLocal() const;  // family 2 in 169.254/16
    bool IsIPv6LinkLocal() const;  // family 30 in fe80::/10
    bool IsLinkLocal() const;
    // IPv4 (or mapped) in 10/8, 192.168/16, 169.254/16, 172.16/12, 127/8;
    // IPv6 in fe80::/9 or ::1. Unique-local IPv6 (fc00::/7) is not private.
    bool IsPrivate() const;
    // Private, or in-process.
    bool IsLocal() const;
    // Whether a comma-separated list of "a.b.c.d", "a.b.c.d/prefix",
    // "a.b.c.d/mask" or IPv6 entries names this address; an empty list
    // names every address. Entries are not trimmed.
    bool IsInAddressList(std::string_view list) const;

    // Key order of every ordered set and map of addresses: family, then the
    // bytes, then the port (so IPv4 first, in-process, then IPv6); the scope
    // takes no part. Negative, 0 or positive.
    static int Compare(const SockAddr& a, const SockAddr& b);

    // ---- Masks ----

    // The first n bits set (IPv4-mapped for a family-2 address, n up to 32;
    // up to 128 otherwise); the none value for any other n.
    static SockAddr MaskFromPrefix(const SockAddr& a, int prefix);
    static SockAddr FullMask(const SockAddr& a);
    // a's bytes ANDed with the mask when both are IPv4 or both IPv6 (else
    // unchanged); port 0, a's family and scope.
    static SockAddr ApplyMask(const SockAddr& mask, const SockAddr& a);
    static SockAddr NetworkOf(const SockAddr& a, int prefix);
    static bool MatchesMasked(const SockAddr& a, const SockAddr& network, const SockAddr& mask);

    // ---- Texts ----

    // Dotted decimal for family 2, else the IPv6 text (mapped as ::ffff:a.b.c.d).
    std::string ToText() const;
    // "a.b.c.d:port" for family 2, else "[ipv6]:port".
    std::string ToTextWithPort() const;
    // "a.b.c.d", "a.b.c.d:port", an IPv6 text, or "[ipv6]" with an optional
    // ":port". Host names fail. On failure the result is the wildcard
    // (or, for a bad port only, the address with port 0) and *ok false.
    static SockAddr Parse(std::string_view text, bool* ok = nullptr);

    // ---- Compact byte forms ----

    // 4 bytes IPv4, 16 IPv6, 17 in-process (the family byte first); with the
    // port, 2 more big-endian. Returns the length, 0 for any other family.
    // `out` must hold kMaxCompactSize bytes.
    size_t ToCompact(uint8_t* out, bool withPort) const;
    // Writes the compact form after the vector's end; returns its length.
    size_t AppendCompact(ByteVector& out, bool withPort) const;
    // Reads a 4, 6, 16, 18, 17 or 19-byte form (17 and 19 carry the family
    // byte first; 16 and 18 are family 30 as they are). Any other length
    // gives family 0, and *ok (and the result) is true only for length 0.
    static SockAddr FromCompact(const uint8_t* bytes, size_t length, bool* ok = nullptr);
    static SockAddr FromCompact(const uint8_t* begin, const uint8_t* end, bool* ok = nullptr);

    // Same bytes, port and family; the scope is ignored.
    friend bool operator==(const SockAddr& a, const SockAddr& b);
    friend bool operator<(const SockAddr& a, const SockAddr& b) { return Compare(a, b) < 0; }
};

// Unsigned comparison of two bare sixteen-byte addresses.
int CompareAddressBytes(const uint8_t a[16], const uint8_t b[16]);
// 255.255.255.255 or 2 to 31 leading one bits (host order).
bool IsContiguousMask(uint32_t mask);
// The two host-order values agree on every bit of the mask.
bool SameIPv4Network(uint32_t a, uint32_t b, uint32_t mask);
// Decimal digits only (leading zeros allowed), the whole text, at most
// 65535. *ok false (and 0) otherwise.
uint16_t ParsePort(std::string_view text, bool* ok);
// The sixteen bytes and, when asked, the port big-endian; returns 16 or 18.
size_t WriteCompactBytes(const uint8_t bytes[16], uint16_t port, uint8_t* out, bool withPort);
