#include "net/mapping/Upnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "fs/LineCapture.h"
#include "net/mapping/MappingTestSupport.h"
#include "net/mapping/UpnpTestRouter.h"
#include "support/ScratchNetNamespace.h"

namespace {

// The agent is 127.0.0.1 on 127.0.0.0/24; its searches go to the test's
// SSDP socket, which answers with the location of the router's HTTP server.
class UpnpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ssdp.bound());
        pool = MappingStartPool("upnp-test");
        UpnpEnvironment env;
        env.pool = [this]() -> ConnectionPool* { return pool.get(); };
        env.localIPv4 = [] { return MappingIPv4("127.0.0.1"); };
        env.netmaskOf = [](uint32_t) { return MappingIPv4("255.255.255.0"); };
        env.interfaceAddresses = [](std::vector<SockAddr>* out) {
            out->push_back(SockAddr::FromIPv4(MappingIPv4("127.0.0.1"), 0));
            return true;
        };
        env.externalAddress = [this](const SockAddr& a) {
            std::lock_guard<std::mutex> hold(lock);
            external = a.ToText();
        };
        env.routerInfo = [this](const RouterInfo& info) {
            std::lock_guard<std::mutex> hold(lock);
            routerName = info.friendlyName;
        };
        env.settings.getCachedHost = [this] {
            std::lock_guard<std::mutex> hold(lock);
            return cachedHost;
        };
        env.settings.setCachedHost = [this](const std::string& url) {
            std::lock_guard<std::mutex> hold(lock);
            cachedHost = url;
        };
        env.settings.setExternalIp = [this](const std::string& text) {
            std::lock_guard<std::mutex> hold(lock);
            externalIpSetting = text;
        };
        env.ssdpGroup = SockAddr::FromIPv4(MappingIPv4("127.0.0.1"), ssdp.port());
        env.listenPort = 0;
        upnp = std::make_unique<Upnp>(std::move(env));
    }
    void TearDown() override {
        upnp->CloseSockets();
        MappingRunOnPool(*pool, [] {});
        MappingWaitPoolEmpty(*pool);
        pool->Stop();
        upnp.reset();
        pool.reset();
    }

    void Step() { MappingRunOnPool(*pool, [this] { upnp->UpdateInServiceThread(); }); }
    void MapPort(uint16_t port, bool tcpOnly = false) {
        upnp->MapPort(0, port, tcpOnly);
        MappingRunOnPool(*pool, [] {});
    }
    // Steps until the module is idle (its sequence ended) or the deadline.
    void StepUntilIdle() {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        // Read between the pool's tasks: inside one the count may pass 0.
        bool busy = true;
        while (busy && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            MappingRunOnPool(*pool, [&] { busy = upnp->IsBusy(); });
        }
    }
    // The first pass: the search, the test's answer, the device sequence.
    void Discover() {
        const std::string location = router->Url("/rootDesc.xml");
        Step();
        sockaddr_in searcher{};
        searchBytes = ssdp.Receive(&searcher);
        ASSERT_TRUE(ssdp.SendTo(searcher, "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
                                          "LOCATION: " + location + "\r\n\r\n"));
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (router->Requests().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        StepUntilIdle();
    }
    std::string SoapAction(size_t index) {
        const std::vector<UpnpRequest> all = router->Requests();
        if (index >= all.size()) return {};
        for (const auto& [name, value] : all[index].headers)
            if (name == "SOAPACTION") return value;
        return {};
    }
    std::string LastAddBody() {
        std::string body;
        for (const UpnpRequest& r : router->Requests())
            if (r.body.find("<u:AddPortMapping ") != std::string::npos) body = r.body;
        return body;
    }

    MappingUdpPeer ssdp{"127.0.0.1"};
    std::unique_ptr<ServiceConnectionManager> pool;
    std::unique_ptr<UpnpTestRouter> router = std::make_unique<UpnpTestRouter>();
    std::unique_ptr<Upnp> upnp;
    std::string searchBytes;
    std::mutex lock;
    std::string external;
    std::string routerName;
    std::string cachedHost;
    std::string externalIpSetting;
};

