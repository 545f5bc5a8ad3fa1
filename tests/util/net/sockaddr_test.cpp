// Endpoint values: texts, compact forms, classes, order, masks and lists.
#include "util/net/SockAddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"
#include "support/ParsedAddress.h"

namespace {

using testsupport::ParsedAddress;

std::vector<uint8_t> SockAddrCompact(const SockAddr& a, bool withPort) {
    uint8_t out[SockAddr::kMaxCompactSize + 4];
    std::memset(out, 0xEE, sizeof(out));
    const size_t n = a.ToCompact(out, withPort);
    EXPECT_LE(n, SockAddr::kMaxCompactSize);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its length";
    return std::vector<uint8_t>(out, out + n);
}

SockAddr SockAddrInProc(uint8_t firstByte, uint16_t port) {
    SockAddr a;
    a.addr[0] = firstByte;
    a.addr[15] = 0x42;
    a.port = port;
    a.family = SockAddr::kFamilyInProc;
    return a;
}

}  // namespace

TEST(SockAddr, ParseTexts) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t family;
        uint16_t port;
        const char* withPort;  // ToTextWithPort of the result
    };
    const Case cases[] = {
        {"192.0.2.1:80", true, 2, 80, "192.0.2.1:80"},
        {"192.0.2.1", true, 2, 0, "192.0.2.1:0"},
        {"192.0.2.1:0", true, 2, 0, "192.0.2.1:0"},
        {"192.0.2.1:00080", true, 2, 80, "192.0.2.1:80"},
        // A bad port keeps the address but fails.
        {"192.0.2.1:", false, 2, 0, "192.0.2.1:0"},
        {"192.0.2.1:65536", false, 2, 0, "192.0.2.1:0"},
        {"192.0.2.1:+80", false, 2, 0, "192.0.2.1:0"},
        {"192.0.2.1:8 0", false, 2, 0, "192.0.2.1:0"},
        {"[::1]:443", true, 30, 443, "[::1]:443"},
        {"[::1]", true, 30, 0, "[::1]:0"},
        {"[::1]x", true, 30, 0, "[::1]:0"},
        {"[::1]:99999", false, 30, 0, "[::1]:0"},
        {"[::ffff:192.0.2.1]:80", true, 2, 80, "192.0.2.1:80"},
        {"[fe80::1%7]:80", true, 30, 80, "[fe80::1]:80"},
        {"::1:80", true, 30, 0, "[::0.1.0.128]:0"},  // the system text of 0:0:0:0:0:0:1:80
        {"2001:db8::1", true, 30, 0, "[2001:db8::1]:0"},
        {"::ffff:10.0.0.1", true, 2, 0, "10.0.0.1:0"},
        // Failures leave the wildcard.
        {"", false, 30, 0, "[::]:0"},
        {"[::1", false, 30, 0, "[::]:0"},
        {"[192.0.2.1]:80", false, 30, 0, "[::]:0"},
        {"peer.example:4000", false, 30, 0, "[::]:0"},
        {"peer.example", false, 30, 0, "[::]:0"},
        {"192.0.2", false, 30, 0, "[::]:0"},
        {"192.0.2.256", false, 30, 0, "[::]:0"},
        {"::g", false, 30, 0, "[::]:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool ok = !c.ok;
        const SockAddr a = SockAddr::Parse(c.text, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.scope, 0u);
        EXPECT_EQ(a.ToTextWithPort(), c.withPort);
    }
    // The counted text ends where its view ends.
    const std::string longer = "10.0.0.1:80junk";
    EXPECT_EQ(SockAddr::Parse(std::string_view(longer).substr(0, 11)), SockAddr::FromIPv4(0x0A000001, 80));
}

TEST(SockAddr, TextForms) {
    EXPECT_EQ(SockAddr::FromIPv4(0xC0000201, 3838).ToText(), "192.0.2.1");
    EXPECT_EQ(ParsedAddress("2001:DB8:0:0:0:0:1:0").ToText(), "2001:db8::1:0");
    EXPECT_EQ(SockAddr::FromIPv4(0xC0000201, 80).ToV4MappedV6().ToText(), "::ffff:192.0.2.1");
    EXPECT_EQ(SockAddrInProc(0xAB, 7).ToTextWithPort(), "[ab00::42]:7");
    EXPECT_EQ(SockAddr::MakeNone().ToTextWithPort(), "[::]:0");
}

