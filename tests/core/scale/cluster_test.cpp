// The cluster object with a transfer type of the test's own that records
// what the cluster tells it: configuration (members, leaving, versions,
// the settings layer, Serialize), transfers and the delayed stop, roles and
// queries, the discovery callbacks with their stored replays, the routing of
// incoming tunnel streams, and the leader's alignment lists.

#include "core/scale/Cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "logging/LogTestLines.h"
#include "net/ConnectionPool.h"
#include "net/NetTestStream.h"
#include "net/TunnelConnection.h"
#include "net/TestMsgThreads.h"
#include "net/TunnelledSocket.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"

namespace cluster_test {

using testsupport::CountingPeer;

std::string ClusterTestName(const std::optional<PeerID>& id) { return id ? id->ToShortString() : "none"; }

// Records, in order, what the cluster tells a transfer.
class ClusterTestTransfer {
public:
    // Copies exactly four characters of shortId, so the text passed must have at least four.
    explicit ClusterTestTransfer(const std::string& folder, const char* shortId = "F001")
        : folderId_(folder.data(), folder.size()), logFmt_(shortId, 4) {}

    // The cluster template calls this class by name, without a common base. Names and parameter
    // types here must therefore stay as the template uses them, or the tests no longer compile.
    const ByteVector& GetFolderIdentifier() const { return folderId_; }
    const ByteVector& GetLogFmt() const { return logFmt_; }
    int GetFilesState() const { return filesState; }
    void UpdateClusterVersion(uint64_t version) { calls.push_back("version " + std::to_string(version)); }
    void NotifyClusterLeadership() { calls.push_back("lead"); }
    void NotifyClusterLeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next) {
        calls.push_back("leader " + ClusterTestName(previous) + " -> " + ClusterTestName(next));
    }
    void NotifyFailover() { calls.push_back("failover"); }
    // Keeps the number of peers but not the peers. Tests that care about the ids read them from
    // the cluster itself.
    void OnAlignedPeersChanged(const std::vector<PeerID>& peers) {
        calls.push_back("aligned " + std::to_string(peers.size()));
    }
    void ReportPeerClusterLeaders() { calls.push_back("report leaders"); }
    // Records the id and whether a tunnel came along. The tests compare with the text that has no
    // suffix, so they also assert that the cluster hands transfers no tunnel.
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT, uint32_t,
                     const ByteVector&, TunnelConnection* tunnel, SyncPeerType) {
        calls.push_back("found " + id.ToShortString() + (tunnel != nullptr ? " with tunnel" : ""));
    }
    void OnPeerLost(const PeerID& id) { calls.push_back("lost " + id.ToShortString()); }
    // Keeps the command byte and nothing of the socket, whose lifetime is not this class's
    // concern. Take does not clear this list; the tests clear it themselves.
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t command) {
        accepted.push_back(command);
        return true;
    }

    // Hands out the calls recorded so far and leaves the list empty, so the next Take holds just
    // what happened in between.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    int filesState = 0;
    std::vector<std::string> calls;
    std::vector<uint8_t> accepted;

private:
    ByteVector folderId_;
    ByteVector logFmt_;
};

using TestCluster = Scaleout::ClusterT<ClusterTestTransfer>;

// A device id: kind 0x20, the rest counting up from first.
PeerID ClusterTestDevice(uint8_t first) {
    PeerID id = CountingPeer(first);
    // Byte 0 carries the kind, so first no longer shows there. Two device ids differ in the other
    // 19 bytes.
    id.bytes[0] = PeerID::kDeviceKind;
    return id;
}

std::string ClusterTestSecret(uint8_t seed) {
    ByteVector bytes;
    // Seed 1 gives the bytes 1, 8, 15 and so on up to 134. Twenty bytes make 32 base32 characters
    // without padding, and the leading "A" brings the secret to 33. Different seeds give different
    // secrets and so different clusters.
    for (uint8_t i = 0; i < 20; ++i) bytes.push_back(static_cast<uint8_t>(seed + 7 * i));
    return "A" + Base32Encode(bytes);
}

// A tunnel that is never stacked: a remote peer and a pool for the cluster
// to look at.
class ClusterTestTunnel : public TunnelConnection {
public:
    ClusterTestTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, const PeerID& remote)
        : TunnelConnection(MakeParams(pool, thread, remote)) {}
    // Nothing else ever closes this tunnel, so it is put into its closed state here, before the
    // base destructor runs.
    ~ClusterTestTunnel() override {
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    void SendPing() override {}

private:
    // Static, because it runs before the base class is constructed and so may not touch the
    // object.
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, const PeerID& remote) {
        Params p;
        p.pool = pool;
        p.config = thread;
        p.transport = TCP;
        p.remotePeer = remote;
        p.remoteAddress = testsupport::ParsedAddress("127.0.0.7:3838");
        p.outgoing = true;
        return p;
    }
};

class ClusterTest : public MessageThreadFixture {
protected:
    // The order matters: the global table comes first, then the transfer settings on the root,
    // then the context takes the folder's layer that later clusters build upon. The heartbeat
    // interval is process-wide, so it is set back to the default for each test; the stop delay and
    // the expected "again in 7 sec" text depend on it.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        RegisterTransferSettings(*root);
        context->settings = folder;
        Scaleout::SetHeartbeatInterval(Scaleout::kDefaultHeartbeatSeconds);
    }
    void TearDown() override {
        // Clusters go before the queue is emptied, so tasks left by their destruction are
        // discarded too and none runs against a fixture that is being taken down.
        clusters.clear();
        mt.DiscardQueuedTasks();
        InitGlobalSettingsTable();
        MessageThreadFixture::TearDown();
    }

    Scaleout::ClusterID Identity(uint8_t type, const std::string& secret) {
        return Scaleout::ClusterID(type, own, Secrets::String(secret), PeerID(), Scaleout::ClusterID::kKindPeerId,
                                   "test cluster");
    }
    // The returned reference stays valid when more clusters are made, because the vector holds
    // shared pointers and moves just those. Shared ownership is also needed by the change
    // listener, which hears nothing of a cluster that no shared pointer holds.
    TestCluster& Make(const BencodedDict& config, uint8_t type = Scaleout::ClusterID::kTypeHa,
                      const std::string& secret = ClusterTestSecret(1),
                      std::shared_ptr<Scaleout::ElectionWitness> witness = nullptr) {
        clusters.push_back(std::make_shared<TestCluster>(&config, context, Identity(type, secret), std::move(witness)));
        return *clusters.back();
    }
    // The cluster peer id of a device in the cluster made from secret seed 1.
    PeerID Member(const PeerID& device) const {
        // Builds a throwaway identity just to obtain the identifier. Type and name can differ from
        // the real cluster, since the identifier follows from the secret alone. For a cluster made
        // from another seed this id is wrong.
        Scaleout::ClusterID id(Scaleout::ClusterID::kTypeHa, own, Secrets::String(ClusterTestSecret(1)), PeerID(),
                               Scaleout::ClusterID::kKindPeerId, "");
        const ByteVector& identifier = *id.GetIdentifier();
        return PeerID::CreateClusterPeerID(
            std::string_view(reinterpret_cast<const char*>(identifier.data()), identifier.size()), device);
    }
    // "agents" as 40 hex digits each.
    static BencodedDict Config(int64_t version, const std::vector<PeerID>& agents, const std::string& settings = "") {
        // The agents are written in the order given, so tests can check what the cluster does with
        // an unsorted list. Without settings text the "config" key is left out altogether, which
        // is not the same as an empty one.
        BencodedDict config;
        config.InsertInt64("v", version);
        BencodedList& list = config.InsertList("agents");
        for (const PeerID& agent : agents) {
            const std::string text = agent.ToString();
            list.AppendString(text.data(), text.size());
        }
        if (!settings.empty()) config.InsertStringChecked("config", settings);
        return config;
    }
    // Taking the lines consumes them, those without "CL[" as well. A test with several checks on
    // one batch must keep the result in a variable, and one that wants the lines of a single step
    // takes the older ones first.
    static std::vector<std::string> ClusterLines() {
        std::vector<std::string> out;
        for (std::string& line : TakeNewLogTexts())
            if (line.find("CL[") != std::string::npos) out.push_back(std::move(line));
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& part) {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // Timers count in milliseconds, hence the factor. The timer queue is given a later time while
    // no clock moves, so successive calls do not add up: each counts from the present. Code that
    // reads the clock itself sees no time pass.
    void FirePendingTimersAfter(int64_t seconds) { mt.GetTimers().RunDue(CoarseThreadTimer::Now() + seconds * 1000); }

    // These are device ids. Inside a cluster the same devices go by their cluster peer ids, which
    // Member gives.
    const PeerID own = ClusterTestDevice(0x30);
    const PeerID b = ClusterTestDevice(0x50);
    const PeerID c = ClusterTestDevice(0x60);
    // Declared before folder, whose initialiser dereferences it; swapping the two would read an
    // unset pointer.
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> folder = TransferSettings::CreateChild(*root);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::vector<std::shared_ptr<TestCluster>> clusters;
};

