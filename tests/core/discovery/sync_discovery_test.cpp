// The folder discovery on the core thread without sockets (no TCP pool, no
// UDP manager: the checks its peers try cannot open): what LAN pings,
// tracker lists and incoming requests make of peers, the announcements,
// the walks over every discovery and the in-process meeting of two
// discoveries of one share.

#include "core/discovery/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/discovery/DiscoveryPeer.h"
#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "core/status/SyncDiscoveryStateListener.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/DiscoverySettings.h"
#include "net/InProcPipe.h"
#include "net/NetGlobals.h"
#include "net/PeersPolicy.h"
#include "net/ServiceConnection.h"
#include "net/SyncPacket.h"
#include "net/TCPSocketManager.h"
#include "net/TestMsgThreads.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/MonotonicClock.h"

namespace sync_discovery_test {

using testsupport::ParsedAddress;

// Ids made here differ only in byte 19, the last one, so Agent(2) made twice compares equal while
// Agent(2) and Agent(3) do not. The tests rely on this to name the same agent again without
// keeping a variable.
PeerID Agent(uint8_t last) {
    PeerID id = testsupport::CountingPeer(0x20);
    id.bytes[19] = last;
    return id;
}

// Matches a part of a line, so a test fixes only the wording it cares about. Call TakeNewLogTexts
// just before the step under test, otherwise a line from the set-up can satisfy the search.
bool Logged(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Address and port packed together, the form the tracker rows put under "la".
ByteVector Compact(const char* text) {
    ByteVector out;
    ParsedAddress(text).AppendCompact(out, true);
    return out;
}

// The address alone, for "utp_list" and "tcp_list", where the port comes from a separate key of
// the entry ("up" or "lp").
ByteVector CompactNoPort(const char* text) {
    ByteVector out;
    ParsedAddress(text).AppendCompact(out, false);
    return out;
}

// Records found and lost ids and ignores the other events. Discoveries get it as a raw pointer, so
// it has to outlive them; the fixture declares it before its list of discoveries for that reason.
class Owner final : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT, uint32_t,
                     const ByteVector&, TunnelConnection&, SyncPeerType) override {
        found.push_back(id);
    }
    void OnPeerLost(const PeerID& id) override { lost.push_back(id); }
    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) override { return false; }
    void OnNewTunnel(TunnelConnection&) override {}

    std::vector<PeerID> found;
    std::vector<PeerID> lost;
};

class Listener final : public SyncDiscoveryStateListener {
public:
    void OnTrackersReset() override {
        ++resets;
        // The hook is optional: calling an empty std::function would throw, so it is tested first.
        // The counter is raised before the call, so the hook already sees the new count.
        if (onReset) onReset();
    }
    void OnTrackerError(const TrackerKey&, const TrackerFailures&) override {}
    void OnTrackerPeers(const TrackerKey&, int count) override { peerCounts.push_back(count); }

    std::function<void()> onReset;
    int resets = 0;
    std::vector<int> peerCounts;
};

// An incoming check that never touches a socket, already connected.
class IncomingCheck final : public TunnelCheckConnection {
public:
    // The pipe is owned through its base type by MakeShared, and the returned pointer aliases that
    // ownership. Both share one control block; a second shared_ptr built straight from the raw
    // pointer would delete the object twice.
    static std::shared_ptr<IncomingCheck> Make(ConnectionPool* pool, DataPipeMessageThreadConfig* thread,
                                               const SockAddr& remote) {
        auto* check = new IncomingCheck(pool, thread, remote);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(check);
        return std::shared_ptr<IncomingCheck>(held, check);
    }

private:
    // Private, so that a check can come only from Make and is held by a shared pointer from the
    // start. The connected state is stored last, once transport and addresses are in place.
    IncomingCheck(ConnectionPool* pool, DataPipeMessageThreadConfig* thread, const SockAddr& remote)
        : TunnelCheckConnection(pool, true, PeerID(), nullptr, nullptr, PeerID(), thread) {
        SetTransport(TCP);
        SetInfo(std::make_shared<DataPipeInfo>(ParsedAddress("127.0.0.1:3000"), remote));
        StoreState(kConnected, DataPipeError());
    }
};

