#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/util/InterfaceBindings.h"
#include "net/util/LocalAddresses.h"
#include "net/util/NetworkInterfaces.h"
#include "support/ScratchNetNamespace.h"

namespace {

// A text that fails to parse is reported but does not stop the caller, which goes on with whatever
// Parse returned.
SockAddr IfacesAddr(const char* text) {
    bool ok = false;
    const SockAddr a = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return a;
}

TEST(IfacesRecord, FilterFlagsLeaveOutTheirAddresses) {
    struct Case {
        uint32_t flags;
        const char* address;
        bool kept;
    };
    const Case cases[] = {
        {0, "127.0.0.1", true},           {kInterfaceNoLoopback, "127.0.0.1", false},
        {kInterfaceNoLoopback, "::1", false}, {kInterfaceNoLoopback, "127.0.0.2", true},
        {3, "8.8.8.8", false},            {3, "192.168.1.2", true},
        {kInterfaceNoLocal, "10.1.1.1", false}, {kInterfaceNoLocal, "2001:db8::1", true},
        {kInterfaceNoIPv4, "10.1.1.1", false},  {kInterfaceNoIPv6, "fe80::1", false},
        {kInterfaceNoIPv6, "10.1.1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " flags " << c.flags);
        NetworkInterface record;
        const SockAddr a = IfacesAddr(c.address);
        // The record is new for each case, so a refused address must leave the map empty as well
        // as return false.
        EXPECT_EQ(record.AddAddress(a, SockAddr::FullMask(a), c.flags), c.kept);
        EXPECT_EQ(record.addresses.size(), c.kept ? 1u : 0u);
    }
    NetworkInterface record;
    EXPECT_FALSE(record.AddAddress(SockAddr::MakeNone(), SockAddr::MakeNone(), 0));
}

TEST(IfacesRecord, AddressesSortIPv4FirstAndTheFirstAddedStaysFirst) {
    NetworkInterface record;
    EXPECT_EQ(record.firstAddress, SockAddr::MakeAny(true));
    // The IPv6 address goes in first, so finding the IPv4 ones ahead of it later proves sorting
    // rather than insertion order.
    record.AddAddress(IfacesAddr("fe80::1"), IfacesAddr("ffff::"), 0);
    record.AddAddress(IfacesAddr("192.168.1.9"), IfacesAddr("255.255.255.0"), 0);
    record.AddAddress(IfacesAddr("192.168.1.3"), IfacesAddr("255.255.0.0"), 0);
    record.AddAddress(IfacesAddr("192.168.1.9"), IfacesAddr("255.0.0.0"), 0);  // keeps its first netmask

    std::vector<SockAddr> order;
    for (const auto& [address, netmask] : record.addresses) order.push_back(address);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], IfacesAddr("192.168.1.3"));
    EXPECT_EQ(order[1], IfacesAddr("192.168.1.9"));
    EXPECT_EQ(record.addresses.at(IfacesAddr("192.168.1.9")), IfacesAddr("255.255.255.0"));
    // firstAddress follows insertion, not the map's order: fe80::1 sorts last here yet remains the
    // first address.
    EXPECT_EQ(record.firstAddress, IfacesAddr("fe80::1"));

    NetworkInterface copy = record;
    copy.index = 99;
    copy.wireless = true;
    EXPECT_TRUE(copy == record);  // index and wireless are not compared
    copy.hardwareAddress = "a4:83:e7:01:02:03";
    EXPECT_FALSE(copy == record);
}

