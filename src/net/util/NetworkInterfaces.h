#pragma once
// The machine's network interfaces: one record per interface name with its
// addresses and netmasks, read from the system on every call, and the
// lookups on that list.
//
// Threads: every function reads the system afresh into its own copy and may
// run on any thread; nothing here is shared or locked.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>

#include "util/net/SockAddr.h"

// Filter flags of ListNetworkInterfaces and NetworkInterface::AddAddress.
enum NetworkInterfaceFilter : uint32_t {
    kInterfaceNoLoopback = 1,
    kInterfaceOnlyLocal = 2,
    kInterfaceNoLocal = 4,
    kInterfaceNoIPv4 = 8,
    kInterfaceNoIPv6 = 16,
};

// Address -> netmask, in SockAddr::Compare order of the addresses.
using InterfaceAddressMap = std::map<SockAddr, SockAddr, std::less<SockAddr>>;

struct NetworkInterface {
    std::string name;
    uint32_t index = 0;        // if_nametoindex; 0 when the system has none
    std::string hardwareAddress;  // "aa:bb:..", empty when the interface has none
    SockAddr firstAddress = SockAddr::MakeAny(true);
    InterfaceAddressMap addresses;
    bool wireless = false;  // IEEE 802.11
    bool mobile = false;    // a WWAN modem

    // False when the family or a filter flag leaves the address out; the
    // first netmask of an address stays.
    bool AddAddress(const SockAddr& address, const SockAddr& netmask, uint32_t flags);

    // Names, hardware addresses, first addresses and address maps.
    friend bool operator==(const NetworkInterface& a, const NetworkInterface& b);
};

// Name -> record, in byte order of the names.
using NetworkInterfaceList = std::map<std::string, NetworkInterface>;

// Every interface that has an address entry; empty (and logged) when the
// system list cannot be read.
NetworkInterfaceList ListNetworkInterfaces(uint32_t flags);

// Numeric text of an IPv4, IPv6 or link-layer address, cut at its first
// "%"; empty on failure or for another family.
std::string NumericHostText(const sockaddr* address);

// The first interface (name order) holding an address with these sixteen
// bytes: its index (0 when none) or its name (empty when none).
uint32_t GetInterfaceIndexByAddress(const SockAddr& address);
std::string GetInterfaceNameByAddress(const SockAddr& address);
// Hardware address of the first interface holding the address (loopback
// addresses left out); "00:00:00:00:00:00" when none.
std::string GetMacAddressByAddress(const SockAddr& address);
// Over the non-loopback local addresses: the first of the family (0: any)
// in name and address order; the wildcard when none.
SockAddr GetFirstInterfaceAddress(uint8_t family);
