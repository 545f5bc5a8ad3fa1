#pragma once
// Server lists of one service (trackers, relays, mobile push proxies),
// grouped per server in a stable order, and the rules that pick one group
// for a key, so that every agent picks the same server for the same folder.
//
// Threads: plain values; any thread may build and read them. The folder
// configuration owns its lists and replaces them under its own rules.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/memory/ByteVector.h"
#include "util/net/ConfigAddress.h"

class BencodedList;

struct ServiceServerGroup {
    // Host-order IPv4 of the first configured address (0 for a host name).
    uint32_t keyAddress = 0;
    // The port of that address.
    uint16_t keyPort = 0;
    // Sorted by their text form.
    std::vector<ConfigAddress> addresses;
    // Copied with the group; 0 when built here.
    uint64_t word = 0;
    // SHA-1 of the key address in network order (20 bytes).
    ByteVector digest;

    // The process-wide empty group: nothing to choose from.
    static const ServiceServerGroup& Empty();
    bool IsEmpty() const { return addresses.empty(); }
};

using ServiceServerGroups = std::vector<ServiceServerGroup>;

// One group per non-empty list, ordered by key address.
ServiceServerGroups BuildServiceServerGroups(const std::vector<std::vector<ConfigAddress>>& addressLists);

// consistent: the group whose digest lies nearest to the key's SHA-1, so a
// new group takes over only the keys nearest to it; otherwise the lowest
// hash of key, address and port (rendezvous).
const ServiceServerGroup& SelectServiceServerGroup(const ServiceServerGroups& groups, const uint8_t* key,
                                                   size_t length, bool consistent);
// Selects by the byte-wise XOR of a and b (both of `length` bytes).
const ServiceServerGroup& SelectServiceServerGroupByXor(const ServiceServerGroups& groups, const uint8_t* a,
                                                        const uint8_t* b, size_t length, bool consistent);
// The group at (w1 XOR w2) modulo the count, w taken from each address's
// IPv4 part and port.
const ServiceServerGroup& SelectServiceServerGroupByAddresses(const ServiceServerGroups& groups,
                                                              const SockAddr& address1, const SockAddr& address2);
// True when some group holds the address (bytes, port and family).
bool ServiceServerGroupsContain(const ServiceServerGroups& groups, const SockAddr& address);
// One dictionary per group: "addrs", the group's address texts.
void WriteServiceServerGroups(const ServiceServerGroups& groups, BencodedList& writer);
