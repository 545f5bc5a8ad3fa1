/*
 * Turns the flat getifaddrs list, which has an entry per address, into one record per interface
 * name. ListNetworkInterfaces does the gathering: IP entries pass through the filters of
 * AddAddress, link-layer entries supply the hardware address, and sysfs tells the kind of device.
 * The lookups at the end each build a fresh list, walk it in map order and stop at the first hit,
 * so their answers follow name and address order rather than system order. Each lookup therefore
 * costs a full system read.
 */
#include "net/util/NetworkInterfaces.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/print/LogPrint.h"

namespace {

constexpr const char* kNoHardwareAddress = "00:00:00:00:00:00";

bool SysPathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct DeviceKind {
    bool wireless = false;
    bool mobile = false;
};

DeviceKind ReadDeviceKind(const std::string& name) {
    DeviceKind kind;
    // A name with a slash would leave the folder of network devices.
    if (name.find('/') != std::string::npos) return kind;
    const std::string base = "/sys/class/net/" + name;
    // Either entry is enough to mark the device as wireless; when the folder is missing, both
    // flags stay false.
    kind.wireless = SysPathExists(base + "/wireless") || SysPathExists(base + "/phy80211");
    if (FILE* f = std::fopen((base + "/uevent").c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f) != nullptr)
            if (std::strncmp(line, "DEVTYPE=wwan", 12) == 0) kind.mobile = true;
        std::fclose(f);
    }
    return kind;
}

bool IsFamilyOfInterest(uint8_t family) {
    return family == SockAddr::kFamilyIPv4 || family == SockAddr::kFamilyIPv6 ||
           family == SockAddr::kFamilyInProc;
}

// Family and port take no part, so addresses that differ only in these count as the same.
bool SameBytes(const SockAddr& a, const SockAddr& b) { return std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0; }

// The result points into the list, so the caller must keep the list alive while using it.
const NetworkInterface* FindByAddressBytes(const NetworkInterfaceList& list, const SockAddr& address) {
    for (const auto& [name, record] : list)
        for (const auto& [held, netmask] : record.addresses)
            if (SameBytes(held, address)) return &record;
    return nullptr;
}

}  // namespace

// The flags are exclusions that add up: one objection is enough to refuse the address. An address
// already held still gives true, although nothing is inserted.
bool NetworkInterface::AddAddress(const SockAddr& address, const SockAddr& netmask, uint32_t flags) {
    if (!IsFamilyOfInterest(address.family)) return false;
    if ((flags & kInterfaceNoLoopback) && (address).IsLoopback()) return false;
    const bool local = (address).IsLocal();
    if ((flags & kInterfaceNoLocal) && local) return false;
    if ((flags & kInterfaceOnlyLocal) && !local) return false;
    const bool v4 = address.family == SockAddr::kFamilyIPv4;
    if ((flags & kInterfaceNoIPv4) && v4) return false;
    // This drops whatever is not IPv4, in-process addresses included.
    if ((flags & kInterfaceNoIPv6) && !v4) return false;
    addresses.emplace(address, netmask);
    if (!(firstAddress).IsSpecified()) firstAddress = address;
    return true;
}

bool operator==(const NetworkInterface& a, const NetworkInterface& b) {
    if (a.name != b.name || a.hardwareAddress != b.hardwareAddress) return false;
    if (!(a.firstAddress == b.firstAddress) || a.addresses.size() != b.addresses.size()) return false;
    // Both maps are sorted and of equal size by now, so stepping through them together pairs equal
    // positions and j cannot run past its end.
    for (auto i = a.addresses.begin(), j = b.addresses.begin(); i != a.addresses.end(); ++i, ++j)
        if (!(i->first == j->first) || !(i->second == j->second)) return false;
    return true;
}