// A tunnel that is never stacked: it only makes its peer connected.
class HeldTunnel final : public TunnelConnection {
public:
    HeldTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const SockAddr& remote)
        : TunnelConnection(MakeParams(pool, config, remote)) {}
    // The tunnel is retired and marked closed while it is still a whole HeldTunnel, before the
    // base destructor starts.
    ~HeldTunnel() override {
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    // There is no pipe beneath this tunnel to carry a ping, so the request is swallowed.
    void SendPing() override {}

private:
    // Static because it runs in the constructor's initializer list, before the base exists; no
    // member of the object could be used yet.
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const SockAddr& remote) {
        Params p;
        p.pool = pool;
        p.transport = TCP;
        p.remoteAddress = remote;
        p.interfacePriority = 200;
        p.outgoing = true;
        p.config = config;
        return p;
    }
};

// Holds the hand-driven environment shared by the tests below. Global state (network type, TCP
// managers, core settings, ping sink, console source) is replaced in SetUp or in a test and put
// back in TearDown, so anything further that a test changes globally has to be undone by it or
// added there.
class SyncDiscoveryTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        // The folder settings were already created as a child of root by the member initializers,
        // which run before SetUp, so the registration on root comes after the child exists.
        RegisterTransferSettings(*root);
        context->settings = folder;
        // The current type is read before it is overwritten on the next line, as TearDown has to
        // restore it.
        savedNetwork_ = NetworkState::Instance()->GetConnectionType();
        NetworkState::Instance()->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
        // No pool: a peer's check cannot open a socket.
        savedManagers_ = Net::GetTcpManagers();
        Net::SetTcpManagers({});
        g_coreSettings.net_allow_lan_connections = 1;
        g_coreSettings.transfer_peers_limit = 50;
        // The sink captures this fixture and stays installed globally, so TearDown must remove it
        // before the fixture is destroyed. A failed ASSERT inside returns from the lambda only:
        // the test is marked failed, the packet is not recorded and the test body goes on.
        SyncDiscovery::SetPingSink([this](ByteVector&& packet, uint32_t mode) {
            BencodedDict body;
            ASSERT_TRUE(SyncPacket::ParseBody(packet.data(), packet.size(), body));
            sent.push_back({mode, body});
        });
    }
    // The order matters. Discoveries go first, while the settings, the owner and the sink still
    // exist; then pending removals are processed and the pool is run until its pipes are gone;
    // only then are the globals put back and the base fixture torn down.
    void TearDown() override {
        discoveries.clear();
        SyncDiscovery::ResetAllPingCounts();
        mt.ProcessRemovals();
        // At most 20 rounds, so a pipe that never leaves the pool cannot hang the test run. Pool
        // and check thread take turns because closing a pipe may need work on both.
        for (int i = 0; i < 20 && pool.pipeCount() != 0; ++i) {
            pool.RunOnce();
            checkThread.RunAll();
        }
        SyncDiscovery::SetPingSink({});
        SyncDiscovery::SetConsoleAddressSource({});
        Net::SetTcpManagers(savedManagers_);
        NetworkState::Instance()->OnNetworkChangeEvent(savedNetwork_, std::string());
        InitGlobalSettingsTable();
        MessageThreadFixture::TearDown();
    }

    // Creates a discovery and keeps its owning pointer in the list. The returned reference is to
    // the object itself, so it survives a later growth of the list and ends when the entry is
    // dropped. Equal seeds give the same share, which is how tests put two agents on one folder.
    // Settings are passed as a raw pointer, so a test wanting others must replace them before this
    // call.
    SyncDiscovery& Make(uint8_t seed, const PeerID& own, bool inProc = false,
                        const Scaleout::ClusterID* cluster = nullptr) {
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(seed, own);
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void.
        EXPECT_NE(key, nullptr);
        discoveries.push_back(SyncDiscovery::Create(context, key, &owner, settings.get(), inProc, cluster));
        return *discoveries.back();
    }
    // Returns a reference into the discovery's key; copy it if it is needed after the discovery is
    // gone.
    static const ByteVector& ShareOf(const SyncDiscovery& d) { return d.GetFolderKey()->secret->GetShareID(); }

    // Builds a parsed ping body. As a list, the share is put second behind a foreign one, so a
    // receiver that looked at the first entry only would miss it.
    static BencodedDict Ping(const ByteVector& share, const PeerID& from, int port, bool asList) {
        BencodedDict ping;
        ping.InsertCString("m", "ping");
        ping.InsertString("peer", reinterpret_cast<const char*>(from.bytes.data()), 20);
        ping.InsertInt("port", port);
        if (asList) {
            BencodedList& shares = ping.InsertList("shares");
            shares.AppendString(ByteVector(std::string("another share")));
            shares.AppendString(share);
        } else {
            ping.InsertByteVector("share", share);
        }
        return ping;
    }
    // The result says whether a discovery of the share took the packet, not whether a peer came of
    // it: a ping with the discovery's own id is taken and still makes no peer.
    static bool Dispatch(const BencodedDict& packet, const char* source) {
        return SyncDiscovery::DispatchPacket(packet,
                                             SyncPacketMeta(ParsedAddress(source), ParsedAddress("239.192.0.0"), 2, 0));
    }
    // A null peer gives an empty set, so a test can compare addresses without first asking whether
    // the peer exists. Order and repeats are lost.
    static std::set<SockAddr> AddressesOf(const DiscoveryPeerRef& peer) {
        std::set<SockAddr> out;
        if (!peer) return out;
        for (const PeerAddrPtr& a : peer->GetAddrs().entries()) out.insert(a->GetAddr());
        return out;
    }

    // One packet caught by the sink. The tests count mode 1 as multicast.
    struct Sent {
        uint32_t mode;
        BencodedDict body;
    };

    // Declared first and so destroyed last, after the discoveries that may still refer to what is
    // above them. The start time is in whole seconds: 12,345,678 microseconds give 12.
    ConnectionPool pool{"sd", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    HandRunMsgThread checkThread;
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    // Needs root, and the settings further down need this; members are initialized in declaration
    // order, so these lines cannot be reordered freely.
    std::shared_ptr<TransferSettings> folder = TransferSettings::CreateChild(*root);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<PeersPolicy> policy;
    std::unique_ptr<DiscoverySettings> settings = std::make_unique<DiscoverySettings>(folder, nullptr, 3);
    Owner owner;
    std::vector<std::shared_ptr<SyncDiscovery>> discoveries;
    std::vector<Sent> sent;

private:
    NetworkState::ConnectionType savedNetwork_ = NetworkState::NO_NETWORK;
    std::vector<TCPSocketManager*> savedManagers_;
};

