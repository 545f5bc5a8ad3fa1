// Discovered peers over loopback TCP with TLS-PSK below: two agents whose
// peers reach each other and report the same tunnel, the answers a peer
// gives to hand-made requests and takes from hand-made acceptances and
// errors, when the encryption goes off, and the merge of an unknown peer.

#include "core/discovery/DiscoveryPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state/FolderConfig.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeError.h"
#include "net/DiscoveryLog.h"
#include "net/DiscoverySettings.h"
#include "net/EncryptHandlerPipe.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TestMsgThreads.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelCheckTestSupport.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelledSocket.h"
#include "net/util/InterfaceBindings.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/MonotonicClock.h"

namespace discovery_peer_test {

// Major and minor take one byte each and the patch number the lower 16 bits: 4.1.1 becomes 0x04,
// 0x01, 0x0001. The fourth part of the handshake text "4.1.1.2449" is not in it.
constexpr uint32_t kThisBuild = 0x04010001;

// Works on lines that the caller has taken. Taking them uses them up, so a test with two questions
// about the same lines has to store them first.
bool Logged(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Every transport: the filter is not what these tests are about.
class AnyTransport final : public DiscoverySettings {
public:
    using DiscoverySettings::DiscoverySettings;
    bool IsTransportAllowed(TRANSPORT, const SockAddr&) override { return true; }
};

// What an acceptance said.
struct AnswerSeen {
    std::string m;
    std::string v;
    std::string p;
    bool hasIfp;
    // -1 when the key was absent, so that a missing key is not read as 0.
    int encryptionRequired;
};

// One report as it arrived. The tunnel pointer is borrowed: a record does not keep its tunnel
// alive, so it is of use only while the peers still exist.
struct Found {
    PeerID id;
    bool hasCluster;
    SockAddr address;
    TRANSPORT transport;
    uint32_t version;
    TunnelConnection* tunnel;
};

// The folder's owner: records what the discovery reports.
class Owner final : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                     TRANSPORT transport, uint32_t version, const ByteVector&, TunnelConnection& tunnel,
                     SyncPeerType) override {
        // The cluster id is reduced to whether one was given, so no record depends on that pointer
        // after the call.
        found.push_back({id, cluster != nullptr, address, transport, version, &tunnel});
    }
    void OnPeerLost(const PeerID& id) override { lost.push_back(id); }
    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR code, const std::string&) override {
        denied.push_back(code);
    }
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR code, const std::string&) override {
        activeErrors.push_back(code);
    }
    // Builds a stream end on top of the accepted socket and files it under the sender and the name
    // that the opener chose. The end sends nothing of its own, its greeting being empty. The lock
    // is needed because HasStream and Release reach the same list and may run on another thread
    // than this callback.
    bool OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t, TunnelledSocket* socket, uint8_t) override {
        auto* end = new tunnelchecktest::GreetingStreamEnd(socket->owner(), std::string());
        end->SetNextPipe(socket);
        auto held = std::static_pointer_cast<tunnelchecktest::GreetingStreamEnd>(DataPipe::MakeShared(end));
        const ByteVector& name = socket->GetShareId();
        std::lock_guard<std::mutex> hold(lock_);
        streams_.push_back({id, std::string(name.begin(), name.end()), std::move(held)});
        return true;
    }
    void OnNewTunnel(TunnelConnection&) override { ++newTunnels; }

    // A stream of that name from that peer that received `text`.
    bool HasStream(const PeerID& from, const std::string& name, const std::string& text) {
        // The whole text is compared, so a partly received greeting does not match and a pump
        // waiting on this goes on until the rest has come.
        std::lock_guard<std::mutex> hold(lock_);
        for (const Stream& s : streams_)
            if (s.from == from && s.name == name && s.end->Received() == text) return true;
        return false;
    }
    // Dropping the stream ends lets go of their pipes, which the teardown needs before it can see
    // the pools empty.
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        streams_.clear();
    }

    std::vector<Found> found;
    std::vector<PeerID> lost;
    std::vector<SYNC_ERROR> denied;
    std::vector<SYNC_ERROR> activeErrors;
    int newTunnels = 0;

private:
    struct Stream {
        PeerID from;
        std::string name;
        std::shared_ptr<tunnelchecktest::GreetingStreamEnd> end;
    };
    std::mutex lock_;
    std::vector<Stream> streams_;
};

// One agent: pool, listener, folder key, and a small folder discovery that
// opens its peers' checks, routes incoming requests to the peer of the
// requester, or lets a test script answer them. Core thread.
class Agent final : public SyncDiscoveryPeerCallback, public TunnelCheckConnectionCallback {
public:
    using Script = std::function<void(TunnelCheckConnection&, const BencodedDict&)>;

    // One route number serves both the pool and the checks opened from it, so it is stored for
    // later use in StartOutgoing.
    Agent(uint8_t seed, uint16_t route) : id(testsupport::CountingPeer(seed)), pool(route), route_(route) {}

