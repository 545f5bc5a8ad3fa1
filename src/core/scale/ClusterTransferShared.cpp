#include "core/scale/ClusterTransferShared.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>

#include "util/bencode/bencoding.h"

#include "util/codec/Base64.h"

namespace Scaleout {

namespace {

ClusterWitnessProvider& WitnessProvider() {
    static ClusterWitnessProvider provider;
    return provider;
}

}  // namespace

void SetClusterWitnessProvider(ClusterWitnessProvider provider) { WitnessProvider() = std::move(provider); }

std::shared_ptr<ElectionWitness> GetClusterWitness(const ClusterID& id) {
    const ClusterWitnessProvider& provider = WitnessProvider();
    return provider ? provider(id) : nullptr;
}

ClusterIdentityParts ReadClusterIdentity(const BencodedDict& config) {
    ClusterIdentityParts parts;
    const std::string& secret = config.GetString("secret");
    const std::string& peer = config.GetString("peerid");
    if (secret.empty() && !peer.empty()) {
        // The peer id is public: a secret made from it would let anyone
        // who saw it join the cluster.
        parts.refused = true;
        return parts;
    }
    if (!peer.empty()) parts.clusterPeer = PeerID::FromString(peer);
    if (config.GetString("type") == "gws") parts.type = ClusterID::kTypeGws;
    else if (!secret.empty()) parts.type = ClusterID::kTypeHa;
    if (secret.empty()) return parts;
    parts.secret = Secrets::String(std::string_view(secret));
    const std::string peerText = Base32Encode(parts.clusterPeer.bytes.data(), parts.clusterPeer.bytes.size());
    parts.kind = std::string_view(secret).ends_with(peerText) ? ClusterID::kKindPeerId : ClusterID::kKindIdentifier;
    parts.name = config.GetString("name");
    return parts;
}

void ClusterPickRandom(std::vector<PeerID>& items, size_t count) {
    uint32_t seed = static_cast<uint32_t>(std::rand() % 2147483647);
    if (seed == 0) seed = 1;
    std::minstd_rand0 generator(seed);
    std::shuffle(items.begin(), items.end(), generator);
    if (count < items.size()) items.resize(count);
}

}  // namespace Scaleout
