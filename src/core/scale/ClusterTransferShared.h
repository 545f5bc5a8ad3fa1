#pragma once
// What a folder's cluster coordinator (ClusterTransferT) does that does not
// depend on the transfer type: the identity a cluster configuration
// describes, the election witness provider, and the helpers of its log
// lines and of the gateway's choice of members.
//
// Threads: core thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "crypto/Secrets.h"
#include "core/base/ClusterID.h"

class BencodedDict;

namespace Scaleout {

// The management client's election witness for a cluster identity (one per
// identity, made on first use). The client sits above the core, so it
// installs the provider at its start; without one a cluster has no witness.
using ClusterWitnessProvider = std::function<std::shared_ptr<ElectionWitness>(const ClusterID& id)>;
void SetClusterWitnessProvider(ClusterWitnessProvider provider);
std::shared_ptr<ElectionWitness> GetClusterWitness(const ClusterID& id);

// The identity a cluster configuration describes. refused: "peerid" without
// "secret"; such a configuration joins no cluster (the identity then has no
// secret) and no secret is ever made from the public peer id.
struct ClusterIdentityParts {
    Secrets::String secret;
    PeerID clusterPeer;
    uint8_t type = ClusterID::kTypeNone;
    int kind = ClusterID::kKindPeerId;
    std::string name;
    bool refused = false;
};
ClusterIdentityParts ReadClusterIdentity(const BencodedDict& config);

// Bytewise, unsigned, all 20 bytes.
inline bool ClusterPeerSortsBefore(const PeerID& a, const PeerID& b) { return a.bytes < b.bytes; }

// The first count of items in a uniformly random order: a minimal-standard
// generator seeded from rand() (0 becomes 1), local to the call.
void ClusterPickRandom(std::vector<PeerID>& items, size_t count);

// The text a follower answers a probe with: empty for the same storage.
inline constexpr const char kDifferentStorage[] = "different storage";

}  // namespace Scaleout