// ---- Configuration

TEST_F(ClusterTest, MembersComeFromAgentsInEveryFormAndThisAgentLeavesWhenNotListed) {
    const PeerID self = Member(own);
    struct Row {
        const char* name;
        std::vector<std::string> agents;  // raw entry bytes
        std::vector<PeerID> members;
        bool leaves;
    };
    auto hex = [](const PeerID& id) { return id.ToString(); };
    // Raw ids contain arbitrary bytes, zero included, so the length 20 is passed and the text is
    // not taken as a C string.
    auto raw = [](const PeerID& id) { return std::string(reinterpret_cast<const char*>(id.bytes.data()), 20); };
    // The two last rows show the rule on leaving: a list without this agent yields no members at
    // all, even when it names two others.
    const std::vector<Row> rows = {
        {"cluster ids in hex", {hex(self), hex(Member(b)), hex(Member(c))}, {Member(b), Member(c)}, false},
        {"device ids are made cluster ids", {hex(own), hex(b)}, {Member(b)}, false},
        {"raw 20-byte ids", {raw(self), raw(b)}, {Member(b)}, false},
        {"only other agents", {hex(Member(b)), hex(Member(c))}, {}, true},
        {"empty list", {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built by hand because Config writes ids in hex only, while the rows also need raw bytes.
        BencodedDict config;
        config.InsertInt64("v", 1);
        BencodedList& list = config.InsertList("agents");
        for (const std::string& agent : row.agents) list.AppendString(agent.data(), agent.size());
        // Drops earlier lines, so a ": leaving" left by the previous row cannot be counted for
        // this one.
        TakeNewLogTexts();
        TestCluster& cluster = Make(config);
        std::vector<PeerID> expected = row.members;
        // GetPeers is ordered by id, not by the order of the list, and leaves out this agent.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cluster.GetPeers(), expected);
        for (const PeerID& peer : cluster.GetPeers()) EXPECT_TRUE(cluster.IsClusterMember(peer));
        EXPECT_FALSE(cluster.IsClusterMember(self));
        const std::vector<std::string> lines = ClusterLines();
        EXPECT_EQ(Has(lines, ": leaving"), row.leaves);
        EXPECT_EQ(cluster.GetElection() == nullptr, row.leaves);
        // This agent always counts itself: two other members make 3, and after leaving the count
        // is 1.
        EXPECT_EQ(cluster.GetMemberCount(), expected.size() + 1);
    }
}

TEST_F(ClusterTest, AConfigurationThatDropsThisAgentClearsMembersAndElection) {
    TestCluster& cluster = Make(Config(1, {own, b, c}));
    ASSERT_NE(cluster.GetElection(), nullptr);
    ASSERT_EQ(cluster.GetPeers().size(), 2u);
    TakeNewLogTexts();
    // The version has to be greater than the 1 in force, or the update would be ignored and this
    // agent would stay.
    cluster.UpdateFrom(Config(2, {b, c}));
    EXPECT_TRUE(cluster.GetPeers().empty());
    EXPECT_EQ(cluster.GetElection(), nullptr);
    EXPECT_TRUE(Has(ClusterLines(), ": leaving"));
    // The version is taken over even though the configuration removed this agent, so an older one
    // cannot bring it back.
    EXPECT_EQ(cluster.GetConfigurationVersion(), 2u);
}

TEST_F(ClusterTest, UpdateFromTakesOnlyAGreaterVersion) {
    TestCluster& cluster = Make(Config(3, {own, b}));
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    transfer.Take();
    struct Row {
        int64_t version;
        std::vector<PeerID> agents;
        uint64_t versionAfter;
        size_t membersAfter;
    };
    // The rows build on one another, as they run against one cluster. Versions 3 and 2 are not
    // greater than the 3 in force and leave one other member; version 4 is applied and gives two.
    const std::vector<Row> rows = {
        {3, {own, b, c}, 3, 1},
        {2, {own, b, c}, 3, 1},
        {4, {own, b, c}, 4, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        cluster.UpdateFrom(Config(row.version, row.agents));
        EXPECT_EQ(cluster.GetConfigurationVersion(), row.versionAfter);
        EXPECT_EQ(cluster.GetPeers().size(), row.membersAfter);
    }
    // Only the applied one reached the transfer.
    const std::vector<std::string> calls = transfer.Take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "version 4"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "version 2"), calls.end());
    // The cluster keeps a plain pointer to the transfer and lives until TearDown, while the
    // transfer ends with this function. It has to be removed first, or the cluster would be left
    // with a dangling pointer. The same holds for the other tests with transfers on the stack.
    cluster.RemoveTransfer(&transfer);
}

TEST_F(ClusterTest, SettingsLayerTakesTheConfigAndForcesTransportButNotConsoleTokens) {
    // Set before the cluster is made, since its layer is built over the folder's.
    folder->Set<bool>(tsid::net_tls_require_mc_tokens, true);
    // The config asks for 4 streams but the layer ends with 1: forced transport values win over
    // the configuration. The heartbeat setting is not forced, so its 3 gets through.
    TestCluster& cluster = Make(Config(1, {own}, R"({"net.tcp.streams": 4, "raft_hb_sec": 3})"));
    // The reference is used again after both updates below, so this relies on UpdateFrom changing
    // the layer in place and not replacing it.
    const TransferSettings& layer = *cluster.GetRunContext()->settings;
    EXPECT_EQ(layer.Get<int>(tsid::net_tcp_streams), 1);
    EXPECT_EQ(layer.Get<std::string>(tsid::tunnel_protocols), "tcp;inproc");
    EXPECT_FALSE(layer.Get<bool>(tsid::tunnel_compress_stream));
    EXPECT_EQ(layer.Get<int>(tsid::raft_hb_sec), 3);
    // The folder's console-token rule is not switched off for the cluster.
    EXPECT_TRUE(layer.Get<bool>(tsid::net_tls_require_mc_tokens));
    // The folder's layer is left alone.
    EXPECT_EQ(folder->Get<std::string>(tsid::tunnel_protocols), "utp;utp2;utp3;tcp;proxy;proxy_utp3;inproc");

    // A config that is not an object changes nothing; the forced ones stay.
    cluster.UpdateFrom(Config(2, {own}, "[1, 2]"));
    EXPECT_EQ(layer.Get<int>(tsid::raft_hb_sec), 3);
    EXPECT_EQ(layer.Get<int>(tsid::net_tcp_streams), 1);
    // The forced values are already in the layer when a further configuration arrives. Putting
    // them there again must not produce the read-only complaint on each update.
    TakeNewLogTexts();
    cluster.UpdateFrom(Config(3, {own}, "not json"));
    EXPECT_FALSE(Has(TakeNewLogTexts(), "is RO, has not been changed"));
}

// The cluster key's key exchange follows the console-token rule: without
// console tokens the members' tunnels need the older exchanges, with them
// they are refused.
TEST_F(ClusterTest, TheClusterKeyTakesTheOlderKeyExchangesOnlyWithoutConsoleTokens) {
    folder->Set<bool>(tsid::net_tls_require_mc_tokens, true);
    TestCluster& required = Make(Config(1, {own, b}));
    ASSERT_TRUE(required.GetClusterID().GetKey());
    EXPECT_FALSE(required.GetClusterID().GetKey()->allowOlderKex);

    folder->Set<bool>(tsid::net_tls_require_mc_tokens, false);
    // A different secret gives this cluster a key of its own, apart from the one checked above.
    TestCluster& waived = Make(Config(1, {own, b}), Scaleout::ClusterID::kTypeHa, ClusterTestSecret(2));
    ASSERT_TRUE(waived.GetClusterID().GetKey());
    EXPECT_TRUE(waived.GetClusterID().GetKey()->allowOlderKex);
    // A later configuration takes the rule in force then.
    folder->Set<bool>(tsid::net_tls_require_mc_tokens, true);
    waived.UpdateFrom(Config(2, {own, b}));
    EXPECT_FALSE(waived.GetClusterID().GetKey()->allowOlderKex);
}

TEST_F(ClusterTest, SerializeListsThisAgentFirstAndIsEmptyWithoutSecret) {
    // Without a secret there is no key, so the listed b does not become a member. With no other
    // member, even an "ha" cluster leads at once and needs no election.
    TestCluster& empty = Make(Config(5, {own, b}), Scaleout::ClusterID::kTypeHa, "");
    EXPECT_TRUE(empty.Serialize().GetDictMap().empty());
    EXPECT_TRUE(empty.GetPeers().empty());
    EXPECT_TRUE(empty.IsLeader());

    const PeerID low = ClusterTestDevice(0x01);
    // The agents are deliberately out of order, with this agent in the middle, so neither its
    // first place nor the order of the others in the output can come from the input.
    TestCluster& cluster = Make(Config(5, {c, own, low, b}, R"({"raft_hb_sec": 9})"));
    const BencodedDict out = cluster.Serialize();
    EXPECT_EQ(out.GetString("secret"), ClusterTestSecret(1));
    EXPECT_EQ(out.GetString("type"), "ha");
    EXPECT_EQ(out.GetString("local_peerid"), own.ToString());
    EXPECT_EQ(out.GetInt64("v"), 5);
    const BencEntity* agents = out.Get("agents");
    ASSERT_NE(agents, nullptr);
    const auto& list = static_cast<const BencodedList&>(*agents);
    std::vector<PeerID> others = {Member(low), Member(b), Member(c)};
    // Cluster ids are derived from device ids and need not sort the same way, so the expected
    // order is computed.
    std::sort(others.begin(), others.end());
    ASSERT_EQ(list.GetCount(), 4u);
    EXPECT_EQ(list.GetString(0), Member(own).ToString());
    // Slot 0 holds this agent, so the sorted others begin at 1.
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(list.GetString(i + 1), others[i].ToString());
    // The text is parsed and searched for the key, not compared with the input, since the writer
    // is free to lay out the JSON differently.
    EXPECT_EQ(BencodedDictFromJson(out.GetString("config")).GetDictMap().count("raft_hb_sec"), 1u);

    // What it wrote configures the same members.
    TestCluster& again = Make(out);
    EXPECT_EQ(again.GetPeers(), cluster.GetPeers());
}

// ---- Queries

TEST_F(ClusterTest, LeadershipWithoutElectionAndTheQuorum) {
    struct Row {
        const char* name;
        uint8_t type;
        std::vector<PeerID> agents;
        bool witness;
        bool leader;
        uint32_t quorum;
    };
    const PeerID d = ClusterTestDevice(0x70);
    // The quorum is a majority of all voters, this agent and the witness included: voters / 2 + 1,
    // rounded down. Two voters need 2, three need 2 and four need 3. A witness beside two members
    // makes three voters, so 2; beside three members it makes four, so 3.
    const std::vector<Row> rows = {
        {"gws alone", Scaleout::ClusterID::kTypeGws, {own}, false, true, 1},
        {"gws with two members", Scaleout::ClusterID::kTypeGws, {own, b, c}, false, false, 2},
        {"none alone", Scaleout::ClusterID::kTypeNone, {own}, false, true, 1},
        {"two", Scaleout::ClusterID::kTypeGws, {own, b}, false, false, 2},
        {"four", Scaleout::ClusterID::kTypeGws, {own, b, c, d}, false, false, 3},
        {"two and a witness", Scaleout::ClusterID::kTypeGws, {own, b}, true, false, 2},
        {"three and a witness", Scaleout::ClusterID::kTypeGws, {own, b, c}, true, false, 3},
    };
    // Does nothing when asked. Its mere presence is what changes the quorum.
    class NoWitness final : public Scaleout::ElectionWitness {
    public:
        void RequestElection(uint64_t, uint32_t, uint32_t) override {}
        void SetCallback(Callback) override {}
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestCluster& cluster = Make(Config(1, row.agents), row.type, ClusterTestSecret(1),
                                    row.witness ? std::make_shared<NoWitness>() : nullptr);
        // Neither "gws" nor "none" runs an election. Such a cluster leads exactly when it has no
        // other member, and it never knows a leader's id, not even its own.
        EXPECT_EQ(cluster.GetElection(), nullptr);
        EXPECT_EQ(cluster.IsLeader(), row.leader);
        EXPECT_EQ(cluster.GetQuorumCount(), row.quorum);
        EXPECT_EQ(cluster.GetLeaderPeerID(), std::nullopt);
        EXPECT_EQ(cluster.GetPeerType(Member(b)), 1);
        EXPECT_EQ(cluster.GetLastApprovedClusterTerm(), Scaleout::FullRaftTerm{});
    }
}

TEST_F(ClusterTest, ALoneHaMemberLeadsAtItsFirstTickAndTellsItsTransfers) {
    TestCluster& cluster = Make(Config(4, {own}));
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    cluster.OnTransferActive(&transfer);
    // Being alone is not enough for an "ha" cluster: the lead comes from the election's timer and
    // not from the constructor.
    EXPECT_FALSE(cluster.IsLeader());
    transfer.Take();
    // Zero seconds suffice, because the first tick is already due.
    FirePendingTimersAfter(0);
    ASSERT_TRUE(cluster.IsLeader());
    // A lead taken without a won preliminary ballot counts as a failover.
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"lead", "failover"}));
    EXPECT_EQ(cluster.GetLeaderPeerID(), Member(own));
    EXPECT_EQ(cluster.GetPeerType(Member(own)), 0);
    // The approved term carries the configuration version, here the 4 passed to Config.
    EXPECT_EQ(cluster.GetLastApprovedClusterTerm().clv, 4u);

    // A transfer that becomes active now learns the lead.
    ClusterTestTransfer later("folder-b");
    cluster.AddTransfer(&later);
    cluster.OnTransferActive(&later);
    // The late transfer is told the present state, not the history: it gets the version, the lead
    // and the aligned peers, but no "failover".
    EXPECT_EQ(later.Take(), (std::vector<std::string>{"version 4", "lead", "aligned 0"}));
    cluster.RemoveTransfer(&later);
    cluster.RemoveTransfer(&transfer);
}

