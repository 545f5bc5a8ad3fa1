// The first uTP variant's wire format and context: which datagrams it takes,
// SYN handling, resets for unknown connections, extensions, the packet-size
// source and the socket limit.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "UtpTestHarness.h"
#include "util/codec/ByteOrder.h"

// Inside the harness namespace: no using-directive leaks into the other files of a batch.
namespace utptest {

namespace {

struct UtpCtxForeignCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

}  // namespace

TEST(UtpContextTest, ForeignDatagramsAreDeclinedAndTouchNothing) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    // Taken before any bad datagram, so the later comparison shows that a declined one is not even
    // counted for the socket whose id it carries.
    const uint32_t before = UTP_GetStats(t)->packets_received;

    // A packet t would accept: its receive id, the next number it expects and an acknowledgement
    // of the last number it sent. The bad cases are made from it by cutting it short or changing
    // one byte, so the rest of the packet gives no other reason to decline it.
    auto valid = Header(utp::ST_DATA, uint16_t(t->recv_id), uint16_t(t->ack_nr + 1), uint16_t(t->seq_nr - 1));
    valid.push_back('x');
    // The header alone is 20 bytes, so this is one byte short of the smallest packet.
    std::vector<uint8_t> nineteen(valid.begin(), valid.begin() + 19);
    auto typeFive = valid;
    typeFive[0] = 0x50;
    auto extThree = valid;
    extThree[1] = 3;
    auto versionOne = valid;
    versionOne[0] = 0x01;
    auto secondVariant = valid;
    secondVariant[0] = 0x03;
    const UtpCtxForeignCase cases[] = {
        {"19 bytes", nineteen},     {"byte 0 0x50", typeFive},      {"byte 1 = 3", extThree},
        {"version 1", versionOne}, {"version 3", secondVariant},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link.b.Feed(c.bytes, link.a), 0) << c.name;
    }
    EXPECT_EQ(UTP_GetStats(t)->packets_received, before);
    EXPECT_TRUE(link.b.sent.empty());
    EXPECT_EQ(link.b.received, "");
    // A null buffer with a plausible length, and below it a null context with a good packet, are
    // declined with 0 as well.
    EXPECT_EQ(UTP_ProcessUdp(link.b.ctx, nullptr, 20, link.a.Addr(), sizeof link.a.addr, link.b.Addr(),
                             sizeof link.b.addr),
              0);
    EXPECT_EQ(UTP_ProcessUdp(nullptr, valid.data(), valid.size(), link.a.Addr(), 16, link.b.Addr(), 16), 0);
    // The untouched packet is still taken.
    EXPECT_EQ(link.b.Feed(valid, link.a), 1);
    // The packet is next in order and nothing is buffered, so it reaches the owner inside the
    // call, without a timer pass. It also proves that the declined copies, which carried the same
    // number, did not move ack_nr.
    EXPECT_EQ(link.b.received, "x");
}

// A repeated SYN makes no second socket; while the handshake is open it is
// answered again (the first answer may have been lost), one with another
// number is not.
TEST(UtpContextTest, SecondSynFromSamePeerIsAnsweredWithoutASecondSocket) {
    Link link;
    auto syn = Header(utp::ST_SYN, 500, 7000, 0);
    EXPECT_EQ(link.b.Feed(syn, link.a), 1);
    ASSERT_EQ(link.b.accepted.size(), 1u);
    UTPSocket* t = link.b.accepted[0];
    // The SYN carries the id its sender receives on. The acceptor therefore sends with 500 and
    // receives on the next one, 501.
    EXPECT_EQ(t->recv_id, 501u);
    EXPECT_EQ(t->send_id, 500u);
    EXPECT_EQ(t->ack_nr, 7000);
    auto first = link.b.TakeSent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes[0], 0x22);
    EXPECT_EQ(AckOf(first[0]), 7000);

    EXPECT_EQ(link.b.Feed(syn, link.a), 1);
    EXPECT_EQ(link.b.accepted.size(), 1u);
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 1u);
    auto again = link.b.TakeSent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes[0], 0x22);
    EXPECT_EQ(AckOf(again[0]), 7000);

    // Same peer and id, but 7001 instead of 7000, so this is no repeat of the SYN that made the
    // socket. The datagram still counts as taken: the result is 1 although nothing comes of it.
    EXPECT_EQ(link.b.Feed(Header(utp::ST_SYN, 500, 7001, 0), link.a), 1);
    EXPECT_EQ(link.b.accepted.size(), 1u);
    EXPECT_TRUE(link.b.sent.empty());  // no answer, no reset
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 1u);

    // Without an accept callback every SYN is ignored.
    UTP_SetCallback(link.b.ctx, UTP_ON_ACCEPT, nullptr);
    // Id 900 belongs to no socket, so only the missing callback can stop this SYN from making one.
    EXPECT_EQ(link.b.Feed(Header(utp::ST_SYN, 900, 1, 0), link.a), 1);
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 1u);
    EXPECT_TRUE(link.b.sent.empty());
}

