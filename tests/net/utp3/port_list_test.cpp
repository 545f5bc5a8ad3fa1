// The local port list as the SYN carries it, and the peer's list as the
// receiving side reads it.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SendQueue.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "util/memory/MemArena.h"

namespace port_list_test {

// Holds a copy of the packet, because the buffer it comes from belongs to a socket that is gone
// when the test looks at the bytes.
struct Syn {
    std::vector<uint8_t> bytes;  // header and whatever its extension length names
};

// The first queued packet of a connecting socket on a context with the given
// local ports and packet size.
Syn FirstSyn(const std::vector<uint16_t>& ports, uint16_t packetSize, std::vector<std::string>* log) {
    // The context is handed pointers to the budget and the handler, so both are declared before it
    // and are destroyed after it.
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3Test::LoopbackCtxHandler handler;
    Utp3::ContextConfig config;
    config.multiport = true;
    auto context = std::make_shared<Utp3::Context>(config, &budget, ports);
    context->SetEventHandler(&handler);
    Utp3::SocketConfig socketConfig;
    socketConfig.packetSize = packetSize;
    auto socket = context->CreateOutgoingSocket(nullptr, Utp3::SockAddr(0x7f000001, 9000), socketConfig);
    socket->Connect();
    Syn syn;
    {
        // The view lives in its own block so that it is released before the socket it reads from
        // is removed.
        Utp3::SendQueue::Ring::ReadView view(socket->sendQueue().ring());
        EXPECT_EQ(view.size(), 1u);
        // EXPECT_EQ does not stop the function, so the size is tested again before view[0] is
        // touched. With no packet the result stays empty, and the callers' ASSERT on the size ends
        // the test before they index into it.
        if (view.size() >= 1) {
            const Utp3::OutgoingPacket& p = view[0];
            const Utp3::PacketHeader header = Utp3::PacketHeader::Read(p.buffer);
            // In a SYN, field D is the byte length of the port list, so the copy ends where the
            // list does.
            syn.bytes.assign(p.buffer, p.buffer + Utp3::kHeaderSize + header.fieldD);
        }
    }
    if (log) *log = handler.LogLines();
    context->RemoveSocket(socket.get());
    socket.reset();
    context->ForceDisconnectSockets();
    return syn;
}

TEST(Utp3PortListTest, TheSynCarriesTheLocalPortsWhenTheyFit) {
    std::vector<std::string> log;
    const Syn syn = FirstSyn({4000, 4001}, 1440, &log);
    // Two ports and the terminator make three entries of 2 bytes.
    ASSERT_EQ(syn.bytes.size(), 16u + 6u);
    EXPECT_EQ(syn.bytes[0], 195);
    // Bytes 10 and 11 are field D, low byte first, and must state the 6 bytes that follow.
    EXPECT_EQ(syn.bytes[10], 6);
    EXPECT_EQ(syn.bytes[11], 0);
    // 4000 = 0x0FA0, 4001 = 0x0FA1, then the terminator; little-endian.
    EXPECT_EQ(std::vector<uint8_t>(syn.bytes.begin() + 16, syn.bytes.end()),
              (std::vector<uint8_t>{0xA0, 0x0F, 0xA1, 0x0F, 0, 0}));
    for (const std::string& line : log) EXPECT_EQ(line.find("MTU is too low"), std::string::npos) << line;
}

TEST(Utp3PortListTest, AListTooLongForThePacketIsLeftOutAndLogged) {
    std::vector<std::string> log;
    // The list needs 16 + 6 = 22 bytes and the packet has 20. The SYN must still go into the
    // queue, with a list length of 0.
    const Syn syn = FirstSyn({4000, 4001}, 20, &log);
    ASSERT_EQ(syn.bytes.size(), 16u);
    EXPECT_EQ(syn.bytes[0], 195);
    EXPECT_EQ(syn.bytes[10], 0);
    bool logged = false;
    for (const std::string& line : log)
        logged = logged || line == "MTU is too low, failed to write local port list, multiport mode off";
    EXPECT_TRUE(logged);
}

TEST(Utp3PortListTest, APeerListIsReadUpToItsEndAndOnlyFromItsFirstPort) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint16_t source;
        std::vector<uint16_t> ports;
        std::string line;  // the mismatch line, when one is due
    };
    // An empty line means that no mismatch is expected, so it settles both the flag and the text.
    // The first entry must equal the source port: 4000 against a source of 5000 discards the whole
    // list, though both entries count in the total. A lone byte is no entry, and a list without
    // terminator ends with its bytes.
    const Case cases[] = {
        {"a zero entry ends the list", {0xA0, 0x0F, 0, 0, 0xA1, 0x0F}, 4000, {4000}, ""},
        {"a first port other than the source",
         {0xA0, 0x0F, 0xA1, 0x0F, 0, 0},
         5000,
         {},
         "Peer port 5000 doesn't match first of extra ports=4000 (total=2), possibly behind NAT, multiport mode off"},
        {"one byte", {0xA0}, 4000, {}, ""},
        {"no terminator", {0xA0, 0x0F, 0xA1, 0x0F}, 4000, {4000, 4001}, ""},
    };
    for (const Case& c : cases) {
        const Utp3::PortListResult result = Utp3::DecodePeerPortList(c.bytes.data(), c.bytes.size(), c.source);
        EXPECT_EQ(result.ports, c.ports) << c.what;
        EXPECT_EQ(result.mismatch, !c.line.empty()) << c.what;
        if (result.mismatch) {
            EXPECT_EQ(Utp3::PortMismatchText(c.source, result), c.line) << c.what;
        }
    }
}

}  // namespace port_list_test