TEST_F(ClusterTest, DroppingTheLeadOutdatesTheElectionAndTellsTheTransfersNoOneLeads) {
    TestCluster& cluster = Make(Config(3, {own}));
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    FirePendingTimersAfter(0);
    ASSERT_TRUE(cluster.IsLeader());
    // Removes the "lead" and "failover" of the first tick, so that the list below holds just what
    // the drop causes.
    transfer.Take();
    TakeNewLogTexts();
    cluster.DropLeadership();
    EXPECT_FALSE(cluster.IsLeader());
    // The election object remains but is outdated. It waits for a configuration newer than the 3
    // it ran with and does not stand again by itself.
    EXPECT_EQ(cluster.GetElection()->GetState(), TestCluster::Election::kOutdated);
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"leader none -> none"}));
    EXPECT_TRUE(Has(ClusterLines(), "outdated, wait for upgrade from v=3"));
    // No timer runs for it any more.
    FirePendingTimersAfter(3600);
    EXPECT_EQ(cluster.GetElection()->GetState(), TestCluster::Election::kOutdated);
    cluster.RemoveTransfer(&transfer);
}

// The management client's listener hears of an "ha" cluster's role changes,
// the election's own and direct calls alike, and of no other type's; a
// cluster no shared pointer holds tells no one.
TEST_F(ClusterTest, TheChangeListenerHearsOfHaRoleChangesOnly) {
    std::vector<std::shared_ptr<TestCluster>> heard;
    TestCluster::SetChangeListener([&](const std::shared_ptr<TestCluster>& cluster) { heard.push_back(cluster); });
    // The listener is static and captures heard by reference. Since reset is declared after heard
    // it is destroyed first, so the listener is gone before the vector, also when an ASSERT leaves
    // the test early.
    struct ListenerReset {
        ~ListenerReset() { TestCluster::SetChangeListener({}); }
    } reset;

    TestCluster& lone = Make(Config(2, {own}));
    FirePendingTimersAfter(0);
    ASSERT_TRUE(lone.IsLeader());
    ASSERT_EQ(heard.size(), 1u);
    // The listener is given the owning pointer itself, which lets it keep the cluster alive.
    EXPECT_EQ(heard[0], clusters.back());
    lone.DropLeadership();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], clusters.back());

    struct Row {
        const char* name;
        uint8_t type;
        size_t calls;
    };
    // Taking and giving up the lead are two changes, so "ha" gives 2 calls. The other types change
    // role in the same way but report nothing.
    for (const Row& row : {Row{"ha", Scaleout::ClusterID::kTypeHa, 2}, Row{"gws", Scaleout::ClusterID::kTypeGws, 0},
                           Row{"none", Scaleout::ClusterID::kTypeNone, 0}}) {
        SCOPED_TRACE(row.name);
        heard.clear();
        TestCluster& cluster = Make(Config(1, {own, b}), row.type);
        cluster.TakeLeadership();
        cluster.GiveupLeadership();
        ASSERT_EQ(heard.size(), row.calls);
        for (const auto& each : heard) EXPECT_EQ(each, clusters.back());
    }

    heard.clear();
    const BencodedDict config = Config(1, {own, b});
    // Lives on the stack, so no shared pointer to it can be handed out. The role changes must
    // still work and simply skip the listener.
    TestCluster unshared(&config, context, Identity(Scaleout::ClusterID::kTypeHa, ClusterTestSecret(1)), nullptr);
    unshared.TakeLeadership();
    unshared.GiveupLeadership();
    EXPECT_TRUE(heard.empty());

    // An empty function switches the listener off. The role change after it must not try to call
    // it.
    TestCluster::SetChangeListener({});
    TestCluster& silent = Make(Config(1, {own, b}));
    silent.TakeLeadership();
    EXPECT_TRUE(heard.empty());
}

