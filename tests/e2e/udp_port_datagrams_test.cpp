// Datagrams from the test's own loopback socket to a running agent's UDP
// port, one transport at a time: each stray is answered by its transport's
// rules, garbage is answered by nothing, and the agents go on syncing.
//
// An absence is shown without waiting: after the datagram that must get no
// answer the test sends one whose answer is known, and that answer has to be
// the next datagram to arrive (one socket pair on loopback keeps the order).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "net/utp3/PacketHeader.h"

namespace e2e {
namespace {

// uTP: type in the high nibble, version 2; id, seq_nr and ack_nr big-endian.
constexpr uint8_t kUtpVersion = 2;
constexpr uint8_t kUtpData = 0;
constexpr uint8_t kUtpState = 2;
constexpr uint8_t kUtpReset = 3;
constexpr uint8_t kUtpSyn = 4;
constexpr size_t kUtpHeader = 20;
// uTP2: version 3, a 12-byte header with a 32-bit seq_nr.
constexpr uint8_t kUtp2Version = 3;
constexpr size_t kUtp2Header = 12;

uint16_t Be16(const std::vector<uint8_t>& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }

std::vector<uint8_t> UtpPacket(uint8_t type, uint16_t id, uint16_t seq) {
    std::vector<uint8_t> p(kUtpHeader, 0);
    p[0] = uint8_t(type << 4 | kUtpVersion);
    p[2] = uint8_t(id >> 8);
    p[3] = uint8_t(id);
    p[4] = uint8_t(seq >> 8);
    p[5] = uint8_t(seq);
    return p;
}

std::vector<uint8_t> Utp2Data(uint16_t id, uint32_t seq) {
    std::vector<uint8_t> p(kUtp2Header + 4, 0x5A);
    p[0] = uint8_t(kUtpData << 4 | kUtp2Version);
    p[1] = 0;
    p[2] = uint8_t(id >> 8);
    p[3] = uint8_t(id);
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(seq >> (24 - 8 * i));
    return p;
}

std::vector<uint8_t> Utp3Stray(uint16_t id) {
    Utp3::PacketHeader header;
    header.type = uint8_t(Utp3::PktType::Data);
    header.connectionId = id;
    header.sequence = 77;
    header.fieldC = 4;  // payload bytes
    std::vector<uint8_t> p(Utp3::kHeaderSize + 4, 0x11);
    header.Write(p.data());
    return p;
}

// The test's own datagram socket on 127.0.0.1, talking to one port.
class Probe {
public:
    explicit Probe(uint16_t agentPort) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ != -1) ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        agent_.sin_family = AF_INET;
        agent_.sin_port = htons(agentPort);
        agent_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Probe() {
        if (fd_ != -1) ::close(fd_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool ok() const { return fd_ != -1; }
    bool Send(const std::vector<uint8_t>& bytes) {
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&agent_),
                        sizeof agent_) == ssize_t(bytes.size());
    }
    // The next datagram from the agent; empty when none came in time.
    std::vector<uint8_t> Next(std::chrono::seconds limit = kStepDeadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, int(std::chrono::milliseconds(limit).count())) != 1) return {};
        std::vector<uint8_t> bytes(2048);
        const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    }

private:
    int fd_ = -1;
    sockaddr_in agent_{};
};

class UdpPortDatagramsTest : public TwoAgentsTest {
protected:
    // The uTP2 reset that marks "nothing came before this".
    static void ExpectUtp2Reset(const std::vector<uint8_t>& reply, uint16_t id, uint32_t seq, const char* after) {
        ASSERT_EQ(reply.size(), kUtp2Header) << after;
        EXPECT_EQ(reply[0], uint8_t(kUtpReset << 4 | kUtp2Version)) << after;
        EXPECT_EQ(Be16(reply, 2), id) << after;
        const uint32_t echoed = uint32_t(reply[8]) << 24 | uint32_t(reply[9]) << 16 | uint32_t(reply[10]) << 8 | reply[11];
        EXPECT_EQ(echoed, seq) << after;
    }
};

