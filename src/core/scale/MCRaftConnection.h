#pragma once
// How the election reaches the management console: through the cluster's
// witness, under the console's pseudo peer id. Vote requests and
// heartbeats ask the witness to approve the term for one heartbeat
// interval; the rest means nothing to the console.
//
// Threads: core thread only, like the election and the witness.

#include <cstdint>
#include <functional>
#include <memory>

#include "events/ElectionWitness.h"
#include "core/scale/IRaftConnections.h"

namespace Scaleout {

class MCRaftConnection final : public IRAFTConnections {
public:
    // The current heartbeat interval in seconds, read at each request.
    using HeartbeatSeconds = std::function<uint32_t()>;

    MCRaftConnection(std::shared_ptr<ElectionWitness> witness, HeartbeatSeconds heartbeat);
    ~MCRaftConnection() override;

    std::shared_ptr<RAFTConnection> GetConnection() const override { return nullptr; }
    bool RemoveConnection(const std::shared_ptr<RAFTConnection>&, const TunnelConnection*) override { return false; }
    void AddConnection(std::shared_ptr<RAFTConnection>, const TunnelConnection*) override {}

    // A leader asks the witness to approve each new term too.
    void SendHeartbeat(bool leader, uint64_t version, uint32_t counter) override;
    void SendVoteRequest(uint64_t version, uint32_t counter) override;
    void SendVeto(uint64_t, uint32_t) override {}
    void RequestConfig(uint64_t, uint32_t) override {}
    void SendVoteApproval(uint64_t, uint32_t, const std::set<PeerID>&) override {}
    bool SendConfig(uint64_t, const BencodedDict&) override { return false; }

    const std::shared_ptr<ElectionWitness>& GetWitness() const { return witness_; }

private:
    std::shared_ptr<ElectionWitness> witness_;
    HeartbeatSeconds heartbeat_;
};

}  // namespace Scaleout
