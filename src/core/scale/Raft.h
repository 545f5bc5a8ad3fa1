#pragma once
// The leader election of an "ha" cluster, shaped like Raft: terms of a
// configuration version and a counter, a preliminary ballot before the real
// one, vetoes of stale terms, approvals that name further peers a candidate
// needs, a countdown of one or three heartbeats before the lead is taken,
// and a re-approval by the quorum at every heartbeat. It also keeps the
// members' configurations in step (the older side receives the newer one)
// and follows the member connections as the cluster reports them.
//
// The election reaches its peers only through their IRAFTConnections, one
// entry per connected member plus the witness under the console's pseudo
// peer id. Of its cluster it uses (Cluster, the template argument):
//   size_t GetMemberCount()           members, this agent included
//   uint32_t GetQuorumCount()
//   PeerID GetClusterPeerID()         this agent in the cluster
//   const ByteVector& GetLogFmt()     the short id of the log prefix
//   bool IsClusterMember(PeerID)
//   bool IsClusterHealthy()           logs the transfer that is sick
//   uint64_t GetConfigurationVersion()
//   const BencodedDict& GetConfigVersion(uint64_t)
//   static uint64_t GetClusterVersionFromConfig(const BencodedDict&)
//   void ApplyClusterSettings(const BencodedDict&)
//   void InitFrom(BencodedDict, uint64_t)   may destroy this election
//   std::shared_ptr<ElectionWitness> GetWitness()
//   TakeLeadership(), GiveupLeadership(), OnFailover(), SendAlignmentUpdates()
//   LeaderChanged(optional<PeerID> old, optional<PeerID> now)
//   OnAlignmentUpdateFromLeader(std::vector<PeerID>)
//   FollowerConnected(PeerID, std::shared_ptr<RAFTConnection>)
//   OpenConnectionToSibling(TunnelConnection*)
//   std::shared_ptr<IRAFTConnections> MakeConnections()        a member's, empty
//   std::shared_ptr<IRAFTConnections> MakeWitnessConnection()  the witness's
//
// Threads: core thread only: packets, connection events, the timer (one at a
// time, on the core message thread's timer list) and the witness callback.
// There is no lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "core/scale/ElectionTiming.h"
#include "core/scale/IRaftConnections.h"
#include "core/scale/RAFTPkt.h"
#include "core/scale/RaftPacketView.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadTimer.h"

class TunnelConnection;

namespace Scaleout {

// "%Lu:%u" of version and counter.
std::string TermText(const FullRaftTerm& term);

// A timer of the core message thread's list (delay and period in seconds,
// period 0 for one shot); it runs while the caller holds it.
std::shared_ptr<CoarseThreadTimer> AddElectionTimer(int64_t delaySeconds, int64_t periodSeconds,
                                                    std::function<void()> fire);

template <class Cluster>
class RAFT {
public:
    enum State : uint8_t {
        kOutdated = 0,
        kFollower = 1,
        kCandidate = 2,
        kLeader = 5,
        // Elected: the lead is taken after (state - kLeader) ticks.
        kCountdownOne = 6,
        kCountdownThree = 8,
    };

    using Connections = std::map<PeerID, std::shared_ptr<IRAFTConnections>>;

    RAFT(Cluster* cluster, uint64_t version, uint32_t counter) : cluster_(cluster), term_{version, counter} {
        Restart();
    }

    ~RAFT() {
        if (auto witness = cluster_->GetWitness()) witness->SetCallback({});
        timer_.reset();
        connections_.clear();
    }

    RAFT(const RAFT&) = delete;
    RAFT& operator=(const RAFT&) = delete;

    uint8_t GetState() const { return state_; }
    bool IsLeading() const { return state_ == kLeader; }
    const FullRaftTerm& GetTerm() const { return term_; }
    const std::optional<PeerID>& GetFollowedLeader() const { return leader_; }
    const FullRaftTerm& GetLastApprovedTerm() const { return lastApproved_; }
    // The peer's entry, or null.
    std::shared_ptr<IRAFTConnections> FindConnections(const PeerID& peer) const {
        auto found = connections_.find(peer);
        return found != connections_.end() ? found->second : nullptr;
    }

