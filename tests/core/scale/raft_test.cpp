// The election among several members in one process: each member is a small
// cluster of the test's own holding a real election; packets travel between
// them through in-memory connections and the core thread's timer list runs
// on a test clock, so no test sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/SyncMessageThread.h"
#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "fs/LineCapture.h"
#include "core/scale/ElectionTiming.h"
#include "core/scale/IRaftConnections.h"
#include "core/scale/Raft.h"
#include "core/scale/RaftPacketView.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"
#include "util/threads/ThreadTimer.h"

namespace {

using namespace Scaleout;

class RaftTestCluster;
class RaftTestNet;

// A member's cluster peer id whose short form is 00NN.
PeerID RaftTestPeer(uint8_t n) {
    PeerID id;
    id.bytes[0] = PeerID::kClusterMemberKind;
    for (size_t i = 1; i <= PeerID::kClusterPartSize; ++i) id.bytes[i] = 0xC1;
    id.bytes[19] = n;
    return id;
}

std::string RaftTestShort(const PeerID& peer) { return peer.ToShortString(); }

// One end of an election connection; the election holds it as the
// RAFTConnection it never looks into.
struct RaftTestLink {
    RaftTestCluster* owner = nullptr;
    PeerID peer;
    RaftTestLink* far = nullptr;
    std::optional<uint64_t> configSent;
    std::shared_ptr<RAFTConnection> token;
};

RaftTestLink* RaftTestLinkOf(const std::shared_ptr<RAFTConnection>& token) {
    return reinterpret_cast<RaftTestLink*>(token.get());
}

struct RaftTestPacket {
    PeerID from;
    RaftTestCluster* to = nullptr;
    uint8_t type = 0;
    uint32_t counter = 0;
    uint64_t version = 0;
    std::vector<uint8_t> payload;
};

// Packets in flight, delivered in order of sending when the test pumps.
class RaftTestNet {
public:
    // A link's token owns the link; the elections hold copies of it, so a
    // link goes once the net and every election that knew it let go.
    ~RaftTestNet() {
        for (const auto& link : links_) link->token.reset();
    }
    void Send(RaftTestLink* link, RAFTPkt::Type type, uint64_t version, uint32_t counter,
              std::vector<uint8_t> payload = {});
    void Pump();
    // Hands the packet to the receiver at once.
    void Inject(RaftTestCluster& from, RaftTestCluster& to, RAFTPkt::Type type, uint64_t version, uint32_t counter,
                std::vector<uint8_t> payload = {});
    // Both ends come up, each end's election is told.
    void Connect(RaftTestCluster& a, RaftTestCluster& b);
    // The end at a toward b fails; only a's election is told.
    void Disconnect(RaftTestCluster& a, RaftTestCluster& b);
    RaftTestLink* Link(RaftTestCluster& from, RaftTestCluster& to);
    // Packets from or to a member are lost from now on.
    void Cut(RaftTestCluster& member) { cut_.insert(&member); }
    // Packets sent since the last call.
    std::vector<RaftTestPacket> TakeSent() {
        std::vector<RaftTestPacket> sent;
        sent.swap(sent_);
        return sent;
    }

private:
    std::deque<RaftTestPacket> queue_;
    std::vector<RaftTestPacket> sent_;
    std::vector<std::shared_ptr<RaftTestLink>> links_;
    std::set<RaftTestCluster*> cut_;
};

// What a member's election sends through: its connections to one peer.
class RaftTestConnections final : public IRAFTConnections {
public:
    explicit RaftTestConnections(RaftTestNet* net) : net_(net) {}

    std::shared_ptr<RAFTConnection> GetConnection() const override { return current_; }
    bool RemoveConnection(const std::shared_ptr<RAFTConnection>& connection, const TunnelConnection*) override {
        auto found = std::find(list_.begin(), list_.end(), connection);
        if (found == list_.end()) return false;
        list_.erase(found);
        if (current_ == connection) current_ = list_.empty() ? nullptr : list_.front();
        return true;
    }
    void AddConnection(std::shared_ptr<RAFTConnection> connection, const TunnelConnection*) override {
        if (!current_) current_ = connection;
        list_.push_back(std::move(connection));
    }
    void SendHeartbeat(bool leader, uint64_t version, uint32_t counter) override {
        Send(leader ? RAFTPkt::kLeaderHeartbeat : RAFTPkt::kPreLeaderHeartbeat, version, counter);
    }
    void SendVoteRequest(uint64_t version, uint32_t counter) override {
        Send(RAFTPkt::kVoteRequest, version, counter);
    }
    void SendVeto(uint64_t version, uint32_t counter) override { Send(RAFTPkt::kVeto, version, counter); }
    void RequestConfig(uint64_t version, uint32_t counter) override {
        Send(RAFTPkt::kConfigRequest, version, counter);
    }
    void SendVoteApproval(uint64_t version, uint32_t counter, const std::set<PeerID>& peers) override {
        std::vector<uint8_t> payload;
        for (const PeerID& peer : peers)
            if (peer != RaftTestLinkOf(current_)->peer) payload.insert(payload.end(), peer.bytes.begin(), peer.bytes.end());
        Send(RAFTPkt::kVoteApproval, version, counter, std::move(payload));
    }
    bool SendConfig(uint64_t version, const BencodedDict& config) override {
        if (!current_) return false;
        RaftTestLink* link = RaftTestLinkOf(current_);
        if (link->configSent == version) return false;
        link->configSent = version;
        const ByteVector bytes = config.SerializeToByteVector();
        Send(RAFTPkt::kConfigData, 0, 0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return true;
    }

private:
    void Send(RAFTPkt::Type type, uint64_t version, uint32_t counter, std::vector<uint8_t> payload = {}) {
        net_->Send(RaftTestLinkOf(current_), type, version, counter, std::move(payload));
    }

    RaftTestNet* net_;
    std::vector<std::shared_ptr<RAFTConnection>> list_;
    std::shared_ptr<RAFTConnection> current_;
};

// The console's side: notes each request; the test answers.
class RaftTestWitness final : public ElectionWitness {
public:
    void RequestElection(uint64_t clv, uint32_t elv, uint32_t lifetime) override {
        requests.push_back({clv, elv});
        lifetimes.push_back(lifetime);
    }
    void SetCallback(Callback callback) override { onElected = std::move(callback); }

