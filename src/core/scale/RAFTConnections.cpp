/*
 * Keeps a member's connections in arrival order and picks the one that carries the sends. Adding
 * and removing maintain one rule: there is a current connection exactly when the list is not
 * empty. The send methods therefore test only the current one, and do nothing when the member has
 * none.
 */
#include "core/scale/RAFTConnections.h"

#include <algorithm>

#include "net/TunnelledSocket.h"
#include "core/scale/RAFTConnection.h"

namespace Scaleout {

RAFTConnections::RAFTConnections() = default;
RAFTConnections::~RAFTConnections() = default;

bool RAFTConnections::RunsOver(RAFTConnection& connection, const TunnelConnection* tunnel) {
    if (tunnel == nullptr) return false;
    // The cast gives null for a missing pipe or one of another kind, and both count as not running
    // over the tunnel.
    const auto* stream = dynamic_cast<const TunnelledSocket*>(connection.GetTerminalPipe());
    return stream != nullptr && stream->tunnel() == tunnel;
}

bool RAFTConnections::RemoveConnection(const std::shared_ptr<RAFTConnection>& connection,
                                       const TunnelConnection* bestTunnel) {
    const auto found = std::find(connections_.begin(), connections_.end(), connection);
    if (found == connections_.end()) return false;
    connections_.erase(found);
    // Losing a connection that was not current leaves the choice alone, even if another now runs
    // over the best tunnel.
    if (current_ != connection) return true;
    current_.reset();
    for (const std::shared_ptr<RAFTConnection>& left : connections_) {
        if (RunsOver(*left, bestTunnel)) {
            current_ = left;
            return true;
        }
    }
    if (!connections_.empty()) current_ = connections_.front();
    return true;
}

void RAFTConnections::AddConnection(std::shared_ptr<RAFTConnection> connection, const TunnelConnection* bestTunnel) {
    if (!connection) return;
    // Must come before the push and the move below: afterwards the list would never be empty and
    // the pointer would be null.
    if (connections_.empty() || RunsOver(*connection, bestTunnel)) current_ = connection;
    connections_.push_back(std::move(connection));
}

void RAFTConnections::SendHeartbeat(bool leader, uint64_t version, uint32_t counter) {
    if (current_)
        current_->SendTerm(leader ? RAFTPkt::kLeaderHeartbeat : RAFTPkt::kPreLeaderHeartbeat, version, counter);
}

void RAFTConnections::SendVoteRequest(uint64_t version, uint32_t counter) {
    if (current_) current_->SendTerm(RAFTPkt::kVoteRequest, version, counter);
}

void RAFTConnections::SendVeto(uint64_t version, uint32_t counter) {
    if (current_) current_->SendTerm(RAFTPkt::kVeto, version, counter);
}

void RAFTConnections::RequestConfig(uint64_t version, uint32_t counter) {
    if (current_) current_->SendTerm(RAFTPkt::kConfigRequest, version, counter);
}

void RAFTConnections::SendVoteApproval(uint64_t version, uint32_t counter, const std::set<PeerID>& peers) {
    if (!current_) return;
    std::vector<PeerID> others;
    others.reserve(peers.size());
    // With peers A, B and C and receiver B, A and C are sent. If B is the sole entry, the approval
    // still goes out with an empty list.
    for (const PeerID& peer : peers)
        if (!(peer == current_->GetPeerId())) others.push_back(peer);
    current_->SendPeers(RAFTPkt::kVoteApproval, version, counter, others);
}

bool RAFTConnections::SendConfig(uint64_t version, const BencodedDict& config) {
    return current_ && current_->SendConfig(version, config);
}

}  // namespace Scaleout
