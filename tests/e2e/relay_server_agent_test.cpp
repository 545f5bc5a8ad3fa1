// The agent as a process in proxy-server mode ("proxy_server_enabled"):
// its listening port serves relay clients, here test clients on raw
// loopback sockets that write and read the 30-byte packets byte by byte.
// They register, connect through the relay, exchange data and close; the
// server refuses what the protocol does not allow (a connect before
// registering, both ends on a local subnet), keeps a client's waiting
// connects within bounds, and cuts off a client that sends a bad length or
// random bytes while the other clients go on.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/RelayTestClient.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace relay_server_agent_test {

using namespace testsupport::relay;

class RelayServerAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        agent_ = std::make_unique<e2e::Agent>("relay", root_ / "home");
    }
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    // The agent as relay on a free loopback port; extra settings first.
    void StartRelay(const std::string& extra) {
        testsupport::HeldLoopbackPort held;
        port_ = held.port();
        ASSERT_NE(port_, 0);
        testsupport::HeldLoopbackPort socks;
        socksPort_ = socks.port();
        ASSERT_NE(socksPort_, 0);
        held.Release();
        socks.Release();
        agent_->Configure(port_, port_, {},
                          "\"proxy_server_enabled\": true,\n  \"socks_server_port\": " + std::to_string(socksPort_) +
                              ",\n  " + extra);
        ASSERT_TRUE(agent_->Start());
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(port_); })) << agent_->Log();
    }
    void StartWanRelay() { StartRelay("\"proxy_server_allow_wan_tunnels\": true,\n  "); }

    // Two registered clients joined by stream id, accepted by the target.
    void Join(Client& a, const PeerBytes& idA, Client& b, const PeerBytes& idB, uint32_t id) {
        ASSERT_TRUE(a.Control(kConnect, id, idB));
        ASSERT_TRUE(IsPacket(b.Read(), kConnect, id, idA));
        ASSERT_TRUE(b.Control(kAccept, id, idA));
        ASSERT_TRUE(IsPacket(a.Read(), kAccept, id, idB));
    }

    testsupport::TempDir root_{"relay-server-"};
    std::unique_ptr<e2e::Agent> agent_;
    uint16_t port_ = 0;
    uint16_t socksPort_ = 0;
};

TEST_F(RelayServerAgentTest, TwoClientsMeetAndTheirDataCarriesTheSendersId) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idB = Peer(0xB2);
    Client a(port_);
    Client b(port_);
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(a.Register(idA));
    ASSERT_TRUE(b.Register(idB));
    // B's registration may still be on its way: A's connect then waits for it.
    ASSERT_NO_FATAL_FAILURE(Join(a, idA, b, idB, 5));

    const std::string payload = e2e::RandomBytes(45, 7);
    ASSERT_TRUE(a.Data(5, idB, payload));
    std::optional<Packet> got = b.Read();
    ASSERT_TRUE(IsPacket(got, kData, 5, idA, 45));
    EXPECT_EQ(got->length, 75u);
    EXPECT_EQ(got->payload, payload);

    // The other way, a packet longer than one read of the relay.
    const std::string large = e2e::RandomBytes(300000, 8);
    ASSERT_TRUE(b.Data(5, idA, large));
    std::string arrived;
    while (arrived.size() < large.size()) {
        got = a.Read();
        ASSERT_TRUE(got && got->command == kData && got->id == 5 && got->peer == idB) << arrived.size();
        arrived += got->payload;
    }
    EXPECT_EQ(arrived, large);

    // A CLOSE reaches the other end once, and later data for the pair goes nowhere.
    ASSERT_TRUE(a.Control(kClose, 5, idB));
    ASSERT_TRUE(IsPacket(b.Read(), kClose, 5, idA));
    ASSERT_TRUE(a.Data(5, idB, "late"));
    ASSERT_NO_FATAL_FAILURE(Join(a, idA, b, idB, 6));
    ASSERT_TRUE(b.NothingPending());
}