    std::vector<FullRaftTerm> requests;
    std::vector<uint32_t> lifetimes;
    Callback onElected;
};

// The witness's entry in the election's connections.
class RaftTestWitnessConnections final : public IRAFTConnections {
public:
    explicit RaftTestWitnessConnections(std::shared_ptr<ElectionWitness> witness) : witness_(std::move(witness)) {}
    std::shared_ptr<RAFTConnection> GetConnection() const override { return nullptr; }
    bool RemoveConnection(const std::shared_ptr<RAFTConnection>&, const TunnelConnection*) override { return false; }
    void AddConnection(std::shared_ptr<RAFTConnection>, const TunnelConnection*) override {}
    void SendHeartbeat(bool, uint64_t version, uint32_t counter) override { SendVoteRequest(version, counter); }
    void SendVoteRequest(uint64_t version, uint32_t counter) override {
        witness_->RequestElection(version, counter, static_cast<uint32_t>(GetHeartbeatInterval()));
    }
    void SendVeto(uint64_t, uint32_t) override {}
    void RequestConfig(uint64_t, uint32_t) override {}
    void SendVoteApproval(uint64_t, uint32_t, const std::set<PeerID>&) override {}
    bool SendConfig(uint64_t, const BencodedDict&) override { return false; }

private:
    std::shared_ptr<ElectionWitness> witness_;
};

// A member as its election sees it: the cluster's members, configuration,
// witness and role calls, the last of which are noted as events.
class RaftTestCluster {
public:
    RaftTestCluster(RaftTestNet* net, uint8_t n, uint64_t version) : self(RaftTestPeer(n)), version(version), net_(net) {
        const std::string name = "M" + std::to_string(n);
        logFmt = ByteVector(name);
        config.InsertInt64("v", static_cast<int64_t>(version));
    }

    // The election with this member's counter.
    void Start(uint32_t counter) { raft = std::make_unique<RAFT<RaftTestCluster>>(this, version, counter); }

    size_t GetMemberCount() const { return members.size() + 1; }
    uint32_t GetQuorumCount() const { return QuorumCount(GetMemberCount(), witness != nullptr); }
    PeerID GetClusterPeerID() const { return self; }
    const ByteVector& GetLogFmt() const { return logFmt; }
    bool IsClusterMember(const PeerID& peer) const { return members.count(peer) != 0; }
    bool IsClusterHealthy() const {
        if (!healthy) LogPrint(0x8000, "CL[%R]: feeling sick because of transfer %R", &logFmt, &logFmt);
        return healthy;
    }
    uint64_t GetConfigurationVersion() const { return version; }
    const BencodedDict& GetConfigVersion(uint64_t) const { return config; }
    static uint64_t GetClusterVersionFromConfig(const BencodedDict& dict) {
        return static_cast<uint64_t>(dict.GetInt64("v", 0));
    }
    void ApplyClusterSettings(const BencodedDict&) { events.emplace_back("settings"); }
    void InitFrom(BencodedDict dict, uint64_t newVersion) {
        version = newVersion;
        config = std::move(dict);
        std::set<PeerID> listed;
        if (const BencEntity* agents = config.Get("agents"); agents != nullptr && agents->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*agents);
            for (size_t i = 0; i < list.GetCount(); ++i) listed.insert(PeerID::FromString(list.GetString(i)));
        }
        if (listed.count(self) == 0) {
            events.emplace_back("leaving");
            members.clear();
            raft.reset();
            return;
        }
        listed.erase(self);
        members = listed;
        listed.insert(self);
        raft->UpdateClusterVersion(newVersion, listed);
    }
    std::shared_ptr<ElectionWitness> GetWitness() const { return witness; }
    void TakeLeadership() { events.emplace_back("lead"); }
    void GiveupLeadership() { events.emplace_back("giveup"); }
    void OnFailover() { events.emplace_back("failover"); }
    void SendAlignmentUpdates() { events.emplace_back("alignment updates"); }
    void LeaderChanged(const std::optional<PeerID>& old, const std::optional<PeerID>& now) {
        events.push_back("changed:" + (old ? RaftTestShort(*old) : "-") + ">" + (now ? RaftTestShort(*now) : "-"));
    }
    void OnAlignmentUpdateFromLeader(std::vector<PeerID> list) {
        aligned = std::move(list);
        events.emplace_back("aligned");
    }
    void FollowerConnected(const PeerID& peer, const std::shared_ptr<RAFTConnection>&) {
        events.push_back("follower connected:" + RaftTestShort(peer));
    }
    void OpenConnectionToSibling(TunnelConnection*) { events.emplace_back("reopen"); }
    std::shared_ptr<IRAFTConnections> MakeConnections() { return std::make_shared<RaftTestConnections>(net_); }
    std::shared_ptr<IRAFTConnections> MakeWitnessConnection() {
        return std::make_shared<RaftTestWitnessConnections>(witness);
    }

