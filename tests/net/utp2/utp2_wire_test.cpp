/*
 * Feeds single datagrams into the UTP2 C API, either built by hand or taken from an endpoint's
 * outbox, and checks the return code, the exact reply bytes and the socket's counters. A write
 * only queues data; the tests call Check to run the step that sends it, then take packets from the
 * outbox in the order they were sent. Each packet starts with a 12-byte header: type and version
 * share the first byte, the id is at 2, the sequence number at 4 and the acknowledgement at 8. The
 * clock is a variable in microseconds that moves only when a test or the pump advances it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "net/utp2/Utp2.h"
#include "net/utp2/Utp2Harness.h"

namespace {

using utp2test::Be16;
using utp2test::Be32;
using utp2test::Endpoint;
using utp2test::Header;
using utp2test::Loopback;
using utp2test::Pair;

TEST(Utp2Wire, ForeignDatagramsAreDeclinedAndTouchNothing) {
    uint64_t now = 1000000;
    Endpoint e(41001, &now);
    auto from = Loopback(41002);
    // The high half of the first byte is the type and the low half the version, so 0x43 is a type
    // 4 packet of version 3. The 11-byte row has a valid first byte and fails only for being one
    // byte short of a header.
    const std::vector<std::vector<uint8_t>> foreign = {
        {0x22, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},        // version 2: the first variant's
        {0x43, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},           // 11 bytes
        {0x53, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},        // type 5
        {0xC1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a uTP3 reset
        {0x41, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},        // version 1
        {},
    };
    for (const auto& d : foreign) {
        // 0 means the datagram was not taken, while 1 means it was consumed, even when it is then
        // ignored or refused.
        EXPECT_EQ(e.Feed(d, from), 0) << d.size();
    }
    // The claimed length of 12 would pass a size check, so the null pointer itself has to be
    // caught.
    EXPECT_EQ(UTP2_ProcessUdp(e.ctx, nullptr, 12, reinterpret_cast<const sockaddr*>(&from), sizeof(from)), 0);
    EXPECT_EQ(UTP2_ProcessUdp(nullptr, foreign[0].data(), 12, reinterpret_cast<const sockaddr*>(&from), sizeof(from)), 0);
    EXPECT_TRUE(e.outbox.empty());
    EXPECT_TRUE(e.accepted.empty());
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_SOCKET_COUNT), 0);
}

TEST(Utp2Wire, UnknownConnectionIsAnsweredEveryTimeWithATwelveByteReset) {
    uint64_t now = 1000000;
    Endpoint e(41001, &now);
    auto from = Loopback(41002);
    for (uint8_t type : {0, 1, 2}) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            auto pkt = Header(type, 0, 0x1234, 0xA1B2C3D4, 7);
            // The request is padded to 40 bytes to show that the reply stays at 12 whatever the
            // size of what provoked it.
            pkt.resize(40, 0x55);
            ASSERT_EQ(e.Feed(pkt, from), 1);
            ASSERT_EQ(e.outbox.size(), 1u) << int(type) << " " << repeat;
            auto reply = e.Take();
            ASSERT_EQ(reply.bytes.size(), 12u);
            EXPECT_EQ(reply.bytes[0], 0x33);
            EXPECT_EQ(reply.bytes[1], 0);
            EXPECT_EQ(Be16(reply.bytes, 2), 0x1234);
            // The reset returns the request's id unchanged and puts its sequence number in the
            // acknowledgement field, which lets the sender match it to what it sent.
            EXPECT_EQ(Be32(reply.bytes, 8), 0xA1B2C3D4u);
            EXPECT_EQ(reply.port(), from.sin_port);
        }
    }
    // A reset for no socket is not answered.
    EXPECT_EQ(e.Feed(Header(3, 0, 0x1234, 1, 1), from), 1);
    // If a reset were answered with a reset, two endpoints without a matching socket could keep
    // answering each other for ever.
    EXPECT_TRUE(e.outbox.empty());
}

TEST(Utp2Wire, SynWithoutAcceptIsResetAndBeyondTheLimitIgnored) {
    uint64_t now = 1000000;
    Endpoint closed(41001, &now, nullptr, /*acceptIncoming=*/false);
    auto from = Loopback(41002);
    // A refused SYN still counts as consumed: the call returns 1, a reset goes out and no socket
    // is left behind.
    EXPECT_EQ(closed.Feed(Header(4, 0, 77, 500, 0), from), 1);
    ASSERT_EQ(closed.outbox.size(), 1u);
    EXPECT_EQ(closed.Take().bytes[0], 0x33);
    EXPECT_EQ(UTP2_ContextGetOption(closed.ctx, UTP2_OPT_SOCKET_COUNT), 0);

    Endpoint open(41003, &now);
    // 3001 sockets from distinct ports: the next SYN is ignored.
    for (uint16_t i = 0; i <= 3000; ++i) {
        // Every SYN has the same id and sequence number, so the source port alone makes each one a
        // new connection. The loop bound is inclusive: i runs from 0 to 3000, giving ports 10000
        // to 13000.
        ASSERT_EQ(open.Feed(Header(4, 0, 10, 500, 0), Loopback(static_cast<uint16_t>(10000 + i))), 1);
    }
    EXPECT_EQ(UTP2_ContextGetOption(open.ctx, UTP2_OPT_SOCKET_COUNT), 3001);
    // Drops the answers to the accepted SYNs, so that an empty outbox below speaks only of the
    // last one.
    open.outbox.clear();
    // Port 20000 lies outside the range used above, so this cannot pass as a repeat of an earlier
    // SYN. Over the limit there is silence, not the reset that a non-accepting endpoint sends.
    EXPECT_EQ(open.Feed(Header(4, 0, 10, 500, 0), Loopback(20000)), 1);
    EXPECT_TRUE(open.outbox.empty());
    EXPECT_EQ(UTP2_ContextGetOption(open.ctx, UTP2_OPT_SOCKET_COUNT), 3001);
}

