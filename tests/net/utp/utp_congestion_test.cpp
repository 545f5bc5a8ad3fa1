// Congestion control and time-outs of the first uTP variant: round-trip
// estimates, the SYN retry schedule, the delay-based window, MTU probes and
// loss from selective acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "UtpTestHarness.h"
#include "util/codec/ByteOrder.h"

// Inside the harness namespace: no using-directive leaks into the other files of a batch.
namespace utptest {

namespace {

// Sends one full packet from s, moves it to the peer after `rttMs`, and brings
// the acknowledgement back.
void UtpCongRoundTrip(Link& link, UTPSocket* s, uint64_t rttMs) {
    std::string data(s->PayloadSize(), 'r');
    ASSERT_GT(UTP_Write(s, data.data(), data.size()), 0);
    auto out = link.a.TakeSent();
    link.AdvanceMs(rttMs);
    for (auto& d : out)
        link.b.Feed(d.bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    for (auto& d : link.b.TakeSent())
        link.a.Feed(d.bytes, link.b);
}

}  // namespace

TEST(UtpCongestionTest, RoundTripEstimates) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    // The SYN and the first byte went out and came back at once: a zero
    // estimate, which the next sample replaces.
    s->rtt = 0;
    UtpCongRoundTrip(link, s, 200);
    EXPECT_EQ(s->rtt, 200u);
    EXPECT_EQ(s->rtt_var, 100u);
    EXPECT_EQ(s->rto, 1000u);
    UtpCongRoundTrip(link, s, 100);
    EXPECT_EQ(s->rtt, 187u);
    EXPECT_EQ(s->rtt_var, 100u);
    EXPECT_EQ(s->rto, 1000u);
    // A slow path lifts the time-out above its floor.
    UtpCongRoundTrip(link, s, 3000);
    EXPECT_EQ(s->rtt, 187u - 23 + 375);
    EXPECT_EQ(s->rtt_var, 100u + (2813 - 100) / 4);
    EXPECT_EQ(s->rto, s->rtt + 4 * s->rtt_var);
}

TEST(UtpCongestionTest, UnansweredSynRetriesEveryThreeSecondsThenTimesOut) {
    Link link;
    UTPSocket* s = UTP_CreateSocket(link.a.ctx);
    const uint64_t start = link.clockUs / 1000;
    UTP_Connect(s, link.b.Addr(), sizeof link.b.addr);
    std::vector<uint64_t> synAt;
    uint64_t failedAt = 0;
    for (int step = 0; step <= 40 && !failedAt; ++step) {
        if (step) {
            link.AdvanceMs(500);
            link.a.Tick();
        }
        for (auto& d : link.a.TakeSent()) {
            EXPECT_EQ(d.bytes[0], 0x42);
            EXPECT_EQ(d.bytes.size(), 20u);
            synAt.push_back(link.clockUs / 1000 - start);
        }
        if (link.a.CountEvents(UTP_ON_ERROR, UTP_ETIMEDOUT))
            failedAt = link.clockUs / 1000 - start;
    }
    EXPECT_EQ(synAt, (std::vector<uint64_t>{0, 3000, 6000, 9000, 12000}));
    EXPECT_EQ(failedAt, 15000u);
    EXPECT_EQ(s->state, utp::CS_RESET);
}

TEST(UtpCongestionTest, DelayBasedWindow) {
    struct Case {
        const char* name;
        size_t maxWindow;
        size_t acked;
        uint32_t ourDelay;
        bool slowStart;
        uint64_t maxedAgoMs;
        size_t expected;
    };
    // Payload 1382 (1402-byte packets). Slow start adds what was
    // acknowledged; off target the window moves by up to a sixteenth of
    // itself per round trip (an eighth over target), at least by the fixed
    // step, scaled by the share of the window acknowledged and the delay.
    const Case cases[] = {
        {"half off target, window full lately", 3000, 1500, 50000, false, 0, 3750},
        {"gain dropped when the window was not full for a second", 3000, 1500, 50000, false, 1001, 3000},
        {"over target shrinks even when idle", 3000, 1500, 150000, false, 5000, 2250},
        {"never below 10 bytes", 20, 20, 400000, false, 0, 10},
        {"slow start adds what was acknowledged", 3000, 1500, 50000, true, 0, 4500},
        {"slow start adds at most the window", 3000, 6000, 0, true, 0, 6000},
        {"slow start ends near the target", 3000, 1500, 95000, true, 0, 3000},
        {"a large window grows by its share", 800000, 800000, 0, false, 0, 850000},
        {"a large window half off target grows by half its share", 800000, 800000, 50000, false, 0, 825000},
        {"a large window over target shrinks by its share", 800000, 800000, 150000, false, 0, 750000},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        s->max_window = c.maxWindow;
        s->slow_start = c.slowStart;
        s->ssthresh = 1 << 20;
        s->our_hist.cur_delay_hist[0] = s->our_hist.cur_delay_hist[1] = s->our_hist.cur_delay_hist[2] = c.ourDelay;
        s->last_maxed_out_window = link.a.ctx->current_ms - c.maxedAgoMs;
        s->ApplyCongestion(c.acked, c.ourDelay, UINT64_MAX);
        EXPECT_EQ(s->max_window, c.expected) << c.name;
        if (std::string(c.name) == "slow start ends near the target") {
            EXPECT_FALSE(s->slow_start);
            EXPECT_EQ(s->ssthresh, 3000u);
        }
    }
}

TEST(UtpCongestionTest, DuplicateAcksBelowProbeLowerTheCeiling) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.a.ctx->log_mtu = true;
    s->max_window = 1 << 20;
    std::string data(3 * s->PayloadSize(), 'p');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes.size(), 1402u);
    EXPECT_EQ(sent[0].flags, unsigned(UTP_UDP_DONTFRAG));  // the probe
    EXPECT_EQ(sent[1].flags, 0u);
    const uint16_t probe = SeqOf(sent[0]);
    EXPECT_EQ(s->probe_seq_nr, probe);

    auto dup = Header(utp::ST_STATE, uint16_t(s->recv_id), uint16_t(s->ack_nr + 1), uint16_t(probe - 1));
    for (int i = 0; i < 3; ++i)
        link.a.Feed(dup, link.b);
    EXPECT_EQ(s->mtu_ceiling, 1401u);
    EXPECT_EQ(s->mtu_current, (576u + 1401u) / 2);
    EXPECT_EQ(s->probe_size, 0u);
    EXPECT_EQ(UTP_GetStats(s)->mtu_estimate, (576u + 1401u) / 2);
}

