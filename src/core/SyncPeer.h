#pragma once
// stand-in until the folder's sync peers exist: what the folder's warnings
// read of a peer.
//
// Threads: read on the core thread.

#include "core/errors/SyncErrors.h"
#include "core/events/PeerID.h"

class SyncFileEntry;

class SyncPeer {
public:
    virtual ~SyncPeer() = default;
    virtual PeerID GetPeerID() const = 0;
    // The code the peer's connection last reported.
    virtual SYNC_ERROR GetLastErrorCode() const = 0;

    // What the archive restore queue hands back to the peers: whether the
    // peer is active, and its request for an entry.
    virtual bool IsActive() const { return false; }
    virtual void RequestEntry(SyncFileEntry* /*entry*/, int /*flags*/) {}
};