TEST(Utp2Wire, HandshakeBytesAndStartNearTheWrap) {
    Pair p;
    // Must be set before Connect, because the SYN already carries the first sequence number. That
    // number is 2^32 - 1000 = 4294966296.
    ASSERT_EQ(UTP2_ContextSetOption(p.a.ctx, UTP2_OPT_START_LOW, 1), 0);
    ASSERT_EQ(UTP2_ContextSetOption(p.b.ctx, UTP2_OPT_START_LOW, 1), 0);
    UTP2Socket* s = p.a.Connect(p.b);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(p.a.outbox.size(), 1u);
    auto syn = p.a.Take();
    ASSERT_EQ(syn.bytes.size(), 12u);
    EXPECT_EQ(syn.bytes[0], 0x43);
    EXPECT_EQ(Be32(syn.bytes, 4), 4294966296u);
    // The initiator receives on this id and sends its later packets with the id plus one.
    uint16_t synId = Be16(syn.bytes, 2);

    ASSERT_EQ(p.b.Feed(syn.bytes, p.a.addr), 1);
    ASSERT_EQ(p.b.accepted.size(), 1u);
    ASSERT_EQ(p.b.outbox.size(), 1u);
    auto synAck = p.b.Take();
    ASSERT_EQ(synAck.bytes.size(), 12u);
    EXPECT_EQ(synAck.bytes[0], 0x23);
    EXPECT_EQ(Be16(synAck.bytes, 2), synId);  // the acceptor sends with the SYN's id
    EXPECT_EQ(Be32(synAck.bytes, 4), 4294966296u);
    EXPECT_EQ(Be32(synAck.bytes, 8), 4294966296u);

    ASSERT_EQ(p.a.Feed(synAck.bytes, p.b.addr), 1);
    // Connected, and the SYN is acknowledged.
    EXPECT_EQ(p.a.states[s], std::vector<int>({UTP2_STATE_CONNECT, UTP2_STATE_ALL_ACKED}));
    ASSERT_EQ(UTP2_Write(s, "hello", 5), 5);
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    auto data = p.a.Take();
    EXPECT_EQ(data.bytes[0], 0x03);
    EXPECT_EQ(Be16(data.bytes, 2), static_cast<uint16_t>(synId + 1));
    // The SYN used up 4294966296, so the first data takes the next number.
    EXPECT_EQ(Be32(data.bytes, 4), 4294966297u);
    EXPECT_EQ(std::string(data.bytes.begin() + 12, data.bytes.end()), "hello");

    UTP2Socket* t = p.b.accepted[0];
    p.b.Feed(data.bytes, p.a.addr);
    EXPECT_EQ(p.b.received[t], "hello");
    ASSERT_EQ(UTP2_Write(t, "back", 4), 4);
    p.b.Check();
    // The acceptor's loss report first, then its first data packet.
    ASSERT_EQ(p.b.outbox.size(), 2u);
    auto report = p.b.Take();
    EXPECT_EQ(report.bytes[1], 4);
    // 12 bytes of header, 4 for the highest number held and 2 for the count of missing entries,
    // which is zero here, so no entries follow.
    EXPECT_EQ(report.bytes.size(), 18u);
    auto back = p.b.Take();
    EXPECT_EQ(back.bytes[0], 0x03);
    // The acceptor's answer to the SYN did not use up a number, so its first data carries the same
    // 4294966296 as that answer did.
    EXPECT_EQ(Be32(back.bytes, 4), 4294966296u);
    EXPECT_EQ(Be32(back.bytes, 8), 4294966297u);
}

