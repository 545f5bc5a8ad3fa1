#pragma once
// What a transfer tells the coordinator of its scale-out cluster. The
// coordinator is made with the folder's cluster and handed to the transfer;
// a transfer without one (every folder outside a cluster) tells nobody.
//
// Threads: core message thread, as the role changes that call it.

#include <cstdint>
#include <optional>
#include <string>

#include "scale/ClusterID.h"
#include "core/events/PeerID.h"

class BencodedDict;
class TunnelConnection;

// How the coordinator's cluster is configured.
struct TransferClusterConfig {
    // The cluster's 20-byte identifier.
    Scaleout::RemoteClusterID id;
    std::string name;
    // FolderCluster's types: 1 "ha", 2 "gws".
    uint8_t type = 0;
};

class TransferClusterCoordinator {
public:
    // ---- Queries
    // Null while the coordinator reaches no cluster.
    virtual const TransferClusterConfig* GetClusterConfig() const = 0;
    // The cluster-information dictionary the coordinator keeps for the
    // transfer's record.
    virtual const BencodedDict& GetClusterInfo() const = 0;
    // This member leads its cluster.
    virtual bool IsLeader() const = 0;

    // ---- Notices
    // The leader this member follows changed; absent: none.
    virtual void OnClusterLeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next) = 0;
    // This member leads its cluster now.
    virtual void OnClusterLeader() = 0;
    virtual void UpdateClusterVersion(uint64_t version) = 0;
    // Asks the leader for its transfer state: a follower's deferred command
    // is done once the leader passed the stage.
    virtual void RequestLeaderTransferState(const std::string& stage) = 0;
    // The leader of another cluster is connected through tunnel.
    virtual void OnPeerClusterLeaderFound(const PeerID& peer, const Scaleout::RemoteClusterID& cluster,
                                          TunnelConnection& tunnel) = 0;

protected:
    ~TransferClusterCoordinator() = default;
};
