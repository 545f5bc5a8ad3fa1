// One connection of the first uTP variant: coalescing, the full window,
// partial reads, the reorder buffer, FINs (early, wrapped, while closing),
// the linger after the peer's FIN, and a stream through loss and reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "UtpTestHarness.h"

// Inside the harness namespace: no using-directive leaks into the other files of a batch.
namespace utptest {

namespace {

std::vector<uint8_t> UtpConnData(UTPSocket* to, uint16_t seq, const std::string& payload, int type = utp::ST_DATA) {
    auto p = Header(type, uint16_t(to->recv_id), seq, uint16_t(to->seq_nr - 1));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

}  // namespace

TEST(UtpConnectionTest, SmallWritesCoalesceBehindAPacketInFlight) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    std::string full(s->PayloadSize(), 'f');
    ASSERT_EQ(UTP_Write(s, full.data(), full.size()), ssize_t(full.size()));
    auto inFlight = link.a.TakeSent();
    ASSERT_EQ(inFlight.size(), 1u);

    EXPECT_EQ(UTP_Write(s, "0123456789", 10), 10);
    EXPECT_EQ(UTP_Write(s, "abcdefghijklmnopqrst", 20), 20);
    EXPECT_TRUE(link.a.sent.empty());  // waits for the acknowledgement
    EXPECT_EQ(s->cur_window_packets, 2);

    link.b.Feed(inFlight[0].bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    for (auto& d : link.b.TakeSent())
        link.a.Feed(d.bytes, link.b);
    auto next = link.a.TakeSent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].bytes.size(), 20u + 30u);
    EXPECT_EQ(std::string(next[0].bytes.begin() + 20, next[0].bytes.end()), "0123456789abcdefghijklmnopqrst");
}

TEST(UtpConnectionTest, FullWindowRefusesWritesUntilWritable) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const size_t payload = s->PayloadSize();
    std::string data(3 * payload, 'w');
    const int writableBefore = link.a.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_WRITABLE);
    EXPECT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(s->max_window));
    EXPECT_EQ(s->state, utp::CS_CONNECTED_FULL);
    const auto sentBefore = link.a.sent.size();
    EXPECT_EQ(UTP_Write(s, data.data(), 1), 0);
    EXPECT_EQ(link.a.sent.size(), sentBefore);
    EXPECT_EQ(UTP_Write(nullptr, data.data(), 1), -1);
    utp_iovec none{data.data(), 1};
    EXPECT_EQ(UTP_WriteVector(s, &none, 0), -1);

    link.Pump();
    EXPECT_EQ(s->state, utp::CS_CONNECTED);
    EXPECT_EQ(link.a.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_WRITABLE), writableBefore + 1);
}

TEST(UtpConnectionTest, PartialReadKeepsTheRestForTheNextPass) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const uint16_t ackBefore = t->ack_nr;
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    link.b.readLimit = 100;
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), 300);
    link.Pump();
    EXPECT_EQ(link.b.offered, (std::vector<size_t>{300}));
    EXPECT_EQ(t->ack_nr, ackBefore);

    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.offered, (std::vector<size_t>{300, 200}));
    EXPECT_EQ(t->ack_nr, ackBefore);

    link.b.readLimit = SIZE_MAX;
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.offered, (std::vector<size_t>{300, 200, 100}));
    EXPECT_EQ(t->ack_nr, uint16_t(ackBefore + 1));
    EXPECT_EQ(link.b.received, data);
}

TEST(UtpConnectionTest, PacketAheadIsBufferedAndSelectivelyAcknowledged) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const uint16_t next = uint16_t(t->ack_nr + 1);
    link.b.Feed(UtpConnData(t, uint16_t(next + 1), "second"), link.a);
    EXPECT_EQ(link.b.received, "");
    UTP_IssueDeferredAcks(link.b.ctx);
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].bytes.size(), 26u);
    EXPECT_EQ(AckOf(acks[0]), uint16_t(next - 1));
    EXPECT_EQ(acks[0].bytes[22], 0x01);  // bit 0: ack_nr + 2

    // The missing one joins the buffer, which is not empty; the timer hands both over in order.
    link.b.Feed(UtpConnData(t, next, "first-"), link.a);
    EXPECT_EQ(link.b.received, "");
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "first-second");
    EXPECT_EQ(t->ack_nr, uint16_t(next + 1));
    EXPECT_EQ(t->held_count, 0);

    // A duplicate of a buffered packet is counted, not stored twice.
    link.b.Feed(UtpConnData(t, uint16_t(next + 3), "x"), link.a);
    link.b.Feed(UtpConnData(t, uint16_t(next + 3), "x"), link.a);
    EXPECT_EQ(UTP_GetStats(t)->duplicates_received, 1u);
}

