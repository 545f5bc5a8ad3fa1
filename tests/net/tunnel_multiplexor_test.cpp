// The tunnel's framing and multiplexing, driven byte by byte through a wire
// below the tunnel: what goes out on the wire, what reaches the streams, and
// which inputs fail the tunnel.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TunnelTestSupport.h"
#include "util/codec/ByteOrder.h"

namespace tunnel_multiplexor_test {

using namespace tunneltest;

// The versions choose what the tunnel writes: this one gets ten-byte headers but no stream kinds,
// the next one eight-byte headers, and the last one ten-byte headers with kinds.
constexpr uint32_t kV2Peer = 0x03000000;
constexpr uint32_t kV1Peer = 0x02010000;
constexpr uint32_t kKindsPeer = 0x04000000;

class TunnelMuxTest : public Fixture {};

TEST_F(TunnelMuxTest, ControlPacketsHaveTheirExactBytes) {
    // The v1 open as the traits write it, which every control packet uses.
    const Bytes abc{'a', 'b', 'c'};
    // Version 1 header: a two-byte big-endian length, the version byte 1, the command and a
    // four-byte id. The length counts the header too: 8 + 3 = 11, or 0x0B.
    EXPECT_EQ(V1(TUNNEL_OPEN, 0x80000001, abc), (Bytes{0x00, 0x0B, 0x01, 0x01, 0x80, 0x00, 0x00, 0x01, 'a', 'b', 'c'}));

    Open(kV2Peer);
    // No ping before the peer sent one valid header.
    tunnel->SendPing();
    EXPECT_TRUE(wire->Take().empty());
    wire->Feed(V2(TUNNEL_PING, 0));
    tunnel->SendPing();
    // Version 2 puts the version byte first and widens the length to four bytes, again with the
    // header counted, so a packet without payload says 10. A ping belongs to no stream and has id
    // 0.
    EXPECT_EQ(wire->Take(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x0A, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(TunnelMuxTest, AVersion1OpenCarriesTheShareIdBehindAnEightByteHeader) {
    Open(kV1Peer);
    auto [socket, consumer] = Connect(TUNNEL_OPEN, Bytes{'a', 'b', 'c'});
    const Bytes sent = wire->Take();
    // The tunnel picks the id itself, so the expected bytes are built from the one it chose,
    // highest byte first.
    const uint32_t id = socket->GetConnectionId();
    EXPECT_EQ(sent, (Bytes{0x00, 0x0B, 0x01, 0x01, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                           'a', 'b', 'c'}));
}

// One input that must fail the tunnel. The version sets the framing the tunnel expects, which a
// row may break on purpose.
struct BadInput {
    // Becomes the end of the test's name, so it has to be unique among the rows and made of
    // letters, digits or underscores.
    const char* name;
    uint32_t version;
    Bytes bytes;
    SYNC_ERROR code;
    const char* text;  // location and message as ToString shows them
};

class TunnelMuxBadInputTest : public Fixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(TunnelMuxBadInputTest, FailsTheTunnelOnceWithItsError) {
    const BadInput& c = GetParam();
    Open(c.version);
    // A stream that is open before the bad bytes arrive, to see the tunnel's error passed up to
    // it.
    auto [socket, consumer] = Connect();
    // Drops the stream's own open. The check for an empty wire further down then shows that the
    // failing tunnel wrote nothing, not even a close.
    wire->Take();
    // One byte at a time, so the error must come out right although no read holds a whole header.
    wire->FeedByteByByte(c.bytes);
    // Whatever follows is drained, not parsed.
    wire->Feed(c.version >= kTunnelVersion2Peer ? V2(TUNNEL_OPEN, 77) : V1(TUNNEL_OPEN, 77));
    Pump();
    EXPECT_EQ(tunnel->state(), DataPipe::kError);
    EXPECT_EQ(tunnel->error().code(), c.code);
    EXPECT_NE(tunnel->GetErrorText().find(c.text), std::string::npos) << tunnel->GetErrorText();
    EXPECT_EQ(listener.lost, 1);
    // The open of id 77 is valid in this tunnel's framing. Had it been parsed after the failure,
    // its command would be listed here.
    EXPECT_TRUE(listener.commands.empty());
    EXPECT_TRUE(wire->Take().empty());
    // The open stream fails with the tunnel's error.
    EXPECT_EQ(consumer->errorCode, c.code);
}

Bytes WithLength(Bytes packet, uint32_t length) {
    // Offset 1 is where version 2 keeps its length, behind the version byte. This does not fit
    // version 1 packets, whose length is two bytes at offset 0. The payload keeps its real size,
    // so header and content may disagree.
    ByteOrder::StoreBE32(packet.data() + 1, length);
    return packet;
}

// Most rows sit at an edge. Lengths of 5 and 7 are below the 10 and 8 bytes of their headers and
// give the same text as zero. Command 31 follows 30, the highest kind used below, and 65 bytes of
// share id are one more than the 64 accepted elsewhere. The last length is 10 for the header plus
// one payload byte over the limit, and fails without any payload having been sent.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TunnelMuxBadInputTest,
    ::testing::Values(
        BadInput{"VersionOneByteOnVersionTwo", kV2Peer, V1(TUNNEL_PING, 0), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: Unsupported packet version"},
        BadInput{"VersionTwoByteOnVersionOne", kV1Peer, V2(TUNNEL_PING, 0), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: Unsupported packet version"},
        BadInput{"LengthZero", kV2Peer, WithLength(V2(TUNNEL_PING, 0), 0), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: Packet size is zero"},
        BadInput{"LengthBelowHeader", kV2Peer, WithLength(V2(TUNNEL_PING, 0), 5), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: Packet size is zero"},
        BadInput{"Version1LengthBelowHeader", kV1Peer, Bytes{0x00, 0x07, 0x01, 0x05, 0, 0, 0, 0},
                 SE_NET_STREAM_ERROR, "TunnelConnection error: Packet size is zero"},
        BadInput{"CommandZero", kV2Peer, V2(0, 1), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: recieved packet for unknown tunnel"},
        BadInput{"Command31", kV2Peer, V2(31, 1), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: recieved packet for unknown tunnel"},
        BadInput{"Command255", kV1Peer, V1(255, 1), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: recieved packet for unknown tunnel"},
        BadInput{"Compressed", kV2Peer, V2(TUNNEL_COMPRESSED, 0, Bytes(20, 1)), SE_NET_TUNNEL_COMPRESSION_MISCONFIG,
                 "TunnelConnection error: received compressed packet while compression is disabled "},
        BadInput{"ShareId65", kV2Peer, V2(TUNNEL_OPEN, 5, Bytes(65, 'x')), SE_NET_STREAM_ERROR,
                 "TunnelConnection error: share id too big"},
        BadInput{"DroppedPayloadOver32MiB", kV2Peer,
                 WithLength(V2(TUNNEL_PING, 0), uint32_t(kTunnelMaxDroppedPayload + 11)), SE_NET_STREAM_ERROR,
                 "MultiplexorConnection error: Packet too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelMuxTest, IncomingOpensAreAcceptedOncePerIdAndCarryTheirShareId) {
    Open(kV2Peer);
    const Bytes share64(64, 's');
    // The 64-byte share id arrives in 64 reads and must be gathered before the listener is asked.
    // Command 12 on id 10 is another kind of open, and it reaches the listener with its own
    // number.
    wire->FeedByteByByte(Concat({V2(TUNNEL_OPEN, 9, share64), V2(TUNNEL_OPEN, 9, Bytes{'d'}), V2(12, 10)}));
    // The second open of id 9 is ignored without an answer.
    ASSERT_EQ(listener.commands, (std::vector<uint8_t>{TUNNEL_OPEN, 12}));
    EXPECT_EQ(listener.shareIds[0], share64);
    EXPECT_TRUE(listener.shareIds[1].empty());
    const auto sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    // Three opens, two answers: the repeated id gets neither a second accept nor a close.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, TUNNEL_ACCEPTED);
    EXPECT_EQ(sent[0].id, 9u);
    EXPECT_EQ(sent[1].id, 10u);
    // The repeated open did not disturb the stream that already had the id: it saw connected once
    // and no error.
    EXPECT_EQ(listener.consumers[0]->states, (std::vector<DataPipe::State>{DataPipe::kConnected}));
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
}

TEST_F(TunnelMuxTest, ARefusedStreamIsAcceptedThenClosed) {
    listener.accept = false;
    Open(kV2Peer);
    // The data comes right behind an open that is being refused, as from a peer that does not wait
    // for the answer. It has to be dropped without failing the tunnel, and the ping must still be
    // parsed.
    wire->Feed(Concat({V2(TUNNEL_OPEN, 4), V2(TUNNEL_DATA, 4, Bytes{1, 2, 3}), V2(TUNNEL_PING, 0)}));
    const auto sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    // Just the accept and the close: neither the data for the refused stream nor the ping is
    // answered.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, TUNNEL_ACCEPTED);
    EXPECT_EQ(sent[1].command, TUNNEL_CLOSE);
    EXPECT_EQ(sent[1].id, 4u);
    // The id is free again: a new open of it is offered.
    listener.accept = true;
    wire->Feed(V2(TUNNEL_OPEN, 4));
    // Two offers in all, the refused one and this one. Had id 4 stayed in use, the second open
    // would have been ignored.
    EXPECT_EQ(listener.commands.size(), 2u);
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
}

// The payload reaches the stream unchanged however the bytes arrive and
// however the consumer reads (offered bytes, or its own buffer of a size).
class TunnelMuxDeliveryTest : public Fixture, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(TunnelMuxDeliveryTest, PayloadsArriveWholeAndInOrder) {
    // Zero makes the consumers take the bytes they are offered; any other value is the size of the
    // buffer they read into. It is set before the opens create them.
    listener.readSize = GetParam();
    Open(kV2Peer);
    const Bytes big = Pattern(1 << 20, 3);
    const Bytes small = Pattern(1000, 9);
    // Stream 1 gets its two payloads with packets for others between them, so its bytes must go on
    // where they stopped. The closing ping shows that the parser is still in step after all the
    // payloads.
    const Bytes stream = Concat({V2(TUNNEL_OPEN, 1), V2(TUNNEL_OPEN, 2), V2(TUNNEL_DATA, 1),  // empty: nothing
                                 V2(TUNNEL_DATA, 1, small), V2(TUNNEL_DATA, 3, Pattern(5000)),  // unknown: dropped
                                 V2(TUNNEL_DATA, 2, big), V2(TUNNEL_DATA, 1, small), V2(TUNNEL_PING, 0)});
    // Cut into uneven pieces, a few of them single bytes.
    size_t at = 0;
    // The sizes run 1, 8, 57, 400, 2801, 19608, 6215 and so on. The added 1 keeps a piece from
    // being empty, which would stop the loop from advancing, and the remainder keeps it at 65521
    // or less.
    for (size_t piece = 1; at < stream.size(); piece = piece * 7 % 65521 + 1) {
        const size_t n = std::min(piece, stream.size() - at);
        wire->Feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    ASSERT_EQ(listener.consumers.size(), 2u);
    const size_t readSize = static_cast<size_t>(GetParam());
    // What a consumer can have seen of the bytes sent. With a buffer of 7, 2000 bytes give 285
    // full buffers, or 1995 bytes; with 4096 they fill none, so nothing is expected.
    auto expect = [&](const Bytes& all) {
        // A reader of its own buffer sees whole buffers only.
        return readSize == 0 ? all : Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / readSize * readSize));
    };
    // The two payloads are joined before rounding down, because a buffer left half full by one
    // packet is filled up by the next. Rounded one by one, a buffer of 7 would give 2 * 994 = 1988
    // bytes and not 1995.
    EXPECT_EQ(listener.consumers[0]->received, expect(Concat({small, small})));
    EXPECT_EQ(listener.consumers[1]->received, expect(big));
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
    EXPECT_EQ(listener.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, TunnelMuxDeliveryTest, ::testing::Values(0, 7, 4096, 65536));

// A stream that ends while half of a 1 MB payload is still to come: the rest
// is dropped, the peer hears the close and the next packets are parsed.
struct HalfwayCase {
    const char* name;
    uint64_t readSize;
    // True: the stream raises an error from within its own data callback, while the tunnel is
    // still delivering to it. False: the consumer is released between two feeds.
    bool failInsideDelivery;
};

class TunnelMuxHalfwayTest : public Fixture, public ::testing::WithParamInterface<HalfwayCase> {};

TEST_P(TunnelMuxHalfwayTest, TheRestIsDroppedAndTheNextPacketsParsed) {
    const HalfwayCase& c = GetParam();
    listener.readSize = c.readSize;
    Open(kV2Peer);
    const Bytes big = Pattern(1 << 20, 5);
    const Bytes packet = V2(TUNNEL_DATA, 1, big);
    // The packet is 1048586 bytes, so the cut at 524293 leaves 524283 bytes of payload in the
    // first half.
    const size_t half = packet.size() / 2;
    wire->Feed(V2(TUNNEL_OPEN, 1));
    ASSERT_EQ(listener.consumers.size(), 1u);
    TunnelledSocket* socket = static_cast<TunnelledSocket*>(listener.consumers[0]->next());
    if (c.failInsideDelivery) {
        // The hook fires after 256 KiB, well within the first half. Later deliveries may call it
        // again, and the state check keeps it from raising a second error on a stream that has
        // already ended.
        listener.consumers[0]->onData = [socket](Consumer& self) {
            if (self.received.size() >= (256u << 10) && socket->state() <= DataPipe::kEstablished)
                socket->RaiseError(DataPipeError(SE_NET_TIMEOUT));
        };
    }
    wire->Take();
    wire->Feed(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(half)));
    if (!c.failInsideDelivery) {
        // Empties the slot but leaves it in the list, so the next stream becomes entry 1 and the
        // check at the end must allow for a null entry 0. The release takes effect in the pool's
        // turn, hence the pump.
        listener.consumers[0].reset();
        Pump();
    }
    // Read before the second half is fed: the close goes out when the stream ends and does not
    // wait for the rest of its payload.
    const auto closes = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].command, TUNNEL_CLOSE);
    EXPECT_EQ(closes[0].id, 1u);
    const Bytes tail{'t', 'a', 'i', 'l', '!', '!', '!'};
    // The rest and the new packets come in one feed, so dropping has to stop at the exact end of
    // the old payload. One byte too many or too few would put the parser out of step with the open
    // behind it.
    wire->Feed(Concat({Bytes(packet.begin() + static_cast<std::ptrdiff_t>(half), packet.end()),
                       V2(TUNNEL_OPEN, 2), V2(TUNNEL_DATA, 2, tail)}));
    ASSERT_EQ(listener.consumers.size(), 2u);
    // Seven bytes do not fill a buffer of 65536, so that reader sees nothing; the one that takes
    // offered bytes gets the whole tail.
    EXPECT_EQ(listener.consumers[1]->received, c.readSize == 0 || c.readSize == tail.size() ? tail : Bytes());
    EXPECT_EQ(tunnel->state(), DataPipe::kConnected);
    if (listener.consumers[0]) {
        EXPECT_LT(listener.consumers[0]->received.size(), big.size());
    }
}

// Both ways of ending are crossed with both ways of reading.
INSTANTIATE_TEST_SUITE_P(Ways, TunnelMuxHalfwayTest,
                         ::testing::Values(HalfwayCase{"ReleasedBetweenReadsIntoItsBuffer", 65536, false},
                                           HalfwayCase{"ReleasedBetweenOfferedBytes", 0, false},
                                           HalfwayCase{"FailsInsideItsOwnRead", 65536, true},
                                           HalfwayCase{"FailsInsideOfferedBytes", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelMuxTest, AnOutgoingStreamOpensConnectsCarriesDataAndEndsOnThePeersClose) {
    Open(kV2Peer);
    auto [socket, consumer] = Connect(TUNNEL_OPEN, Bytes{'k'});
    const uint32_t id = socket->GetConnectionId();
    auto sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, TUNNEL_OPEN);
    EXPECT_EQ(sent[0].payload, Bytes{'k'});
    // Sending the open does not connect the stream. It reports connected when the peer's accept
    // arrives.
    EXPECT_TRUE(consumer->states.empty());
    wire->Feed(V2(TUNNEL_ACCEPTED, id));
    EXPECT_EQ(consumer->states, (std::vector<DataPipe::State>{DataPipe::kConnected}));
    const Bytes data = Pattern(45);
    EXPECT_TRUE(consumer->Write(data));
    sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(sent.size(), 1u);
    // 45 bytes of data and the 10-byte header, written as one packet.
    EXPECT_EQ(sent[0].length, 55u);
    EXPECT_EQ(sent[0].payload, data);
    // A close from the peer ends this stream with an end-of-file error.
    wire->Feed(V2(TUNNEL_CLOSE, id));
    EXPECT_EQ(consumer->errorCode, SE_CONNECTION_EOF);
    // Its end sends nothing more: the peer closed it.
    consumer.reset();
    Pump();
    EXPECT_TRUE(wire->Take().empty());
}

// The kind the stream is opened with, and the command that a peer of that version is sent for it.
struct KindCase {
    uint32_t version;
    uint8_t asked;
    uint8_t sent;
};

class TunnelMuxKindTest : public Fixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P(TunnelMuxKindTest, StreamKindsGoOnlyToPeersThatKnowThem) {
    Open(GetParam().version);
    auto [socket, consumer] = Connect(GetParam().asked);
    const Bytes sent = wire->Take();
    ASSERT_FALSE(sent.empty());
    // The command follows five bytes in version 2, the version byte and a four-byte length, and
    // three in version 1, a two-byte length and the version byte. The check above makes sure that
    // there is something to index.
    const uint8_t command = GetParam().version >= kTunnelVersion2Peer ? sent[5] : sent[3];
    EXPECT_EQ(command, GetParam().sent);
}

// The newest peer gets 16 and 30 unchanged. The older ones get a plain open in place of a kind
// they do not know.
INSTANTIATE_TEST_SUITE_P(Peers, TunnelMuxKindTest,
                         ::testing::Values(KindCase{kKindsPeer, 16, 16}, KindCase{kKindsPeer, 30, 30},
                                           KindCase{kV2Peer, 16, TUNNEL_OPEN}, KindCase{kV1Peer, 7, TUNNEL_OPEN}));

// The two peer ids, each given as one byte for Peer, the direction, and whether the ids are
// expected at 0x80000000 or above.
struct IdCase {
    const char* name;
    uint8_t local;
    uint8_t remote;
    bool outgoing;
    bool upperHalf;
};

class TunnelMuxIdTest : public Fixture, public ::testing::WithParamInterface<IdCase> {};

// Both ends open streams without asking each other, so each must draw from its own half; otherwise
// two new streams could meet on one id.
TEST_P(TunnelMuxIdTest, EachEndTakesItsOwnHalfOfTheIds) {
    const IdCase& c = GetParam();
    Open(kV2Peer, {}, Peer(c.local), Peer(c.remote), c.outgoing);
    auto* impl = static_cast<TunnelConnectionV2*>(tunnel.get());
    // The generator is also asked directly, as 10000 draws show a stray id far better than the few
    // streams opened below. The cast holds because this peer version makes a version 2 tunnel.
    auto generator = impl->GetIdGenerator(Peer(c.local), Peer(c.remote));
    for (int i = 0; i < 10000; ++i) {
        const uint32_t id = generator();
        ASSERT_EQ(id >= 0x80000000u, c.upperHalf) << std::hex << id;
        // The highest value lies in the upper half but must not be handed out as an id.
        ASSERT_NE(id, 0xFFFFFFFFu);
    }
    std::set<uint32_t> ids;
    std::vector<std::shared_ptr<Consumer>> held;
    for (int i = 0; i < 20; ++i) {
        auto [socket, consumer] = Connect();
        EXPECT_EQ(socket->GetConnectionId() >= 0x80000000u, c.upperHalf);
        ids.insert(socket->GetConnectionId());
        // Holding the consumers keeps all twenty streams open at once, so the ids have to differ
        // among live streams.
        held.push_back(consumer);
    }
    EXPECT_EQ(ids.size(), 20u);
}

// With different peer ids the smaller one takes the lower half. With equal ones nothing is left to
// compare, and the direction decides.
INSTANTIATE_TEST_SUITE_P(
    Peers, TunnelMuxIdTest,
    ::testing::Values(IdCase{"LocalSmaller", 0x00, 0xFF, true, false}, IdCase{"LocalGreater", 0xFF, 0x00, false, true},
                      // A copied storage folder: the opener takes the lower half, the other end the upper.
                      IdCase{"EqualOpener", 0x33, 0x33, true, false}, IdCase{"EqualAcceptor", 0x33, 0x33, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelMuxTest, AStreamOpenedOnAFailedTunnelFailsAtOnce) {
    Open(kV2Peer);
    wire->Fail(SE_NET_TCP_ERROR);
    wire->Take();
    // The tunnel has failed but is still held by its owner. A stream opened now gets the tunnel's
    // own error during the call, with no turn of the pool needed, and no open is written.
    auto [socket, consumer] = Connect();
    EXPECT_EQ(consumer->errorCode, SE_NET_TCP_ERROR);
    EXPECT_TRUE(wire->Take().empty());
    Pump();
    // The late stream does not cause a second report of the loss.
    EXPECT_EQ(listener.lost, 1);
}

TEST_F(TunnelMuxTest, WriteReadyReachesTheStreamsThatFoundNoRoom) {
    Open(kV2Peer);
    auto [blockedSocket, blocked] = Connect();
    auto [idleSocket, idle] = Connect();
    wire->Take();
    wire->full = true;
    EXPECT_FALSE(blocked->CanWrite());
    // False tells that there was no room, not that the bytes were refused: these 100 are found on
    // the wire at the end. A caller that wrote them again would send them twice.
    EXPECT_FALSE(blocked->Write(Pattern(100)));
    wire->full = false;
    wire->SignalWriteReady();
    EXPECT_EQ(blocked->writeReady, 1);
    // This stream never tried to write while the wire was full, so it is waiting for nothing and
    // is left alone.
    EXPECT_EQ(idle->writeReady, 0);
    // Told once per write that found no room.
    wire->SignalWriteReady();
    EXPECT_EQ(blocked->writeReady, 1);
    // The frame went down whole, in one write: the stream stays framed.
    EXPECT_TRUE(blocked->Write(Pattern(10)));
    const auto sent = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, Pattern(100));
    EXPECT_EQ(sent[1].payload, Pattern(10));
}

// How a write of a virtual socket is framed.
struct FrameCase {
    const char* name;
    uint32_t version;
    size_t size;
    // True passes the data as a buffer from the pool, false as plain bytes.
    bool buffer;
    // Free bytes in front of the payload in a pool buffer; rows with plain bytes leave it at 0.
    uint64_t headroom;
    // The length fields expected on the wire in order, with the headers counted in.
    std::vector<uint32_t> lengths;
};

class TunnelMuxFrameTest : public Fixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(TunnelMuxFrameTest, AWriteGoesDownAsOneWriteOfWholePackets) {
    const FrameCase& c = GetParam();
    Open(c.version);
    auto [socket, consumer] = Connect();
    wire->Take();
    // Opening the stream has already written to the wire, so writes are counted from here.
    const int before = wire->writes;
    const Bytes data = Pattern(c.size, 4);
    if (c.buffer) {
        Memory::ArenaSpan span = pool.AllocOutgoing(c.headroom + c.size);
        // Moves the start past the free room and sets the length to the payload alone, so the span
        // covers just the data while the bytes before it still belong to the same allocation.
        span.data += c.headroom;
        span.length = c.size;
        std::memcpy(span.data, data.data(), c.size);
        EXPECT_TRUE(consumer->WriteBuffer(std::move(span)));
    } else {
        EXPECT_TRUE(consumer->Write(data));
    }
    // Several packets still go down in one write, so the wire cannot take some and leave the rest.
    // An empty write sends nothing, not even an empty packet.
    EXPECT_EQ(wire->writes - before, c.size == 0 ? 0 : 1);
    const Bytes sent = wire->Take();
    const auto packets = c.version >= kTunnelVersion2Peer ? Parse<TunnelConnectionVersion2Traits>(sent)
                                                          : Parse<TunnelConnectionVersion1Traits>(sent);
    std::vector<uint32_t> lengths;
    Bytes joined;
    for (const Parsed& p : packets) {
        lengths.push_back(p.length);
        EXPECT_EQ(p.command, TUNNEL_DATA);
        EXPECT_EQ(p.id, socket->GetConnectionId());
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(lengths, c.lengths);
    // The payloads put together must give the data again, so no byte is lost or doubled where one
    // packet ends and the next begins.
    EXPECT_EQ(joined, data);
}

// Version 1 packets hold up to 1470 bytes, 1462 of them payload: 3000 splits into 1462, 1462 and
// 76, the last with a length of 84, and 1463 leaves one byte for a packet of 9. Version 2 sends
// 3000 as one packet of 3010. Its header needs 10 bytes, so room for 10 is just enough and 9 is
// one short, yet the wire must show the same.
INSTANTIATE_TEST_SUITE_P(
    Writes, TunnelMuxFrameTest,
    ::testing::Values(FrameCase{"V1Write3000", kV1Peer, 3000, false, 0, {1470, 1470, 84}},
                      FrameCase{"V1Write1462", kV1Peer, 1462, false, 0, {1470}},
                      FrameCase{"V1Write1463", kV1Peer, 1463, false, 0, {1470, 9}},
                      FrameCase{"V1WriteEmpty", kV1Peer, 0, false, 0, {}},
                      FrameCase{"V1Buffer3000", kV1Peer, 3000, true, 40, {1470, 1470, 84}},
                      FrameCase{"V2Write3000", kV2Peer, 3000, false, 0, {3010}},
                      FrameCase{"V2BufferWithRoom", kV2Peer, 3000, true, 10, {3010}},
                      FrameCase{"V2BufferWithoutRoom", kV2Peer, 3000, true, 9, {3010}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace tunnel_multiplexor_test
