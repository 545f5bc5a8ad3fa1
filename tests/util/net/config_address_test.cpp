// Configured endpoints: numeric addresses and host names with their ports.
#include "util/net/ConfigAddress.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConfigAddress, FromText) {
    struct Case {
        const char* text;
        bool numeric;
        const char* host;
        uint16_t port;
        const char* shown;  // GetText
    };
    // 70000 & 0xFFFF is 4464: a host text keeps only the low 16 bits of its port, so GetPort can
    // differ from the number shown. A port that is not a number gives 0.
    const Case cases[] = {
        {"peer.example:4000", false, "peer.example", 4000, "peer.example:4000"},
        {"peer.example", false, "peer.example", 0, "peer.example"},
        {"peer.example:x", false, "peer.example", 0, "peer.example:x"},
        {"peer.example:70000", false, "peer.example", 70000 & 0xFFFF, "peer.example:70000"},
        {"192.0.2.1:4000", true, "192.0.2.1", 4000, "192.0.2.1:4000"},
        {"192.0.2.1", true, "192.0.2.1", 0, "192.0.2.1:0"},
        {"[::1]:4000", true, "::1", 4000, "[::1]:4000"},
        {"[::ffff:192.0.2.1]:4000", true, "192.0.2.1", 4000, "192.0.2.1:4000"},
        // A bad port makes it a host text, kept as written.
        {"192.0.2.1:65536", false, "192.0.2.1", 0, "192.0.2.1:65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConfigAddress a{std::string(c.text)};
        // A host text has no address of its own and reports the wildcard, so a different value
        // marks a numeric entry.
        EXPECT_EQ(a.GetSockAddr() != SockAddr::MakeAny(true), c.numeric);
        EXPECT_EQ(a.GetHost(), c.host);
        EXPECT_EQ(a.GetPort(), c.port);
        EXPECT_EQ(a.GetText(), c.shown);
        EXPECT_EQ(a.GetText(), c.shown);  // the kept text
    }
    const ConfigAddress numeric{std::string("[::1]:4000")};
    EXPECT_EQ(numeric.GetSockAddr(), SockAddr::Parse("[::1]:4000"));
}

TEST(ConfigAddress, EmptyValues) {
    // The last value pairs an empty address with h:5; the port 5 is not taken over, or the result
    // would no longer be empty.
    for (const ConfigAddress& a : {ConfigAddress(), ConfigAddress(std::string()), ConfigAddress(SockAddr()),
                                   ConfigAddress(SockAddr(), ConfigAddress(std::string("h:5")))}) {
        EXPECT_EQ(a.GetText(), "");
        EXPECT_EQ(a.GetHost(), "");
        EXPECT_EQ(a.GetPort(), 0);
        EXPECT_EQ(a.GetSockAddr(), SockAddr::MakeAny(true));
    }
    // Only the process wildcard with port 0 is empty.
    EXPECT_EQ(ConfigAddress(SockAddr::MakeAny(false)).GetText(), "0.0.0.0:0");
    // A non-zero port is enough to make the wildcard a real value with a text.
    SockAddr withPort;
    withPort.port = 1;
    EXPECT_EQ(ConfigAddress(withPort).GetText(), "[::]:1");
}

TEST(ConfigAddress, FromHostAndPort) {
    struct Case {
        const char* host;
        uint16_t port;
        uint8_t family;  // 0: a host text
        const char* shown;
    };
    const Case cases[] = {
        {"192.0.2.1", 80, 2, "192.0.2.1:80"},
        {"2001:db8::1", 80, 30, "[2001:db8::1]:80"},
        {"::ffff:192.0.2.1", 80, 2, "192.0.2.1:80"},
        {"::", 0, 30, "[::]:0"},
        {"tracker.example", 3000, 0, "tracker.example:3000"},
        {"tracker.example", 0, 0, "tracker.example:0"},
        {"[::1]", 5, 0, "[::1]:5"},
        {"192.0.2.1:80", 81, 0, "192.0.2.1:80:81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const ConfigAddress a(std::string(c.host), c.port);
        EXPECT_EQ(a.GetText(), c.shown);
        EXPECT_EQ(a.GetPort(), c.port);
        if (c.family != 0) EXPECT_EQ(a.GetSockAddr().family, c.family);
        else EXPECT_EQ(a.GetSockAddr(), SockAddr::MakeAny(true));
    }
}

TEST(ConfigAddress, AddressWithThePortOfAnother) {
    const SockAddr resolved = SockAddr::Parse("10.1.2.3:1");
    const ConfigAddress named{std::string("tracker.example:3000")};
    const ConfigAddress a(resolved, named);
    EXPECT_EQ(a.GetSockAddr(), SockAddr::Parse("10.1.2.3:3000"));
    EXPECT_EQ(a.GetText(), "10.1.2.3:3000");
    EXPECT_EQ(ConfigAddress(resolved, ConfigAddress()).GetPort(), 0);
}