// ---- LAN pings

struct PingRow {
    const char* name;
    // The ping carries the receiving discovery's own id, as when an agent hears its own
    // announcement.
    bool fromOwnId;
    bool disallowed;  // a peers policy admits another id only
    bool otherShare;
    bool asList;
    int port;
    int peersBefore;  // unknown peers already there, limit 10
    bool created;
    // Null in the rows where no peer is made, as it is read only when one is expected.
    const char* address;  // the peer's address when created
    // Null when the row makes no demand on the log.
    const char* logged;
};

class SyncDiscoveryPings : public SyncDiscoveryTest, public ::testing::WithParamInterface<PingRow> {};

TEST_P(SyncDiscoveryPings, APingMakesAPeerOnlyWhereTheRulesAdmitIt) {
    const PingRow& row = GetParam();
    const PeerID own = Agent(1);
    const PeerID from = Agent(2);
    // The policy goes in through the discovery settings, so these are rebuilt before Make hands
    // them over.
    if (row.disallowed) {
        policy = std::make_shared<PeersPolicy>(nullptr);
        policy->SetAllowedPeers({Agent(3).ToString()});
        settings = std::make_unique<DiscoverySettings>(folder, policy, 3);
    }
    g_coreSettings.transfer_peers_limit = 10;
    SyncDiscovery& d = Make(7, own);
    for (int i = 0; i < row.peersBefore; ++i)
        ASSERT_TRUE(d.AddUnknownPeer(SockAddr::FromIPv4(0x7F000100 + uint32_t(i), 4000)));
    // Drops what the set-up logged, so that the search below sees the lines of this ping alone.
    TakeNewLogTexts();

    const ByteVector share = row.otherShare ? ByteVector(std::string("not this folder")) : ShareOf(d);
    const bool taken = Dispatch(Ping(share, row.fromOwnId ? own : from, row.port, row.asList), "127.0.0.5:3838");
    EXPECT_EQ(taken, !row.otherShare);
    const DiscoveryPeerRef& peer = d.LookupPeer(from);
    EXPECT_EQ(bool(peer), row.created);
    if (row.created) {
        EXPECT_EQ(AddressesOf(peer), std::set<SockAddr>{ParsedAddress(row.address)});
    }
    if (row.logged != nullptr) {
        EXPECT_TRUE(Logged(TakeNewLogTexts(), row.logged));
    }
}