std::string NumericHostText(const sockaddr* address) {
    if (address == nullptr) return std::string();
    if (address->sa_family == AF_PACKET) {
        sockaddr_ll link;
        std::memcpy(&link, address, sizeof(link));
        // The reported length can exceed the eight bytes of sll_addr, as with 20-byte InfiniBand
        // addresses, so it is capped to keep the loop inside the array.
        const size_t length = std::min<size_t>(link.sll_halen, sizeof(link.sll_addr));
        std::string text;
        // Holds the longest piece, ":ff", and its terminator.
        char part[4];
        for (size_t i = 0; i < length; ++i) {
            std::snprintf(part, sizeof(part), i == 0 ? "%02x" : ":%02x", link.sll_addr[i]);
            text += part;
        }
        return text;
    }
    socklen_t size = 0;
    if (address->sa_family == AF_INET)
        size = sizeof(sockaddr_in);
    else if (address->sa_family == AF_INET6)
        size = sizeof(sockaddr_in6);
    else
        return std::string();
    char host[NI_MAXHOST];
    // The numeric flag avoids a name lookup, so the call does not wait on DNS.
    if (::getnameinfo(address, size, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
    std::string text(host);
    const size_t percent = text.find('%');
    // A link-local address may come back as "fe80::1%eth0"; the text keeps "fe80::1".
    if (percent != std::string::npos) text.resize(percent);
    return text;
}

NetworkInterfaceList ListNetworkInterfaces(uint32_t flags) {
    NetworkInterfaceList list;
    ifaddrs* entries = nullptr;
    if (::getifaddrs(&entries) != 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int error = errno;
        LogPrintMasked(LOG_NET, "failed to list network interfaces: %d (%s)", error, std::strerror(error));
        return list;
    }
    for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        auto found = list.find(entry->ifa_name);
        if (found == list.end()) {
            NetworkInterface record;
            record.name = entry->ifa_name;
            record.index = ::if_nametoindex(entry->ifa_name);
            const DeviceKind kind = ReadDeviceKind(record.name);
            record.wireless = kind.wireless;
            record.mobile = kind.mobile;
            // The key is copied from record.name before the move empties the record, since a pair
            // builds its first member before its second.
            found = list.emplace(record.name, std::move(record)).first;
        }
        NetworkInterface& record = found->second;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            const SockAddr address = SockAddr::FromNative(entry->ifa_addr);
            // Without a netmask from the system, the address stands for itself alone.
            SockAddr netmask = SockAddr::FullMask(address);
            if (entry->ifa_netmask != nullptr) {
                // The kernel leaves the family of some netmasks unset.
                sockaddr_storage mask{};
                std::memcpy(&mask, entry->ifa_netmask,
                            family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                mask.ss_family = static_cast<sa_family_t>(family);
                netmask = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&mask));
            }
            // The result is ignored on purpose of the record: an interface whose addresses are all
            // filtered out stays in the list with an empty map.
            record.AddAddress(address, netmask, flags);
        } else if (family == AF_PACKET) {
            record.hardwareAddress = NumericHostText(entry->ifa_addr);
        }
    }
    ::freeifaddrs(entries);
    return list;
}

uint32_t GetInterfaceIndexByAddress(const SockAddr& address) {
    // No filter is set, so loopback addresses can be found as well. The list must stay in a local
    // variable because record points into it.
    const NetworkInterfaceList list = ListNetworkInterfaces(0);
    const NetworkInterface* record = FindByAddressBytes(list, address);
    return record ? record->index : 0;
}

std::string GetInterfaceNameByAddress(const SockAddr& address) {
    const NetworkInterfaceList list = ListNetworkInterfaces(0);
    const NetworkInterface* record = FindByAddressBytes(list, address);
    return record ? record->name : std::string();
}

std::string GetMacAddressByAddress(const SockAddr& address) {
    // An interface that holds the address but had no link-layer entry gives an empty string; the
    // all-zero text is returned only when no interface holds it.
    for (const auto& [name, record] : ListNetworkInterfaces(kInterfaceNoLoopback))
        for (const auto& [held, netmask] : record.addresses)
            if (held == address) return record.hardwareAddress;
    return kNoHardwareAddress;
}

SockAddr GetFirstInterfaceAddress(uint8_t family) {
    for (const auto& [name, record] : ListNetworkInterfaces(kInterfaceNoLoopback | kInterfaceOnlyLocal)) {
        for (const auto& [held, netmask] : record.addresses)
            if (family == 0 || held.family == family) return held;
    }
    return SockAddr::MakeAny(true);
}
