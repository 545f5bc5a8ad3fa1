#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "util/memory/ByteVector.h"
#include "util/codec/RollingChecksum.h"

namespace {

TEST(RollingChecksum, KnownDigests) {
    EXPECT_EQ(RollingChecksum().Digest(), 0u);
    EXPECT_EQ(RollingChecksum("", 0).Digest(), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(RollingChecksum(&zero, 1).Digest(), 31u + 31u * 65536u);
    // Split updates equal one update: the offset term depends only on counts.
    const char* text = "hello rolling world";
    RollingChecksum split;
    split.Update(text, 5);
    split.Update(text + 5, std::strlen(text) - 5);
    EXPECT_EQ(split.Digest(), RollingChecksum(text, std::strlen(text)).Digest());
}

TEST(RollingChecksum, RotateMatchesFreshWindow) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(70000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t window : {1u, 16u, 4096u, 65537u}) {
        RollingChecksum rc(data.data(), window);
        for (size_t i = 0; i + window < data.size() && i < 2000; ++i) {
            rc.Rotate(data[i], data[i + window]);
            ASSERT_EQ(rc.Digest(), RollingChecksum(data.data() + i + 1, window).Digest())
                << "window " << window << " shift " << i + 1;
        }
    }
}

// Long runs are summed in blocks; byte-by-byte updates take the plain path.
// Lengths around the block size, all-0xFF bytes (largest sums) and a run long
// enough to wrap 32-bit sums must agree.
TEST(RollingChecksum, BlocksMatchByteByByte) {
    std::mt19937 rng(11);
    std::vector<uint8_t> random(5000), ones(size_t{17} << 20, 0xFF);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    struct Row {
        const std::vector<uint8_t>* data;
        size_t len;
    } rows[] = {{&random, 15}, {&random, 16}, {&random, 17}, {&random, 33}, {&random, 4999},
                {&ones, 16},   {&ones, 4096}, {&ones, ones.size()}};
    for (const Row& r : rows) {
        RollingChecksum bytewise;
        for (size_t i = 0; i < r.len; ++i) bytewise.Update(r.data->data() + i, 1);
        EXPECT_EQ(RollingChecksum(r.data->data(), r.len).Digest(), bytewise.Digest()) << r.len;
    }
}

TEST(BE32, NetworkOrder) {
    BE32 v(0x01020304u);
    EXPECT_EQ(std::memcmp(v.Bytes(), "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(static_cast<uint32_t>(v), 0x01020304u);
    EXPECT_FALSE(v.IsZero());
    BE32 w;
    EXPECT_TRUE(w.IsZero());
    w = v;
    EXPECT_EQ(static_cast<uint32_t>(w), 0x01020304u);
}

}  // namespace