TEST(SockAddr, ParsePort) {
    const struct {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"0", true, 0},      {"80", true, 80},   {"065535", true, 65535}, {"65536", false, 0},
        {"", false, 0},      {"-1", false, 0},   {"+1", false, 0},        {" 1", false, 0},
        {"1 ", false, 0},    {"0x10", false, 0}, {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(ParsePort(c.text, &ok), c.port) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(SockAddr, UnsetValueIsTheWildcard) {
    const SockAddr unset;
    EXPECT_EQ(unset, SockAddr::MakeAny(true));
    EXPECT_EQ(unset.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(SockAddr::MakeAny(false), SockAddr::FromIPv4(0, 0));
    const SockAddr none = SockAddr::MakeNone();
    EXPECT_EQ(none.family, SockAddr::kFamilyNone);
    EXPECT_EQ(std::memcmp(none.addr, unset.addr, 16), 0);
    EXPECT_FALSE(none == unset);

    EXPECT_EQ(SockAddr::WildcardFor(ParsedAddress("::1")), SockAddr::MakeAny(true));
    EXPECT_EQ(SockAddr::WildcardFor(ParsedAddress("10.0.0.1")), SockAddr::MakeAny(SockAddr::kIPv6Available));
}

TEST(SockAddr, Conversions) {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    const SockAddr fromBytes = SockAddr::FromBytes(mapped, 9);
    EXPECT_EQ(fromBytes, SockAddr::FromIPv4(0x0A010203, 9));

    const SockAddr dual = fromBytes.ToV4MappedV6();
    EXPECT_EQ(dual.family, SockAddr::kFamilyIPv6);
    EXPECT_TRUE(dual.IsV4Mapped());
    EXPECT_EQ(dual.port, 9);
    EXPECT_EQ(dual.ToIPv4(), fromBytes);
    EXPECT_FALSE(fromBytes.IsV4Mapped());  // family 2 is not "mapped IPv6"

    // Anything without an IPv4 view converts to the zero address, port 0.
    const SockAddr v6 = ParsedAddress("[2001:db8::a0b:c0d]:5");
    EXPECT_EQ(v6.ToIPv4(), SockAddr::FromIPv4(0, 0));
    EXPECT_EQ(v6.ToV4MappedV6(), SockAddr::FromIPv4(0, 0).ToV4MappedV6());
    EXPECT_EQ(v6.GetIPv4(), 0x0A0B0C0Du);  // the last four bytes all the same

    EXPECT_TRUE(v6.IsSameHost(ParsedAddress("[2001:db8::a0b:c0d]:6")));
    EXPECT_FALSE(fromBytes.IsSameHost(dual));  // families differ
}

TEST(SockAddr, NativeForms) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(3838);
    in6.sin6_scope_id = 4;
    in6.sin6_addr.s6_addr[0] = 0xFE;
    in6.sin6_addr.s6_addr[1] = 0x80;
    in6.sin6_addr.s6_addr[15] = 1;
    const SockAddr a = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&in6));
    EXPECT_EQ(a.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(a.port, 3838);
    EXPECT_EQ(a.scope, 4u);
    EXPECT_EQ(a.ToText(), "fe80::1");

    sockaddr_storage back{};
    ASSERT_EQ(a.ToNative(&back), sizeof(sockaddr_in6));
    EXPECT_EQ(std::memcmp(&back, &in6, sizeof(in6)), 0);

    const SockAddr v4 = SockAddr::FromIPv4(0x7F000001, 80);
    ASSERT_EQ(v4.ToNative(&back), sizeof(sockaddr_in));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&back);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 80);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&back)), v4);

    // A family no socket takes gives none, both ways.
    EXPECT_EQ(SockAddrInProc(1, 1).ToNative(&back), 0u);
    EXPECT_EQ(SockAddr::MakeNone().ToNative(&back), 0u);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&un)).family, SockAddr::kFamilyNone);
    EXPECT_EQ(SockAddr::FromNative(nullptr).family, SockAddr::kFamilyNone);
}

