#pragma once
// How a cluster's election addresses one peer: a member (its election
// connections, the current one carrying every send) or the management
// console's witness under its pseudo peer id.
//
// Threads: core message thread only, like the election.

#include <cstdint>
#include <memory>
#include <set>

#include "events/PeerID.h"

class BencodedDict;
class TunnelConnection;

namespace Scaleout {

class RAFTConnection;

class IRAFTConnections {
public:
    virtual ~IRAFTConnections() = default;

    // The connection every send goes through; null for the witness.
    virtual std::shared_ptr<RAFTConnection> GetConnection() const = 0;
    // False when the connection was not there. bestTunnel is the peer's
    // active tunnel (may be null): a connection over it is preferred.
    virtual bool RemoveConnection(const std::shared_ptr<RAFTConnection>& connection,
                                  const TunnelConnection* bestTunnel) = 0;
    virtual void AddConnection(std::shared_ptr<RAFTConnection> connection, const TunnelConnection* bestTunnel) = 0;

    virtual void SendHeartbeat(bool leader, uint64_t version, uint32_t counter) = 0;
    virtual void SendVoteRequest(uint64_t version, uint32_t counter) = 0;
    virtual void SendVeto(uint64_t version, uint32_t counter) = 0;
    virtual void RequestConfig(uint64_t version, uint32_t counter) = 0;
    // Carries every peer of the set but the receiver itself.
    virtual void SendVoteApproval(uint64_t version, uint32_t counter, const std::set<PeerID>& peers) = 0;
    // False without a current connection or when this connection already
    // carried this version.
    virtual bool SendConfig(uint64_t version, const BencodedDict& config) = 0;
};

}  // namespace Scaleout