TEST_F(ClusterTest, ASickTransferMakesTheClusterUnhealthy) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    EXPECT_TRUE(cluster.IsClusterHealthy());
    // The short ids differ so that the log line can show which of the two transfers was found
    // sick.
    ClusterTestTransfer well("folder-a", "AAAA");
    ClusterTestTransfer sick("folder-b", "BBBB");
    cluster.AddTransfer(&well);
    cluster.AddTransfer(&sick);
    EXPECT_TRUE(cluster.IsClusterHealthy());
    // One sick transfer out of two is enough. The state is read when the question is asked, so no
    // notification is needed after the change.
    sick.filesState = Scaleout::kSickFilesState;
    TakeNewLogTexts();
    EXPECT_FALSE(cluster.IsClusterHealthy());
    EXPECT_TRUE(Has(ClusterLines(), "feeling sick because of transfer BBBB"));
    cluster.RemoveTransfer(&sick);
    cluster.RemoveTransfer(&well);
}

TEST_F(ClusterTest, AlterTransferKeyGivesTheFolderKeyTheClusterPeerId) {
    TestCluster& cluster = Make(Config(1, {own}));
    // The key starts with the device id; the cluster replaces it with the id its members know this
    // agent by.
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(9, own);
    ASSERT_NE(key, nullptr);
    cluster.AlterTransferKey(*key);
    EXPECT_EQ(key->GetPeerID(), Member(own));

    TestCluster& empty = Make(Config(1, {own}), Scaleout::ClusterID::kTypeHa, "");
    std::shared_ptr<FolderKey> untouched = testsupport::TestFolderKey(9, own);
    // An identity without a key has no cluster peer id to give, so the folder key must keep the
    // device id.
    empty.AlterTransferKey(*untouched);
    EXPECT_EQ(untouched->GetPeerID(), own);
}

// ---- Transfers and the delayed stop

TEST_F(ClusterTest, ATransferComingBackWithinTwiceTheHeartbeatKeepsDiscoveryAndElection) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    // Discovery does not start with the constructor, and the test needs one in place to see it
    // stop.
    cluster.InitDiscovery();
    ASSERT_NE(cluster.GetDiscovery(), nullptr);
    ASSERT_NE(cluster.GetElection(), nullptr);
    ClusterTestTransfer transfer("folder-a");
    const int64_t stopAfter = 2 * Scaleout::GetHeartbeatInterval();

    // Removing the last transfer arms the stop and adding it again calls it off. The timers are
    // then run past the delay to show that nothing is left to fire.
    cluster.AddTransfer(&transfer);
    cluster.RemoveTransfer(&transfer);
    cluster.AddTransfer(&transfer);
    FirePendingTimersAfter(stopAfter + 1);
    EXPECT_NE(cluster.GetDiscovery(), nullptr);
    EXPECT_NE(cluster.GetElection(), nullptr);

    cluster.RemoveTransfer(&transfer);
    // One second short of the delay nothing may stop; the next call, one second past it, must stop
    // both. Each call counts from the present, so the two do not add up.
    FirePendingTimersAfter(stopAfter - 1);
    EXPECT_NE(cluster.GetDiscovery(), nullptr);
    FirePendingTimersAfter(stopAfter + 1);
    EXPECT_EQ(cluster.GetDiscovery(), nullptr);
    EXPECT_EQ(cluster.GetElection(), nullptr);
    // Members stay; communication starts again with the next transfer.
    EXPECT_EQ(cluster.GetPeers(), (std::vector<PeerID>{Member(b)}));

    // An "ha" cluster without election and with members: no leader known.
    cluster.OnTransferActive(&transfer);
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"version 1", "leader none -> none", "aligned 0"}));
}

