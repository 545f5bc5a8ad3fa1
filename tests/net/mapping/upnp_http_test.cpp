#include <gtest/gtest.h>

#include "net/ServiceConnection.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/mapping/MappingTestSupport.h"
#include "net/mapping/Upnp.h"
#include "net/mapping/UpnpTestRouter.h"
#include "support/HttpTestServer.h"

namespace {

// The router's HTTP side is a real server on 127.0.0.1; the agent's
// requests go through the HTTP client on the service pool.
class UpnpHttpTest : public HttpClientNetTest {
protected:
    void SetUp() override {
        HttpClientNetTest::SetUp();
        ASSERT_TRUE(ssdp.bound());
        pool = &Net::GetServicePool();
        UpnpEnvironment env;
        env.localIPv4 = [] { return MappingIPv4("127.0.0.1"); };
        env.netmaskOf = [](uint32_t) { return MappingIPv4("255.255.255.0"); };
        env.interfaceAddresses = [](std::vector<SockAddr>* out) {
            out->push_back(SockAddr::FromIPv4(MappingIPv4("127.0.0.1"), 0));
            return true;
        };
        env.ssdpGroup = SockAddr::FromIPv4(MappingIPv4("127.0.0.1"), ssdp.port());
        env.listenPort = 0;
        upnp = std::make_unique<Upnp>(std::move(env));
    }
    void TearDown() override {
        upnp->CloseSockets();
        MappingRunOnPool(*pool, [] {});
        MappingWaitPoolEmpty(*pool);
        upnp.reset();
        router.reset();
        HttpClientNetTest::TearDown();
    }
    bool Busy() {
        bool busy = true;
        MappingRunOnPool(*pool, [&] { busy = upnp->IsBusy(); });
        return busy;
    }

    MappingUdpPeer ssdp{"127.0.0.1"};
    ConnectionPool* pool = nullptr;
    std::unique_ptr<UpnpTestRouter> router = std::make_unique<UpnpTestRouter>();
    std::unique_ptr<Upnp> upnp;
};

TEST_F(UpnpHttpTest, TheGatewayIsAskedOverHttpAndMapsBothProtocols) {
    upnp->MapPort(0, 5000, false);
    MappingRunOnPool(*pool, [this] { upnp->UpdateInServiceThread(); });
    sockaddr_in searcher{};
    ASSERT_EQ(ssdp.Receive(&searcher).size(), 98u);
    ASSERT_TRUE(ssdp.SendTo(searcher, "NOTIFY * HTTP/1.1\r\nLOCATION: " + router->Url("/rootDesc.xml") + "\r\n\r\n"));
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while ((upnp->GetMappedPort(false) == 0 || Busy()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(upnp->GetMappedPort(true), 5000);
    EXPECT_EQ(upnp->GetMappedPort(false), 5000);

    const std::vector<HttpTestServer::Request> received = router->server().Received();
    ASSERT_GE(received.size(), 7u);
    EXPECT_EQ(received[0].head.rfind("GET /rootDesc.xml HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(received[0].head.find("Connection: close\r\n"), std::string::npos);
    const std::string& add = received[2].head;
    EXPECT_EQ(add.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(add.find("SOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"),
              std::string::npos);
    EXPECT_NE(add.find("text/xml; charset=\"utf-8\""), std::string::npos);
    EXPECT_NE(received[2].body.find("Orvanti Quorbel Agent (TCP)"), std::string::npos);
    EXPECT_EQ(upnp->hosts().size(), 1u);
}

}  // namespace
