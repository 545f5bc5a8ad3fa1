/*
 * Drives the discovery table, its peers and their address checks one second at a time, with fakes
 * in place of network traffic, and compares what was opened, logged and kept. A test gets the
 * table from Disc(), adds peers and addresses, then ticks it; a peer that wants a check calls
 * OpenTunnelCheck, which records the request. Tunnels are handed to a peer with OnTunnelReady and
 * taken away with OnLostConnection. Work posted to the network thread happens only when the test
 * runs the pool by hand. The network type, global settings, bind state, TCP managers and default
 * message thread are shared by the whole process, so whatever changes them here also puts them
 * back.
 */
#include "core/discovery/Discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/ConnectionOrder.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/MsgSockTestChain.h"
#include "net/DataPipeError.h"
#include "net/DiscoveryLog.h"
#include "net/DiscoverySettings.h"
#include "net/NetTestStream.h"
#include "net/PeersPolicy.h"
#include "net/RelayConnections.h"
#include "net/ServiceConnection.h"
#include "net/TCPSocketManager.h"
#include "support/ParsedAddress.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/time/MonotonicClock.h"

namespace discovery_test {

using testsupport::ParsedAddress;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Ids made here differ only in their last byte. The expected log lines show that byte, as in
// "[0001]" for MakeId(1) and "[0008]" for MakeId(8), so a change of layout here breaks those
// expectations.
PeerID MakeId(uint8_t last) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    id.bytes[19] = last;
    return id;
}

// A real check that never connects, on a pool and a message thread the
// test turns by hand.
class FakeCheck : public TunnelCheckConnection {
public:
    static std::shared_ptr<FakeCheck> Make(ConnectionPool* pool, DataPipeMessageThreadConfig* thread,
                                           TunnelCheckConnectionCallback* callback, TRANSPORT transport,
                                           const SockAddr& remote, bool incoming) {
        auto* check = new FakeCheck(pool, thread, callback, transport, remote, incoming);
        // MakeShared sets up the ownership as a DataPipe. The pointer returned below shares that
        // count and only changes the static type; a second shared_ptr built straight from the raw
        // pointer would be a second owner and delete the check twice.
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(check);
        return std::shared_ptr<FakeCheck>(held, check);
    }
    // What CloseWithError left in the pipe, once the pool has run.
    std::optional<SYNC_ERROR> ClosedWith() const {
        // An empty error becomes nullopt, so a check that was let through compares equal to the
        // nullopt in its AdmissionCase.
        if (error().empty()) return std::nullopt;
        return error().code();
    }

private:
    FakeCheck(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, TunnelCheckConnectionCallback* callback,
              TRANSPORT transport, const SockAddr& remote, bool incoming)
        : TunnelCheckConnection(pool, incoming, PeerID(), nullptr, callback, PeerID(), thread) {
        SetTransport(transport);
        // No socket is bound, so the local side is the wildcard address and the remote side is
        // whatever address the test names.
        SetInfo(std::make_shared<DataPipeInfo>(SockAddr::MakeAny(false), remote));
    }
};

// A tunnel that is never stacked: discovery only ranks it, reads it and
// ticks its keep-alive, whose pings it counts.
class FakeTunnel : public TunnelConnection {
public:
    // The defaults describe an outgoing tunnel at the wired cost. A test passes a higher cost to
    // place the tunnel behind another with the same transport and address, and out = false to have
    // it logged as an accepted one.
    FakeTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* config, TRANSPORT t, SockAddr r, int cost = 100,
               bool out = true)
        : TunnelConnection(MakeParams(pool, config, t, r, cost, out)) {}
    ~FakeTunnel() override {
        // These tunnels do not go through a real close, so the destructor retires the tunnel and
        // leaves it in the closed state with an empty error before the base destructor runs.
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    void SendPing() override { ++keepAlives; }

    int keepAlives = 0;

private:
    // Static because it runs to build the argument of the base constructor, when no member of this
    // object exists yet.
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* config, TRANSPORT t, SockAddr r,
                             int cost, bool out) {
        Params p;
        p.pool = pool;
        p.transport = t;
        p.remoteAddress = r;
        p.interfacePriority = cost;
        p.outgoing = out;
        p.config = config;
        return p;
    }
};

// Allows every transport unless told otherwise; the real filter is tested
// with the settings themselves.
class TestSettings : public DiscoverySettings {
public:
    using DiscoverySettings::DiscoverySettings;
    bool IsTransportAllowed(TRANSPORT transport, const SockAddr& remote) override {
        // The two ways of filtering do not combine: with the real filter on, the refused set is
        // ignored.
        if (useRealFilter) return DiscoverySettings::IsTransportAllowed(transport, remote);
        return refused.count(transport) == 0;
    }
    bool useRealFilter = false;
    std::set<TRANSPORT> refused;
};

class TestPeer : public BasicDiscoveryPeer {
public:
    using BasicDiscoveryPeer::BasicDiscoveryPeer;

    // Notes the call, then lets the base do its work, so a test can look at both the notification
    // and its effect on the addresses.
    void AllTunnelsLost(TRANSPORT transport) override {
        allLost.push_back(transport);
        BasicDiscoveryPeer::AllTunnelsLost(transport);
    }

    // The tunnels are kept as plain pointers for comparing identity. They hold no reference, so
    // they must not be followed once the tunnel may be gone.
    std::vector<std::pair<SockAddr, TunnelConnection*>> bestRoutes;
    std::vector<TRANSPORT> allLost;
    int foreignTunnels = 0;

protected:
    void OnBestRouteSelected(const SockAddr& remote, const std::shared_ptr<TunnelConnection>& tunnel) override {
        bestRoutes.emplace_back(remote, tunnel.get());
    }
    // OnLostConnection ends up here for a tunnel the peer does not hold; the count proves that the
    // call was passed on and not swallowed.
    void RemoveTunnel(TunnelConnection&) override { ++foreignTunnels; }
    const ByteVector* LogRef() const override { return nullptr; }
    void OnTunnelCheckPacket(TunnelCheckConnection&, const BencodedDict&) override {}
    void OnTunnelCheckFailed(TunnelCheckConnection&) override {}
};