// The mask reaches the newest packet held, in whole 32-bit words past the
// usual thirty bits, up to the reorder limit: a sender that cannot see past
// thirty packets counts the rest of its window as in flight until a time-out.
TEST(UtpConnectionTest, SelectiveAckReachesTheNewestPacketHeld) {
    struct Case {
        uint16_t ahead;  // the packet held is next + ahead: bit ahead - 1
        size_t length;   // of the acknowledgement
    };
    for (const Case c : {Case{1, 26}, Case{30, 26}, Case{32, 26}, Case{33, 30}, Case{500, 86}, Case{1023, 150}}) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        const uint16_t next = uint16_t(t->ack_nr + 1);
        link.b.Feed(UtpConnData(t, uint16_t(next + 2), "near"), link.a);
        link.b.Feed(UtpConnData(t, uint16_t(next + c.ahead), "far"), link.a);
        UTP_IssueDeferredAcks(link.b.ctx);
        auto acks = link.b.TakeSent();
        ASSERT_EQ(acks.size(), 1u) << c.ahead;
        ASSERT_EQ(acks[0].bytes.size(), c.length) << c.ahead;
        EXPECT_EQ(size_t(acks[0].bytes[21]), c.length - 22) << c.ahead;
        const size_t bit = size_t(c.ahead) - 1;
        EXPECT_TRUE(acks[0].bytes[22 + bit / 8] & (1u << (bit % 8))) << c.ahead;
        EXPECT_TRUE(acks[0].bytes[22] & 0x02) << c.ahead;
        size_t set = 0;
        for (size_t i = 22; i < acks[0].bytes.size(); ++i)
            set += size_t(__builtin_popcount(acks[0].bytes[i]));
        EXPECT_EQ(set, c.ahead == 2 ? 1u : 2u) << c.ahead;
    }
}

// A hole at the start of a window of a hundred: one acknowledgement frees
// every packet the peer holds, not thirty of them, and resends the hole.
TEST(UtpConnectionTest, OneHoleLeavesOnlyItselfInFlight) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    s->slow_start = false;
    std::string data(100 * s->PayloadSize(), 'h');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 100u);
    for (size_t i = 1; i < sent.size(); ++i)
        link.b.Feed(sent[i].bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    for (auto& d : link.b.TakeSent())
        link.a.Feed(d.bytes, link.b);
    EXPECT_EQ(s->cur_window, s->PayloadSize()) << "only the hole is in flight";
    auto resent = link.a.TakeSent();
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(SeqOf(resent[0]), SeqOf(sent[0]));
    for (auto& d : resent)
        link.b.Feed(d.bytes, link.a);
    link.Pump();
    link.AdvanceMs(500);
    link.b.Tick();
    link.Pump();
    EXPECT_EQ(link.b.received, data);
}

// A receiver that is also sending must still tell of the packets it holds
// out of order: its data packets carry no selective acknowledgement.
TEST(UtpConnectionTest, DataSentWhileHoldingPacketsLeavesTheSelectiveAckDue) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const uint16_t next = uint16_t(t->ack_nr + 1);
    link.b.Feed(UtpConnData(t, uint16_t(next + 1), "second"), link.a);
    link.b.TakeSent();
    const std::string reply = "reply";
    ASSERT_EQ(UTP_Write(t, reply.data(), reply.size()), int(reply.size()));
    auto sent = link.b.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(TypeOf(sent[0]), utp::ST_DATA);
    UTP_IssueDeferredAcks(link.b.ctx);
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].bytes.size(), 26u);
    EXPECT_EQ(acks[0].bytes[22], 0x01);
}

TEST(UtpConnectionTest, EarlyFinActsAfterTheDataAndEofComesOnce) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const uint16_t n = uint16_t(t->ack_nr + 1);
    link.b.Feed(UtpConnData(t, uint16_t(n + 2), "", utp::ST_FIN), link.a);
    link.b.Feed(UtpConnData(t, uint16_t(n + 3), "after the end"), link.a);  // refused
    link.b.Feed(UtpConnData(t, uint16_t(n + 1), "world"), link.a);
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_EOF), 0);
    EXPECT_EQ(t->state, utp::CS_CONNECTED);

    link.b.Feed(UtpConnData(t, n, "hello "), link.a);
    link.b.TakeSent();
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "hello world");
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_EOF), 1);
    EXPECT_EQ(t->state, utp::CS_GOT_FIN);
    auto acks = link.b.TakeSent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(TypeOf(acks.back()), utp::ST_STATE);
    EXPECT_EQ(AckOf(acks.back()), uint16_t(n + 2));

    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_EOF), 1);
}

