/*
 * Converts between the two cluster roles by passing the target peer kind to MakeConvertedCopy.
 */
#include "core/peers/ClusterPeers.h"

std::shared_ptr<SyncPeer> ClusterLeaderPeer::DowngradeToFollower() {
    return MakeConvertedCopy(kPeerOwnClusterFollower);
}

std::shared_ptr<SyncPeer> ClusterFollowerPeer::UpgradeToLeader() {
    return MakeConvertedCopy(kPeerOwnClusterLeader);
}