    bool Saw(const std::string& event) const { return std::count(events.begin(), events.end(), event) != 0; }
    int Count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    PeerID self;
    ByteVector logFmt;
    std::set<PeerID> members;
    uint64_t version;
    BencodedDict config;
    std::shared_ptr<ElectionWitness> witness;
    bool healthy = true;
    std::vector<std::string> events;
    std::vector<PeerID> aligned;
    std::unique_ptr<RAFT<RaftTestCluster>> raft;

private:
    RaftTestNet* net_;
};

void RaftTestNet::Send(RaftTestLink* link, RAFTPkt::Type type, uint64_t version, uint32_t counter,
                       std::vector<uint8_t> payload) {
    RaftTestPacket packet{link->owner->self, link->far->owner, static_cast<uint8_t>(type), counter, version,
                          std::move(payload)};
    sent_.push_back(packet);
    if (cut_.count(link->owner) == 0 && cut_.count(link->far->owner) == 0) queue_.push_back(std::move(packet));
}

void RaftTestNet::Pump() {
    for (int delivered = 0; !queue_.empty(); ++delivered) {
        ASSERT_LT(delivered, 10000) << "the members never stop talking";
        RaftTestPacket packet = std::move(queue_.front());
        queue_.pop_front();
        if (!packet.to->raft) continue;
        packet.to->raft->OnPacket(packet.from, {packet.type, packet.counter, packet.version, packet.payload});
    }
}

void RaftTestNet::Inject(RaftTestCluster& from, RaftTestCluster& to, RAFTPkt::Type type, uint64_t version,
                         uint32_t counter, std::vector<uint8_t> payload) {
    to.raft->OnPacket(from.self, {static_cast<uint8_t>(type), counter, version, payload});
}

void RaftTestNet::Connect(RaftTestCluster& a, RaftTestCluster& b) {
    auto near = std::make_shared<RaftTestLink>();
    auto far = std::make_shared<RaftTestLink>();
    near->owner = &a;
    near->peer = b.self;
    near->far = far.get();
    far->owner = &b;
    far->peer = a.self;
    far->far = near.get();
    for (const auto& link : {near, far}) {
        link->token = std::shared_ptr<RAFTConnection>(link, reinterpret_cast<RAFTConnection*>(link.get()));
        links_.push_back(link);
    }
    a.raft->OnConnectionUp(near->token, b.self, near.get(), nullptr);
    b.raft->OnConnectionUp(far->token, a.self, far.get(), nullptr);
}

RaftTestLink* RaftTestNet::Link(RaftTestCluster& from, RaftTestCluster& to) {
    for (const auto& link : links_)
        if (link->owner == &from && link->far->owner == &to) return link.get();
    return nullptr;
}

void RaftTestNet::Disconnect(RaftTestCluster& a, RaftTestCluster& b) {
    RaftTestLink* link = Link(a, b);
    ASSERT_NE(link, nullptr);
    a.raft->OnConnectionDown(link->token, b.self, nullptr);
}

std::vector<uint8_t> RaftTestIds(const std::vector<PeerID>& ids) {
    std::vector<uint8_t> bytes;
    for (const PeerID& id : ids) bytes.insert(bytes.end(), id.bytes.begin(), id.bytes.end());
    return bytes;
}

// The coarse clock of the core thread's timers, moved by the test; each
// second runs the due timers and delivers what they sent.
class RaftTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedClock_ = CachedSteadyClock.load();
        CachedSteadyClock.store(kRaftTestClockStart);
        // Every timeout is the base + 1: 12 s for the heartbeat of 7 s.
        SetElectionRandomSourceForTesting([]() -> uint8_t { return 0; });
    }
    void TearDown() override {
        for (auto& member : members_) member->raft.reset();
        SetElectionRandomSourceForTesting(nullptr);
        CachedSteadyClock.store(savedClock_);
    }

    RaftTestCluster& Member(uint8_t n, uint64_t version = 1) {
        members_.push_back(std::make_unique<RaftTestCluster>(&net, n, version));
        return *members_.back();
    }
    // Makes every member a configured member of each other's cluster.
    void Configure() {
        for (auto& a : members_)
            for (auto& b : members_)
                if (a != b) a->members.insert(b->self);
    }
    // Runs what is due now, as often as running it makes more due now.
    void Settle() {
        for (int pass = 0; pass < 5; ++pass) {
            SyncMessageThread::Get().GetTimers().RunDue(CoarseThreadTimer::Now());
            net.Pump();
        }
    }
    void Advance(int seconds) {
        for (int s = 0; s < seconds; ++s) {
            CachedSteadyClock.fetch_add(1);
            Settle();
        }
    }
    // Three configured members, connected, that elected 0030 (the highest
    // counter); the first leader heartbeat has been approved.
    // With lowerPairFirst the two lower members connect first, so 0010
    // approves 0020 before it hears 0030.
    void ElectThree(bool lowerPairFirst = false) {
        Member(0x10);
        Member(0x20);
        Member(0x30);
        Configure();
        // Each counter starts as the member's last device byte.
        for (auto& m : members_) m->Start(m->self.bytes[19]);
        Settle();
        if (lowerPairFirst) {
            net.Connect(A(), B());
            net.Connect(A(), C());
            net.Connect(B(), C());
        } else {
            net.Connect(C(), A());
            net.Connect(C(), B());
            net.Connect(A(), B());
        }
        Settle();
    }
    RaftTestCluster& A() { return *members_[0]; }
    RaftTestCluster& B() { return *members_[1]; }
    RaftTestCluster& C() { return *members_[2]; }

    static constexpr int64_t kRaftTestClockStart = 946080000 + 1000000;

    LineCapture& log = LineCapture::ForTest(0x8000);
    RaftTestNet net;

