// The tunnel as its owner sees it: how it is made and takes over a finished
// handshake's stack, its keep-alive on the pool's clock, and when its
// listener hears that it was lost.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>

#include <string>

#include "TunnelTestSupport.h"
#include "fs/WorkerPool.h"
#include "net/TunnelCompressor.h"
#include "util/time/MonotonicClock.h"

namespace tunnel_connection_test {

using namespace tunneltest;

// Above 0x02020000, the lowest version for which the first test expects the new framing, so
// tunnels to this peer use ten-byte headers.
constexpr uint32_t kV2Peer = 0x03000000;

class TunnelConnTest : public Fixture {
protected:
    // The pool's clock, set by hand: far ahead of the real clock, so that
    // the pool's own turns leave it alone.
    void SetSecond(int64_t second) {
        // RunTimers takes microseconds. The base is a whole number of seconds, so SetSecond(31)
        // lands exactly on base + 31 and currentSecond has no fraction to round away.
        pool.RunTimers((kClockBase + static_cast<uint64_t>(second)) * 1000000);
        // A failing ASSERT leaves this helper but not the test that called it; the test goes on
        // with the wrong clock.
        ASSERT_EQ(pool.currentSecond(), static_cast<int64_t>(kClockBase) + second);
    }
    // Set once per fixture object, 100000 seconds (more than a day) past the real clock, so
    // seconds within one test are all relative to the same base.
    const uint64_t kClockBase = GetMonotonicMicros() / 1000000 + 100000;
};

// The two versions are neighbours: 0x02020000 is the first to get the version 2 class and
// 0x0201FFFF the last to get version 1. Each connection is a temporary and is released at the end
// of its own statement.
TEST_F(TunnelConnTest, TheFramingFollowsThePeersVersionAndAStoppedPoolMakesNone) {
    EXPECT_NE(dynamic_cast<TunnelConnectionV2*>(CreateTunnelConnection(MakeParams(0x02020000, Peer(1), Peer(2), true)).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TunnelConnectionV1*>(CreateTunnelConnection(MakeParams(0x0201FFFF, Peer(1), Peer(2), true)).get()),
              nullptr);
    Pump();
    pool.Pause();
    // The version and peers would make a tunnel on a running pool, so the null result comes from
    // the pause. Callers have to check for it.
    EXPECT_EQ(CreateTunnelConnection(MakeParams(kV2Peer, Peer(1), Peer(2), true)), nullptr);
    pool.Resume();
    Pump();
}

TEST_F(TunnelConnTest, BytesThatFollowedTheHandshakeAreReadFirst) {
    // An open and the start of its data came behind the peer's handshake.
    const Bytes first = Concat({V2(TUNNEL_OPEN, 3), V2(TUNNEL_DATA, 3, Bytes{'a', 'b'})});
    // The open takes 10 bytes and the data packet 12. Cutting after 13 leaves the data packet's
    // version byte and two of its four length bytes in the first piece, so the parser must carry a
    // half-read header over to the second.
    std::vector<ByteVector> extra{ByteVector(first.data(), 13), ByteVector(first.data() + 13, first.size() - 13)};
    Open(kV2Peer, extra);
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(listener.consumers.size(), 1u);
    // This byte comes in through the wire, after the kept ones were handed over. Finding 'c' last
    // shows that the kept bytes were not overtaken.
    wire->Feed(V2(TUNNEL_DATA, 3, Bytes{'c'}));
    EXPECT_EQ(listener.consumers[0]->received, (Bytes{'a', 'b', 'c'}));
    // The handshake pipe left the stack and is gone; the tunnel sits on the wire.
    EXPECT_EQ(tunnel->next(), wire);
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
    EXPECT_EQ(pool.pipeCount(), 4);  // wire, tunnel, stream, its consumer
}

TEST_F(TunnelConnTest, ACompressorIsStackedOnlyWhenBothSidesCompressOverTheNewFraming) {
    auto workers = std::make_shared<WorkerPool>("compress", 2, false);
    // The workers get their default completion queue before any tunnel is handed them. The
    // registered callback is empty, so the tests have to pump the pool to see progress.
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
    // Rows two to five each miss exactly one condition, so a single missing one is enough to leave
    // the compressor out. The sixth row has all of them at the lowest version that qualifies.
    const struct {
        bool permitted;  // the run context permits it and holds its workers
        bool peerSc;     // the peer's handshake said "sc" 1
        bool setting;    // this side's tunnel_compress_stream
        uint32_t version;
        bool stacked;
    } rows[] = {
        {false, false, false, kV2Peer, false}, {true, true, false, kV2Peer, false},
        {false, true, true, kV2Peer, false},   {true, false, true, kV2Peer, false},
        {true, true, true, 0x0201FFFF, false}, {true, true, true, 0x02020000, true},
        {true, true, true, kV2Peer, true},
    };
    for (const auto& row : rows) {
        // Names the failing row: the three flags as digits, then the version in decimal. The sixth
        // row shows as "111 33685504".
        SCOPED_TRACE(std::to_string(row.permitted) + std::to_string(row.peerSc) + std::to_string(row.setting) + " " +
                     std::to_string(row.version));
        settings->Set<bool>(tsid::tunnel_compress_stream, row.setting);
        auto* handshake = new NetTestPipe(&pool, "handshake");
        auto* below = new Wire(&pool);
        handshake->BindWithNext(below);
        // From here the shared pointer holds the handshake pipe; the raw pointer is used just once
        // more, to finish its set-up. The wire below is kept as a plain pointer, to compare
        // addresses with later.
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(handshake);
        handshake->StackInitialized();
        below->Connect();
        std::shared_ptr<TunnelConnection> t =
            CreateTunnelConnection(MakeParams(row.version, Peer(1), Peer(2), true));
        // The test gives up its reference to the handshake stack here. Null workers mean that the
        // run context does not permit compression, and the empty arguments mean no kept bytes and
        // no completion callback.
        t->StackInitialized(std::move(held), {}, row.peerSc, row.permitted ? workers : nullptr, {});
        Pump();
        EXPECT_EQ(t->IsCompressed(), row.stacked);
        if (row.stacked) {
            // The compressor takes the place between tunnel and wire, so the links are checked in
            // both directions: down from the compressor and up from the wire.
            auto* compressor = dynamic_cast<TunnelCompressor*>(t->next());
            ASSERT_NE(compressor, nullptr);
            EXPECT_EQ(compressor->next(), below);
            EXPECT_EQ(below->upper(), compressor);
        } else {
            EXPECT_EQ(t->next(), below);
        }
        t.reset();
        // Pipes go away over several turns of the pool. Waiting until none is left keeps one row's
        // pipes out of the next row's count; after 50 turns the check below fails instead of
        // hanging.
        for (int i = 0; i < 50 && pool.pipeCount() != 0; ++i) Pump(1);
        EXPECT_EQ(pool.pipeCount(), 0);
    }
}

// Through a compressor: the kept bytes are compressed packets, and what the
// tunnel writes leaves compressed.
TEST_F(TunnelConnTest, ACompressedTunnelReadsTheKeptBytesFirstAndWritesCompressedPackets) {
    auto workers = std::make_shared<WorkerPool>("compress", 2, false);
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
    settings->Set<bool>(tsid::tunnel_compress_stream, true);
    // Wraps complete framed packets as the payload of one outer packet with id 0. compressBound
    // gives the worst-case size, compress2 replaces it with the real one, and the resize cuts the
    // unused end off before framing.
    auto deflate = [](const Bytes& plain) {
        uLongf size = compressBound(static_cast<uLong>(plain.size()));
        Bytes out(size);
        EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
        out.resize(size);
        return V2(TUNNEL_COMPRESSED, 0, out);
    };
    const Bytes first = deflate(Concat({V2(TUNNEL_OPEN, 3), V2(TUNNEL_DATA, 3, Bytes{'a', 'b'})}));
    // Seven bytes end inside the outer header, after its version, length, command and first id
    // byte. Even the outer packet can't be recognised until the second piece is read.
    std::vector<ByteVector> extra{ByteVector(first.data(), 7), ByteVector(first.data() + 7, first.size() - 7)};
    wire = new Wire(&pool);
    auto* handshake = new NetTestPipe(&pool, "handshake");
    handshake->BindWithNext(wire);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(handshake);
    handshake->StackInitialized();
    wire->Connect();
    tunnel = CreateTunnelConnection(MakeParams(kV2Peer, Peer(0x11), Peer(0x22), true));
    // The callback owns its copy of the pieces and moves them out when called, so it can deliver
    // them just once.
    tunnel->StackInitialized(
        std::move(held), [extra]() mutable { return std::move(extra); }, true, workers, [this] { ++completions; });
    // Compression runs on worker threads, so no fixed number of turns is enough. The condition is
    // asked once more after the loop, and a time-out therefore comes back as false.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) Pump(1);
        return done();
    };
    // The size check has to stand first: consumers[0] must not be touched before the open has been
    // unpacked and accepted.
    ASSERT_TRUE(pumpUntil([&] { return listener.consumers.size() == 1 && listener.consumers[0]->received.size() == 2; }));
    EXPECT_TRUE(tunnel->IsCompressed());
    wire->Feed(deflate(V2(TUNNEL_DATA, 3, Bytes{'c'})));
    ASSERT_TRUE(pumpUntil([&] { return listener.consumers[0]->received.size() == 3; }));
    EXPECT_EQ(listener.consumers[0]->received, (Bytes{'a', 'b', 'c'}));
    // The accept the tunnel answered with went down compressed.
    ASSERT_TRUE(pumpUntil([&] { return !wire->sent.empty(); }));
    const std::vector<Parsed> sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, TUNNEL_COMPRESSED);
    // The size goes in as the room available and comes back as the real length. An accept without
    // payload is 10 bytes, so 64 are plenty.
    Bytes plain(64);
    uLongf size = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &size, sent[0].payload.data(), sent[0].payload.size()), Z_OK);
    plain.resize(size);
    EXPECT_EQ(plain, V2(TUNNEL_ACCEPTED, 3));
    Release();
    EXPECT_TRUE(pumpUntil([&] { return pool.pipeCount() == 0; }));
}

