// The relay registry: one connection per relay and transport, its status
// for the connectivity report, what a loss and CloseAll leave in it, a new
// connection on demand after a loss, and a paused pool.

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RelayTestSupport.h"
#include "TunnelCheckTestSupport.h"
#include "net/util/InterfaceBindings.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace relay_connections_test {

using namespace relaytest;

const BencodedDict* Dict(const BencodedDict* parent, const std::string& key) {
    if (parent == nullptr) return nullptr;
    const BencEntity* e = parent->Get(key.c_str());
    return e != nullptr && e->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(e) : nullptr;
}

class RelayRegistryTest : public Fixture {
protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(relay.port()); }
    // The status of the relay over the transport, read now.
    BencodedDict Status() const {
        BencodedDict out;
        registry->GetStatus(out);
        return out;
    }
    const BencodedDict* Entry(const BencodedDict& status, const char* transport) const {
        return Dict(Dict(&status, Host()), transport);
    }
};

TEST_F(RelayRegistryTest, NothingIsReportedBeforeARelayIsUsed) {
    BencodedDict status = Status();
    EXPECT_EQ(status.Get(Host().c_str()), nullptr);
}

TEST_F(RelayRegistryTest, AConnectedRelayReportsConnectedWithItsTime) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    auto reader = Open(Peer(0x21));
    const int c = AcceptRegistered();
    AcceptStream(c, reader, Peer(0x21));
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    BencodedDict status = Status();
    const BencodedDict* tcp = Entry(status, "TCP");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->GetString("error"), "");
    EXPECT_EQ(tcp->GetString("msg"), "connected");
    EXPECT_GE(tcp->GetInt64("t"), before);
    EXPECT_LE(tcp->GetInt64("t"), after);

    // Keys the dictionary already holds keep their values.
    BencodedDict prefilled;
    BencodedDict& host = prefilled.InsertDict(Host().c_str());
    host.InsertDict("TCP").InsertCString("msg", "kept");
    registry->GetStatus(prefilled);
    const BencodedDict* merged = Dict(Dict(&prefilled, Host()), "TCP");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->GetString("msg"), "kept");
    EXPECT_EQ(merged->GetString("error"), "");
}

TEST_F(RelayRegistryTest, TcpAndUtp3EntriesAreKeptApart) {
    // The uTP3 relay has a pool but no transport yet: its entry records the
    // failed attempt while the TCP one is connected.
    Net::SetUdpManagers(&pool, &pool);
    auto tcp = Open(Peer(0x22));
    const int c = AcceptRegistered();
    AcceptStream(c, tcp, Peer(0x22));
    Relay::SocketPtr utp = registry->CreateSocket(relay.address(), uTP3, Peer(0x22));
    Net::SetUdpManagers(nullptr, nullptr);
    ASSERT_NE(utp, nullptr);
    EXPECT_EQ(utp->GetTransport(), PROXY_UTP3);
    EXPECT_NE(registry->Find(relay.address(), TCP), nullptr);
    EXPECT_EQ(registry->Find(relay.address(), uTP3), nullptr);
    BencodedDict status = Status();
    ASSERT_NE(Entry(status, "TCP"), nullptr);
    ASSERT_NE(Entry(status, "uTP3"), nullptr);
    EXPECT_EQ(Entry(status, "TCP")->GetString("msg"), "connected");
    EXPECT_EQ(Entry(status, "uTP3")->GetString("msg"), "disconnected");
    EXPECT_FALSE(relay.HasPendingConnection());
    // Stacked, the uTP3 socket fails: there is no relay connection under it.
    auto* reader = new TcpTestReader(&pool, true);
    reader->BindWithNext(utp.release());
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
    TcpTestRunOn(pool, [&] {
        reader->StackInitialized();
        return 0;
    });
    EXPECT_EQ(reader->WaitForStateFrom(DataPipe::kError).second, SE_NET_PROTOCOL_DISABLED);
}

TEST_F(RelayRegistryTest, CloseAllLeavesEveryRelayDisconnectedWithTheRestartError) {
    auto reader = Open(Peer(0x23));
    const int c = AcceptRegistered();
    AcceptStream(c, reader, Peer(0x23));
    registry->CloseAll();
    EXPECT_EQ(registry->Find(relay.address(), TCP), nullptr);
    EXPECT_TRUE(relay.WaitEnd(c));
    // The late state calls of the dropped connection change nothing.
    EXPECT_TRUE(NetTestWaitFor([&] {
        mt.Settle();
        return pool.pipeCount() <= 2;  // the reader's chain may still close
    }));
    BencodedDict status = Status();
    const BencodedDict* tcp = Entry(status, "TCP");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->GetString("msg"), "disconnected");
    EXPECT_EQ(tcp->GetString("error"), DataPipeError(SE_NET_RESTART).ToString());
}