    // Stops until a newer configuration arrives: the leader is forgotten
    // (the lead given up) and no timer runs. The cluster logs it.
    void DropLeadership() {
        ForgetLeader(state_ == kLeader);
        state_ = kOutdated;
        timer_.reset();
    }

    void Restart() {
        if (cluster_->GetMemberCount() > 1) {
            ResetFollowerTimer(true);
        } else {
            approvals_ = {Self()};
            TakeLeadership();
        }
        if (auto witness = cluster_->GetWitness()) {
            witness->SetCallback([this](FullRaftTerm term, std::vector<PeerID> peers) {
                OnVoteApproval(PeerID::CreateMCPeerID(), term, peers);
            });
            connections_[PeerID::CreateMCPeerID()] = cluster_->MakeWitnessConnection();
        }
    }

    void ResetFollowerTimer(bool immediate) {
        const int timeout = immediate ? 0 : RandomElectionTimeout();
        Log("follower set election timeout=%d sec", timeout);
        Schedule(timeout, 0, [this] { EnterCandidateState(false); });
    }

    void EnterCandidateState(bool keepRequired) {
        ForgetLeader(state_ == kLeader);
        ++term_.elv;
        approvals_ = {Self()};
        if (!keepRequired) required_.clear();
        quorum_ = cluster_->GetQuorumCount();
        const int timeout = RandomElectionTimeout();
        for (auto& [peer, connections] : connections_)
            if (connections) connections->SendVoteRequest(term_.clv, term_.elv);
        Log("candidate term=%s timeout=%d sec, quorum=%d", TermText(term_).c_str(), timeout, static_cast<int>(quorum_));
        Schedule(timeout, 0, [this] { EnterCandidateState(false); });
        state_ = kCandidate;
        failover_ = true;
    }

    void TakeLeadership() {
        state_ = AllRequiredApproved() ? kCountdownOne : kCountdownThree;
        Log("will be the leader in %d heartbeats", state_ - kLeader);
        Schedule(0, GetHeartbeatInterval(), [this] { CheckReapproval(); });
    }

    void CheckReapproval() {
        if (state_ < kLeader) AssertFailed(QS_ASSERT_SOURCE("scale/Cluster"), __LINE__, kAssertCode);
        const bool approved = cluster_->GetMemberCount() <= 1 ? !approvals_.empty()
                                                              : approvals_.size() >= cluster_->GetQuorumCount();
        if (approved) {
            SendLeaderHeartbeat();
            return;
        }
        Log("leader term %d was not re-approved in time, giving up leadership", static_cast<int>(term_.clv));
        EnterCandidateState(false);
    }

    void SendLeaderHeartbeat() {
        bool tookLead = false;
        if (state_ > kLeader) {
            --state_;
            if (state_ == kLeader) {
                Log("taking the lead");
                BecomeLeader();
                if (failover_) cluster_->OnFailover();
                failover_ = true;
                tookLead = true;
            }
        }
        ++term_.elv;
        approvals_ = {Self()};
        if (cluster_->GetMemberCount() > 1 && !cluster_->IsClusterHealthy()) {
            Log("rejecting leadership for unhealthy cluster");
            term_.elv = term_.elv < 10 ? 0 : term_.elv - 10;
            Restart();
            return;
        }
        Log("sending leader heartbeat term=%s", TermText(term_).c_str());
        for (auto& [peer, connections] : connections_)
            if (connections) connections->SendHeartbeat(state_ == kLeader, term_.clv, term_.elv);
        if (tookLead) cluster_->SendAlignmentUpdates();
    }

    void BecomeLeader() {
        required_.clear();
        handOver_.clear();
        lastApproved_ = term_;
        cluster_->TakeLeadership();
    }

