#include "util/net/SockAddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

void SetMappedIPv4(uint8_t* addr, uint32_t ipv4) {
    std::memcpy(addr, kMappedPrefix, sizeof(kMappedPrefix));
    addr[12] = static_cast<uint8_t>(ipv4 >> 24);
    addr[13] = static_cast<uint8_t>(ipv4 >> 16);
    addr[14] = static_cast<uint8_t>(ipv4 >> 8);
    addr[15] = static_cast<uint8_t>(ipv4);
}

uint8_t* PutPort(uint8_t* out, uint16_t port) {
    out[0] = static_cast<uint8_t>(port >> 8);
    out[1] = static_cast<uint8_t>(port);
    return out + 2;
}

}  // namespace

SockAddr SockAddr::FromIPv4(uint32_t ipv4, uint16_t port) {
    SockAddr a;
    SetMappedIPv4(a.addr, ipv4);
    a.port = port;
    a.family = kFamilyIPv4;
    return a;
}

SockAddr SockAddr::FromIPv6(const uint8_t bytes[16], uint16_t port, uint32_t scope) {
    SockAddr a;
    std::memcpy(a.addr, bytes, sizeof(a.addr));
    a.port = port;
    a.scope = scope;
    a.family = kFamilyIPv6;
    return a;
}

SockAddr SockAddr::MakeAny(uint8_t family) {
    if (family == kFamilyIPv4) return FromIPv4(0, 0);
    SockAddr a;
    a.family = family;
    return a;
}

bool SockAddr::FromLiteral(std::string_view host, uint16_t port, SockAddr* out) {
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        *out = FromIPv4(ntohl(v4.s_addr), port);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        *out = FromIPv6(v6.s6_addr, port);
        return true;
    }
    return false;
}

bool SockAddr::IsIPv4Mapped() const {
    return family == kFamilyIPv6 && std::memcmp(addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

void SockAddr::ToIPv4Form(SockAddr* out, const SockAddr& in) {
    if (in.IsIPv4Mapped() || in.family == kFamilyIPv4) {
        SockAddr r;
        std::memcpy(r.addr, kMappedPrefix, sizeof(kMappedPrefix));
        std::memcpy(r.addr + 12, in.addr + 12, 4);
        r.port = in.port;
        r.scope = in.family == kFamilyIPv4 ? in.scope : 0;
        r.family = kFamilyIPv4;
        *out = r;
        return;
    }
    *out = FromIPv4(0, 0);
}

uint32_t SockAddr::GetIPv4() const {
    SockAddr v4;
    ToIPv4Form(&v4, *this);
    return (uint32_t{v4.addr[12]} << 24) | (uint32_t{v4.addr[13]} << 16) | (uint32_t{v4.addr[14]} << 8) |
           uint32_t{v4.addr[15]};
}

size_t SockAddr::ToCompact(const SockAddr& a, uint8_t* out, bool withPort) {
    uint8_t* p = out;
    switch (a.family) {
        case kFamilyIPv4:
            std::memcpy(p, a.addr + 12, kCompactIPv4Size);
            p += kCompactIPv4Size;
            break;
        case kFamilyTaggedIPv6:
            *p++ = a.family;
            [[fallthrough]];
        case kFamilyIPv6:
            std::memcpy(p, a.addr, kCompactIPv6Size);
            p += kCompactIPv6Size;
            break;
        default:
            return 0;
    }
    if (withPort) p = PutPort(p, a.port);
    return static_cast<size_t>(p - out);
}

bool operator==(const SockAddr& a, const SockAddr& b) {
    return a.family == b.family && a.port == b.port && a.scope == b.scope &&
           std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}