TEST(SockAddr, CompactForms) {
    const SockAddr v4 = SockAddr::FromIPv4(0xC0000201, 3838);
    EXPECT_EQ(SockAddrCompact(v4, false), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01}));
    EXPECT_EQ(SockAddrCompact(v4, true), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01, 0x0E, 0xFE}));

    const SockAddr v6 = ParsedAddress("[::1]:43981");
    std::vector<uint8_t> want(16, 0);
    want[15] = 1;
    EXPECT_EQ(SockAddrCompact(v6, false), want);
    want.insert(want.end(), {0xAB, 0xCD});
    EXPECT_EQ(SockAddrCompact(v6, true), want);
    // A dual-stack value keeps its sixteen bytes.
    EXPECT_EQ(SockAddrCompact(v4.ToV4MappedV6(), true).size(), 18u);

    const SockAddr inproc = SockAddrInProc(0x11, 0x0102);
    const std::vector<uint8_t> inprocForm = SockAddrCompact(inproc, true);
    ASSERT_EQ(inprocForm.size(), 19u);
    EXPECT_EQ(inprocForm[0], SockAddr::kFamilyInProc);
    EXPECT_EQ(inprocForm[1], 0x11);
    EXPECT_EQ(inprocForm[18], 0x02);
    EXPECT_EQ(SockAddrCompact(inproc, false).size(), 17u);
    EXPECT_TRUE(SockAddrCompact(SockAddr::MakeNone(), true).empty());

    ByteVector vec("ab");
    EXPECT_EQ(v4.AppendCompact(vec, true), 6u);
    EXPECT_EQ(inproc.AppendCompact(vec, false), 17u);
    EXPECT_EQ(SockAddr::MakeNone().AppendCompact(vec, true), 0u);
    ASSERT_EQ(vec.size(), 2u + 6u + 17u);
    EXPECT_EQ(vec[0], 'a');
    EXPECT_EQ(vec[2], 0xC0);
    EXPECT_EQ(vec[8], SockAddr::kFamilyInProc);

    // Every form reads back.
    for (const SockAddr& a : {v4, v6, inproc}) {
        for (bool withPort : {false, true}) {
            const std::vector<uint8_t> form = SockAddrCompact(a, withPort);
            bool ok = false;
            SockAddr back = SockAddr::FromCompact(form.data(), form.size(), &ok);
            EXPECT_TRUE(ok);
            SockAddr expected = a;
            if (!withPort) expected.port = 0;
            EXPECT_EQ(back, expected) << a.ToTextWithPort() << " " << withPort;
            back = SockAddr::FromCompact(form.data(), form.data() + form.size(), &ok);
            EXPECT_EQ(back, expected);
        }
    }
}

TEST(SockAddr, ReadingOddCompactLengths) {
    uint8_t bytes[20];
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
    for (size_t n : {1u, 2u, 3u, 5u, 7u, 15u, 20u}) {
        bool ok = true;
        const SockAddr a = SockAddr::FromCompact(bytes, n, &ok);
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(a.family, SockAddr::kFamilyNone) << n;
        EXPECT_EQ(a.port, 0) << n;
    }
    bool ok = false;
    EXPECT_EQ(SockAddr::FromCompact(bytes, size_t{0}, &ok).family, SockAddr::kFamilyNone);
    EXPECT_TRUE(ok);

    // Sixteen bytes of a mapped address stay family 30: the plain text shows
    // the mapping, the log form the dotted address.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
    const SockAddr a = SockAddr::FromCompact(mapped, 16, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a.family, SockAddr::kFamilyIPv6);
    EXPECT_EQ(a.ToText(), "::ffff:192.0.2.1");
    EXPECT_EQ(StrFormat("%a", &a), "192.0.2.1");
}