TEST_F(ClusterTest, TransfersAreKeptOnceAndRemovedInAnyOrder) {
    TestCluster& cluster = Make(Config(1, {own}));
    ClusterTestTransfer a("folder-a"), b2("folder-b"), c2("folder-c");
    cluster.AddTransfer(&a);
    cluster.AddTransfer(&b2);
    // Added a second time, the transfer keeps its single entry and its place.
    cluster.AddTransfer(&a);
    cluster.AddTransfer(&c2);
    EXPECT_EQ(cluster.GetTransfers(), (std::vector<ClusterTestTransfer*>{&a, &b2, &c2}));
    cluster.RemoveTransfer(&a);
    // Removal puts the last entry into the gap: a, b2, c2 becomes c2, b2. The order of transfers
    // is therefore not kept.
    EXPECT_EQ(cluster.GetTransfers(), (std::vector<ClusterTestTransfer*>{&c2, &b2}));
    // Removing a transfer that is no longer there has no effect.
    cluster.RemoveTransfer(&a);
    cluster.RemoveTransfer(&b2);
    cluster.RemoveTransfer(&c2);
    EXPECT_TRUE(cluster.GetTransfers().empty());
}

// ---- Discovery callbacks

class ClusterPeersTest : public ClusterTest {
protected:
    void TearDown() override {
        // The tunnels go first, while the pool and thread configuration they point to still exist.
        tunnels.clear();
        ClusterTest::TearDown();
    }
    // A tunnel on a pool that never runs (so paused): the cluster opens no
    // stream on it.
    TunnelConnection& TunnelTo(const PeerID& peer) {
        tunnels.push_back(std::make_shared<ClusterTestTunnel>(&pool, &tunnelThread, peer));
        return *tunnels.back();
    }
    void Found(TestCluster& cluster, const PeerID& peer, SyncPeerType type = kPeerOwnCluster,
               uint32_t version = 0x04000000) {
        // The peer presents the cluster's own identifier, so it passes as one of its
        // members-to-be; whether it is configured is then the one thing left open.
        const Scaleout::RemoteClusterID remote(cluster.GetClusterID());
        cluster.OnPeerFound(peer, &remote, testsupport::ParsedAddress("127.0.0.8:4000"), TCP, version, ByteVector(),
                            TunnelTo(peer), type);
    }

    // The pool takes its start time in seconds, hence the division of the microsecond clock.
    ConnectionPool pool{"cl", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    HandRunMsgThread tunnelThread;
    std::vector<std::shared_ptr<ClusterTestTunnel>> tunnels;

    void SetUp() override {
        ClusterTest::SetUp();
        pool.Pause();
    }
};

TEST_F(ClusterPeersTest, APeerFoundBeforeTheConfigurationIsReplayedWhenItBecomesAMember) {
    // The list names this agent alone, so b is a stranger at first.
    TestCluster& cluster = Make(Config(1, {own}));
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    transfer.Take();
    TakeNewLogTexts();
    // The stranger is not passed on to the transfer but kept as pending, with one log line for the
    // connection and one for the election stream it is refused.
    Found(cluster, Member(b));
    EXPECT_TRUE(transfer.Take().empty());
    EXPECT_TRUE(cluster.HasPendingPeer(Member(b)));
    const std::vector<std::string> lines = ClusterLines();
    EXPECT_TRUE(Has(lines, "connection from unconfigured peer " + Member(b).ToShortString()));
    EXPECT_TRUE(Has(lines, "no election connection to unconfigured peer " + Member(b).ToShortString()));

    cluster.UpdateFrom(Config(2, {own, b}));
    const std::vector<std::string> calls = transfer.Take();
    // Exactly one replay, although the transfer was there both when b was found and when it became
    // a member. Becoming a member moves b out of the pending peers.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "found " + Member(b).ToShortString()), 1);
    EXPECT_FALSE(cluster.HasPendingPeer(Member(b)));
    // The member's replay stays for transfers that come later.
    ClusterTestTransfer later("folder-b");
    cluster.AddTransfer(&later);
    cluster.OnTransferActive(&later);
    const std::vector<std::string> laterCalls = later.Take();
    EXPECT_EQ(std::count(laterCalls.begin(), laterCalls.end(), "found " + Member(b).ToShortString()), 1);
    cluster.RemoveTransfer(&later);
    cluster.RemoveTransfer(&transfer);
}

TEST_F(ClusterPeersTest, ATransferActiveAfterMembersWereFoundHearsOfEachAndLostOnesAreForgotten) {
    // Type "gws" has no election, so the lists below hold no leader calls.
    TestCluster& cluster = Make(Config(1, {own, b, c}), Scaleout::ClusterID::kTypeGws);
    ClusterTestTransfer early("folder-a");
    cluster.AddTransfer(&early);
    Found(cluster, Member(b));
    Found(cluster, Member(c));
    Found(cluster, Member(b));  // a better route: the replay is replaced, not added
    std::vector<std::string> calls = early.Take();
    // Transfers already there hear of each route as it comes, hence two calls for b. The stored
    // replay is one per peer, so the transfer activated next hears of b once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "found " + Member(b).ToShortString()), 2);

    ClusterTestTransfer active("folder-b");
    cluster.AddTransfer(&active);
    cluster.OnTransferActive(&active);
    // Replays come in the order of the peer ids and not of discovery. Which of b and c is smaller
    // depends on the derived ids, so it is computed.
    EXPECT_EQ(active.Take(), (std::vector<std::string>{"version 1", "found " + std::min(Member(b), Member(c)).ToShortString(),
                                                      "found " + std::max(Member(b), Member(c)).ToShortString()}));

    // Losing a peer also drops its replay; otherwise the third transfer would be told of a peer
    // that is gone.
    cluster.OnPeerLost(Member(b));
    EXPECT_EQ(early.Take(), (std::vector<std::string>{"lost " + Member(b).ToShortString()}));
    ClusterTestTransfer third("folder-c");
    cluster.AddTransfer(&third);
    cluster.OnTransferActive(&third);
    EXPECT_EQ(third.Take(), (std::vector<std::string>{"version 1", "found " + Member(c).ToShortString()}));
    for (ClusterTestTransfer* t : {&third, &active, &early}) cluster.RemoveTransfer(t);
}

TEST_F(ClusterPeersTest, PeersOfAnotherTypeOrAnOldVersionAreIgnored) {
    TestCluster& cluster = Make(Config(1, {own, b}), Scaleout::ClusterID::kTypeGws);
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    transfer.Take();
    Found(cluster, Member(b), kPeerPlain);
    // The version given is the bound itself and is still refused, so a peer needs a greater one.
    Found(cluster, Member(b), kPeerOwnCluster, Scaleout::kMinClusterPeerVersion);
    EXPECT_TRUE(transfer.Take().empty());
    // Becoming active would bring out a stored replay. Getting the version alone shows that the
    // refused peers were not kept for later either.
    cluster.OnTransferActive(&transfer);
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"version 1"}));
    cluster.RemoveTransfer(&transfer);
}

// ---- Alignment