TEST(Utp2Wire, IpV6PeerGetsItsOwnFamilyAndPacketSize) {
    uint64_t now = 1000000;
    Endpoint e(41001, &now);  // no packet-size source: the MTU defaults decide
    sockaddr_in6 from = {};
    from.sin6_family = AF_INET6;
    from.sin6_port = htons(41002);
    from.sin6_addr = in6addr_loopback;
    ASSERT_EQ(e.Feed(Header(4, 0, 500, 4294966000u, 0), from), 1);
    ASSERT_EQ(e.accepted.size(), 1u);
    ASSERT_EQ(e.outbox.size(), 1u);
    auto ack = e.Take();
    EXPECT_EQ(ack.toLen, sizeof(sockaddr_in6));
    EXPECT_EQ(ack.to.ss_family, AF_INET6);
    UTP2Socket* t = e.accepted[0];
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    // The length goes in as the size of the buffer and comes back as the size of the address
    // written.
    ASSERT_EQ(UTP2_GetPeerName(t, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port, htons(41002));
    EXPECT_EQ(UTP2_GetStats(t)->mtu_estimate, 1232u);

    // The initiator's first data connects it; the reply data is cut at 1232 - 12.
    auto data = Header(0, 0, 501, 4294966001u, Be32(ack.bytes, 4) - 1);
    // The packet looks as the initiator would send it: id 500 + 1, the number after its SYN, and
    // an acknowledgement one below the acceptor's start, since the acceptor has sent no data yet.
    data.push_back('d');
    ASSERT_EQ(e.Feed(data, from), 1);
    std::string big(3000, 'b');
    ASSERT_EQ(UTP2_Write(t, big.data(), big.size()), 3000);
    e.Check();
    std::vector<size_t> sizes;
    // The same step may also send a loss report, so only data packets, first byte 0x03, are
    // measured. With 1220 payload bytes each, 3000 bytes split into 1220, 1220 and 560; only the
    // two full ones are checked.
    for (auto& d : e.outbox) if (d.bytes[0] == 0x03) sizes.push_back(d.bytes.size());
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 1232u);
    EXPECT_EQ(sizes[1], 1232u);
}

