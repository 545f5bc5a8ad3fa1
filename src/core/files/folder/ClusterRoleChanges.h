#pragma once
// A folder's cluster role and cluster as its transfer changes them: each
// request queues a message on the controller; the message updates the share
// context, rebuilds the strategy for the new role, rebuilds the cluster
// object when the cluster itself changed, and tells the transfer through the
// controller's SetClusterRole.
//
// Threads: core thread with the core lock held, like the controller that
// owns it.

#include <cstdint>

class BencodedDict;
class SyncFilesController;
struct PeerID;

class ClusterRoleChanges {
public:
    explicit ClusterRoleChanges(SyncFilesController& fc) : fc_(fc) {}
    ClusterRoleChanges(const ClusterRoleChanges&) = delete;
    ClusterRoleChanges& operator=(const ClusterRoleChanges&) = delete;

    // The transfer's requests: the folder's role changed (leader: this
    // member leads; the leaders may be null), or its cluster changed in a way
    // the cluster object cannot absorb (leave: no cluster any more). Each
    // queues a message; nothing happens at once.
    void RequestRole(bool leader, const PeerID* previousLeader, const PeerID* newLeader);
    void RequestChange(bool leave, const BencodedDict& config);
    // The bodies of the two messages.
    void ApplyRole(uint8_t role, const PeerID* previousLeader, const PeerID* newLeader);
    void ApplyChange(bool leave, const BencodedDict& config);
    // Rebuilds the cluster object through the transfer, stopped meanwhile;
    // a mutex file in use is given up and made again afterwards.
    void Rebuild(uint8_t previousRole, const BencodedDict& config);

private:
    SyncFilesController& fc_;
};
