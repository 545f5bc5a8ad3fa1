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

}  // namespace relay_connections_test