TEST_F(RelayRegistryTest, ALostRelayIsReportedAndTheNextSocketMakesANewConnection) {
    auto reader = Open(Peer(0x24));
    const int c = AcceptRegistered();
    AcceptStream(c, reader, Peer(0x24));
    std::shared_ptr<Relay::Connection> first = registry->Find(relay.address(), TCP);
    ASSERT_NE(first, nullptr);
    first.reset();
    relay.Close(c);
    EXPECT_TRUE(reader->WaitForStateFrom(DataPipe::kError).first >= DataPipe::kError);
    ASSERT_TRUE(NetTestWaitFor([&] { return registry->Find(relay.address(), TCP) == nullptr; }));
    BencodedDict lost = Status();
    ASSERT_NE(Entry(lost, "TCP"), nullptr);
    EXPECT_EQ(Entry(lost, "TCP")->GetString("msg"), "disconnected");
    EXPECT_NE(Entry(lost, "TCP")->GetString("error"), "");

    // Nothing retries on its own; the next socket connects anew.
    EXPECT_FALSE(relay.HasPendingConnection());
    auto again = Open(Peer(0x24));
    const int c2 = AcceptRegistered();
    ASSERT_GE(c2, 0);
    EXPECT_NE(c2, c);
    AcceptStream(c2, again, Peer(0x24));
    BencodedDict back = Status();
    EXPECT_EQ(Entry(back, "TCP")->GetString("msg"), "connected");
    EXPECT_EQ(Entry(back, "TCP")->GetString("error"), "");
}

TEST_F(RelayRegistryTest, SocketsAskedFromManyThreadsAtOnceShareOneConnection) {
    constexpr int kThreads = 8;
    std::vector<Relay::SocketPtr> sockets(kThreads);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                sockets[i] = registry->CreateSocket(relay.address(), TCP, Peer(static_cast<uint8_t>(0x30 + i)));
            });
        for (std::thread& t : threads) t.join();
    }
    std::vector<std::shared_ptr<TcpTestReader>> stacked;
    for (Relay::SocketPtr& socket : sockets) {
        ASSERT_NE(socket, nullptr);
        auto* reader = new TcpTestReader(&pool, true);
        reader->BindWithNext(socket.release());
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        pool.QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        stacked.push_back(std::shared_ptr<TcpTestReader>(held, reader));
        readers.push_back(stacked.back());
    }
    const int c = AcceptRegistered();
    std::set<PeerID> asked;
    for (int i = 0; i < kThreads; ++i) {
        std::optional<ReadPacket> p = relay.Read(c);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->command(), Relay::Command::CONNECT);
        asked.insert(p->header.peer);
    }
    EXPECT_EQ(asked.size(), size_t{kThreads});
    // A connection made by a thread that lost the race is dropped unopened.
    EXPECT_FALSE(relay.HasPendingConnection());
}

TEST_F(RelayRegistryTest, APausedPoolFailsTheSocketWithProtocolDisabled) {
    pool.Pause();
    auto reader = Open(Peer(0x25));
    const auto [state, code] = reader->WaitForStateFrom(DataPipe::kError);
    EXPECT_EQ(state, DataPipe::kError);
    EXPECT_EQ(code, SE_NET_PROTOCOL_DISABLED);
    EXPECT_FALSE(relay.HasPendingConnection());
    pool.Resume();
}

// Relay connections that idle out after two seconds.
class RelayShortTimeoutTest : public Fixture {
protected:
    RelayShortTimeoutTest() : Fixture(2) {}
};