TEST(UtpCongestionTest, IcmpNextHop) {
    struct Case {
        const char* name;
        uint16_t nextHop;
        uint32_t ceiling;
        uint32_t current;
    };
    const Case cases[] = {
        {"68 is not believed: the interval halves", 68, (576 + 1402) / 2, (576 + (576 + 1402) / 2) / 2},
        {"1200 becomes the ceiling", 1200, 1200, 1200},
        {"590 ends the search", 590, 576, 576},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        // The echoed header is one s sent: it carries s's send id.
        auto echoed = Header(utp::ST_DATA, uint16_t(s->send_id), 5, 6);
        EXPECT_EQ(UTP_ProcessIcmpFragmentation(link.a.ctx, echoed.data(), echoed.size(), link.b.Addr(),
                                               sizeof link.b.addr, c.nextHop),
                  1)
            << c.name;
        EXPECT_EQ(s->mtu_ceiling, c.ceiling) << c.name;
        EXPECT_EQ(s->mtu_current, c.current) << c.name;
    }
    Link link;
    auto unknown = Header(utp::ST_DATA, 999, 5, 6);
    EXPECT_EQ(UTP_ProcessIcmpFragmentation(link.a.ctx, unknown.data(), unknown.size(), link.b.Addr(),
                                           sizeof link.b.addr, 1200),
              0);
}

TEST(UtpCongestionTest, ThreeSelectiveAckBitsResendOnce) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    s->last_window_decay = link.a.ctx->current_ms - 1000;
    std::string data(5 * s->PayloadSize(), 'l');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 5u);
    const uint16_t lost = SeqOf(sent[0]);
    // The peer gets all but the first: its acknowledgement names four bits.
    for (size_t i = 1; i < sent.size(); ++i)
        link.b.Feed(sent[i].bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].bytes.size(), 26u);
    EXPECT_EQ(acks[0].bytes[1], 1);
    EXPECT_EQ(acks[0].bytes[22], 0x0F);
    EXPECT_EQ(AckOf(acks[0]), uint16_t(lost - 1));

    link.a.Feed(acks[0].bytes, link.b);
    auto resent = link.a.TakeSent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), lost);
    EXPECT_EQ(UTP_GetStats(s)->loss_resends, 1u);
    EXPECT_EQ(s->cur_window_packets, 5);  // the oldest still waits
    EXPECT_EQ(s->max_window, size_t(1 << 20));  // one loss of five in flight is the path's own

    // The same acknowledgement again: fast_resend_mark is past the packet.
    link.a.Feed(acks[0].bytes, link.b);
    EXPECT_TRUE(link.a.TakeSent().empty());
    EXPECT_EQ(UTP_GetStats(s)->loss_resends, 1u);

    // The resent packet fills the hole: everything is delivered in order.
    link.b.Feed(resent[0].bytes, link.a);
    link.AdvanceMs(500);
    link.b.Tick();
    link.Pump();
    EXPECT_EQ(link.b.received, data);
    EXPECT_EQ(s->cur_window_packets, 0);
}

