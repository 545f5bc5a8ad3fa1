#pragma once
// Real scale-out clusters of this agent for the console's status reports:
// joined as a folder's coordinator joins one, so that the registry lists
// them, or made outside the registry. A lone "ha" member leads at the core
// thread's first timer tick; with one more member, who never answers, it
// stays without a lead.
//
// Threads: every call under the core lock; the clusters are core objects.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/RunContext.h"
#include "events/PeerID.h"
#include "crypto/Secrets.h"
#include "core/scale/Cluster.h"
#include "core/base/ClusterID.h"
#include "core/scale/ClusterTransferT.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"

namespace jqvtest {

using ReportedCluster = Scaleout::ClusterT<BaseTransfer>;

struct ClusterParams {
    // The cluster's secret is made from it; so are this agent's device id
    // and the other member's.
    uint8_t seed = 1;
    bool alone = true;
    // "ha" or "gws".
    std::string type = "ha";
    bool secret = true;
    int64_t version = 3;
};

inline PeerID ClusterDevice(uint8_t seed) { return testsupport::CountingPeer(seed).GetDevicePeerID(); }
inline PeerID OtherClusterDevice(uint8_t seed) {
    return testsupport::CountingPeer(static_cast<uint8_t>(seed + 100)).GetDevicePeerID();
}

inline BencodedDict ClusterConfig(const ClusterParams& params) {
    BencodedDict config;
    if (params.secret) config.InsertStringChecked("secret", testsupport::TestSecretText(params.seed));
    if (params.type != "ha") config.InsertStringChecked("type", params.type);
    config.InsertInt64("v", params.version);
    BencodedList& agents = config.InsertList("agents");
    std::vector<PeerID> members{ClusterDevice(params.seed)};
    if (!params.alone) members.push_back(OtherClusterDevice(params.seed));
    for (const PeerID& member : members) {
        const std::string text = member.ToString();
        agents.AppendString(text.data(), text.size());
    }
    return config;
}

// The registry holds each cluster while its coordinator lives.
class ReportedClusters {
public:
    using Coordinator = Scaleout::ClusterTransferT<BaseTransfer>;

    std::shared_ptr<ReportedCluster> Join(const std::shared_ptr<RunContext>& context, const ClusterParams& params) {
        const BencodedDict config = ClusterConfig(params);
        coordinators_.push_back(std::make_unique<Coordinator>(
            config, context, testsupport::TestFolderKey(params.seed, ClusterDevice(params.seed)), nullptr));
        return coordinators_.back()->GetCluster();
    }
    // The coordinator of the cluster goes, and with it the cluster unless
    // the caller holds it.
    void Leave(const std::shared_ptr<ReportedCluster>& cluster) {
        std::erase_if(coordinators_, [&](const auto& each) { return each->GetCluster() == cluster; });
    }
    void Clear() { coordinators_.clear(); }

private:
    std::vector<std::unique_ptr<Coordinator>> coordinators_;
};

// An "ha" cluster of the identity the parameters give that no registry lists.
inline std::shared_ptr<ReportedCluster> MakeUnregisteredCluster(const std::shared_ptr<RunContext>& context,
                                                                const ClusterParams& params) {
    const BencodedDict config = ClusterConfig(params);
    Scaleout::ClusterID identity(Scaleout::ClusterID::kTypeHa, ClusterDevice(params.seed),
                                 Secrets::String(testsupport::TestSecretText(params.seed)), PeerID(),
                                 Scaleout::ClusterID::kKindIdentifier, "unregistered");
    return std::make_shared<ReportedCluster>(&config, context, std::move(identity), nullptr);
}

}  // namespace jqvtest
