#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/archive/GzipBody.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes RawDeflateBytes(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, data.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct GzipParts {
    uint8_t flags = 0;
    Bytes extra;          // FEXTRA payload
    std::string name;     // FNAME (NUL added)
    std::string comment;  // FCOMMENT (NUL added)
};

// A gzip member of `data`; the trailer can be overridden.
Bytes MakeGzip(const std::string& data, const GzipParts& parts = {}, const uint32_t* crc = nullptr,
               const uint32_t* size = nullptr) {
    Bytes b = {0x1F, 0x8B, 0x08, parts.flags, 0, 0, 0, 0, 0, 3};
    if (parts.flags & 0x04) {
        b.push_back(static_cast<uint8_t>(parts.extra.size()));
        b.push_back(static_cast<uint8_t>(parts.extra.size() >> 8));
        b.insert(b.end(), parts.extra.begin(), parts.extra.end());
    }
    if (parts.flags & 0x08) b.insert(b.end(), parts.name.c_str(), parts.name.c_str() + parts.name.size() + 1);
    if (parts.flags & 0x10) {
        b.insert(b.end(), parts.comment.c_str(), parts.comment.c_str() + parts.comment.size() + 1);
    }
    if (parts.flags & 0x02) b.insert(b.end(), {0xAB, 0xCD});
    const Bytes deflated = RawDeflateBytes(data);
    b.insert(b.end(), deflated.begin(), deflated.end());
    PutLe32(b, crc ? *crc : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                          static_cast<uInt>(data.size()))));
    PutLe32(b, size ? *size : static_cast<uint32_t>(data.size()));
    return b;
}

// The inflated text, or "<null>".
std::string Inflate(const Bytes& body) {
    size_t n = 12345;
    uint8_t* out = Gunzip(body.data(), body.size(), &n);
    if (!out) {
        EXPECT_EQ(n, 0u);
        return "<null>";
    }
    EXPECT_EQ(out[n], 0) << "NUL after the body";
    std::string s(reinterpret_cast<char*>(out), n);
    std::free(out);
    return s;
}

const std::string kText = "The quick brown fox jumps over the lazy dog. The quick brown fox jumps again.";

TEST(Gunzip, InflatesWithEveryOptionalHeaderField) {
    const GzipParts cases[] = {
        {},
        {0x04, {1, 2, 3, 4, 5}, "", ""},
        {0x08, {}, "file.txt", ""},
        {0x10, {}, "", "a comment"},
        {0x02, {}, "", ""},
        {0x1E, {9, 9}, "n", "c"},
    };
    for (const GzipParts& parts : cases) {
        EXPECT_EQ(Inflate(MakeGzip(kText, parts)), kText) << int(parts.flags);
    }
    EXPECT_EQ(Inflate(MakeGzip("")), "");
}

TEST(Gunzip, MalformedBodiesGiveNull) {
    const Bytes good = MakeGzip(kText);
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    const uint32_t badCrc = 0x12345678, smaller = static_cast<uint32_t>(kText.size() - 1),
                   larger = static_cast<uint32_t>(kText.size() + 1);
    Bytes trailingGarbage = good;
    trailingGarbage.insert(trailingGarbage.end() - 8, {0x00, 0x01});
    Bytes truncated = good;
    truncated.erase(truncated.end() - 12, truncated.end() - 8);  // deflate data cut short
    Bytes nameWithoutNul = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
    nameWithoutNul.insert(nameWithoutNul.end(), 20, 'a');
    Bytes extraPastEnd = {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 3, 0xFF, 0x00};
    extraPastEnd.insert(extraPastEnd.end(), 30, 0);
    Bytes nothingAfterHeader = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'a', 0};
    nothingAfterHeader.insert(nothingAfterHeader.end(), 8, 0);  // only a trailer

    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"17 bytes", Bytes(good.begin(), good.begin() + 17)},
        {"magic", with(0, 0x1E)},
        {"magic 2", with(1, 0x8C)},
        {"method", with(2, 0x07)},
        {"name without NUL", nameWithoutNul},
        {"extra past the end", extraPastEnd},
        {"no deflate data", nothingAfterHeader},
        {"truncated deflate data", truncated},
        {"bytes after the deflate data", trailingGarbage},
        {"corrupt deflate data", with(12, good[12] ^ 0x55)},
        {"wrong CRC", MakeGzip(kText, {}, &badCrc)},
        {"announced size too small", MakeGzip(kText, {}, nullptr, &smaller)},
        {"announced size too large", MakeGzip(kText, {}, nullptr, &larger)},
    };
    for (const auto& [what, body] : cases) EXPECT_EQ(Inflate(body), "<null>") << what;
    EXPECT_EQ(Gunzip(nullptr, 100, nullptr), nullptr);
}

TEST(Gunzip, SizeLimitIsFiveMebibytes) {
    const std::string atLimit(kGunzipMaxSize, 'z');
    EXPECT_EQ(kGunzipMaxSize, 5242880u);
    EXPECT_EQ(Inflate(MakeGzip(atLimit)).size(), atLimit.size());
    EXPECT_EQ(Inflate(MakeGzip(atLimit + "z")), "<null>");
    const uint32_t topBit = 0x80000010u;
    EXPECT_EQ(Inflate(MakeGzip(kText, {}, nullptr, &topBit)), "<null>");
}

TEST(Gunzip, BombNeverInflatesPastTheAnnouncedSize) {
    // 16 MiB of zeros deflate to about 16 KiB; the trailer claims 1,000 bytes.
    const std::string bomb(16u << 20, '\0');
    const uint32_t claimed = 1000;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bomb.data()), claimed));
    EXPECT_EQ(Inflate(MakeGzip(bomb, {}, &crc, &claimed)), "<null>");
}

TEST(GzipPayload, PointsAtTheDeflateData) {
    const GzipParts parts{0x1E, {7, 7, 7}, "name", "comment"};
    const Bytes body = MakeGzip(kText, parts);
    const Bytes deflated = RawDeflateBytes(kText);
    size_t length = 0;
    uint32_t size = 0;
    const uint8_t* payload = GzipPayload(body.data(), body.size(), &length, &size);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload, body.data() + 10 + 2 + 3 + 5 + 8 + 2);
    EXPECT_EQ(Bytes(payload, payload + length), deflated);
    EXPECT_EQ(size, kText.size());

    // The header parse alone does not judge the trailer's size.
    const uint32_t huge = 0xFFFFFFFFu;
    const Bytes big = MakeGzip(kText, {}, nullptr, &huge);
    EXPECT_NE(GzipPayload(big.data(), big.size(), &length, &size), nullptr);
    EXPECT_EQ(size, huge);
    EXPECT_EQ(GzipPayload(body.data(), 17, &length, &size), nullptr);
}

}  // namespace