// A packet lost in a hundred in flight with no queue of ours behind it is
// the path's own loss and costs the window nothing; the same loss while our
// queue holds a quarter of the target, or more than one in 33 of the
// packets in flight lost in one round trip, is a full queue and halves the
// window, once a round trip.
TEST(UtpCongestionTest, OnlyALossOfAFullQueueHalvesTheWindow) {
    struct Case {
        const char* name;
        uint32_t ourDelay;
        std::vector<uint32_t> losses;  // reports of one round trip
        size_t expected;
    } cases[] = {
        {"rare loss, no queue", 0, {1}, 1 << 20},
        {"rare losses of one round trip, no queue", 0, {1, 1, 1}, 1 << 20},
        {"rare loss behind our queue", 25000, {1}, 1 << 19},
        {"frequent loss, no queue", 0, {4}, 1 << 19},
        {"frequent loss found in pieces, no queue", 0, {1, 1, 1, 1}, 1 << 19},
        {"frequent loss behind our queue halves once", 25000, {4, 4, 4}, 1 << 19},
    };
    // In a window of twenty, one or two losses are the path's own; three
    // are a full queue.
    for (uint32_t lost : {1u, 2u, 3u}) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        s->max_window = 20 * s->PacketSize();
        const size_t before = s->max_window;
        const uint16_t inFlight = s->cur_window_packets;
        s->cur_window_packets = 20;
        s->DecayWindow(uint16_t(s->seq_nr - 1), lost);
        s->cur_window_packets = inFlight;
        EXPECT_EQ(s->max_window, lost < 3 ? before : before / 2) << lost << " lost of twenty";
    }
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        s->max_window = 1 << 20;
        s->our_hist.cur_delay_hist[0] = s->our_hist.cur_delay_hist[1] = s->our_hist.cur_delay_hist[2] = c.ourDelay;
        // A hundred packets in flight as the losses begin.
        const uint16_t inFlight = s->cur_window_packets;
        s->cur_window_packets = 100;
        const uint16_t lost = uint16_t(s->seq_nr - 1);
        for (uint32_t n : c.losses)
            s->DecayWindow(lost, n);
        s->cur_window_packets = inFlight;
        EXPECT_EQ(s->max_window, c.expected) << c.name;
        EXPECT_EQ(s->slow_start, c.expected == size_t(1 << 20)) << c.name << ": only a full queue ends slow start";
    }
}

// The losses among the packets in flight when the window decayed are the
// same event and cost nothing more; the loss of a packet sent after the
// decay is a new one and decays again at once, however short the path.
TEST(UtpCongestionTest, ALossOfAPacketSentAfterTheDecayDecaysAgain) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    // A queue of ours behind the losses: each event halves the window.
    auto queued = [&] { s->our_hist.cur_delay_hist[0] = s->our_hist.cur_delay_hist[1] = s->our_hist.cur_delay_hist[2] = 50000; };
    queued();
    std::string first(8 * s->PayloadSize(), 'f');
    ASSERT_EQ(UTP_Write(s, first.data(), first.size()), ssize_t(first.size()));
    auto sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 8u);
    // 0 and 4 are lost; the peer reports 0 first, from 1 to 3.
    auto deliver = [&](const std::vector<size_t>& which) {
        for (size_t i : which)
            link.b.Feed(sent[i].bytes, link.a);
        UTP_IssueDeferredAcks(link.b.ctx);
        for (auto& d : link.b.TakeSent()) {
            queued();
            link.a.Feed(d.bytes, link.b);
        }
        return link.a.TakeSent();
    };
    auto resent = deliver({1, 2, 3});
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), SeqOf(sent[0]));
    const size_t decayed = s->max_window;
    ASSERT_LT(decayed, size_t(1 << 20));

    resent = deliver({5, 6, 7});
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), SeqOf(sent[4]));
    EXPECT_EQ(s->max_window, decayed) << "a loss of the window that already decayed";

    // At the same millisecond, a packet written after the decay is lost.
    std::string second(4 * s->PayloadSize(), 's');
    ASSERT_EQ(UTP_Write(s, second.data(), second.size()), ssize_t(second.size()));
    sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 4u);
    resent = deliver({1, 2, 3});
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), SeqOf(sent[0]));
    EXPECT_LT(s->max_window, decayed) << "a loss of a packet sent after the decay";
    EXPECT_EQ(UTP_GetStats(s)->loss_resends, 3u);
    EXPECT_EQ(UTP_GetStats(s)->timeout_resends, 0u);
}

