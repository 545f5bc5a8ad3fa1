// Two agents on loopback TCP with TLS-PSK below: a tunnel check's
// connection becomes a tunnel on both ends, streams cross it both ways, and
// two agents that each open a tunnel to the other pick the same one as their
// active tunnel. Once everything is released no pipe is left in either pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestPipes.h"
#include "TunnelCheckTestSupport.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/ConnectionOrder.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelledSocket.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"

namespace tunnel_road_test {


// The first version that frames its tunnel as v2.
constexpr uint32_t kRoadPeerVersion = 0x02020000;
constexpr int32_t kRoadPriority = 2;

// Holds a pool's network thread at the end of a loop pass: what the core
// thread queues meanwhile is all in hand at the next pass.
class LoopGate {
public:
    // Returns once the network thread waits.
    void Close(ConnectionPool& pool) {
        pool.QueueNT([this, &pool] {
            pool.ArmDeferred(0, this, [this] {
                std::unique_lock<std::mutex> hold(lock_);
                held_ = true;
                changed_.notify_all();
                changed_.wait(hold, [this] { return open_; });
            });
        });
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return held_; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// A stream the peer opened, with the tunnel it came through.
struct AcceptedStream {
    const TunnelConnection* tunnel;
    std::string name;
    std::shared_ptr<tunnelchecktest::GreetingStreamEnd> end;
};

// One agent: its pool, its listener, its share's discovery, played here: it
// answers the handshake, makes a tunnel of the check's connection and keeps
// its tunnels best first. Core thread, except the accepted streams.
class Agent final : public TunnelCheckConnectionCallback, public TunnelConnectionListener {
public:
    Agent(uint8_t seed, uint16_t route) : id(testsupport::CountingPeer(seed)), pool(route), route_(route) {}

    void Start(std::shared_ptr<TransferSettings> transfer) {
        settings = std::move(transfer);
        key = testsupport::TestFolderKey(9, id);
        ASSERT_NE(key, nullptr);
        tunnelchecktest::SetToken(key->newerToken, 5);
        share = std::make_unique<SyncDiscoveryRegistration>(key, this);
        pool.StartThreads();
        listener = tunnelchecktest::OwnIdListener::Start(&pool, id, settings);
    }
    SockAddr Address() const { return SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port); }

    void ConnectTo(const Agent& other) {
        std::shared_ptr<TunnelCheckConnection> check =
            TunnelCheckConnection::StartOutgoing(other.Address(), TCP, route_, this, key, other.id, settings);
        ASSERT_NE(check, nullptr);
        outgoing_.push_back(std::move(check));
    }

    // ---- The discovery's part of the handshake
    void OnTunnelCheckConnected(TunnelCheckConnection& check) override { check.Send(Hello("tunnel_connect")); }
    void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) override {
        std::shared_ptr<TunnelCheckConnection> held;
        if (check.IsIncoming()) {
            EXPECT_EQ(packet.GetStringCopy("m"), "tunnel_connect");
            EXPECT_EQ(check.GetPeerId(), id) << "the discovery of this agent's identity";
            held = check.TakePending();
            check.Adopt(this, kRoadPriority, check.GetRemoteAddr());
            if (beforeAnswer) beforeAnswer();
            check.Send(Hello("tunnel_accept"));
        } else {
            EXPECT_EQ(packet.GetStringCopy("m"), "tunnel_accept");
            for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
                if (it->get() != &check) continue;
                held = std::move(*it);
                outgoing_.erase(it);
                break;
            }
        }
        ASSERT_NE(held, nullptr);
        const std::string p = packet.GetStringCopy("p");
        PeerID remote;
        ASSERT_EQ(p.size(), remote.bytes.size());
        std::memcpy(remote.bytes.data(), p.data(), p.size());
        if (!check.IsIncoming()) {
            EXPECT_EQ(remote, check.GetPeerId());
        }
        if (holdAnswers && !check.IsIncoming()) {
            held_.push_back({std::move(held), remote});
            return;
        }
        Build(std::move(held), remote);
    }
    void OnTunnelCheckFailed(TunnelCheckConnection& check) override {
        ADD_FAILURE() << "check failed: " << check.error().code();
    }

    // Tunnels for the answers held back.
    void BuildHeld() {
        for (auto& [check, remote] : held_) Build(std::move(check), remote);
        held_.clear();
    }
    size_t HeldCount() const { return held_.size(); }

