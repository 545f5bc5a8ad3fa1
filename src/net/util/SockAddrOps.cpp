/*
 * Converts addresses between text, system structures and SockAddr, and orders, classifies and
 * masks them. An IPv4 value sits in the last four of the sixteen bytes, and the family decides how
 * the bytes are read. For subnet tests, MaskFromPrefix or FullMask supplies the mask, ApplyMask
 * clears the host bits, and MatchesMasked compares the outcome with a network that was masked
 * beforehand. Failures come back as values: family 0, or a false ok from Parse.
 */
#include "net/util/SockAddrOps.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint32_t kMaxPortValue = 65535;

bool IsMappedBytes(const uint8_t* bytes) { return std::memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0; }

// Exactly four decimal parts 0-255 separated by "."; leading zeros allowed.
bool ParseDottedIPv4(std::string_view text, uint32_t* out) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            // Checking after each digit keeps the part small, so a long run of digits cannot
            // overflow. Parts are decimal even with leading zeros: "010" is 10, not 8.
            if (part > 255) return false;
            ++i;
            ++digits;
        }
        if (digits == 0) return false;
        value = (value << 8) | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *out = value;
    return true;
}

bool ParsePortText(std::string_view text, uint16_t* port) {
    if (text.empty()) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested per digit, so value is at most 65535 before the next multiplication and cannot
        // wrap. "65535" passes, "65536" fails, and port is written only on success.
        if (value > kMaxPortValue) return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// IPv6 text, a "%scope" suffix dropped; normalised to family 2 when mapped.
bool ParseIPv6Text(std::string_view text, SockAddr* out) {
    const size_t percent = text.find('%');
    // inet_pton needs a terminated string, which a string_view does not promise. Without a "%" the
    // whole text is copied.
    const std::string bare(text.substr(0, percent));
    in6_addr v6{};
    if (bare.empty() || inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
    *out = SockAddr::FromIPv6(v6.s6_addr, 0);
    if (IsMappedBytes(out->addr)) out->family = SockAddr::kFamilyIPv4;
    return true;
}

}  // namespace

namespace SockAddrOps {

SockAddr MakeAny() {
    SockAddr a;
    a.family = SockAddr::kFamilyIPv6;
    return a;
}

SockAddr MakeNone() { return SockAddr{}; }

bool IsWildcard(const SockAddr& a) {
    // Mapped IPv4 bytes contain the two 0xFF bytes of the prefix, so the byte loop below would not
    // recognise 0.0.0.0.
    if (a.family == SockAddr::kFamilyIPv4) return a.GetIPv4() == 0;
    for (const uint8_t byte : a.addr)
        if (byte != 0) return false;
    return true;
}

SockAddr Parse(std::string_view text, bool* ok) {
    SockAddr result = MakeAny();
    bool good = false;
    // Reads good by reference at the moment of the call, so each path must set good before it
    // calls finish.
    const auto finish = [&](const SockAddr& value) {
        if (ok) *ok = good;
        return value;
    };
    if (text.empty()) return finish(result);
    if (text[0] == '[') {
        const size_t close = text.rfind(']');
        SockAddr parsed;
        if (close == std::string_view::npos || !ParseIPv6Text(text.substr(1, close - 1), &parsed))
            return finish(result);
        result = parsed;
        good = true;
        // In "[::1]:80" the bracket closes at index 4, the colon is at 5 and the port text starts
        // at 6. A bad port turns good back to false but keeps the parsed address.
        if (close + 1 < text.size() && text[close + 1] == ':') {
            uint16_t port = 0;
            good = ParsePortText(text.substr(close + 2), &port);
            if (good) result.port = port;
        }
        return finish(result);
    }
    const size_t first = text.find(':');
    if (first == std::string_view::npos) {
        uint32_t ipv4 = 0;
        if (!ParseDottedIPv4(text, &ipv4)) return finish(result);
        good = true;
        return finish(SockAddr::FromIPv4(ipv4, 0));
    }
    // Exactly one colon can only separate an IPv4 address from its port, since bare IPv6 text has
    // at least two; "::1" has them at 0 and 1 and goes on to the IPv6 parser.
    if (first == text.rfind(':')) {
        uint32_t ipv4 = 0;
        if (!ParseDottedIPv4(text.substr(0, first), &ipv4)) return finish(result);
        uint16_t port = 0;
        good = ParsePortText(text.substr(first + 1), &port);
        return finish(SockAddr::FromIPv4(ipv4, good ? port : 0));
    }
    SockAddr parsed;
    if (!ParseIPv6Text(text, &parsed)) return finish(result);
    good = true;
    return finish(parsed);
}

SockAddr FromNative(const sockaddr* native) {
    if (native == nullptr) return MakeNone();
    if (native->sa_family == AF_INET) {
        // Copied out rather than cast, which avoids alignment and aliasing trouble with the
        // generic pointer.
        sockaddr_in sin;
        std::memcpy(&sin, native, sizeof(sin));
        return SockAddr::FromIPv4(ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port));
    }
    if (native->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, native, sizeof(sin6));
        return SockAddr::FromIPv6(sin6.sin6_addr.s6_addr, ntohs(sin6.sin6_port), sin6.sin6_scope_id);
    }
    return MakeNone();
}

