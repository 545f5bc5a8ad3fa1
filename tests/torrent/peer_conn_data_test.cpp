// Piece bitmaps as the peer wire carries them: bit i % 8 of byte i / 8,
// least significant first, with the last byte's unused high bits clear.

#include <gtest/gtest.h>

#include <vector>

#include "torrent/PeerConnData.h"

namespace peer_conn_data_test {

struct BitmapRow {
    uint64_t pieces;
    std::vector<uint8_t> received;
    std::vector<uint8_t> used;
    uint64_t count;
};

class PeerBitmapTest : public ::testing::TestWithParam<BitmapRow> {};

TEST_P(PeerBitmapTest, HighBitsOfTheLastByteAreClearedBeforeUse) {
    const BitmapRow& row = GetParam();
    ASSERT_EQ(PeerConnData::BitmapBytes(row.pieces), row.received.size());
    std::vector<uint8_t> bitmap = row.received;
    PeerConnData::ClearUnusedBits(bitmap.data(), row.pieces);
    EXPECT_EQ(bitmap, row.used);
    EXPECT_EQ(PeerConnData::CountBits(row.received.data(), row.pieces), row.count);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerBitmapTest,
    ::testing::Values(
        // 25 pieces: byte 3 holds only piece 24 (its bit 0).
        BitmapRow{25, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x01}, 25},
        BitmapRow{25, {0x01, 0x00, 0x00, 0xFE}, {0x01, 0x00, 0x00, 0x00}, 1},
        // A whole last byte keeps every bit.
        BitmapRow{16, {0x80, 0xFF}, {0x80, 0xFF}, 9},
        BitmapRow{3, {0xFD}, {0x05}, 2},
        BitmapRow{0, {}, {}, 0}));

}  // namespace peer_conn_data_test
