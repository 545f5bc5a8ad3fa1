// The relay header as bytes: what the builders write, what a parse reads
// back, which lengths cannot be packets, and how a connection pair compares.

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "net/RelayWire.h"

namespace relay_wire_test {

using Bytes = std::vector<uint8_t>;

// Fills the id with one value and then overrides its last two bytes, the only ones the printed
// form of a pair shows. Peer(0x11, 0xAB, 0xCD) is eighteen bytes of 0x11 followed by AB CD.
PeerID Peer(uint8_t fill, uint8_t last1, uint8_t last2) {
    PeerID peer;
    peer.bytes.fill(fill);
    peer.bytes[18] = last1;
    peer.bytes[19] = last2;
    return peer;
}

Bytes Write(const Relay::PacketHeader& header) {
    // The buffer starts as 0xEE, so a header byte that WriteHeader leaves untouched shows up as a
    // mismatch instead of passing for a zero.
    Bytes out(Relay::kHeaderSize, 0xEE);
    Relay::WriteHeader(header, out.data());
    return out;
}

// Takes the leading bytes by value and appends to that copy, which lets the case table pass plain
// brace lists.
Bytes Concat(Bytes a, const PeerID& peer) {
    a.insert(a.end(), peer.bytes.begin(), peer.bytes.end());
    return a;
}

TEST(RelayWireTest, BuildersWriteTheirExactBytes) {
    const PeerID own = Peer(0x11, 0xAB, 0xCD);
    const PeerID far = Peer(0x22, 0x01, 0x02);
    // Four different bytes in the number make a swapped byte order visible.
    const Relay::ConnectionID pair{far, 0x01020304};
    struct Case {
        const char* name;
        Relay::PacketHeader header;
        // Length (4), connection number (4), marker (1), command (1) and peer (20) make 30 bytes,
        // with the numbers high byte first. The length includes the header: 45 bytes of data give
        // 30 + 45 = 75 = 0x4B, and 32 MiB give 0x02000000 + 0x1E = 0x0200001E.
        Bytes expected;
    } cases[] = {
        {"register", Relay::MakeRegistrationHeader(own),
         Concat({0x00, 0x00, 0x00, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01}, own)},
        {"connect", Relay::MakeControlHeader(pair, Relay::Command::CONNECT),
         Concat({0x00, 0x00, 0x00, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x02, 0x02}, far)},
        {"accept", Relay::MakeControlHeader(pair, Relay::Command::ACCEPT),
         Concat({0x00, 0x00, 0x00, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x02, 0x03}, far)},
        {"close", Relay::MakeControlHeader(pair, Relay::Command::CLOSE),
         Concat({0x00, 0x00, 0x00, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x02, 0x05}, far)},
        {"data 45", Relay::MakeDataHeader(pair, 45),
         Concat({0x00, 0x00, 0x00, 0x4B, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04}, far)},
        {"data empty", Relay::MakeDataHeader(pair, 0),
         Concat({0x00, 0x00, 0x00, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04}, far)},
        {"data 32 MiB", Relay::MakeDataHeader(pair, Relay::kMaxPayload),
         Concat({0x02, 0x00, 0x00, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04}, far)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Write(c.header), c.expected);
        // And the parse reads back what was written.
        Relay::PacketHeader parsed;
        // Parses the handwritten bytes rather than the output of Write, so a mistake shared by
        // writer and parser cannot cancel itself out.
        ASSERT_EQ(Relay::ParseHeader(c.expected.data(), &parsed), SE_NO_ERROR);
        EXPECT_EQ(parsed.length, c.header.length);
        EXPECT_EQ(parsed.id, c.header.id);
        EXPECT_EQ(parsed.marker, 2);
        EXPECT_EQ(parsed.command, c.header.command);
        EXPECT_EQ(parsed.peer, c.header.peer);
        EXPECT_EQ(parsed.PayloadSize(), c.header.length - 30);
    }
}

TEST(RelayWireTest, OnlyLengthsFromThirtyOnAreAccepted) {
    struct Case {
        // The length counts the header, so 30 is the smallest that fits. Below it, length - 30
        // would wrap around as an unsigned value. There is no upper limit in the parse: one byte
        // over kMaxPayload and even 0xFFFFFFFF are accepted.
        uint32_t length;
        SYNC_ERROR result;
        // Compared only in accepted rows; the zeros beside the error rows are fillers.
        uint32_t payload;
    } cases[] = {
        {0, SE_NET_STREAM_ERROR, 0},
        {1, SE_NET_STREAM_ERROR, 0},
        {29, SE_NET_STREAM_ERROR, 0},
        {30, SE_NO_ERROR, 0},
        {31, SE_NO_ERROR, 1},
        {30 + Relay::kMaxPayload + 1, SE_NO_ERROR, Relay::kMaxPayload + 1},
        {0xFFFFFFFFu, SE_NO_ERROR, 0xFFFFFFFFu - 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes raw(30, 0);
        // Writes the length high byte first, so 31 becomes 00 00 00 1F.
        raw[0] = uint8_t(c.length >> 24);
        raw[1] = uint8_t(c.length >> 16);
        raw[2] = uint8_t(c.length >> 8);
        raw[3] = uint8_t(c.length);
        raw[9] = 4;
        Relay::PacketHeader parsed;
        ASSERT_EQ(Relay::ParseHeader(raw.data(), &parsed), c.result);
        if (c.result == SE_NO_ERROR) {
            EXPECT_EQ(parsed.PayloadSize(), c.payload);
        }
    }
}

TEST(RelayWireTest, TheMarkerAndTheCommandAreReadAsTheyStand) {
    // No receiver checks the marker; the command is judged by each side.
    Bytes raw = Write(Relay::MakeControlHeader({Peer(3, 0, 7), 9}, Relay::Command::CLOSE));
    // Bytes 8 and 9 lie between the number and the peer, so overwriting them must leave the
    // connection id below unchanged.
    raw[8] = 0x77;
    raw[9] = 0x99;
    Relay::PacketHeader parsed;
    ASSERT_EQ(Relay::ParseHeader(raw.data(), &parsed), SE_NO_ERROR);
    EXPECT_EQ(parsed.marker, 0x77);
    EXPECT_EQ(parsed.command, 0x99);
    EXPECT_EQ(parsed.GetConnectionID(), (Relay::ConnectionID{Peer(3, 0, 7), 9}));
}

TEST(RelayWireTest, APairIsItsPeerAndItsNumberTogether) {
    const PeerID a = Peer(0x10, 0x12, 0x34);
    PeerID b = a;
    b.bytes[0] ^= 1;  // differs outside the bytes a log line shows
    const Relay::ConnectionID a5{a, 5}, b5{b, 5}, a6{a, 6};
    EXPECT_EQ(a5, (Relay::ConnectionID{a, 5}));
    EXPECT_FALSE(a5 == b5);
    EXPECT_FALSE(a5 == a6);
    // Four entries go in, but the last equals the first, so three remain.
    std::unordered_set<Relay::ConnectionID> set{a5, b5, a6, Relay::ConnectionID{a, 5}};
    EXPECT_EQ(set.size(), 3u);
    // Equal pairs must hash alike, or an unordered container would miss an entry it holds.
    EXPECT_EQ(std::hash<Relay::ConnectionID>()(a5), std::hash<Relay::ConnectionID>()(Relay::ConnectionID{a, 5}));
}

TEST(RelayWireTest, PairsPrintInTheClientAndServerForms) {
    struct Case {
        Relay::ConnectionID pair;
        // Both forms start with the last two peer bytes as four hex digits. The client form then
        // prints the number as signed decimal, the server form as unpadded upper-case hex:
        // 0x80000000 reads -2147483648 in one and 80000000 in the other.
        const char* client;
        const char* server;
    } cases[] = {
        {{Peer(0, 0x00, 0x05), 5}, "0005:5", "0005:5"},
        {{Peer(0, 0xAB, 0xCD), 255}, "ABCD:255", "ABCD:FF"},
        {{Peer(0, 0xFF, 0xFF), 0x80000000u}, "FFFF:-2147483648", "FFFF:80000000"},
        {{Peer(0, 0x12, 0x34), Relay::kNoConnectionId}, "1234:-1", "1234:FFFFFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pair.ToString(), c.client);
        EXPECT_EQ(c.pair.ToHexString(), c.server);
    }
}

}  // namespace relay_wire_test