TEST(IfacesMachine, LoopbackIsListedAndHiddenWithFlagOne) {
    const NetworkInterfaceList all = ListNetworkInterfaces(0);
    ASSERT_EQ(all.count("lo"), 1u);
    const NetworkInterface& lo = all.at("lo");
    EXPECT_NE(lo.index, 0u);
    ASSERT_EQ(lo.addresses.count(SockAddr::FromIPv4(0x7F000001, 0)), 1u);
    EXPECT_EQ(lo.addresses.at(SockAddr::FromIPv4(0x7F000001, 0)), SockAddr::FromIPv4(0xFF000000, 0));
    EXPECT_EQ(lo.firstAddress, SockAddr::FromIPv4(0x7F000001, 0));

    const NetworkInterfaceList withoutLoopback = ListNetworkInterfaces(kInterfaceNoLoopback);
    ASSERT_EQ(withoutLoopback.count("lo"), 1u);  // the record stays, its addresses go
    for (const auto& [address, netmask] : withoutLoopback.at("lo").addresses) EXPECT_FALSE((address).IsLoopback());

    EXPECT_EQ(GetInterfaceNameByAddress(SockAddr::FromIPv4(0x7F000001, 0)), "lo");
    EXPECT_EQ(GetInterfaceIndexByAddress(SockAddr::FromIPv4(0x7F000001, 0)), lo.index);
    EXPECT_EQ(GetInterfaceNameByAddress(IfacesAddr("203.0.113.9")), "");
    EXPECT_EQ(GetMacAddressByAddress(IfacesAddr("203.0.113.9")), "00:00:00:00:00:00");
}

// The local address, netmask and gateway guess in a namespace holding only the given interfaces.
class IfacesNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        InterfaceBindings::Reset();
        std::string why;
        // Skipping in SetUp also keeps the test body from running, so a machine that cannot create
        // namespaces reports a skip with the reason.
        if (!ns.Create(&why)) GTEST_SKIP() << why;
    }

    ScratchNetNamespace ns;
};

TEST_F(IfacesNamespaceTest, LocalAddressNetmaskAndGatewayComeFromTheLanInterface) {
    // The link is a veth pair under a tunnel's name, so the kernel's link type does not mark it as
    // a tunnel.
    ASSERT_TRUE(ns.Ip("link add utun0 type veth peer name vpeer1"));
    ASSERT_TRUE(ns.Ip("link set utun0 up"));
    ASSERT_TRUE(ns.Ip("addr add 10.88.0.2/16 dev utun0"));

    SockAddr onlyTunnel;
    ASSERT_TRUE(ns.RunInside([&] { onlyTunnel = GetLocalAddress(SockAddr::kFamilyIPv4); }));
    EXPECT_TRUE(!(onlyTunnel).IsSpecified()) << "a tunnel is not a LAN interface";

    ASSERT_TRUE(ns.Ip("addr add 10.77.0.37/24 dev en0"));
    SockAddr local;
    uint32_t ipv4 = 0, netmask = 0, gateway = 0, tunnelMask = 0;
    std::string name, mac;
    std::vector<SockAddr> all;
    bool listed = false;
    ASSERT_TRUE(ns.RunInside([&] {
        local = GetLocalAddress(SockAddr::kFamilyIPv4);
        ipv4 = GetLocalIPv4();
        netmask = GetNetmaskOfIPv4(0);
        gateway = GuessGatewayIPv4();
        tunnelMask = GetNetmaskOfIPv4(0x0A580002);
        name = GetInterfaceNameByAddress(local);
        mac = GetMacAddressByAddress(local);
        listed = GetInterfaceAddresses(SockAddr::kFamilyIPv4, &all);
    }));
    EXPECT_EQ(local, SockAddr::FromIPv4(0x0A4D0025, 0));
    EXPECT_EQ(ipv4, 0x0A4D0025u);
    EXPECT_EQ(netmask, 0xFFFFFF00u);
    EXPECT_EQ(gateway, 0x0A4D0001u);
    EXPECT_EQ(tunnelMask, 0xFFFF0000u);
    EXPECT_EQ(name, "en0");
    EXPECT_EQ(mac.size(), 17u);
    EXPECT_NE(mac, "00:00:00:00:00:00");
    EXPECT_TRUE(listed);
    // The two entries match the two addresses added above, so this listing includes the tunnel
    // that GetLocalAddress passes over.
    EXPECT_EQ(all.size(), 2u);
}

}  // namespace
