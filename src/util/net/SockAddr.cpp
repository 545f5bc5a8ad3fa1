/*
 * Converts socket addresses between text, native sockaddr structures, compact byte strings and one
 * 16-byte in-memory form, and compares, classifies and masks them. An IPv4 address lies in the
 * last four bytes behind the ::ffff prefix, so the family field, not the bytes, tells it from an
 * IPv6 address that maps it. Ports are held in host order and swapped on the way to and from
 * native and compact forms. The scope id survives the native conversions, but text, compact forms
 * and comparisons leave it out.
 */
#include "util/net/SockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "util/codec/ByteOrder.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kZero16[16] = {};

constexpr uint32_t kIPv4Loopback = 0x7F000001;  // 127.0.0.1

struct IPv4Range {
    uint32_t base;
    uint32_t mask;
};
// Tested in this order.
constexpr IPv4Range kPrivateRanges[] = {
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
    {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0x7F000000, 0xFF000000},  // 127.0.0.0/8
};
// Taken by index, so reordering kPrivateRanges would silently change what counts as IPv4
// link-local.
constexpr IPv4Range kIPv4LinkLocal = kPrivateRanges[2];

void SetMappedIPv4(uint8_t* addr, uint32_t ipv4) {
    std::memcpy(addr, kMappedPrefix, sizeof(kMappedPrefix));
    ByteOrder::StoreBE32(addr + 12, ipv4);
}

bool HasMappedPrefix(const uint8_t* addr) { return std::memcmp(addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0; }

// An IPv6 text (a "%scope" suffix accepted and dropped); IPv4 texts fail.
bool ReadIPv6(std::string_view text, uint8_t out[16]) {
    bool ok = false;
    const SockAddr a = ParseIpAddress(text.data(), text.size(), &ok);
    if (!ok || a.family != SockAddr::kFamilyIPv6) return false;
    std::memcpy(out, a.addr, 16);
    return true;
}

// Decimal digits only, at least one; false above `max`.
bool ReadDecimal(std::string_view text, uint32_t max, uint32_t* out) {
    // Without this test the loop would accept an empty text as 0. On failure `out` keeps its old
    // value.
    if (text.empty()) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
        if (value > max) return false;  // also keeps the arithmetic from overflowing
    }
    *out = value;
    return true;
}

bool InIPv4Range(uint32_t ipv4, const IPv4Range& range) { return SameIPv4Network(ipv4, range.base, range.mask); }

// One entry of an address list.
bool MatchesListEntry(const SockAddr& a, std::string_view entry) {
    const size_t slash = entry.find('/');
    const std::string_view host = entry.substr(0, slash);
    bool ok = false;
    const uint32_t ipv4 = ParseIPv4(host.data(), host.size(), &ok);
    if (ok) {
        if (a.family != SockAddr::kFamilyIPv4 || ipv4 == 0) return false;
        uint32_t mask = 0xFFFFFFFF;
        if (slash != std::string_view::npos) {
            const std::string_view maskText = entry.substr(slash + 1);
            bool dotted = false;
            const uint32_t maskValue = ParseIPv4(maskText.data(), maskText.size(), &dotted);
            if (dotted) {
                if (!IsContiguousMask(maskValue)) return false;
                mask = maskValue;
            } else {
                // A prefix of 32 is refused: an address written alone matches exactly.
                uint32_t prefix = 0;
                if (!ReadDecimal(maskText, 31, &prefix) || prefix == 0) return false;
                // The prefix is 1 to 31 here, which keeps the shift below 32; shifting a 32-bit
                // value by 32 is undefined. A prefix of 24 gives 0xFFFFFF00.
                mask = ~uint32_t{0} << (32 - prefix);
            }
        }
        return SameIPv4Network(a.GetIPv4(), ipv4, mask);
    }
    if (a.family != SockAddr::kFamilyIPv6) return false;
    uint8_t bytes[16];
    return ReadIPv6(host, bytes) && std::memcmp(bytes, a.addr, 16) == 0;
}

}  // namespace

// ---- Construction and conversion ----

SockAddr SockAddr::MakeAny(bool ipv6) {
    if (!ipv6) return FromIPv4(0, 0);
    SockAddr a;
    a.family = kFamilyIPv6;
    return a;
}

SockAddr SockAddr::MakeNone() {
    // The address bytes stay those of a wildcard, so only the family distinguishes this value from
    // MakeAny.
    SockAddr a = MakeAny(kIPv6Available);
    a.family = kFamilyNone;
    return a;
}

SockAddr SockAddr::FromIPv4(uint32_t ipv4, uint16_t port) {
    SockAddr a;
    SetMappedIPv4(a.addr, ipv4);
    a.port = port;
    a.family = kFamilyIPv4;
    return a;
}