TEST(Utp2Wire, PacketSizeSourceChangesExistingSockets) {
    Pair p;
    UTP2Socket* s = p.Connect();
    ASSERT_NE(s, nullptr);
    std::string big(5000, 'c');
    ASSERT_EQ(UTP2_Write(s, big.data(), 2000), 2000);
    p.a.Check();
    ASSERT_GE(p.a.outbox.size(), 1u);
    // 1400 bytes on the wire are 1388 of payload after the 12-byte header, so the 2000 bytes need
    // a second packet for the other 612.
    EXPECT_EQ(p.a.outbox.front().bytes.size(), 1400u);
    p.Pump();
    // The first write is pumped through before the size changes, so the packets examined next come
    // from the second write. At 600 bytes each carries 588, and 1800 bytes fill three of them with
    // 36 left over.
    p.packetSize = 600;
    ASSERT_EQ(UTP2_Write(s, big.data(), 1800), 1800);
    p.a.Check();
    ASSERT_GE(p.a.outbox.size(), 2u);
    EXPECT_EQ(p.a.outbox[0].bytes.size(), 600u);
    EXPECT_EQ(p.a.outbox[1].bytes.size(), 600u);
    p.Pump();
    EXPECT_EQ(p.b.received[p.b.accepted[0]], big.substr(0, 2000) + big.substr(0, 1800));
}

TEST(Utp2Wire, EchoRequestIsAnsweredByteForByteAndAcknowledgesNothing) {
    Pair p;
    UTP2_ContextSetOption(p.b.ctx, UTP2_OPT_START_LOW, 1);  // the acceptor's numbers are known
    UTP2Socket* s = p.Connect();
    ASSERT_EQ(p.b.accepted.size(), 1u);
    ASSERT_EQ(UTP2_Write(s, "x", 1), 1);
    p.a.Check();
    auto data = p.a.Take();  // in flight, never delivered
    ASSERT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1);

    // From the acceptor's side: its send id, a seq_nr whose bytes are all distinct, ack_nr = the data.
    uint16_t id = static_cast<uint16_t>(Be16(data.bytes, 2) - 1);
    // The acknowledgement field names the data in flight. Were the request handled as an ordinary
    // acknowledgement, the in-flight count would drop to 0.
    auto req = Header(2, 1, id, 4294966296u, Be32(data.bytes, 4));
    ASSERT_EQ(p.a.Feed(req, p.b.addr), 1);
    ASSERT_EQ(p.a.outbox.size(), 1u);
    auto reply = p.a.Take();
    ASSERT_EQ(reply.bytes.size(), 12u);
    EXPECT_EQ(reply.bytes[0], 0x23);
    EXPECT_EQ(reply.bytes[1], 2);
    EXPECT_EQ(Be16(reply.bytes, 2), Be16(data.bytes, 2));
    // Bytes 4 to 7 of the request, its sequence number, must come back unchanged as bytes 8 to 11
    // of the reply.
    EXPECT_TRUE(std::equal(req.begin() + 4, req.begin() + 8, reply.bytes.begin() + 8));
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1);
}

