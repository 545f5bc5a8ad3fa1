/*
 * Pins the byte-order loads and stores twice: by static_assert during compilation, and by tests at
 * run time. The run-time table goes through Load and Store, which pick the fixed-width call from a
 * case's width and byte order, so both directions are checked against the same bytes and value.
 * Guard bytes around the target show whether a store strays outside its width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include "util/codec/ByteOrder.h"

namespace {

// Constant evaluation takes the byte loop; it must agree with the run-time path.
constexpr std::array<uint8_t, 8> kOrdered = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static_assert(ByteOrder::LoadBE16(kOrdered.data()) == 0x0102);
static_assert(ByteOrder::LoadBE32(kOrdered.data()) == 0x01020304);
static_assert(ByteOrder::LoadBE64(kOrdered.data()) == 0x0102030405060708);
static_assert(ByteOrder::LoadLE16(kOrdered.data()) == 0x0201);
static_assert(ByteOrder::LoadLE32(kOrdered.data()) == 0x04030201);
static_assert(ByteOrder::LoadLE64(kOrdered.data()) == 0x0807060504030201);
static_assert(ByteOrder::LoadLE(kOrdered.data(), 3) == 0x030201);
// The lambda gives the stores a local array to write during constant evaluation. Both halves store
// the same number, so the big-endian half must mirror the little-endian one.
static_assert([] {
    std::array<uint8_t, 8> out{};
    ByteOrder::StoreBE32(out.data(), 0x0A0B0C0D);
    ByteOrder::StoreLE32(out.data() + 4, 0x0A0B0C0D);
    return out == std::array<uint8_t, 8>{0x0A, 0x0B, 0x0C, 0x0D, 0x0D, 0x0C, 0x0B, 0x0A};
}());

// width must be 2, 4 or 8 and match the length of bytes, which is in memory order; Load and Store
// treat another width as 8.
struct FixedCase {
    const char* name;
    size_t width;
    bool bigEndian;
    uint64_t value;
    std::vector<uint8_t> bytes;
};

// The result widens to uint64_t, so a sign-extended 0x8001 would come back as 0xFFFFFFFFFFFF8001
// and fail against the table.
uint64_t Load(const FixedCase& c, const uint8_t* p) {
    switch (c.width) {
        case 2: return c.bigEndian ? ByteOrder::LoadBE16(p) : ByteOrder::LoadLE16(p);
        case 4: return c.bigEndian ? ByteOrder::LoadBE32(p) : ByteOrder::LoadLE32(p);
        default: return c.bigEndian ? ByteOrder::LoadBE64(p) : ByteOrder::LoadLE64(p);
    }
}

void Store(const FixedCase& c, uint8_t* p) {
    switch (c.width) {
        case 2:
            c.bigEndian ? ByteOrder::StoreBE16(p, uint16_t(c.value)) : ByteOrder::StoreLE16(p, uint16_t(c.value));
            break;
        case 4:
            c.bigEndian ? ByteOrder::StoreBE32(p, uint32_t(c.value)) : ByteOrder::StoreLE32(p, uint32_t(c.value));
            break;
        default: c.bigEndian ? ByteOrder::StoreBE64(p, c.value) : ByteOrder::StoreLE64(p, c.value);
    }
}

// Each case is read and written at every offset of an 8-aligned buffer, so
// unaligned addresses are covered; the bytes either side stay untouched.
TEST(ByteOrder, FixedWidthsBothOrders) {
    const FixedCase cases[] = {
        {"be16", 2, true, 0x1234, {0x12, 0x34}},
        {"le16", 2, false, 0x1234, {0x34, 0x12}},
        {"be16 top bit", 2, true, 0x8001, {0x80, 0x01}},
        {"be32", 4, true, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {"le32", 4, false, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {"be32 all ones", 4, true, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"le32 top bit", 4, false, 0x80000000, {0x00, 0x00, 0x00, 0x80}},
        {"be64", 8, true, 0x0123456789ABCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"le64", 8, false, 0x0123456789ABCDEF, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {"le64 zero", 8, false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"be64 top bit", 8, true, 0x8000000000000001, {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    constexpr uint8_t kGuard = 0xA5;
    for (const FixedCase& c : cases) {
        ASSERT_EQ(c.bytes.size(), c.width) << c.name;
        for (size_t offset = 0; offset < 8; ++offset) {
            // With the base aligned to 8, offset + 1 runs through the misaligned positions 1 to 7
            // and then 8, the aligned case. The furthest byte looked at is 7 + 1 + 8 = 16, inside
            // the 24.
            alignas(8) uint8_t buffer[24];
            std::fill(std::begin(buffer), std::end(buffer), kGuard);
            std::copy(c.bytes.begin(), c.bytes.end(), buffer + offset + 1);
            EXPECT_EQ(Load(c, buffer + offset + 1), c.value) << c.name << " load at " << offset + 1;

            // Refilled because the load step left the expected bytes in place; without this a
            // store that wrote nothing would pass.
            std::fill(std::begin(buffer), std::end(buffer), kGuard);
            Store(c, buffer + offset + 1);
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer + offset + 1))
                << c.name << " store at " << offset + 1;
            EXPECT_EQ(buffer[offset], kGuard) << c.name;
            EXPECT_EQ(buffer[offset + 1 + c.width], kGuard) << c.name;
        }
    }
}

// The variable widths the entry records use: 0 to 8 bytes, high bits dropped
// on store, nothing written or read past the width.
TEST(ByteOrder, VariableWidthLittleEndian) {
    constexpr uint64_t kValue = 0x8877665544332211;
    for (size_t width = 0; width <= 8; ++width) {
        // Ten bytes leave one guard on each side of the widest value.
        uint8_t out[10];
        std::fill(std::begin(out), std::end(out), 0xEE);
        ByteOrder::StoreLE(out + 1, kValue, width);
        for (size_t i = 0; i < width; ++i) EXPECT_EQ(out[1 + i], uint8_t(0x11 * (i + 1))) << width;
        EXPECT_EQ(out[0], 0xEE) << width;
        EXPECT_EQ(out[1 + width], 0xEE) << width;
        // Width 8 is set apart because shifting a 64-bit value by 64 is undefined. For width 3 the
        // mask is 0xFFFFFF and the expected load 0x332211; for width 0 both are 0.
        const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
        EXPECT_EQ(ByteOrder::LoadLE(out + 1, width), kValue & mask) << width;
    }
    // The fixed forms read what the variable form wrote.
    uint8_t both[8];
    ByteOrder::StoreLE(both, kValue, 8);
    EXPECT_EQ(ByteOrder::LoadLE64(both), kValue);
    EXPECT_EQ(ByteOrder::LoadLE32(both), uint32_t(kValue));
}

}  // namespace
