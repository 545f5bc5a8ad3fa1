#pragma once
// The other members of this agent's own high-availability scale-out cluster
// as peers of a clustered folder: the current leader and the followers.
// They are never asked for file data through the download queue, and each
// can be turned into the other when the cluster changes its leader, keeping
// the member's identity and endpoint.
//
// Threads: core message thread, as every SyncPeer.

#include <memory>

#include "core/peers/SyncPeer.h"

class ClusterLeaderPeer : public SyncPeer {
public:
    using SyncPeer::SyncPeer;

    void OnFileWantsDownload(SyncFileEntry* /*entry*/, bool /*processNow*/) override {}
    // A follower of the same member, made ready to start afresh.
    std::shared_ptr<SyncPeer> DowngradeToFollower() override;
};

class ClusterFollowerPeer : public SyncPeer {
public:
    using SyncPeer::SyncPeer;

    void OnFileWantsDownload(SyncFileEntry* /*entry*/, bool /*processNow*/) override {}
    // The leader of the same member, made ready to start afresh.
    std::shared_ptr<SyncPeer> UpgradeToLeader() override;
};
