/*
 * Converts peer addresses between the socket API's structures and one 16-byte form with a
 * host-order port. The constructor maps both families into that layout, so equality needs only the
 * port and a byte comparison. IsV4 then picks the family that ToSockaddr and ToString produce.
 */
#include "net/utp/UtpPackedAddr.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

UtpPackedAddr::UtpPackedAddr(const sockaddr* address, socklen_t length) {
    if (!address)
        return;
    // The length is checked before the copy, so a short address is not read past its end and the
    // member defaults stay in place.
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        // Bytes 0 to 11 already hold the mapped prefix from the member initialiser.
        std::memcpy(bytes + 12, &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
    } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        std::memcpy(bytes, &v6.sin6_addr, 16);
        port = ntohs(v6.sin6_port);
    }
}

bool UtpPackedAddr::IsV4() const { return std::memcmp(bytes, kV4MappedPrefix, 12) == 0; }

socklen_t UtpPackedAddr::ToSockaddr(sockaddr_storage* out) const {
    std::memset(out, 0, sizeof *out);
    if (IsV4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, bytes + 12, 4);
        std::memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, bytes, 16);
    std::memcpy(out, &v6, sizeof v6);
    return sizeof v6;
}

std::string UtpPackedAddr::ToString() const {
    char text[INET6_ADDRSTRLEN + 16];
    char host[INET6_ADDRSTRLEN] = "";
    if (IsV4()) {
        inet_ntop(AF_INET, bytes + 12, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, unsigned(port));
    } else {
        inet_ntop(AF_INET6, bytes, host, sizeof host);
        std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned(port));
    }
    return text;
}

bool UtpPackedAddr::operator==(const UtpPackedAddr& other) const {
    return port == other.port && std::memcmp(bytes, other.bytes, 16) == 0;
}
