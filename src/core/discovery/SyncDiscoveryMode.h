#pragma once
// The role objects (modes) of a folder discovery: they decide, inside a
// scale-out cluster, which peers a folder admits, which keys its tunnel
// handshakes carry and what a role change turns them into. A folder outside
// any cluster uses the plain Mode. The folder discovery derives from
// SyncDiscoveryModes, so its users name them SyncDiscovery::Mode and so on.
//
// Threads: a mode lives with its discovery on the core thread, owned by it
// alone and replaced on a role change; nothing is locked.

#include <memory>
#include <utility>
#include <vector>

#include "core/base/ClusterID.h"
#include "events/PeerID.h"

class BencodedDict;
class SyncDiscoveryModeHost;

class SyncDiscoveryModes {
public:
    // Role numbers, as GetRole reports them.
    static constexpr int kRolePlain = 0;
    static constexpr int kRoleExternalFollower = 1;
    static constexpr int kRoleExternalLeader = 2;
    static constexpr int kRoleInternalFollower = 3;
    static constexpr int kRoleInternalLeader = 4;
    // The "cf" bit of a sender that leads its cluster.
    static constexpr int kLeaderFlag = 4;

    // Admits everyone, sends no keys.
    class Mode {
    public:
        virtual ~Mode() = default;
        // Whether a tunnel handshake with this remote may go on; flags: the
        // remote's "cf".
        virtual bool IsConnectionAllowed(int flags, const PeerID& remote) const;
        // Whether the discovery may keep a peer with this id.
        virtual bool IsPeerAllowed(const PeerID& id) const;
        virtual int GetRole() const;
        // Adds this side's keys to a "tunnel_connect" or "tunnel_accept".
        virtual void WriteModeKeys(BencodedDict& message) const;
        // Keeps the leaders and prunes the discovery's peers (external modes).
        virtual void SetApprovedLeaders(std::vector<PeerID> leaders, SyncDiscoveryModeHost& discovery);
        // Empty outside a cluster.
        virtual Scaleout::RemoteClusterID GetRemoteClusterID() const;
        // The mode of the new role; null from the plain and the base cluster
        // modes, which have no other role. A role the mode cannot turn into
        // is a programming error (fatal).
        virtual std::unique_ptr<Mode> SwitchRole(int role);
    };

    class ClusterMode : public Mode {
    public:
        explicit ClusterMode(Scaleout::RemoteClusterID clusterId) : clusterId_(std::move(clusterId)) {}
        Scaleout::RemoteClusterID GetRemoteClusterID() const override { return clusterId_; }

    protected:
        // Kind of a cluster member, with this cluster's part.
        bool IsMember(const PeerID& id) const;

        Scaleout::RemoteClusterID clusterId_;
    };

    // Among the members of one cluster: only members are admitted.
    class ClusterInternal : public ClusterMode {
    public:
        using ClusterMode::ClusterMode;
        bool IsConnectionAllowed(int flags, const PeerID& remote) const override;
        bool IsPeerAllowed(const PeerID& id) const override;
    };

    class ClusterInternalLeader : public ClusterInternal {
    public:
        using ClusterInternal::ClusterInternal;
        int GetRole() const override { return kRoleInternalLeader; }
        void WriteModeKeys(BencodedDict& message) const override;
        std::unique_ptr<Mode> SwitchRole(int role) override;
    };

    class ClusterInternalFollower : public ClusterInternal {
    public:
        using ClusterInternal::ClusterInternal;
        int GetRole() const override { return kRoleInternalFollower; }
        std::unique_ptr<Mode> SwitchRole(int role) override;
    };

    // A cluster member's folder towards agents outside the cluster.
    class ClusterExternalMode : public ClusterMode {
    public:
        ClusterExternalMode(Scaleout::RemoteClusterID clusterId, std::vector<PeerID> approvedLeaders = {})
            : ClusterMode(std::move(clusterId)), approvedLeaders_(std::move(approvedLeaders)) {}
        void SetApprovedLeaders(std::vector<PeerID> leaders, SyncDiscoveryModeHost& discovery) override;

    protected:
        std::vector<PeerID> approvedLeaders_;
    };

    // Only the leader talks to the outside.
    class ClusterExternalLeader : public ClusterExternalMode {
    public:
        using ClusterExternalMode::ClusterExternalMode;
        bool IsConnectionAllowed(int flags, const PeerID& remote) const override;
        bool IsPeerAllowed(const PeerID& id) const override;
        int GetRole() const override { return kRoleExternalLeader; }
        void WriteModeKeys(BencodedDict& message) const override;
        std::unique_ptr<Mode> SwitchRole(int role) override;
    };

    // Admits nobody, still tells its cluster.
    class ClusterExternalFollower : public ClusterExternalMode {
    public:
        using ClusterExternalMode::ClusterExternalMode;
        bool IsConnectionAllowed(int, const PeerID&) const override { return false; }
        bool IsPeerAllowed(const PeerID&) const override { return false; }
        int GetRole() const override { return kRoleExternalFollower; }
        void WriteModeKeys(BencodedDict& message) const override;
        std::unique_ptr<Mode> SwitchRole(int role) override;
    };
};