struct Opened {
    SockAddr address;
    TRANSPORT transport;
    int64_t at;
    uint16_t stream;
};

class TestDiscovery : public Discovery {
public:
    TestDiscovery(std::shared_ptr<RunContext> context, DiscoverySettings* settings)
        : Discovery(std::move(context), settings) {}

    // The reference stored in the table is the owner. The returned pointer owns nothing and is
    // good only until the removal pass that follows the release of the last reference. Adding a
    // second peer with the same id replaces the first in the table.
    TestPeer* AddPeer(const PeerID& id) {
        auto* peer = new TestPeer(context_, id, this, settings_);
        peers_[id] = DiscoveryPeerRef(peer);
        return peer;
    }
    // A peer without an id cannot be keyed, so it goes into the separate list of unknown peers,
    // with the same rule for the returned pointer.
    TestPeer* AddUnknown() {
        auto* peer = new TestPeer(context_, PeerID(), this, settings_);
        unknown_.emplace_back(peer);
        return peer;
    }

    // The request is recorded before its outcome is decided, so a check that fails to open still
    // counts as an attempt, which is what the pacing tests count. Now() follows the second given
    // to DoSecondsTick, which lets them expect exact times such as 1010.
    std::shared_ptr<TunnelCheckConnection> OpenTunnelCheck(BasicDiscoveryPeer* peer, const PeerID&,
                                                           const PeerAddrPtr& address, TRANSPORT transport,
                                                           uint16_t) override {
        opened.push_back({address->GetAddr(), transport, Now(), address->GetStream()});
        // A check that could not open: the peer retries after the interval.
        if (!keepChecksPending) return nullptr;
        // The asking peer becomes the check's callback, which is the link that has to be changed
        // when an address moves to another peer.
        return FakeCheck::Make(pool, thread, peer, transport, address->GetAddr(), false);
    }
    void OnTunnelCheckPacket(TunnelCheckConnection&, const BencodedDict&) override {}
    void OnTunnelCheckFailed(TunnelCheckConnection&) override {}
    // The protocol half is the discovered peer's; these peers never ask.
    void MergeUnknownPeer(DiscoveryPeer*) override { ADD_FAILURE(); }
    bool CheckConnectionMode(TunnelCheckConnection*, const PeerID&, const BencodedDict&) override { return false; }
    void AddModeKeys(BencodedDict&) override {}
    SyncPeerType ClassifyPeer(const Scaleout::RemoteClusterID*, bool) override { return kPeerPlain; }

    // Times come out in the order of opening, so an ElementsAre on them checks the order and the
    // absence of extra attempts as well as the values.
    std::vector<int64_t> TimesOf(TRANSPORT transport) const {
        std::vector<int64_t> out;
        for (const Opened& o : opened)
            if (o.transport == transport) out.push_back(o.at);
        return out;
    }
    std::set<TRANSPORT> Transports() const {
        std::set<TRANSPORT> out;
        for (const Opened& o : opened) out.insert(o.transport);
        return out;
    }

    PeerID own = MakeId(0x99);
    std::vector<Opened> opened;
    bool keepChecksPending = false;
    ConnectionPool* pool = nullptr;
    DataPipeMessageThreadConfig* thread = nullptr;

protected:
    void Tick() override { DoSecondsTick(); }
    const PeerID& GetOwnPeerID() const override { return own; }
    const ByteVector* LogRef() const override { return nullptr; }
};

class DiscoveryTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        RegisterTransferSettings(*root);
        context->settings = folder;
        // The type is read before it is overwritten so that TearDown can restore it. Wired is a
        // state in which both local and remote addresses are checked, so only the tests about the
        // network need to choose another.
        savedNetwork = NetworkState::Instance()->GetConnectionType();
        SetNetwork(NetworkState::WIRED_NETWORK);
    }
    void TearDown() override {
        // The order matters: dropping the table releases the peers, the removal pass deletes them,
        // and only then are the checks they held free to end. The loop below is bounded so that a
        // pipe which stays alive shows up as a failed expectation and not as a hang.
        discovery.reset();
        mt.ProcessRemovals();
        // The checks' pipes end on the pool's and their thread's turns.
        for (int i = 0; i < 20 && pool.pipeCount() != 0; ++i) {
            pool.RunOnce();
            checkThread.RunAll();
        }
        EXPECT_EQ(pool.pipeCount(), 0);
        SetNetwork(savedNetwork);
        InitGlobalSettingsTable();
        MessageThreadFixture::TearDown();
    }
    static void SetNetwork(NetworkState::ConnectionType type) {
        NetworkState::Instance()->OnNetworkChangeEvent(type, std::string());
    }
    // Built on first use, so a test can still replace the settings object before that. Afterwards
    // it must not, because the table was given a plain pointer to the settings and would be left
    // with a dangling one.
    TestDiscovery& Disc() {
        if (!discovery) {
            discovery = std::make_unique<TestDiscovery>(context, settings.get());
            discovery->pool = &pool;
            discovery->thread = &checkThread;
        }
        return *discovery;
    }
    // Both ends are included: RunSeconds(1000, 1019) makes 20 ticks, and the next range has to
    // start at 1020 to avoid ticking a second twice.
    void RunSeconds(int64_t from, int64_t to) {
        for (int64_t t = from; t <= to; ++t) Disc().DoSecondsTick(t);
    }
    static Net::ListenAddr Listen(const char* text) { return Net::ListenAddr{ParsedAddress(text), 0}; }
    // A tunnel whose rank follows from its transport and address.
    std::shared_ptr<FakeTunnel> Tunnel(TRANSPORT t, SockAddr r, int cost = 100, bool out = true) {
        return std::make_shared<FakeTunnel>(&pool, &checkThread, t, r, cost, out);
    }
    // Runs what the tunnels posted to the network thread.
    void RunPool() {
        pool.QueueNT([] {});
        pool.RunOnce();
    }

    // The pool's clock starts at the real second: its turns read the real clock.
    ConnectionPool pool{"discovery", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    HandRunMsgThread checkThread;
    // The order of these members carries meaning. Each initializer uses members above it, folder
    // needing root and settings needing folder, and destruction runs the other way, so the
    // discovery goes before its settings, and the pool outlives them all.
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> folder = TransferSettings::CreateChild(*root);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::unique_ptr<TestSettings> settings = std::make_unique<TestSettings>(folder, nullptr, 3);
    std::unique_ptr<TestDiscovery> discovery;
    NetworkState::ConnectionType savedNetwork = NetworkState::NO_NETWORK;
};

