#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "net/utp3/BitArrays.h"

namespace {

void BloomAdd(std::vector<uint8_t>& filter, uint32_t key) {
    uint64_t positions[Utp3::BloomFilterView::kProbes];
    Utp3::BloomFilterView::Positions(key, filter.size() * 8, positions);
    for (uint64_t position : positions) Utp3::SetBit(filter.data(), position);
}

std::vector<uint32_t> BloomMembers(const Utp3::BloomFilterView& view) {
    std::vector<uint32_t> keys;
    for (uint32_t key : view) keys.push_back(key);
    return keys;
}

TEST(Utp3BitArraysTest, HighestBitTable) {
    struct Case {
        uint64_t value;
        int bit;
    };
    for (Case c : {Case{0, -1}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{0x8000000000000000ull, 63},
                   Case{~uint64_t(0), 63}, Case{0x10000, 16}}) {
        EXPECT_EQ(Utp3::HighestBit(c.value), c.bit) << c.value;
    }
}

TEST(Utp3BitArraysTest, ProbesAreFourXorshiftStepsWithinTheFilter) {
    // Key 1 by hand: the 32-bit xorshift states 270369, 67634689, 2647435461.
    uint64_t positions[4];
    Utp3::BloomFilterView::Positions(1, uint64_t(1) << 40, positions);
    EXPECT_EQ(positions[0], 270369u);
    EXPECT_EQ(positions[1], 67634689u);
    EXPECT_EQ(positions[2], 2647435461u);
    Utp3::BloomFilterView::Positions(1, 1000, positions);
    EXPECT_EQ(positions[0], 270369u % 1000);
    EXPECT_EQ(positions[2], 2647435461u % 1000);
    for (uint64_t p : positions) EXPECT_LT(p, 1000u);
    Utp3::BloomFilterView::Positions(0, 64, positions);
    for (uint64_t p : positions) EXPECT_EQ(p, 0u);
}

TEST(Utp3BitArraysTest, KeyZeroIsPresentExactlyWhenBitZeroIsSet) {
    std::vector<uint8_t> filter(8, 0);
    const Utp3::BloomFilterView view(filter.data(), filter.size(), 100);
    EXPECT_FALSE(view.Contains(0));
    EXPECT_TRUE(view.begin() == view.end());
    filter[0] = 1;
    EXPECT_TRUE(view.Contains(0));
    EXPECT_EQ(*view.begin(), 0u);
}

TEST(Utp3BitArraysTest, MembersAreTheAddedKeysAndTheFalsePositives) {
    std::vector<uint8_t> filter(64, 0);
    const std::vector<uint32_t> added = {3, 17, 200, 511, 999};
    for (uint32_t key : added) BloomAdd(filter, key);
    const Utp3::BloomFilterView view(filter.data(), filter.size(), 1000);
    for (uint32_t key : added) EXPECT_TRUE(view.Contains(key)) << key;
    // The iteration agrees with Contains for every key of the range.
    std::vector<uint32_t> expected;
    for (uint32_t key = 0; key < 1000; ++key) {
        if (view.Contains(key)) expected.push_back(key);
    }
    EXPECT_EQ(BloomMembers(view), expected);
    EXPECT_LT(expected.size(), 100u);
    // A key range that ends before a member stops there.
    const Utp3::BloomFilterView shorter(filter.data(), filter.size(), 200);
    for (uint32_t key : shorter) EXPECT_LT(key, 200u);
    // A full filter holds every key; an empty buffer none.
    std::vector<uint8_t> full(16, 0xFF);
    const Utp3::BloomFilterView all(full.data(), full.size(), 50);
    EXPECT_EQ(BloomMembers(all).size(), 50u);
    const Utp3::BloomFilterView none(nullptr, 0, 50);
    EXPECT_FALSE(none.Contains(0));
    EXPECT_TRUE(none.begin() == none.end());
}

TEST(Utp3BitArraysTest, StatesStartAsTheReadersAndWritersExpect) {
    uint8_t buffer[32];
    std::memset(buffer, 0xAA, sizeof buffer);
    const Utp3::RunLengthReaderState reader(buffer, sizeof buffer);
    EXPECT_EQ(buffer[5], 0xAA);
    EXPECT_EQ(reader.positions[0], ~uint64_t(0));
    const Utp3::WordCursor cursor(buffer, sizeof buffer);
    EXPECT_EQ(cursor.cursor, buffer);
    EXPECT_EQ(buffer[5], 0xAA);
    const Utp3::RunLengthWriterState writer(buffer, sizeof buffer);
    for (uint8_t byte : buffer) EXPECT_EQ(byte, 0);
    EXPECT_EQ(writer.lastBit, 0u);
    EXPECT_EQ(writer.byteIndex, ~uint64_t(0));
    EXPECT_EQ(int64_t(writer.groupOffset), -2);
}

}  // namespace
