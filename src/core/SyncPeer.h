#pragma once
// stand-in until the folder's sync peers exist: what the folder's warnings
// read of a peer.
//
// Threads: read on the core thread.

#include "core/errors/SyncErrors.h"
#include "core/events/PeerID.h"

class SyncPeer {
public:
    virtual ~SyncPeer() = default;
    virtual PeerID GetPeerID() const = 0;
    // The code the peer's connection last reported.
    virtual SYNC_ERROR GetLastErrorCode() const = 0;
};
