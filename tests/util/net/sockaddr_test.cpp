// The SockAddr record as far as the formatter and compact writers use it.
#include "util/net/SockAddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
const uint8_t kAlmostMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 10, 1, 2, 3};

std::vector<uint8_t> Compact(const SockAddr& a, bool withPort) {
    uint8_t out[SockAddr::kMaxCompactSize + 4];
    std::memset(out, 0xEE, sizeof(out));
    size_t n = SockAddr::ToCompact(a, out, withPort);
    EXPECT_LE(n, SockAddr::kMaxCompactSize);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its length";
    return std::vector<uint8_t>(out, out + n);
}

}  // namespace

TEST(SockAddr, FamilyValuesOfThePart) {
    EXPECT_EQ(SockAddr::kFamilyIPv4, 2);
    EXPECT_EQ(SockAddr::kFamilyIPv6, 30);
}

TEST(SockAddr, IPv4IsKeptMapped) {
    const SockAddr a = SockAddr::FromIPv4(0xC0A80102, 8080);
    EXPECT_EQ(a.family, SockAddr::kFamilyIPv4);
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(std::memcmp(a.addr, (const uint8_t[16]){0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2}, 16), 0);
    EXPECT_TRUE(a.IsIPv4());
    EXPECT_FALSE(a.IsIPv4Mapped());  // the family byte says IPv4
    EXPECT_EQ(a.GetIPv4(), 0xC0A80102u);
}

TEST(SockAddr, IsIPv4Mapped) {
    struct Case {
        const char* what;
        SockAddr a;
        bool mapped;
    } cases[] = {
        {"mapped IPv6", SockAddr::FromIPv6(kMapped, 1), true},
        {"loopback IPv6", SockAddr::FromIPv6(kLoopback6, 1), false},
        {"byte 9 not zero", SockAddr::FromIPv6(kAlmostMapped, 1), false},
        {"IPv4 family", SockAddr::FromIPv4(0x01020304, 1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a.IsIPv4Mapped(), c.mapped) << c.what;
}

TEST(SockAddr, ToIPv4Form) {
    SockAddr out;
    SockAddr::ToIPv4Form(&out, SockAddr::FromIPv6(kMapped, 4242));
    EXPECT_EQ(out.family, SockAddr::kFamilyIPv4);
    EXPECT_EQ(out.port, 4242);
    EXPECT_EQ(out.GetIPv4(), 0x0A010203u);
    EXPECT_EQ(out, SockAddr::FromIPv4(0x0A010203, 4242));

    const SockAddr v4 = SockAddr::FromIPv4(0x7F000001, 80);
    SockAddr::ToIPv4Form(&out, v4);
    EXPECT_EQ(out, v4);

    SockAddr::ToIPv4Form(&out, SockAddr::FromIPv6(kLoopback6, 80));
    EXPECT_EQ(out.family, SockAddr::kFamilyIPv4);
    EXPECT_EQ(out.port, 0);
    EXPECT_EQ(out.GetIPv4(), 0u);

    // In place.
    SockAddr inPlace = SockAddr::FromIPv6(kMapped, 7);
    SockAddr::ToIPv4Form(&inPlace, inPlace);
    EXPECT_EQ(inPlace, SockAddr::FromIPv4(0x0A010203, 7));
}

TEST(SockAddr, GetIPv4) {
    EXPECT_EQ(SockAddr::FromIPv6(kMapped, 0).GetIPv4(), 0x0A010203u);
    EXPECT_EQ(SockAddr::FromIPv6(kLoopback6, 0).GetIPv4(), 0u);
    EXPECT_EQ(SockAddr::FromIPv4(0xFFFFFFFF, 0).GetIPv4(), 0xFFFFFFFFu);
    EXPECT_EQ(SockAddr().GetIPv4(), 0u);
}

TEST(SockAddr, ToCompact) {
    const SockAddr v4 = SockAddr::FromIPv4(0xC0A80102, 0x1F90);
    EXPECT_EQ(Compact(v4, false), (std::vector<uint8_t>{192, 168, 1, 2}));
    EXPECT_EQ(Compact(v4, true), (std::vector<uint8_t>{192, 168, 1, 2, 0x1F, 0x90}));

    const SockAddr v6 = SockAddr::FromIPv6(kLoopback6, 0xABCD);
    std::vector<uint8_t> want(kLoopback6, kLoopback6 + 16);
    EXPECT_EQ(Compact(v6, false), want);
    want.push_back(0xAB);
    want.push_back(0xCD);
    EXPECT_EQ(Compact(v6, true), want);

    SockAddr tagged = v6;
    tagged.family = SockAddr::kFamilyTaggedIPv6;
    std::vector<uint8_t> wantTagged{SockAddr::kFamilyTaggedIPv6};
    wantTagged.insert(wantTagged.end(), kLoopback6, kLoopback6 + 16);
    EXPECT_EQ(Compact(tagged, false).size(), 17u);
    EXPECT_EQ(Compact(tagged, false), wantTagged);
    EXPECT_EQ(Compact(tagged, true).size(), 19u);

    SockAddr other = v6;
    other.family = 0;
    EXPECT_TRUE(Compact(other, true).empty());
}

TEST(SockAddr, FromIPv6KeepsScope) {
    const SockAddr a = SockAddr::FromIPv6(kLoopback6, 5, 3);
    EXPECT_EQ(a.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(a.scope, 3u);
    EXPECT_EQ(a.port, 5);
    EXPECT_FALSE(a == SockAddr::FromIPv6(kLoopback6, 5, 4));
}

TEST(SockAddr, LiteralsAndTheUnspecifiedAddress) {
    const struct {
        const char* host;
        bool parsed;
        uint8_t family;
        uint8_t addr[16];
    } rows[] = {
        {"10.1.2.3", true, SockAddr::kFamilyIPv4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}},
        {"::1", true, SockAddr::kFamilyIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"tracker.example", false, 0, {}},
        {"[::1]", false, 0, {}},
        {"10.1.2", false, 0, {}},
        {"", false, 0, {}},
    };
    for (const auto& r : rows) {
        SockAddr a;
        ASSERT_EQ(SockAddr::FromLiteral(r.host, 3000, &a), r.parsed) << r.host;
        if (!r.parsed) continue;
        EXPECT_EQ(a.family, r.family) << r.host;
        EXPECT_EQ(a.port, 3000) << r.host;
        EXPECT_EQ(std::memcmp(a.addr, r.addr, 16), 0) << r.host;
    }
    const SockAddr any4 = SockAddr::MakeAny(SockAddr::kFamilyIPv4);
    EXPECT_TRUE(any4 == SockAddr::FromIPv4(0, 0));
    const SockAddr any6 = SockAddr::MakeAny(SockAddr::kFamilyIPv6);
    EXPECT_EQ(any6.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(any6.port, 0);
    EXPECT_EQ(std::memcmp(any6.addr, (const uint8_t[16]){}, 16), 0);
    EXPECT_FALSE(any4 == any6);
}