// The last two rows fix the boundary of the limit for pings: with ten peers at limit 10 a ping
// still makes its peer, with eleven it is skipped. Incoming requests are stricter and are refused
// at ten already.
const PingRow kPingRows[] = {
    {"OwnId", true, false, false, false, 0, 0, false, nullptr, nullptr},
    {"Disallowed", false, true, false, false, 0, 0, false, nullptr, "Got ping from disallowed peer 127.0.0.5"},
    {"PortZeroKeepsTheSource", false, false, false, false, 0, 0, true, "127.0.0.5:3838", "Got ping from peer"},
    {"PortReplacesTheSource", false, false, false, false, 8000, 0, true, "127.0.0.5:8000", nullptr},
    {"ShareInTheList", false, false, false, true, 8000, 0, true, "127.0.0.5:8000", nullptr},
    {"OtherShareOnly", false, false, true, true, 8000, 0, false, nullptr, nullptr},
    {"ElevenPeersLimitTen", false, false, false, false, 0, 11, false, nullptr,
     "Max peers reached, skipping ping from peer 127.0.0.5:3838"},
    {"TenPeersLimitTen", false, false, false, false, 0, 10, true, "127.0.0.5:3838", nullptr},
};
// The row name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, SyncDiscoveryPings, ::testing::ValuesIn(kPingRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncDiscoveryTest, OneSourceStartsOnePeerOrCheckBurstPerIntervalAndNeverEvictsAConnectedPeer) {
    // Time is driven by hand through DoSecondsTick: second 100 here, second 111 near the end. What
    // lies between happens within one interval.
    SyncDiscovery& d = Make(7, Agent(1));
    d.DoSecondsTick(100);
    const ByteVector share = ShareOf(d);
    // An unknown peer at the address goes when a ping names its owner.
    ASSERT_TRUE(d.AddUnknownPeer(ParsedAddress("127.0.0.5:3838")));
    ASSERT_TRUE(Dispatch(Ping(share, Agent(2), 0, false), "127.0.0.5:3838"));
    ASSERT_TRUE(d.LookupPeer(Agent(2)));
    EXPECT_TRUE(d.GetUnknownPeers().empty());

    // The new peer's checks started at once; its next ping within the
    // interval keeps them as they are.
    auto tcpRemaining = [&d] {
        // Finds the first address with a TCP check and returns its remaining count. Both returns
        // spell out the optional because a lambda without a declared return type needs the same
        // type in each.
        for (const PeerAddrPtr& a : d.LookupPeer(Agent(2))->GetAddrs().entries()) {
            auto tcp = a->GetChecks().find(TCP);
            if (tcp != a->GetChecks().end()) return std::optional<uint64_t>(tcp->second.remaining);
        }
        return std::optional<uint64_t>();
    };
    const std::optional<uint64_t> afterFirst = tcpRemaining();
    ASSERT_TRUE(afterFirst);
    EXPECT_EQ(*afterFirst, 2u);
    // The count is compared with the first reading: a restart or an extra try caused by the second
    // ping would show as a difference.
    ASSERT_TRUE(Dispatch(Ping(share, Agent(2), 0, false), "127.0.0.5:3838"));
    EXPECT_EQ(tcpRemaining(), afterFirst);

    // A second fresh id from the same host within the interval is skipped.
    TakeNewLogTexts();
    // The packet counts as taken although its peer is refused, so the refusal has to be read from
    // the lookup and the log.
    ASSERT_TRUE(Dispatch(Ping(share, Agent(3), 0, false), "127.0.0.5:3838"));
    EXPECT_FALSE(d.LookupPeer(Agent(3)));
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "too soon"));
    ASSERT_TRUE(d.LookupPeer(Agent(2)));

    // Agents of one host announce ports of their own, and each is a source:
    // the second one's ping starts its peer, a fresh id at its port waits.
    // The sender's port of each ping is not the agent's.
    ASSERT_TRUE(Dispatch(Ping(share, Agent(5), 8001, false), "127.0.0.5:40001"));
    EXPECT_TRUE(d.LookupPeer(Agent(5)));
    ASSERT_TRUE(Dispatch(Ping(share, Agent(6), 8002, false), "127.0.0.5:40001"));
    EXPECT_TRUE(d.LookupPeer(Agent(6)));
    TakeNewLogTexts();
    ASSERT_TRUE(Dispatch(Ping(share, Agent(7), 8001, false), "127.0.0.5:40002"));
    EXPECT_FALSE(d.LookupPeer(Agent(7)));
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "too soon"));

    // Agent 2 holds a tunnel at the address: a later fresh id there evicts nobody.
    auto tunnel = std::make_shared<HeldTunnel>(&pool, &checkThread, ParsedAddress("127.0.0.5:3838"));
    d.LookupPeer(Agent(2))->OnTunnelReady(tunnel);
    // Eleven seconds after the first tick the interval is over, so the next ping is judged on the
    // connected peer and not turned away as too soon.
    d.DoSecondsTick(111);
    ASSERT_TRUE(Dispatch(Ping(share, Agent(4), 0, false), "127.0.0.5:3838"));
    EXPECT_TRUE(d.LookupPeer(Agent(4)));
    EXPECT_TRUE(d.LookupPeer(Agent(2)));
    // The peer being present is not enough; its tunnel must have survived the newcomer too.
    EXPECT_EQ(d.GetTunnels(Agent(2)).size(), 1u);
    d.LookupPeer(Agent(2))->Expire();
}