TEST_F(ClusterTest, AlignmentRecordsGiveEveryMemberItsRemotePeersAndTheTransfersThisAgentsOwn) {
    TestCluster& cluster = Make(Config(1, {own, b}), Scaleout::ClusterID::kTypeGws);
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    transfer.Take();
    const Scaleout::RemoteClusterID remote(std::string_view("remote cluster id 12"));
    // The first request makes the record and later ones return the same object, so changes through
    // this reference reach the cluster.
    auto& record = cluster.GetAlignment(remote);
    EXPECT_EQ(&cluster.GetAlignment(remote), &record);
    // One entry for each local member, this agent and b.
    ASSERT_EQ(record.alignment().size(), 2u);

    // Three remote members over two local ones: {r0, r1} and {r1, r2}.
    const std::vector<PeerID> remotes = {CountingPeer(0x91), CountingPeer(0x92), CountingPeer(0x93)};
    BencodedDict list;
    BencodedList& members = list.InsertList("members");
    // Remote members are written as raw 20-byte ids, not in hex as in a configuration.
    for (const PeerID& r : remotes) members.AppendString(r.bytes.data(), PeerID::kSize);
    record.ApplyClusterConfig(CountingPeer(0x99), list);

    // The local member with the smaller id gets the first list. Which one that is depends on the
    // derived ids, so the test works out both cases. Three remotes over two locals round up to two
    // each, which is why r1 is in both lists.
    const PeerID first = std::min(Member(own), Member(b));
    const std::vector<PeerID> firstList = {remotes[0], remotes[1]};
    const std::vector<PeerID> secondList = {remotes[1], remotes[2]};
    const std::vector<PeerID>& mine = first == Member(own) ? firstList : secondList;
    const std::vector<PeerID>& theirs = first == Member(own) ? secondList : firstList;
    EXPECT_EQ(cluster.GetAlignedPeers(), mine);
    ASSERT_NE(cluster.GetMemberAlignedPeers(Member(b)), nullptr);
    EXPECT_EQ(*cluster.GetMemberAlignedPeers(Member(b)), theirs);
    // Just the change to this agent's own list reaches the transfers: 2 is its count, not the 3
    // remote members.
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"aligned 2"}));

    // A new configuration starts the alignment over.
    cluster.UpdateFrom(Config(2, {own, b, c}));
    EXPECT_TRUE(cluster.GetAlignments().empty());
    EXPECT_TRUE(cluster.GetAlignedPeers().empty());
    cluster.RemoveTransfer(&transfer);
}

TEST_F(ClusterTest, AFollowerTakesTheLeadersListAndOnlyALeaderAcceptsAlignment) {
    TestCluster& follower = Make(Config(1, {own, b}), Scaleout::ClusterID::kTypeGws);
    ClusterTestTransfer transfer("folder-a");
    follower.AddTransfer(&transfer);
    transfer.Take();
    // A follower makes no lists itself and takes the one it is sent as it stands.
    follower.OnAlignmentUpdateFromLeader({CountingPeer(0x91), CountingPeer(0x92)});
    EXPECT_EQ(follower.GetAlignedPeers(), (std::vector<PeerID>{CountingPeer(0x91), CountingPeer(0x92)}));
    EXPECT_EQ(transfer.Take(), (std::vector<std::string>{"aligned 2"}));

    // Not leading (another member, no election): no record is made.
    const Scaleout::RemoteClusterID remote(std::string_view("remote cluster id 12"));
    follower.OnPeerClusterLeaderFound(CountingPeer(0x99), remote, nullptr, ByteVector());
    EXPECT_TRUE(follower.GetAlignments().empty());
    // Alone and without election this cluster leads, so the same call makes a record here.
    TestCluster& alone = Make(Config(1, {own}), Scaleout::ClusterID::kTypeGws);
    alone.OnPeerClusterLeaderFound(CountingPeer(0x99), remote, nullptr, ByteVector());
    EXPECT_EQ(alone.GetAlignments().size(), 1u);
    follower.RemoveTransfer(&transfer);
}

// ---- Incoming tunnel streams

class ClusterStreamsTest : public ClusterTest {
protected:
    // A stream as a tunnel would hand it over, on the given pool.
    TunnelledSocket& Stream(ConnectionPool& on, const PeerID& from, const std::string& folderId) {
        // The stream is created raw and owned by the shared pointer in sockets from the next line
        // on. The cluster gets a bare pointer, which stays valid until TearDown.
        auto* socket = new TunnelledSocketV2(&on, 0x04000000, from, 7, true, ByteVector(folderId.data(), folderId.size()),
                                             kTunnelSocketNoTimeout, testsupport::ParsedAddress("127.0.0.9:5000"), TCP);
        sockets.push_back(DataPipe::MakeShared(socket));
        return *socket;
    }
    // The refused streams go as their tunnel would let them go.
    void TearDown() override {
        // Letting go of the sockets is not the end of them: the pools need some rounds to drop
        // their pipes. The loop stops as soon as a pool is empty and after 20 rounds at the
        // latest, so a stuck pipe cannot hang the test.
        sockets.clear();
        for (ConnectionPool* pool : {&running, &paused})
            for (int i = 0; i < 20 && pool->pipeCount() != 0; ++i) pool->RunOnce();
        ClusterTest::TearDown();
    }

    ConnectionPool running{"run", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    // Despite its name it starts out running; the test that needs it paused calls Pause.
    ConnectionPool paused{"paused", 2, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    std::vector<std::shared_ptr<DataPipe>> sockets;
};

TEST_F(ClusterStreamsTest, StreamsAreRoutedByCommandAndFolder) {
    paused.Pause();
    TestCluster& cluster = Make(Config(1, {own, b}));
    ClusterTestTransfer transfer("folder-a");
    cluster.AddTransfer(&transfer);
    struct Row {
        const char* name;
        ConnectionPool* pool;
        PeerID from;
        std::string folder;
        uint8_t command;
        bool taken;
        size_t toTransfer;
    };
    // An election stream needs a running pool and a configured sender and carries no folder; b is
    // a member here and c is not. Other commands are routed by folder id, and without a transfer
    // for that folder they are refused.
    const std::vector<Row> rows = {
        {"election stream on a paused pool", &paused, Member(b), "", Scaleout::kElectionTunnelCommand, false, 0},
        {"election stream from a stranger", &running, Member(c), "", Scaleout::kElectionTunnelCommand, false, 0},
        {"another command without folder", &running, Member(b), "", 21, false, 0},
        {"another command, unknown folder", &running, Member(b), "folder-x", 21, false, 0},
        {"another command, the transfer's folder", &running, Member(b), "folder-a", 22, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The list grows over all rows unless it is cleared, and the count is checked for each
        // row.
        transfer.accepted.clear();
        TakeNewLogTexts();
        EXPECT_EQ(cluster.OnTunnelSocketAcceptedNT(row.from, 0x04000000, &Stream(*row.pool, row.from, row.folder),
                                                   row.command),
                  row.taken);
        EXPECT_EQ(transfer.accepted.size(), row.toTransfer);
    }
    // The stranger was logged.
    TakeNewLogTexts();
    EXPECT_FALSE(cluster.OnTunnelSocketAcceptedNT(Member(c), 0x04000000, &Stream(running, Member(c), ""),
                                                  Scaleout::kElectionTunnelCommand));
    EXPECT_TRUE(Has(ClusterLines(), "refusing election stream from unconfigured peer " + Member(c).ToShortString()));
    // A removed transfer's folder is no longer routed.
    cluster.RemoveTransfer(&transfer);
    EXPECT_FALSE(cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, &Stream(running, Member(b), "folder-a"), 21));
}

// Two transfers of one folder (a job made for a folder another transfer
// holds): the streams go to the one added last, and to the other once it
// left, whichever goes first.
TEST_F(ClusterStreamsTest, AFolderOfTwoTransfersIsRoutedToTheOneThatStays) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    for (const bool newerLeaves : {true, false}) {
        SCOPED_TRACE(newerLeaves ? "the newer leaves" : "the older leaves");
        // Both transfers have the same folder id and live for one round, so both must be removed
        // before the round ends.
        ClusterTestTransfer older("folder-a"), newer("folder-a");
        cluster.AddTransfer(&older);
        cluster.AddTransfer(&newer);
        EXPECT_TRUE(cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, &Stream(running, Member(b), "folder-a"), 22));
        EXPECT_EQ(newer.accepted.size(), 1u);
        ClusterTestTransfer& leaving = newerLeaves ? newer : older;
        ClusterTestTransfer& staying = newerLeaves ? older : newer;
        staying.accepted.clear();
        // When the newer leaves, the route must fall back to the older. When the older leaves, the
        // route must not be deleted along with it just because the folder id is the same.
        cluster.RemoveTransfer(&leaving);
        leaving.accepted.clear();
        EXPECT_TRUE(cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, &Stream(running, Member(b), "folder-a"), 22));
        EXPECT_EQ(staying.accepted.size(), 1u);
        EXPECT_TRUE(leaving.accepted.empty());
        cluster.RemoveTransfer(&staying);
        // With both gone the folder has no route, which also gives the second round a fresh start.
        EXPECT_FALSE(cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, &Stream(running, Member(b), "folder-a"), 22));
    }
}