    // root: the connections' settings; the folder's lie on top for the peers.
    void Start(const std::shared_ptr<TransferSettings>& root) {
        connections = root;
        // A layer of its own: tests set lan_encrypt_data here and the peers see it through the
        // context, while the checks are opened with the connection settings and are not touched by
        // it.
        folder = TransferSettings::CreateChild(*root);
        context->settings = folder;
        // Both agents pass the same 9, and the same 5 for the token, so they share one folder and
        // differ in their id alone.
        key = testsupport::TestFolderKey(9, id);
        ASSERT_NE(key, nullptr);
        tunnelchecktest::SetToken(key->newerToken, 5);
        // From here on, incoming checks for this folder key come to the agent's own callbacks.
        share = std::make_unique<SyncDiscoveryRegistration>(key, this);
        discoverySettings = std::make_unique<AnyTransport>(folder, nullptr, 3);
        pool.StartThreads();
        listener = tunnelchecktest::OwnIdListener::Start(&pool, id, connections);
    }
    // The port is the one the listener was really bound to, so Start must have run before.
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port); }

    DiscoveryPeer* Peer(const PeerID& peerId) {
        // Makes the peer on first use. A test that connects and a request that comes in later from
        // the same id therefore meet in one object.
        DiscoveryPeerRef& ref = peers[peerId];
        if (!ref) ref = DiscoveryPeerRef(new DiscoveryPeer(context, peerId, key, &owner, this, discoverySettings.get()));
        return static_cast<DiscoveryPeer*>(ref.get());
    }
    // The peer opens a TCP check to the address.
    PeerAddrPtr Connect(DiscoveryPeer* peer, const SockAddr& address) {
        // The entry can be null when the peer does not take the address; the caller then gets the
        // null back and no check is opened.
        PeerAddrPtr entry = peer->AddAddress(Net::ListenAddr{address, 0}, false);
        EXPECT_NE(entry, nullptr);
        if (!entry) return entry;
        // Filed as the pending outgoing check of this address. Tests watch this slot: it becomes
        // null when the check is over, whether it worked or not.
        entry->GetChecks()[TCP].pending1 = OpenTunnelCheck(peer, peer->GetID(), entry, TCP, 0);
        EXPECT_NE(entry->GetChecks()[TCP].pending1, nullptr);
        return entry;
    }
    // A check that sends `request` as it is and keeps the answer.
    void SendRaw(const Agent& other, BencodedDict request) {
        // The request is not sent here but in OnTunnelCheckConnected, once the connection stands.
        // There is room for one, so a second call before that would replace the first request.
        rawRequest_ = std::move(request);
        raw_.push_back(TunnelCheckConnection::StartOutgoing(other.Address(), TCP, route_, this, key, other.id, connections));
        ASSERT_NE(raw_.back(), nullptr);
    }

    // ---- SyncDiscoveryPeerCallback
    std::shared_ptr<TunnelCheckConnection> OpenTunnelCheck(BasicDiscoveryPeer* peer, const PeerID& to,
                                                           const PeerAddrPtr& address, TRANSPORT transport,
                                                           uint16_t) override {
        // The peer is the callback of its own check, so answers go to the DiscoveryPeer under
        // test. Checks from SendRaw name the agent instead, and their answers end up in `answers`.
        return TunnelCheckConnection::StartOutgoing(address->GetAddr(), transport, route_,
                                                    static_cast<DiscoveryPeer*>(peer), key, to, connections);
    }
    // Filed under the id the peer has by now, which it took from the acceptance; filing it earlier
    // would use the empty id.
    void MergeUnknownPeer(DiscoveryPeer* peer) override { peers[peer->GetID()] = DiscoveryPeerRef(peer); }
    bool CheckConnectionMode(TunnelCheckConnection*, const PeerID&, const BencodedDict&) override { return false; }
    void AddModeKeys(BencodedDict&) override {}
    SyncPeerType ClassifyPeer(const Scaleout::RemoteClusterID*, bool) override { return kPeerPlain; }
    bool IsOutgoingConnectionCheckAllowed(TunnelCheckConnection*, const PeerID&) override { return true; }

    // ---- Checks this discovery hears itself
    void OnTunnelCheckConnected(TunnelCheckConnection& check) override { check.Send(rawRequest_); }
    // Three ways from here: on a check opened by SendRaw the packet is an answer and is recorded;
    // on an incoming check a script, if set, decides alone; otherwise the packet is a tunnel
    // request and goes to the peer whose id it carries.
    void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) override {
        if (!check.IsIncoming()) {
            answers.push_back({packet.GetStringCopy("m"), packet.GetStringCopy("v"), packet.GetStringCopy("p"),
                               packet.Get("ifp") != nullptr, packet.GetInt("encryption_required", -1)});
            return;
        }
        if (script) {
            script(check, packet);
            return;
        }
        const std::string_view p = packet.GetStringView("p");
        // The length has to be checked before the copy below, which writes as many bytes as the
        // packet supplied into the fixed id. A failed assertion returns from this method at once.
        ASSERT_EQ(p.size(), 20u);
        PeerID from;
        std::memcpy(from.bytes.data(), p.data(), p.size());
        const std::string_view a = packet.GetStringView("a");
        // The address that the requester says it dialled, not the one it comes from.
        const SockAddr claimed = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(a.data()), a.size());
        DiscoveryPeer* peer = Peer(from);
        // Set before the request is accepted, because the answer depends on it: a 2.0.9 requester
        // gets an "ifp" and a 2.0.8 one does not. A request without "v" gets a fixed version of
        // its own.
        peer->SetVersion(packet.Get("v") != nullptr ? ParseVersionString(packet.GetStringCopy("v"))
                                                    : DiscoveryPeer::kUnversionedAccept);
        // Sum of this side's cost and the one the requester sent, with 100 for a request that
        // names none. The connecting side adds up the same two numbers, so both ends agree on the
        // priority.
        const int32_t priority = BasicDiscoveryPeer::GetInterfacePriority(check) + packet.GetInt("ifp", 100);
        peer->AcceptTunnelRequest(claimed, packet, check, priority);
    }
    void OnTunnelCheckFailed(TunnelCheckConnection&) override { ++failedChecks; }

    // Takes an incoming check and sends the answer on it.
    void Answer(TunnelCheckConnection& check, const BencodedDict& answer) {
        // The check is taken over first and its reference kept, or nothing would hold it after
        // this callback. Then the agent becomes its callback, and only then does the answer go
        // out.
        kept_.push_back(check.TakePending());
        check.Adopt(this, 0, check.GetRemoteAddr());
        check.Send(answer);
    }

    void Release() {
        // Users go before what they use: streams and checks first, then the peers. The removal
        // pass follows at once, so that objects whose deletion was put off by clearing the map are
        // gone while the listener and the registration still exist.
        owner.Release();
        raw_.clear();
        kept_.clear();
        peers.clear();
        SyncMessageThread::Get().ProcessRemovals();
        listener.reset();
        share.reset();
    }

    const PeerID id;
    TCPSocketManager pool;
    std::shared_ptr<TransferSettings> connections;
    std::shared_ptr<TransferSettings> folder;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<SyncDiscoveryRegistration> share;
    std::unique_ptr<AnyTransport> discoverySettings;
    std::shared_ptr<tunnelchecktest::OwnIdListener> listener;
    std::map<PeerID, DiscoveryPeerRef> peers;
    Owner owner;
    Script script;
    std::vector<AnswerSeen> answers;
    int failedChecks = 0;