// ---- Announcements

TEST_F(SyncDiscoveryTest, FourTicksAnnounceTheFolderThreeTimesUntilTheCountsReset) {
    SyncDiscovery& d = Make(7, Agent(1));
    const ByteVector share = ShareOf(d);
    // One tick more than the announcements allowed, so the fourth shows that sending has stopped.
    for (int i = 0; i < 4; ++i) SyncDiscovery::TickAll();
    int multicast = 0;
    for (const Sent& s : sent) {
        EXPECT_EQ(s.body.GetStringCopy("m"), "ping");
        EXPECT_EQ(s.body.GetStringView("peer"), std::string_view(reinterpret_cast<const char*>(Agent(1).bytes.data()), 20));
        EXPECT_EQ(s.body.GetInt("port", 0), -1);
        if (s.mode == 1) ++multicast;
    }
    EXPECT_EQ(multicast, 3);
    // Default LAN mode 3: each announcement goes both ways.
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(d.GetPingCount(), 3u);

    // The reset lets the folder announce again. The list is emptied as well, since the six old
    // packets would otherwise hide that one more tick sends two, one each way.
    SyncDiscovery::ResetAllPingCounts();
    sent.clear();
    SyncDiscovery::TickAll();
    EXPECT_EQ(sent.size(), 2u);
}

// Fifty folders do not fit one packet, so their shares have to be spread over several ticks.
// Gathering them in a set ignores repeats and demands only that none is left out.
TEST_F(SyncDiscoveryTest, SharesBeyondOnePacketWaitForTheNextOnesAndAllGoOut) {
    const PeerID own = Agent(1);
    std::set<ByteVector> shares;
    for (uint8_t seed = 0; seed < 50; ++seed) shares.insert(ShareOf(Make(uint8_t(10 + seed), own)));
    // Guards the test itself: if two seeds gave the same share, the comparison at the end would
    // prove less than it seems to.
    ASSERT_EQ(shares.size(), 50u);
    std::set<ByteVector> announced;
    for (int second = 0; second < 5; ++second) {
        SyncDiscovery::TickAll();
        for (const Sent& s : sent) {
            // Only the multicast packets are counted, so these alone must carry all fifty shares.
            if (s.mode != 1) continue;
            const BencEntity* list = s.body.Get("shares");
            ASSERT_NE(list, nullptr);
            const auto& entries = static_cast<const BencodedList&>(*list);
            EXPECT_LE(entries.GetCount(), SyncDiscovery::kMaxSharesPerPing);
            for (size_t i = 0; i < entries.GetCount(); ++i) announced.insert(entries.GetBytes(i));
        }
        // Emptied after each tick, so that a packet is looked at once.
        sent.clear();
    }
    EXPECT_EQ(announced, shares);
    // Nothing may stay queued once each share has gone out.
    EXPECT_EQ(SyncDiscovery::PendingPingCount(), 0u);
}

// ---- Tracker lists

struct TrackerRow {
    const char* name;
    // Adds the address keys to an entry that already holds the peer's id.
    std::function<void(BencodedDict&)> fill;
    // Whether a console address source is installed for this row.
    bool console;
    // Empty when no address is usable, which matches both a missing peer and one without
    // addresses.
    std::set<std::string> addresses;
};