// Gives 0 exactly when Equal is true, so a map ordered by it treats the same addresses as
// duplicates.
int Compare(const SockAddr& a, const SockAddr& b) {
    if (a.family != b.family) return a.family < b.family ? -1 : 1;
    const int bytes = std::memcmp(a.addr, b.addr, sizeof(a.addr));
    if (bytes != 0) return bytes < 0 ? -1 : 1;
    if (a.port != b.port) return a.port < b.port ? -1 : 1;
    return 0;
}

bool Equal(const SockAddr& a, const SockAddr& b) {
    return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

bool IsLoopback(const SockAddr& a) {
    if (a.family == SockAddr::kFamilyIPv4 || a.IsIPv4Mapped()) return a.GetIPv4() == 0x7F000001;
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.addr, kLoopback6, sizeof(kLoopback6)) == 0;
}

bool IsPrivate(const SockAddr& a) {
    if (a.family == SockAddr::kFamilyIPv4 || a.IsIPv4Mapped()) {
        struct Range {
            uint32_t base;
            uint32_t prefix;
        };
        static constexpr Range kRanges[] = {
            {0x0A000000, 8}, {0xC0A80000, 16}, {0xA9FE0000, 16}, {0xAC100000, 12}, {0x7F000000, 8}};
        const uint32_t ipv4 = a.GetIPv4();
        for (const Range& range : kRanges) {
            const uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
            if ((ipv4 & mask) == range.base) return true;
        }
        return false;
    }
    if (a.family != SockAddr::kFamilyIPv6) return false;
    // Tests nine bits, so fe80:: and fec0:: both pass.
    if (a.addr[0] == 0xFE && (a.addr[1] & 0x80) != 0) return true;
    return IsLoopback(a);
}

bool IsLocal(const SockAddr& a) { return a.family == SockAddr::kFamilyTaggedIPv6 || IsPrivate(a); }

SockAddr MaskFromPrefix(const SockAddr& a, uint32_t n) {
    const bool v4 = a.family == SockAddr::kFamilyIPv4;
    // Refusing 0 also keeps the IPv4 shift below 32 bits, where it is defined.
    if (n < 1 || n > (v4 ? 32u : 128u)) return MakeNone();
    if (v4) return SockAddr::FromIPv4(~uint32_t{0} << (32 - n), 0);
    SockAddr mask;
    mask.family = SockAddr::kFamilyIPv6;
    // Bits are set from the highest of each byte: n = 10 gives FF C0 followed by zeros.
    for (uint32_t bit = 0; bit < n; ++bit) mask.addr[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    return mask;
}

SockAddr FullMask(const SockAddr& a) {
    if (a.family == SockAddr::kFamilyIPv4) return SockAddr::FromIPv4(~uint32_t{0}, 0);
    SockAddr mask;
    std::memset(mask.addr, 0xFF, sizeof(mask.addr));
    mask.family = SockAddr::kFamilyIPv6;
    return mask;
}

SockAddr ApplyMask(const SockAddr& mask, const SockAddr& a) {
    SockAddr out = a;
    out.port = 0;
    if (mask.family == a.family) {
        // IPv4 is masked in bytes 12 to 15 only, so the bytes before them survive whatever the
        // mask holds there. When the families differ, the address keeps all its bytes.
        const size_t from = a.family == SockAddr::kFamilyIPv4 ? 12 : 0;
        if (a.family == SockAddr::kFamilyIPv4 || a.family == SockAddr::kFamilyIPv6)
            for (size_t i = from; i < sizeof(out.addr); ++i) out.addr[i] &= mask.addr[i];
    }
    return out;
}

bool MatchesMasked(const SockAddr& a, const SockAddr& network, const SockAddr& mask) {
    if (a.family != network.family) return false;
    const SockAddr masked = ApplyMask(mask, a);
    return std::memcmp(masked.addr, network.addr, sizeof(masked.addr)) == 0;
}

}  // namespace SockAddrOps