private:
    std::vector<std::unique_ptr<RaftTestCluster>> members_;
    int64_t savedClock_ = 0;
};

std::vector<std::string> RaftTestLinesOf(LineCapture& log, const std::string& member, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : log.Matching("CL[" + member + "]: "))
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

TEST_F(RaftTest, ThreeMembersElectTheHighestCounter) {
    ElectThree();
    // Each became a candidate at once with its counter + 1.
    EXPECT_TRUE(log.Has("CL[M16]: follower set election timeout=0 sec"));
    EXPECT_TRUE(log.Has("CL[M16]: candidate term=1:17 timeout=12 sec, quorum=2"));
    EXPECT_TRUE(log.Has("CL[M32]: candidate term=1:33 timeout=12 sec, quorum=2"));
    EXPECT_TRUE(log.Has("CL[M48]: candidate term=1:49 timeout=12 sec, quorum=2"));
    // The highest won the preliminary ballot, asked again with 257, counted
    // down and took the lead at its first tick.
    EXPECT_TRUE(log.Has("CL[M48]: candidate term=1:257 timeout=12 sec, quorum=2"));
    // Nothing was required of it: the countdown starts at one heartbeat.
    const std::vector<std::string> countdown = RaftTestLinesOf(log, "M48", "will be the leader in");
    ASSERT_FALSE(countdown.empty());
    for (const std::string& line : countdown) EXPECT_EQ(line, "CL[M48]: will be the leader in 1 heartbeats");
    EXPECT_FALSE(log.Contains("requires approval"));
    // The two lower ones approved the highest and vetoed each other.
    EXPECT_TRUE(log.Has("CL[M16]: approve vote request from 0030 on new term=1:49, switch to follower"));
    EXPECT_TRUE(log.Has("CL[M32]: approve vote request from 0030 on new term=1:49, switch to follower"));
    EXPECT_TRUE(log.Has("CL[M48]: taking the lead"));
    EXPECT_TRUE(log.Has("CL[M48]: sending leader heartbeat term=1:258"));
    EXPECT_TRUE(log.Has("CL[M16]: following new leader 0030 term=1:258"));
    EXPECT_TRUE(log.Has("CL[M32]: following new leader 0030 term=1:258"));
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    EXPECT_EQ(A().raft->GetState(), RAFT<RaftTestCluster>::kFollower);
    EXPECT_EQ(B().raft->GetState(), RAFT<RaftTestCluster>::kFollower);
    EXPECT_EQ(A().raft->GetFollowedLeader(), C().self);
    EXPECT_EQ(B().raft->GetFollowedLeader(), C().self);
    // Won after a preliminary ballot: no failover.
    EXPECT_EQ(C().Count("lead"), 1);
    EXPECT_FALSE(C().Saw("failover"));
    EXPECT_TRUE(C().Saw("alignment updates"));
    EXPECT_TRUE(A().Saw("changed:->0030"));
    EXPECT_FALSE(A().Saw("lead"));
    EXPECT_FALSE(B().Saw("lead"));

    // Every later heartbeat is approved and the lead stays.
    Advance(7 * 3);
    EXPECT_TRUE(log.Has("CL[M48]: peer 0010 approved my vote for term=1:259"));
    EXPECT_TRUE(log.Has("CL[M48]: peer 0020 approved my vote for term=1:261"));
    EXPECT_EQ(C().raft->GetTerm(), (FullRaftTerm{1, 261}));
    EXPECT_EQ(C().raft->GetLastApprovedTerm(), (FullRaftTerm{1, 261}));
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    EXPECT_EQ(A().raft->GetTerm(), (FullRaftTerm{1, 261}));
    EXPECT_EQ(C().Count("lead"), 1);
    EXPECT_TRUE(RaftTestLinesOf(log, "M48", "giving up").empty());
}

// 0010 approved 0020 first: its approval of 0030 names 0020, whose approval
// 0030 then needs too; it counts down from three until it has it.
TEST_F(RaftTest, ApprovalNamesTheCandidateApprovedBefore) {
    ElectThree(true);
    EXPECT_TRUE(log.Has("CL[M48]: peer 0010 requires approval from 0020 too"));
    EXPECT_TRUE(log.Has("CL[M48]: will be the leader in 3 heartbeats"));
    EXPECT_TRUE(log.Has("CL[M48]: got all required votes"));
    const std::vector<std::string> countdown = RaftTestLinesOf(log, "M48", "will be the leader in");
    EXPECT_EQ(countdown.back(), "CL[M48]: will be the leader in 1 heartbeats");
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    EXPECT_EQ(A().raft->GetFollowedLeader(), C().self);
    EXPECT_EQ(B().raft->GetFollowedLeader(), C().self);
    EXPECT_TRUE(log.Has("CL[M48]: sending leader heartbeat term=1:258"));
}

TEST_F(RaftTest, HeartbeatWithTheCurrentCounterIsStale) {
    ElectThree();
    net.TakeSent();
    net.Inject(B(), A(), RAFTPkt::kLeaderHeartbeat, 1, 258);
    EXPECT_TRUE(log.Has("CL[M16]: got heartbeat from stale leader 0020 term=1:258, current=1:258, ignore"));
    EXPECT_TRUE(net.TakeSent().empty());
    EXPECT_EQ(A().raft->GetFollowedLeader(), C().self);
    // A lower counter is as stale.
    net.Inject(B(), A(), RAFTPkt::kPreLeaderHeartbeat, 1, 100);
    EXPECT_TRUE(log.Has("CL[M16]: got heartbeat from stale leader 0020 term=1:100, current=1:258, ignore"));
    EXPECT_TRUE(net.TakeSent().empty());
}

