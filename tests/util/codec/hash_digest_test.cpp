/*
 * Checks a digest holder that takes 20 or 32 bytes and works out its length from the content. That
 * makes zero bytes significant: a run of zeros at the front can read as no digest, and one at the
 * tail of a long digest can read as 20 bytes. Set and Assign both refuse a 16-byte value, but
 * leave different states behind.
 */
#include <gtest/gtest.h>

#include "util/memory/ByteVector.h"
#include "util/codec/HashDigest.h"

namespace {

ByteVector DigestBytes(size_t n, uint8_t first, uint8_t fill = 0x11) {
    ByteVector v(n, fill);
    if (n) v[0] = first;
    return v;
}

TEST(HashDigest, LengthFollowsContent) {
    HashDigest d;
    EXPECT_EQ(d.GetSize(), 0u);
    EXPECT_TRUE(d.IsEmpty());

    const ByteVector sha1 = DigestBytes(20, 0xAB);
    EXPECT_TRUE(d.Set(sha1.data(), sha1.size()));
    EXPECT_EQ(d.GetSize(), 20u);
    EXPECT_EQ(d.ToByteVector(), sha1);

    const ByteVector sha256 = DigestBytes(32, 0xCD);
    EXPECT_TRUE(d.Set(sha256.data(), sha256.size()));
    EXPECT_EQ(d.GetSize(), 32u);
    EXPECT_EQ(d.ToByteVector(), sha256);

    // A refused Set clears the digest it held; a refused Assign, tested below, keeps it.
    EXPECT_FALSE(d.Set(sha256.data(), 16));
    EXPECT_EQ(d.GetSize(), 0u);
}

TEST(HashDigest, RepresentationQuirks) {
    ByteVector leadingZeros = DigestBytes(20, 0, 0);
    // Byte 10 is non-zero and the digest still counts as empty, so emptiness rests on the leading
    // bytes.
    leadingZeros[10] = 1;
    EXPECT_TRUE(HashDigest(leadingZeros).IsEmpty());

    ByteVector trailingZeros = DigestBytes(32, 5);
    // Bytes 20 to 23 stay 0x11, yet the length drops to 20: zeros in the last eight are enough.
    for (size_t i = 24; i < 32; ++i) trailingZeros[i] = 0;
    EXPECT_EQ(HashDigest(trailingZeros).GetSize(), 20u);
}

TEST(HashDigest, AssignRules) {
    HashDigest d(DigestBytes(20, 7));
    EXPECT_TRUE(d.Assign(ByteVector(20, uint8_t{0})));
    EXPECT_EQ(d.GetSize(), 0u);

    d.Assign(DigestBytes(20, 7));
    EXPECT_FALSE(d.Assign(DigestBytes(16, 9)));
    EXPECT_EQ(d.ToByteVector(), DigestBytes(20, 7));
    EXPECT_TRUE(d.Assign(ByteVector()));
    EXPECT_TRUE(d.IsEmpty());
}

// Taking a peer's or a store's bytes: only the two digest lengths or none,
// all zeros meaning none, and the same bytes back.
TEST(HashDigest, FromBytesByLength) {
    const struct {
        size_t length;
        uint8_t first;
        bool taken;
        size_t back;  // bytes ToByteVector gives
    } rows[] = {
        {0, 0, true, 0},   {1, 9, false, 0},  {19, 9, false, 0}, {20, 9, true, 20}, {21, 9, false, 0},
        {31, 9, false, 0}, {32, 9, true, 32}, {33, 9, false, 0}, {20, 0, true, 0},  {32, 0, true, 0},
    };
    for (const auto& r : rows) {
        // A first of 0 selects an all-zero vector, since DigestBytes would leave 0x11 in the
        // remaining bytes.
        const ByteVector bytes = r.first ? DigestBytes(r.length, r.first) : ByteVector(r.length, uint8_t{0});
        HashDigest d;
        EXPECT_EQ(d.Assign(bytes), r.taken) << r.length;
        EXPECT_EQ(d.IsEmpty(), r.back == 0) << r.length;
        const ByteVector out = d.ToByteVector();
        EXPECT_EQ(out.size(), r.back) << r.length;
        // An all-zero input comes back as an empty vector, so it cannot be compared with bytes.
        if (r.back) {
            EXPECT_EQ(out, bytes) << r.length;
        }
    }
}

TEST(HashDigest, ZeroFormsAndEquality) {
    HashDigest none;
    EXPECT_TRUE(none.ToByteVector().empty());
    EXPECT_EQ(none.ToByteVectorOrZero(), ByteVector(20, uint8_t{0}));
    EXPECT_TRUE(none.GetRef().IsEmpty());
    EXPECT_TRUE(none.GetRef().ToByteVector().empty());

    ByteVector long32 = DigestBytes(32, 3);
    ByteVector short20(long32.begin(), long32.begin() + 20);
    // The two share their first 20 bytes, so equality must look beyond them.
    EXPECT_NE(HashDigest(long32), HashDigest(short20));
    EXPECT_EQ(HashDigest(short20), HashDigest(short20));
    EXPECT_EQ(HashDigest(short20).GetRef().ToByteVector(), short20);
}

}  // namespace