TEST_F(SyncDiscoveryTest, TrackerEntriesGiveTheAddressesTheirKeysName) {
    const TrackerRow rows[] = {
        {"utp with up, tcp without lp",
         [](BencodedDict& e) {
             e.InsertList("utp_list").AppendString(CompactNoPort("10.1.2.3"));
             e.InsertInt("up", 5000);
             e.InsertList("tcp_list").AppendString(CompactNoPort("10.1.2.4"));
             e.InsertInt("lp", 0);
         },
         false,
         {"10.1.2.3:0", "10.1.2.3:5000"}},
        {"tcp with lp",
         [](BencodedDict& e) {
             e.InsertList("tcp_list").AppendString(CompactNoPort("10.1.2.4"));
             e.InsertInt("lp", 7000);
         },
         false,
         {"10.1.2.4:7000"}},
        {"stub becomes the console", [](BencodedDict& e) { e.InsertByteVector("la", Compact("127.0.38.39:3000")); },
         true,
         {"10.0.0.7:3000"}},
        {"stub without console", [](BencodedDict& e) { e.InsertByteVector("la", Compact("127.0.38.39:3000")); },
         false,
         {}},
        {"loopback skipped", [](BencodedDict& e) { e.InsertByteVector("la", Compact("127.0.0.1:3000")); }, false, {}},
    };
    // Raised before use, so the rows get ids 11, 12 and so on and none meets a peer of an earlier
    // row.
    uint8_t last = 10;
    for (const TrackerRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new discovery. The old one is dropped and its removal processed
        // before another of the same share is made.
        discoveries.clear();
        mt.ProcessRemovals();
        SyncDiscovery::SetConsoleAddressSource(
            row.console ? SyncDiscovery::ConsoleAddressSource([] { return ParsedAddress("10.0.0.7"); })
                        : SyncDiscovery::ConsoleAddressSource());
        SyncDiscovery& d = Make(7, Agent(1));
        auto listener = std::make_shared<Listener>();
        d.SetStateListener(listener);
        const PeerID id = Agent(++last);
        BencodedDict message;
        BencodedList& peers = message.InsertList("peers");
        BencodedDict& own = peers.AppendDict();
        // The list also names the receiving agent itself; that entry must not become a peer.
        own.InsertString("p", reinterpret_cast<const char*>(Agent(1).bytes.data()), 20);
        BencodedDict& entry = peers.AppendDict();
        entry.InsertString("p", reinterpret_cast<const char*>(id.bytes.data()), 20);
        row.fill(entry);
        d.OnPeersList(SockAddr::MakeNone(), SockAddr::MakeNone(), message);

        EXPECT_FALSE(d.LookupPeer(Agent(1)));
        std::set<std::string> texts;
        for (const SockAddr& a : AddressesOf(d.LookupPeer(id))) texts.insert(a.ToTextWithPort());
        EXPECT_EQ(texts, row.addresses);
        // Of the two entries one is counted, even in the rows where the other agent's addresses
        // all prove unusable. The count is of peers listed, not of addresses gained.
        EXPECT_EQ(listener->peerCounts, std::vector<int>{1});
    }
}

// With limit 3 the first list brings agents 2 and 3. The second names agents 2 to 6: 2 and 3 are
// known, 4 takes the last place, and 5 and 6 find none. Known peers are still updated when the
// limit is reached.
TEST_F(SyncDiscoveryTest, ATrackerListAddsNewPeersOnlyUpToTheLimitAndEvictsNobody) {
    g_coreSettings.transfer_peers_limit = 3;
    SyncDiscovery& d = Make(7, Agent(1));
    BencodedDict first;
    BencodedList& two = first.InsertList("peers");
    for (uint8_t i = 2; i <= 3; ++i) {
        BencodedDict& e = two.AppendDict();
        e.InsertString("p", reinterpret_cast<const char*>(Agent(i).bytes.data()), 20);
        e.InsertByteVector("la", Compact("10.1.2.3:4000"));
    }
    d.OnPeersList(SockAddr::MakeNone(), SockAddr::MakeNone(), first);
    ASSERT_EQ(d.GetPeerCount(), 2u);

    BencodedDict second;
    BencodedList& more = second.InsertList("peers");
    for (uint8_t i = 2; i <= 6; ++i) {
        BencodedDict& e = more.AppendDict();
        e.InsertString("p", reinterpret_cast<const char*>(Agent(i).bytes.data()), 20);
        e.InsertByteVector("la", Compact("10.1.2.4:4000"));
    }
    d.OnPeersList(SockAddr::MakeNone(), SockAddr::MakeNone(), second);
    EXPECT_EQ(d.GetPeerCount(), 3u);
    EXPECT_TRUE(d.LookupPeer(Agent(2)));
    EXPECT_TRUE(d.LookupPeer(Agent(3)));
    EXPECT_TRUE(d.LookupPeer(Agent(4)));
    EXPECT_FALSE(d.LookupPeer(Agent(5)));
    // Known peers took the new address too.
    EXPECT_EQ(AddressesOf(d.LookupPeer(Agent(2))).count(ParsedAddress("10.1.2.4:4000")), 1u);
}

