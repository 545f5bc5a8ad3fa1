#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "net/utp3/SockAddr.h"

using U3Addr = Utp3::SockAddr;

namespace {

U3Addr Ipv6Addr(const char* text, uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    U3Addr address;
    EXPECT_TRUE(Utp3::FromSystemAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6, address));
    return address;
}

TEST(Utp3SockAddrTest, Ipv4IsStoredInTheEngineForm) {
    const U3Addr address(0x7F000001, 5000);
    const uint8_t expected[16] = {0, 2, 0x13, 0x88, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(address.bytes, expected, 16));
    EXPECT_EQ(address.port(), 5000);
    EXPECT_EQ(address.ipv4(), 0x7F000001u);
    EXPECT_EQ(address.ToString(), "127.0.0.1:5000");
    const U3Addr zero(0, 0);
    EXPECT_EQ(zero.family(), U3Addr::kFamilyIpv4);
    EXPECT_EQ(zero.port(), 0);
}

TEST(Utp3SockAddrTest, EqualityTable) {
    const U3Addr a(0x7F000001, 5000);
    U3Addr otherPort = a;
    otherPort.SetPort(5001);
    const U3Addr otherHost(0x7F000002, 5000);
    U3Addr lengthByte = a;
    lengthByte.bytes[0] = 16;  // the length byte is never compared
    U3Addr tail = a;
    tail.bytes[20] = 9;  // nor the bytes behind an IPv4 address
    const U3Addr v6 = Ipv6Addr("::1", 5000);
    const U3Addr v6b = Ipv6Addr("::1", 5000);
    const U3Addr v6other = Ipv6Addr("::2", 5000);
    U3Addr none1;
    U3Addr none2;
    none2.bytes[5] = 1;
    struct Case {
        const char* what;
        const U3Addr& x;
        const U3Addr& y;
        bool equal;
    };
    const Case cases[] = {
        {"same", a, a, true},
        {"other port", a, otherPort, false},
        {"other host", a, otherHost, false},
        {"length byte", a, lengthByte, true},
        {"bytes behind IPv4", a, tail, true},
        {"IPv4 and IPv6 with equal ports", a, v6, false},
        {"IPv6 same", v6, v6b, true},
        {"IPv6 other", v6, v6other, false},
        {"two without family", none1, none2, true},
        {"none and IPv4", none1, a, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.x == c.y, c.equal) << c.what;
}

TEST(Utp3SockAddrTest, PortAndSetFromKeepOtherFamiliesOut) {
    U3Addr none;
    none.SetPort(80);
    EXPECT_EQ(none.port(), 0);
    EXPECT_EQ(none.family(), 0);

    U3Addr address(0x7F000001, 5000);
    uint8_t family1[28] = {28, 1, 0, 80};
    EXPECT_FALSE(address.SetFrom(family1, sizeof family1));
    EXPECT_EQ(address, U3Addr(0x7F000001, 5000));

    // Family 30 is taken, and only the given bytes are copied over zeros.
    uint8_t v6[28] = {28, 30, 0x13, 0x89};
    v6[23] = 1;
    std::memset(address.bytes + 8, 0x55, 20);
    EXPECT_TRUE(address.SetFrom(v6, 24));
    EXPECT_TRUE(address.isIpv6());
    EXPECT_EQ(address.port(), 5001);
    EXPECT_EQ(address.bytes[23], 1);
    EXPECT_EQ(address.bytes[24], 0);
    EXPECT_EQ(address.ToString(), "[::1]:5001");

    // More than 28 bytes offered: only 28 are taken.
    uint8_t v4[40] = {16, 2, 0, 7, 10, 0, 0, 1};
    v4[30] = 0x77;
    EXPECT_TRUE(address.SetFrom(v4, sizeof v4));
    EXPECT_EQ(address, U3Addr(0x0A000001, 7));
}

TEST(Utp3SockAddrTest, SystemAddressesRoundTrip) {
    sockaddr_storage storage;
    const U3Addr v4(0x7F000005, 40000);
    ASSERT_EQ(Utp3::ToSystemAddress(v4, storage), socklen_t(sizeof(sockaddr_in)));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 40000);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F000005u);
    U3Addr back;
    ASSERT_TRUE(Utp3::FromSystemAddress(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in), back));
    EXPECT_EQ(back, v4);

    const U3Addr v6 = Ipv6Addr("fe80::1", 443);
    ASSERT_EQ(Utp3::ToSystemAddress(v6, storage), socklen_t(sizeof(sockaddr_in6)));
    ASSERT_TRUE(Utp3::FromSystemAddress(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6), back));
    EXPECT_EQ(back, v6);

    EXPECT_EQ(Utp3::ToSystemAddress(U3Addr(), storage), 0);
    sockaddr local{};
    local.sa_family = AF_UNIX;
    EXPECT_FALSE(Utp3::FromSystemAddress(&local, sizeof local, back));
    EXPECT_EQ(back, v6);
}

}  // namespace
