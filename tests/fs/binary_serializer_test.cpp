#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/util/BinarySerializer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithHeader(const Bytes& fields) {
    Bytes b(5 + fields.size());
    const uint8_t header[5] = {'1', 'S', 'F', 'E', 0};
    for (size_t i = 0; i < 5; ++i) b[i] = header[i];
    for (size_t i = 0; i < fields.size(); ++i) b[5 + i] = fields[i];
    return b;
}

TEST(BinarySerializer, OpenRejectsForeignData) {
    BinarySerializerReader r;
    EXPECT_FALSE(r.Open(nullptr, 10));
    const Bytes header = WithHeader({});
    EXPECT_FALSE(r.Open(header.data(), header.size()));  // a header alone is never valid
    Bytes badFormat = WithHeader({2, 1, 0});
    badFormat[4] = 1;
    EXPECT_FALSE(r.Open(badFormat.data(), badFormat.size()));
    Bytes badMagic = WithHeader({2, 1, 0});
    badMagic[0] = '2';
    EXPECT_FALSE(r.Open(badMagic.data(), badMagic.size()));
}

TEST(BinarySerializer, TypeByteWithoutKeyEnds) {
    const Bytes b = WithHeader({0});
    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(b.data(), b.size()));
    uint8_t key = 0xAA;
    EXPECT_FALSE(r.ParseNext(&key));
    EXPECT_EQ(key, 0xAA);
}

TEST(BinarySerializer, ReadsSixtyFourBitField) {
    const Bytes b = WithHeader({5, 7, 1, 0, 0, 0, 0, 0, 0, 0});
    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(b.data(), b.size()));
    uint8_t key = 0;
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 7);
    EXPECT_EQ(r.GetInt64(), 1u);
    EXPECT_FALSE(r.ParseNext(&key));
}

// Every field cut short, at every byte, is refused without reading past the end.
TEST(BinarySerializer, RejectsTruncatedInput) {
    const std::vector<Bytes> fields = {
        {1, 3, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'},
        {2, 1, 9},
        {3, 1, 9, 8},
        {4, 1, 9, 8, 7, 6},
        {5, 1, 1, 2, 3, 4, 5, 6, 7, 8},
    };
    for (const Bytes& f : fields) {
        for (size_t cut = 1; cut < f.size(); ++cut) {
            const Bytes full = WithHeader(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)));
            // Copy into an exact-size heap block so a sanitizer sees any overread.
            std::vector<uint8_t> exact(full);
            BinarySerializerReader r;
            ASSERT_TRUE(r.Open(exact.data(), exact.size()));
            uint8_t key = 0;
            EXPECT_FALSE(r.ParseNext(&key)) << int(f[0]) << " cut at " << cut;
        }
    }
    // A chunk claiming more than is left.
    const Bytes huge = WithHeader({1, 3, 0xFF, 0xFF, 0xFF, 0xFF, 'x'});
    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(huge.data(), huge.size()));
    uint8_t key;
    EXPECT_FALSE(r.ParseNext(&key));
    const Bytes shortChunk = WithHeader({1, 3, 2, 0});
    ASSERT_TRUE(r.Open(shortChunk.data(), shortChunk.size()));
    EXPECT_FALSE(r.ParseNext(&key));
}

TEST(BinarySerializer, WriterBytes) {
    ByteVector buf;
    buf.Assign(std::string(100, 'z').data(), 100);
    BinarySerializerWriter w(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), WithHeader({}));
    w.WriteChunk(9, "abc");
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), WithHeader({1, 9, 3, 0, 0, 0, 'a', 'b', 'c'}));
    w.WriteInt16(2, 0x0102);
    w.WriteInt32(3, 0x01020304);
    EXPECT_EQ(Bytes(buf.begin() + 14, buf.end()), (Bytes{3, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
}

TEST(BinarySerializer, RoundTrip) {
    ByteVector nested;
    {
        BinarySerializerWriter inner(nested);
        inner.WriteInt32(1, 0xDEADBEEF);
        inner.WriteChunk(2, std::string("inner"));
    }
    ByteVector buf;
    BinarySerializerWriter w(buf);
    w.WriteInt8(1, 0xFE);
    w.WriteInt16(2, 0xBEEF);
    w.WriteInt32(3, 0x80000001u);
    w.WriteInt64(4, 0x0123456789ABCDEFull);
    w.WriteChunk(5, std::string("hello\0world", 11));
    w.WriteChunk(6, nested);
    w.WriteChunk(7, "", 0);
    const uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    w.WriteRaw(200, 8, raw, 8);  // unknown type: sized like the previous field (0 bytes)

    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(buf.data(), buf.size()));
    uint8_t key = 0;
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 1);
    EXPECT_EQ(r.GetInt8(), 0xFE);
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(r.GetInt16(), 0xBEEF);
    ASSERT_TRUE(r.ParseNext(&key));
    uint32_t v32 = 0;
    r.GetInt32(&v32);
    EXPECT_EQ(v32, 0x80000001u);
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(r.GetInt64(), 0x0123456789ABCDEFull);
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 5);
    EXPECT_EQ(r.GetString(), std::string("hello\0world", 11));
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 6);
    const ByteVector inner = r.GetBytes();
    EXPECT_TRUE(inner == nested);
    BinarySerializerReader nr;
    ASSERT_TRUE(nr.Open(r.Payload(), r.PayloadSize()));
    uint8_t nk = 0;
    ASSERT_TRUE(nr.ParseNext(&nk));
    EXPECT_EQ(nr.GetInt32(), 0xDEADBEEFu);
    ASSERT_TRUE(nr.ParseNext(&nk));
    EXPECT_EQ(nr.GetString(), "inner");
    EXPECT_FALSE(nr.ParseNext(&nk));
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 7);
    EXPECT_EQ(r.PayloadSize(), 0u);
    std::string s = "old";
    r.GetString(&s);
    EXPECT_EQ(s, "");
    ASSERT_TRUE(r.ParseNext(&key));  // the raw field: type 200, key 8, 0 bytes
    EXPECT_EQ(key, 8);
    EXPECT_EQ(r.Type(), 200);
    EXPECT_EQ(r.PayloadSize(), 0u);
    // The eight raw bytes now read as fields: 01 02 is a chunk whose size field is cut.
    EXPECT_FALSE(r.ParseNext(&key));
}

TEST(BinarySerializer, RawFieldTakesPreviousSize) {
    const Bytes b = WithHeader({4, 1, 1, 2, 3, 4, 9, 2, 5, 6, 7, 8});
    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(b.data(), b.size()));
    uint8_t key = 0;
    ASSERT_TRUE(r.ParseNext(&key));
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(key, 2);
    EXPECT_EQ(r.PayloadSize(), 4u);
    EXPECT_EQ(r.GetInt32(), 0x08070605u);
    EXPECT_FALSE(r.ParseNext(&key));
}

TEST(BinarySerializer, MismatchedAccessorStaysInPayload) {
    const Bytes b = WithHeader({2, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    BinarySerializerReader r;
    ASSERT_TRUE(r.Open(b.data(), b.size()));
    uint8_t key;
    ASSERT_TRUE(r.ParseNext(&key));
    EXPECT_EQ(r.GetInt64(), 0x7Fu);  // only the one payload byte
    char buf[4] = {};
    EXPECT_EQ(r.CopyPayload(buf, sizeof buf), 1u);
}

}  // namespace