    void BecomeFollower(const FullRaftTerm& term) {
        if (term.clv != term_.clv) AssertFailed(QS_ASSERT_SOURCE("scale/Cluster"), __LINE__, kAssertCode);
        term_ = term;
        state_ = kFollower;
        ResetFollowerTimer(false);
        failover_ = true;
    }

    void ForgetLeader(bool wasLeader) {
        votedFor_.reset();
        if (leader_) {
            const std::optional<PeerID> old = std::exchange(leader_, std::nullopt);
            cluster_->LeaderChanged(old, std::nullopt);
        } else if (wasLeader) {
            cluster_->GiveupLeadership();
        }
    }

    void FollowLeader(const PeerID& peer, const FullRaftTerm& term) {
        if (leader_ == peer) {
            handOver_.clear();
            return;
        }
        Log("following new leader %04X term=%s", peer.ShortId(), TermText(term).c_str());
        const std::optional<PeerID> old = std::exchange(leader_, peer);
        cluster_->LeaderChanged(old, leader_);
    }

    void RecordVote(const PeerID& peer, bool wasLeader, bool clearVoted) {
        if (wasLeader) cluster_->GiveupLeadership();
        if (leader_) {
            if (*leader_ != peer) handOver_.insert(*leader_);
            if (clearVoted) {
                votedFor_.reset();
                const std::optional<PeerID> old = std::exchange(leader_, std::nullopt);
                cluster_->LeaderChanged(old, std::nullopt);
            }
        } else if (votedFor_ && *votedFor_ != peer) {
            handOver_.insert(*votedFor_);
        }
        votedFor_ = peer;
    }

    // A packet from the member at the other end of one of its connections.
    void OnPacket(const PeerID& from, const RaftPacketView& packet) {
        // Only members (and the console) take part: anyone else could vote,
        // veto or hand us a configuration.
        if (!cluster_->IsClusterMember(from) && from != PeerID::CreateMCPeerID()) {
            Log("dropping packet type %d from unconfigured peer %04X", packet.type, from.ShortId());
            return;
        }
        if (!FindConnections(from)) return;
        const FullRaftTerm term{packet.version, packet.counter};
        switch (static_cast<RAFTPkt::Type>(packet.type)) {
        case RAFTPkt::kLeaderHeartbeat: OnHeartbeat(from, term, true); break;
        case RAFTPkt::kPreLeaderHeartbeat: OnHeartbeat(from, term, false); break;
        case RAFTPkt::kVoteRequest: OnVoteRequest(from, term); break;
        case RAFTPkt::kVoteApproval: OnVoteApproval(from, term, PeerIdsOfPayload(packet.payload)); break;
        case RAFTPkt::kAlignmentUpdate: OnAlignmentUpdate(from, PeerIdsOfPayload(packet.payload)); break;
        case RAFTPkt::kConfigData: {
            BencodedDict config;
            if (!DecodeConfigPayload(packet.payload, config)) {
                Log("dropping config that is not a dictionary from %04X", from.ShortId());
                break;
            }
            OnConfig(from, config);
            break;
        }
        case RAFTPkt::kConfigRequest: CheckConfigVersion(from, 0, 0); break;
        case RAFTPkt::kVeto: OnVeto(from, term); break;
        default: Log("unsupported request %d from %04X", packet.type, from.ShortId()); break;
        }
    }

    void OnHeartbeat(const PeerID& peer, const FullRaftTerm& term, bool leaderHeartbeat) {
        if (CheckConfigVersion(peer, term.clv, term.elv)) {
            if (leaderHeartbeat && term.clv > term_.clv) EnterOldVersionCandidateState(term);
            return;
        }
        if (term.elv > term_.elv) {
            RecordVote(peer, state_ == kLeader, false);
            BecomeFollower(term);
            if (auto connections = FindConnections(peer))
                connections->SendVoteApproval(term.clv, term.elv, handOver_);
            if (leaderHeartbeat) FollowLeader(peer, term);
            return;
        }
        Log("got heartbeat from stale leader %04X term=%s, current=%s, ignore", peer.ShortId(),
            TermText(term).c_str(), TermText(term_).c_str());
    }