TEST_F(RaftTest, FollowerVetoesAnOldTermWhileTheLeaderOnlyRejects) {
    ElectThree();
    net.TakeSent();
    net.Inject(B(), A(), RAFTPkt::kVoteRequest, 1, 100);
    EXPECT_TRUE(log.Has("CL[M16]: veto vote req on term=1:100 from peer=0020"));
    std::vector<RaftTestPacket> sent = net.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, static_cast<uint8_t>(RAFTPkt::kVeto));
    EXPECT_EQ(sent[0].to, &B());
    EXPECT_EQ(sent[0].counter, 100u);
    EXPECT_EQ(A().raft->GetState(), RAFT<RaftTestCluster>::kFollower);

    net.Inject(B(), C(), RAFTPkt::kVoteRequest, 1, 100);
    EXPECT_TRUE(log.Has("CL[M48]: reject vote request from 0020 term=1:100, current term=1:258"));
    EXPECT_TRUE(net.TakeSent().empty());
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kLeader);
}

TEST_F(RaftTest, VetoOfTheLeadersTermSendsItBackToCandidacy) {
    ElectThree();
    net.TakeSent();
    net.Inject(A(), C(), RAFTPkt::kVeto, 1, 258);
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    EXPECT_TRUE(log.Has("CL[M48]: peer 0010 vetoes my term=1:259"));
    EXPECT_TRUE(C().Saw("giveup"));
    // A veto of another term changes nothing.
    net.Inject(A(), B(), RAFTPkt::kVeto, 1, 5);
    EXPECT_EQ(B().raft->GetState(), RAFT<RaftTestCluster>::kFollower);
}

