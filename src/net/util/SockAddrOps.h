#pragma once
// Address operations the interface code needs beyond today's SockAddr:
// parsing, ordering, address classes and masks. Stand-in until SockAddr
// carries these operations itself; each function has its member's meaning.
//
// Threads: pure value functions, callable from any thread; no state.

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "util/net/SockAddr.h"

namespace SockAddrOps {

// "::" with family 30: the wildcard while IPv6 is available (always here).
SockAddr MakeAny();
// The wildcard's bytes with family 0: "no address".
SockAddr MakeNone();
// Family 2: the IPv4 value is 0; any other family: all sixteen bytes are 0.
bool IsWildcard(const SockAddr& a);

// A numeric address: dotted IPv4 with an optional ":port", bracketed IPv6
// with an optional ":port", or bare IPv6. IPv4-mapped bytes get family 2.
// On failure the result is the wildcard (or the address with a bad port)
// and ok is false.
SockAddr Parse(std::string_view text, bool* ok);
// From a system address (AF_INET/AF_INET6); family 0 for any other.
SockAddr FromNative(const sockaddr* native);

// Family, then the sixteen bytes, then the port; the scope takes no part.
int Compare(const SockAddr& a, const SockAddr& b);
struct Less {
    bool operator()(const SockAddr& a, const SockAddr& b) const { return Compare(a, b) < 0; }
};
// Same bytes, port and family; the scope is ignored.
bool Equal(const SockAddr& a, const SockAddr& b);

// 127.0.0.1 exactly (also mapped), or ::1.
bool IsLoopback(const SockAddr& a);
// 10/8, 192.168/16, 169.254/16, 172.16/12, 127/8; fe80::/9 and ::1.
bool IsPrivate(const SockAddr& a);
// Private, or an in-process endpoint (family 6).
bool IsLocal(const SockAddr& a);

// n leading one bits in the family of a (1..32 for IPv4, 1..128 otherwise);
// MakeNone for any other n.
SockAddr MaskFromPrefix(const SockAddr& a, uint32_t n);
// Every bit of a's family set.
SockAddr FullMask(const SockAddr& a);
// a with its bytes ANDed with the mask when both share a family; port 0.
SockAddr ApplyMask(const SockAddr& mask, const SockAddr& a);
// a's family is the network's and a, masked, has the network's bytes.
bool MatchesMasked(const SockAddr& a, const SockAddr& network, const SockAddr& mask);

}  // namespace SockAddrOps