private:
    const uint16_t route_;
    BencodedDict rawRequest_;
    // These two lists do nothing but keep connections alive until Release: those opened by SendRaw
    // here, those answered by a script below.
    std::vector<std::shared_ptr<TunnelCheckConnection>> raw_;
    std::vector<std::shared_ptr<TunnelCheckConnection>> kept_;
};

class AgentsTest : public tunnelchecktest::CheckCoreFixture<> {
protected:
    void SetUp() override {
        CreateDebugOptions();
        // Every log type is switched on, since several tests look for particular log lines.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        EnterCore({&a.pool, &b.pool});
        a.Start(settings);
        b.Start(settings);
        // Throws away what starting the agents has logged, so a test finds only lines of its own
        // making.
        TakeNewLogTexts();
    }
    void TearDown() override {
        a.Release();
        b.Release();
        // Pools are stopped after their pipes are gone. Closing needs the core to keep running,
        // hence the pumping; a pipe that something still holds shows up as a failure with both
        // counts.
        EXPECT_TRUE(DrainCore([this] { return a.pool.pipeCount() == 0 && b.pool.pipeCount() == 0; }))
            << a.pool.pipeCount() << " " << b.pool.pipeCount();
        a.pool.Stop();
        b.pool.Stop();
        LeaveCore();
        // Undoes the LAN ranges that an AcceptTest case may have installed, which would otherwise
        // change what counts as LAN in later tests.
        InterfaceBindings::Reset();
    }
    // For showing that something does not happen. The core keeps working for the whole time; a
    // plain sleep would also hold up the very event that the test wants to rule out.
    void Linger(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        core.PumpUntil([until] { return std::chrono::steady_clock::now() >= until; });
    }
    // A connect request in the name of agent a. It has no "ifp", so the accepting side counts 100
    // for it, and a null version leaves out "v" altogether, which is not the same as an empty
    // text.
    BencodedDict Request(const char* version, int encryptionRequired, const SockAddr& claimed) const {
        BencodedDict r;
        r.InsertCString("m", "tunnel_connect");
        if (version != nullptr) r.InsertCString("v", version);
        r.InsertString("p", reinterpret_cast<const char*>(a.id.bytes.data()), 20);
        r.InsertInt("encryption_required", encryptionRequired);
        ByteVector compact;
        claimed.AppendCompact(compact, true);
        r.InsertByteVector("a", compact);
        return r;
    }
    // The smallest acceptance: type and id. Version and "ifp" are left to the caller, because
    // their absence is itself a case under test.
    BencodedDict Acceptance(const PeerID& from) const {
        BencodedDict r;
        r.InsertCString("m", "tunnel_accept");
        r.InsertString("p", reinterpret_cast<const char*>(from.bytes.data()), 20);
        return r;
    }
    // Opens a named stream on the tunnel and greets with `text`. The returned end is also kept in
    // opened_, so callers may ignore the result without closing the stream.
    std::shared_ptr<tunnelchecktest::GreetingStreamEnd> Open(Agent& agent, TunnelConnection& tunnel, const std::string& name,
                                    const std::string& text) {
        auto* end = new tunnelchecktest::GreetingStreamEnd(&agent.pool, text);
        auto held = std::static_pointer_cast<tunnelchecktest::GreetingStreamEnd>(DataPipe::MakeShared(end));
        EXPECT_NE(tunnel.ConnectVirtualSocket(end, TUNNEL_OPEN, ByteVector(name), kTunnelSocketDefaultTimeout),
                  nullptr);
        opened_.push_back(held);
        return held;
    }
    // Streams in opened_ would outlive the test body, so a test that used Open drops them here,
    // before TearDown waits for the pools to run empty.
    void TearDownStreams() { opened_.clear(); }