TEST_F(RaftTest, LoneMemberLeadsAtItsFirstTick) {
    RaftTestCluster& m = Member(0x05);
    m.Start(5);
    EXPECT_TRUE(log.Has("CL[M5]: will be the leader in 1 heartbeats"));
    Settle();
    EXPECT_TRUE(log.Has("CL[M5]: taking the lead"));
    EXPECT_EQ(m.raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    EXPECT_EQ(m.Count("lead"), 1);
    EXPECT_EQ(RaftTestLinesOf(log, "M5", "sending leader heartbeat").size(), 1u);
    Advance(6);
    EXPECT_EQ(RaftTestLinesOf(log, "M5", "sending leader heartbeat").size(), 1u);
    Advance(1);
    EXPECT_EQ(RaftTestLinesOf(log, "M5", "sending leader heartbeat").size(), 2u);
    Advance(14);
    EXPECT_EQ(RaftTestLinesOf(log, "M5", "sending leader heartbeat").size(), 4u);
    EXPECT_EQ(m.raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    EXPECT_EQ(m.Count("lead"), 1);
    EXPECT_TRUE(net.TakeSent().empty());
}

// Its only connection is the witness, which is asked for every term.
TEST_F(RaftTest, LoneMemberWithWitnessAsksItAtEveryHeartbeat) {
    RaftTestCluster& m = Member(0x05);
    auto witness = std::make_shared<RaftTestWitness>();
    m.witness = witness;
    m.Start(5);
    ASSERT_TRUE(witness->onElected);
    Settle();
    Advance(14);
    ASSERT_EQ(witness->requests.size(), 3u);
    EXPECT_EQ(witness->requests[0], (FullRaftTerm{1, 6}));
    EXPECT_EQ(witness->requests[2], (FullRaftTerm{1, 8}));
    EXPECT_EQ(witness->lifetimes[0], 7u);
    // Its answer approves the term in the console's name.
    witness->onElected(FullRaftTerm{1, 8}, {});
    EXPECT_TRUE(log.Has("CL[M5]: peer 0000 approved my vote for term=1:8"));
    m.raft.reset();
    EXPECT_FALSE(witness->onElected);
}

// Two members and the witness: three voters, quorum 2, so one member with
// the console's approval elects itself while the other is down. A lead won
// after the preliminary ballot is no failover; one won later above 255 is.
TEST_F(RaftTest, TwoMembersAndWitnessElectWithOneDown) {
    RaftTestCluster& a = Member(0x01);
    RaftTestCluster& b = Member(0x02);
    Configure();
    auto witness = std::make_shared<RaftTestWitness>();
    a.witness = witness;
    ASSERT_EQ(a.GetQuorumCount(), 2u);
    a.Start(1);
    Settle();
    ASSERT_EQ(witness->requests.size(), 1u);
    EXPECT_EQ(witness->requests.back(), (FullRaftTerm{1, 2}));
    witness->onElected(FullRaftTerm{1, 2}, {});
    EXPECT_EQ(witness->requests.back(), (FullRaftTerm{1, 257}));
    witness->onElected(FullRaftTerm{1, 257}, {});
    EXPECT_TRUE(log.Has("CL[M1]: will be the leader in 1 heartbeats"));
    Settle();
    EXPECT_TRUE(a.raft->IsLeading());
    EXPECT_FALSE(a.Saw("failover"));
    EXPECT_EQ(witness->requests.back(), (FullRaftTerm{1, 258}));
    witness->onElected(FullRaftTerm{1, 258}, {b.self});
    EXPECT_EQ(a.raft->GetLastApprovedTerm(), (FullRaftTerm{1, 258}));
    Advance(7);
    EXPECT_TRUE(a.raft->IsLeading());

    // The witness stops answering: the lead is given up, and won again.
    Advance(7);
    EXPECT_EQ(a.raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    EXPECT_TRUE(a.Saw("giveup"));
    const FullRaftTerm asked = witness->requests.back();
    EXPECT_EQ(asked, (FullRaftTerm{1, 260}));
    witness->onElected(asked, {});
    Settle();
    EXPECT_TRUE(a.raft->IsLeading());
    EXPECT_EQ(a.Count("failover"), 1);
}

TEST_F(RaftTest, LeaderWithoutReapprovalGivesUp) {
    ElectThree();
    net.Cut(C());
    // The approvals of the heartbeat before the cut still count once.
    Advance(7);
    EXPECT_TRUE(log.Has("CL[M48]: sending leader heartbeat term=1:259"));
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kLeader);
    Advance(7);
    EXPECT_TRUE(log.Has("CL[M48]: leader term 1 was not re-approved in time, giving up leadership"));
    EXPECT_EQ(C().raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    EXPECT_TRUE(C().Saw("giveup"));
    EXPECT_TRUE(log.Has("CL[M48]: candidate term=1:260 timeout=12 sec, quorum=2"));
}

TEST_F(RaftTest, UnhealthyLeaderRejectsLeadership) {
    ElectThree();
    C().healthy = false;
    Advance(7);
    EXPECT_TRUE(log.Has("CL[M48]: feeling sick because of transfer M48"));
    EXPECT_TRUE(log.Has("CL[M48]: rejecting leadership for unhealthy cluster"));
    // Counter 259 lowered by 10, and a candidate at once with the next.
    EXPECT_TRUE(log.Has("CL[M48]: candidate term=1:250 timeout=12 sec, quorum=2"));
    EXPECT_TRUE(C().Saw("giveup"));
}

// A member with version 3 hears a leader with version 5: it asks for the
// configuration and waits without asking for votes; once applied, its
// candidacy asks with version 5.
TEST_F(RaftTest, OutdatedMemberAsksForTheNewerConfiguration) {
    RaftTestCluster& old = Member(0x01, 3);
    RaftTestCluster& current = Member(0x02, 5);
    Configure();
    BencodedList& agents = current.config.InsertList("agents");
    agents.AppendString(ByteVector(old.self.ToString()));
    agents.AppendString(ByteVector(current.self.ToString()));
    old.Start(1);
    current.Start(2);
    net.Connect(old, current);
    net.TakeSent();

    net.Inject(current, old, RAFTPkt::kLeaderHeartbeat, 5, 300);
    EXPECT_TRUE(log.Has("CL[M1]: requesting config v=5 from 0002"));
    EXPECT_TRUE(log.Has("CL[M1]: old candidate term=3:1 timeout=12 sec, quorum=4"));
    EXPECT_EQ(old.raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    std::vector<RaftTestPacket> sent = net.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, static_cast<uint8_t>(RAFTPkt::kConfigRequest));
    EXPECT_EQ(sent[0].version, 5u);
    EXPECT_EQ(sent[0].counter, 300u);

    net.Pump();
    EXPECT_TRUE(log.Has("CL[M2]: sending config v=5 to 0001"));
    EXPECT_TRUE(log.Has("CL[M1]: updating config from peer 0002"));
    EXPECT_TRUE(old.Saw("settings"));
    EXPECT_EQ(old.version, 5u);
    EXPECT_EQ(old.raft->GetTerm().clv, 5u);
    sent = net.TakeSent();
    const bool askedWithFive = std::any_of(sent.begin(), sent.end(), [&](const RaftTestPacket& p) {
        return p.from == old.self && p.type == static_cast<uint8_t>(RAFTPkt::kVoteRequest) && p.version == 5;
    });
    EXPECT_TRUE(askedWithFive);

    // The two then elect a leader on version 5.
    Advance(40);
    const int leaders = (old.raft->IsLeading() ? 1 : 0) + (current.raft->IsLeading() ? 1 : 0);
    EXPECT_EQ(leaders, 1);
    EXPECT_EQ(current.raft->GetTerm(), old.raft->GetTerm());
}

// A version-5 candidate answers a version-3 vote request with its
// configuration, once per connection and version, then its own request.
TEST_F(RaftTest, NewerMemberAnswersAnOlderVoteRequestWithItsConfiguration) {
    RaftTestCluster& old = Member(0x01, 3);
    RaftTestCluster& current = Member(0x02, 5);
    Configure();
    old.Start(1);
    current.Start(2);
    Settle();
    ASSERT_EQ(current.raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    net.Connect(old, current);
    net.TakeSent();

    net.Inject(old, current, RAFTPkt::kVoteRequest, 3, 2);
    std::vector<RaftTestPacket> sent = net.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, static_cast<uint8_t>(RAFTPkt::kConfigData));
    EXPECT_EQ(sent[1].type, static_cast<uint8_t>(RAFTPkt::kVoteRequest));
    EXPECT_EQ(sent[1].version, 5u);
    EXPECT_EQ(sent[1].counter, 3u);
    EXPECT_EQ(RaftTestLinesOf(log, "M2", "sending config v=5 to 0001").size(), 1u);
    // The request itself is not answered, nor is the config sent twice.
    net.Inject(old, current, RAFTPkt::kVoteRequest, 3, 2);
    EXPECT_TRUE(net.TakeSent().empty());
    EXPECT_EQ(RaftTestLinesOf(log, "M2", "sending config v=5 to 0001").size(), 1u);
    EXPECT_EQ(current.raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    EXPECT_EQ(current.raft->GetTerm(), (FullRaftTerm{5, 3}));
}

// An outdated member neither votes nor approves nor times out until a newer
// configuration arrives; then it stands as a candidate on it.
TEST_F(RaftTest, OutdatedMemberWaitsForANewerConfiguration) {
    ElectThree();
    A().raft->DropLeadership();
    EXPECT_EQ(A().raft->GetState(), RAFT<RaftTestCluster>::kOutdated);
    EXPECT_TRUE(A().Saw("changed:0030>-"));
    net.TakeSent();
    net.Inject(C(), A(), RAFTPkt::kLeaderHeartbeat, 1, 400);
    net.Inject(B(), A(), RAFTPkt::kVoteRequest, 1, 400);
    net.Inject(B(), A(), RAFTPkt::kVoteApproval, 1, 258);
    EXPECT_TRUE(net.TakeSent().empty());
    Advance(60);
    EXPECT_EQ(A().raft->GetState(), RAFT<RaftTestCluster>::kOutdated);
    net.TakeSent();

    BencodedDict next;
    next.InsertInt64("v", 2);
    BencodedList& agents = next.InsertList("agents");
    for (RaftTestCluster* m : {&A(), &B(), &C()}) agents.AppendString(ByteVector(m->self.ToString()));
    const ByteVector bytes = next.SerializeToByteVector();
    net.Inject(C(), A(), RAFTPkt::kConfigData, 0, 0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(log.Has("CL[M16]: updating config from peer 0030"));
    EXPECT_EQ(A().raft->GetState(), RAFT<RaftTestCluster>::kCandidate);
    EXPECT_EQ(A().raft->GetTerm().clv, 2u);
    const std::vector<RaftTestPacket> sent = net.TakeSent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const RaftTestPacket& p) {
        return p.from == A().self && p.type == static_cast<uint8_t>(RAFTPkt::kVoteRequest) && p.version == 2;
    }));
}

TEST_F(RaftTest, ConfigRequestToAVersionZeroMemberChangesNothing) {
    RaftTestCluster& a = Member(0x01, 0);
    RaftTestCluster& b = Member(0x02, 0);
    Configure();
    a.Start(1);
    b.Start(2);
    net.Connect(a, b);
    net.TakeSent();
    log.Clear();
    net.Inject(b, a, RAFTPkt::kConfigRequest, 0, 0);
    EXPECT_TRUE(net.TakeSent().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(a.raft->GetState(), RAFT<RaftTestCluster>::kFollower);
    EXPECT_EQ(a.raft->GetTerm(), (FullRaftTerm{0, 1}));
}

TEST_F(RaftTest, AlignmentUpdateIsTakenOnlyFromTheFollowedLeader) {
    ElectThree();
    const std::vector<PeerID> list = {RaftTestPeer(0x71), RaftTestPeer(0x72)};
    net.Inject(C(), A(), RAFTPkt::kAlignmentUpdate, 0, 0, RaftTestIds(list));
    EXPECT_EQ(A().aligned, list);
    net.Inject(B(), A(), RAFTPkt::kAlignmentUpdate, 0, 0, RaftTestIds({RaftTestPeer(0x73)}));
    EXPECT_TRUE(log.Has("CL[M16]: ignoring alignment update from peer 0020, leader is 0030"));
    EXPECT_EQ(A().aligned, list);
    net.Inject(A(), C(), RAFTPkt::kAlignmentUpdate, 0, 0, RaftTestIds(list));
    EXPECT_TRUE(log.Has("CL[M48]: ignoring alignment update from peer 0010, i'm a leader"));
    EXPECT_FALSE(C().Saw("aligned"));
    EXPECT_EQ(A().Count("aligned"), 1);
}

// Losing the last connection of both followers withdraws their approvals:
// the next tick finds no quorum.
TEST_F(RaftTest, LastConnectionLostWithdrawsTheApproval) {
    ElectThree();
    Advance(7);
    net.Disconnect(C(), A());
    EXPECT_TRUE(log.Contains("CL[M48]: lost last connection "));
    EXPECT_EQ(C().Count("reopen"), 1);
    EXPECT_EQ(C().raft->FindConnections(A().self), nullptr);
    net.Disconnect(C(), B());
    EXPECT_EQ(C().Count("reopen"), 2);
    Advance(7);
    EXPECT_TRUE(log.Has("CL[M48]: leader term 1 was not re-approved in time, giving up leadership"));
}

// A second connection to the same peer keeps the entry when the first goes.
TEST_F(RaftTest, ConnectionLostWithAnotherLeftKeepsThePeer) {
    ElectThree();
    RaftTestLink* first = net.Link(C(), A());
    net.Connect(A(), C());
    // The leader greets the new connection and hands it the aligned peers.
    EXPECT_TRUE(C().Saw("follower connected:0010"));
    const std::vector<RaftTestPacket> sent = net.TakeSent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const RaftTestPacket& p) {
        return p.from == C().self && p.type == static_cast<uint8_t>(RAFTPkt::kLeaderHeartbeat);
    }));
    log.Clear();
    C().raft->OnConnectionDown(first->token, A().self, nullptr);
    EXPECT_FALSE(log.Contains("lost last connection"));
    EXPECT_EQ(C().Count("reopen"), 0);
    EXPECT_NE(C().raft->FindConnections(A().self), nullptr);
}

