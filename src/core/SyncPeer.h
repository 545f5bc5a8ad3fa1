#pragma once
// stand-in until the folder's sync peers exist: what the folder's warnings
// and the asynchronous core listeners read of a peer.
//
// Threads: read on the core thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/errors/SyncErrors.h"
#include "core/events/PeerID.h"
#include "util/net/SockAddr.h"

class DataPipe;
class PeerMessageConnection;
class RequestIssuer;
class SyncFileEntry;
class TunnelConnection;

class SyncPeer {
public:
    virtual ~SyncPeer();
    virtual PeerID GetPeerID() const = 0;
    // The code the peer's connection last reported.
    virtual SYNC_ERROR GetLastErrorCode() const = 0;

    // What the archive restore queue hands back to the peers: whether the
    // peer is active, and its request for an entry.
    virtual bool IsActive() const { return false; }
    virtual void RequestEntry(SyncFileEntry* /*entry*/, int /*flags*/) {}
    // ---- What the asynchronous core listeners describe a peer by
    virtual std::string GetLastErrorText() const { return {}; }
    // The stored name; empty when the peer has none.
    virtual std::string GetName() const { return {}; }
    // The stored name, or the current endpoint ("%A") without one.
    virtual std::string GetAddressString() const { return GetName(); }
    // The one of the two recorded endpoints the peer's flag selects.
    virtual SockAddr GetEndpoint() const { return {}; }
    // The connection's transport kind.
    virtual int GetTransport() const { return 0; }
    // Packed agent version: bits 24-31, 16-23 and 0-7.
    virtual uint32_t GetVersion() const { return 0; }

    // What the session statistics read to find relay-only transfers: whether
    // the peer is online, what is still to move each way with it and how
    // fast, and whether it is reached directly rather than through a relay.
    virtual bool IsOnline() const { return false; }
    virtual uint64_t GetBytesToDownload() const { return 0; }
    virtual uint64_t GetBytesToUpload() const { return 0; }
    virtual uint64_t GetDownloadSpeed() const { return 0; }
    virtual uint64_t GetUploadSpeed() const { return 0; }
    virtual bool HasDirectConnection() const { return false; }

    // What a peer connection's upload policy reads: the peer is one of the
    // folder's priority servers, and by its availability record it holds
    // every piece of the entry (the owner guessed when unknown).
    virtual bool IsPriorityServer() const { return false; }
    virtual bool HoldsWholeFile(const SyncFileEntry& /*entry*/) const { return false; }

    // What a peer connection's chunk requests read and report: the peer no
    // longer takes requests (choked), and the bytes downloaded from it.
    virtual bool IsChoked() const { return false; }
    virtual void AddDownloadedBytes(uint64_t /*bytes*/) {}
    // What a peer connection serving this peer uses: the issuer that paces
    // what is sent to it (one per peer, made on first use), and the count of
    // file bytes sent; the issuer tells its owner when its window cannot
    // grow further.
    virtual std::shared_ptr<RequestIssuer> GetRequestIssuer();
    virtual void OnDataSent(uint64_t /*bytes*/) {}
    virtual void OnRequestLimitReached() {}

    // Tree-merge marks, core thread: the folder dropped entries of this
    // peer it still held back (the next merge brings them again), and the
    // last merge fell back from fast to full.
    bool mergeTreeFlushed = false;
    bool fellBackToFullMerge = false;

    // What a message connection asks of its peer record
    // (PeerMessageConnection): a tunnel stream of the kind whose consumer the
    // factory makes on the peer's active tunnel (false when none opened), and
    // the notice that a connection closed.
    virtual bool OpenStream(const std::function<DataPipe*(TunnelConnection*)>& /*factory*/, int /*kind*/) {
        return false;
    }
    virtual void OnMessageConnectionClosed(PeerMessageConnection* /*connection*/) {}

private:
    std::shared_ptr<RequestIssuer> requestIssuer_;
};