TEST(UtpContextTest, UnknownConnectionGetsOneResetPerTenSeconds) {
    Link link;
    // The reset must echo this id, 4242, and acknowledge this sequence number, 3210; the 77 does
    // not come back.
    auto data = Header(utp::ST_DATA, 4242, 3210, 77);
    data.push_back('z');
    EXPECT_EQ(link.b.Feed(data, link.a), 1);
    auto sent = link.b.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 20u);
    EXPECT_EQ(sent[0].bytes[0], 0x32);
    EXPECT_EQ(ByteOrder::LoadBE16(&sent[0].bytes[2]), 4242);
    EXPECT_EQ(AckOf(sent[0]), 3210);
    // The id and the acknowledged number lie in the first eight bytes; the remaining twelve of the
    // 20-byte header stay zero.
    for (size_t i = 8; i < 20; ++i)
        EXPECT_EQ(sent[0].bytes[i], 0) << i;
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&sent[0].to)->sin_port, link.a.addr.sin_port);

    // The same packet again: nothing, and the entry is refreshed.
    link.AdvanceMs(9000);
    link.b.Tick();
    EXPECT_EQ(link.b.Feed(data, link.a), 1);
    EXPECT_TRUE(link.b.TakeSent().empty());
    link.AdvanceMs(9000);  // 18 s after the reset, 9 s after the refresh
    // No socket exists on this side, so the 1 is the remembered reset. Its age runs from the
    // repeat at 9 s, not from the reset at 0 s; counted from the reset it would be 18 s old and
    // gone, and the packet below would be answered.
    EXPECT_EQ(link.b.Tick(), 1u);
    EXPECT_EQ(link.b.Feed(data, link.a), 1);
    EXPECT_TRUE(link.b.TakeSent().empty());

    // Another sequence number is another entry.
    auto other = data;
    // Bytes 4 and 5 hold the sequence number; address and id stay the same, so the number alone
    // makes the difference.
    ByteOrder::StoreBE16(&other[4], 3211);
    link.b.Feed(other, link.a);
    EXPECT_EQ(link.b.TakeSent().size(), 1u);

    // Ten seconds without a repeat and a timer pass: answered again.
    link.AdvanceMs(10000);
    // Both entries were last touched at 18 s and it is now 28 s, so an age of exactly ten seconds
    // is enough for the timer pass to drop them.
    EXPECT_EQ(link.b.Tick(), 0u);
    link.b.Feed(data, link.a);
    EXPECT_EQ(link.b.TakeSent().size(), 1u);
}

// The two ids of a connection are neighbours: the initiator sends with its receive id + 1, the
// acceptor with its receive id - 1. A reset may name either id of the socket, but not the
// neighbour on the other side. With 500 and 501, the initiator accepts both and ignores 499; the
// acceptor accepts both and ignores 502.
TEST(UtpContextTest, ResetWithNeighbourIdOnlyAsSendId) {
    struct Case {
        const char* name;
        bool initiator;
        int delta;  // reset id = receive id + delta
        bool resets;
    };
    const Case cases[] = {
        {"initiator, own receive id", true, 0, true},
        {"initiator, send id (+1)", true, +1, true},
        {"initiator, -1", true, -1, false},
        {"acceptor, own receive id", false, 0, true},
        {"acceptor, send id (-1)", false, -1, true},
        {"acceptor, +1", false, +1, false},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        UTPSocket* target = c.initiator ? s : t;
        Peer& self = c.initiator ? link.a : link.b;
        Peer& other = c.initiator ? link.b : link.a;
        // The sequence and acknowledgement numbers, 1 and 0, are not taken from the connection:
        // the id decides here.
        auto rst = Header(utp::ST_RESET, uint16_t(target->recv_id + c.delta), 1, 0);
        EXPECT_EQ(self.Feed(rst, other), 1) << c.name;
        EXPECT_EQ(target->state == utp::CS_RESET, c.resets) << c.name;
        EXPECT_EQ(self.CountEvents(UTP_ON_ERROR, UTP_ECONNRESET), c.resets ? 1 : 0) << c.name;
        // A reset is not answered, whether it matched or not; otherwise two ends could go on
        // resetting each other.
        EXPECT_TRUE(self.sent.empty()) << c.name;
    }
}

