#pragma once
// stand-in until the folder's sync peers exist: what the folder's warnings
// read of a peer.
//
// Threads: read on the core thread.

#include <cstdint>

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

    // What the session statistics read to find relay-only transfers: whether
    // the peer is online, what is still to move each way with it and how
    // fast, and whether it is reached directly rather than through a relay.
    virtual bool IsOnline() const { return false; }
    virtual uint64_t GetBytesToDownload() const { return 0; }
    virtual uint64_t GetBytesToUpload() const { return 0; }
    virtual uint64_t GetDownloadSpeed() const { return 0; }
    virtual uint64_t GetUploadSpeed() const { return 0; }
    virtual bool HasDirectConnection() const { return false; }
};