    Agent a{1, 0};
    Agent b{40, 1};
    std::vector<std::shared_ptr<tunnelchecktest::GreetingStreamEnd>> opened_;
};

// ---- Two agents, each with its discovery

class TwoAgentsTest : public AgentsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoAgentsTest, BothFindTheOtherOnOneTunnelAndStreamsCrossIt) {
    const bool lanEncrypt = GetParam();
    // Set on both agents, because either side alone is enough to keep the encryption on.
    for (Agent* agent : {&a, &b}) ASSERT_TRUE(agent->folder->Set<bool>(tsid::lan_encrypt_data, lanEncrypt));
    DiscoveryPeer* toB = a.Peer(b.id);
    // Agent a alone dials. Agent b has no peer for it until the request arrives and Peer() makes
    // one.
    a.Connect(toB, b.Address());
    ASSERT_TRUE(core.PumpUntil([&] { return a.owner.found.size() == 1; }));
    // The opener's first stream is the first data the accepting side sees:
    // a connection left plain gets its tunnel then.
    Open(a, *a.owner.found[0].tunnel, "to b", "hello b");
    ASSERT_TRUE(core.PumpUntil([&] { return b.owner.found.size() == 1 && b.owner.HasStream(a.id, "to b", "hello b"); }));

    // Copies and not references, since one more report could move the vector's elements.
    const Found atA = a.owner.found[0];
    const Found atB = b.owner.found[0];
    EXPECT_EQ(atA.id, b.id);
    EXPECT_EQ(atB.id, a.id);
    EXPECT_EQ(atA.transport, TCP);
    EXPECT_EQ(atB.transport, TCP);
    // Both ends label the tunnel with the accepting agent's address.
    EXPECT_EQ(atA.address, b.Address());
    EXPECT_EQ(atB.address, b.Address());
    EXPECT_EQ(atA.version, kThisBuild);
    EXPECT_EQ(atB.version, kThisBuild);
    EXPECT_NE(dynamic_cast<TunnelConnectionV2*>(atA.tunnel), nullptr);
    EXPECT_NE(dynamic_cast<TunnelConnectionV2*>(atB.tunnel), nullptr);
    EXPECT_TRUE(atA.tunnel->IsOutgoing());
    EXPECT_FALSE(atB.tunnel->IsOutgoing());
    EXPECT_EQ(atA.tunnel->GetInitiatorPeerId(), a.id);
    EXPECT_EQ(atB.tunnel->GetInitiatorPeerId(), a.id);
    // Each end has added its own cost to the one it was told, so the two sums must be equal.
    EXPECT_EQ(atA.tunnel->GetInterfacePriority(), atB.tunnel->GetInterfacePriority());
    EXPECT_EQ(atA.tunnel, toB->GetActiveTunnel().get());
    EXPECT_EQ(a.owner.newTunnels, 1);
    EXPECT_EQ(b.owner.newTunnels, 1);
    // Off only where both sides allow it: a LAN address with lan_encrypt_data off.
    EXPECT_EQ(atA.tunnel->IsPlain(), !lanEncrypt);
    for (const Found* end : {&atA, &atB}) {
        // The encryption pipe stays in the stack even for a plain tunnel; it is switched to
        // "Bypass" and not taken out.
        auto* encryption = dynamic_cast<EncryptHandlerPipe*>(end->tunnel->next());
        ASSERT_NE(encryption, nullptr);
        EXPECT_STREQ(encryption->stateName(), lanEncrypt ? "Initialized" : "Bypass");
    }
    // With encryption kept, the accepting side makes its tunnel straight away, so the line about a
    // pending connection belongs to the plain case alone.
    EXPECT_EQ(Logged(TakeNewLogTexts(), "added pending connection"), !lanEncrypt);

    // A stream opened on the accepting side's reported tunnel comes back.
    Open(b, *atB.tunnel, "to a", "hello a");
    EXPECT_TRUE(core.PumpUntil([&] { return a.owner.HasStream(b.id, "to a", "hello a"); }));
    EXPECT_TRUE(a.owner.lost.empty());
    EXPECT_TRUE(a.owner.denied.empty());
    EXPECT_TRUE(b.owner.denied.empty());
    TearDownStreams();
}