// ---- Pacing of the checks of one address

struct PacingCase {
    const char* name;
    const char* protocols;  // tunnel_protocols; the real filter decides
    std::vector<TRANSPORT> checked;
    // Compared element by element with the log's records, so it has to be listed in the order in
    // which the log iterates them.
    std::vector<TRANSPORT> disabled;  // logged as failures
};

class DiscoveryPacingTest : public DiscoveryTest, public ::testing::WithParamInterface<PacingCase> {};

// A check that cannot open is retried every ten seconds, three times in all: at 1000, 1010 and
// 1020. Then nothing is left to try, the address is removed, and a peer without addresses or
// tunnels reports itself dead.
TEST_P(DiscoveryPacingTest, EachAllowedTransportThreeTimesTenSecondsApartThenTheAddressGoes) {
    const PacingCase& c = GetParam();
    ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, c.protocols));
    settings->useRealFilter = true;
    // The settings object was built with the fixture, before tunnel_protocols was written, so the
    // set of transports is worked out again before a peer asks for it.
    settings->RecomputeTransports();
    TestPeer* peer = Disc().AddPeer(MakeId(1));
    ASSERT_TRUE(peer->AddAddress(Listen("203.0.113.5:4000"), true));

    // This stops one second short of the third attempt: two have been made, one is still owed, and
    // so the address must still be there.
    RunSeconds(1000, 1019);
    EXPECT_EQ(peer->GetAddrs().size(), 1u);
    RunSeconds(1020, 1060);
    EXPECT_EQ(peer->GetAddrs().size(), 0u);
    EXPECT_TRUE(peer->IsDead());

    std::set<TRANSPORT> expected(c.checked.begin(), c.checked.end());
    EXPECT_EQ(Disc().Transports(), expected);
    for (TRANSPORT t : c.checked) EXPECT_THAT(Disc().TimesOf(t), ElementsAre(1000, 1010, 1020)) << TransportName(t);
    EXPECT_EQ(LinesStartingWith("PD[] [0001] (a:1): Removing address 203.0.113.5:4000").size(), 1u);

    // A transport that the filter refuses leaves a failure record in the peer's connection log
    // even though no check was opened for it.
    const auto& entries = peer->GetConnLog()->entries();
    const auto entry = entries.find(ParsedAddress("203.0.113.5:4000"));
    ASSERT_NE(entry, entries.end());
    std::vector<TRANSPORT> logged;
    for (const auto& [key, record] : entry->second.records) {
        EXPECT_EQ(record.error, SE_NET_PROTOCOL_DISABLED);
        EXPECT_EQ(record.message, "Disabled");
        logged.push_back(key.first);
    }
    // The comparison also fixes the number of records, so it shows that the transports which were
    // checked left none: a check that returned null is not logged as a failure.
    EXPECT_THAT(logged, ElementsAreArray(c.disabled));
}

