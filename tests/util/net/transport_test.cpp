// Transport kinds: names, lookups from settings texts, classes.
#include "util/net/Transport.h"

#include <gtest/gtest.h>

#include "fs/LineCapture.h"

TEST(Transport, NamesAndLookups) {
    const struct {
        TRANSPORT value;
        const char* name;
    } names[] = {
        {PROXY, "PROXY"}, {TCP, "TCP"},       {uTP, "uTP"},   {uTP2, "uTP2"}, {uTP3, "uTP3"},
        {INPROC, "INPROC"}, {PROXY_UTP3, "PROXY_UTP3"}, {UNKNOWN, "UNKNOWN"},
    };
    for (const auto& n : names) {
        EXPECT_STREQ(TransportName(n.value), n.name);
        EXPECT_EQ(TransportFromName(n.name), n.value) << n.name;
    }
    EXPECT_STREQ(TransportName(static_cast<TRANSPORT>(8)), "UNKNOWN");

    LineCapture capture;
    const struct {
        const char* text;
        TRANSPORT value;
        bool logged;
    } lookups[] = {
        {"TCP", TCP, false},          {"tcp", TCP, false},  {"Tcp", TCP, false},
        {"utp3", uTP3, false},        {"proxy_utp3", PROXY_UTP3, false},
        {"unknown", UNKNOWN, false},  {"quic", UNKNOWN, true},
        {"", UNKNOWN, true},          {"tcp ", UNKNOWN, true},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(TransportFromName(l.text), l.value);
        const std::vector<std::string> lines = capture.Take();
        if (l.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{std::string("Unsupported tunnel protocol: ") + l.text});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(Transport, UdpKindsAndProxies) {
    for (TRANSPORT t : {PROXY, TCP, uTP, uTP2, uTP3, INPROC, PROXY_UTP3, UNKNOWN})
        EXPECT_EQ(IsUdpTransport(t), t == uTP || t == uTP2 || t == uTP3 || t == PROXY_UTP3) << TransportName(t);
    EXPECT_EQ(ProxyTransportFor(TCP), PROXY);
    EXPECT_EQ(ProxyTransportFor(uTP3), PROXY_UTP3);
}

TEST(TransportDeathTest, ProxyOfAnotherKindIsAProgrammingError) {
    EXPECT_DEATH(ProxyTransportFor(uTP), "");
}
