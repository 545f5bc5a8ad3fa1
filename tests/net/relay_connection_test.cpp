// Relay client sockets against a relay played on a raw loopback socket: the
// registration and CONNECT order, DATA framing both ways, unknown pairs,
// refused and duplicate incoming streams, bad input from the relay, the
// upload and download allowances, and the end of the relay connection.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "RelayTestSupport.h"
#include "util/net/RatePool.h"

namespace relay_connection_test {

using namespace relaytest;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return out;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RelayClientTest : public Fixture {};

TEST_F(RelayClientTest, StreamsOpenedWhileConnectingAskAfterTheRegisterOverOneConnection) {
    // The network thread waits until both streams are stacked: they meet a
    // relay connection that is still connecting.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    pool.QueueNT([gate] { gate.wait(); });
    const PeerID a = Peer(0xA1), b = Peer(0xB2);
    auto ra = Open(a);
    auto rb = Open(b);
    go.set_value();

    const int c = AcceptRegistered();
    ASSERT_GE(c, 0);
    std::set<std::pair<PeerID, uint32_t>> asked;
    std::optional<ReadPacket> first = relay.Read(c);
    std::optional<ReadPacket> second = relay.Read(c);
    ASSERT_TRUE(first && second);
    for (const ReadPacket* p : {&*first, &*second}) {
        EXPECT_EQ(p->command(), Relay::Command::CONNECT);
        EXPECT_EQ(p->header.length, 30u);
        asked.insert({p->header.peer, p->header.id});
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(std::set<PeerID>({asked.begin()->first, asked.rbegin()->first}), std::set<PeerID>({a, b}));
    // Both went over the one connection the registry keeps for the relay.
    EXPECT_FALSE(relay.HasPendingConnection());
    EXPECT_NE(registry->Find(relay.address(), TCP), nullptr);

    // ACCEPT connects each stream; the stack hears it.
    relay.Send(c, Control(first->pair(), Relay::Command::ACCEPT));
    relay.Send(c, Control(second->pair(), Relay::Command::ACCEPT));
    EXPECT_TRUE(ra->WaitForState(DataPipe::kConnected));
    EXPECT_TRUE(rb->WaitForState(DataPipe::kConnected));
    EXPECT_EQ(OnSocket(ra, [](Relay::Socket& s) { return s.GetTransport(); }), PROXY);
}

TEST_F(RelayClientTest, AWriteGoesOutAsDataPacketsOfAtMostThirtyTwoMebibytes) {
    const PeerID target = Peer(0x42);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);

    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> packets;
    } cases[] = {
        {"45 bytes", 45, {45}},
        {"one byte", 1, {1}},
        {"32 MiB", Relay::kMaxPayload, {Relay::kMaxPayload}},
        {"32 MiB + 1", size_t{Relay::kMaxPayload} + 1, {Relay::kMaxPayload, 1}},
    };
    uint8_t seed = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes payload = Pattern(k.size, ++seed);
        WriteThrough(reader, payload);
        size_t at = 0;
        for (size_t expected : k.packets) {
            std::optional<ReadPacket> p = relay.Read(c);
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->command(), Relay::Command::DATA);
            EXPECT_EQ(p->header.marker, 2);
            EXPECT_EQ(p->pair(), pair);
            ASSERT_EQ(p->payload.size(), expected);
            EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), payload.begin() + at));
            at += expected;
        }
        if (k.size == 45) {
            // The whole packet as bytes: 75 of them.
            EXPECT_EQ(Data(pair, payload).size(), 75u);
        }
    }
    // Nothing more was sent: the next packet is the next write.
    WriteThrough(reader, Bytes{'z'});
    std::optional<ReadPacket> last = relay.Read(c);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->payload, Bytes{'z'});
}

TEST_F(RelayClientTest, DataFromTheRelayReachesTheStreamInOrder) {
    const PeerID target = Peer(0x43);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);
    const Bytes big = Pattern(300000, 9);
    // Several packets in one send, an empty DATA among them.
    relay.Send(c, Concat({Data(pair, Bytes{'a', 'b'}), Data(pair, {}), Data(pair, big), Data(pair, Bytes{'z'})}));
    ASSERT_TRUE(reader->WaitForBytes(2 + big.size() + 1));
    std::string expected = "ab" + Text(big) + "z";
    EXPECT_EQ(reader->kept(), expected);
}

