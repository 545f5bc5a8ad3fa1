#pragma once
// The coordinator of a transfer's scale-out cluster for tests: answers with
// the cluster it is given and notes what the transfer tells it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/TransferClusterCoordinator.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace testsupport {

class ClusterCoordinatorDouble final : public TransferClusterCoordinator {
public:
    // A leader request: the CoreNow second it came at and its stage.
    struct StateRequest {
        int64_t second;
        std::string stage;
    };

    const TransferClusterConfig* GetClusterConfig() const override { return config ? &*config : nullptr; }
    const BencodedDict& GetClusterInfo() const override { return info; }
    bool IsLeader() const override { return leader; }
    void OnClusterLeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next) override {
        heard.push_back("changed:" + Name(previous) + ">" + Name(next));
    }
    void OnClusterLeader() override { heard.emplace_back("leader"); }
    void UpdateClusterVersion(uint64_t version) override { heard.push_back("version:" + std::to_string(version)); }
    void RequestLeaderTransferState(const std::string& stage) override {
        heard.push_back("state of:" + stage);
        stateRequests.push_back({CoreNow.load(), stage});
    }
    void OnPeerClusterLeaderFound(const PeerID& peer, const Scaleout::RemoteClusterID&, TunnelConnection&) override {
        heard.push_back("cluster leader:" + Name(peer));
    }

    // Peers are told apart by their first byte; "-" is none.
    static std::string Name(const std::optional<PeerID>& id) { return id ? std::to_string(id->bytes[0]) : "-"; }

    std::optional<TransferClusterConfig> config;  // empty: no cluster reached
    BencodedDict info;
    bool leader = false;
    std::vector<std::string> heard;
    std::vector<StateRequest> stateRequests;
};

}  // namespace testsupport