TEST_F(RaftTest, NewConfigurationDroppingAMemberKeepsTheConsoleEntry) {
    RaftTestCluster& a = Member(0x01);
    RaftTestCluster& b = Member(0x02);
    RaftTestCluster& c = Member(0x03);
    Configure();
    a.witness = std::make_shared<RaftTestWitness>();
    for (RaftTestCluster* m : {&a, &b, &c}) m->Start(m->self.bytes[19]);
    net.Connect(a, b);
    net.Connect(a, c);
    ASSERT_NE(a.raft->FindConnections(c.self), nullptr);
    ASSERT_NE(a.raft->FindConnections(PeerID::CreateMCPeerID()), nullptr);

    BencodedDict next;
    next.InsertInt64("v", 2);
    BencodedList& agents = next.InsertList("agents");
    agents.AppendString(ByteVector(a.self.ToString()));
    agents.AppendString(ByteVector(b.self.ToString()));
    a.InitFrom(next, 2);
    EXPECT_EQ(a.raft->GetTerm().clv, 2u);
    EXPECT_EQ(a.raft->FindConnections(c.self), nullptr);
    EXPECT_NE(a.raft->FindConnections(b.self), nullptr);
    EXPECT_NE(a.raft->FindConnections(PeerID::CreateMCPeerID()), nullptr);
}