    // ---- Streams
    std::shared_ptr<tunnelchecktest::GreetingStreamEnd> Open(TunnelConnection& tunnel, const std::string& name, std::string greeting) {
        auto* end = new tunnelchecktest::GreetingStreamEnd(&pool, std::move(greeting));
        auto held = std::static_pointer_cast<tunnelchecktest::GreetingStreamEnd>(DataPipe::MakeShared(end));
        EXPECT_NE(tunnel.ConnectVirtualSocket(end, TUNNEL_OPEN, ByteVector(name), kTunnelSocketDefaultTimeout),
                  nullptr);
        opened_.push_back(held);
        return held;
    }
    void OnLostConnection(TunnelConnection&) override { ++lost; }
    bool OnTunnelSocketAccepted(TunnelConnection& tunnel, TunnelledSocket* socket, uint8_t) override {
        auto* end = new tunnelchecktest::GreetingStreamEnd(socket->owner(), std::string());
        end->SetNextPipe(socket);
        auto held = std::static_pointer_cast<tunnelchecktest::GreetingStreamEnd>(DataPipe::MakeShared(end));
        const ByteVector& name = socket->GetShareId();
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.push_back({&tunnel, std::string(name.begin(), name.end()), std::move(held)});
        return true;
    }
    // The stream of that name once it received `text`.
    std::optional<AcceptedStream> AcceptedWith(const std::string& name, const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const AcceptedStream& stream : accepted_)
            if (stream.name == name && stream.end->Received() == text) return stream;
        return std::nullopt;
    }

    void Release() {
        held_.clear();
        outgoing_.clear();
        opened_.clear();
        {
            std::lock_guard<std::mutex> hold(lock_);
            accepted_.clear();
        }
        tunnels.clear();
        listener.reset();
        share.reset();
    }

    const PeerID id;
    TCPSocketManager pool;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<SyncDiscoveryRegistration> share;
    std::shared_ptr<tunnelchecktest::OwnIdListener> listener;
    OrderedTunnelList<TunnelConnection> tunnels;
    // Called before an incoming check is answered, and right after a
    // tunnel was made and put on the connection.
    std::function<void()> beforeAnswer;
    std::function<void(TunnelConnection&)> onTunnel;
    // The tunnels of outgoing checks wait for BuildHeld.
    bool holdAnswers = false;
    int running = 0;
    int lost = 0;

private:
    struct Held {
        std::shared_ptr<TunnelCheckConnection> check;
        PeerID remote;
    };

    BencodedDict Hello(const char* message) const {
        BencodedDict packet;
        packet.InsertCString("m", message);
        packet.InsertByteRange("p", id.bytes.data(), id.bytes.size());
        return packet;
    }
    void Build(std::shared_ptr<TunnelCheckConnection> check, const PeerID& remote) {
        TunnelConnection::Params p;
        p.pool = &pool;
        p.settings = settings;
        p.remotePeer = remote;
        p.localPeer = id;
        p.peerVersion = kRoadPeerVersion;
        p.transport = check->GetTransport();
        p.listener = this;
        p.timeout = check->GetTimeoutSeconds();
        // Both ends hold the sum of both sides' priorities: the opener knows
        // it from the address, the answering side from the adoption.
        p.interfacePriority = check->IsIncoming() ? check->GetInterfacePriority() : kRoadPriority;
        p.remoteAddress = check->GetRemoteAddr();
        p.outgoing = !check->IsIncoming();
        std::shared_ptr<TunnelConnection> tunnel = CreateTunnelConnection(p);
        ASSERT_NE(tunnel, nullptr);
        tunnel->StackInitialized(std::move(check), nullptr, [this] { ++running; });
        tunnels.insert(tunnel);
        if (onTunnel) onTunnel(*tunnel);
    }

    const uint16_t route_;
    std::vector<std::shared_ptr<TunnelCheckConnection>> outgoing_;
    std::vector<Held> held_;
    std::vector<std::shared_ptr<tunnelchecktest::GreetingStreamEnd>> opened_;
    std::mutex lock_;
    std::vector<AcceptedStream> accepted_;
};

// Two agents in one process; the parameter is the first byte of each one's
// peer id, so that either side can be the greater.
class TunnelRoadTest : public tunnelchecktest::CheckCoreFixture<::testing::TestWithParam<std::pair<uint8_t, uint8_t>>> {
protected:
    void SetUp() override {
        // The transfer links of the sockets refill from the quota thread.
        EnterCore({&a.pool, &b.pool});
        a.Start(settings);
        b.Start(settings);
    }
    void TearDown() override {
        a.Release();
        b.Release();
        EXPECT_TRUE(DrainCore([this] { return a.pool.pipeCount() == 0 && b.pool.pipeCount() == 0; }))
            << a.pool.pipeCount() << " " << b.pool.pipeCount();
        a.pool.Stop();
        b.pool.Stop();
        LeaveCore();
    }
    // Lets the network threads run for a while with the core thread pumped.
    void Linger(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        core.PumpUntil([until] { return std::chrono::steady_clock::now() >= until; });
    }

    Agent a{GetParam().first, 0};
    Agent b{GetParam().second, 1};
};