    void OnVoteRequest(const PeerID& peer, const FullRaftTerm& term) {
        if (CheckConfigVersion(peer, term.clv, term.elv)) return;
        const std::shared_ptr<IRAFTConnections> connections = FindConnections(peer);
        if (!connections) {
            RejectVote(peer, term);
        } else if (term.elv > term_.elv) {
            Log("approve vote request from %04X on new term=%s, switch to follower", peer.ShortId(),
                TermText(term).c_str());
            ApproveVote(peer, term);
        } else if (state_ != kFollower) {
            RejectVote(peer, term);
        } else if (term.elv == term_.elv && term.clv == term_.clv && votedFor_ == peer) {
            Log("repeating approve vote request from %04X on term=%s, remain a follower", peer.ShortId(),
                TermText(term).c_str());
            ApproveVote(peer, term);
        } else if (term.elv == term_.elv) {
            RejectVote(peer, term);
        } else {
            Log("veto vote req on term=%s from peer=%04X", TermText(term).c_str(), peer.ShortId());
            connections->SendVeto(term.clv, term.elv);
        }
    }

    // A VoteApproval packet, or the witness's answer.
    void OnVoteApproval(const PeerID& peer, const FullRaftTerm& term, const std::vector<PeerID>& required) {
        if (state_ == kOutdated) return;
        if (!AddApproval(peer, term, required)) return;
        required_.erase(peer);
        if (state_ == kCandidate) {
            if (approvals_.size() < cluster_->GetQuorumCount()) return;
            if (term_.elv > kLastPreliminaryCounter) {
                TakeLeadership();
            } else {
                // The preliminary ballot is won; the real one runs with 257.
                term_.elv = kLastPreliminaryCounter + 1;
                EnterCandidateState(true);
                failover_ = false;
            }
        } else if (state_ > kLeader) {
            if (!AllRequiredApproved()) return;
            Log("got all required votes");
            TakeLeadership();
        } else if (state_ == kLeader) {
            handOver_.clear();
            lastApproved_ = term_;
        }
    }

    // False when the approval is not for the current term or came before.
    bool AddApproval(const PeerID& peer, const FullRaftTerm& term, const std::vector<PeerID>& required) {
        if (!(term == term_) || approvals_.count(peer) != 0) return false;
        approvals_.insert(peer);
        Log("peer %04X approved my vote for term=%s", peer.ShortId(), TermText(term).c_str());
        for (const PeerID& other : required) {
            required_.insert(other);
            Log("peer %04X requires approval from %04X too", peer.ShortId(), other.ShortId());
        }
        return true;
    }

    void OnVeto(const PeerID& peer, const FullRaftTerm& term) {
        if (!(term == term_)) return;
        if (state_ != kFollower && state_ != kCandidate) EnterCandidateState(true);
        Log("peer %04X vetoes my term=%s", peer.ShortId(), TermText(term_).c_str());
        required_.insert(peer);
    }

    // Configuration exchange and connections.

    // Whether the configuration versions differ (always in state outdated);
    // the older side is sent the newer configuration.
    bool CheckConfigVersion(const PeerID& peer, uint64_t version, uint32_t counter) {
        const std::shared_ptr<IRAFTConnections> connections = FindConnections(peer);
        if (version > term_.clv) {
            Log("requesting config v=%Lu from %04X", static_cast<unsigned long long>(version), peer.ShortId());
            if (connections) connections->RequestConfig(version, counter);
            return true;
        }
        if (state_ == kOutdated) return true;
        if (version == term_.clv) return false;
        if (cluster_->GetConfigurationVersion() < term_.clv)
            AssertFailed(QS_ASSERT_SOURCE("scale/Cluster"), __LINE__, kAssertCode);
        if (connections && connections->SendConfig(term_.clv, cluster_->GetConfigVersion(term_.clv))) {
            Log("sending config v=%Lu to %04X", static_cast<unsigned long long>(term_.clv), peer.ShortId());
            if (state_ >= kLeader)
                connections->SendHeartbeat(state_ == kLeader, term_.clv, term_.elv);
            else if (state_ == kCandidate)
                connections->SendVoteRequest(term_.clv, term_.elv);
        }
        return true;
    }