TEST_F(UpnpTest, ASearchFindsTheGatewayWhichMapsTcpAndUdp) {
    MapPort(5000);
    Discover();
    EXPECT_EQ(searchBytes.size(), 98u);
    EXPECT_EQ(searchBytes, std::string(Upnp::kMSearch));
    // The UDP listing sees the new TCP entry, then the end of the list.
    EXPECT_EQ(router->Actions(), (std::vector<std::string>{"GetGenericPortMappingEntry", "AddPortMapping",
                                                           "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
                                                           "AddPortMapping", "GetExternalIPAddress"}));
    EXPECT_EQ(SoapAction(1), "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetGenericPortMappingEntry\"");
    EXPECT_EQ(router->Requests()[1].url, router->Url("/ctl/IPConn"));
    EXPECT_NE(LastAddBody().find("<NewPortMappingDescription>Orvanti Quorbel Agent (UDP)</NewPortMappingDescription>"),
              std::string::npos);
    EXPECT_NE(router->Requests()[2].body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                              "\r\n<NewRemoteHost></NewRemoteHost><NewExternalPort>5000</NewExternalPort>"
                                              "<NewProtocol>TCP</NewProtocol><NewInternalPort>5000</NewInternalPort>"
                                              "<NewInternalClient>127.0.0.1</NewInternalClient>"),
              std::string::npos);
    EXPECT_EQ(upnp->GetMappedPort(true), 5000);
    EXPECT_EQ(upnp->GetMappedPort(false), 5000);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(external, "203.0.113.7");
    EXPECT_EQ(externalIpSetting, "203.0.113.7");
    EXPECT_EQ(routerName, "Test Gateway");
    EXPECT_EQ(cachedHost, router->Url("/rootDesc.xml"));
}