TEST_F(UdpPortDatagramsTest, EachTransportAnswersStraysByItsRulesAndGarbageGetsNothing) {
    const std::string extra = "\"tunnel_protocols\": \"utp\",\n  ";
    ASSERT_TRUE(PutFile(InA("before.bin"), RandomBytes(100000, 1)));
    ConfigureBoth(false, extra, extra);
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    Probe probe(portA_);
    ASSERT_TRUE(probe.ok());

    // uTP, unknown connection: one reset that acknowledges its seq_nr.
    const std::vector<uint8_t> stray = UtpPacket(kUtpData, 0x1234, 0x0BCD);
    ASSERT_TRUE(probe.Send(stray));
    const std::vector<uint8_t> reset = probe.Next();
    ASSERT_EQ(reset.size(), kUtpHeader) << LogTails();
    EXPECT_EQ(reset[0], uint8_t(kUtpReset << 4 | kUtpVersion));
    EXPECT_EQ(Be16(reset, 2), 0x1234);
    EXPECT_EQ(Be16(reset, 6), 0x0BCD);

    // The same again within 10 s: no second reset, so the next datagram is
    // the answer to a SYN, an ST_STATE with the SYN's id and seq_nr.
    ASSERT_TRUE(probe.Send(stray));
    ASSERT_TRUE(probe.Send(UtpPacket(kUtpSyn, 0x2000, 0x0777)));
    const std::vector<uint8_t> state = probe.Next();
    ASSERT_GE(state.size(), kUtpHeader) << LogTails();
    EXPECT_EQ(state[0], uint8_t(kUtpState << 4 | kUtpVersion));
    EXPECT_EQ(Be16(state, 2), 0x2000);
    EXPECT_EQ(Be16(state, 6), 0x0777);

    // uTP2, unknown connection: a 12-byte reset.
    ASSERT_TRUE(probe.Send(Utp2Data(0x3456, 0x01020304)));
    ExpectUtp2Reset(probe.Next(), 0x3456, 0x01020304, "uTP2 stray");

    // uTP3: a stray from a new source gets one 16-byte reset, a second from
    // that source none.
    {
        Probe fresh(portA_);
        ASSERT_TRUE(fresh.ok());
        ASSERT_TRUE(fresh.Send(Utp3Stray(0x4321)));
        const std::vector<uint8_t> u3 = fresh.Next();
        ASSERT_EQ(u3.size(), Utp3::kHeaderSize) << LogTails();
        EXPECT_EQ(u3[0], uint8_t(Utp3::PktType::Reset));
        EXPECT_EQ(Utp3::PacketHeader::Read(u3.data()).connectionId, 0x4321);
        ASSERT_TRUE(fresh.Send(Utp3Stray(0x4322)));
        ASSERT_TRUE(fresh.Send(Utp2Data(0x3457, 9)));
        ExpectUtp2Reset(fresh.Next(), 0x3457, 9, "second uTP3 stray");
    }

    // Garbage: a datagram one byte short of a uTP3 header, and 10,000 random
    // ones whose first byte no transport takes (0x50 to 0xBE).
    ASSERT_TRUE(probe.Send(std::vector<uint8_t>(15, 0xC1)));
    std::mt19937 random(86);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> first(0x50, 0xBE);
    std::uniform_int_distribution<int> size(1, 1400);
    for (int i = 0; i < 10000; ++i) {
        std::vector<uint8_t> junk(size_t(size(random)));
        for (uint8_t& b : junk) b = uint8_t(byte(random));
        junk[0] = uint8_t(first(random));
        // A full system buffer drops the datagram; only the count is lost.
        probe.Send(junk);
    }
    ASSERT_TRUE(probe.Send(Utp2Data(0x3458, 10)));
    ExpectUtp2Reset(probe.Next(), 0x3458, 10, "garbage");

    // And the agents go on syncing.
    ASSERT_TRUE(PutFile(InA("after.bin"), RandomBytes(300000, 2)));
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