TEST(Utp2Wire, ShortLossReportsAreDroppedWithTheirSize) {
    Pair p;
    // The dropped reports are recognised by their log text, so logging has to be on.
    UTP2_ContextSetOption(p.a.ctx, UTP2_OPT_LOG_NORMAL, 1);
    UTP2_ContextSetOption(p.b.ctx, UTP2_OPT_START_LOW, 1);
    UTP2Socket* s = p.Connect();
    ASSERT_EQ(UTP2_Write(s, "x", 1), 1);
    p.a.Check();
    auto data = p.a.Take();
    uint16_t id = static_cast<uint16_t>(Be16(data.bytes, 2) - 1);
    uint32_t seq = Be32(data.bytes, 4);

    struct Case {
        size_t len;
        uint16_t count;
        const char* message;
    };
    // A report needs 18 bytes plus 2 for each entry counted: with 10 entries, 18 + 20 = 38. One
    // row is a single byte short of that, and the 17-byte row cannot even hold the count field.
    const Case cases[] = {
        {30, 10, "invalid size (30) of selective ack (10) (30 < 38)"},
        {17, 0, "invalid size (17) of selective ack (0) (less than header)"},
        {37, 10, "invalid size (37) of selective ack (10) (37 < 38)"},
    };
    for (const Case& c : cases) {
        // The report would acknowledge the data packet if it were taken.
        auto report = Header(2, 4, id, 4294966296u, seq);
        report.resize(18, 0);
        utp2test::PutBe32(report, 12, seq);
        utp2test::PutBe16(report, 16, c.count);
        // Cutting or growing comes last, because the bound and the count can only be written into
        // a buffer of at least 18 bytes.
        report.resize(c.len, 0);
        ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
        EXPECT_TRUE(p.a.HasLog(c.message)) << c.message;
        EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1) << c.message;
    }
    EXPECT_EQ(UTP2_GetStats(s)->loss_reports, 0u);
    // A whole one is taken.
    auto report = Header(2, 4, id, 4294966296u, seq);
    report.resize(18, 0);
    utp2test::PutBe32(report, 12, seq);
    ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
    // With no gaps listed, the bound alone covers the data packet and releases it.
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 0);
    EXPECT_EQ(UTP2_GetStats(s)->loss_reports, 1u);
}

TEST(Utp2Wire, ResetReachesASocketOnlyThroughItsIds) {
    struct Case {
        int delta;  // reset id relative to the initiator's receive id
        bool resets;
    };
    // The initiator receives on id r and sends on r + 1: a reset carrying r
    // (its own id) or r + 1 (its send id) is its own; r - 1 and r + 2 are not.
    const Case cases[] = {{0, true}, {1, true}, {-1, false}, {2, false}};
    for (const Case& c : cases) {
        // A reset ends the connection, so each case needs a fresh pair.
        Pair p;
        UTP2Socket* s = p.Connect();
        ASSERT_EQ(p.b.accepted.size(), 1u);
        ASSERT_EQ(UTP2_Write(s, "x", 1), 1);
        p.a.Check();
        auto data = p.a.Take();
        uint16_t recvId = static_cast<uint16_t>(Be16(data.bytes, 2) - 1);
        // The cast wraps modulo 65536, so a receive id of 0 with delta -1 becomes 65535.
        auto reset = Header(3, 0, static_cast<uint16_t>(recvId + c.delta), 5, 0);
        ASSERT_EQ(p.a.Feed(reset, p.b.addr), 1);
        if (c.resets) {
            EXPECT_EQ(p.a.errors[s], std::vector<int>({UTP2_ECONNRESET})) << c.delta;
            // After a reset a write takes 0 bytes; -1 is what a null socket gives.
            EXPECT_EQ(UTP2_Write(s, "y", 1), 0);
        } else {
            EXPECT_TRUE(p.a.errors[s].empty()) << c.delta;
        }
    }
}

TEST(Utp2Wire, CongestionOptionChoosesTheController) {
    struct Case {
        int value;
        int result;
        const char* status;
    };
    // 0 and 4 lie outside the accepted range, and a refused value leaves the default in place,
    // which reports itself as cub.
    const Case cases[] = {{1, 0, "const["}, {2, 0, "cub["}, {3, 0, "cub["}, {0, -1, "cub["}, {4, -1, "cub["}};
    for (const Case& c : cases) {
        Pair p;
        // Set on the context before connecting, since a socket refuses this option.
        EXPECT_EQ(UTP2_ContextSetOption(p.a.ctx, UTP2_OPT_CONGESTION, c.value), c.result);
        UTP2_ContextSetOption(p.a.ctx, UTP2_OPT_LOG_NORMAL, 1);
        UTP2Socket* s = p.Connect();
        ASSERT_NE(s, nullptr);
        // 200 ms is enough for the next step to log a status line, whose text names the
        // controller.
        p.now += 200000;
        p.a.Check();
        bool found = false;
        for (const auto& l : p.a.logs) found |= l.find("sent:") != std::string::npos && l.find(c.status) != std::string::npos;
        EXPECT_TRUE(found) << c.value;
    }
}

