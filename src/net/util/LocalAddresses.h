#pragma once
// This machine's address on the local network, its netmask and the probable
// gateway: from the bindings when they yield an address, else from the
// addresses of the machine's LAN interfaces (names beginning "en", "eth",
// "wl", "bond", "bridge" or "br").
//
// Threads: every function reads the system afresh and may run on any
// thread; the bindings are read through their published copy.

#include <cstdint>
#include <vector>

#include "util/net/SockAddr.h"

// The bind address of the family when it is set, else the first address of
// the family on a LAN interface (system order); the wildcard when none.
SockAddr GetLocalAddress(uint8_t family);
// The IPv4 bind address when it is set, else the IPv6 one.
SockAddr GetLocalBindAddress();
// GetLocalAddress for IPv4 when it is set, else for IPv6.
SockAddr GetLocalAddressAnyFamily();
// Host order; 0 when there is none.
uint32_t GetLocalIPv4();
// Host order; 0 means GetLocalIPv4. 255.255.255.0 when nothing is known.
uint32_t GetNetmaskOfIPv4(uint32_t ipv4);
// The local IPv4 network with its lowest bit set (192.168.1.1 on .37/24).
uint32_t GuessGatewayIPv4();
// Appends every system address of the family; false when the system list
// cannot be read.
bool GetInterfaceAddresses(uint8_t family, std::vector<SockAddr>* out);
// Whether an IPv6 socket can be made.
bool IsIPv6Installed();