// One row: the tunnel's time-out and the ping setting, both in seconds, and the keep-alive
// interval expected from the two.
struct KeepAliveCase {
    int64_t timeout;
    int pingInterval;
    int64_t interval;
};

class TunnelKeepAliveTest : public TunnelConnTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(TunnelKeepAliveTest, PingsGoOnlyOnAnIdleTunnelAfterThePeerSpoke) {
    const KeepAliveCase& c = GetParam();
    // Refused streams: no stream of its own times out meanwhile.
    listener.accept = false;
    settings->Set<int>(tsid::tunnel_ping_interval, c.pingInterval);
    // The clock is set before the tunnel opens, so that its idle time counts from second 0.
    SetSecond(0);
    TunnelConnection::Params params = MakeParams(kV2Peer, Peer(1), Peer(2), true);
    params.timeout = c.timeout;
    OpenWith(params);
    EXPECT_EQ(tunnel->GetKeepAliveInterval(), c.interval);
    // Take empties the wire, so each call counts the pings written since the last one and skips
    // other packets.
    auto pings = [&] {
        size_t n = 0;
        for (const Parsed& p : Parse<TunnelConnectionVersion2Traits>(wire->Take())) n += p.command == TUNNEL_PING;
        return n;
    };
    // Idle long enough, but the peer has sent nothing yet: no ping.
    SetSecond(c.interval);
    tunnel->ActiveTunnelKeepAliveTimerTick();
    Pump();
    EXPECT_EQ(pings(), 0u);
    wire->Feed(V2(TUNNEL_OPEN, 8));  // answered at once: writes at second `interval`
    wire->Take();
    // The last write was at second `interval`. With an interval of 20, second 39 is 19 seconds
    // idle and brings no ping; second 40 is 20 seconds idle and brings one.
    SetSecond(2 * c.interval - 1);
    tunnel->ActiveTunnelKeepAliveTimerTick();
    Pump();
    EXPECT_EQ(pings(), 0u);
    SetSecond(2 * c.interval);
    tunnel->ActiveTunnelKeepAliveTimerTick();
    Pump();
    EXPECT_EQ(pings(), 1u);
    // The ping itself counts as a write.
    tunnel->ActiveTunnelKeepAliveTimerTick();
    Pump();
    EXPECT_EQ(pings(), 0u);
}

