/*
 * Answers where this machine sits on the LAN by asking the configured binding first and scanning
 * the getifaddrs list only when that yields no address. GetLocalAddress is the core: the
 * any-family, IPv4 and gateway functions build on it, so a binding steers them too. No result is
 * kept here, so two calls in a row may see different interface states.
 */
#include "net/util/LocalAddresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "net/util/InterfaceBindings.h"
#include "util/net/SockAddr.h"

namespace {

constexpr uint32_t kDefaultNetmask = 0xFFFFFF00;
constexpr uint32_t kGatewayHostBit = 1;

// The names of wired, wireless, bonded and bridged LAN devices.
bool IsLanInterfaceName(std::string_view name) {
    // Only the start of the name is compared, so "en" also covers "enp3s0" and "wl" covers
    // "wlan0". The loopback "lo" and a tunnel such as "tun0" match no prefix and are passed over.
    // A name shorter than a prefix simply fails to match, because substr stops at the end.
    for (const std::string_view prefix : {"en", "eth", "wl", "bond", "bridge", "br"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// Every value but the IPv4 family counts as IPv6, so 0 does not mean "any family" here.
uint8_t NativeFamily(uint8_t family) { return family == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6; }

}  // namespace

SockAddr GetLocalAddress(uint8_t family) {
    const SockAddr bound = GetBindAddress(family);
    if (!!(bound).IsSpecified()) return bound;
    ifaddrs* entries = nullptr;
    if (::getifaddrs(&entries) != 0) return SockAddr::MakeAny(true);
    SockAddr found = SockAddr::MakeAny(true);
    for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if (entry->ifa_addr->sa_family != NativeFamily(family) || !IsLanInterfaceName(entry->ifa_name)) continue;
        found = SockAddr::FromNative(entry->ifa_addr);
        break;
    }
    ::freeifaddrs(entries);
    return found;
}

SockAddr GetLocalBindAddress() {
    const SockAddr v4 = GetBindAddress(SockAddr::kFamilyIPv4);
    // The IPv6 result is returned even when it is unspecified, so a caller still has to test it.
    return !(v4).IsSpecified() ? GetBindAddress(SockAddr::kFamilyIPv6) : v4;
}

SockAddr GetLocalAddressAnyFamily() {
    const SockAddr v4 = GetLocalAddress(SockAddr::kFamilyIPv4);
    return !(v4).IsSpecified() ? GetLocalAddress(SockAddr::kFamilyIPv6) : v4;
}

uint32_t GetLocalIPv4() {
    const SockAddr local = GetLocalAddress(SockAddr::kFamilyIPv4);
    return local.family == SockAddr::kFamilyIPv4 || local.IsV4Mapped() ? local.GetIPv4() : 0;
}

uint32_t GetNetmaskOfIPv4(uint32_t ipv4) {
    if (ipv4 == 0) ipv4 = GetLocalIPv4();
    ifaddrs* entries = nullptr;
    if (::getifaddrs(&entries) != 0) return kDefaultNetmask;
    // Stays at the default when no entry carries the address, for example when it belongs to
    // another machine.
    uint32_t netmask = kDefaultNetmask;
    const SockAddr wanted = SockAddr::FromIPv4(ipv4, 0);
    for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (SockAddr::FromNative(entry->ifa_addr) != wanted) continue;
        // The kernel may leave the netmask's family unset.
        sockaddr_in mask{};
        std::memcpy(&mask, entry->ifa_netmask, sizeof(mask));
        mask.sin_family = AF_INET;
        netmask = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&mask)).GetIPv4();
        break;
    }
    ::freeifaddrs(entries);
    return netmask;
}

uint32_t GuessGatewayIPv4() {
    const uint32_t local = GetLocalIPv4();
    return (local & GetNetmaskOfIPv4(local)) | kGatewayHostBit;
}

// Takes the entries of all interfaces, loopback included, and ignores the binding. What out
// already holds is kept, and a failed read leaves it untouched.
bool GetInterfaceAddresses(uint8_t family, std::vector<SockAddr>* out) {
    ifaddrs* entries = nullptr;
    if (::getifaddrs(&entries) != 0) return false;
    for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == NativeFamily(family))
            out->push_back(SockAddr::FromNative(entry->ifa_addr));
    ::freeifaddrs(entries);
    return true;
}

// Success shows that the system offers IPv6 sockets, not that an interface has an IPv6 address or
// a route.
bool IsIPv6Installed() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