TEST_F(RelayServerAgentTest, AConnectBeforeRegisteringAndBetweenLocalSubnetsIsRefused) {
    // Both test clients come from 127.0.0.1: one local subnet for both.
    ASSERT_NO_FATAL_FAILURE(StartRelay(
        "\"proxy_server_local_addrs\": [\"127.0.0.0/8\", \"10.1.2.3/0\", \"oneword\"],\n  "));
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idB = Peer(0xB2);
    Client a(port_);
    Client b(port_);
    ASSERT_TRUE(a.connected() && b.connected());

    ASSERT_TRUE(a.Control(kConnect, 9, idB));
    EXPECT_TRUE(IsPacket(a.Read(), kClose, 9, idB));

    ASSERT_TRUE(b.Register(idB));
    ASSERT_TRUE(a.Register(idA));
    // Whichever order the registrations took, the answer is CLOSE.
    ASSERT_TRUE(a.Control(kConnect, 10, idB));
    EXPECT_TRUE(IsPacket(a.Read(), kClose, 10, idB));
    EXPECT_TRUE(b.NothingPending());

    const std::string log = agent_->LogSinceStart();
    EXPECT_EQ(e2e::LinesWith(log, "Failed parsing local address 10.1.2.3/0, ignored. failed to parse network mask")
                  .size(),
              1u)
        << log;
    EXPECT_EQ(e2e::LinesWith(log, "Failed parsing local address oneword, ignored. Expecting format").size(), 1u);
}

TEST_F(RelayServerAgentTest, ASecondRegisterKeepsTheFirstIdentityAndOnlyTheRequesterCancelsItsWait) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idA2 = Peer(0xA2);
    const PeerBytes idB = Peer(0xB2);
    const PeerBytes idX = Peer(0x99);
    Client a(port_);
    Client b(port_);
    Client other(port_);
    ASSERT_TRUE(a.Register(idA));
    ASSERT_TRUE(a.Register(idA2));
    ASSERT_TRUE(b.Register(idB));
    ASSERT_TRUE(other.Register(Peer(0x77)));
    // A is still A: B reaches it under its first id, its streams carry it.
    ASSERT_NO_FATAL_FAILURE(Join(b, idB, a, idA, 3));
    ASSERT_TRUE(a.Data(3, idB, "from A"));
    EXPECT_TRUE(IsPacket(b.Read(), kData, 3, idA, 6));

    // A control packet with a payload is forwarded without it: the next
    // packet still parses at the far end.
    ASSERT_TRUE(b.Send(Encode(kHeader + 4, 4, kConnect, idA) + "xxxx"));
    EXPECT_TRUE(IsPacket(a.Read(), kConnect, 4, idB));
    ASSERT_TRUE(a.Data(3, idB, "next"));
    EXPECT_TRUE(IsPacket(b.Read(), kData, 3, idA, 4));

    // B waits for X; another client's CLOSE under the same pair does not
    // cancel B's wait, B's own does.
    ASSERT_TRUE(b.Control(kConnect, 8, idX));
    ASSERT_TRUE(other.Control(kClose, 8, idX));
    ASSERT_TRUE(b.Control(kConnect, 9, idX));
    ASSERT_TRUE(b.Control(kClose, 9, idX));
    // Probes through A: the relay has handled everything sent before them.
    ASSERT_TRUE(other.Control(kConnect, 12, idA));
    EXPECT_TRUE(IsPacket(a.Read(), kConnect, 12, Peer(0x77)));
    ASSERT_TRUE(b.Control(kConnect, 11, idA));
    EXPECT_TRUE(IsPacket(a.Read(), kConnect, 11, idB));
    Client x(port_);
    ASSERT_TRUE(x.Register(idX));
    EXPECT_TRUE(IsPacket(x.Read(), kConnect, 8, idB));
    ASSERT_NO_FATAL_FAILURE(Join(b, idB, x, idX, 10));
    EXPECT_TRUE(x.NothingPending());
}

TEST_F(RelayServerAgentTest, AFailedClientClosesEachOfItsStreamsAtTheFarEnd) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    Client a(port_);
    ASSERT_TRUE(a.Register(idA));
    std::vector<std::unique_ptr<Client>> far;
    for (uint16_t i = 0; i < 3; ++i) {
        far.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(far.back()->Register(Peer(0xC0 + i)));
        ASSERT_NO_FATAL_FAILURE(Join(a, idA, *far.back(), Peer(0xC0 + i), 100 + i));
    }
    a.Abort();
    for (uint16_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(IsPacket(far[i]->Read(), kClose, 100 + i, idA));
        EXPECT_TRUE(far[i]->NothingPending());
    }
}