TEST_F(UpnpTest, TheServiceIsChosenByTypeAndVersion) {
    struct Case {
        std::string serviceType;
        std::string soapType;  // empty: not a router
    };
    MapPort(5000, true);
    const Case cases[] = {
        {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {"urn:schemas-upnp-org:service:WANPPPConnection:1", "urn:schemas-upnp-org:service:WANPPPConnection:1"},
        {"urn:schemas-upnp-org:service:WANIPConnection:3", ""},
        {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
        log.Clear();
        router->description = UpnpTestDescription(c.serviceType);
        const size_t before = router->Requests().size();
        MappingRunOnPool(*pool, [&] { upnp->AddHost(router->Url("/d" + std::to_string(n++) + ".xml")); });
        StepUntilIdle();
        const std::vector<UpnpRequest> all = router->Requests();
        if (c.soapType.empty()) {
            EXPECT_EQ(all.size(), before + 1) << c.serviceType;
            EXPECT_TRUE(log.Contains("is not a UPnP router")) << c.serviceType;
        } else {
            ASSERT_GT(all.size(), before + 1) << c.serviceType;
            EXPECT_EQ(SoapAction(before + 1), "\"" + c.soapType + "#GetGenericPortMappingEntry\"");
        }
    }
}

TEST_F(UpnpTest, TheListingKeepsTheOwnMappingAndSkipsTakenPorts) {
    struct Case {
        std::vector<UpnpTestRouter::Mapping> table;
        uint16_t port;
        bool tcpOnly;
        size_t adds;
        uint16_t mapped;
    };
    const Case cases[] = {
        // Ours already: kept, nothing added.
        {{{"127.0.0.1", 6000, 5000, "TCP"}}, 5000, true, 0, 6000},
        // Another client holds 5000 and 5001.
        {{{"127.0.0.9", 5000, 5000, "TCP"}, {"127.0.0.8", 5001, 80, "TCP"}}, 5000, true, 1, 5002},
        {{{"127.0.0.9", 65535, 65535, "TCP"}}, 65535, true, 1, 1025},
        // The other protocol's entry does not count.
        {{{"127.0.0.9", 7000, 7000, "UDP"}}, 7000, true, 1, 7000},
    };
    for (const Case& c : cases) {
        router->table = c.table;
        const size_t before = router->Count("AddPortMapping");
        MapPort(c.port, c.tcpOnly);
        MappingRunOnPool(*pool, [&] {
            for (const std::shared_ptr<UpnpHosts>& host : upnp->hosts()) host->fetchStarted = false;
            upnp->AddHost(router->Url("/rootDesc.xml"));
        });
        StepUntilIdle();
        EXPECT_EQ(router->Count("AddPortMapping") - before, c.adds) << c.port;
        EXPECT_EQ(upnp->GetMappedPort(true), c.mapped) << c.port;
    }
}

TEST_F(UpnpTest, TheListingEndsOnARepeatAndAfter257Indexes) {
    MapPort(5000, true);
    router->endless = true;
    MappingRunOnPool(*pool, [&] { upnp->AddHost(router->Url("/a.xml")); });
    StepUntilIdle();
    EXPECT_EQ(router->Count("GetGenericPortMappingEntry"), 257u);

    router->endless = false;
    router->repeatEntry = true;
    router->table = {{"127.0.0.9", 9000, 9000, "TCP"}};
    MappingRunOnPool(*pool, [&] { upnp->AddHost(router->Url("/b.xml")); });
    StepUntilIdle();
    EXPECT_EQ(router->Count("GetGenericPortMappingEntry"), 257u + 3u);
}

TEST_F(UpnpTest, AnAnswerWithoutPrefixedBodyFailsTheDevice) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    MapPort(5000, true);
    router->table = {{"127.0.0.9", 9000, 9000, "TCP"}};
    router->soapBodyTag = "Body";
    {
        std::lock_guard<std::mutex> hold(lock);
        cachedHost = router->Url("/rootDesc.xml");
    }
    MappingRunOnPool(*pool, [&] { upnp->AddHost(router->Url("/rootDesc.xml")); });
    StepUntilIdle();
    EXPECT_EQ(router->Count("GetGenericPortMappingEntry"), 1u);
    EXPECT_EQ(router->Count("AddPortMapping"), 0u);
    EXPECT_TRUE(log.Contains("UPnP: Device error \"" + router->Url("/rootDesc.xml") + "\": (-1)"));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(cachedHost, "");
}

TEST_F(UpnpTest, OnlyDottedAddressesOnTheSubnetAreAsked) {
    MapPort(5000, true);
    // Servers wherever a wrong request could go: every connection counts.
    UpnpTestRouter offSubnet("127.0.1.1");
    UpnpTestRouter otherHost("127.0.0.2");
    const auto contacts = [&] {
        return router->server().connections() + offSubnet.server().connections() + otherHost.server().connections();
    };
    const std::string port = std::to_string(router->port());
    struct Case {
        std::string description;
        std::string controlUrl;
        uint64_t contacts;
    };
    const Case cases[] = {
        {offSubnet.Url("/d.xml"), "/ctl", 0},
        {"http://localhost:" + port + "/d.xml", "/ctl", 0},
        {"https://127.0.0.1:" + port + "/d.xml", "/ctl", 0},
        // The description names another host for its control.
        {router->Url("/d1.xml"), otherHost.Url("/ctl"), 1},
        {router->Url("/d2.xml"), router->Url("/ctl"), 2},
    };
    for (const Case& c : cases) {
        router->description = UpnpTestDescription("urn:schemas-upnp-org:service:WANIPConnection:1", c.controlUrl);
        const uint64_t before = contacts();
        MappingRunOnPool(*pool, [&] { upnp->AddHost(c.description); });
        StepUntilIdle();
        EXPECT_EQ(std::min<uint64_t>(contacts() - before, 2), c.contacts) << c.description;
    }
    EXPECT_EQ(offSubnet.server().connections(), 0u);
    EXPECT_EQ(otherHost.server().connections(), 0u);

    // An SSDP answer from beyond the subnet is not followed.
    MappingUdpPeer stranger("127.0.1.1");
    MapPort(5000, true);
    Step();
    sockaddr_in searcher{};
    ssdp.Receive(&searcher);
    const size_t before = router->Requests().size();
    ASSERT_TRUE(stranger.SendTo(searcher, "HTTP/1.1 200 OK\r\nlocation: " + router->Url("/stranger.xml") + "\r\n\r\n"));
    ASSERT_TRUE(ssdp.SendTo(searcher, "HTTP/1.1 200 OK\r\nST: x\r\n\r\n"));
    ASSERT_TRUE(ssdp.SendTo(searcher, "HTTP/1.1 200 OK\r\nLocation:   " + router->Url("/heard.xml") + "\r\n\r\n"));
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (router->Requests().size() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    StepUntilIdle();
    const std::vector<UpnpRequest> after = router->Requests();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].url, router->Url("/heard.xml"));
    for (const UpnpRequest& r : after) EXPECT_EQ(r.url.find("stranger"), std::string::npos);
}