TEST_F(RelayClientTest, UnknownPairsGetOneCloseForDataAndNothingElse) {
    const PeerID target = Peer(0x44);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);
    const Relay::ConnectionID unknownData{Peer(0x50), 1}, unknownClose{Peer(0x51), 2}, unknownAccept{Peer(0x52), 3},
        sentinel{Peer(0x53), 4};
    // The same number towards another peer is another pair.
    const Relay::ConnectionID sameIdOtherPeer{Peer(0x54), pair.id};
    relay.Send(c, Concat({Data(unknownData, Pattern(10, 1)),
                          Packet(Relay::MakeControlHeader(unknownClose, Relay::Command::CLOSE)),
                          // Payload on a control packet is read and dropped.
                          [&] {
                              Relay::PacketHeader h = Relay::MakeControlHeader(unknownAccept, Relay::Command::ACCEPT);
                              h.length += 5;
                              return Packet(h, Bytes{1, 2, 3, 4, 5});
                          }(),
                          Control(sameIdOtherPeer, Relay::Command::CLOSE), Data(sentinel, Bytes{1})}));
    std::optional<ReadPacket> one = relay.Read(c);
    std::optional<ReadPacket> two = relay.Read(c);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->command(), Relay::Command::CLOSE);
    EXPECT_EQ(one->pair(), unknownData);
    EXPECT_EQ(two->command(), Relay::Command::CLOSE);
    EXPECT_EQ(two->pair(), sentinel);
    // The known stream is untouched.
    relay.Send(c, Data(pair, Bytes{'o', 'k'}));
    ASSERT_TRUE(reader->WaitForBytes(2));
    EXPECT_EQ(reader->kept(), "ok");
    EXPECT_TRUE(reader->states().back().first == DataPipe::kConnected);
}

TEST_F(RelayClientTest, CloseFromTheRelayEndsTheStreamWithEndOfStream) {
    const PeerID target = Peer(0x45);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);
    relay.Send(c, Control(pair, Relay::Command::CLOSE));
    EXPECT_EQ(reader->WaitForStateFrom(DataPipe::kError).second, SE_CONNECTION_EOF);
    // The stream is gone from the table: its DATA is now an unknown pair's.
    relay.Send(c, Data(pair, Bytes{1}));
    std::optional<ReadPacket> p = relay.Read(c);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->command(), Relay::Command::CLOSE);
    EXPECT_EQ(p->pair(), pair);
}

TEST_F(RelayClientTest, AStreamReleasedHereSendsOneClose) {
    const PeerID target = Peer(0x46);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);
    readers.clear();
    reader.reset();
    std::optional<ReadPacket> p = relay.Read(c);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->command(), Relay::Command::CLOSE);
    EXPECT_EQ(p->pair(), pair);
    // The next packet is the next stream's CONNECT, not a second CLOSE.
    auto next = Open(target);
    std::optional<ReadPacket> q = relay.Read(c);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->command(), Relay::Command::CONNECT);
}

TEST_F(RelayClientTest, ARefusedIncomingStreamIsClosedAndItsPairFreed) {
    // No core message thread: the tunnel acceptor refuses every stream.
    auto reader = Open(Peer(0x47));
    const int c = AcceptRegistered();
    AcceptStream(c, reader, Peer(0x47));
    const Relay::ConnectionID incoming{Peer(0x60), 77};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        relay.Send(c, Control(incoming, Relay::Command::CONNECT));
        std::optional<ReadPacket> accept = relay.Read(c);
        std::optional<ReadPacket> close = relay.Read(c);
        ASSERT_TRUE(accept && close);
        EXPECT_EQ(accept->command(), Relay::Command::ACCEPT);
        EXPECT_EQ(accept->pair(), incoming);
        EXPECT_EQ(close->command(), Relay::Command::CLOSE);
        EXPECT_EQ(close->pair(), incoming);
    }
}

TEST_F(RelayClientTest, AConnectReceivedTwiceMakesOneStream) {
    // A message thread for the tunnel acceptor: it keeps the stream.
    DataPipeMessageThreadConfig::SetDefault(&mt);
    auto reader = Open(Peer(0x48));
    const int c = AcceptRegistered();
    AcceptStream(c, reader, Peer(0x48));
    const Relay::ConnectionID incoming{Peer(0x61), 5};
    // The same number from another peer is a stream of its own.
    const Relay::ConnectionID otherPeer{Peer(0x62), 5};
    const Relay::ConnectionID sentinel{Peer(0x63), 9};
    relay.Send(c, Concat({Control(incoming, Relay::Command::CONNECT), Control(incoming, Relay::Command::CONNECT),
                          Control(otherPeer, Relay::Command::CONNECT), Data(sentinel, Bytes{1})}));
    std::vector<ReadPacket> got;
    for (int i = 0; i < 3; ++i) {
        std::optional<ReadPacket> p = relay.Read(c);
        ASSERT_TRUE(p.has_value());
        got.push_back(*p);
    }
    EXPECT_EQ(got[0].command(), Relay::Command::ACCEPT);
    EXPECT_EQ(got[0].pair(), incoming);
    EXPECT_EQ(got[1].command(), Relay::Command::ACCEPT);
    EXPECT_EQ(got[1].pair(), otherPeer);
    EXPECT_EQ(got[2].command(), Relay::Command::CLOSE);
    EXPECT_EQ(got[2].pair(), sentinel);
}

