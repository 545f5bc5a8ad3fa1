#pragma once
// How the election reaches one member: the member's election connections
// in the order they came, and the current one that carries every send,
// preferably one over the member's best tunnel.
//
// Threads: core thread only, like the election that holds it.

#include <memory>
#include <vector>

#include "core/scale/IRaftConnections.h"

namespace Scaleout {

class RAFTConnections final : public IRAFTConnections {
public:
    RAFTConnections();
    ~RAFTConnections() override;

    std::shared_ptr<RAFTConnection> GetConnection() const override { return current_; }
    // When the current one goes: the oldest left over the best tunnel, else
    // the oldest left, else none.
    bool RemoveConnection(const std::shared_ptr<RAFTConnection>& connection,
                          const TunnelConnection* bestTunnel) override;
    // Current when it runs over the best tunnel or is the first.
    void AddConnection(std::shared_ptr<RAFTConnection> connection, const TunnelConnection* bestTunnel) override;

    void SendHeartbeat(bool leader, uint64_t version, uint32_t counter) override;
    void SendVoteRequest(uint64_t version, uint32_t counter) override;
    void SendVeto(uint64_t version, uint32_t counter) override;
    void RequestConfig(uint64_t version, uint32_t counter) override;
    void SendVoteApproval(uint64_t version, uint32_t counter, const std::set<PeerID>& peers) override;
    bool SendConfig(uint64_t version, const BencodedDict& config) override;

    const std::vector<std::shared_ptr<RAFTConnection>>& GetConnections() const { return connections_; }
    // The connection's bottom pipe is a stream of that tunnel.
    static bool RunsOver(RAFTConnection& connection, const TunnelConnection* tunnel);

private:
    std::vector<std::shared_ptr<RAFTConnection>> connections_;
    std::shared_ptr<RAFTConnection> current_;
};

}  // namespace Scaleout