// A resent packet that is lost again goes once more when a packet sent
// after the resend is acknowledged, without waiting for a time-out; an
// acknowledgement that names nothing newer resends nothing, however late.
TEST(UtpCongestionTest, ALostResendGoesAgainOnceANewerPacketIsAcknowledged) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    std::string data(5 * s->PayloadSize(), 'r');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto sent = link.a.TakeSent();
    ASSERT_EQ(sent.size(), 5u);
    const uint16_t lost = SeqOf(sent[0]);
    for (size_t i = 1; i < sent.size(); ++i)
        link.b.Feed(sent[i].bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    auto acks = link.b.TakeSent();
    ASSERT_EQ(acks.size(), 1u);
    link.a.Feed(acks[0].bytes, link.b);
    auto resent = link.a.TakeSent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), lost);

    // The resend is lost too. The same acknowledgement, even a long time
    // later, names no packet sent after the resend.
    link.a.Feed(acks[0].bytes, link.b);
    EXPECT_TRUE(link.a.TakeSent().empty());
    link.AdvanceMs(200);
    link.a.Feed(acks[0].bytes, link.b);
    EXPECT_TRUE(link.a.TakeSent().empty());

    // Packets written after the resend arrive: the resend was lost.
    std::string more(3 * s->PayloadSize(), 'm');
    ASSERT_EQ(UTP_Write(s, more.data(), more.size()), ssize_t(more.size()));
    for (auto& d : link.a.TakeSent())
        link.b.Feed(d.bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    for (auto& d : link.b.TakeSent())
        link.a.Feed(d.bytes, link.b);
    auto again = link.a.TakeSent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(SeqOf(again[0]), lost);
    EXPECT_EQ(UTP_GetStats(s)->loss_resends, 2u);
    EXPECT_EQ(UTP_GetStats(s)->timeout_resends, 0u);

    link.b.Feed(again[0].bytes, link.a);
    link.AdvanceMs(500);
    link.b.Tick();
    link.Pump();
    EXPECT_EQ(link.b.received, data + more);
}

TEST(UtpCongestionTest, TimeoutResendsOldestAndBacksOff) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    s->max_window = 1 << 20;
    std::string data(3 * s->PayloadSize(), 't');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto lostAll = link.a.TakeSent();
    ASSERT_EQ(lostAll.size(), 3u);
    const uint32_t interval = s->retransmit_interval;
    link.AdvanceMs(interval);
    link.a.Tick();
    auto resent = link.a.TakeSent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(SeqOf(resent[0]), SeqOf(lostAll[0]));
    EXPECT_EQ(s->retransmit_interval, 2 * interval);
    EXPECT_EQ(s->max_window, s->PayloadSize());
    EXPECT_TRUE(s->slow_start);
    EXPECT_EQ(s->timeout_count, 1);
    // Its acknowledgement brings the rest out again through the fast resend.
    link.Pump();
    link.RunMs(20000);
    EXPECT_EQ(link.b.received, data);
    EXPECT_EQ(s->cur_window_packets, 0);
    EXPECT_EQ(s->timeout_count, 0);
}

TEST(UtpCongestionTest, ForgedDelaysKeepTheWindowInBounds) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    const uint32_t forged[] = {1, 0x7FFFFFFE, 0x80000000u, 0xFFFFFFFFu, 0x80000001u, 2, 0x40000000u};
    int acked = 0;
    for (int round = 0; round < 60; ++round) {
        if (s->state == utp::CS_CONNECTED)
            UTP_Write(s, "abc", 3);
        auto out = link.a.TakeSent();
        link.AdvanceMs(2600);  // every other acknowledgement closes a 5 s average
        if (out.empty()) {
            // A window squeezed below one packet reopens with the time-out.
            link.a.Tick();
            continue;
        }
        auto ack = Header(utp::ST_STATE, uint16_t(s->recv_id), uint16_t(s->ack_nr + 1), SeqOf(out.back()));
        ByteOrder::StoreBE32(&ack[8], forged[round % 7] * 3u);
        ByteOrder::StoreBE32(&ack[12], forged[round % 7]);
        link.a.Feed(ack, link.b);
        ++acked;
        EXPECT_GE(s->max_window, 10u) << round;
        EXPECT_LE(s->max_window, s->opt_sndbuf) << round;
    }
    EXPECT_GT(acked, 20);
    EXPECT_TRUE(s->state == utp::CS_CONNECTED || s->state == utp::CS_CONNECTED_FULL);
}