struct BadInput {
    const char* name;
    Bytes bytes;
    const char* location;
    const char* message;
};

class RelayClientBadInputTest : public Fixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(RelayClientBadInputTest, FailsTheRelayConnectionAndItsStreams) {
    const BadInput& k = GetParam();
    const PeerID target = Peer(0x49);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    AcceptStream(c, reader, target);
    relay.Send(c, k.bytes);
    const auto [state, code] = reader->WaitForStateFrom(DataPipe::kError);
    EXPECT_EQ(state, DataPipe::kError);
    EXPECT_EQ(code, SE_NET_STREAM_ERROR);
    // The registry drops the failed connection: the relay sees it end.
    EXPECT_TRUE(relay.WaitEnd(c));
    EXPECT_TRUE(NetTestWaitFor([&] { return registry->Find(relay.address(), TCP) == nullptr; }));
    BencodedDict status;
    registry->GetStatus(status);
    const std::string host = "127.0.0.1:" + std::to_string(relay.port());
    const BencodedDict* tcp = static_cast<const BencodedDict*>(
        static_cast<const BencodedDict*>(status.Get(host.c_str()))->Get("TCP"));
    EXPECT_EQ(tcp->GetString("msg"), "disconnected");
    EXPECT_EQ(tcp->GetString("error"), DataPipeError(SE_NET_STREAM_ERROR, k.location, k.message).ToString());
}

