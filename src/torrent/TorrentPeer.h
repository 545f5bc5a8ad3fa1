#pragma once
// A remote agent as the torrents of one folder see it: who it is, what it
// speaks, whether it is reachable and choked, the traffic counters the
// connections feed, the pacing of what is served to it, the tunnel streams
// and shared direct-transfer sockets opened to it, and the piece connections
// it keeps track of. The folder's peer object implements it; torrents hold it
// through shared or weak pointers, as the folder does.
//
// Threads: every call runs on the core message thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "events/PeerID.h"

class DataPipe;
class DirectTorrent_v3;
class DirectTorrent_v3Socket;
class PeerConnection;
class RequestIssuer;
class SyncFileEntry;
class TunnelConnection;

class TorrentPeer {
public:
    // The consumer of a new tunnel stream.
    using StreamFactory = std::function<DataPipe*(TunnelConnection*)>;

    // ---- Identity and reachability
    virtual PeerID GetPeerID() const = 0;
    // The remote agent's protocol version (torrent/PeerVersion.h).
    virtual uint32_t GetVersion() const = 0;
    // The name, or the current endpoint without one.
    virtual std::string GetAddressString() const = 0;
    // Connected: the current endpoint has a port.
    virtual bool IsOnline() const = 0;
    virtual bool IsPriorityServer() const = 0;
    // By the availability record the peer holds every piece of the entry
    // (the owner guessed when unknown).
    virtual bool HoldsWholeFile(const SyncFileEntry& entry) const = 0;

    // ---- Choke and traffic
    virtual bool IsChoked() const = 0;
    // Bytes per second received from the peer.
    virtual uint64_t GetDownloadSpeed() const = 0;
    // What a connection's chunk requests received.
    virtual void AddDownloadedBytes(uint64_t bytes) = 0;
    virtual void OnDataSent(uint64_t bytes) = 0;

    // ---- Pacing of what this agent serves to the peer
    // Shared by every connection serving the peer; null while there is none.
    virtual std::shared_ptr<RequestIssuer> GetRequestIssuer() = 0;
    // The issuer's window cannot grow further; told once.
    virtual void OnRequestLimitReached() = 0;

    // ---- Streams and connections
    // Asks the folder for a tunnel stream of kind to the agent; false when
    // none opened.
    virtual bool OpenStream(const StreamFactory& factory, int kind) = 0;
    virtual void AddPeerConnection(PeerConnection* connection) = 0;
    virtual void RemovePeerConnection(PeerConnection* connection) = 0;
    // An accepting connection being set up; kept alive until its handshake
    // completes or it ends.
    virtual void AddPendingPeerConnection(std::shared_ptr<PeerConnection> connection) = 0;
    virtual void RemovePendingPeerConnection(PeerConnection* connection) = 0;
    // The shared socket for a version 3 download (opened when none is held),
    // the download queued under its wire path; null when none can be opened.
    virtual std::shared_ptr<DirectTorrent_v3Socket> GetDirectTorrentSocket(DirectTorrent_v3* transfer) = 0;
    // The download's response on that socket will be skipped.
    virtual void CancelDirectTorrentRequest(const DataPipe* socket, DirectTorrent_v3* transfer) = 0;

protected:
    // Owned through the implementation's shared pointer.
    ~TorrentPeer() = default;
};