TEST(UtpCongestionTest, SilentPeerEndsTheConnectionAtTheFifthTimeout) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(s->rto, 1000u);
    ASSERT_EQ(UTP_Write(s, "unanswered", 10), 10);
    const uint64_t start = link.clockUs / 1000;
    std::vector<uint64_t> resentAt;
    uint64_t failedAt = 0;
    for (int i = 0; i < 200 && !failedAt; ++i) {
        link.a.TakeSent();
        link.AdvanceMs(500);
        link.a.Tick();
        if (!link.a.sent.empty())
            resentAt.push_back(link.clockUs / 1000 - start);
        if (link.a.CountEvents(UTP_ON_ERROR, UTP_ETIMEDOUT))
            failedAt = link.clockUs / 1000 - start;
    }
    // Intervals double from the rto: 1, 2, 4, 8 s, and the fifth ends it.
    EXPECT_EQ(resentAt, (std::vector<uint64_t>{1000, 3000, 7000, 15000}));
    EXPECT_EQ(failedAt, 31000u);
    EXPECT_EQ(s->state, utp::CS_RESET);
}

}  // namespace utptest

namespace utptest {

// A window's worth of data leaves at the pacing rate, a window and a quarter
// per round trip, not at once: a burst of a whole window overflows a
// shallow queue on the path. The engine takes no more than the packet it
// holds back, and tells the writer when the rate let its packets go.
TEST(UtpCongestionTest, PacketsLeaveAtThePacingRate) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.a.TakeSent();
    // The smoothed round trip has grown behind repaired holes; the path's
    // own is 100 ms, and the rate follows it.
    s->rtt = 400;
    s->rtt_hist.delay_base = 100;
    s->slow_start = false;
    const size_t packet = s->PacketSize();
    s->max_window = 100 * packet;
    // 1.25 windows per 100 ms: 1.25 packets per millisecond; the credit of
    // an idle socket is four packets.
    std::string data(100 * s->PayloadSize(), 'p');
    link.AdvanceMs(10);
    const ssize_t taken = UTP_Write(s, data.data(), data.size());
    auto burst = link.a.TakeSent();
    EXPECT_LE(burst.size(), 6u) << "an idle socket sends its credit, not its window";
    EXPECT_GE(burst.size(), 1u);
    EXPECT_LT(taken, ssize_t(data.size())) << "the rest stays with the writer";
    EXPECT_LE(size_t(taken), (burst.size() + 1) * s->PayloadSize());
    EXPECT_EQ(UTP_PacedSockets(link.a.ctx), 1u);

    size_t sentIn20Ms = 0;
    int writable = link.a.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_WRITABLE);
    for (int ms = 0; ms < 20; ++ms) {
        link.AdvanceMs(1);
        link.a.Tick();
        sentIn20Ms += link.a.TakeSent().size();
        const int now = link.a.CountEvents(UTP_ON_STATE_CHANGE, UTP_STATE_WRITABLE);
        if (now != writable) {
            writable = now;
            // The writer offers the rest as it would.
            const ssize_t more = UTP_Write(s, data.data(), data.size() - size_t(taken));
            EXPECT_GT(more, 0);
        }
    }
    EXPECT_GE(sentIn20Ms, 20u);
    EXPECT_LE(sentIn20Ms, 30u) << "1.25 packets per millisecond";
    EXPECT_GT(writable, 0) << "the writer heard of the room the rate made";
}

// A fast socket that was idle sends one millisecond at its rate at once,
// not more: a longer burst overflows a shallow queue on the path.
TEST(UtpCongestionTest, AnIdleFastSocketSendsAMillisecondOfItsRate) {
    struct Case {
        uint32_t rttMs;
        size_t windowPackets;
        size_t perMs;  // 1.25 windows per round trip
    } cases[] = {{20, 640, 40}, {20, 320, 20}, {50, 680, 17}};
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        link.a.TakeSent();
        s->rtt = c.rttMs;
        s->rtt_hist.delay_base = c.rttMs;
        s->slow_start = false;
        s->max_window = c.windowPackets * s->PacketSize();
        std::string data(4 * c.perMs * s->PayloadSize(), 'b');
        link.AdvanceMs(50);
        UTP_Write(s, data.data(), data.size());
        const size_t burst = link.a.TakeSent().size();
        EXPECT_GE(burst, c.perMs) << c.rttMs << " ms, " << c.windowPackets << " packets";
        EXPECT_LE(burst, c.perMs + 1) << c.rttMs << " ms, " << c.windowPackets << " packets";
    }
}