TEST_F(UpnpTest, ARenewalRunsTheSequenceAgainAndKeepsTheMappings) {
    MapPort(5000);
    Discover();
    ASSERT_EQ(upnp->GetMappedPort(false), 5000);
    const size_t adds = router->Count("AddPortMapping");
    ASSERT_EQ(adds, 2u);
    // The session's periodic request while the discovery sockets are open.
    MapPort(5000);
    Step();
    StepUntilIdle();
    for (int i = 0; i < 6; ++i) Step();
    StepUntilIdle();
    EXPECT_EQ(router->Count("AddPortMapping"), adds);
    EXPECT_EQ(router->Count("DeletePortMapping"), 0u);
    EXPECT_EQ(upnp->GetMappedPort(true), 5000);
    EXPECT_EQ(upnp->GetMappedPort(false), 5000);
    EXPECT_EQ(router->table.size(), 2u);

    // Removal deletes both and then completes.
    std::promise<void> removed;
    upnp->CloseAndRemoveMappings([&] { removed.set_value(); });
    ASSERT_EQ(removed.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(router->Count("DeletePortMapping"), 2u);
    EXPECT_TRUE(router->table.empty());
    EXPECT_EQ(upnp->GetMappedPort(true), 0);
}

TEST_F(UpnpTest, APassWithoutAnswerRetriesThenGivesUp) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    MapPort(5000);
    for (int i = 0; i < 30; ++i) Step();
    EXPECT_EQ(log.Matching("UPnP: Could not map UPnP Port on this pass, retrying.").size(), 3u);
    EXPECT_GE(log.Matching("UPnP: Unable to map port 127.0.0.1:5000 with UPnP.").size(), 1u);
    EXPECT_EQ(upnp->BroadcastPipeCount(), 1u);
}

TEST_F(UpnpTest, AMappingTheRouterLostIsMadeAgainOnRenewal) {
    MapPort(5000);
    Discover();
    ASSERT_EQ(router->Count("AddPortMapping"), 2u);
    // The router restarted and holds nothing; the earlier listing is stale.
    {
        std::lock_guard<std::mutex> hold(router->lock);
        router->table.clear();
    }
    MapPort(5000);
    Step();
    StepUntilIdle();
    EXPECT_EQ(router->Count("AddPortMapping"), 4u);
    std::lock_guard<std::mutex> hold(router->lock);
    EXPECT_EQ(router->table.size(), 2u);
}

}  // namespace

namespace {

// The search as it leaves an interface: a namespace of its own with a veth
// pair, the receiver on the far end.
TEST(UpnpSearchTtlTest, TheSearchLeavesWithAMulticastTtlOfTwo) {
    ScratchNetNamespace ns;
    std::string why;
    if (!ns.Create(&why)) GTEST_SKIP() << "no network namespaces: " << why;
    ASSERT_TRUE(ns.Ip("addr add 10.78.0.1/24 dev en0"));
    ASSERT_TRUE(ns.Ip("addr add 10.78.0.2/24 dev vpeer0"));
    ASSERT_TRUE(ns.Ip("route add 224.0.0.0/4 dev en0"));
    std::unique_ptr<ServiceConnectionManager> pool;
    int receiver = -1;
    ASSERT_TRUE(ns.RunInside([&] {
        pool = MappingStartPool("upnp-ttl");
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(receiver, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(19000);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        ip_mreq join{};
        join.imr_multiaddr.s_addr = htonl(MappingIPv4("239.255.255.250"));
        join.imr_interface.s_addr = htonl(MappingIPv4("10.78.0.2"));
        ::setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
    }));
    ASSERT_GE(receiver, 0);
    UpnpEnvironment env;
    env.pool = [&]() -> ConnectionPool* { return pool.get(); };
    env.localIPv4 = [] { return MappingIPv4("10.78.0.1"); };
    env.netmaskOf = [](uint32_t) { return MappingIPv4("255.255.255.0"); };
    env.interfaceAddresses = [](std::vector<SockAddr>* out) {
        out->push_back(SockAddr::FromIPv4(MappingIPv4("10.78.0.1"), 0));
        return true;
    };
    env.ssdpGroup = SockAddr::FromIPv4(MappingIPv4("239.255.255.250"), 19000);
    env.listenPort = 0;
    auto upnp = std::make_unique<Upnp>(std::move(env));
    upnp->MapPort(0, 5000, true);
    MappingRunOnPool(*pool, [&] { upnp->UpdateInServiceThread(); });

    pollfd entry{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    char buffer[512];
    char control[256];
    iovec data{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ASSERT_EQ(::recvmsg(receiver, &message, 0), static_cast<ssize_t>(Upnp::kMSearch.size()));
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
    EXPECT_EQ(ttl, Upnp::kMulticastTtl);
    EXPECT_EQ(ttl, 2);

    ::close(receiver);
    upnp->CloseSockets();
    MappingRunOnPool(*pool, [] {});
    MappingWaitPoolEmpty(*pool);
    upnp.reset();
    pool.reset();
}

}  // namespace