    void OnAlignmentUpdate(const PeerID& peer, std::vector<PeerID> aligned) {
        if (state_ >= kLeader) {
            Log("ignoring alignment update from peer %04X, i'm a leader", peer.ShortId());
            return;
        }
        if (leader_ == peer) {
            cluster_->OnAlignmentUpdateFromLeader(std::move(aligned));
            return;
        }
        Log("ignoring alignment update from peer %04X, leader is %04X", peer.ShortId(),
            leader_ ? (*leader_).ShortId() : 0u);
    }

    void OnConfig(const PeerID& peer, const BencodedDict& config) {
        const uint64_t version = Cluster::GetClusterVersionFromConfig(config);
        if (version <= term_.clv) return;
        Log("updating config from peer %04X", peer.ShortId());
        if (version > cluster_->GetConfigurationVersion()) {
            cluster_->ApplyClusterSettings(config);
            // A configuration that no longer lists this agent destroys the
            // election inside InitFrom.
            const std::weak_ptr<bool> alive = alive_;
            cluster_->InitFrom(config, version);
            if (alive.expired()) return;
        }
        if (state_ == kOutdated) EnterCandidateState(true);
    }

    // A leader with a newer configuration was heard and its configuration
    // asked for: wait for it without asking for votes.
    void EnterOldVersionCandidateState(const FullRaftTerm&) {
        ForgetLeader(state_ == kLeader);
        approvals_ = {Self()};
        required_.clear();
        quorum_ = 2 * cluster_->GetQuorumCount();
        const int timeout = RandomElectionTimeout();
        Log("old candidate term=%s timeout=%d sec, quorum=%d", TermText(term_).c_str(), timeout,
            static_cast<int>(quorum_));
        Schedule(timeout, 0, [this] { EnterCandidateState(false); });
        state_ = kCandidate;
    }

    // A new configuration: its version and members, this agent included.
    void UpdateClusterVersion(uint64_t version, const std::set<PeerID>& members) {
        term_.clv = version;
        std::erase_if(connections_, [&](const auto& entry) {
            return !IsConsolePeer(entry.first) && members.count(entry.first) == 0;
        });
        auto keepMembers = [&](std::set<PeerID>& peers) {
            std::erase_if(peers, [&](const PeerID& peer) { return members.count(peer) == 0; });
        };
        keepMembers(required_);
        keepMembers(approvals_);
        keepMembers(handOver_);
        quorum_ = cluster_->GetQuorumCount();
        if (votedFor_ && members.count(*votedFor_) == 0) votedFor_.reset();
        if (leader_ && members.count(*leader_) == 0) {
            // The transfers would go on following a peer that left.
            const std::optional<PeerID> old = std::exchange(leader_, std::nullopt);
            cluster_->LeaderChanged(old, std::nullopt);
        }
        if (state_ >= kLeader) {
            // The heartbeat below must not advance the countdown.
            if (state_ > kLeader) ++state_;
            const ThreadTimer* before = timer_.get();
            SendLeaderHeartbeat();
            if (timer_.get() == before) {
                const int interval = GetHeartbeatInterval();
                Schedule(interval, interval, [this] { CheckReapproval(); });
            }
        } else if (state_ == kCandidate) {
            for (auto& [peer, connections] : connections_)
                if (connections) connections->SendVoteRequest(term_.clv, term_.elv);
        }
    }