// An election stream from a member, on a running pool: the cluster stacks
// its connection on the stream, the election takes the connection when it
// is up and lets it go when it fails.
class ClusterElectionStreamTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        // Connections that the cluster makes by itself run on the default thread configuration.
        // The old one is kept, since the default is global and other tests use it.
        savedDefault_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&core);
    }
    void TearDown() override {
        // The clusters go while the test's thread and pool still run, because closing a connection
        // needs both. Only once the pool is empty is the former default put back.
        clusters.clear();
        // The connection, and the stream below it, go with the cluster.
        EXPECT_TRUE(CycleUntil([&] { return running.pool.pipeCount() == 0; }, std::chrono::seconds(20)));
        DataPipeMessageThreadConfig::SetDefault(savedDefault_);
        ClusterTest::TearDown();
    }
    // The tests read locals set by fn right after this call, so it relies on Run returning when fn
    // is done and not before.
    void OnNetwork(const std::function<void()>& fn) { running.Run(fn); }

    testsupport::CoreThreadConfig core;
    NetTestRunningPool running;

private:
    DataPipeMessageThreadConfig* savedDefault_ = nullptr;
};

TEST_F(ClusterElectionStreamTest, AMembersStreamReachesTheElectionUntilItFails) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    ASSERT_NE(cluster.GetElection(), nullptr);
    // No owner is kept here. Once the cluster has taken the stream, it belongs to the connection
    // stacked on it, so the test must not delete it.
    auto* stream = new TunnelledSocketV2(&running.pool, 0x04000000, Member(b), 3, true, ByteVector(),
                                         kTunnelSocketDefaultTimeout, testsupport::ParsedAddress("127.0.0.9:5000"),
                                         TCP);
    bool taken = false;
    OnNetwork([&] { taken = cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, stream,
                                                             Scaleout::kElectionTunnelCommand); });
    ASSERT_TRUE(taken);
    // The stream was made with the default timeout and has lost it on acceptance: an election
    // connection may stay silent without being closed for it.
    EXPECT_FALSE(stream->HasTimeout());
    TakeNewLogTexts();
    // There is no real peer, so the state change that a tunnel would report is raised by hand on
    // the network thread. The election lives on the core thread, which is why the test then cycles
    // until the change has arrived there.
    OnNetwork([&] { stream->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); });
    ASSERT_TRUE(CycleUntil([&] { return cluster.GetElection()->FindConnections(Member(b)) != nullptr; },
                           std::chrono::seconds(20)));
    EXPECT_TRUE(Has(ClusterLines(), "got connection"));

    OnNetwork([&] { stream->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF)); });
    ASSERT_TRUE(CycleUntil([&] { return cluster.GetElection()->FindConnections(Member(b)) == nullptr; },
                           std::chrono::seconds(20)));
    EXPECT_TRUE(Has(ClusterLines(), "lost last connection"));
}

TEST_F(ClusterElectionStreamTest, AStreamOfAPeerDroppedBeforeItIsUpNeverReachesTheElection) {
    // Member c stays in both configurations, so the cluster still has an election after b is
    // dropped.
    TestCluster& cluster = Make(Config(1, {own, b, c}));
    auto* stream = new TunnelledSocketV2(&running.pool, 0x04000000, Member(b), 4, true, ByteVector(),
                                         kTunnelSocketDefaultTimeout, testsupport::ParsedAddress("127.0.0.9:5001"),
                                         TCP);
    bool taken = false;
    OnNetwork([&] { taken = cluster.OnTunnelSocketAcceptedNT(Member(b), 0x04000000, stream,
                                                             Scaleout::kElectionTunnelCommand); });
    ASSERT_TRUE(taken);
    // Lets the core thread take in the accepted stream before the configuration changes. The
    // stream is thus known but not yet up when its peer is dropped.
    Cycle();
    cluster.UpdateFrom(Config(2, {own, c}));
    TakeNewLogTexts();
    OnNetwork([&] { stream->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); });
    // Each poll consumes the log lines it has looked at, so the line cannot be checked again
    // afterwards.
    ASSERT_TRUE(CycleUntil([&] { return Has(ClusterLines(), "dropping election connection"); },
                           std::chrono::seconds(20)));
    EXPECT_EQ(cluster.GetElection()->FindConnections(Member(b)), nullptr);
}

// A tunnel on which no stream opens: it counts the cluster's attempts.
class ClusterCountingTunnel final : public ClusterTestTunnel {
public:
    using ClusterTestTunnel::ClusterTestTunnel;
    // A null result stands for a stream that could not be opened, which is the case that would
    // tempt a retry loop.
    TunnelledSocket* ConnectVirtualSocket(DataPipe*, uint8_t, const ByteVector&, TunnelSocketTimeout) override {
        ++attempts;
        return nullptr;
    }
    int attempts = 0;
};

// A member whose election streams fail at once (it does not list this
// agent) is asked again once a heartbeat interval, never in a loop.
TEST_F(ClusterElectionStreamTest, AMemberGetsAnElectionConnectionAtMostOnceAHeartbeatInterval) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    auto tunnel = std::make_shared<ClusterCountingTunnel>(&running.pool, &core, Member(b));
    cluster.OpenConnectionToSibling(tunnel.get());
    EXPECT_EQ(tunnel->attempts, 1);
    TakeNewLogTexts();
    // Five requests within the interval open nothing and together leave a single log line, so the
    // waiting request is noted once and not for each call.
    for (int i = 0; i < 5; ++i) cluster.OpenConnectionToSibling(tunnel.get());
    EXPECT_EQ(tunnel->attempts, 1);
    const std::vector<std::string> lines = ClusterLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                return line.find("opening a connection to " + Member(b).ToShortString() +
                                                 " again in 7 sec") != std::string::npos;
                            }),
              1);
    // The request waits for the interval's end and then takes the member's
    // best tunnel: without a discovery there is none.
    FirePendingTimersAfter(Scaleout::GetHeartbeatInterval());
    EXPECT_EQ(tunnel->attempts, 1);
    // A request after the interval opens at once.
    const int64_t now = CachedSteadyClock.load();
    CachedSteadyClock.store(now + Scaleout::GetHeartbeatInterval());
    cluster.OpenConnectionToSibling(tunnel.get());
    CachedSteadyClock.store(now);
    EXPECT_EQ(tunnel->attempts, 2);
    // The last reference is dropped on the network thread, so the tunnel's destructor runs there.
    OnNetwork([&] { tunnel.reset(); });
}

