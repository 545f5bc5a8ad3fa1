/*
 * Turns heartbeats and vote requests alike into one witness request, ignoring whether the sender
 * already leads.
 */
#include "core/scale/MCRaftConnection.h"

#include <utility>

namespace Scaleout {

MCRaftConnection::MCRaftConnection(std::shared_ptr<ElectionWitness> witness, HeartbeatSeconds heartbeat)
    : witness_(std::move(witness)), heartbeat_(std::move(heartbeat)) {}

MCRaftConnection::~MCRaftConnection() = default;

void MCRaftConnection::SendHeartbeat(bool, uint64_t version, uint32_t counter) { SendVoteRequest(version, counter); }

void MCRaftConnection::SendVoteRequest(uint64_t version, uint32_t counter) {
    if (!witness_) return;
    // An empty heartbeat function yields an interval of 0, since calling it would throw
    // std::bad_function_call.
    witness_->RequestElection(version, counter, heartbeat_ ? heartbeat_() : 0);
}

}  // namespace Scaleout