    // The cluster saw an election connection to the peer come up. The
    // greeting goes through the peer's current connection, which is this one
    // unless an older one runs over the best tunnel.
    void OnConnectionUp(const std::shared_ptr<RAFTConnection>& connection, const PeerID& peer, const void* socket,
                        TunnelConnection* bestTunnel) {
        Log("got connection %p from %04X, socket=%p", static_cast<const void*>(connection.get()), peer.ShortId(),
            socket);
        std::shared_ptr<IRAFTConnections>& connections = GetConnections(peer);
        connections->AddConnection(connection, bestTunnel);
        if (state_ >= kLeader) {
            connections->SendHeartbeat(state_ == kLeader, term_.clv, term_.elv);
            cluster_->FollowerConnected(peer, connection);
        } else if (state_ == kCandidate) {
            connections->SendVoteRequest(term_.clv, term_.elv);
        }
    }

    void OnConnectionDown(const std::shared_ptr<RAFTConnection>& connection, const PeerID& peer,
                          TunnelConnection* bestTunnel) {
        auto found = connections_.find(peer);
        if (found == connections_.end() || !found->second) return;
        found->second->RemoveConnection(connection, bestTunnel);
        if (found->second->GetConnection()) return;
        connections_.erase(found);
        Log("lost last connection %p from %04X", static_cast<const void*>(connection.get()), peer.ShortId());
        approvals_.erase(peer);
        cluster_->OpenConnectionToSibling(bestTunnel);
    }

    // The peer's entry, created empty when missing.
    std::shared_ptr<IRAFTConnections>& GetConnections(const PeerID& peer) {
        std::shared_ptr<IRAFTConnections>& connections = connections_[peer];
        if (!connections) connections = cluster_->MakeConnections();
        return connections;
    }

private:
    // Counters up to this one are preliminary ballots.
    static constexpr uint32_t kLastPreliminaryCounter = 255;
    static constexpr uint32_t kClusterLog = 0x8000;

    // The console's pseudo peer and its kin: kind byte 0x20 or above, low
    // nibble 2.
    static bool IsConsolePeer(const PeerID& peer) { return peer.bytes[0] >= 0x20 && (peer.bytes[0] & 0x0F) == 2; }

    PeerID Self() const { return cluster_->GetClusterPeerID(); }

    bool AllRequiredApproved() const {
        return std::includes(approvals_.begin(), approvals_.end(), required_.begin(), required_.end());
    }

    void ApproveVote(const PeerID& peer, const FullRaftTerm& term) {
        RecordVote(peer, state_ == kLeader, true);
        BecomeFollower(term);
        if (auto connections = FindConnections(peer)) connections->SendVoteApproval(term.clv, term.elv, handOver_);
    }

    void RejectVote(const PeerID& peer, const FullRaftTerm& term) {
        Log("reject vote request from %04X term=%s, current term=%s", peer.ShortId(), TermText(term).c_str(),
            TermText(term_).c_str());
    }

    // Replaces the pending timer: releasing the old one cancels it.
    template <class Fn>
    void Schedule(int64_t delaySeconds, int64_t periodSeconds, Fn fn) {
        timer_ = AddElectionTimer(delaySeconds, periodSeconds, std::move(fn));
    }

    template <class... Args>
    void Log(const char* fmt, Args... args) {
        const std::string line = std::string("CL[%R]: ") + fmt;
        LogPrint(kClusterLog, line.c_str(), &cluster_->GetLogFmt(), args...);
    }

    Cluster* const cluster_;
    std::shared_ptr<CoarseThreadTimer> timer_;
    FullRaftTerm term_;
    std::set<PeerID> approvals_;
    std::set<PeerID> required_;
    uint32_t quorum_ = 0;
    std::optional<PeerID> leader_;
    std::optional<PeerID> votedFor_;
    std::set<PeerID> handOver_;
    FullRaftTerm lastApproved_;
    Connections connections_;
    uint8_t state_ = kFollower;
    bool failover_ = true;
    // Expires with the election; a cluster call that may destroy it is
    // followed by a look at it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Scaleout