// A tunnel that keeps what its streams write (network thread).
class ClusterRecordingTunnel final : public TunnelConnection {
public:
    ClusterRecordingTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, const PeerID& remote)
        : TunnelConnection(MakeParams(pool, thread, remote)) {}
    ~ClusterRecordingTunnel() override {
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    void SendPing() override {}
    bool CanWrite() override { return true; }
    // The span is handed over, so its bytes are copied out before it is reset. The lock is needed
    // because writes come on the network thread while the test reads the frames from its own.
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.emplace_back(buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        return true;
    }
    // The election packets written so far: type and payload of each.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Packets() {
        constexpr size_t kTunnelHeader = TunnelConnectionVersion2Traits::kHeaderSize;
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (const std::vector<uint8_t>& frame : frames_) {
            // A frame shorter than both headers together holds no election packet. Without this
            // check the payload would begin beyond the end of the frame.
            if (frame.size() < kTunnelHeader + Scaleout::RAFTPkt::kHeaderSize) continue;
            const uint8_t* packet = frame.data() + kTunnelHeader;
            // Everything after the two headers counts as payload, so this assumes one packet in
            // each frame.
            out.emplace_back(packet[0], std::vector<uint8_t>(packet + Scaleout::RAFTPkt::kHeaderSize,
                                                             frame.data() + frame.size()));
        }
        return out;
    }

private:
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, const PeerID& remote) {
        Params p;
        p.pool = pool;
        p.config = thread;
        p.transport = TCP;
        p.remotePeer = remote;
        p.remoteAddress = testsupport::ParsedAddress("127.0.0.7:3838");
        return p;
    }

    std::mutex lock_;
    std::vector<std::vector<uint8_t>> frames_;
};

class ClusterLeaderStreamTest : public ClusterElectionStreamTest {
protected:
    void TearDown() override {
        // The tunnel goes first, as when it fails under its streams.
        OnNetwork([&] {
            // The stream belongs to the cluster's connection and still exists here, because the
            // clusters are cleared later, in the base class. It is detached first, so that it is
            // not left pointing at a destroyed tunnel. It is null if Connect never ran.
            if (stream != nullptr) stream->DetachTunnel();
            tunnel.reset();
        });
        ClusterElectionStreamTest::TearDown();
    }
    // The member's stream in the tunnel, taken by the cluster and up.
    void Connect(TestCluster& cluster, const PeerID& member) {
        stream = new TunnelledSocketV2(&running.pool, 0x04000000, member, 3, true, ByteVector(),
                                       kTunnelSocketDefaultTimeout, testsupport::ParsedAddress("127.0.0.9:5000"), TCP);
        tunnel = std::make_shared<ClusterRecordingTunnel>(&running.pool, &core, member);
        // The tunnel is attached before the cluster sees the stream, so whatever the cluster
        // writes once it is up is recorded from the first packet on.
        OnNetwork([&] { stream->AttachToTunnel(tunnel.get()); });
        bool taken = false;
        OnNetwork([&] {
            taken = cluster.OnTunnelSocketAcceptedNT(member, 0x04000000, stream, Scaleout::kElectionTunnelCommand);
        });
        // A failing ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(taken);
        OnNetwork([&] { stream->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); });
        ASSERT_TRUE(CycleUntil([&] { return cluster.GetElection()->FindConnections(member) != nullptr; },
                               std::chrono::seconds(20)));
    }
    // A packet from the member, as its tunnel hands it up.
    void FromMember(uint8_t type, const Scaleout::FullRaftTerm& term) {
        // Just a header without payload: the election counter and the configuration version of the
        // term go into it, and the receiver compares them with its own.
        Scaleout::RAFTPkt packet;
        packet.type = type;
        packet.counter = term.elv;
        packet.version = term.clv;
        std::vector<uint8_t> bytes(Scaleout::RAFTPkt::kHeaderSize);
        packet.WriteHeader(bytes.data());
        OnNetwork([&] { stream->DeliverFromTunnel(bytes); });
    }
    // Approves each term the cluster stands with until it leads.
    bool ApproveUntilLeading(TestCluster& cluster) {
        // One approval may not be enough, as a preliminary ballot can come before the real one and
        // each has its own term. With two members the quorum is 2, so this agent's vote and one
        // approval win a ballot. Four rounds bound the loop.
        for (int round = 0; round < 4 && !cluster.IsLeader(); ++round) {
            const Scaleout::FullRaftTerm term = cluster.GetElection()->GetTerm();
            FromMember(Scaleout::RAFTPkt::kVoteApproval, term);
            // The result is not checked: if the term stays the same, the loop condition decides
            // whether the approval has already brought the lead.
            CycleUntil([&] { return !(cluster.GetElection()->GetTerm() == term); }, std::chrono::seconds(5));
            FirePendingTimersAfter(0);
        }
        return cluster.IsLeader();
    }
    size_t AlignmentUpdates() {
        size_t n = 0;
        // The leader writes other packets too, so the updates are picked out by type.
        for (const auto& [type, payload] : tunnel->Packets()) n += type == Scaleout::RAFTPkt::kAlignmentUpdate ? 1 : 0;
        return n;
    }

    TunnelledSocket* stream = nullptr;
    std::shared_ptr<ClusterRecordingTunnel> tunnel;
};

TEST_F(ClusterLeaderStreamTest, TheLeaderSendsAMemberItsAlignedPeersButNeverAnEmptyList) {
    TestCluster& cluster = Make(Config(1, {own, b}));
    FirePendingTimersAfter(0);  // a candidate at once
    Connect(cluster, Member(b));
    ASSERT_TRUE(ApproveUntilLeading(cluster));

    const Scaleout::RemoteClusterID remote(std::string_view("remote cluster id 12"));
    const std::vector<PeerID> remotes = {CountingPeer(0x91), CountingPeer(0x92), CountingPeer(0x93)};
    BencodedDict list;
    BencodedList& members = list.InsertList("members");
    for (const PeerID& r : remotes) members.AppendString(r.bytes.data(), PeerID::kSize);
    cluster.GetAlignment(remote).ApplyClusterConfig(CountingPeer(0x99), list);
    const std::vector<PeerID>* aligned = cluster.GetMemberAlignedPeers(Member(b));
    ASSERT_NE(aligned, nullptr);
    // Three remote members over two local ones give each local member two, as in the alignment
    // test above.
    ASSERT_EQ(aligned->size(), 2u);
    ASSERT_TRUE(CycleUntil([&] { return AlignmentUpdates() == 1; }, std::chrono::seconds(20)));
    for (const auto& [type, payload] : tunnel->Packets()) {
        if (type != Scaleout::RAFTPkt::kAlignmentUpdate) continue;
        // The payload is the raw ids one after the other without a count: two ids of 20 bytes make
        // 40.
        ASSERT_EQ(payload.size(), 2 * PeerID::kSize);
        EXPECT_EQ(PeerID::FromBytes(payload.data(), PeerID::kSize), (*aligned)[0]);
        EXPECT_EQ(PeerID::FromBytes(payload.data() + PeerID::kSize, PeerID::kSize), (*aligned)[1]);
    }

    // The remote cluster empties its list: the member is sent nothing and
    // keeps the list it has.
    BencodedDict none;
    none.InsertList("members");
    cluster.GetAlignment(remote).ApplyClusterConfig(CountingPeer(0x99), none);
    // The list is fetched anew, since the pointer taken before the change may no longer hold. It
    // is present but empty, which is not the same as null.
    EXPECT_TRUE(cluster.GetMemberAlignedPeers(Member(b))->empty());
    cluster.SendAlignmentUpdates();
    // Proving that nothing was sent needs time for a wrong packet to show up. The empty calls let
    // the network thread work through what is queued before the count, which must still be 1.
    for (int i = 0; i < 5; ++i) OnNetwork([] {});
    Cycle();
    EXPECT_EQ(AlignmentUpdates(), 1u);
}

}  // namespace cluster_test