TEST(UtpConnectionTest, FinBoundWrapsAroundSequenceZero) {
    Link link;
    link.a.UseRandom({100, 0xFFF0});  // seed, first sequence number
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->ack_nr, 0xFFF1);
    // Data 0xFFF2 … 0x0000, FIN at 0x0001; the FIN arrives first and the
    // data in reverse order.
    std::string expected;
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t seq = 0xFFF2;; ++seq) {
        std::string chunk = "<" + std::to_string(seq) + ">";
        expected += chunk;
        packets.push_back(UtpConnData(t, seq, chunk));
        if (seq == 0)
            break;
    }
    link.b.Feed(UtpConnData(t, 1, "", utp::ST_FIN), link.a);
    link.b.Feed(UtpConnData(t, 2, "beyond"), link.a);
    for (auto it = packets.rbegin(); it != packets.rend(); ++it)
        link.b.Feed(*it, link.a);
    EXPECT_EQ(t->held_count, 16);  // all 15 data packets and the FIN
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.received, expected);
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_EOF), 1);
    EXPECT_EQ(t->ack_nr, 1);
}

TEST(UtpConnectionTest, DataWhileFinSentIsAcknowledgedNeverOffered) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.b.events.clear();
    UTP_Close(t);
    EXPECT_EQ(t->state, utp::CS_FIN_SENT);
    auto fin = link.b.TakeSent();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].bytes[0], 0x12);

    // The peer has not seen the FIN yet and writes.
    const uint16_t n = uint16_t(t->ack_nr + 1);
    ASSERT_EQ(UTP_Write(s, "late data", 9), 9);
    for (auto& d : link.a.TakeSent())
        link.b.Feed(d.bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(TypeOf(acks[0]), utp::ST_STATE);
    EXPECT_EQ(AckOf(acks[0]), n);
    EXPECT_EQ(acks[0].socket, nullptr);  // the owner let go of it
    EXPECT_TRUE(link.b.offered.empty());
    EXPECT_EQ(link.b.received, "");

    // The peer acknowledges the FIN: the closed socket goes away silently.
    link.a.Feed(fin[0].bytes, link.b);
    link.Pump();
    link.RunMs(1000);
    EXPECT_EQ(link.b.ctx->utp_sockets.count(), 0u);
    EXPECT_TRUE(link.b.events.empty());
}

TEST(UtpConnectionTest, UnacknowledgedDataLingersAfterThePeersFin) {
    struct Case {
        const char* name;
        uint32_t rto;
        uint64_t lingerMs;
    };
    const Case cases[] = {
        {"short rto: three of them", 1000, 3000},
        {"long rto: a minute at most", 30000, 60000},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(UTP_Write(s, "never arrives", 13), 13);
        link.a.TakeSent();  // lost
        s->rto = c.rto;
        UTP_Close(t);
        for (auto& d : link.b.TakeSent())
            link.a.Feed(d.bytes, link.b);
        link.AdvanceMs(500);
        link.a.Tick();
        ASSERT_EQ(s->state, utp::CS_GOT_FIN) << c.name;
        const uint64_t eofAt = link.clockUs / 1000;
        EXPECT_EQ(link.a.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_EOF), 1) << c.name;

        uint64_t resetAt = 0;
        for (int i = 0; i < 200 && !resetAt; ++i) {
            link.AdvanceMs(500);
            link.a.Tick();
            if (link.a.CountEvents(UTP_ON_ERROR, UTP_ECONNRESET))
                resetAt = link.clockUs / 1000;
        }
        EXPECT_EQ(resetAt - eofAt, c.lingerMs) << c.name;
        EXPECT_EQ(s->state, utp::CS_RESET) << c.name;
    }
}

TEST(UtpConnectionTest, CloseWhileConnectingEndsQuietly) {
    Link link;
    UTPSocket* s = UTP_CreateSocket(link.a.ctx);
    UTP_Connect(s, link.b.Addr(), sizeof link.b.addr);
    link.a.TakeSent();
    link.a.Tick();
    UTP_Close(s);
    EXPECT_EQ(s->state, utp::CS_DESTROY_DELAY);
    link.AdvanceMs(500);
    EXPECT_EQ(link.a.Tick(), 0u);
    EXPECT_TRUE(link.a.sent.empty());
    EXPECT_TRUE(link.a.events.empty());

    // A socket never connected is freed by its close at once.
    UTPSocket* idle = UTP_CreateSocket(link.a.ctx);
    UTP_Close(idle);
    EXPECT_TRUE(link.a.ctx->unbound.empty());
}

