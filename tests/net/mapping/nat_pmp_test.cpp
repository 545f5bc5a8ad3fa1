/*
 * Runs a NatPmp client against a loopback socket that plays the gateway, and checks the datagrams
 * it sends, the answers it accepts and the lines it logs. The test thread drives the client one
 * step at a time on the pool's network thread and waits for each step. A request takes two steps,
 * one for the release and one for the mapping. The router must receive a datagram before it can
 * answer, since that is how it learns the client's address.
 */
#include "net/mapping/NatPmp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fs/LineCapture.h"
#include "net/mapping/MappingTestSupport.h"

namespace {

// The client thinks it is 127.0.0.2 on 127.0.0.0/8, so its gateway guess is
// 127.0.0.1, where the test's router socket listens.
class NatPmpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.bound());
        pool = MappingStartPool("natpmp-test");
        NatPmpEnvironment env;
        env.pool = [this]() -> ConnectionPool* { return pool.get(); };
        env.localIPv4 = [] { return MappingIPv4("127.0.0.2"); };
        env.netmaskOf = [](uint32_t) { return MappingIPv4("255.0.0.0"); };
        // The test thread reads the same list, so both sides take the lock.
        env.externalAddress = [this](const SockAddr& address) {
            std::lock_guard<std::mutex> hold(lock);
            external.push_back(address.GetIPv4());
        };
        env.gatewayPort = router.port();
        // Copied into the client here, so a derived fixture has to set bindPort before it calls
        // this SetUp.
        env.bindPort = bindPort;
        client = std::make_unique<NatPmp>(env);
    }
    void TearDown() override {
        // The order matters: close, let the network thread run once more, give the pool time to
        // delete its pipes, then free the client before the pool that its environment points to.
        client->Close();
        MappingRunOnPool(*pool, [] {});
        MappingWaitPoolEmpty(*pool);
        client.reset();
        pool.reset();
    }

    void Step() { MappingRunOnPool(*pool, [this] { client->UpdateInServiceThread(); }); }
    void MapPort(uint16_t port) {
        client->MapPort(0, port);
        MappingRunOnPool(*pool, [] {});
    }
    // The release step, then the mapping step, with their datagrams.
    void ReleaseAndMap(uint16_t port, std::vector<std::string>* sent) {
        // The first step sends two datagrams and the second three, so the vector always grows by
        // five; one that did not arrive in time is an empty string. The first receive also stores
        // the source address that Answer sends to.
        MapPort(port);
        Step();
        sent->push_back(router.Receive(&clientAddress));
        sent->push_back(router.Receive());
        Step();
        for (int i = 0; i < 3; ++i) sent->push_back(router.Receive());
    }
    // Answers from the router, then a last one that shows all were read.
    void Answer(const std::string& bytes) { ASSERT_TRUE(router.SendTo(clientAddress, bytes)); }
    void AnswerAndSync(const std::string& bytes) {
        Answer(bytes);
        const uint32_t before = client->GetExternalIPv4();
        const uint32_t marker = before == MappingIPv4("198.51.100.9") ? MappingIPv4("198.51.100.10")
                                                                      : MappingIPv4("198.51.100.9");
        Answer(AddressAnswer(marker, 12));
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (client->GetExternalIPv4() != marker && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(client->GetExternalIPv4(), marker);
    }
    static std::string AddressAnswer(uint32_t address, size_t length) {
        std::string bytes = MappingBytes({0, 128, 0, 0, 0, 0, 0, 1, int(address >> 24), int(address >> 16 & 255),
                                          int(address >> 8 & 255), int(address & 255)});
        bytes.resize(length, '\0');
        return bytes;
    }

    uint16_t bindPort = 0;
    MappingUdpPeer router{"127.0.0.1"};
    sockaddr_in clientAddress{};
    std::unique_ptr<ServiceConnectionManager> pool;
    std::unique_ptr<NatPmp> client;
    std::mutex lock;
    std::vector<uint32_t> external;
};