// uTP2 and uTP3 stay off while feature 5 is off.
INSTANTIATE_TEST_SUITE_P(Protocols, DiscoveryPacingTest,
                         ::testing::Values(PacingCase{"all", "", {TCP, uTP}, {uTP2, uTP3}},
                                           PacingCase{"tcp", "tcp", {TCP}, {uTP, uTP2, uTP3}},
                                           PacingCase{"utp", "utp", {uTP}, {TCP, uTP2, uTP3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the filter refuses nothing, so all four direct transports are checked. By 1019 each has
// been opened at 1000 and 1010, which makes 4 x 2 = 8.
TEST_F(DiscoveryTest, EveryDirectTransportGetsItsOwnCheckAndSeeingTheAddressAgainRearmsThem) {
    TestPeer* peer = Disc().AddPeer(MakeId(1));
    const PeerAddrPtr entry = peer->AddAddress(Listen("203.0.113.5:4000"), true);
    ASSERT_TRUE(entry);
    RunSeconds(1000, 1019);
    EXPECT_EQ(Disc().Transports(), (std::set<TRANSPORT>{TCP, uTP, uTP2, uTP3}));
    EXPECT_EQ(Disc().opened.size(), 8u);

    // Seen again: the same entry, every check armed for three more.
    EXPECT_EQ(peer->AddAddress(Listen("203.0.113.5:4000"), true), entry);
    RunSeconds(1020, 1060);
    EXPECT_EQ(Disc().opened.size(), 20u);
    EXPECT_THAT(Disc().TimesOf(uTP3), ElementsAre(1000, 1010, 1020, 1030, 1040));
    EXPECT_TRUE(entry->IsDead());
    EXPECT_TRUE(peer->GetAddrs().empty());
}

// The one TCP check opened at 1000 stays pending for all 101 ticks. While it does, no second one
// is opened for the transport, and the address is not removed, although in the pacing test it is
// gone by 1060.
TEST_F(DiscoveryTest, PendingCheckIsNotDoubledAndKeepsTheAddressAlive) {
    Disc().keepChecksPending = true;
    settings->refused = {uTP, uTP2, uTP3};
    TestPeer* peer = Disc().AddPeer(MakeId(1));
    ASSERT_TRUE(peer->AddAddress(Listen("203.0.113.5:4000"), true));
    RunSeconds(1000, 1100);
    EXPECT_THAT(Disc().TimesOf(TCP), ElementsAre(1000));
    EXPECT_EQ(peer->GetAddrs().size(), 1u);
}

// ---- Relayed addresses

struct RelayCase {
    int timeout;  // net_default_timeout
    // The expected values fit 300 / timeout + 1: 300 / 30 + 1 = 11, 300 / 60 + 1 = 6 and 300 / 100
    // + 1 = 4. A timeout of 0 counts as 1, which gives 301.
    uint64_t attempts;
};

class DiscoveryRelayTest : public DiscoveryTest, public ::testing::WithParamInterface<RelayCase> {};

// Unlike a direct address, a relayed one stays in the list after its attempts are used up: the
// entry reports itself dead, yet the list still has size 1.
TEST_P(DiscoveryRelayTest, AttemptsFollowTheTimeoutAndTheAddressIsNeverRemoved) {
    const RelayCase& c = GetParam();
    ASSERT_TRUE(folder->Set<int>(tsid::net_default_timeout, c.timeout));
    TestPeer* peer = Disc().AddPeer(MakeId(2));
    // The table needs a current second before the address is added, because the first attempt at
    // 1010 is counted from this tick.
    Disc().DoSecondsTick(1000);
    const PeerAddrPtr relay =
        peer->GetAddrs().Emplace(Listen("198.51.100.7:3000"), PeerAddr::kRelayed, peer, 1, int64_t{0});
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->GetMaxCheckCount(), c.attempts);
    // With n attempts the last one falls at 1000 + 10 * n, for example 1110 for 11 attempts. The
    // further 100 seconds show that no other attempt follows.
    RunSeconds(1001, 1000 + 10 * int64_t(c.attempts) + 100);

    for (TRANSPORT t : {PROXY, PROXY_UTP3}) {
        const std::vector<int64_t> times = Disc().TimesOf(t);
        ASSERT_EQ(times.size(), c.attempts) << TransportName(t);
        // The reset made them due one interval after it.
        EXPECT_EQ(times.front(), 1010);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 10);
    }
    EXPECT_TRUE(relay->IsDead());
    EXPECT_EQ(peer->GetAddrs().size(), 1u);
    EXPECT_FALSE(peer->HasNonRelayAddrs());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, DiscoveryRelayTest,
                         ::testing::Values(RelayCase{30, 11}, RelayCase{60, 6}, RelayCase{100, 4},
                                           // No division by zero: one attempt a second's worth of span.
                                           RelayCase{0, 301}),
                         [](const auto& info) { return "timeout" + std::to_string(info.param.timeout); });

// ---- Ranks: a check opens only when it could beat the best tunnel

TEST_F(DiscoveryTest, LocalTcpTunnelStopsRemoteChecksAndClearsTheirFailures) {
    // Without the preference a local TCP tunnel ranks 8. Of all the checks for both addresses only
    // uTP3 to the local one, at 10, is above it: local uTP has 7, local uTP2 has 6, and the best
    // remote rank is 5. That is why exactly one check is opened.
    ASSERT_TRUE(folder->Set<bool>(tsid::prefer_utp2_lan, false));
    TestPeer* peer = Disc().AddPeer(MakeId(3));
    const SockAddr local = ParsedAddress("192.168.1.5:4000");
    const SockAddr remote = ParsedAddress("203.0.113.5:4000");
    ASSERT_TRUE(peer->AddAddress({local, 0}, true));
    ASSERT_TRUE(peer->AddAddress({remote, 0}, true));
    // This failure is planted so that its removal can be seen. The entry for the address itself
    // must survive, since the lookup with at() below depends on it.
    peer->GetConnLog()->LogFailure(remote, TCP, SE_NET_TIMEOUT, "no answer");
    peer->OnTunnelReady(Tunnel(TCP, local));
    // The tunnel has been idle past its keep-alive interval. The pool's
    // seconds count from the process's start, so the time is the pool's own.
    pool.RunTimers(static_cast<uint64_t>(pool.currentSecond() + 100) * 1000000);

    Disc().DoSecondsTick(1000);
    // The tick only posts the keep-alive; the ping is counted when the pool takes its turn, so the
    // expectation on keepAlives has to come after this.
    RunPool();
    ASSERT_EQ(Disc().opened.size(), 1u);
    EXPECT_EQ(Disc().opened[0].address, local);
    EXPECT_EQ(Disc().opened[0].transport, uTP3);
    const auto& records = peer->GetConnLog()->entries().at(remote).records;
    EXPECT_EQ(records.count({TCP, DiscoveryLog::kOutgoing}), 0u);
    // A live tunnel keeps the peer and its front tunnel is kept alive.
    EXPECT_EQ(static_cast<FakeTunnel*>(peer->GetActiveTunnel().get())->keepAlives, 1);
    EXPECT_FALSE(peer->IsDead());
}

// The preference lifts local uTP2 from 6 to 9, above the tunnel's 8, so it is checked next to uTP3
// at 10. TCP is not checked again because it would only equal the tunnel's rank, and a check has
// to beat it.
TEST_F(DiscoveryTest, PreferredUtp2OnTheLanBeatsALocalTcpTunnel) {
    ASSERT_TRUE(folder->Set<bool>(tsid::prefer_utp2_lan, true));
    TestPeer* peer = Disc().AddPeer(MakeId(3));
    const SockAddr local = ParsedAddress("192.168.1.5:4000");
    ASSERT_TRUE(peer->AddAddress({local, 0}, true));
    peer->OnTunnelReady(Tunnel(TCP, local));
    Disc().DoSecondsTick(1000);
    EXPECT_EQ(Disc().Transports(), (std::set<TRANSPORT>{uTP2, uTP3}));
}

struct NetworkCase {
    NetworkState::ConnectionType type;
    bool remoteChecked;
    bool localChecked;
};

class DiscoveryNetworkTest : public DiscoveryTest, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(DiscoveryNetworkTest, LocalAddressesWaitForAWifiOrWiredNetwork) {
    const NetworkCase& c = GetParam();
    // The local address belongs to a peer with an id and the remote one to a peer without, so the
    // same tick also shows that both kinds of peer are served.
    TestPeer* known = Disc().AddPeer(MakeId(4));
    TestPeer* unknown = Disc().AddUnknown();
    ASSERT_TRUE(known->AddAddress(Listen("192.168.1.5:4000"), true));
    ASSERT_TRUE(unknown->AddAddress(Listen("203.0.113.5:4000"), true));
    SetNetwork(c.type);
    Disc().DoSecondsTick(1000);
    bool local = false;
    bool remote = false;
    // The conditional picks which of the two flags is set, so one pass over the opened checks
    // fills both.
    for (const Opened& o : Disc().opened) (o.address.IsLocal() ? local : remote) = true;
    EXPECT_EQ(remote, c.remoteChecked);
    EXPECT_EQ(local, c.localChecked);
}

INSTANTIATE_TEST_SUITE_P(Types, DiscoveryNetworkTest,
                         ::testing::Values(NetworkCase{NetworkState::NO_NETWORK, false, false},
                                           NetworkCase{NetworkState::MOBILE_NETWORK, true, false},
                                           NetworkCase{NetworkState::WIFI_NETWORK, true, true},
                                           NetworkCase{NetworkState::WIRED_NETWORK, true, true}),
                         [](const auto& info) { return std::string(NetworkState::TypeName(info.param.type)); });

// The order of the transports differs by locality: remote addresses rise TCP 2, uTP 3, uTP2 4,
// uTP3 5, while local ones rise uTP2 6, uTP 7, TCP 8, uTP3 10. The worst local direct rank is thus
// above the best remote one, and relayed transports at 1 stay below both.
TEST(DiscoveryConnectionOrder, RankTable) {
    struct Row {
        TRANSPORT transport;
        bool local;
        bool preferUtp2;
        int rank;
    };
    const Row rows[] = {
        {PROXY, true, false, 1},  {PROXY_UTP3, false, false, 1}, {TCP, true, false, 8},   {TCP, false, false, 2},
        {uTP, true, false, 7},    {uTP, false, false, 3},        {uTP2, true, false, 6},  {uTP2, true, true, 9},
        {uTP2, false, true, 4},   {uTP3, true, false, 10},       {uTP3, false, false, 5}, {INPROC, true, false, 11},
        {UNKNOWN, true, false, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(GetConnectionOrder(r.transport, r.local, r.preferUtp2), r.rank)
            << TransportName(r.transport) << " local=" << r.local << " prefer=" << r.preferUtp2;
}

// ---- Address lists

TEST_F(DiscoveryTest, SelectBestAddrMatchesTheAddressWithoutItsPort) {
    // Two kinds of match are told apart here: SelectBestAddr ignores the port and moves the match
    // to the front, while Has wants the port to agree too. A search that finds nothing returns
    // false and leaves the front entry as it was.
    TestPeer* peer = Disc().AddPeer(MakeId(5));
    PeerAddrList& list = peer->GetAddrs();
    EXPECT_FALSE(list.SelectBestAddr(ParsedAddress("10.0.0.1:1")));
    for (const char* a : {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"})
        ASSERT_TRUE(list.Emplace(Listen(a), PeerAddr::kUnspecified, peer, 1, std::nullopt));
    EXPECT_TRUE(list.SelectBestAddr(ParsedAddress("10.0.0.3:9999")));
    EXPECT_EQ(list.GetBestAddr()->GetAddr(), ParsedAddress("10.0.0.3:3"));
    EXPECT_FALSE(list.SelectBestAddr(ParsedAddress("10.0.0.4:3")));
    EXPECT_EQ(list.GetBestAddr()->GetAddr(), ParsedAddress("10.0.0.3:3"));
    EXPECT_FALSE(list.Has(ParsedAddress("10.0.0.3:9999")));
    EXPECT_TRUE(list.Has(ParsedAddress("10.0.0.2:2")));

    // Route selection moves the tunnel's address to the front the same way.
    peer->OnTunnelReady(Tunnel(TCP, ParsedAddress("10.0.0.2:51000")));
    EXPECT_EQ(list.GetBestAddr()->GetAddr(), ParsedAddress("10.0.0.2:2"));
}

TEST_F(DiscoveryTest, AddAddressRefusesWildcardsAndUnknownFamilies) {
    TestPeer* peer = Disc().AddPeer(MakeId(5));
    SockAddr unknownFamily = ParsedAddress("10.0.0.1:1");
    unknownFamily.family = 17;
    SockAddr inProc;
    inProc.family = SockAddr::kFamilyInProc;
    for (const SockAddr& a : {ParsedAddress("0.0.0.0:1"), ParsedAddress("[::]:1"), unknownFamily, inProc})
        EXPECT_FALSE(peer->AddAddress({a, 0}, true)) << a.ToTextWithPort();
    // One address byte is all that changes between the refused in-process address above and the
    // accepted one here. Such an entry carries a single INPROC check and none of the network
    // transports.
    inProc.addr[3] = 7;
    const PeerAddrPtr inProcEntry = peer->AddAddress({inProc, 0}, true);
    ASSERT_TRUE(inProcEntry);
    EXPECT_EQ(inProcEntry->GetType(), PeerAddr::kInProc);
    EXPECT_EQ(inProcEntry->GetChecks().size(), 1u);
    EXPECT_EQ(inProcEntry->GetChecks().count(INPROC), 1u);
    EXPECT_EQ(peer->AddAddress(Listen("[2001:db8::1]:5"), false)->GetType(), PeerAddr::kRemote);
    EXPECT_EQ(peer->AddAddress(Listen("10.1.2.3:5"), false)->GetType(), PeerAddr::kLocal);
}

TEST_F(DiscoveryTest, SeveralStreamsMakeSeveralEntriesAndOnlyThePrimaryRunsNonTcpChecks) {
    TestPeer* peer = Disc().AddPeer(MakeId(6));
    PeerAddrList& list = peer->GetAddrs();
    // A count of 3 makes three entries for one address, numbered 2, 1, 0 from front to back, and
    // hands back the one with stream 0. A count of 0 makes nothing and returns null.
    const PeerAddrPtr last = list.Emplace(Listen("203.0.113.9:7"), PeerAddr::kUnspecified, peer, 3, int64_t{0});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetStream(), 0);
    std::vector<uint16_t> streams;
    for (const PeerAddrPtr& e : list.entries()) streams.push_back(e->GetStream());
    EXPECT_THAT(streams, ElementsAre(2, 1, 0));
    // Asking for the same count again finds the run.
    EXPECT_EQ(list.Emplace(Listen("203.0.113.9:7"), PeerAddr::kUnspecified, peer, 3, std::nullopt),
              list.entries().front());
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.Emplace(Listen("203.0.113.10:7"), PeerAddr::kUnspecified, peer, 0, std::nullopt));

    Disc().DoSecondsTick(1000);
    // A multiset, so that a check opened twice would be noticed. The expected six are four
    // transports for stream 0 plus TCP alone for each of streams 1 and 2.
    std::multiset<std::pair<uint16_t, TRANSPORT>> opened;
    for (const Opened& o : Disc().opened) opened.insert({o.stream, o.transport});
    EXPECT_EQ(opened, (std::multiset<std::pair<uint16_t, TRANSPORT>>{
                          {0, TCP}, {0, uTP}, {0, uTP2}, {0, uTP3}, {1, TCP}, {2, TCP}}));
}

// A pending check reports to the peer that opened it. When its address moves to another peer the
// callback has to move along, or the result would go to the former owner.
TEST_F(DiscoveryTest, MergedEntryMovesItsPendingChecksToTheNewOwner) {
    Disc().keepChecksPending = true;
    settings->refused = {uTP, uTP2, uTP3};
    TestPeer* from = Disc().AddUnknown();
    TestPeer* to = Disc().AddPeer(MakeId(7));
    const PeerAddrPtr entry = from->AddAddress(Listen("203.0.113.5:4000"), true);
    Disc().DoSecondsTick(1000);
    // The reference stays good across the merge because the entry itself is handed over, not
    // copied, and this test also holds it.
    PeerTunnelCheck& check = entry->GetChecks().at(TCP);
    ASSERT_TRUE(check.pending1);
    to->GetAddrs().Merge(entry, to);
    EXPECT_EQ(entry->GetOwner(), to);
    EXPECT_EQ(check.pending1->GetCallback(), to);
    // Another entry of the same address is not taken twice.
    auto other = std::make_shared<PeerAddr>(Listen("203.0.113.5:4000"), PeerAddr::kUnspecified, from, 0);
    to->GetAddrs().Merge(other, to);
    EXPECT_EQ(to->GetAddrs().size(), 1u);
    EXPECT_EQ(other->GetOwner(), from);
}

// ---- Tunnels

TEST_F(DiscoveryTest, TunnelsAreKeptBestFirstAndLossesReselect) {
    TestPeer* peer = Disc().AddPeer(MakeId(8));
    const SockAddr lan = ParsedAddress("192.168.1.5:4000");
    const SockAddr wan = ParsedAddress("203.0.113.5:4000");
    const PeerAddrPtr lanEntry = peer->AddAddress({lan, 0}, true);
    ASSERT_TRUE(peer->AddAddress({wan, 0}, true));
    // Rank decides first and cost second: both local TCP tunnels rank 8 against 2 for the remote
    // one, and between them cost 100 goes before cost 1000. They are added from worst to best, so
    // each arrival takes the front and one route is selected for each, three in all.
    auto wanTcp = Tunnel(TCP, wan);
    auto lanWireless = Tunnel(TCP, lan, 1000, false);
    auto lanWired = Tunnel(TCP, lan, 100);
    peer->OnTunnelReady(wanTcp);
    peer->OnTunnelReady(lanWireless);
    peer->OnTunnelReady(lanWired);
    std::vector<TunnelConnection*> order;
    for (const auto& t : peer->GetTunnels()) order.push_back(t.get());
    EXPECT_THAT(order, ElementsAre(lanWired.get(), lanWireless.get(), wanTcp.get()));
    EXPECT_EQ(peer->GetBestTunnel(), lanWired.get());
    ASSERT_EQ(peer->bestRoutes.size(), 3u);
    EXPECT_EQ(peer->bestRoutes.back().second, lanWired.get());
    EXPECT_EQ(Disc().LookupPeerTunnel(MakeId(8)), lanWired.get());
    EXPECT_EQ(Disc().GetTunnelCount(MakeId(8)), 3u);
    // The accepted one is an incoming record, the others outgoing.
    const auto& lanRecords = peer->GetConnLog()->entries().at(lan).records;
    EXPECT_EQ(lanRecords.count({TCP, DiscoveryLog::kIncoming}), 1u);
    EXPECT_EQ(lanRecords.count({TCP, DiscoveryLog::kOutgoing}), 1u);

    // A non-front tunnel goes: the best stays and its address is re-armed.
    PeerTunnelCheck& wanCheck = peer->GetAddrs().entries().back()->GetChecks().at(TCP);
    ASSERT_EQ(peer->GetAddrs().entries().back()->GetAddr(), wan);
    wanCheck.tunnel = wanTcp;
    wanCheck.remaining = 0;
    wanCheck.lastCheck = 900;
    peer->OnLostConnection(*wanTcp);
    EXPECT_FALSE(wanCheck.tunnel);
    EXPECT_EQ(wanCheck.remaining, 3u);
    EXPECT_EQ(wanCheck.lastCheck, 0);
    EXPECT_EQ(peer->GetBestTunnel(), lanWired.get());
    EXPECT_EQ(peer->bestRoutes.size(), 3u);
    EXPECT_TRUE(peer->allLost.empty());

    // The front goes: the next one becomes best.
    lanEntry->GetChecks().at(TCP).tunnel = lanWired;
    peer->OnLostConnection(*lanWired);
    EXPECT_EQ(peer->GetBestTunnel(), lanWireless.get());
    EXPECT_EQ(peer->bestRoutes.back().second, lanWireless.get());
    EXPECT_FALSE(lanEntry->GetChecks().at(TCP).tunnel);

    // The last one goes.
    peer->OnLostConnection(*lanWireless);
    // AllTunnelsLost is reported once, with the transport of the final tunnel, and not for the two
    // losses before it.
    EXPECT_THAT(peer->allLost, ElementsAre(TCP));
    EXPECT_EQ(peer->GetBestTunnel(), nullptr);
    EXPECT_FALSE(peer->IsConnected());
    EXPECT_EQ(Disc().LookupPeerTunnel(MakeId(8)), nullptr);

    // One it never held goes to the derived peer.
    FakeTunnel stranger(&pool, &checkThread, TCP, wan);
    peer->OnLostConnection(stranger);
    EXPECT_EQ(peer->foreignTunnels, 1);
    // Two lines for four calls: losing lanWired and then lanWireless logs the message, while
    // losing wanTcp from behind the front and the unknown tunnel does not.
    EXPECT_EQ(LinesStartingWith("PD[] [0008] (a:2): Lost best tunnel").size(), 2u);
}

TEST_F(DiscoveryTest, LosingTheLastDirectTunnelDelaysRelayedChecks) {
    TestPeer* peer = Disc().AddPeer(MakeId(9));
    // Gives the table a current second of 1000, from which the expected times below are counted.
    Disc().DoSecondsTick(1000);
    const PeerAddrPtr relay =
        peer->GetAddrs().Emplace(Listen("198.51.100.7:3000"), PeerAddr::kRelayed, peer, 1, std::nullopt);
    const PeerAddrPtr direct = peer->AddAddress(Listen("203.0.113.5:4000"), false);
    // Each round's tunnel is the peer's only one, so its loss is the loss of the last. After TCP
    // the relayed check gets 1000 - 5 = 995, which with an interval of ten seconds is due at 1005;
    // after PROXY it gets 1000 - 10 = 990, due at once. The direct address is put back to 0 in
    // both rounds.
    for (TRANSPORT transport : {TCP, PROXY}) {
        auto tunnel = Tunnel(transport, ParsedAddress("203.0.113.5:4000"));
        peer->OnTunnelReady(tunnel);
        peer->OnLostConnection(*tunnel);
        // Relayed: the interval plus 0 after a relayed tunnel, minus 5 after a direct one.
        EXPECT_EQ(relay->GetChecks().at(PROXY).lastCheck, 1000 - (10 + (transport == PROXY ? 0 : -5)))
            << TransportName(transport);
        EXPECT_EQ(direct->GetChecks().at(TCP).lastCheck, 0);
    }
}

// ---- Interface priority

class DiscoveryInterfacePriorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bind state belongs to the whole process, so it is copied before being replaced and
        // stored again in TearDown.
        saved = Net::GetBindState().Read();
        Net::BindStateValues values;
        NetworkInterface wired;
        wired.addresses.emplace(ParsedAddress("10.0.0.2"), ParsedAddress("255.255.255.0"));
        NetworkInterface wireless;
        wireless.wireless = true;
        wireless.addresses.emplace(ParsedAddress("10.0.1.2"), ParsedAddress("255.255.255.0"));
        wireless.addresses.emplace(ParsedAddress("fe80::2"), ParsedAddress("ffff:ffff:ffff:ffff::"));
        values.interfaces.emplace("eth0", wired);
        values.interfaces.emplace("wlan0", wireless);
        Net::GetBindState().Store(values);
    }
    void TearDown() override { Net::GetBindState().Store(saved); }
    Net::BindStateValues saved;
};

TEST_F(DiscoveryInterfacePriorityTest, WirelessCostsMoreThanWiredAndRelayedMost) {
    struct Row {
        TRANSPORT transport;
        const char* local;
        int priority;
    };
    const Row rows[] = {
        {TCP, "10.0.1.2:5000", 1000}, {uTP, "[fe80::2]:1", 1000}, {TCP, "10.0.0.2:5000", 100},
        {TCP, "10.9.9.9:5000", 100},  {PROXY, "10.0.1.2:1", 10000}, {PROXY, "10.0.0.2:1", 10000},
        {PROXY_UTP3, "10.0.1.2:1", 1000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BasicDiscoveryPeer::GetInterfacePriority(r.transport, ParsedAddress(r.local)), r.priority)
            << TransportName(r.transport) << " " << r.local;
}

// ---- Admission of checks

struct AdmissionCase {
    const char* name;
    TRANSPORT transport;
    uint8_t idByte;  // 0x99: our own id; 0x66: not on the allowed list
    bool allowed;
    std::optional<SYNC_ERROR> closedWith;
    const char* logLine;
};

class DiscoveryAdmissionTest : public DiscoveryTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(DiscoveryAdmissionTest, IncomingChecks) {
    const AdmissionCase& c = GetParam();
    auto policy = std::make_shared<PeersPolicy>(nullptr);
    // Our own id is put on the allowed list on purpose: the refusal in the own_id case then has to
    // come from the comparison with our id and not from the list.
    policy->SetAllowedPeers({MakeId(0x99).ToString(), MakeId(0x11).ToString()});
    // This must come before the first Disc(), which hands the settings pointer to the table it
    // builds.
    settings = std::make_unique<TestSettings>(folder, policy, 3);
    settings->refused = {uTP};
    TestPeer* peer = Disc().AddPeer(MakeId(c.idByte));
    ASSERT_TRUE(peer->AddAddress(Listen("203.0.113.5:4000"), true));
    TakeNewLogTexts();

    const std::shared_ptr<FakeCheck> check =
        FakeCheck::Make(&pool, &checkThread, nullptr, c.transport, ParsedAddress("203.0.113.5:4000"), true);
    EXPECT_EQ(Disc().IsIncomingConnectionCheckAllowed(check.get(), MakeId(c.idByte)), c.allowed);
    // A refusal stores its error on the network thread.
    if (!c.allowed) pool.RunOnce();
    EXPECT_EQ(check->ClosedWith(), c.closedWith);
    // A refused peer is expired; a refused transport leaves it.
    const bool expired = c.closedWith == SE_NET_PEER_DISALLOWED;
    EXPECT_EQ(peer->GetAddrs().empty(), expired);
    if (c.logLine != nullptr) {
        EXPECT_EQ(LinesStartingWith(c.logLine).size(), 1u);
    }
    if (c.closedWith == SE_NET_PROTOCOL_DISABLED) {
        EXPECT_EQ(check->error().message(), "Protocol uTP is disabled");
    }
}

// The disabled_transport case also carries our own id. If the id were judged first, it would end
// with SE_NET_PEER_DISALLOWED and the peer would lose its addresses.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryAdmissionTest,
    ::testing::Values(AdmissionCase{"allowed", TCP, 0x11, true, std::nullopt, nullptr},
                      AdmissionCase{"own_id", TCP, 0x99, false, SE_NET_PEER_DISALLOWED,
                                    "SD[]: Remote's peerid equals to our peerid"},
                      AdmissionCase{"not_on_the_list", TCP, 0x66, false, SE_NET_PEER_DISALLOWED,
                                    "SD[]: Tunnel request from disallowed peer "},
                      // The transport is judged before the id.
                      AdmissionCase{"disabled_transport", uTP, 0x99, false, SE_NET_PROTOCOL_DISABLED,
                                    "SD[]: Protocol uTP is disabled"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The table and the lifetime of peers

TEST_F(DiscoveryTest, PeersLiveUntilTheirLastReferenceAndAreDeletedOnTheNextCycle) {
    TestPeer* peer = Disc().AddPeer(MakeId(1));
    Disc().AddUnknown();
    EXPECT_EQ(Disc().GetPeerCount(), 2u);
    // This second reference keeps the peer alive through Clear(), which is why the count falls to
    // 1 and not to 0: only the unknown peer had no other holder.
    DiscoveryPeerRef held = Disc().LookupPeer(MakeId(1));
    EXPECT_EQ(held.get(), peer);
    EXPECT_FALSE(Disc().LookupPeer(MakeId(2)));
    Disc().Clear();
    EXPECT_EQ(Disc().GetPeerCount(), 1u);
    EXPECT_FALSE(peer->IsScheduled());
    // Releasing the last reference schedules the peer but does not delete it, so reading it on the
    // next line is still valid. After the first removal pass the pointer must not be used.
    held.reset();
    EXPECT_TRUE(peer->IsScheduled());
    // Deleted by the removal pass; a second pass has nothing left to delete.
    mt.ProcessRemovals();
    mt.ProcessRemovals();
}

// A peer with an id gets a dictionary under the Base32 form of that id, while entries of peers
// without one are gathered under the single key "unknown_peers". In both, the addresses with their
// ports are the inner keys.
TEST_F(DiscoveryTest, ConnectivityReportNamesKnownPeersByIdAndMergesUnknownOnes) {
    TestPeer* peer = Disc().AddPeer(MakeId(1));
    TestPeer* unknown = Disc().AddUnknown();
    peer->GetConnLog()->LogFailure(ParsedAddress("203.0.113.5:4000"), TCP, SE_NET_TIMEOUT, "");
    unknown->GetConnLog()->AddSource(ParsedAddress("203.0.113.6:4000"), DiscoveryLog::kSourceKnownHosts);
    BencodedDict report;
    Disc().GetConnectivityReport(report);
    const BencEntity* byId = report.Get(MakeId(1).ToBase32());
    ASSERT_NE(byId, nullptr);
    // The type is asserted before each static_cast, because the cast itself checks nothing and
    // would misread an entity of another kind.
    ASSERT_EQ(byId->GetType(), BENC_DICT);
    EXPECT_NE(static_cast<const BencodedDict*>(byId)->Get("203.0.113.5:4000"), nullptr);
    const BencEntity* unknownPeers = report.Get("unknown_peers");
    ASSERT_NE(unknownPeers, nullptr);
    ASSERT_EQ(unknownPeers->GetType(), BENC_DICT);
    EXPECT_NE(static_cast<const BencodedDict*>(unknownPeers)->Get("203.0.113.6:4000"), nullptr);
}

TEST_F(DiscoveryTest, ConnectivityReportCarriesTheRelaysBesideThePeers) {
    Disc().AddPeer(MakeId(1));
    BencodedDict before;
    Disc().GetConnectivityReport(before);
    EXPECT_EQ(before.Get("proxies"), nullptr);

    // A relay on a closed loopback port: its entry exists whatever its state.
    NetTestMsgThread relayThread;
    // The thread and the TCP managers are installed before the socket is created, so that the
    // relay connection runs on objects this test controls. The previous values are kept for the
    // end of the test.
    DataPipeMessageThreadConfig* savedDefault = DataPipeMessageThreadConfig::GetDefault();
    DataPipeMessageThreadConfig::SetDefault(&relayThread);
    // Hides the fixture's pool of the same name. It is declared after relayThread, so it is
    // destroyed first and the thread object outlives it.
    TCPSocketManager pool{1};
    pool.StartThreads();
    const std::vector<TCPSocketManager*> saved = Net::GetTcpManagers();
    Net::SetTcpManagers({&pool});
    Relay::SocketPtr socket =
        Relay::GetRelayConnections().CreateSocket(ConfigAddress(SockAddr::FromIPv4(0x7F000001, 1)), TCP, MakeId(7));
    ASSERT_NE(socket, nullptr);

    BencodedDict report;
    Disc().GetConnectivityReport(report);
    EXPECT_NE(report.Get(MakeId(1).ToBase32()), nullptr);
    const BencEntity* proxies = report.Get("proxies");
    ASSERT_NE(proxies, nullptr);
    ASSERT_EQ(proxies->GetType(), BENC_DICT);
    // The report nests by relay address, then by transport name, and the innermost dictionary
    // holds "msg".
    const BencEntity* host = static_cast<const BencodedDict*>(proxies)->Get("127.0.0.1:1");
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->GetType(), BENC_DICT);
    const BencEntity* tcp = static_cast<const BencodedDict*>(host)->Get("TCP");
    ASSERT_NE(tcp, nullptr);
    EXPECT_NE(static_cast<const BencodedDict*>(tcp)->Get("msg"), nullptr);

    // Takes things down from the user to the base: the socket and relay connections first, then a
    // wait in which relayThread is run until the pool has no pipes left. Only then are the
    // managers restored and the pool stopped, and the default thread is put back last, after its
    // remaining work has been settled.
    socket.reset();
    Relay::GetRelayConnections().CloseAll();
    EXPECT_TRUE(NetTestWaitFor([&] {
        relayThread.Settle();
        return pool.pipeCount() == 0;
    }));
    Net::SetTcpManagers(saved);
    pool.Stop();
    relayThread.Settle();
    DataPipeMessageThreadConfig::SetDefault(savedDefault);
}

}  // namespace discovery_test