// Only configured members take part; a stranger's packets are dropped,
// and it is never sent the configuration.
TEST_F(RaftTest, PacketsFromUnconfiguredPeersAreDropped) {
    RaftTestCluster& a = Member(0x01, 4);
    RaftTestCluster& b = Member(0x02, 4);
    Configure();
    RaftTestCluster& stranger = Member(0xEE, 1);
    a.Start(1);
    b.Start(2);
    stranger.Start(9);
    net.Connect(a, stranger);
    net.TakeSent();
    const struct {
        RAFTPkt::Type type;
        uint64_t version;
        uint32_t counter;
    } cases[] = {{RAFTPkt::kVoteRequest, 4, 200},    {RAFTPkt::kLeaderHeartbeat, 4, 200},
                 {RAFTPkt::kConfigRequest, 0, 0},    {RAFTPkt::kVoteRequest, 1, 200},
                 {RAFTPkt::kLeaderHeartbeat, 9, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        log.Clear();
        net.Inject(stranger, a, c.type, c.version, c.counter);
        EXPECT_TRUE(log.Has("CL[M1]: dropping packet type " + std::to_string(static_cast<int>(c.type)) +
                            " from unconfigured peer 00EE"));
        EXPECT_TRUE(net.TakeSent().empty());
        EXPECT_EQ(a.raft->GetState(), RAFT<RaftTestCluster>::kFollower);
        EXPECT_EQ(a.raft->GetTerm(), (FullRaftTerm{4, 1}));
        EXPECT_FALSE(a.raft->GetFollowedLeader().has_value());
    }
}

TEST_F(RaftTest, MalformedAndUnknownPacketsAreLoggedAndIgnored) {
    ElectThree();
    net.TakeSent();
    const uint8_t notADict[] = {'l', 'e'};
    net.Inject(B(), A(), RAFTPkt::kConfigData, 0, 0, {notADict, notADict + 2});
    EXPECT_TRUE(log.Has("CL[M16]: dropping config that is not a dictionary from 0020"));
    net.Inject(B(), A(), static_cast<RAFTPkt::Type>(0), 1, 300);
    net.Inject(B(), A(), static_cast<RAFTPkt::Type>(11), 1, 300);
    EXPECT_TRUE(log.Has("CL[M16]: unsupported request 0 from 0020"));
    EXPECT_TRUE(log.Has("CL[M16]: unsupported request 11 from 0020"));
    EXPECT_TRUE(net.TakeSent().empty());
    EXPECT_EQ(A().raft->GetFollowedLeader(), C().self);
}

// Nothing a member sends reaches one of the election's fatal checks: a
// storm of packets of every type, nearby terms and odd payloads, with the
// clock running, leaves every election up.
TEST_F(RaftTest, AnyPacketFromAMemberKeepsTheElectionUp) {
    ElectThree();
    std::mt19937 random(102);
    const uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255};
    RaftTestCluster* members[] = {&A(), &B(), &C()};
    for (int i = 0; i < 3000; ++i) {
        RaftTestCluster& from = *members[random() % 3];
        RaftTestCluster& to = *members[random() % 3];
        if (&from == &to) continue;
        const uint8_t type = types[random() % std::size(types)];
        const uint64_t version = random() % 3;
        const uint32_t counter = to.raft->GetTerm().elv + static_cast<uint32_t>(random() % 7) - 3;
        std::vector<uint8_t> payload(random() % 50);
        for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
        net.Inject(from, to, static_cast<RAFTPkt::Type>(type), version, counter, std::move(payload));
        net.Pump();
        if (i % 50 == 0) Advance(1);
    }
    for (RaftTestCluster* m : members) EXPECT_NE(m->raft, nullptr);
}

TEST_F(RaftTest, DuplicateApprovalIsIgnoredWithItsRequiredPeers) {
    ElectThree();
    Advance(7);
    log.Clear();
    // Already approved this term; the list it names must not be required.
    net.Inject(A(), C(), RAFTPkt::kVoteApproval, 1, 259, RaftTestIds({RaftTestPeer(0x99)}));
    EXPECT_FALSE(log.Contains("requires approval"));
    EXPECT_FALSE(log.Contains("approved my vote"));
}

// A configuration from the leader that no longer lists this member makes the
// cluster destroy the election while it handles the packet.
TEST_F(RaftTest, ConfigurationThatDropsThisMemberEndsItsElection) {
    ElectThree();
    BencodedDict next;
    next.InsertInt64("v", 2);
    BencodedList& agents = next.InsertList("agents");
    agents.AppendString(ByteVector(B().self.ToString()));
    agents.AppendString(ByteVector(C().self.ToString()));
    const ByteVector bytes = next.SerializeToByteVector();
    net.Inject(C(), A(), RAFTPkt::kConfigData, 0, 0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(A().Saw("leaving"));
    EXPECT_EQ(A().raft, nullptr);
}

}  // namespace