// ---- Incoming requests

TEST_F(SyncDiscoveryTest, IncomingRequestsSetTheVersionAndRespectTheLimit) {
    g_coreSettings.transfer_peers_limit = 10;
    SyncDiscovery& d = Make(7, Agent(1));
    // A null version leaves the "v" key out altogether, which is a different case from an empty
    // text.
    auto request = [](const PeerID& from, const char* version) {
        BencodedDict r;
        r.InsertCString("m", "tunnel_connect");
        r.InsertString("p", reinterpret_cast<const char*>(from.bytes.data()), 20);
        if (version != nullptr) r.InsertCString("v", version);
        return r;
    };
    struct Row {
        uint8_t from;
        const char* version;
        // One byte per part from the top: "2.2.0" becomes 0x02, 0x02, 0x00 and a zero last byte,
        // so 0x02020000. Without a version the peer gets the constant for unversioned requests.
        uint32_t expected;
    } rows[] = {{2, nullptr, SyncDiscovery::kUnversionedRequest}, {3, "2.2.0", 0x02020000}};
    for (const Row& row : rows) {
        auto check = IncomingCheck::Make(&pool, &checkThread, ParsedAddress("127.0.0.9:5000"));
        d.OnTunnelCheckPacket(*check, request(Agent(row.from), row.version));
        const DiscoveryPeerRef& peer = d.LookupPeer(Agent(row.from));
        ASSERT_TRUE(peer);
        EXPECT_EQ(static_cast<DiscoveryPeer*>(peer.get())->GetVersion(), row.expected);
    }
    // Two peers from the requests above and eight unknown ones make ten, exactly the limit.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.AddUnknownPeer(SockAddr::FromIPv4(0x7F000100 + uint32_t(i), 4000)));
    ASSERT_EQ(d.GetPeerCount(), 10u);
    TakeNewLogTexts();
    auto check = IncomingCheck::Make(&pool, &checkThread, ParsedAddress("127.0.0.9:5001"));
    // At ten of ten the request is refused, where a ping would still be let in. Its version is one
    // accepted above, so only the limit can be the cause.
    d.OnTunnelCheckPacket(*check, request(Agent(4), "2.2.0"));
    EXPECT_FALSE(d.LookupPeer(Agent(4)));
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "Peers limit reached: 10 10"));
}

TEST_F(SyncDiscoveryTest, PeersAreClassifiedByTheModeOfTheFolder) {
    // The remote form of this same cluster id is what the leader must recognize as its own; the
    // other remote id is built from a different text.
    const Scaleout::ClusterID gws(Scaleout::ClusterID::kTypeGws, Agent(1),
                                  Secrets::String(testsupport::TestSecretText(30)), PeerID(), 2, "gws");
    const Scaleout::RemoteClusterID ours(gws);
    const Scaleout::RemoteClusterID theirs(std::string_view("other-cluster"));
    SyncDiscovery& plain = Make(7, Agent(1));
    SyncDiscovery& leader = Make(8, Agent(1), false, &gws);
    EXPECT_EQ(leader.GetMode().GetRole(), SyncDiscovery::kRoleExternalLeader);
    // A folder without a cluster treats a peer as plain, whatever cluster the peer names.
    EXPECT_EQ(plain.ClassifyPeer(&theirs, true), kPeerPlain);
    // The reverse case: the folder has a cluster but the peer names none.
    EXPECT_EQ(leader.ClassifyPeer(nullptr, true), kPeerPlain);
    EXPECT_EQ(leader.ClassifyPeer(&ours, false), kPeerOwnCluster);
    // For a foreign cluster the flag decides between leader and member; compare the next line,
    // where only the flag differs.
    EXPECT_EQ(leader.ClassifyPeer(&theirs, true), kPeerOtherClusterLeader);
    EXPECT_EQ(leader.ClassifyPeer(&theirs, false), kPeerOtherClusterMember);
    // The role it already has changes nothing.
    leader.ExpirePeers(SyncDiscovery::kRoleExternalLeader);
    EXPECT_EQ(leader.GetMode().GetRole(), SyncDiscovery::kRoleExternalLeader);
}

// ---- Every discovery

