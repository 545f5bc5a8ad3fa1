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
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace relay_server_agent_test {

using PeerBytes = std::array<uint8_t, 20>;

constexpr uint8_t kRegister = 1;
constexpr uint8_t kConnect = 2;
constexpr uint8_t kAccept = 3;
constexpr uint8_t kData = 4;
constexpr uint8_t kClose = 5;
constexpr size_t kHeader = 30;
// How long a packet may take to arrive on a loaded machine.
constexpr int kReadMillis = 30000;

// A device peer id whose last bytes tell the clients apart.
PeerBytes Peer(uint16_t n) {
    PeerBytes id{};
    id[0] = 0x20;
    for (size_t i = 1; i < 18; ++i) id[i] = static_cast<uint8_t>(0x40 + i);
    id[18] = static_cast<uint8_t>(n >> 8);
    id[19] = static_cast<uint8_t>(n);
    return id;
}

struct Packet {
    uint32_t length = 0;
    uint32_t id = 0;
    uint8_t marker = 0;
    uint8_t command = 0;
    PeerBytes peer{};
    std::string payload;
};

std::string Encode(uint32_t length, uint32_t id, uint8_t command, const PeerBytes& peer) {
    std::string bytes(kHeader, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(length >> (24 - 8 * i));
        bytes[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    }
    bytes[8] = 2;
    bytes[9] = static_cast<char>(command);
    std::memcpy(&bytes[10], peer.data(), peer.size());
    return bytes;
}

// One relay client on a raw socket.
class Client {
public:
    explicit Client(uint16_t port) : fd_(testsupport::ConnectLoopback(port)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void Abort() {
        ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool Register(const PeerBytes& own) { return Send(Encode(kHeader, 0xFFFFFFFFu, kRegister, own)); }
    bool Control(uint8_t command, uint32_t id, const PeerBytes& peer) {
        return Send(Encode(kHeader, id, command, peer));
    }
    bool Data(uint32_t id, const PeerBytes& peer, const std::string& payload) {
        return Send(Encode(static_cast<uint32_t>(kHeader + payload.size()), id, kData, peer) + payload);
    }

    // The next packet, or nothing when the connection ends or nothing comes.
    std::optional<Packet> Read() {
        std::string header;
        if (!ReadExactly(kHeader, &header)) return std::nullopt;
        Packet packet;
        for (int i = 0; i < 4; ++i) {
            packet.length = packet.length << 8 | static_cast<uint8_t>(header[i]);
            packet.id = packet.id << 8 | static_cast<uint8_t>(header[4 + i]);
        }
        packet.marker = static_cast<uint8_t>(header[8]);
        packet.command = static_cast<uint8_t>(header[9]);
        std::memcpy(packet.peer.data(), &header[10], packet.peer.size());
        if (packet.length < kHeader) return packet;
        if (!ReadExactly(packet.length - kHeader, &packet.payload)) return std::nullopt;
        return packet;
    }

    // The server closed the connection (everything still arriving read first).
    bool ClosedByServer() {
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, kReadMillis) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return true;
        }
    }

    // Nothing arrives while the relay answers a probe on another client:
    // the probe's answer proves the server has handled what came before.
    bool NothingPending() {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

private:
    bool ReadExactly(size_t size, std::string* out) {
        out->clear();
        while (out->size() < size) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, kReadMillis) <= 0) return false;
            char chunk[65536];
            const size_t want = std::min(sizeof(chunk), size - out->size());
            const ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n <= 0) return false;
            out->append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    int fd_;
};

::testing::AssertionResult IsPacket(const std::optional<Packet>& packet, uint8_t command, uint32_t id,
                                    const PeerBytes& peer, size_t payload = 0) {
    if (!packet) return ::testing::AssertionFailure() << "no packet";
    if (packet->command != command || packet->id != id || packet->peer != peer ||
        packet->length != kHeader + payload || packet->payload.size() != payload || packet->marker != 2)
        return ::testing::AssertionFailure() << "packet command " << int(packet->command) << " id " << packet->id
                                             << " length " << packet->length << " peer ..."
                                             << int(packet->peer[19]) << " marker " << int(packet->marker);
    return ::testing::AssertionSuccess();
}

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

TEST_F(RelayServerAgentTest, TheRelayListenerIsOnTheListeningPort) {
    ASSERT_NO_FATAL_FAILURE(StartWanRelay());
    const testsupport::ToolRun run = testsupport::RunTool("/usr/bin/ss", root_.path(), {"-ltnH"});
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_TRUE(e2e::LinesWith(run.output, ":" + std::to_string(port_) + " ").size() >= 1) << run.output;
    // A stopped agent ends its relay connections.
    Client a(port_);
    ASSERT_TRUE(a.Register(Peer(0xA1)));
    ASSERT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_TRUE(a.ClosedByServer());
}

}  // namespace relay_server_agent_test