// Mapped bytes become family IPv4 here, unlike in FromNative and FromCompact, which keep them as
// IPv6.
SockAddr SockAddr::FromBytes(const uint8_t bytes[16], uint16_t port) {
    SockAddr a;
    std::memcpy(a.addr, bytes, sizeof(a.addr));
    a.port = port;
    a.family = HasMappedPrefix(a.addr) ? kFamilyIPv4 : kFamilyIPv6;
    return a;
}

SockAddr SockAddr::FromNative(const sockaddr* native) {
    if (native == nullptr) return MakeNone();
    if (native->sa_family == AF_INET) {
        sockaddr_in in;
        // Copying into a local structure avoids reading through a pointer that may be misaligned
        // or of another type. The caller's buffer must hold the full structure for its sa_family.
        std::memcpy(&in, native, sizeof(in));
        return FromIPv4(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
    }
    if (native->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, native, sizeof(in6));
        SockAddr a;
        std::memcpy(a.addr, in6.sin6_addr.s6_addr, sizeof(a.addr));
        a.port = ntohs(in6.sin6_port);
        a.scope = in6.sin6_scope_id;
        // The family stays IPv6 even for ::ffff:a.b.c.d, so ToNative gives back a sockaddr_in6,
        // the form an IPv6 socket expects.
        a.family = kFamilyIPv6;
        return a;
    }
    return MakeNone();
}

// Returns the length to pass to the socket call. Families without a native form give 0 and leave
// `out` all zero.
uint32_t SockAddr::ToNative(sockaddr_storage* out) const {
    std::memset(out, 0, sizeof(*out));
    if (family == kFamilyIPv4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(GetIPv4());
        std::memcpy(out, &in, sizeof(in));
        return sizeof(in);
    }
    if (family == kFamilyIPv6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(in6.sin6_addr.s6_addr, addr, sizeof(addr));
        in6.sin6_scope_id = scope;
        std::memcpy(out, &in6, sizeof(in6));
        return sizeof(in6);
    }
    return 0;
}

SockAddr SockAddr::WildcardFor(const SockAddr& a) {
    // An IPv6 address needs the IPv6 wildcard regardless; other families, IPv4 included, get it
    // only where kIPv6Available is set.
    return a.family == kFamilyIPv6 ? MakeAny(true) : MakeAny(kIPv6Available);
}

SockAddr SockAddr::ToIPv4() const {
    if (family != kFamilyIPv4 && !IsV4Mapped()) return FromIPv4(0, 0);
    return FromIPv4(GetIPv4(), port);
}

SockAddr SockAddr::ToV4MappedV6() const {
    SockAddr a = family == kFamilyIPv4 || IsV4Mapped() ? FromIPv4(GetIPv4(), port) : FromIPv4(0, 0);
    a.family = kFamilyIPv6;
    return a;
}

// Reads the last four bytes without looking at the family, so the result is an IPv4 address only
// for IPv4 or mapped addresses.
uint32_t SockAddr::GetIPv4() const { return ByteOrder::LoadBE32(addr + 12); }

// ---- Tests ----

bool SockAddr::IsV4Mapped() const { return family == kFamilyIPv6 && HasMappedPrefix(addr); }

bool SockAddr::IsSameHost(const SockAddr& other) const {
    return family == other.family && std::memcmp(addr, other.addr, sizeof(addr)) == 0;
}

bool SockAddr::IsSpecified() const {
    // A non-zero port is enough, even on a wildcard address.
    if (port != 0) return true;
    if (family == kFamilyIPv6) return std::memcmp(addr, kZero16, sizeof(addr)) != 0;
    // IPv4 must be tested by its last four bytes, because the FF FF of the mapped prefix would
    // make a 16-byte comparison with zero fail for 0.0.0.0.
    return GetIPv4() != 0;
}

bool SockAddr::IsLoopback() const {
    if (family == kFamilyIPv4 || IsV4Mapped()) return GetIPv4() == kIPv4Loopback;
    return std::memcmp(addr, kLoopback6, sizeof(addr)) == 0;
}

bool SockAddr::IsIPv4LinkLocal() const { return family == kFamilyIPv4 && InIPv4Range(GetIPv4(), kIPv4LinkLocal); }

// Tests the top ten bits, fe80::/10: a second byte of 0x80 to 0xBF passes, while fec0:: fails.
bool SockAddr::IsIPv6LinkLocal() const { return family == kFamilyIPv6 && addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80; }

bool SockAddr::IsLinkLocal() const { return IsIPv4LinkLocal() || IsIPv6LinkLocal(); }