TEST(SockAddr, AddressClasses) {
    struct Case {
        SockAddr a;
        bool loopback, isPrivate, linkLocal, local;
    };
    const Case cases[] = {
        {ParsedAddress("127.0.0.1"), true, true, false, true},
        {ParsedAddress("127.0.0.2"), false, true, false, true},
        {ParsedAddress("10.200.0.1"), false, true, false, true},
        {ParsedAddress("172.16.0.1"), false, true, false, true},
        {ParsedAddress("172.31.255.255"), false, true, false, true},
        {ParsedAddress("172.32.0.1"), false, false, false, false},
        {ParsedAddress("192.168.1.1"), false, true, false, true},
        {ParsedAddress("192.169.1.1"), false, false, false, false},
        {ParsedAddress("169.254.9.9"), false, true, true, true},
        {ParsedAddress("8.8.8.8"), false, false, false, false},
        {ParsedAddress("127.0.0.1").ToV4MappedV6(), true, true, false, true},
        {ParsedAddress("169.254.9.9").ToV4MappedV6(), false, true, false, true},
        {ParsedAddress("::1"), true, true, false, true},
        {ParsedAddress("fe80::1"), false, true, true, true},
        {ParsedAddress("febf::1"), false, true, true, true},
        {ParsedAddress("fec0::1"), false, true, false, true},
        {ParsedAddress("fd00::1"), false, false, false, false},
        {ParsedAddress("2001:db8::1"), false, false, false, false},
        {SockAddrInProc(0xFE, 1), false, false, false, true},
        {SockAddr::MakeNone(), false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToText() + " family " + std::to_string(c.a.family));
        EXPECT_EQ(c.a.IsLoopback(), c.loopback);
        EXPECT_EQ(c.a.IsPrivate(), c.isPrivate);
        EXPECT_EQ(c.a.IsLinkLocal(), c.linkLocal);
        EXPECT_EQ(c.a.IsLocal(), c.local);
    }
}

TEST(SockAddr, IsSpecified) {
    EXPECT_FALSE(SockAddr::MakeAny(true).IsSpecified());
    EXPECT_FALSE(SockAddr::MakeAny(false).IsSpecified());
    EXPECT_FALSE(SockAddr::MakeNone().IsSpecified());
    EXPECT_TRUE(ParsedAddress("[::]:1").IsSpecified());
    EXPECT_TRUE(ParsedAddress("0.0.0.1").IsSpecified());
    EXPECT_TRUE(ParsedAddress("::2").IsSpecified());
    // Not IPv6: only the last four bytes count.
    SockAddr inproc = SockAddrInProc(0xFF, 0);
    inproc.addr[15] = 0;
    EXPECT_FALSE(inproc.IsSpecified());
}

TEST(SockAddr, OrderAndEquality) {
    SockAddr v4 = SockAddr::FromIPv4(0xFFFFFFFF, 65535);
    SockAddr inproc = SockAddrInProc(0, 0);
    SockAddr v6 = SockAddr::MakeAny(true);
    EXPECT_LT(SockAddr::Compare(v4, inproc), 0);
    EXPECT_LT(SockAddr::Compare(inproc, v6), 0);
    EXPECT_GT(SockAddr::Compare(v6, v4), 0);
    // Bytes compare unsigned, before the port.
    EXPECT_LT(SockAddr::Compare(ParsedAddress("10.0.0.1:9"), ParsedAddress("200.0.0.1:1")), 0);
    EXPECT_LT(SockAddr::Compare(ParsedAddress("10.0.0.1:1"), ParsedAddress("10.0.0.1:2")), 0);

    // The scope takes no part in order or equality.
    SockAddr scoped = ParsedAddress("[fe80::1]:5");
    SockAddr other = scoped;
    other.scope = 9;
    EXPECT_EQ(SockAddr::Compare(scoped, other), 0);
    EXPECT_EQ(scoped, other);
    other.port = 6;
    EXPECT_FALSE(scoped == other);

    const std::set<SockAddr> sorted{v6, inproc, v4, SockAddr::FromIPv4(1, 0)};
    std::vector<uint8_t> families;
    for (const SockAddr& a : sorted) families.push_back(a.family);
    EXPECT_EQ(families, (std::vector<uint8_t>{2, 2, 6, 30}));

    uint8_t a[16] = {};
    uint8_t b[16] = {};
    b[15] = 0x80;
    EXPECT_EQ(CompareAddressBytes(a, b), -1);
    EXPECT_EQ(CompareAddressBytes(b, a), 1);
    EXPECT_EQ(CompareAddressBytes(a, a), 0);
}