// The rows fit the smaller of the ping setting and two thirds of the time-out: 30 gives 20, which
// caps 50 but not 5, and 60 gives 40.
INSTANTIATE_TEST_SUITE_P(Settings, TunnelKeepAliveTest,
                         ::testing::Values(KeepAliveCase{30, 20, 20}, KeepAliveCase{30, 50, 20},
                                           KeepAliveCase{30, 5, 5}, KeepAliveCase{60, 50, 40}));

TEST_F(TunnelConnTest, AStreamsOwnIdleTimeOutEndsItInTheTunnelAndCanBeDropped) {
    SetSecond(0);
    Open(kV2Peer);
    wire->Feed(Concat({V2(TUNNEL_OPEN, 5), V2(TUNNEL_OPEN, 6)}));
    ASSERT_EQ(listener.consumers.size(), 2u);
    // Consumers are listed in the order of their opens, so index 1 is stream 6. The cast is
    // unchecked and relies on the tunnelled socket lying directly below the consumer.
    auto* quiet = static_cast<TunnelledSocket*>(listener.consumers[1]->next());
    EXPECT_TRUE(quiet->HasTimeout());
    EXPECT_EQ(quiet->GetTimeoutSeconds(), 30);
    // True switches the time-out off, as the next check shows; it does not ask for one.
    quiet->SetTimeout(true);
    EXPECT_FALSE(quiet->HasTimeout());
    // Removes the two accepts, so that what is read at the end is just what the time-out caused.
    wire->Take();
    SetSecond(20);
    wire->Feed(V2(TUNNEL_PING, 0));  // the tunnel itself stays busy
    // Stream 5 has now been quiet for 31 seconds, past its 30, while the tunnel heard the ping 11
    // seconds ago. Moving the clock runs the timers, so no pump is needed.
    SetSecond(31);
    const auto sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, TUNNEL_CLOSE);
    EXPECT_EQ(sent[0].id, 5u);
    EXPECT_EQ(listener.consumers[0]->errorCode, SE_NET_TIMEOUT);
    // Stream 6 was just as quiet, but saw no state after connected because its time-out was
    // dropped.
    EXPECT_EQ(listener.consumers[1]->states, (std::vector<DataPipe::State>{DataPipe::kConnected}));
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
}

