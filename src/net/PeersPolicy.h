#pragma once
// Which peers a folder or job may connect to and how it ranks the peers it
// downloads from. Two sources may say so, kept as separate layers: the
// folder's allowed-peers list (layer 0) and the network policy of the
// management console or the local API (layer 1). The network policy wins
// whenever it exists; the allowed-peers list is in force only when it is the
// only layer. A listener hears when both are configured at once and when
// that is resolved.
//
// Threads: core thread only; no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events/PeerID.h"

class BencodedDict;

// Told when a second layer appears while one is in force, and when a removal
// leaves exactly one layer.
class PeersPolicyContextListener {
public:
    virtual void OnContextsConflict() = 0;
    virtual void OnContextsResolved() = 0;

protected:
    virtual ~PeersPolicyContextListener() = default;
};

class PeersPolicy {
public:
    // -1: admitted without priority; 0, 1, 2 ...: admitted with that priority
    // level (0 is the first list).
    using PeerMap = std::map<PeerID, int32_t>;

    static constexpr int32_t kAllowedPeersLayer = 0;
    static constexpr int32_t kNetworkPolicyLayer = 1;
    static constexpr int32_t kNoPriority = -1;

    // The listener is not owned and may be null.
    explicit PeersPolicy(PeersPolicyContextListener* listener);
    PeersPolicy(const PeersPolicy&) = delete;
    PeersPolicy& operator=(const PeersPolicy&) = delete;

    // The "peers" dictionary of a folder's console policy ("connections": ids
    // without priority; "priority": one list of ids per level), or null to
    // remove the network policy. True when the policy in force changed. A
    // "priority" that is missing or not a list changes nothing. An explicitly
    // empty policy admits no real peer.
    bool UpdateNetworkPolicy(const BencodedDict* peers);
    // The folder's allowed peers, each at level 0; an empty list removes them.
    // True when the policy in force changed.
    bool SetAllowedPeers(const std::vector<std::string>& peerIds);
    // The local API form: "peers_policy", a list of {"peer": 20 id bytes,
    // "prio": level, default 0}, merged into the map in force and stored as
    // the network policy. Entries whose "peer" is missing or not 20 bytes are
    // skipped; without a "peers_policy" list nothing changes. True when the
    // policy in force changed.
    bool LoadPeersPolicy(const BencodedDict& policy);

    // Without a policy every peer is admitted and counts as a priority peer.
    bool IsPeerAllowed(const PeerID& peer) const;
    bool IsPriorityPeer(const PeerID& peer) const;
    // The peer's level; -1 when it is absent or no policy is in force.
    int32_t GetPriority(const PeerID& peer) const;
    // Empty when no layer exists; else the peers of level 0 and above, in id
    // order (not by level).
    std::optional<std::vector<PeerID>> GetPriorityPeers() const;
    // A layer is in force.
    bool IsActive() const { return InForce() != nullptr; }
    // At least two priority levels were ever seen; stays true once it is.
    bool HasPriorities() const { return maxLevel_ > 0; }

private:
    bool SetLayer(int32_t layer, PeerMap peers);
    bool RemoveLayer(int32_t layer);
    const PeerMap* InForce() const;

    // The highest level any layer ever inserted; never lowered.
    int32_t maxLevel_ = -1;
    const int32_t defaultLayer_ = kNetworkPolicyLayer;
    std::map<int32_t, PeerMap> layers_;
    std::optional<int32_t> current_;
    PeersPolicyContextListener* listener_;
};