TEST(SockAddr, Masks) {
    const SockAddr v4 = ParsedAddress("192.168.37.5:80");
    for (int bad : {-1, 0, 33}) EXPECT_EQ(SockAddr::MaskFromPrefix(v4, bad).family, SockAddr::kFamilyNone) << bad;
    for (int bad : {0, 129}) EXPECT_EQ(SockAddr::MaskFromPrefix(ParsedAddress("::1"), bad).family, 0) << bad;

    const SockAddr m24 = SockAddr::MaskFromPrefix(v4, 24);
    EXPECT_EQ(m24, SockAddr::FromIPv4(0xFFFFFF00, 0));
    EXPECT_EQ(SockAddr::MaskFromPrefix(v4, 32), SockAddr::FullMask(v4));
    EXPECT_EQ(SockAddr::MaskFromPrefix(v4, 1).GetIPv4(), 0x80000000u);

    const SockAddr v6 = ParsedAddress("[2001:db8:1234::99]:7");
    EXPECT_EQ(SockAddr::MaskFromPrefix(v6, 64), ParsedAddress("ffff:ffff:ffff:ffff::"));
    EXPECT_EQ(SockAddr::MaskFromPrefix(v6, 12), ParsedAddress("fff0::"));
    EXPECT_EQ(SockAddr::MaskFromPrefix(v6, 128), SockAddr::FullMask(v6));

    EXPECT_EQ(SockAddr::NetworkOf(v4, 24), ParsedAddress("192.168.37.0"));
    EXPECT_EQ(SockAddr::NetworkOf(v6, 32), ParsedAddress("2001:db8::"));
    // Families that do not match leave the bytes; the port always goes.
    EXPECT_EQ(SockAddr::ApplyMask(SockAddr::MaskFromPrefix(v6, 8), v4), ParsedAddress("192.168.37.5"));

    const SockAddr net = SockAddr::NetworkOf(v4, 16);
    const SockAddr mask16 = SockAddr::MaskFromPrefix(v4, 16);
    EXPECT_TRUE(SockAddr::MatchesMasked(ParsedAddress("192.168.200.1"), net, mask16));
    EXPECT_FALSE(SockAddr::MatchesMasked(ParsedAddress("192.169.0.1"), net, mask16));
    EXPECT_FALSE(SockAddr::MatchesMasked(ParsedAddress("192.168.37.5").ToV4MappedV6(), net, mask16));
}

TEST(SockAddr, ContiguousMasks) {
    const struct {
        uint32_t mask;
        bool contiguous;
    } cases[] = {
        {0xFFFFFFFF, true}, {0xFFFFFFFE, true},  {0xFFFFFF00, true},  {0xC0000000, true},
        {0x80000000, false}, {0x00000000, false}, {0xFF00FF00, false}, {0x7FFFFFFF, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsContiguousMask(c.mask), c.contiguous) << std::hex << c.mask;
    EXPECT_TRUE(SameIPv4Network(0x0A000001, 0x0A0000FE, 0xFFFFFF00));
    EXPECT_FALSE(SameIPv4Network(0x0A000001, 0x0A000101, 0xFFFFFF00));
}

TEST(SockAddr, AddressLists) {
    const struct {
        const char* address;
        const char* list;
        bool in;
    } cases[] = {
        {"192.168.1.7", "", true},
        {"::1", "", true},
        {"192.168.1.7", "192.168.1.0/24", true},
        {"192.168.2.7", "192.168.1.0/24", false},
        {"192.168.1.7", "192.168.1.0/255.255.255.0", true},
        {"192.168.1.7", "192.168.1.0/255.0.255.0", false},  // not contiguous
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.7/32", false},
        {"192.168.1.7", "192.168.1.7/255.255.255.255", true},
        {"192.168.1.7", "0.0.0.0/0", false},
        {"192.168.1.7", "192.168.1.7/0", false},
        {"192.168.1.7", "192.168.1.7/", false},
        {"192.168.1.7", "10.0.0.1, 192.168.1.7", false},
        {"192.168.1.7", "10.0.0.1,192.168.1.7", true},
        {"192.168.1.7", "10.0.0.1,,192.0.0.0/8", true},
        {"192.168.1.7", "192.0.0.0/1", true},
        // IPv6 entries match exactly; a mask part is ignored.
        {"::1", "::1", true},
        {"::1", "::1/64", true},
        {"::2", "::1/64", false},
        {"::1", "127.0.0.1,::1", true},
        // IPv4 entries never match an IPv6 value, mapped ones included.
        {"::ffff:192.168.1.7", "192.168.1.7", false},
        {"192.168.1.7", "::ffff:192.168.1.7", false},
    };
    for (const auto& c : cases) {
        SockAddr a = ParsedAddress(c.address);
        if (std::string(c.address).rfind("::ffff:", 0) == 0) a = a.ToV4MappedV6();
        EXPECT_EQ(a.IsInAddressList(c.list), c.in) << c.address << " in \"" << c.list << "\"";
    }
    EXPECT_FALSE(SockAddrInProc(0, 0).IsInAddressList("::"));
}