Bytes HeaderWith(uint32_t length, uint8_t command) {
    Relay::PacketHeader h = Relay::MakeControlHeader({Peer(0x70), 1}, Relay::Command::CLOSE);
    h.length = length;
    h.command = command;
    return Packet(h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayClientBadInputTest,
    ::testing::Values(
        BadInput{"length29", HeaderWith(29, 4), "Relay::Connection", "packet shorter than its header"},
        BadInput{"length0", HeaderWith(0, 2), "Relay::Connection", "packet shorter than its header"},
        BadInput{"register", HeaderWith(30, 1), "Relay::Connection", "unknown packet"},
        BadInput{"command0", HeaderWith(30, 0), "Relay::Connection", "unknown packet"},
        BadInput{"command6", HeaderWith(30, 6), "Relay::Connection", "unknown packet"},
        BadInput{"controlPayloadTooLarge", HeaderWith(30 + Relay::kMaxPayload + 1, 2), "MultiplexorConnection",
                 "Packet too large"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST_F(RelayClientTest, DroppingTheLastReferenceFailsEveryStreamWithEndOfStream) {
    const PeerID a = Peer(0x4A), b = Peer(0x4B);
    auto ra = Open(a);
    auto rb = Open(b);
    const int c = AcceptRegistered();
    std::optional<ReadPacket> first = relay.Read(c);
    std::optional<ReadPacket> second = relay.Read(c);
    ASSERT_TRUE(first && second);
    relay.Send(c, Control(first->pair(), Relay::Command::ACCEPT));
    // One stream connected, one still waiting for its ACCEPT.
    ASSERT_TRUE((first->header.peer == a ? ra : rb)->WaitForState(DataPipe::kConnected));
    registry->CloseAll();
    EXPECT_EQ(ra->WaitForStateFrom(DataPipe::kError).second, SE_CONNECTION_EOF);
    EXPECT_EQ(rb->WaitForStateFrom(DataPipe::kError).second, SE_CONNECTION_EOF);
    // The connection ends without a CLOSE per stream.
    size_t extra = 0;
    EXPECT_TRUE(relay.WaitEnd(c, &extra));
    EXPECT_EQ(extra, 0u);
}

TEST_F(RelayClientTest, AnIncomingStreamHoldsItsDataUntilItsStackIsBuilt) {
    KeepingListener listener;
    std::shared_ptr<Relay::Connection> connection = OpenDirect(pool, relay.address(), own, &listener, &mt);
    ASSERT_NE(connection, nullptr);
    const int c = AcceptRegistered();
    const Relay::ConnectionID incoming{Peer(0x64), 12};
    const Relay::ConnectionID sentinel{Peer(0x65), 13};
    relay.Send(c, Concat({Control(incoming, Relay::Command::CONNECT), Data(incoming, Bytes{'o', 'n', 'e'}),
                          Data(incoming, Bytes{'t', 'w', 'o'}), Data(sentinel, Bytes{0})}));
    std::optional<ReadPacket> accept = relay.Read(c);
    std::optional<ReadPacket> close = relay.Read(c);
    ASSERT_TRUE(accept && close);
    EXPECT_EQ(accept->command(), Relay::Command::ACCEPT);
    EXPECT_EQ(close->pair(), sentinel);  // both DATA packets were read before it
    Relay::SocketPtr socket;
    {
        std::lock_guard<std::mutex> hold(listener.lock);
        ASSERT_EQ(listener.kept.size(), 1u);
        socket = std::move(listener.kept.front());
        listener.kept.clear();
    }
    EXPECT_EQ(socket->state(), DataPipe::kConnected);
    auto* reader = new TcpTestReader(&pool, true);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
    Relay::Socket* raw = socket.release();
    TcpTestRunOn(pool, [&] {
        reader->SetNextPipe(raw);
        reader->StackInitialized();
        return 0;
    });
    relay.Send(c, Data(incoming, Bytes{'3'}));
    ASSERT_TRUE(reader->WaitForBytes(7));
    EXPECT_EQ(reader->kept(), "onetwo3");
    held.reset();
    connection.reset();
    EXPECT_TRUE(relay.WaitEnd(c));
    // The listener hears the connection's last states on the message thread:
    // it stays until the connection is gone.
    EXPECT_TRUE(NetTestWaitFor([&] {
        mt.Settle();
        return pool.pipeCount() == 0;
    }));
    mt.Settle();
}

TEST_F(RelayClientTest, AStreamOpenedOnAFailedRelayConnectionFailsInsteadOfWaiting) {
    KeepingListener listener;
    std::shared_ptr<Relay::Connection> connection = OpenDirect(pool, relay.address(), own, &listener, &mt);
    ASSERT_NE(connection, nullptr);
    const int c = AcceptRegistered();
    relay.Send(c, HeaderWith(29, 4));
    ASSERT_TRUE(NetTestWaitFor([&] { return connection->state() >= DataPipe::kError; }));
    // The connection object still exists (held here), but carries nothing.
    auto* socket = new Relay::Socket(&pool, PROXY, relay.address().GetSockAddr(), Peer(0x66), Quota::Links{},
                                     connection);
    auto* reader = new TcpTestReader(&pool, true);
    reader->BindWithNext(socket);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
    TcpTestRunOn(pool, [&] {
        reader->StackInitialized();
        return 0;
    });
    const auto [state, code] = reader->WaitForStateFrom(DataPipe::kError);
    EXPECT_EQ(state, DataPipe::kError);
    EXPECT_EQ(code, SE_NET_STREAM_ERROR);
    EXPECT_EQ(TcpTestRunOn(pool, [&] { return connection->tableSize(); }), 0u);
    held.reset();
    connection.reset();
    EXPECT_TRUE(NetTestWaitFor([&] {
        mt.Settle();
        return pool.pipeCount() == 0;
    }));
    mt.Settle();
}

// Rate pools whose tickets start with no allowance (no quota thread runs).
class RelayClientQuotaTest : public Fixture {
protected:
    RelayClientQuotaTest() { links = Quota::Links{&up, &down}; }
    Quota::Pool up;
    Quota::Pool down;
};

TEST_F(RelayClientQuotaTest, WithoutAllowanceWritesQueueOnceAndGoWhenItComes) {
    const PeerID target = Peer(0x4C);
    auto reader = Open(target);
    const int c = AcceptRegistered();
    const Relay::ConnectionID pair = AcceptStream(c, reader, target);

    EXPECT_FALSE(WriteThrough(reader, Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(WriteThrough(reader, Bytes{'d', 'e', 'f'}));
    EXPECT_TRUE(OnSocket(reader, [](Relay::Socket& s) { return s.writePending(); }));
    EXPECT_EQ(OnSocket(reader, [](Relay::Socket& s) { return s.flushRegistrations(); }), 1u);
    EXPECT_EQ(OnSocket(reader, [](Relay::Socket& s) { return s.pendingBytes(); }), 6u);
    // Received DATA waits for the download allowance too.
    relay.Send(c, Data(pair, Bytes{'i', 'n'}));

    OnSocket(reader, [](Relay::Socket& s) {
        s.tickets().first->base.store(1 << 20);
        return 0;
    });
    std::optional<ReadPacket> one = relay.Read(c);
    std::optional<ReadPacket> two = relay.Read(c);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(Text(one->payload), "abc");
    EXPECT_EQ(Text(two->payload), "def");
    EXPECT_TRUE(NetTestWaitFor([&] { return !OnSocket(reader, [](Relay::Socket& s) { return s.writePending(); }); }));
    EXPECT_EQ(reader->received(), 0u);

    OnSocket(reader, [](Relay::Socket& s) {
        s.tickets().second->base.store(1 << 20);
        return 0;
    });
    ASSERT_TRUE(reader->WaitForBytes(2));
    EXPECT_EQ(reader->kept(), "in");
}

}  // namespace relay_connection_test