// The rate is that of the window the socket can fill, not of its
// congestion window: past the sequence space, the peer's window or the send
// buffer, a larger window only sent faster than the acknowledgements let
// the socket go on, in bursts a shallow queue dropped. On a short path a
// window the sequence space bounds goes at one window per round trip, in
// slow start too: it cannot grow, and any faster only made bursts. A long
// path, which counts past its resends, keeps the margin.
TEST(UtpCongestionTest, ThePacingRateFollowsTheWindowTheSocketCanFill) {
    struct Case {
        const char* bound;
        uint32_t rttMs;
        size_t windowPackets;
        size_t peerPackets;    // 0: far past the window
        size_t sndbufPackets;  // 0: far past the window
        bool slowStart;
        double gain;  // fillable windows per round trip
    } cases[] = {
        {"sequence space", 20, 3000, 0, 0, false, 1.0},
        {"sequence space in slow start", 20, 3000, 0, 0, true, 1.0},
        {"sequence space of a long path", 50, 3000, 0, 0, false, 1.25},
        {"peer window", 20, 640, 200, 0, false, 1.25},
        {"send buffer", 20, 640, 0, 300, false, 1.25},
        {"congestion window", 20, 320, 0, 0, false, 1.25},
        {"congestion window in slow start", 20, 320, 0, 0, true, 2.0},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        link.a.TakeSent();
        s->rtt = c.rttMs;
        s->rtt_hist.delay_base = c.rttMs;
        s->slow_start = c.slowStart;
        const size_t packet = s->PacketSize();
        s->max_window = c.windowPackets * packet;
        s->peer_window = c.peerPackets ? c.peerPackets * packet : size_t(64) << 20;
        s->opt_sndbuf = c.sndbufPackets ? c.sndbufPackets * packet : size_t(64) << 20;
        const size_t fillable = std::min({s->max_window, s->peer_window, s->opt_sndbuf,
                                          utp::kMaxWindowPackets * s->PayloadSize()});
        // An idle socket sends a millisecond of its rate at once.
        const double perMs = c.gain * double(fillable) / double(c.rttMs) / double(packet);
        std::string data(size_t(4 * perMs + 8) * s->PayloadSize(), 'f');
        link.AdvanceMs(50);
        UTP_Write(s, data.data(), data.size());
        const size_t burst = link.a.TakeSent().size();
        EXPECT_GE(double(burst), perMs) << c.bound;
        EXPECT_LE(double(burst), perMs + 1.5) << c.bound;
    }
}

// With a window past the default buffers, a socket takes the 1023 packets
// the sequence space allows and sends all but the newest at once, where
// the buffers of 1 MiB held it to some 750.
TEST(UtpCongestionTest, ALargeWindowFillsTheSequenceSpace) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.a.TakeSent();
    s->slow_start = false;
    s->max_window = 4 << 20;
    // The peer's window as it advertises it.
    s->peer_window = t->opt_rcvbuf;
    std::string data(1100 * s->PayloadSize(), 'w');
    link.AdvanceMs(10);
    const ssize_t taken = UTP_Write(s, data.data(), data.size());
    EXPECT_EQ(size_t(taken), utp::kMaxWindowPackets * s->PayloadSize());
    EXPECT_EQ(link.a.TakeSent().size(), utp::kMaxWindowPackets - 1u);
}