TEST_F(SyncDiscoveryTest, EveryDiscoveryOfAShareTakesThePacketAndIsFoundForIncomingChecks) {
    // The first two share seed 7 and so the folder, but have different own ids; the third is
    // another folder.
    SyncDiscovery& first = Make(7, Agent(1));
    SyncDiscovery& second = Make(7, Agent(2));
    SyncDiscovery& other = Make(9, Agent(3));
    // One packet has to reach both discoveries of the share, so the walk may not stop at the first
    // that takes it.
    EXPECT_TRUE(Dispatch(Ping(ShareOf(first), Agent(4), 0, false), "127.0.0.5:3838"));
    EXPECT_TRUE(first.LookupPeer(Agent(4)));
    EXPECT_TRUE(second.LookupPeer(Agent(4)));
    EXPECT_FALSE(other.LookupPeer(Agent(4)));

    // An empty id means any discovery of the share, and the first one made is returned. A given id
    // selects the one whose own id it is.
    EXPECT_EQ(SyncDiscovery::FindForIncoming(ShareOf(first), PeerID()), &first);
    EXPECT_EQ(SyncDiscovery::FindForIncoming(ShareOf(first), Agent(2)), &second);
    // Agent 3 does have a discovery, but of another share; both share and id have to match.
    EXPECT_EQ(SyncDiscovery::FindForIncoming(ShareOf(first), Agent(3)), nullptr);
    EXPECT_EQ(SyncDiscovery::FindForIncoming(ShareOf(other), Agent(3)), &other);
}

TEST_F(SyncDiscoveryTest, ADiscoveryDroppedDuringTheTickOfAnotherIsSkippedAndTheRestTicked) {
    ASSERT_TRUE(folder->Set<bool>(tsid::folder_defaults_use_tracker, false));
    SyncDiscovery& first = Make(7, Agent(1));
    // The returned reference is not kept, as this one is only watched through the weak pointer
    // below.
    Make(8, Agent(1));
    SyncDiscovery& third = Make(9, Agent(1));
    // Weak pointers show whether the discoveries are really destroyed without keeping them alive.
    // The plain reference to the first must not be used after the tick.
    std::weak_ptr<SyncDiscovery> firstGone = discoveries[0];
    std::weak_ptr<SyncDiscovery> secondGone = discoveries[1];
    // The first one's owner stops itself and the second folder from a callback.
    auto listener = std::make_shared<Listener>();
    listener->onReset = [this, listener = listener.get()] {
        listener->onReset = nullptr;
        discoveries.erase(discoveries.begin(), discoveries.begin() + 2);
    };
    first.SetStateListener(listener);
    SyncDiscovery::TickAll();
    // Once from the tick, once as it went.
    EXPECT_EQ(listener->resets, 2);
    EXPECT_TRUE(firstGone.expired());
    EXPECT_TRUE(secondGone.expired());
    // The third was ticked in the very walk during which the two before it went away; the next
    // tick then brings it to 2.
    EXPECT_EQ(third.GetPingCount(), 1u);
    SyncDiscovery::TickAll();
    EXPECT_EQ(third.GetPingCount(), 2u);
}

// Each discovery is registered under its own id with the in-process pool, and the two learn of
// each other's address as they start to listen.
TEST_F(SyncDiscoveryTest, TwoDiscoveriesOfAShareMeetInProcess) {
    SyncDiscovery& first = Make(7, Agent(1), true);
    SyncDiscovery& second = Make(7, Agent(2), true);
    first.ListenInproc();
    second.ListenInproc();
    InProcPool* inproc = Net::GetInProcPool();
    ASSERT_NE(inproc, nullptr);
    const std::optional<SockAddr> atFirst = inproc->FindListener(Agent(1));
    const std::optional<SockAddr> atSecond = inproc->FindListener(Agent(2));
    ASSERT_TRUE(atFirst && atSecond);
    // Exactly one each: the other discovery, and not an entry for itself.
    ASSERT_EQ(first.GetUnknownPeers().size(), 1u);
    ASSERT_EQ(second.GetUnknownPeers().size(), 1u);
    EXPECT_TRUE(second.GetUnknownPeers().front()->HasAddr(*atFirst));
    EXPECT_TRUE(first.GetUnknownPeers().front()->HasAddr(*atSecond));
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "listening inproc"));
    // Dropping the discoveries must withdraw their listeners, which the next line checks while the
    // pool still exists.
    discoveries.clear();
    EXPECT_FALSE(inproc->FindListener(Agent(1)));
    // Removals are processed before the pool is destroyed. Pool and transport switch are global,
    // and TearDown does not touch them, so this test has to put them away itself.
    mt.ProcessRemovals();
    Net::DestroyInProcPool();
    Net::SetInProcTransportEnabled(false);
}

}  // namespace sync_discovery_test