// An extension is the type of the next one, a length, and that many bytes; type 0 ends the chain.
// In the third case byte 1 announces type 2, whose head {9, 8} announces type 9 after eight bytes,
// whose head {0, 3} ends the chain after three more, so the payload starts at "ok". A broken chain
// costs the whole packet, payload included.
TEST(UtpContextTest, ExtensionChain) {
    struct Case {
        const char* name;
        uint8_t first;                    // byte 1: type of the first extension
        std::vector<uint8_t> extensions;  // the chain after the header
        bool payload;                     // "ok" follows the chain
        bool delivered;
    };
    const Case cases[] = {
        {"bits, length 7", 2, {0, 7, 1, 2, 3, 4, 5, 6, 7}, true, false},
        {"bits, length 8", 2, {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true, true},
        {"unknown type skipped", 2, {9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 3, 0xEE, 0xEE, 0xEE}, true, true},
        {"unknown after selective ack", 1, {77, 4, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}, true, true},
        {"length past the end", 1, {0, 200}, true, false},
        {"one byte of head", 1, {0}, false, false},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        auto p = Header(utp::ST_DATA, uint16_t(t->recv_id), uint16_t(t->ack_nr + 1), uint16_t(t->seq_nr - 1), 1 << 20,
                        c.first);
        p.insert(p.end(), c.extensions.begin(), c.extensions.end());
        if (c.payload)
            p.insert(p.end(), {'o', 'k'});
        // Still 1 for a broken chain: byte 1 is 1 or 2 in these cases, so the datagram is
        // recognised as this variant's before the chain is walked. A first type of 3 is declined
        // with 0 instead.
        EXPECT_EQ(link.b.Feed(p, link.a), 1) << c.name;
        EXPECT_EQ(link.b.received, c.delivered ? "ok" : "") << c.name;
        // ack_nr reaches the packet's number exactly when the payload is delivered. A dropped
        // packet must stay unacknowledged, or its sender would not send it again.
        EXPECT_EQ(t->ack_nr == uint16_t(ByteOrder::LoadBE16(&p[4])), c.delivered) << c.name;
    }
}

TEST(UtpContextTest, PacketSizeSourceChangesExistingSockets) {
    uint32_t packetSize = 600;
    uint64_t clockUs = 5000000;
    // Both peers get pointers to the clock and the packet size, so changing the local variables is
    // all it takes to change what the contexts see.
    Peer a(&clockUs, 40011, &packetSize);
    Peer b(&clockUs, 40012, &packetSize);
    UTPSocket* s = UTP_CreateSocket(a.ctx);
    UTP_Connect(s, b.Addr(), sizeof b.addr);
    // The handshake by hand: the SYN goes to b, and its answer connects s.
    b.Feed(a.TakeSent()[0].bytes, a);
    a.Feed(b.TakeSent()[0].bytes, b);
    ASSERT_EQ(s->state, utp::CS_CONNECTED);
    s->max_window = 1 << 20;  // room for several packets at once

    std::string data(5000, 'd');
    // 1160 is twice 580, the room left in 600 bytes after the 20-byte header. The write has to
    // fill whole packets, since a short tail would be held back behind those in flight.
    EXPECT_EQ(UTP_Write(s, data.data(), 1160), 1160);
    auto sent = a.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 600u);
    EXPECT_EQ(sent[1].bytes.size(), 600u);

    packetSize = 1000;
    // Now twice 980. The first two packets are still unacknowledged, yet the new size applies to
    // the same socket at once.
    EXPECT_EQ(UTP_Write(s, data.data(), 1960), 1960);
    sent = a.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 1000u);
    EXPECT_EQ(sent[1].bytes.size(), 1000u);
}

