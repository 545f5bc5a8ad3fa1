/*
 * Checks the wire format of the 16-byte packet header and the helpers around it. Most tests build
 * headers or raw bytes by hand, pass them through one library call and compare the result with a
 * table of worked cases. Datagram checks go both ways: bytes of chosen type and length are judged
 * on receipt, and headers sized for sending are fed back to the same check. The rest covers reset
 * packets, rate records, port lists, packet size rounding and sequence order across the 32-bit
 * wrap. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/utp3/PacketHeader.h"

using Utp3::PacketCheck;
using Utp3::PacketHeader;
using Utp3::PktType;

namespace {

// A datagram of `length` bytes whose header has the given type and lengths.
std::vector<uint8_t> Utp3Datagram(uint8_t type, size_t length, uint16_t c = 0, uint16_t d = 0) {
    // The filler is non-zero, so bytes past the header cannot pass for cleared fields or an empty
    // list.
    std::vector<uint8_t> bytes(length, 0xAB);
    PacketHeader header;
    header.type = type;
    header.connectionId = 0x1234;
    header.fieldC = c;
    header.fieldD = d;
    // Write stores a full 16-byte header, so a shorter vector would be overrun. Below that size a
    // prefix of the struct is copied instead, and a length of 0 copies nothing.
    if (length >= Utp3::kHeaderSize) {
        header.Write(bytes.data());
    } else if (length > 0) {
        std::memcpy(bytes.data(), &header, length);
    }
    return bytes;
}

// One row of the receive table. The values c and d go into header fields C and D, whose meaning
// depends on the type: a row can hold a large value there and still be valid.
struct CheckCase {
    const char* what;
    uint8_t type;
    size_t length;
    uint16_t c;
    uint16_t d;
    PacketCheck expected;
};

// Shows which fields count as lengths for which type. Data counts C alone, the SYN kinds count D
// alone (C is 1440 in a 22-byte packet), the ack and loss list kinds count C + D, and fin counts
// neither.
TEST(Utp3PacketHeaderTest, ReceiveChecksTable) {
    // Rows sit in pairs around a limit. Data of 116 bytes has 116 - 16 = 100 bytes after the
    // header, so C = 100 passes and C = 101 fails. An ack with D = 48 needs 16 + 48 = 64 bytes, so
    // 63 is one short.
    const CheckCase cases[] = {
        {"15 bytes of data", 191, 15, 0, 0, PacketCheck::TooShort},
        {"15 bytes of reset", 193, 15, 0, 0, PacketCheck::TooShort},
        {"empty datagram", 191, 0, 0, 0, PacketCheck::TooShort},
        {"empty data packet", 191, 16, 0, 0, PacketCheck::Valid},
        {"data with C one above length - 16", 191, 116, 101, 0, PacketCheck::ShortForLengths},
        {"data with C at length - 16", 191, 116, 100, 0, PacketCheck::Valid},
        {"data with C below length - 16", 191, 116, 20, 0, PacketCheck::Valid},
        // Bytes 10-13 of data carry the rate sample: a large D is no length.
        {"data with a rate sample over D", 191, 116, 100, 0xFFFF, PacketCheck::Valid},
        {"fin", 192, 16, 0xFFFF, 0xFFFF, PacketCheck::Valid},
        {"reset", 193, 16, 0, 0, PacketCheck::Valid},
        {"ack covering C + D", 194, 16 + 48, 0, 48, PacketCheck::Valid},
        {"ack one byte short", 194, 16 + 47, 0, 48, PacketCheck::ShortForLengths},
        {"bitmap ack", 197, 16 + 12 + 16, 16, 12, PacketCheck::Valid},
        {"loss list one byte short", 198, 16 + 12 + 15, 16, 12, PacketCheck::ShortForLengths},
        {"coded ack", 199, 16 + 8, 8, 0, PacketCheck::Valid},
        {"last loss list", 200, 16 + 8, 4, 4, PacketCheck::Valid},
        {"syn with its port list", 195, 16 + 6, 1440, 6, PacketCheck::Valid},
        {"syn short for its port list", 195, 16 + 5, 1440, 6, PacketCheck::ShortForLengths},
        {"syn-ack with no list", 196, 16, 1440, 0, PacketCheck::Valid},
        {"type 190", 190, 64, 0, 0, PacketCheck::UnknownType},
        {"type 201", 201, 64, 0, 0, PacketCheck::UnknownType},
        {"type 0", 0, 64, 0, 0, PacketCheck::UnknownType},
        {"type 255", 255, 64, 0, 0, PacketCheck::UnknownType},
    };
    for (const CheckCase& c : cases) {
        const std::vector<uint8_t> bytes = Utp3Datagram(c.type, c.length, c.c, c.d);
        EXPECT_EQ(Utp3::CheckDatagram(bytes.data(), bytes.size()), c.expected) << c.what;
        // The yes/no check must agree with the detailed one: true for Valid and false for the
        // other results.
        EXPECT_EQ(Utp3::IsUtp3Datagram(bytes.data(), bytes.size()), c.expected == PacketCheck::Valid) << c.what;
    }
}

TEST(Utp3PacketHeaderTest, EveryTypeByteOutsideTheKindsIsRefused) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // C and D stay 0 and the datagram is 1500 bytes long, so the type byte alone decides the
    // outcome.
    for (int type = 0; type < 256; ++type) {
        const std::vector<uint8_t> bytes = Utp3Datagram(uint8_t(type), 1500);
        const bool kind = type >= 191 && type <= 200;
        EXPECT_EQ(Utp3::IsUtp3Datagram(bytes.data(), bytes.size()), kind) << type;
    }
}

// Field values use distinct bytes, so a swapped or shifted byte shows up in the comparison.
TEST(Utp3PacketHeaderTest, LayoutIsLittleEndianAtTheFixedOffsets) {
    PacketHeader header;
    header.type = uint8_t(PktType::Ack);
    header.connectionId = 0xBEEF;
    header.sequence = 0x01020304;
    header.fieldC = 0x0506;
    header.fieldD = 0x0708;
    header.fieldE = 0x090A0B0C;
    uint8_t out[16];
    header.Write(out);
    // Type 194 is 0xC2 in byte 0 and byte 1 is 0. The connection id follows at 2, the sequence
    // number at 4, C at 8, D at 10 and E at 12, lowest byte first: 0xBEEF becomes EF BE.
    const uint8_t expected[16] = {0xC2, 0, 0xEF, 0xBE, 4, 3, 2, 1, 6, 5, 8, 7, 0x0C, 0x0B, 0x0A, 9};
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
    const PacketHeader back = PacketHeader::Read(out);
    EXPECT_EQ(back.sequence, 0x01020304u);
    EXPECT_EQ(back.fieldE, 0x090A0B0Cu);

    // The rate sample of a data packet lies over bytes 10 to 13.
    PacketHeader data;
    data.type = uint8_t(PktType::Data);
    data.fieldC = 100;
    // The sample shares its bytes with D and the lower half of E, so a data packet cannot carry
    // those fields as well. C ends at byte 9 and must come back unchanged as 100.
    data.setRateSample(0xA1B2C3D4);
    data.Write(out);
    const uint8_t sample[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, std::memcmp(out + 10, sample, 4));
    EXPECT_EQ(PacketHeader::Read(out).rateSample(), 0xA1B2C3D4u);
    EXPECT_EQ(PacketHeader::Read(out).fieldC, 100);
}

TEST(Utp3PacketHeaderTest, ResetIsTheFixedSixteenBytes) {
    uint8_t out[16];
    // Filling with 0xFF first makes a byte that WriteReset leaves untouched show up where 0 is
    // expected.
    std::memset(out, 0xFF, sizeof out);
    Utp3::WriteReset(0x1234, out);
    const uint8_t expected[16] = {0xC1, 0x00, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
    EXPECT_TRUE(Utp3::IsUtp3Datagram(out, 16));
}

TEST(Utp3PacketHeaderTest, SendLengthComesFromTheHeaderAlone) {
    struct Case {
        PktType type;
        uint16_t c, d;
        size_t length;
    };
    // Each length is 16 plus the fields that count for the type: loss list 16 + 30 + 48 = 94, SYN
    // 16 + 6 = 22 with C = 1440 ignored, fin 16 although both fields hold 99.
    const Case cases[] = {
        {PktType::Data, 1424, 0, 1440},     {PktType::Data, 0, 0, 16},
        {PktType::Fin, 99, 99, 16},         {PktType::Reset, 5, 5, 16},
        {PktType::Syn, 1440, 6, 22},        {PktType::SynAck, 1440, 0, 16},
        {PktType::Ack, 0, 48, 64},          {PktType::LossList, 30, 48, 94},
        {PktType::LossListEnd, 30, 0, 46},  {PktType::AckBitmap, 64, 48, 128},
    };
    for (const Case& c : cases) {
        PacketHeader header;
        header.type = uint8_t(c.type);
        header.fieldC = c.c;
        header.fieldD = c.d;
        EXPECT_EQ(Utp3::DatagramLength(header), c.length) << int(c.type);
        // What the sender writes passes the receiver's check.
        std::vector<uint8_t> bytes(c.length, 0);
        header.Write(bytes.data());
        EXPECT_TRUE(Utp3::IsUtp3Datagram(bytes.data(), bytes.size())) << int(c.type);
    }
}

TEST(Utp3PacketHeaderTest, RateRecordsReadAtMostFourWholeRecords) {
    std::vector<Utp3::RateRecord> written;
    for (uint32_t i = 0; i < 5; ++i) written.push_back({100 + i, i == 0 ? 0 : int32_t(-1 + int(i)), 7 * i});
    // Room for five records of 12 bytes, while the writer is expected to stop after four and
    // return 48.
    uint8_t block[60];
    ASSERT_EQ(Utp3::WriteRateRecords(written.data(), 5, block), 48u);
    // Gives the last 12 bytes known content, so at length 60 a fifth record's worth of input is
    // there and the limit of four is what stops the reader.
    for (size_t i = 48; i < 60; ++i) block[i] = uint8_t(i);
    struct Case {
        size_t length;
        size_t records;
    };
    // A partly present record is dropped: 47 / 12 gives 3 and 11 / 12 gives 0. Length 60 would
    // give 5 but is cut to 4, the size of the array being filled.
    for (Case c : {Case{60, 4}, Case{48, 4}, Case{47, 3}, Case{30, 2}, Case{12, 1}, Case{11, 0}, Case{0, 0}}) {
        Utp3::RateRecord read[Utp3::kMaxRateRecords] = {};
        ASSERT_EQ(Utp3::ReadRateRecords(block, c.length, read), c.records) << c.length;
        for (size_t i = 0; i < c.records; ++i) {
            EXPECT_EQ(read[i].sample, written[i].sample);
            EXPECT_EQ(read[i].rate, written[i].rate);
            EXPECT_EQ(read[i].count, written[i].count);
        }
    }
    // -1 survives as a signed rate.
    Utp3::RateRecord read[Utp3::kMaxRateRecords];
    Utp3::ReadRateRecords(block, 48, read);
    EXPECT_EQ(read[0].rate, 0);
    EXPECT_EQ(read[1].rate, 0);
    EXPECT_EQ(read[2].rate, 1);
}

// Two bytes per port, low byte first. No terminator is added, so a caller that wants one passes a
// 0 as the last port.
std::vector<uint8_t> PortBytes(std::initializer_list<uint16_t> ports) {
    std::vector<uint8_t> bytes;
    for (uint16_t port : ports) {
        bytes.push_back(uint8_t(port & 0xFF));
        bytes.push_back(uint8_t(port >> 8));
    }
    return bytes;
}

TEST(Utp3PacketHeaderTest, PeerPortListsTable) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Kept apart from bytes.size() because the decoder must obey the stated length even when
        // more bytes follow.
        size_t length;
        std::vector<uint16_t> ports;
        bool mismatch;
    };
    const std::vector<uint8_t> list = PortBytes({5000, 5001, 5002, 0});
    const Case cases[] = {
        {"whole list", list, 8, {5000, 5001, 5002}, false},
        {"stops at the stated length", list, 4, {5000, 5001}, false},
        {"odd length drops the last byte", list, 5, {5000, 5001}, false},
        {"length 1 is empty", list, 1, {}, false},
        {"length 0 is empty", list, 0, {}, false},
        {"stops at a 0 entry", PortBytes({5000, 0, 5002}), 6, {5000}, false},
        {"starts with another port", PortBytes({6000, 5000, 0}), 6, {}, true},
        {"only the terminator", PortBytes({0}), 2, {}, false},
    };
    for (const Case& c : cases) {
        const Utp3::PortListResult result = Utp3::DecodePeerPortList(c.bytes.data(), c.length, 5000);
        EXPECT_EQ(result.ports, c.ports) << c.what;
        EXPECT_EQ(result.mismatch, c.mismatch) << c.what;
    }
    // On a mismatch the port list comes back empty, yet the result still supplies the first port
    // and the total for the message. The total of 2 leaves out the terminator.
    const std::vector<uint8_t> other = PortBytes({6000, 6001, 0});
    const Utp3::PortListResult result = Utp3::DecodePeerPortList(other.data(), other.size(), 5000);
    EXPECT_EQ(Utp3::PortMismatchText(5000, result),
              "Peer port 5000 doesn't match first of extra ports=6000 (total=2), possibly behind NAT, multiport mode "
              "off");
}

// Three ports and a terminator take 8 bytes, so 16 + 8 = 24 is the smallest packet size that holds
// the list. At 23 the result is 0 and the buffer stays untouched; a shortened list is not sent.
TEST(Utp3PacketHeaderTest, LocalPortListFitsThePacketOrIsLeftOut) {
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    const std::vector<uint16_t> ports = {5000, 5001, 5002};
    ASSERT_EQ(Utp3::EncodeLocalPortList(ports, 1440, out), 8u);
    const Utp3::PortListResult back = Utp3::DecodePeerPortList(out, 8, 5000);
    EXPECT_EQ(back.ports, ports);
    EXPECT_EQ(Utp3::EncodeLocalPortList(ports, 24, out), 8u);
    // The earlier calls wrote into the buffer, so it is refilled before checking that nothing is
    // written.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Utp3::EncodeLocalPortList(ports, 23, out), 0u);
    EXPECT_EQ(out[0], 0xEE);
}

// Negotiation takes the smaller side and rounds down: min(1500, 1452) = 1452 becomes 90 * 16 =
// 1440. Large input is capped at 0xFFF0, the highest multiple of 16 that fits 16 bits.
// PacketSizeFromDatagram takes off 28 or 48 bytes without rounding, and gives 0 for 20 instead of
// wrapping.
TEST(Utp3PacketHeaderTest, PacketSizesAreMultiplesOfSixteen) {
    EXPECT_EQ(Utp3::NegotiatePacketSize(1500, 1452), 1440);
    EXPECT_EQ(Utp3::NegotiatePacketSize(1452, 1500), 1440);
    EXPECT_EQ(Utp3::NegotiatePacketSize(1472, 1472), 1472);
    EXPECT_EQ(Utp3::RoundPacketSize(1452), 1440);
    EXPECT_EQ(Utp3::RoundPacketSize(1472), 1472);
    EXPECT_EQ(Utp3::RoundPacketSize(15), 0);
    EXPECT_EQ(Utp3::RoundPacketSize(100000), 0xFFF0);
    EXPECT_EQ(Utp3::PacketSizeFromDatagram(1500, false), 1472);
    EXPECT_EQ(Utp3::PacketSizeFromDatagram(1500, true), 1452);
    EXPECT_EQ(Utp3::PacketSizeFromDatagram(20, false), 0);
}

TEST(Utp3PacketHeaderTest, SequenceNumbersCompareAcrossTheWrap) {
    struct Case {
        uint32_t a, b;
        bool after;
    };
    // Order follows the distance modulo 2^32: 5 lies 11 steps after 0xFFFFFFFA, so it is later
    // although smaller. A distance of exactly 2^31, as from 1 to 0x80000001, counts as not after.
    const Case cases[] = {
        {1, 0, true},          {0, 1, false},          {0, 0xFFFFFFFFu, true}, {0xFFFFFFFFu, 0, false},
        {5, 0xFFFFFFFAu, true}, {1000, 999, true},      {7, 7, false},          {0x80000001u, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utp3::SeqAfter(c.a, c.b), c.after) << c.a << " " << c.b;
        if (c.a != c.b) {
            // SeqBefore must mirror SeqAfter with the arguments swapped.
            EXPECT_EQ(Utp3::SeqBefore(c.b, c.a), c.after) << c.a << " " << c.b;
        }
    }
}

}  // namespace