TEST(Utp2Wire, OptionsAndNullArguments) {
    uint64_t now = 1000000;
    Endpoint e(41001, &now);
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_SNDBUF), 10485760);
    EXPECT_EQ(UTP2_ContextSetOption(e.ctx, UTP2_OPT_SNDBUF, 4096), 0);
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_SNDBUF), 4096);
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_MAX_RATE), -1);
    EXPECT_EQ(UTP2_ContextSetOption(e.ctx, 36, 1), -1);
    EXPECT_EQ(UTP2_ContextSetOption(nullptr, UTP2_OPT_SNDBUF, 1), -1);
    UTP2Socket* s = UTP2_CreateSocket(e.ctx);
    // A new socket takes its limit from the context, which was lowered to 4096 before the socket
    // was created.
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_SNDBUF), 4096);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_LOSS_PERCENT), 0);
    EXPECT_EQ(UTP2_GetSockOpt(s, 35), -1);
    EXPECT_EQ(UTP2_SetSockOpt(s, UTP2_OPT_CONGESTION, 1), -1);
    EXPECT_EQ(UTP2_Write(s, "x", 1), 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    EXPECT_EQ(UTP2_GetPeerName(s, reinterpret_cast<sockaddr*>(&ss), &len), -1);
    EXPECT_EQ(UTP2_CreateSocket(nullptr), nullptr);
    EXPECT_EQ(UTP2_Connect(nullptr, nullptr, 0), -1);
    // Addresses that are not IPv4 or IPv6 (or too short) are refused, the socket left unused.
    sockaddr_in v4 = Loopback(41002);
    sockaddr unix_like = {};
    unix_like.sa_family = AF_UNIX;
    EXPECT_EQ(UTP2_Connect(s, &unix_like, sizeof(unix_like)), -1);
    EXPECT_EQ(UTP2_Connect(s, reinterpret_cast<sockaddr*>(&v4), sizeof(v4) - 1), -1);
    // The temporary packet lives until the call returns, so the pointer into it stays valid. The
    // SYN itself is well formed; only the address family makes it declined.
    EXPECT_EQ(UTP2_ProcessUdp(e.ctx, Header(4, 0, 1, 1, 0).data(), 12, &unix_like, sizeof(unix_like)), 0);
    // The socket s exists here and the count is still 0, so creating a socket does not add to it,
    // and neither did the refused connects.
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_SOCKET_COUNT), 0);
    EXPECT_EQ(UTP2_Write(nullptr, "x", 1), -1);
    EXPECT_EQ(UTP2_WriteVector(s, nullptr, 1), -1);
    EXPECT_EQ(UTP2_PendingPackets(nullptr), 0u);
    EXPECT_EQ(UTP2_GetStats(nullptr), nullptr);
    UTP2_Close(nullptr);
    // A socket closed before connecting is released by the next timer pass.
    UTP2_Close(s);
    now += 200000;
    e.Check();
    EXPECT_EQ(UTP2_ContextGetOption(e.ctx, UTP2_OPT_SOCKET_COUNT), 0);
}

TEST(Utp2Wire, IdsAndFirstNumbersComeFromTheSecureSourceByDefault) {
    // With libc rand() seeded alike, every context would draw the same id and
    // first sequence number; the default source does not repeat itself.
    std::set<std::pair<uint16_t, uint32_t>> seen;
    for (int i = 0; i < 4; ++i) {
        // Seeding again in each round would make rand() repeat the same sequence, so values drawn
        // from it would be equal in all four rounds.
        std::srand(1);
        uint64_t now = 1000000;
        Endpoint a(41001, &now), b(41002, &now);
        ASSERT_NE(a.Connect(b), nullptr);
        auto syn = a.Take();
        seen.emplace(Be16(syn.bytes, 2), Be32(syn.bytes, 4));
    }
    // The set drops equal pairs, so a size of 4 means that no two rounds shared both id and first
    // number.
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