TEST_F(RelayShortTimeoutTest, ARelayCarryingALiveStreamNeverIdlesOutWhileAnIdleOneDoes) {
    auto live = Open(Peer(0x26));
    const int c = AcceptRegistered();
    AcceptStream(c, live, Peer(0x26));

    // A relay whose only stream never gets its ACCEPT idles out; twice in a
    // row, so that the live relay's connection has outlived its time-out
    // more than once meanwhile.
    RawRelay quiet;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto waiting = Open(Peer(0x27), quiet.address());
        const int q = quiet.Accept();
        ASSERT_GE(q, 0);
        ASSERT_TRUE(quiet.Read(q).has_value());  // REGISTER
        ASSERT_TRUE(quiet.Read(q).has_value());  // CONNECT
        EXPECT_EQ(waiting->WaitForStateFrom(DataPipe::kError).second, SE_NET_TIMEOUT);
        ASSERT_TRUE(NetTestWaitFor([&] { return registry->Find(quiet.address(), TCP) == nullptr; }));
    }
    EXPECT_NE(registry->Find(relay.address(), TCP), nullptr);
    EXPECT_EQ(live->states().back().first, DataPipe::kConnected);
    BencodedDict status;
    registry->GetStatus(status);
    const std::string liveHost = "127.0.0.1:" + std::to_string(relay.port());
    const std::string quietHost = "127.0.0.1:" + std::to_string(quiet.port());
    ASSERT_NE(Dict(Dict(&status, liveHost), "TCP"), nullptr);
    ASSERT_NE(Dict(Dict(&status, quietHost), "TCP"), nullptr);
    EXPECT_EQ(Dict(Dict(&status, liveHost), "TCP")->GetString("msg"), "connected");
    EXPECT_EQ(Dict(Dict(&status, quietHost), "TCP")->GetString("msg"), "disconnected");
    EXPECT_EQ(Dict(Dict(&status, quietHost), "TCP")->GetString("error").rfind("SE_NET_TIMEOUT", 0), 0u);
    // The live stream still carries data.
    WriteThrough(live, Bytes{'o', 'k'});
    std::optional<ReadPacket> p = relay.Read(c);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload, (Bytes{'o', 'k'}));
}

// A tunnel check to a peer behind a relay, through the service route and
// the process-wide registry, with the core in place.
class RelayedTunnelCheckTest : public tunnelchecktest::CheckCoreFixture<> {
protected:
    class Callback final : public TunnelCheckConnectionCallback {
    public:
        void OnTunnelCheckPacket(TunnelCheckConnection&, const BencodedDict&) override {}
        void OnTunnelCheckFailed(TunnelCheckConnection&) override {}
    };

    void SetUp() override {
        EnterCore({&client});
        key = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        tunnelchecktest::SetToken(key->newerToken, 5);
        client.StartThreads();
    }
    void TearDown() override {
        outgoing.reset();
        Relay::GetRelayConnections().CloseAll();
        EXPECT_TRUE(DrainCore([this] { return client.pipeCount() == 0; }));
        client.Stop();
        LeaveCore();
    }

    TCPSocketManager client{1};
    RawRelay relay;
    Callback callback;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TunnelCheckConnection> outgoing;
};

TEST_F(RelayedTunnelCheckTest, AsksTheRelayForThePeerAndEncryptsEvenThroughALanRelay) {
    // Plain traffic is allowed on the LAN, and the relay is on loopback.
    ASSERT_TRUE(settings->Set<bool>(tsid::lan_encrypt_data, false));
    const SockAddr relayAddress = SockAddr::FromIPv4(0x7F000001, relay.port());
    ASSERT_TRUE(Net::IsLanAddress(relayAddress));
    const PeerID target = testsupport::CountingPeer(40);
    outgoing = TunnelCheckConnection::StartOutgoing(relayAddress, PROXY, 0, &callback, key, target, settings);
    ASSERT_NE(outgoing, nullptr);

    const int c = relay.Accept();
    ASSERT_GE(c, 0);
    std::optional<ReadPacket> reg = relay.Read(c);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->command(), Relay::Command::REGISTER);
    std::optional<ReadPacket> connect = relay.Read(c);
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->command(), Relay::Command::CONNECT);
    EXPECT_EQ(connect->header.peer, target);
    relay.Send(c, Control(connect->pair(), Relay::Command::ACCEPT));
    // The stream opens with the encryption's first record, not a plain
    // handshake (which would wait for the discovery to send it).
    std::optional<ReadPacket> first = relay.Read(c);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->command(), Relay::Command::DATA);
    EXPECT_EQ(first->pair(), connect->pair());
    ASSERT_FALSE(first->payload.empty());
    EXPECT_EQ(first->payload[0], 0x16);  // a TLS handshake record
    EXPECT_EQ(outgoing->GetTransport(), PROXY);
}

}  // namespace relay_connections_test