TEST(NatPmpBytesTest, RequestsAndGatewayGuess) {
    // Port 5000 is 0x1388 and stands in the request twice; the lifetime 3600 is 0x0E10. The flag
    // selects 2 for TCP or 1 for UDP in the second byte, and a release is the same request with
    // lifetime 0.
    const std::array<uint8_t, 12> map = NatPmp::MappingRequest(true, 5000, 3600);
    EXPECT_EQ(std::string(map.begin(), map.end()), MappingBytes({0, 2, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0x0E, 0x10}));
    const std::array<uint8_t, 12> release = NatPmp::MappingRequest(false, 5000, 0);
    EXPECT_EQ(std::string(release.begin(), release.end()), MappingBytes({0, 1, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0}));

    struct Case {
        const char* local;
        const char* mask;
        const char* gateway;
    };
    for (const Case& c : {Case{"192.168.1.37", "255.255.255.0", "192.168.1.1"},
                          Case{"10.20.30.40", "255.255.0.0", "10.20.0.1"}, Case{"172.16.5.9", "255.255.255.252", "172.16.5.9"}})
        EXPECT_EQ(NatPmp::GatewayGuess(MappingIPv4(c.local), MappingIPv4(c.mask)), MappingIPv4(c.gateway)) << c.local;
}