INSTANTIATE_TEST_SUITE_P(LanEncryption, TwoAgentsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LanEncryptOn" : "LanEncryptOff"; });

// ---- The accepting side answers hand-made requests

struct AcceptCase {
    const char* name;
    const char* version;  // null: no "v"
    int encryptionRequired;
    bool lanEncrypt;
    bool loopbackIsLan;
    bool ifp;               // in the acceptance
    // Carries the accepting side's own rule and does not repeat the requester's wish: in the last
    // case the request says 1, the answer says 0, and the tunnel is encrypted all the same.
    int answeredEncryption;  // the acceptance's "encryption_required"
    // False in the single case where both sides say 0. The tunnel then waits for the requester's
    // first data; in the others it is there once the request has been accepted.
    bool tunnelAtOnce;
};

class AcceptTest : public AgentsTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTest, AnswersTheRequestAndStartsTheTunnelOnlyWhenEncryptionStays) {
    const AcceptCase& c = GetParam();
    ASSERT_TRUE(b.folder->Set<bool>(tsid::lan_encrypt_data, c.lanEncrypt));
    // With a range given, loopback no longer counts as LAN, while the address claimed in the
    // request lies inside that range. A rule that believed the claim would answer 0 here; the
    // expected answer is 1.
    if (!c.loopbackIsLan) InterfaceBindings::Init("", "10.0.0.0/8");
    ASSERT_EQ(Net::IsLanAddress(a.Address()), c.loopbackIsLan);
    // The requester claims a LAN address whatever it really comes from.
    a.SendRaw(b, Request(c.version, c.encryptionRequired, SockAddr::FromIPv4(0x0A010203, 3000)));
    ASSERT_TRUE(core.PumpUntil([&] { return a.answers.size() == 1; }));
    const AnswerSeen& answer = a.answers[0];
    EXPECT_EQ(answer.m, "tunnel_accept");
    EXPECT_EQ(answer.v, "4.1.1.2449");
    EXPECT_EQ(answer.p, std::string(reinterpret_cast<const char*>(b.id.bytes.data()), 20));
    EXPECT_EQ(answer.hasIfp, c.ifp);
    EXPECT_EQ(answer.encryptionRequired, c.answeredEncryption);

