#pragma once
// What a folder discovery's mode needs of the discovery when the approved
// leaders of its cluster change. The folder discovery implements it.
//
// Threads: core thread only, like the discovery and its mode.

#include "core/discovery/SyncDiscoveryMode.h"

class ByteVector;

class SyncDiscoveryModeHost {
public:
    // The folder key as log prefixes print it.
    virtual const ByteVector* LogRef() const = 0;
    // Expires every known peer that mode.IsConnectionAllowed refuses, with
    // flags 4 for a peer that sent a cluster id and declared itself leader
    // and 0 otherwise, as dead peers are expired (their logs kept); unknown
    // peers refused the same way leave the unknown list.
    virtual void ExpirePeersRefusedBy(const SyncDiscoveryModes::Mode& mode) = 0;
    // Sets the restart flag and zeroes the ping count: the folder registers
    // with the tracker and announces itself again.
    virtual void RestartAnnouncing() = 0;

protected:
    ~SyncDiscoveryModeHost() = default;
};