TEST_F(NatPmpTest, ReleaseThenMapSendTheRequestsOfThePort) {
    std::vector<std::string> sent;
    ReleaseAndMap(5000, &sent);
    ASSERT_EQ(sent.size(), 5u);
    // Shows that the client sends from its own local address, not from whichever one the system
    // would pick.
    EXPECT_EQ(ntohl(clientAddress.sin_addr.s_addr), MappingIPv4("127.0.0.2"));
    EXPECT_EQ(sent[0], MappingBytes({0, 2, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1], MappingBytes({0, 1, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0}));
    EXPECT_EQ(sent[2], MappingBytes({0, 2, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0x0E, 0x10}));
    EXPECT_EQ(sent[3], MappingBytes({0, 1, 0, 0, 0x13, 0x88, 0x13, 0x88, 0, 0, 0x0E, 0x10}));
    EXPECT_EQ(sent[4], MappingBytes({0, 0}));
    EXPECT_TRUE(client->IsMappingRequested());
}

TEST_F(NatPmpTest, AnswersAreTakenByLengthAndOnlyFromTheGateway) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    std::vector<std::string> sent;
    ReleaseAndMap(5000, &sent);

    // TCP 5000 → 5001, then UDP with lifetime 0: recorded, not logged.
    AnswerAndSync(MappingBytes({0, 130, 0, 0, 0, 0, 0, 1, 0x13, 0x88, 0x13, 0x89, 0, 0, 0x0E, 0x10}));
    EXPECT_EQ(client->GetMappedPort(true), 5001);
    EXPECT_TRUE(log.Has("NAT-PMP: Mapped TCP port 5001 -> 127.0.0.2:5000"));
    AnswerAndSync(MappingBytes({0, 129, 0, 0, 0, 0, 0, 1, 0x13, 0x88, 0x13, 0x8A, 0, 0, 0, 0}));
    EXPECT_EQ(client->GetMappedPort(false), 5002);
    EXPECT_FALSE(log.Contains("UDP port 5002"));

    // Address answers of 12 and 16 bytes count, 14 does not.
    AnswerAndSync(AddressAnswer(MappingIPv4("203.0.113.7"), 14));
    EXPECT_NE(client->GetExternalIPv4(), MappingIPv4("203.0.113.7"));
    // Sent without a sync; the marker of the next call covers both datagrams.
    Answer(AddressAnswer(MappingIPv4("203.0.113.7"), 16));
    AnswerAndSync(MappingBytes({0, 0x83, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    {
        std::lock_guard<std::mutex> hold(lock);
        // The marker has already replaced this address in the client, so the check looks in the
        // list the callback filled.
        EXPECT_NE(std::find(external.begin(), external.end(), MappingIPv4("203.0.113.7")), external.end());
    }
    EXPECT_TRUE(log.Has("NAT-PMP: Got external IP: 203.0.113.7"));
    EXPECT_TRUE(log.Has("NAT-PMP: error: Unknown response op"));

    // Another host on the subnet, and the gateway from another port.
    MappingUdpPeer stranger("127.0.0.3");
    MappingUdpPeer otherPort("127.0.0.1");
    // Offers external port 0x1F90, which is 8080. Had either sender been accepted, the mapped port
    // would no longer be 5001 below.
    const std::string forged = MappingBytes({0, 130, 0, 0, 0, 0, 0, 1, 0x13, 0x88, 0x1F, 0x90, 0, 0, 0x0E, 0x10});
    ASSERT_TRUE(stranger.SendTo(clientAddress, forged));
    ASSERT_TRUE(otherPort.SendTo(clientAddress, forged));
    // Result code 3 in a mapping answer of full length: it is logged, and the earlier mapping
    // stays.
    AnswerAndSync(MappingBytes({0, 130, 0, 3, 0, 0, 0, 1}) + std::string(8, '\0'));
    EXPECT_EQ(client->GetMappedPort(true), 5001);
    EXPECT_TRUE(log.Has("NAT-PMP: error: Network Failure (e.g. NAT box itself has not obtained a DHCP lease)"));
}

TEST_F(NatPmpTest, NoAnswerIsLoggedOnceAndPortZeroReleasesEverything) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    std::vector<std::string> sent;
    ReleaseAndMap(6000, &sent);
    // The steps past kAnswerSteps show that the failure is not logged again.
    for (int i = 0; i < NatPmp::kAnswerSteps + 3; ++i) Step();
    EXPECT_EQ(log.Matching("NAT-PMP: Unable to map port with NAT-PMP.").size(), 1u);
    EXPECT_FALSE(client->IsMappingRequested());

    // A mapping, then port 0: released with internal port 0, cleared, idle.
    MapPort(6000);
    Step();
    router.Receive();
    router.Receive();
    Step();
    // Empties the router's queue, so that the receives after port 0 get the releases and not these
    // requests.
    for (int i = 0; i < 3; ++i) router.Receive(&clientAddress);
    AnswerAndSync(MappingBytes({0, 130, 0, 0, 0, 0, 0, 1, 0x17, 0x70, 0x17, 0x70, 0, 0, 0x0E, 0x10}));
    ASSERT_EQ(client->GetMappedPort(true), 6000);
    MapPort(0);
    Step();
    EXPECT_EQ(router.Receive(), MappingBytes({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(router.Receive(), MappingBytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client->GetMappedPort(true), 0);
    EXPECT_EQ(client->GetMappedPort(false), 0);
    for (int i = 0; i < 3; ++i) Step();
    EXPECT_FALSE(client->IsMappingRequested());
    // Silence is the expected result and the wait runs to its end, so it is much shorter than the
    // default.
    EXPECT_EQ(router.Receive(nullptr, std::chrono::milliseconds(200)), "");
}

// The client's port is taken by a socket without address reuse.
class NatPmpBusyPortTest : public NatPmpTest {
protected:
    void SetUp() override {
        // The holder is a member and so is bound before SetUp runs. It keeps the port on the
        // client's own address until the fixture goes, which makes the client's bind fail.
        ASSERT_TRUE(holder.bound());
        bindPort = holder.port();
        NatPmpTest::SetUp();
    }
    MappingUdpPeer holder{"127.0.0.2"};
};

TEST_F(NatPmpBusyPortTest, AFailedBindIsReportedAndNothingIsSent) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    MapPort(5000);
    // The same two steps that send five datagrams when the bind succeeds.
    Step();
    Step();
    EXPECT_TRUE(log.Contains("NAT-PMP: Unable to bind to 127.0.0.2:" + std::to_string(bindPort)));
    EXPECT_EQ(router.Receive(nullptr, std::chrono::milliseconds(200)), "");
}

}  // namespace