TEST(UtpContextTest, SynsBeyondThreeThousandSocketsAreIgnored) {
    uint64_t clockUs = 5000000;
    Peer b(&clockUs, 40022);
    std::vector<std::unique_ptr<Peer>> unused;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    // Each call sends this same SYN; the source port alone makes it a new peer rather than a
    // repeat.
    auto syn = Header(utp::ST_SYN, 10, 100, 0);
    auto feedFrom = [&](uint16_t port) {
        from.sin_port = htons(port);
        return UTP_ProcessUdp(b.ctx, syn.data(), syn.size(), reinterpret_cast<sockaddr*>(&from), sizeof from,
                              b.Addr(), sizeof b.addr);
    };
    for (uint16_t port = 1; port <= 3001; ++port)
        ASSERT_EQ(feedFrom(port), 1);
    EXPECT_EQ(b.ctx->utp_sockets.count(), 3001u);  // the 3001st came while 3000 were held
    // Clears the answers to the accepted SYNs, so that the last check sees only what the refused
    // one caused.
    b.TakeSent();
    EXPECT_EQ(feedFrom(5000), 1);
    EXPECT_EQ(b.ctx->utp_sockets.count(), 3001u);
    EXPECT_EQ(b.accepted.size(), 3001u);
    EXPECT_TRUE(b.sent.empty());
}

TEST(UtpContextTest, DefaultRandomIsNotLibcRand) {
    // Ids and first sequence numbers drawn by the built-in source do not
    // follow a seeded rand() sequence, and they spread.
    struct_utp_context* ctx = UTP_Init(nullptr);
    ASSERT_NE(ctx->callbacks[UTP_GET_RANDOM], nullptr);
    // Forty values cover two draws, id and first number, for each of the twenty sockets below.
    // Seeding again afterwards rewinds rand(), so a source built on it would draw these very
    // values.
    srand(1);
    std::vector<uint16_t> libc;
    for (int i = 0; i < 40; ++i)
        libc.push_back(uint16_t(rand()));
    srand(1);
    std::set<uint32_t> ids;
    std::set<uint16_t> seqs;
    int matches = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < 20; ++i) {
        to.sin_port = htons(uint16_t(50000 + i));
        UTPSocket* s = UTP_CreateSocket(ctx);
        ASSERT_EQ(UTP_Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ids.insert(s->recv_id);
        // seq_nr has already moved past the SYN, so one less is the number that was drawn.
        seqs.insert(uint16_t(s->seq_nr - 1));
        for (uint16_t v : libc)
            if (v == uint16_t(s->recv_id) || v == uint16_t(s->seq_nr - 1))
                ++matches;
    }
    // Sixteen-bit values may repeat by chance, so not all twenty need to differ. A few chance
    // matches with the list are allowed for the same reason.
    EXPECT_GT(ids.size(), 15u);
    EXPECT_GT(seqs.size(), 15u);
    EXPECT_LT(matches, 3);
    UTP_Destroy(ctx);
}

TEST(UtpContextTest, AcceptedSocketWhosePeerFallsSilentIsDropped) {
    Link link;
    auto syn = Header(utp::ST_SYN, 300, 5000, 0);
    link.b.Feed(syn, link.a);
    ASSERT_EQ(link.b.accepted.size(), 1u);
    UTPSocket* t = link.b.accepted[0];
    uint64_t start = link.clockUs / 1000;
    // Moves on in steps of half a second with a timer pass after each, so the last pass falls
    // exactly on the given time.
    auto runUntil = [&](uint64_t ms) {
        while (link.clockUs / 1000 - start < ms) {
            link.AdvanceMs(500);
            link.b.Tick();
        }
    };
    // A keep-alive at 30 s keeps it.
    runUntil(30000);
    link.b.Feed(Header(utp::ST_STATE, uint16_t(t->recv_id), 5001, uint16_t(t->seq_nr - 1)), link.a);
    runUntil(89500);
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 1u);
    // The keep-alive counts as a sign of life but does not make the socket writable, as the first
    // data would; that would have left an event here.
    EXPECT_TRUE(link.b.events.empty());
    // Sixty seconds after the keep-alive at 30 s. The error comes in this pass; the socket itself
    // goes in the next one.
    runUntil(90000);
    EXPECT_EQ(link.b.CountEvents(UTP_ON_ERROR, UTP_ETIMEDOUT), 1);
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 0u);
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_DESTROYING), 1);
}

