/*
 * Builds, reads and prints the 28-byte peer address and translates it to and from the system's
 * socket addresses. Port and IPv4 address stay in network order inside bytes, so the accessors
 * swap on the way in and out while the system conversions copy them unchanged. Family numbers are
 * translated rather than copied, because AF_INET6 differs between platforms while the 30 used here
 * is fixed.
 */
#include "net/utp3/SockAddr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace Utp3 {

SockAddr::SockAddr(uint32_t ipv4Host, uint16_t portHost) {
    bytes[1] = kFamilyIpv4;
    const uint16_t port = htons(portHost);
    const uint32_t address = htonl(ipv4Host);
    std::memcpy(bytes + 2, &port, 2);
    std::memcpy(bytes + 4, &address, 4);
}

uint16_t SockAddr::port() const {
    uint16_t port;
    std::memcpy(&port, bytes + 2, 2);
    return ntohs(port);
}

// Doesn't check the family: for an IPv6 address these bytes are the flow information.
uint32_t SockAddr::ipv4() const {
    uint32_t address;
    std::memcpy(&address, bytes + 4, 4);
    return ntohl(address);
}

bool SockAddr::SetFrom(const void* address, size_t length) {
    if (address == nullptr || length < 2) return false;
    const uint8_t family = static_cast<const uint8_t*>(address)[1];
    if (family != kFamilyIpv4 && family != kFamilyIpv6) return false;
    // Clearing first leaves zeros behind a short input, such as 16 bytes of IPv4; input beyond 28
    // bytes is cut off. The source must not be this object's own bytes.
    std::memset(bytes, 0, kSize);
    std::memcpy(bytes, address, length < kSize ? length : kSize);
    return true;
}

void SockAddr::SetPort(uint16_t portHost) {
    if (family() != kFamilyIpv4 && family() != kFamilyIpv6) return;
    const uint16_t port = htons(portHost);
    std::memcpy(bytes + 2, &port, 2);
}

std::string SockAddr::ToString() const {
    char text[INET6_ADDRSTRLEN + 16];
    char address[INET6_ADDRSTRLEN] = "";
    if (isIpv4()) {
        inet_ntop(AF_INET, bytes + 4, address, sizeof address);
        std::snprintf(text, sizeof text, "%s:%u", address, unsigned(port()));
    } else if (isIpv6()) {
        inet_ntop(AF_INET6, bytes + 8, address, sizeof address);
        std::snprintf(text, sizeof text, "[%s]:%u", address, unsigned(port()));
    } else {
        return "none";
    }
    return text;
}

bool FromSystemAddress(const sockaddr* address, socklen_t length, SockAddr& out) {
    if (address == nullptr) return false;
    // A length too short for the family is refused too, before the cast could read past the end.
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        SockAddr result;
        result.bytes[0] = sizeof(sockaddr_in);
        result.bytes[1] = SockAddr::kFamilyIpv4;
        std::memcpy(result.bytes + 2, &in->sin_port, 2);
        std::memcpy(result.bytes + 4, &in->sin_addr, 4);
        out = result;
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        SockAddr result;
        result.bytes[0] = SockAddr::kSize;
        result.bytes[1] = SockAddr::kFamilyIpv6;
        std::memcpy(result.bytes + 2, &in6->sin6_port, 2);
        std::memcpy(result.bytes + 4, &in6->sin6_flowinfo, 4);
        std::memcpy(result.bytes + 8, &in6->sin6_addr, 16);
        std::memcpy(result.bytes + 24, &in6->sin6_scope_id, 4);
        out = result;
        return true;
    }
    return false;
}

// out is cleared in each case, even when the answer is 0.
socklen_t ToSystemAddress(const SockAddr& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.isIpv4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, address.bytes + 2, 2);
        std::memcpy(&in->sin_addr, address.bytes + 4, 4);
        return sizeof(sockaddr_in);
    }
    if (address.isIpv6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, address.bytes + 2, 2);
        std::memcpy(&in6->sin6_flowinfo, address.bytes + 4, 4);
        std::memcpy(&in6->sin6_addr, address.bytes + 8, 16);
        std::memcpy(&in6->sin6_scope_id, address.bytes + 24, 4);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

}  // namespace Utp3