bool SockAddr::IsPrivate() const {
    if (family == kFamilyIPv4 || IsV4Mapped()) {
        const uint32_t ipv4 = GetIPv4();
        for (const IPv4Range& range : kPrivateRanges)
            if (InIPv4Range(ipv4, range)) return true;
        return false;
    }
    if (family != kFamilyIPv6) return false;
    // fe80::/9 covers link-local and the old site-local addresses.
    return (addr[0] == 0xFE && (addr[1] & 0x80) != 0) || std::memcmp(addr, kLoopback6, sizeof(addr)) == 0;
}

bool SockAddr::IsLocal() const { return IsPrivate() || family == kFamilyInProc; }

bool SockAddr::IsInAddressList(std::string_view list) const {
    // An empty list places no restriction, so it matches every address.
    if (list.empty()) return true;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // For the last entry comma is npos, and the huge count that results is cut by substr to
        // the end of the list.
        if (MatchesListEntry(*this, list.substr(start, comma - start))) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// Orders by family, then address, then port. It gives 0 exactly when operator== holds, and the two
// must stay in step for sorted containers and lookups to agree.
int SockAddr::Compare(const SockAddr& a, const SockAddr& b) {
    if (a.family != b.family) return a.family < b.family ? -1 : 1;
    if (const int c = CompareAddressBytes(a.addr, b.addr)) return c;
    if (a.port != b.port) return a.port < b.port ? -1 : 1;
    return 0;
}

// ---- Masks ----

SockAddr SockAddr::MaskFromPrefix(const SockAddr& a, int prefix) {
    const bool ipv4 = a.family == kFamilyIPv4;
    // Prefix 0 is refused along with oversized ones, which also keeps the IPv4 shift below 32.
    if (prefix < 1 || prefix > (ipv4 ? 32 : 128)) return MakeNone();
    if (ipv4) return FromIPv4(~uint32_t{0} << (32 - prefix), 0);
    SockAddr mask = MakeAny(kIPv6Available);
    std::memset(mask.addr, 0, sizeof(mask.addr));
    const int full = prefix / 8;
    std::memset(mask.addr, 0xFF, size_t(full));
    // Sets the leading bits of the partly covered byte. Prefix 20 fills two bytes and then writes
    // 0xFF00 >> 4, cut to 0xF0. At 128 the remainder is 0, so nothing is written past the array.
    if (prefix % 8) mask.addr[full] = static_cast<uint8_t>(0xFF00 >> (prefix % 8));
    return mask;
}

SockAddr SockAddr::FullMask(const SockAddr& a) {
    if (a.family == kFamilyIPv4) return FromIPv4(0xFFFFFFFF, 0);
    SockAddr mask = MakeAny(kIPv6Available);
    std::memset(mask.addr, 0xFF, sizeof(mask.addr));
    return mask;
}

SockAddr SockAddr::ApplyMask(const SockAddr& mask, const SockAddr& a) {
    SockAddr out = a;
    out.port = 0;
    // A mask of another family leaves the address whole and clears just the port. NetworkOf
    // therefore returns the full IPv4 or IPv6 address when its prefix is out of range.
    if (mask.family != a.family) return out;
    if (a.family == kFamilyIPv6) {
        for (size_t i = 0; i < sizeof(out.addr); ++i) out.addr[i] &= mask.addr[i];
    } else if (a.family == kFamilyIPv4) {
        for (size_t i = 12; i < sizeof(out.addr); ++i) out.addr[i] &= mask.addr[i];
    }
    return out;
}

SockAddr SockAddr::NetworkOf(const SockAddr& a, int prefix) { return ApplyMask(MaskFromPrefix(a, prefix), a); }

bool SockAddr::MatchesMasked(const SockAddr& a, const SockAddr& network, const SockAddr& mask) {
    if (a.family != network.family) return false;
    return std::memcmp(ApplyMask(mask, a).addr, network.addr, sizeof(a.addr)) == 0;
}

// ---- Texts ----

std::string SockAddr::ToText() const {
    char text[INET6_ADDRSTRLEN];
    if (family == kFamilyIPv4) {
        ::inet_ntop(AF_INET, addr + 12, text, sizeof(text));
    } else if (::inet_ntop(AF_INET6, addr, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

std::string SockAddr::ToTextWithPort() const {
    std::string out;
    // The 8 extra characters cover two brackets, the colon and five port digits.
    out.reserve(INET6_ADDRSTRLEN + 8);
    if (family != kFamilyIPv4) out += '[';
    out += ToText();
    if (family != kFamilyIPv4) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

SockAddr SockAddr::Parse(std::string_view text, bool* ok) {
    // Text that cannot be read yields this wildcard with ok false, and so does an empty text.
    SockAddr result = MakeAny(kIPv6Available);
    bool good = false;
    uint8_t bytes[16];
    if (text.empty()) {
        // the wildcard
    } else if (text[0] == '[') {
        const size_t close = text.rfind(']');
        if (close != std::string_view::npos && ReadIPv6(text.substr(1, close - 1), bytes)) {
            result = FromBytes(bytes, 0);
            good = true;
            // The address stands even when the port is bad.
            if (close + 1 < text.size() && text[close + 1] == ':') result.port = ParsePort(text.substr(close + 2), &good);
        }
    } else if (const size_t colon = text.find(':'); colon == std::string_view::npos || colon == text.rfind(':')) {
        // At most one colon means IPv4 with an optional port. Two or more, as in ::1, mean a bare
        // IPv6 address, which can carry a port only in brackets.
        const std::string_view host = text.substr(0, colon);
        bool hostOk = false;
        const uint32_t ipv4 = ParseIPv4(host.data(), host.size(), &hostOk);
        if (hostOk) {
            result = FromIPv4(ipv4, 0);
            good = true;
            if (colon != std::string_view::npos) result.port = ParsePort(text.substr(colon + 1), &good);
        }
    } else if (ReadIPv6(text, bytes)) {
        result = FromBytes(bytes, 0);
        good = true;
    }
    if (ok) *ok = good;
    return result;
}

// ---- Compact byte forms ----

size_t SockAddr::ToCompact(uint8_t* out, bool withPort) const {
    // The length identifies the form: 4 or 6 bytes for IPv4, 16 or 18 for IPv6, 17 or 19 for
    // in-process addresses with their leading family byte. FromCompact depends on these sizes
    // staying distinct.
    switch (family) {
        case kFamilyIPv4: {
            std::memcpy(out, addr + 12, kCompactIPv4Size);
            if (withPort) ByteOrder::StoreBE16(out + kCompactIPv4Size, port);
            return kCompactIPv4Size + (withPort ? kCompactPortSize : 0);
        }
        case kFamilyInProc:
            out[0] = family;
            return 1 + WriteCompactBytes(addr, port, out + 1, withPort);
        case kFamilyIPv6:
            return WriteCompactBytes(addr, port, out, withPort);
        default:
            return 0;
    }
}

size_t SockAddr::AppendCompact(ByteVector& out, bool withPort) const {
    const size_t old = out.size();
    out.resize(old + kMaxCompactSize);
    // data() must be read after the resize, which may move the storage. The second resize then
    // drops the unused tail, or everything added when the family has no compact form.
    const size_t n = ToCompact(out.data() + old, withPort);
    out.resize(old + n);
    return n;
}

SockAddr SockAddr::FromCompact(const uint8_t* bytes, size_t length, bool* ok) {
    SockAddr a;
    a.family = kFamilyIPv6;
    if (length == 17 || length == 19) {
        // Once the family byte is removed, 17 and 19 become 16 and 18 and share the cases below.
        a.family = bytes[0];
        ++bytes;
        --length;
    }
    switch (length) {
        case 4:
        case 6: a = FromIPv4(ByteOrder::LoadBE32(bytes), length == 6 ? ByteOrder::LoadBE16(bytes + 4) : 0); break;
        case 16:
        case 18:
            std::memcpy(a.addr, bytes, sizeof(a.addr));
            if (length == 18) a.port = ByteOrder::LoadBE16(bytes + 16);
            break;
        default: {
            a = MakeNone();
            // Zero bytes are the valid form of a none address, matching what ToCompact writes for
            // it; other unexpected lengths fail.
            if (ok) *ok = length == 0;
            return a;
        }
    }
    if (ok) *ok = true;
    return a;
}

SockAddr SockAddr::FromCompact(const uint8_t* begin, const uint8_t* end, bool* ok) {
    // An end at or before begin counts as length 0.
    return FromCompact(begin, end > begin ? size_t(end - begin) : 0, ok);
}

bool operator==(const SockAddr& a, const SockAddr& b) {
    return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

// ---- Free helpers ----

int CompareAddressBytes(const uint8_t a[16], const uint8_t b[16]) {
    const int c = std::memcmp(a, b, 16);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool IsContiguousMask(uint32_t mask) {
    const uint32_t host = ~mask;
    return (host & (host + 1)) == 0 && std::popcount(mask) >= 2;
}

bool SameIPv4Network(uint32_t a, uint32_t b, uint32_t mask) { return ((a ^ b) & mask) == 0; }

uint16_t ParsePort(std::string_view text, bool* ok) {
    uint32_t value = 0;
    const bool good = ReadDecimal(text, 65535, &value);
    if (ok) *ok = good;
    // Port 0 is also a valid input, so only `ok` tells it from a failure.
    return good ? static_cast<uint16_t>(value) : 0;
}

size_t WriteCompactBytes(const uint8_t bytes[16], uint16_t port, uint8_t* out, bool withPort) {
    std::memcpy(out, bytes, 16);
    if (!withPort) return 16;
    ByteOrder::StoreBE16(out + 16, port);
    return 18;
}