TEST_F(RelayServerAgentTest, BadLengthsAndRandomBytesCutOffOnlyTheirSender) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idB = Peer(0xB2);
    Client a(port_);
    Client b(port_);
    ASSERT_TRUE(a.Register(idA));
    ASSERT_TRUE(b.Register(idB));
    ASSERT_NO_FATAL_FAILURE(Join(a, idA, b, idB, 1));

    // A length below the header, registered or not, and random bytes whose
    // first header names no command a client sends.
    std::mt19937 random(20261217);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise[9] = static_cast<char>(0x7E);
    const struct {
        const char* what;
        bool registers;
        std::string bytes;
    } cases[] = {
        {"length 29, registered", true, Encode(29, 3, kData, idA)},
        {"length 0, unregistered", false, Encode(0, 3, kConnect, idA)},
        {"random bytes", false, noise},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Client bad(port_);
        ASSERT_TRUE(bad.connected());
        if (row.registers) {
            ASSERT_TRUE(bad.Register(Peer(0xEE)));
        }
        bad.Send(row.bytes);
        EXPECT_TRUE(bad.ClosedByServer());
        // The others go on.
        ASSERT_TRUE(a.Data(1, idB, row.what));
        EXPECT_TRUE(IsPacket(b.Read(), kData, 1, idA, std::strlen(row.what)));
    }
}

TEST_F(RelayServerAgentTest, AThousandConnectsWithoutATargetStayWithinTheCaps) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idX = Peer(0x99);
    Client a(port_);
    ASSERT_TRUE(a.Register(idA));
    std::string burst;
    for (uint32_t id = 1; id <= 1000; ++id) burst += Encode(kHeader, id, kConnect, idX);
    ASSERT_TRUE(a.Send(burst));
    // The first 64 wait for X; the others are refused at once, in order.
    for (uint32_t id = 65; id <= 1000; ++id) ASSERT_TRUE(IsPacket(a.Read(), kClose, id, idX)) << id;

    Client x(port_);
    ASSERT_TRUE(x.Register(idX));
    for (uint32_t id = 1; id <= 64; ++id) ASSERT_TRUE(IsPacket(x.Read(), kConnect, id, idA)) << id;
    // A probe stream shows nothing else was queued for X.
    ASSERT_NO_FATAL_FAILURE(Join(a, idA, x, idX, 5000));
    EXPECT_TRUE(x.NothingPending());
    EXPECT_TRUE(a.NothingPending());
}

TEST_F(RelayServerAgentTest, AReceiverThatReadsNothingHoldsTheSenderAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const PeerBytes idA = Peer(0xA1);
    const PeerBytes idB = Peer(0xB2);
    Client a(port_);
    Client b(port_);
    ASSERT_TRUE(a.Register(idA));
    ASSERT_TRUE(b.Register(idB));
    ASSERT_NO_FATAL_FAILURE(Join(a, idA, b, idB, 1));
    // Without a bound the relay would take all of it; with one, what is
    // in flight is the kernels' buffers and the relay's high-water mark.
    const uint64_t kOffered = uint64_t{256} << 20;
    const uint64_t pushed = a.PushUntilStalled(1, idB, kOffered, 3000);
    EXPECT_LT(pushed, uint64_t{64} << 20);
    // The rest of a packet A's socket took in part goes while B reads.
    std::future<bool> finished = std::async(std::launch::async, [&a] { return a.FinishPush(); });

    uint64_t received = 0;
    uint64_t wrong = 0;
    while (received < pushed) {
        std::optional<Packet> got = b.Read();
        ASSERT_TRUE(got && got->command == kData && got->id == 1) << received;
        for (char c : got->payload) wrong += static_cast<uint8_t>(c) != Client::PatternByte(received++) ? 1 : 0;
    }
    ASSERT_TRUE(finished.get());
    EXPECT_EQ(received, pushed);
    EXPECT_EQ(wrong, 0u);
    // The relay reads from A again: more goes through.
    ASSERT_TRUE(a.Data(1, idB, "after"));
    EXPECT_TRUE(IsPacket(b.Read(), kData, 1, idA, 5));
}

TEST_F(RelayServerAgentTest, TheRelayAndSocksListenersAreOnTheirPorts) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const testsupport::ToolRun run = testsupport::RunTool("/usr/bin/ss", root_.path(), {"-ltnH"});
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_FALSE(e2e::LinesWith(run.output, "127.0.0.1:" + std::to_string(port_) + " ").empty()) << run.output;
    EXPECT_FALSE(e2e::LinesWith(run.output, "127.0.0.1:" + std::to_string(socksPort_) + " ").empty())
        << run.output;
    // The SOCKS port speaks SOCKS5: the greeting gets the method reply.
    Client console(socksPort_);
    ASSERT_TRUE(console.Send(std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(console.ReadBytes(2), std::string("\x05\x00", 2));

    // A stopped agent ends its relay and SOCKS connections.
    Client a(port_);
    ASSERT_TRUE(a.Register(Peer(0xA1)));
    ASSERT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_TRUE(a.ClosedByServer());
    EXPECT_TRUE(console.ClosedByServer());
}

}  // namespace relay_server_agent_test