// A hole at the start of a full sequence space, resent twice on its loss,
// no longer holds the window: the peer has it before anything sent next
// arrives, so the socket takes the sequence space again and the peer
// takes all of it. Resent once more alone, by a probe, the hole holds the
// window again, since a lone copy may be lost; so does the loss of a full
// queue, whose bursts take both copies. A path of a short round trip
// resends once and counts from the hole.
TEST(UtpCongestionTest, ALossResentTwiceFreesTheSequenceSpace) {
    struct Case {
        const char* name;
        uint32_t pathRttMs;
        bool probedAfter;
        uint32_t ourDelay;
        size_t copies;
        size_t morePackets;
    } cases[] = {
        {"resent twice on its loss", 80, false, 0, 2, utp::kMaxWindowPackets - 1u},
        {"probed alone after that", 80, true, 0, 2, 0},
        {"lost to a full queue", 80, false, 50000, 2, 0},
        {"on a short path", 20, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        link.a.TakeSent();
        // The path's least round trip; the test clock adds none, so nothing
        // is paced.
        s->rtt_hist.delay_base = c.pathRttMs;
        s->slow_start = false;
        s->max_window = 64 << 20;
        s->opt_sndbuf = 64 << 20;
        const size_t payload = s->PayloadSize();
        std::string first(utp::kMaxWindowPackets * payload, 'a');
        ASSERT_EQ(UTP_Write(s, first.data(), first.size()), ssize_t(first.size()));
        auto sent = link.a.TakeSent();
        ASSERT_EQ(sent.size(), utp::kMaxWindowPackets - 1u);
        // The first is lost; the peer reports the rest.
        for (size_t i = 1; i < sent.size(); ++i)
            link.b.Feed(sent[i].bytes, link.a);
        UTP_IssueDeferredAcks(link.b.ctx);
        for (auto& d : link.b.TakeSent()) {
            for (uint32_t& queued : s->our_hist.cur_delay_hist)
                queued = c.ourDelay;
            link.a.Feed(d.bytes, link.b);
        }
        auto resent = link.a.TakeSent();
        ASSERT_EQ(resent.size(), c.copies) << c.name;
        for (const auto& d : resent)
            EXPECT_EQ(SeqOf(d), SeqOf(sent[0])) << c.name;
        if (c.probedAfter) {
            s->TailProbe();
            auto probe = link.a.TakeSent();
            ASSERT_EQ(probe.size(), 1u) << c.name;
            EXPECT_EQ(SeqOf(probe[0]), SeqOf(sent[0])) << c.name;
        }
        std::string second(1100 * payload, 'b');
        const ssize_t taken = std::max<ssize_t>(UTP_Write(s, second.data(), second.size()), 0);
        EXPECT_EQ(size_t(taken), c.morePackets * payload) << c.name;
        if (c.morePackets == 0)
            continue;
        // The resend, then everything sent after it: the peer drops nothing.
        for (auto& d : resent)
            link.b.Feed(d.bytes, link.a);
        for (auto& d : link.a.TakeSent())
            link.b.Feed(d.bytes, link.a);
        link.Pump();
        link.RunMs(2000);
        EXPECT_TRUE(link.b.received == first + second.substr(0, size_t(taken))) << c.name;
        EXPECT_EQ(UTP_GetStats(s)->loss_resends, 1u) << c.name;
        EXPECT_EQ(UTP_GetStats(s)->timeout_resends, 0u) << c.name;
    }
}

// Both copies of a twice-sent resend lost: what the window sent past the
// hole beyond the peer's reach was dropped unseen. When a newer packet's
// acknowledgement sends the hole a third time, all of that goes again right
// behind it, and the peer has the whole stream without a probe or a
// time-out. When a copy arrives, the peer took everything and nothing goes
// again.
TEST(UtpCongestionTest, PacketsPastThePeersReachGoAgainBehindALostDoubleResend) {
    for (const bool bothCopiesLost : {true, false}) {
        SCOPED_TRACE(bothCopiesLost ? "both copies lost" : "a copy arrives");
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        link.a.TakeSent();
        s->rtt_hist.delay_base = 80;
        s->slow_start = false;
        s->max_window = 64 << 20;
        s->opt_sndbuf = 64 << 20;
        const size_t payload = s->PayloadSize();
        std::string first(utp::kMaxWindowPackets * payload, 'a');
        ASSERT_EQ(UTP_Write(s, first.data(), first.size()), ssize_t(first.size()));
        auto sent = link.a.TakeSent();
        ASSERT_EQ(sent.size(), utp::kMaxWindowPackets - 1u);
        const uint16_t hole = SeqOf(sent[0]);
        for (size_t i = 1; i < sent.size(); ++i)
            link.b.Feed(sent[i].bytes, link.a);
        UTP_IssueDeferredAcks(link.b.ctx);
        for (auto& d : link.b.TakeSent())
            link.a.Feed(d.bytes, link.b);
        auto copies = link.a.TakeSent();
        ASSERT_EQ(copies.size(), 2u);

        // The window counts past the hole: the newest packet of the first
        // write, then 1021 more; all but the first two lie beyond the
        // peer's reach while it lacks the hole.
        link.AdvanceMs(1);
        std::string second(1021 * payload, 'b');
        ASSERT_EQ(UTP_Write(s, second.data(), second.size()), ssize_t(second.size()));
        auto past = link.a.TakeSent();
        ASSERT_EQ(past.size(), 1022u);
        EXPECT_EQ(SeqOf(past[0]), uint16_t(hole + utp::kMaxWindowPackets - 1));
        if (!bothCopiesLost)
            link.b.Feed(copies[0].bytes, link.a);
        for (auto& d : past)
            link.b.Feed(d.bytes, link.a);
        UTP_IssueDeferredAcks(link.b.ctx);
        for (auto& d : link.b.TakeSent())
            link.a.Feed(d.bytes, link.b);
        auto again = link.a.TakeSent();
        if (bothCopiesLost) {
            ASSERT_EQ(again.size(), 2u + 1020u);
            EXPECT_EQ(SeqOf(again[0]), hole);
            EXPECT_EQ(SeqOf(again[1]), hole);
            for (size_t i = 2; i < again.size(); ++i)
                EXPECT_EQ(SeqOf(again[i]), SeqOf(past[i]));
            for (auto& d : again)
                link.b.Feed(d.bytes, link.a);
        } else {
            EXPECT_TRUE(again.empty());
        }
        link.AdvanceMs(10);
        link.b.Tick();
        link.Pump();
        EXPECT_TRUE(link.b.received == first + second);
        EXPECT_EQ(UTP_GetStats(s)->timeout_resends, 0u);
        EXPECT_EQ(s->cur_window_packets, 0u);
    }
}

// A path whose least round trip is a few milliseconds, as loopback, is not
// paced: the whole window goes at once, as far as it is allowed, even when
// our queue makes its round trip 40 ms now.
TEST(UtpCongestionTest, AShortPathIsNotPaced) {
    for (const uint32_t base : {0u, 1u, 4u}) {
        Link link;
        auto [s, t] = link.Connect();
        ASSERT_NE(t, nullptr);
        link.a.TakeSent();
        s->rtt = 40;
        s->rtt_hist.delay_base = base;
        for (uint32_t& queued : s->our_hist.cur_delay_hist)
            queued = (40 - base) * 1000;
        s->slow_start = false;
        s->max_window = 100 * s->PacketSize();
        std::string data(50 * s->PayloadSize(), 'p');
        link.AdvanceMs(10);
        EXPECT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size())) << base;
        EXPECT_EQ(link.a.TakeSent().size(), 50u) << base;
        EXPECT_EQ(UTP_PacedSockets(link.a.ctx), 0u) << base;
    }
}

}  // namespace utptest

