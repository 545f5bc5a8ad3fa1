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