    if (c.tunnelAtOnce) {
        ASSERT_TRUE(core.PumpUntil([&] { return b.owner.found.size() == 1; }));
        EXPECT_FALSE(b.owner.found[0].tunnel->IsPlain());
        // Labelled with the address the requester says it used.
        EXPECT_EQ(b.owner.found[0].address, SockAddr::FromIPv4(0x0A010203, 3000));
    } else {
        // A pending connection: no tunnel before the requester's first data.
        Linger(std::chrono::milliseconds(200));
        // Looked at after the wait above, so that a tunnel made without any data would have had
        // time to appear.
        EXPECT_TRUE(b.owner.found.empty());
        EXPECT_EQ(b.owner.newTunnels, 0);
        ASSERT_EQ(b.peers.count(a.id), 1u);
        auto* peer = static_cast<DiscoveryPeer*>(b.peers[a.id].get());
        ASSERT_EQ(peer->GetAddrs().size(), 1u);
        const PeerAddrPtr& entry = peer->GetAddrs().entries().front();
        // The requester's port is picked by the system, so it is compared with itself and the
        // check is really about the IP. The entry has the address the connection came from, not
        // the one claimed.
        EXPECT_EQ(entry->GetAddr(), SockAddr::FromIPv4(0x7F000001, entry->GetAddr().port));
        // Accepted connections wait in pending2; pending1 belongs to checks this side has opened.
        EXPECT_NE(entry->GetChecks().at(TCP).pending2, nullptr);
        EXPECT_TRUE(Logged(TakeNewLogTexts(), "added pending connection"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AcceptTest,
    ::testing::Values(AcceptCase{"Requester209GetsIfp", "2.0.9", 1, true, true, true, 1, true},
                      AcceptCase{"Requester208GetsNoIfp", "2.0.8", 1, true, true, false, 1, true},
                      AcceptCase{"UnversionedRequesterGetsNoIfp", nullptr, 1, true, true, false, 1, true},
                      AcceptCase{"PlainFromLanIsPending", "4.1.1", 0, false, true, true, 0, false},
                      AcceptCase{"LanEncryptOnStaysEncrypted", "4.1.1", 0, true, true, true, 1, true},
                      AcceptCase{"ClaimedLanAddressDoesNotCount", "4.1.1", 0, false, false, true, 1, true},
                      AcceptCase{"RequesterWantsEncryption", "4.1.1", 1, false, true, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The connecting side reads hand-made acceptances

struct AcceptanceCase {
    const char* name;
    const char* version;  // null: no "v"
    std::optional<int> ifp;
    // An acceptance without "v" is taken as 1.3.0, packed as 0x01030000.
    uint32_t peerVersion;
    // The change lies between the last two rows: 2.1.9 still gets a V1 tunnel, 2.2.0 a V2 one.
    bool v2;
    // What the acceptance adds to the priority: its "ifp", 7 in the last row, or 100 when it has
    // none.
    int remotePriority;
};

class AcceptanceTest : public AgentsTest, public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(AcceptanceTest, VersionAndPriorityComeFromTheAcceptance) {
    const AcceptanceCase& c = GetParam();
    // The script replaces b's normal handling, so no peer is made there and the result depends on
    // how a reads the answer. It also checks the request that a real peer sends, including the
    // address it says it dialled.
    b.script = [&](TunnelCheckConnection& check, const BencodedDict& request) {
        EXPECT_EQ(request.GetStringCopy("m"), "tunnel_connect");
        EXPECT_EQ(request.GetStringCopy("v"), "4.1.1.2449");
        EXPECT_NE(request.Get("ifp"), nullptr);
        const std::string_view claimed = request.GetStringView("a");
        EXPECT_EQ(SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(claimed.data()), claimed.size()),
                  b.Address());
        BencodedDict answer = Acceptance(b.id);
        if (c.version != nullptr) answer.InsertCString("v", c.version);
        if (c.ifp) answer.InsertInt("ifp", *c.ifp);
        b.Answer(check, answer);
    };
    DiscoveryPeer* peer = a.Peer(b.id);
    a.Connect(peer, b.Address());
    ASSERT_TRUE(core.PumpUntil([&] { return a.owner.found.size() == 1; }));
    const Found& found = a.owner.found[0];
    EXPECT_EQ(found.version, c.peerVersion);
    EXPECT_EQ(peer->GetVersion(), c.peerVersion);
    EXPECT_EQ(dynamic_cast<TunnelConnectionV2*>(found.tunnel) != nullptr, c.v2);
    EXPECT_EQ(dynamic_cast<TunnelConnectionV1*>(found.tunnel) != nullptr, !c.v2);
    // Local cost plus the remote share, worked out here from the tunnel's own local address
    // because that cost depends on the interface in use.
    EXPECT_EQ(found.tunnel->GetInterfacePriority(),
              BasicDiscoveryPeer::GetInterfacePriority(TCP, found.tunnel->GetLocalAddr()) + c.remotePriority);
    EXPECT_FALSE(found.hasCluster);
}

INSTANTIATE_TEST_SUITE_P(Acceptances, AcceptanceTest,
                         ::testing::Values(AcceptanceCase{"NoVersionIs130", nullptr, std::nullopt, 0x01030000, false, 100},
                                           AcceptanceCase{"Version220IsV2", "2.2.0", std::nullopt, 0x02020000, true, 100},
                                           AcceptanceCase{"Version219IsV1", "2.1.9", 7, 0x02010009, false, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentsTest, AnAcceptanceFromAnotherIdFailsTheCheck) {
    const PeerID stranger = testsupport::CountingPeer(90);
    // The right folder key but a different id: the connection itself succeeds, and the check must
    // fail on the id in the answer.
    b.script = [&](TunnelCheckConnection& check, const BencodedDict&) { b.Answer(check, Acceptance(stranger)); };
    DiscoveryPeer* peer = a.Peer(b.id);
    const PeerAddrPtr entry = a.Connect(peer, b.Address());
    // An empty slot only says that the check is over. The wait that follows gives a wrongly made
    // tunnel time to be reported.
    ASSERT_TRUE(core.PumpUntil([&] { return entry->GetChecks().at(TCP).pending1 == nullptr; }));
    Linger(std::chrono::milliseconds(100));
    EXPECT_TRUE(a.owner.found.empty());
    EXPECT_TRUE(Logged(TakeNewLogTexts(), "Invalid remote's peerid"));
    const auto record = peer->GetConnLog()->entries().find(b.Address());
    ASSERT_NE(record, peer->GetConnLog()->entries().end());
    // Filed under the transport and direction of the check, with the error raised on this side.
    EXPECT_EQ(record->second.records.at({TCP, DiscoveryLog::kOutgoing}).error, SE_NET_PEER_DISALLOWED);
    // A peer that already has an id keeps it; only one without an id takes over the one in the
    // answer, as the next test shows.
    EXPECT_EQ(peer->GetID(), b.id);
    EXPECT_EQ(peer->GetInitializingCount(), 0u);
}

TEST_F(AgentsTest, AnUnknownPeerTakesTheIdOfTheAcceptanceAndIsFiled) {
    // Built by hand with an empty id. Going through Peer() would file it in the map under that
    // empty id, and the test wants to see it filed by the merge callback.
    auto* unknown = new DiscoveryPeer(a.context, PeerID(), a.key, &a.owner, &a, a.discoverySettings.get());
    // Holds the peer until MergeUnknownPeer puts a second reference into the map.
    DiscoveryPeerRef hold(unknown);
    a.Connect(unknown, b.Address());
    ASSERT_TRUE(core.PumpUntil([&] { return a.owner.found.size() == 1 && b.owner.found.size() == 1; }));
    EXPECT_EQ(unknown->GetID(), b.id);
    ASSERT_EQ(a.peers.count(b.id), 1u);
    // The very same object is filed, with its tunnel, and not a new peer made for the id.
    EXPECT_EQ(a.peers[b.id].get(), unknown);
    EXPECT_EQ(a.owner.found[0].id, b.id);
}

// ---- Error answers

struct ErrorCase {
    const char* name;
    SYNC_ERROR error;
    bool knownId;  // the peer is the answering agent
    // The peer loses all its addresses, including one that was not tried.
    bool expired;
    // Only the address that answered loses its checks; the peer keeps the others.
    bool addressDropped;
};

class ErrorAnswerTest : public AgentsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswerTest, TheErrorDecidesWhatHappensToThePeer) {
    const ErrorCase& c = GetParam();
    b.script = [&](TunnelCheckConnection& check, const BencodedDict&) {
        check.CloseWithError(DataPipeError(c.error, "SyncDiscovery", "no tunnels here"));
    };
    DiscoveryPeer* peer = a.Peer(c.knownId ? b.id : testsupport::CountingPeer(90));
    // A second address that is not dialled. It tells the outcomes apart: it goes when the whole
    // peer expires and stays when just the answering address is dropped.
    ASSERT_NE(peer->AddAddress(Net::ListenAddr{SockAddr::FromIPv4(0xC0000201, 4000), 0}, false), nullptr);
    // Holding the entry itself keeps it readable after the peer has removed it from its list.
    const PeerAddrPtr entry = a.Connect(peer, b.Address());
    const SockAddr where = b.Address();
    // The check can end in two ways: the entry loses all its checks, or this slot is cleared.
    // Emptiness is tested first, because at(TCP) needs the element to exist.
    ASSERT_TRUE(core.PumpUntil([&] { return entry->GetChecks().empty() || entry->GetChecks().at(TCP).pending1 == nullptr; }));
    Linger(std::chrono::milliseconds(100));
    EXPECT_EQ(peer->GetAddrs().empty(), c.expired);
    EXPECT_EQ(entry->GetChecks().empty(), c.addressDropped);
    EXPECT_TRUE(a.owner.found.empty());
    const auto& log = peer->GetConnLog()->entries();
    const auto record = log.find(where);
    // A refusal sent by the other side leaves no record, whereas the same code raised here for a
    // wrong id does, as in AnAcceptanceFromAnotherIdFailsTheCheck.
    if (c.error == SE_NET_PEER_DISALLOWED) {
        EXPECT_EQ(record, log.end()) << "not a failed check";
        return;
    }
    ASSERT_NE(record, log.end());
    ASSERT_EQ(record->second.records.count({TCP, DiscoveryLog::kOutgoing}), 1u);
    const auto& failure = record->second.records.at({TCP, DiscoveryLog::kOutgoing});
    EXPECT_EQ(failure.error, c.error);
    // The text given on b has crossed the connection. It is searched for and not compared, so
    // other words may stand around it.
    EXPECT_NE(failure.message.find("no tunnels here"), std::string::npos) << failure.message;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorAnswerTest,
    ::testing::Values(ErrorCase{"DisallowedByThePeerExpiresIt", SE_NET_PEER_DISALLOWED, true, true, false},
                      ErrorCase{"DisallowedByAnotherIdDropsTheAddress", SE_NET_PEER_DISALLOWED, false, false, true},
                      ErrorCase{"ProtocolDisabledIsAFailedCheck", SE_NET_PROTOCOL_DISABLED, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Lost tunnels, merges

TEST(DiscoveryPeerCloseTest, OnlyUnusualCloseCodesAreUnexpected) {
    struct Row {
        SYNC_ERROR code;
        bool active;
        bool unexpected;
    };
    // The end of the stream is normal for any tunnel, and a stream error for none. A timeout
    // depends on use: expected on an idle tunnel, unexpected on the active one.
    const Row rows[] = {
        {SE_NO_ERROR, true, false},         {SE_CONNECTION_EOF, true, false}, {SE_CONNECTION_EOF, false, false},
        {SE_NET_TIMEOUT, false, false},     {SE_NET_TIMEOUT, true, true},     {SE_NET_STREAM_ERROR, false, true},
        {SE_NET_STREAM_ERROR, true, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(DiscoveryPeer::IsUnexpectedClose(r.code, r.active), r.unexpected) << r.code << " " << r.active;
}

// A tunnel that is never stacked: the merge only compares and moves it.
class IdleTunnel final : public TunnelConnection {
public:
    IdleTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const SockAddr& remote, int cost,
               const PeerID& peer)
        : TunnelConnection(MakeParams(pool, config, remote, cost, peer)) {}
    ~IdleTunnel() override {
        // This tunnel does not go through a close, so the destructor brings it to the closed state
        // itself before the base class is destroyed.
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    void SendPing() override {}

private:
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const SockAddr& remote,
                             int cost, const PeerID& peer) {
        Params p;
        p.pool = pool;
        p.transport = TCP;
        p.remoteAddress = remote;
        // The cost passed in here is what sets the tunnels of the merge test apart.
        p.interfacePriority = cost;
        p.remotePeer = peer;
        p.outgoing = true;
        p.config = config;
        return p;
    }
};

TEST(DiscoveryPeerMergeTest, AnEqualTunnelStaysWithTheUnknownPeerOthersMove) {
    ConnectionPool pool{"merge", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    HandRunMsgThread thread;
    const PeerID id = testsupport::CountingPeer(5);
    auto context = std::make_shared<RunContext>();
    {
        DiscoveryPeerRef known(new DiscoveryPeer(context, id, nullptr, nullptr, nullptr, nullptr));
        DiscoveryPeerRef unknown(new DiscoveryPeer(context, PeerID(), nullptr, nullptr, nullptr, nullptr));
        auto* ours = static_cast<DiscoveryPeer*>(known.get());
        auto* theirs = static_cast<DiscoveryPeer*>(unknown.get());
        const SockAddr lan = SockAddr::FromIPv4(0xCB007105, 4000);
        auto mine = std::make_shared<IdleTunnel>(&pool, &thread, lan, 200, id);
        // Equal: the unspecified address matches any.
        auto same = std::make_shared<IdleTunnel>(&pool, &thread, SockAddr::FromIPv4(0, 0), 200, id);
        // Differs from `mine` in cost alone, 300 against 200, and that is enough to make it
        // another tunnel that has to move.
        auto other = std::make_shared<IdleTunnel>(&pool, &thread, lan, 300, id);
        ours->OnTunnelReady(mine);
        theirs->OnTunnelReady(same);
        theirs->OnTunnelReady(other);
        theirs->SetVersion(0x02020000);
        theirs->AddLearntAddress(lan);
        // Goes from 1 and 2 tunnels to 2 and 1: `other` is added behind `mine`, while `same` stays
        // because this peer already has its equal.
        ours->Merge(*theirs);
        ASSERT_EQ(ours->GetTunnelCount(), 2u);
        EXPECT_EQ(ours->GetTunnels().front().get(), mine.get());
        EXPECT_EQ(std::next(ours->GetTunnels().begin())->get(), other.get());
        ASSERT_EQ(theirs->GetTunnelCount(), 1u);
        EXPECT_EQ(theirs->GetTunnels().front().get(), same.get());
        // The known peer had no version set, so it takes 2.2.0 from the merged one, along with the
        // learnt address checked next.
        EXPECT_EQ(ours->GetVersion(), 0x02020000u);
        EXPECT_TRUE(ours->HasLearntAddress(lan));

        ours->CloseAllTunnels();
        EXPECT_EQ(ours->GetTunnelCount(), 0u);
        EXPECT_EQ(ours->GetActiveTunnel(), nullptr);
    }
    // After the block, so the references are gone, and before the pool and the thread object, to
    // which the tunnels hold pointers, are destroyed.
    SyncMessageThread::Get().ProcessRemovals();
}

TEST(DiscoveryPeerEncryptionRuleTest, BothHandshakesCarryThisSidesRule) {
    struct Row {
        TRANSPORT transport;
        bool lanEncrypt;
        uint32_t ipv4;
        int required;
    };
    // For direct transports, 0 needs both a LAN address and the setting switched off. With it off,
    // TCP to 0xCB007105 still gives 1, as that address is not on a LAN, while uTP to 0xC0A80005
    // gives 0.
    const Row rows[] = {
        {INPROC, true, 0xCB007105, 0},  // in-process: never, whatever the settings
        {TCP, true, 0x7F000001, 1},     {TCP, false, 0x7F000001, 0},
        {TCP, false, 0xCB007105, 1},    {uTP, false, 0xC0A80005, 0},
        // Relayed: always, even through a relay on the LAN or loopback.
        {PROXY, false, 0xC0A80005, 1},  {PROXY, false, 0x7F000001, 1},
        {PROXY_UTP3, false, 0xC0A80005, 1},
    };
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto context = std::make_shared<RunContext>();
    context->settings = root;
    DiscoveryPeerRef ref(new DiscoveryPeer(context, testsupport::CountingPeer(5), nullptr, nullptr, nullptr, nullptr));
    auto* peer = static_cast<DiscoveryPeer*>(ref.get());
    for (const Row& r : rows) {
        // Changed under a peer that already exists, so the rule has to be read at each handshake
        // and not once at construction.
        ASSERT_TRUE(root->Set<bool>(tsid::lan_encrypt_data, r.lanEncrypt));
        const SockAddr address = SockAddr::FromIPv4(r.ipv4, 3000);
        // The address is passed twice: first as the remote end, which decides on encryption, then
        // as the one to claim in "a". The acceptance passes nullopt for the second, so it has no
        // "a".
        const BencodedDict connect = peer->MakeHandshake("tunnel_connect", r.transport, address, address, 100, 0);
        const BencodedDict accept =
            peer->MakeHandshake("tunnel_accept", r.transport, address, std::nullopt, 100, kThisBuild);
        EXPECT_EQ(connect.GetInt("encryption_required", -1), r.required) << TransportName(r.transport) << r.lanEncrypt;
        EXPECT_EQ(accept.GetInt("encryption_required", -1), r.required) << TransportName(r.transport) << r.lanEncrypt;
        EXPECT_NE(connect.Get("a"), nullptr);
        EXPECT_EQ(accept.Get("a"), nullptr);
    }
    // The reference is dropped by hand, since leaving it to the end of the scope would come after
    // the removal pass.
    ref.reset();
    SyncMessageThread::Get().ProcessRemovals();
}

TEST(DiscoveryPeerRelayTest, RelayAddressesFollowTheFolderConfigurationWhileThePeerHasNoTunnel) {
    auto context = std::make_shared<RunContext>();
    DiscoveryPeerRef ref(new DiscoveryPeer(context, testsupport::CountingPeer(5), nullptr, nullptr, nullptr, nullptr));
    auto* peer = static_cast<DiscoveryPeer*>(ref.get());
    // A direct address next to the relays, to show that updating them leaves it alone.
    ASSERT_NE(peer->AddAddress(Net::ListenAddr{SockAddr::FromIPv4(0xCB007105, 4000), 0}, false), nullptr);
    FolderConfig config;
    config.Assign({}, {{"198.51.100.7:3000"}, {"198.51.100.8:3000"}}, {});
    peer->UpdateRelayAddresses(5, &config);
    std::vector<SockAddr> relays;
    for (const PeerAddrPtr& a : peer->GetAddrs().entries())
        if (a->IsRelayed()) relays.push_back(a->GetAddr());
    // Both relays of the configuration, in its order; 0xC6336407 and 0xC6336408 are the two
    // configured hosts as numbers.
    EXPECT_EQ(relays, (std::vector<SockAddr>{SockAddr::FromIPv4(0xC6336407, 3000), SockAddr::FromIPv4(0xC6336408, 3000)}));

    // A relay the configuration no longer names goes; the direct address stays.
    config.Assign({}, {{"198.51.100.8:3000"}}, {});
    peer->UpdateRelayAddresses(5, &config);
    // The direct address and the one relay still named; there were three before the update.
    ASSERT_EQ(peer->GetAddrs().size(), 2u);
    EXPECT_FALSE(peer->GetAddrs().entries().front()->IsRelayed());
    EXPECT_EQ(peer->GetAddrs().entries().back()->GetAddr(), SockAddr::FromIPv4(0xC6336408, 3000));
    ref.reset();
    SyncMessageThread::Get().ProcessRemovals();
}

}  // namespace discovery_peer_test