TEST(UtpContextTest, OptionsAndNames) {
    Link link;
    struct Case {
        int opt;
        int value;
        bool onContext;
        bool onSocket;
    };
    const Case cases[] = {
        {UTP_OPT_LOG_NORMAL, 1, true, false}, {UTP_OPT_LOG_MTU, 1, true, false},
        {UTP_OPT_LOG_DEBUG, 1, true, false},  {UTP_OPT_SNDBUF, 200000, true, true},
        {UTP_OPT_RCVBUF, 300000, true, true}, {UTP_OPT_TARGET_DELAY, 50000, true, true},
        {15, 1, false, false},                {22, 1, false, false},
    };
    // Created before the context's options change, to show later that it does not follow them.
    UTPSocket* before = UTP_CreateSocket(link.a.ctx);
    for (const Case& c : cases) {
        EXPECT_EQ(UTP_ContextSetOption(link.a.ctx, c.opt, c.value), c.onContext ? 0 : -1) << c.opt;
        EXPECT_EQ(UTP_ContextGetOption(link.a.ctx, c.opt), c.onContext ? c.value : -1) << c.opt;
        // One more than the context's value, so a socket that merely read its context would be
        // caught. The log options exist on the context alone, and 15 and 22 are refused by both.
        EXPECT_EQ(UTP_SetSockOpt(before, c.opt, c.value + 1), c.onSocket ? 0 : -1) << c.opt;
        EXPECT_EQ(UTP_GetSockOpt(before, c.opt), c.onSocket ? c.value + 1 : -1) << c.opt;
    }
    EXPECT_EQ(UTP_ContextSetOption(nullptr, UTP_OPT_SNDBUF, 1), -1);
    EXPECT_EQ(UTP_GetSockOpt(nullptr, UTP_OPT_SNDBUF), -1);
    // New sockets take the context's values; existing ones keep theirs.
    UTPSocket* after = UTP_CreateSocket(link.a.ctx);
    EXPECT_EQ(UTP_GetSockOpt(after, UTP_OPT_RCVBUF), 300000);
    EXPECT_EQ(UTP_GetSockOpt(before, UTP_OPT_RCVBUF), 300001);

    // Names are refused before the connect.
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    EXPECT_EQ(UTP_GetPeerName(after, reinterpret_cast<sockaddr*>(&ss), &len), -1);
    // Non-zero on purpose: the refused call must still clear all three.
    uint32_t ours = 7, theirs = 7, age = 7;
    EXPECT_EQ(UTP_GetDelays(after, &ours, &theirs, &age), -1);
    EXPECT_EQ(ours + theirs + age, 0u);
    UTP_Connect(after, link.b.Addr(), sizeof link.b.addr);
    link.Pump();
    // The length is both input and output: the room in the buffer going in, the size of the name
    // coming out. It must be set again before each call.
    len = sizeof ss;
    ASSERT_EQ(UTP_GetPeerName(after, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(len, socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_port, link.b.addr.sin_port);
    // The acceptor's local name is where the SYN arrived; a short buffer cuts it.
    UTPSocket* t = link.b.accepted.at(0);
    // Four bytes hold just the family and the port of a sockaddr_in, so the port is still whole
    // after the cut.
    len = 4;
    ASSERT_EQ(UTP_GetLocalName(t, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_port, link.b.addr.sin_port);
    EXPECT_EQ(UTP_GetContext(t), link.b.ctx);
    UTP_SetUserdata(t, &link);
    EXPECT_EQ(UTP_GetUserdata(t), &link);
    EXPECT_EQ(UTP_GetUserdata(nullptr), nullptr);
    UTP_Close(before);
}

}  // namespace utptest
