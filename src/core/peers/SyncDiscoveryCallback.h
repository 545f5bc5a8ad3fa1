#pragma once
// What a folder discovery tells its owner (a transfer, a cluster or the
// speed test) about the peers it finds, and how a found peer relates to this
// agent's cluster.
//
// Threads: core thread, except OnTunnelSocketAcceptedNT (the tunnel's
// network thread).

#include <cstdint>
#include <string>

#include "core/base/ClusterID.h"
#include "errors/SyncErrors.h"
#include "util/net/Transport.h"

class ByteVector;
class TunnelConnection;
class TunnelledSocket;
struct PeerID;
struct SockAddr;

enum SyncPeerType : int32_t {
    kPeerOwnCluster = 1,
    kPeerOtherClusterLeader = 2,
    kPeerOtherClusterMember = 3,
    kPeerPlain = 4,
};

class SyncDiscoveryCallback {
public:
    // The best route to a peer was chosen or changed. cluster: null when the
    // peer sent none.
    virtual void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                             TRANSPORT transport, uint32_t version, const ByteVector& extra,
                             TunnelConnection& tunnel, SyncPeerType type) = 0;
    virtual void OnPeerLost(const PeerID& id) = 0;
    // A tunnel check or a tunnel to the peer failed with an error.
    virtual void OnAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                                const std::string& text) = 0;
    // The peer's active tunnel was lost with an error.
    virtual void OnActiveTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                     SYNC_ERROR code, const std::string& text) = 0;
    // The peer opened a stream inside a tunnel; the owner stacks its
    // consumer on the socket and answers true, or false to refuse it.
    virtual bool OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t version, TunnelledSocket* socket,
                                          uint8_t command) = 0;
    // A tunnel finished its set-up.
    virtual void OnNewTunnel(TunnelConnection& tunnel) = 0;

protected:
    ~SyncDiscoveryCallback() = default;
};