TEST_P(TunnelRoadTest, AHandshakeBecomesATunnelThatReadsTheBytesBehindItFirst) {
    // The answering side writes its reply and at once opens a stream: its
    // open reaches the opener's check before the opener's tunnel exists.
    // The reply, queued from this thread, and the tunnel's open, written on
    // the network thread, meet there in one pass: the reply stays first.
    std::shared_ptr<tunnelchecktest::GreetingStreamEnd> behind;
    LoopGate gate;
    b.beforeAnswer = [&] { gate.Close(b.pool); };
    b.onTunnel = [&](TunnelConnection& tunnel) {
        behind = b.Open(tunnel, "behind", "behind the handshake;");
        gate.Open();
    };
    a.holdAnswers = true;
    a.ConnectTo(b);
    ASSERT_TRUE(core.PumpUntil([&] { return a.HeldCount() == 1 && b.running == 1; }));
    TcpTestRunOn(b.pool, [] {});
    Linger(std::chrono::milliseconds(50));
    a.BuildHeld();
    ASSERT_TRUE(core.PumpUntil([&] { return a.AcceptedWith("behind", "behind the handshake;").has_value(); }));
    EXPECT_EQ(a.running, 1);
    EXPECT_EQ(b.running, 1);
    EXPECT_EQ(TunnelCheckConnection::PendingCount(), 0u);

    // The same connection, seen from both ends.
    ASSERT_EQ(a.tunnels.size(), 1u);
    ASSERT_EQ(b.tunnels.size(), 1u);
    TunnelConnection& mine = *a.tunnels.front();
    TunnelConnection& theirs = *b.tunnels.front();
    EXPECT_TRUE(mine.IsOutgoing());
    EXPECT_FALSE(theirs.IsOutgoing());
    EXPECT_EQ(mine.GetRemotePeerId(), b.id);
    EXPECT_EQ(theirs.GetRemotePeerId(), a.id);
    EXPECT_EQ(mine.GetInitiatorPeerId(), a.id);
    EXPECT_EQ(theirs.GetInitiatorPeerId(), a.id);
    EXPECT_EQ(mine.GetTransport(), TCP);
    EXPECT_EQ(mine.GetRemoteAddr(), b.Address());
    EXPECT_EQ(mine.GetInterfacePriority(), kRoadPriority);
    EXPECT_EQ(theirs.GetInterfacePriority(), kRoadPriority);
    EXPECT_STREQ(mine.GetEncryptionName(), "TLS-PSK");
    EXPECT_STREQ(theirs.GetEncryptionName(), "TLS-PSK");

    // Later bytes follow in order, answers go back, and the opener's own
    // stream crosses too.
    const std::optional<AcceptedStream> there = a.AcceptedWith("behind", "behind the handshake;");
    ASSERT_TRUE(there.has_value());
    TcpTestRunOn(b.pool, [&] { behind->Say("and after;"); });
    TcpTestRunOn(a.pool, [&] { there->end->Say("back;"); });
    a.Open(mine, "forth", "from the opener;");
    EXPECT_TRUE(core.PumpUntil([&] {
        return a.AcceptedWith("behind", "behind the handshake;and after;").has_value() &&
               behind->Received() == "back;" && b.AcceptedWith("forth", "from the opener;").has_value();
    })) << behind->Received();
    EXPECT_EQ(a.lost, 0);
    EXPECT_EQ(b.lost, 0);
}

TEST_P(TunnelRoadTest, AgentsTunnellingToEachOtherPickTheSameFrontTunnel) {
    a.ConnectTo(b);
    b.ConnectTo(a);
    ASSERT_TRUE(core.PumpUntil([&] { return a.running == 2 && b.running == 2; }));
    const PeerID& greater = std::max(a.id, b.id, [](const PeerID& x, const PeerID& y) { return x.bytes < y.bytes; });
    for (Agent* agent : {&a, &b}) {
        ASSERT_EQ(agent->tunnels.size(), 2u);
        const TunnelConnection& front = **agent->tunnels.begin();
        const TunnelConnection& back = **std::next(agent->tunnels.begin());
        EXPECT_EQ(front.GetInitiatorPeerId(), greater);
        EXPECT_NE(front.IsOutgoing(), back.IsOutgoing()) << "one opened by each side";
    }
    // A marker over each agent's front tunnel arrives on the other's front
    // tunnel, and over the back tunnel on the back one: the same connections.
    a.Open(*a.tunnels.front(), "front", "front from a");
    b.Open(*b.tunnels.front(), "front", "front from b");
    a.Open(**std::next(a.tunnels.begin()), "back", "back from a");
    std::optional<AcceptedStream> atB, atA, backAtB;
    ASSERT_TRUE(core.PumpUntil([&] {
        atB = b.AcceptedWith("front", "front from a");
        atA = a.AcceptedWith("front", "front from b");
        backAtB = b.AcceptedWith("back", "back from a");
        return atB && atA && backAtB;
    }));
    EXPECT_EQ(atB->tunnel, b.tunnels.front().get());
    EXPECT_EQ(atA->tunnel, a.tunnels.front().get());
    EXPECT_EQ(backAtB->tunnel, std::next(b.tunnels.begin())->get());
    EXPECT_EQ(a.lost, 0);
    EXPECT_EQ(b.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(EitherSideGreater, TunnelRoadTest,
                         ::testing::Values(std::make_pair(uint8_t{1}, uint8_t{40}),
                                           std::make_pair(uint8_t{40}, uint8_t{1})),
                         [](const auto& info) { return info.param.first < info.param.second ? "BGreater" : "AGreater"; });

}  // namespace tunnel_road_test