TEST(UtpConnectionTest, StreamSurvivesLossAndReordering) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    std::string data(300000, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    size_t written = 0;
    size_t counter = 0;
    for (int pass = 0; pass < 4000 && link.b.received.size() < data.size(); ++pass) {
        while (written < data.size()) {
            ssize_t n = UTP_Write(s, data.data() + written, std::min<size_t>(data.size() - written, 5000));
            if (n <= 0)
                break;
            written += size_t(n);
        }
        // Every ninth datagram is lost, and each batch arrives backwards.
        for (int round = 0; round < 4; ++round) {
            link.AdvanceMs(2);  // a path with some delay, so the window grows
            auto fromA = link.a.TakeSent();
            auto fromB = link.b.TakeSent();
            std::reverse(fromA.begin(), fromA.end());
            for (auto& d : fromA)
                if (++counter % 9)
                    link.b.Feed(d.bytes, link.a);
            for (auto& d : fromB)
                if (++counter % 9)
                    link.a.Feed(d.bytes, link.b);
            UTP_IssueDeferredAcks(link.a.ctx);
            UTP_IssueDeferredAcks(link.b.ctx);
        }
        link.AdvanceMs(100);
        link.a.Tick();
        link.b.Tick();
    }
    ASSERT_EQ(link.b.received.size(), data.size());
    EXPECT_TRUE(link.b.received == data);
    EXPECT_GT(UTP_GetStats(s)->loss_resends, 0u);
    EXPECT_GT(s->max_window, s->PayloadSize());
}

TEST(UtpConnectionTest, IdleConnectionSendsKeepAlives) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.Pump();
    std::vector<uint64_t> keepAliveAt;
    const uint64_t start = link.clockUs / 1000;
    for (int i = 0; i < 130; ++i) {
        link.AdvanceMs(500);
        link.a.Tick();
        for (auto& d : link.a.TakeSent()) {
            ASSERT_EQ(d.bytes.size(), 20u);
            EXPECT_EQ(TypeOf(d), utp::ST_STATE);
            EXPECT_EQ(AckOf(d), uint16_t(s->ack_nr - 1));  // one below: the peer answers it
            keepAliveAt.push_back(link.clockUs / 1000 - start);
        }
    }
    ASSERT_EQ(keepAliveAt.size(), 2u);
    EXPECT_GE(keepAliveAt[0], 29000u);
    EXPECT_LE(keepAliveAt[0], 29500u);
    EXPECT_EQ(keepAliveAt[1] - keepAliveAt[0], 29000u);
    EXPECT_EQ(s->state, utp::CS_CONNECTED);
}

TEST(UtpConnectionTest, ZeroWindowReopensAfterFifteenSeconds) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.a.Feed(Header(utp::ST_STATE, uint16_t(s->recv_id), uint16_t(s->ack_nr + 1), uint16_t(s->seq_nr - 1), 0),
                link.b);
    EXPECT_EQ(s->peer_window, 0u);
    EXPECT_EQ(UTP_Write(s, "x", 1), 0);
    const uint64_t start = link.clockUs / 1000;
    while (s->peer_window == 0 && link.clockUs / 1000 - start < 20000) {
        link.AdvanceMs(500);
        link.a.Tick();
    }
    EXPECT_EQ(link.clockUs / 1000 - start, 15000u);
    EXPECT_EQ(s->peer_window, 1435u);
}

TEST(UtpConnectionTest, FilledHoleIsHandedOverAtTheNextTimerEntry) {
    // A stream must not stall for half a second after every loss: the next
    // call of the timer entry hands over what a filled hole released, and
    // acknowledges it.
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.b.Tick();  // a full pass has just run
    const uint16_t n = uint16_t(t->ack_nr + 1);
    link.b.Feed(UtpConnData(t, uint16_t(n + 1), "B"), link.a);
    link.b.Feed(UtpConnData(t, n, "A"), link.a);
    EXPECT_EQ(link.b.received, "");

    link.AdvanceMs(1);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "AB");
    EXPECT_EQ(t->ack_nr, uint16_t(n + 1));
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(AckOf(acks[0]), uint16_t(n + 1));
    EXPECT_EQ(acks[0].bytes.size(), 20u);

    // A partly taken packet waits for the owner's drain or the next full pass.
    link.b.readLimit = 1;
    link.b.Feed(UtpConnData(t, uint16_t(n + 3), "dd"), link.a);
    link.b.Feed(UtpConnData(t, uint16_t(n + 2), "cc"), link.a);
    link.AdvanceMs(1);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "ABc");
    link.AdvanceMs(1);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "ABc");
    UTP_ReadDrained(t);
    link.AdvanceMs(1);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "ABccd");
}