namespace utptest {

// The last packets of a flight lost leave no later packet to tell of them:
// two round trips on, the oldest four in flight go again, the window
// stays, and no second probe goes until something is acknowledged; the
// acknowledgement of the probes arms it for the rest, long before the
// time-out.
TEST(UtpCongestionTest, ALostTailIsProbedAfterTwoRoundTrips) {
    Link link;
    auto [s, t] = link.Connect();
    ASSERT_NE(t, nullptr);
    link.a.TakeSent();
    s->rtt = 50;
    s->max_window = 1 << 20;
    s->slow_start = false;
    std::string data(5 * s->PayloadSize(), 't');
    ASSERT_EQ(UTP_Write(s, data.data(), data.size()), ssize_t(data.size()));
    auto lost = link.a.TakeSent();
    ASSERT_EQ(lost.size(), 5u);

    link.AdvanceMs(100);
    link.a.Tick();
    EXPECT_TRUE(link.a.TakeSent().empty()) << "two round trips and 10 ms have not passed";
    link.AdvanceMs(20);
    link.a.Tick();
    auto probes = link.a.TakeSent();
    ASSERT_EQ(probes.size(), 4u);
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(SeqOf(probes[i]), SeqOf(lost[i]));
    EXPECT_EQ(s->max_window, size_t(1 << 20));
    EXPECT_EQ(UTP_GetStats(s)->timeout_resends, 4u);
    link.AdvanceMs(200);
    link.a.Tick();
    EXPECT_TRUE(link.a.TakeSent().empty()) << "one probe until an acknowledgement";

    for (auto& d : probes)
        link.b.Feed(d.bytes, link.a);
    UTP_IssueDeferredAcks(link.b.ctx);
    for (auto& d : link.b.TakeSent())
        link.a.Feed(d.bytes, link.b);
    link.AdvanceMs(120);
    link.a.Tick();
    auto last = link.a.TakeSent();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(SeqOf(last[0]), SeqOf(lost[4]));
    link.b.Feed(last[0].bytes, link.a);
    link.Pump();
    link.AdvanceMs(500);
    link.b.Tick();
    EXPECT_EQ(link.b.received, data);
    EXPECT_EQ(s->cur_window, 0u);
    EXPECT_EQ(s->timeout_count, 0) << "no time-out was needed";
}

}  // namespace utptest
