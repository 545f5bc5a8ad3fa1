/*
 * Turns a transport and its locality into a number, and orders two tunnels by that number first,
 * then by interface priority, then by initiator id.
 */
#include "net/ConnectionOrder.h"

#include "events/PeerID.h"
#include "util/print/LogPrint.h"

int GetConnectionOrder(TRANSPORT transport, bool local, bool preferUtp2Lan) {
    switch (transport) {
    case PROXY:
    case PROXY_UTP3:
        return 1;
    case TCP:
        return local ? 8 : 2;
    case uTP:
        return local ? 7 : 3;
    case uTP2:
        // With the preference a local uTP2 gets 9 and beats TCP at 8; without it, 6 falls below
        // uTP at 7.
        return local ? (preferUtp2Lan ? 9 : 6) : 4;
    case uTP3:
        return local ? 10 : 5;
    case INPROC:
        // In-process endpoints are always local.
        if (!local) AssertFailed(QS_ASSERT_SOURCE("net/ConnectionOrder"), 61, kAssertCode);
        return 11;
    default:
        return 0;
    }
}

int CompareTunnelRank(const TunnelRank& a, const TunnelRank& b) {
    if (a.connectionOrder != b.connectionOrder) return a.connectionOrder > b.connectionOrder ? -1 : 1;
    if (a.interfacePriority != b.interfacePriority) return a.interfacePriority < b.interfacePriority ? -1 : 1;
    // Unsigned bytes, first byte most significant.
    const auto& x = a.initiator->bytes;
    const auto& y = b.initiator->bytes;
    // The greater id goes first, so 0 means both tunnels had the same initiator.
    if (x != y) return x > y ? -1 : 1;
    return 0;
}