// An acknowledgement issued after a hole is filled hands the buffer over
// first and names everything up to the newest packet: naming the filled
// hole as missing and the packets past it as taken told the sender that
// its resend was lost again. What the owner did not take waits for its
// drain, acknowledgements or not.
TEST(UtpConnectionTest, AnAcknowledgementHandsAFilledHoleOverFirst) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.b.Tick();
    const uint16_t n = uint16_t(t->ack_nr + 1);
    link.b.Feed(UtpConnData(t, uint16_t(n + 1), "B"), link.a);
    link.b.Feed(UtpConnData(t, n, "A"), link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    EXPECT_EQ(link.b.received, "AB");
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(AckOf(acks[0]), uint16_t(n + 1));
    EXPECT_EQ(acks[0].bytes.size(), 20u);

    link.b.readLimit = 1;
    link.b.Feed(UtpConnData(t, uint16_t(n + 3), "dd"), link.a);
    link.b.Feed(UtpConnData(t, uint16_t(n + 2), "cc"), link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    EXPECT_EQ(link.b.received, "ABc");
    acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(AckOf(acks[0]), uint16_t(n + 1));
    link.b.Feed(UtpConnData(t, uint16_t(n + 4), "ee"), link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    EXPECT_EQ(link.b.received, "ABc");
    link.b.readLimit = SIZE_MAX;
    UTP_ReadDrained(t);
    link.AdvanceMs(1);
    link.b.Tick();
    EXPECT_EQ(link.b.received, "ABccddee");
    EXPECT_EQ(t->ack_nr, uint16_t(n + 4));
    (void)s;
}

// The reorder buffer reaches 1023 past the first number it lacks: once the
// hole before a full buffer is filled, packets past ack_nr + 1024 are taken
// before the timer entry hands the buffer over and moves ack_nr.
TEST(UtpConnectionTest, TheReorderBufferReachesPastTheFirstMissingNumber) {
    struct Case {
        const char* name;
        bool holeFilled;
        uint16_t offset;  // from the hole
        bool taken;
    } cases[] = {
        {"1023 past an open hole", false, 1023, true},
        {"1024 past an open hole", false, 1024, false},
        {"next after a filled run", true, 1023, true},
        {"1023 past the first missing number", true, 2046, true},
        {"1024 past the first missing number", true, 2047, false},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        const uint16_t hole = uint16_t(t->ack_nr + 1);
        for (uint16_t i = 1; i < utp::kMaxWindowPackets; ++i)
            link.b.Feed(UtpConnData(t, uint16_t(hole + i), "h"), link.a);
        if (c.holeFilled)
            link.b.Feed(UtpConnData(t, hole, "h"), link.a);
        const uint16_t held = t->held_count;
        ASSERT_EQ(held, c.holeFilled ? utp::kMaxWindowPackets : utp::kMaxWindowPackets - 1) << c.name;
        ASSERT_EQ(t->ack_nr, uint16_t(hole - 1)) << c.name << ": the timer entry hands the buffer over";
        link.b.Feed(UtpConnData(t, uint16_t(hole + c.offset), "x"), link.a);
        EXPECT_EQ(t->held_count, c.taken ? held + 1 : held) << c.name;
    }
}

TEST(UtpConnectionTest, AcceptorBecomesWritableWithTheFirstData) {
    Link link;
    UTPSocket* s = UTP_CreateSocket(link.a.ctx);
    UTP_Connect(s, link.b.Addr(), sizeof link.b.addr);
    link.Pump();
    ASSERT_EQ(link.b.accepted.size(), 1u);
    UTPSocket* t = link.b.accepted[0];
    EXPECT_EQ(t->state, utp::CS_SYN_RECV);
    EXPECT_EQ(UTP_Write(t, "early", 5), 0);  // refused until the first data

    ASSERT_EQ(UTP_Write(s, "hi", 2), 2);
    link.Pump();
    EXPECT_EQ(t->state, utp::CS_CONNECTED);
    EXPECT_EQ(link.b.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_WRITABLE), 1);
    EXPECT_EQ(UTP_Write(t, "early", 5), 5);
    link.Pump();
    EXPECT_EQ(link.a.received, "early");
    EXPECT_EQ(link.b.received, "hi");
}

}  // namespace utptest