TEST_F(TunnelConnTest, AFailedTunnelTellsItsListenerOnceAndAClosedOneNever) {
    Open(kV2Peer);
    wire->Feed(V2(TUNNEL_OPEN, 1));
    wire->Fail(SE_NET_TCP_ERROR);
    Pump();
    EXPECT_EQ(listener.lost, 1);
    EXPECT_EQ(listener.consumers[0]->errorCode, SE_NET_TCP_ERROR);
    // Releasing a tunnel that has already failed must not count as a second loss.
    Release();
    EXPECT_EQ(listener.lost, 1);

    // Closed by its owner while it runs, and failing on the way: not told.
    Open(kV2Peer);
    DataPipe* below = wire;
    // No pump comes between the release and the failure: the wire has to be there still when it
    // fails, and the pool's turn comes after. The count stays at 1 from the first half.
    tunnel.reset();
    static_cast<Wire*>(below)->Fail(SE_NET_TCP_ERROR);
    Pump();
    EXPECT_EQ(listener.lost, 1);
}

TEST_F(TunnelConnTest, TheRankingReadsWhatBothEndsShare) {
    // The initiator follows the direction: on an outgoing tunnel it is the local peer, 0x11, and
    // on the incoming one below the remote peer, 0x22. Both ends so arrive at the same id.
    Open(kV2Peer, {}, Peer(0x11), Peer(0x22), true);
    EXPECT_EQ(tunnel->GetInitiatorPeerId(), Peer(0x11));
    EXPECT_TRUE(tunnel->IsOutgoing());
    EXPECT_EQ(tunnel->GetConnectionOrder(), 8);  // TCP to a private address
    EXPECT_FALSE(tunnel->GetPreferUtp2Lan());
    Release();
    // Changed between the two tunnels, so the first one shows the value without the setting and
    // the second one the value with it.
    settings->Set<bool>(tsid::prefer_utp2_lan, true);
    Open(kV2Peer, {}, Peer(0x11), Peer(0x22), false);
    EXPECT_EQ(tunnel->GetInitiatorPeerId(), Peer(0x22));
    EXPECT_FALSE(tunnel->IsOutgoing());
    EXPECT_TRUE(tunnel->GetPreferUtp2Lan());
}

}  // namespace tunnel_connection_test
