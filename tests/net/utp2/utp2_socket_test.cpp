#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/utp2/Utp2.h"
#include "net/utp2/Utp2Harness.h"

namespace {

using utp2test::Be16;
using utp2test::Be32;
using utp2test::Datagram;
using utp2test::Endpoint;
using utp2test::Header;
using utp2test::Pair;

std::string Utp2Bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Writes everything through the socket while pumping, until the peer holds it all.
void Utp2Stream(Pair& p, UTP2Socket* from, Endpoint& to, UTP2Socket*& peer, const std::string& data,
                int maxRounds) {
    size_t written = 0;
    for (int round = 0; round < maxRounds; ++round) {
        if (written < data.size()) {
            ssize_t n = UTP2_Write(from, data.data() + written, data.size() - written);
            ASSERT_GE(n, 0);
            written += static_cast<size_t>(n);
        }
        p.Pump(1);
        if (!peer && !to.accepted.empty()) peer = to.accepted[0];
        if (peer && to.received[peer].size() == data.size()) return;
    }
}

// A connected pair with known numbers: both sides start at -1000.
class Utp2SocketTest : public ::testing::Test {
protected:
    Pair p;
    UTP2Socket* s = nullptr;  // the initiator's socket
    UTP2Socket* t = nullptr;  // the acceptor's
    uint16_t toB = 0;         // id on packets to the acceptor
    void SetUp() override {
        UTP2_ContextSetOption(p.a.ctx, UTP2_OPT_START_LOW, 1);
        UTP2_ContextSetOption(p.b.ctx, UTP2_OPT_START_LOW, 1);
        s = p.a.Connect(p.b);
        ASSERT_NE(s, nullptr);
        toB = static_cast<uint16_t>(Be16(p.a.outbox.front().bytes, 2) + 1);
        p.Pump(10);
        ASSERT_EQ(p.b.accepted.size(), 1u);
        t = p.b.accepted[0];
    }
    // A data packet to the acceptor as the initiator would send it.
    std::vector<uint8_t> DataToB(uint32_t seq, const std::string& payload) {
        auto pkt = Header(0, 0, toB, seq, 4294966295u);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        return pkt;
    }
};

TEST_F(Utp2SocketTest, StreamsBothWaysAcrossTheWrapWithLossAndReordering) {
    std::mt19937 gen(7);
    std::vector<uint8_t> held;
    bool holding = false;
    p.filter = [&](bool, std::vector<uint8_t>& d) {
        unsigned r = gen() % 100;
        if (r < 2) return false;  // lost
        if (r < 4 && !holding) {  // held back and delivered after the next one
            held = d;
            holding = true;
            return false;
        }
        return true;
    };
    UTP2_SetSockOpt(s, UTP2_OPT_MAX_RATE, 100000000);
    const std::string up = Utp2Bytes(600000, 1);
    Utp2Stream(p, s, p.b, t, up, 200000);
    EXPECT_EQ(p.b.received[t], up);
    UTP2_SetSockOpt(t, UTP2_OPT_MAX_RATE, 100000000);
    const std::string down = Utp2Bytes(300000, 2);
    UTP2Socket* back = s;
    Utp2Stream(p, t, p.a, back, down, 200000);
    EXPECT_EQ(p.a.received[s], down);
    EXPECT_GT(UTP2_GetStats(s)->retransmissions, 0u);
    EXPECT_TRUE(p.a.errors.empty());
    EXPECT_TRUE(p.b.errors.empty());
}

TEST_F(Utp2SocketTest, OneLossReportResendsOnceAndARepeatWithinTwoRoundTripsDoesNot) {
    const std::string three(3 * 1388, 'a');  // three full packets
    ASSERT_EQ(UTP2_Write(s, three.data(), three.size()), static_cast<ssize_t>(three.size()));
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 3u);
    p.a.outbox.clear();  // all three lost
    p.now += 100000;     // a round trip of 100 ms: srtt becomes about 12.6 ms
    // The acceptor reports 4294966297 missing and holds up to 4294966299.
    auto report = Header(2, 4, static_cast<uint16_t>(toB - 1), 4294966296u, 4294966296u);
    report.resize(20, 0);
    utp2test::PutBe32(report, 12, 4294966299u);
    utp2test::PutBe16(report, 16, 1);
    utp2test::PutBe16(report, 18, 1);
    ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 0);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_SEND_QUEUE), 1);
    EXPECT_EQ(UTP2_GetStats(s)->packets_lost, 1u);
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    EXPECT_EQ(Be32(p.a.Take().bytes, 4), 4294966297u);
    EXPECT_EQ(UTP2_GetStats(s)->retransmissions, 1u);

    // The same report again, well within two round trips: nothing more.
    p.now += 10;
    ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
    p.a.Check();
    EXPECT_TRUE(p.a.outbox.empty());
    EXPECT_EQ(UTP2_GetStats(s)->retransmissions, 1u);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1);

    // Past two round trips the same report resends it again.
    int srtt = UTP2_GetSockOpt(s, UTP2_OPT_SRTT);
    EXPECT_GT(srtt, 10000);
    p.now += 2 * static_cast<uint64_t>(srtt) + 1;
    ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    EXPECT_EQ(UTP2_GetStats(s)->retransmissions, 2u);
}

TEST_F(Utp2SocketTest, TimeOutResendsFromTheOldestWithTheWindowCollapsed) {
    const std::string three(3 * 1388, 'a');
    ASSERT_EQ(UTP2_Write(s, three.data(), three.size()), static_cast<ssize_t>(three.size()));
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 3u);
    p.a.outbox.clear();
    ASSERT_EQ(UTP2_Write(s, "tail", 4), 4);  // queued behind them, never sent
    p.a.Check();
    EXPECT_TRUE(p.a.outbox.empty());
    p.now += 3100000;
    p.a.Check();
    // One packet allowed in flight after a time-out (the step sends while no
    // more than that is out): the two oldest go, in order.
    std::vector<uint32_t> seqs;
    for (auto& d : p.a.outbox) seqs.push_back(Be32(d.bytes, 4));
    EXPECT_EQ(seqs, std::vector<uint32_t>({4294966297u, 4294966298u}));
    EXPECT_EQ(UTP2_GetStats(s)->packets_lost, 3u);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_SEND_QUEUE), 2);
    // SYN, three packets and two resends sent, three lost.
    EXPECT_EQ(UTP2_GetStats(s)->packets_sent, 6u);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_LOSS_PERCENT), 50);
    // Everything arrives in the end, in order.
    p.a.outbox.clear();
    for (int i = 0; i < 100 && p.b.received[t].size() < three.size() + 4; ++i) {
        p.now += 1000000;
        p.Pump(5);
    }
    EXPECT_EQ(p.b.received[t], three + "tail");
}

TEST_F(Utp2SocketTest, ReceiveWindowEdgeAndNumbersThatAliasedModuloTheBitmap) {
    const uint32_t next = 4294966297u;  // the acceptor's ack_nr + 1
    struct Case {
        uint32_t distance;  // from ack_nr
        bool stored;
    };
    const Case cases[] = {{128000, false}, {127999, true}, {2, true},
                          // 2 + 55296: 2^32 mod 128000 = 55296, so by (seq mod 128000) these
                          // two numbers on either side of the wrap shared one bit.
                          {2 + 55296, true}};
    int stored = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(p.b.Feed(DataToB(next - 1 + c.distance, "z"), p.a.addr), 1);
        stored += c.stored;
        EXPECT_EQ(UTP2_GetSockOpt(t, UTP2_OPT_OUT_OF_ORDER), stored) << c.distance;
    }
    EXPECT_EQ(UTP2_GetStats(t)->beyond_window, 1u);
    EXPECT_EQ(UTP2_GetStats(t)->duplicates, 0u);
    // The same number again is a duplicate.
    ASSERT_EQ(p.b.Feed(DataToB(next + 1, "z"), p.a.addr), 1);
    EXPECT_EQ(UTP2_GetStats(t)->duplicates, 1u);
    // The gap filled: the two first are delivered in order.
    ASSERT_EQ(p.b.Feed(DataToB(next, "y"), p.a.addr), 1);
    EXPECT_EQ(p.b.received[t], "yz");
}

TEST_F(Utp2SocketTest, LossReportsListTheGapsAndSlowDownWhileManyPacketsAreHeld) {
    auto reports = [&] {
        std::vector<Datagram> r;
        for (auto& d : p.b.outbox)
            if (d.bytes[0] == 0x23 && d.bytes[1] == 4) r.push_back(d);
        p.b.outbox.clear();
        return r;
    };
    ASSERT_EQ(p.b.Feed(DataToB(4294966297u, "a"), p.a.addr), 1);
    p.b.Check();
    auto first = reports();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes.size(), 18u);  // nothing missing
    EXPECT_EQ(Be32(first[0].bytes, 8), 4294966297u);
    EXPECT_EQ(Be32(first[0].bytes, 12), 4294966297u);

    // 98 and 100 missing; 99 and 1100 numbers from 101 on held, across the wrap.
    const uint32_t from = 4294966301u, held = 1100;
    ASSERT_EQ(p.b.Feed(DataToB(4294966299u, "x"), p.a.addr), 1);
    for (uint32_t k = 0; k < held; ++k) ASSERT_EQ(p.b.Feed(DataToB(from + k, "x"), p.a.addr), 1);
    p.b.Check();  // more than 255 arrived: reported at once
    auto many = reports();
    ASSERT_EQ(many.size(), 1u);
    ASSERT_EQ(many[0].bytes.size(), 22u);
    EXPECT_EQ(Be32(many[0].bytes, 12), from + held - 1);
    EXPECT_LT(from + held - 1, 200u);
    EXPECT_EQ(Be16(many[0].bytes, 16), 2);
    EXPECT_EQ(Be16(many[0].bytes, 18), 1);
    EXPECT_EQ(Be16(many[0].bytes, 20), 3);

    // Few more while many are held: nothing until a round trip has passed.
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(p.b.Feed(DataToB(from + held + k, "x"), p.a.addr), 1);
    p.b.Check();
    EXPECT_TRUE(reports().empty());
    int srtt = UTP2_GetSockOpt(t, UTP2_OPT_SRTT);
    p.now += static_cast<uint64_t>(std::max(srtt, 10));
    p.b.Check();
    auto later = reports();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(Be32(later[0].bytes, 12), from + held + 9);
}

TEST_F(Utp2SocketTest, UnconsumedDataIsOfferedAgainByTheNextTimerPass) {
    p.b.readLimit = 0;
    ASSERT_EQ(p.b.Feed(DataToB(4294966297u, "abc"), p.a.addr), 1);
    EXPECT_EQ(p.b.received[t], "");
    p.b.readLimit = 2;
    p.now += 101000;
    p.b.Check();
    EXPECT_EQ(p.b.received[t], "ab");
    p.b.readLimit = SIZE_MAX;
    p.now += 101000;
    p.b.Check();
    EXPECT_EQ(p.b.received[t], "abc");
    // Then ack_nr has passed it: a repeat is old.
    ASSERT_EQ(p.b.Feed(DataToB(4294966297u, "abc"), p.a.addr), 1);
    EXPECT_EQ(p.b.received[t], "abc");
}

TEST_F(Utp2SocketTest, FullQueueRefusesWritesUntilItDrains) {
    UTP2_SetSockOpt(s, UTP2_OPT_SNDBUF, 10000);
    std::string big(20000, 'q');
    ssize_t n = UTP2_Write(s, big.data(), big.size());
    EXPECT_GT(n, 10000);
    EXPECT_LT(n, 20000);
    EXPECT_EQ(UTP2_Write(s, "x", 1), 0);
    UTP2Socket* peer = t;
    for (int i = 0; i < 1000 && p.a.states[s].back() != UTP2_STATE_WRITABLE; ++i) p.Pump(1);
    EXPECT_EQ(p.a.states[s].back(), UTP2_STATE_WRITABLE);
    EXPECT_EQ(UTP2_Write(s, "x", 1), 1);
    p.Pump();
    EXPECT_EQ(p.b.received[peer], big.substr(0, static_cast<size_t>(n)) + "x");
}

TEST_F(Utp2SocketTest, CloseEndsBothSidesOnceAndLingersForUnacknowledgedData) {
    ASSERT_EQ(UTP2_Write(s, "tail", 4), 4);
    p.a.Check();
    auto lost = p.a.Take();  // the peer never sees this one the first time
    UTP2_Close(s);
    // Data still out at the close keeps the socket: it is resent on time-outs
    // for seconds, not dropped after a few milliseconds.
    for (int i = 0; i < 20; ++i) {
        p.now += 100000;
        p.a.Check();
        p.a.outbox.clear();
    }
    EXPECT_EQ(UTP2_PendingPackets(s), 2u);
    EXPECT_EQ(UTP2_ContextGetOption(p.a.ctx, UTP2_OPT_SOCKET_COUNT), 1);
    EXPECT_TRUE(p.a.states[s].empty() || p.a.states[s].back() != UTP2_STATE_DESTROYING);
    p.now += 3000000;
    p.Pump();
    EXPECT_EQ(p.b.received[t], "tail");
    EXPECT_EQ(p.b.states[t], std::vector<int>({UTP2_STATE_EOF}));
    // The closer ends once its FIN is acknowledged.
    p.now += 200000;
    p.Pump();
    EXPECT_EQ(UTP2_ContextGetOption(p.a.ctx, UTP2_OPT_SOCKET_COUNT), 0);
    EXPECT_TRUE(p.a.errors.empty());
    (void)lost;
}

TEST_F(Utp2SocketTest, AcknowledgementBeforeTheQueuedFinLeavesTheSocketToSendIt) {
    ASSERT_EQ(UTP2_Write(s, "data", 4), 4);
    p.a.Check();
    auto data = p.a.Take();
    UTP2_Close(s);  // the FIN is queued, not sent yet
    // The data is acknowledged first: the socket must still send its FIN.
    auto ack = Header(2, 0, static_cast<uint16_t>(toB - 1), 4294966296u, Be32(data.bytes, 4));
    ASSERT_EQ(p.a.Feed(ack, p.b.addr), 1);
    ASSERT_EQ(p.a.outbox.size(), 1u);
    EXPECT_EQ(p.a.outbox.front().bytes[0], 0x13);
    EXPECT_EQ(Be32(p.a.outbox.front().bytes, 4), Be32(data.bytes, 4) + 1);
    p.now += 200000;
    p.a.Check();
    EXPECT_EQ(UTP2_ContextGetOption(p.a.ctx, UTP2_OPT_SOCKET_COUNT), 1);
}

TEST_F(Utp2SocketTest, EchoRepliesAndOverreachingReportsReleaseNothing) {
    ASSERT_EQ(UTP2_Write(s, "data", 4), 4);
    p.a.Check();
    auto data = p.a.Take();
    uint32_t seq = Be32(data.bytes, 4);
    uint16_t id = static_cast<uint16_t>(toB - 1);
    // An echo reply whose ack_nr field happens to cover the data.
    ASSERT_EQ(p.a.Feed(Header(2, 2, id, 4294966296u, seq), p.b.addr), 1);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1);
    // A loss report whose bound lies past anything sent.
    auto report = Header(2, 4, id, 4294966296u, seq - 1);
    report.resize(18, 0);
    utp2test::PutBe32(report, 12, seq + 1000);
    ASSERT_EQ(p.a.Feed(report, p.b.addr), 1);
    EXPECT_EQ(UTP2_GetSockOpt(s, UTP2_OPT_IN_FLIGHT), 1);
    EXPECT_TRUE(p.a.errors.empty());
}

TEST_F(Utp2SocketTest, CloseDiscardsHeldDataAndQueuesTheFinLast) {
    ASSERT_EQ(p.b.Feed(DataToB(4294966297u, "a"), p.a.addr), 1);  // connects the acceptor
    ASSERT_EQ(p.b.Feed(DataToB(4294966299u, "c"), p.a.addr), 1);  // held: 98 is missing
    ASSERT_EQ(UTP2_GetSockOpt(t, UTP2_OPT_OUT_OF_ORDER), 1);
    ASSERT_EQ(UTP2_Write(t, "reply", 5), 5);
    UTP2_Close(t);
    EXPECT_EQ(UTP2_GetSockOpt(t, UTP2_OPT_OUT_OF_ORDER), 0);
    EXPECT_EQ(UTP2_GetSockOpt(t, UTP2_OPT_SEND_QUEUE), 2);
    EXPECT_EQ(p.b.received[t], "a");
    p.b.outbox.clear();
    p.b.Check();
    // The data goes (the held packet counted as read); the short FIN waits behind it.
    std::vector<std::pair<uint8_t, uint32_t>> sent;
    for (auto& d : p.b.outbox)
        if (d.bytes[0] != 0x23) sent.emplace_back(d.bytes[0], Be32(d.bytes, 8));
    EXPECT_EQ(sent, (std::vector<std::pair<uint8_t, uint32_t>>{{0x03, 4294966299u}}));
    p.b.outbox.clear();
    // The data's acknowledgement lets the FIN go.
    ASSERT_EQ(p.b.Feed(Header(2, 0, static_cast<uint16_t>(toB), 4294966300u, 4294966296u), p.a.addr), 1);
    ASSERT_EQ(p.b.outbox.size(), 1u);
    EXPECT_EQ(p.b.outbox[0].bytes[0], 0x13);
    EXPECT_EQ(Be32(p.b.outbox[0].bytes, 4), 4294966297u);
}

TEST_F(Utp2SocketTest, EarlyFinIsActedOnAfterTheDataBeforeIt) {
    // 97 data connects the acceptor; 98 data, 99 FIN: the FIN arrives first.
    ASSERT_EQ(p.b.Feed(DataToB(4294966297u, "la"), p.a.addr), 1);
    auto fin = Header(1, 0, toB, 4294966299u, 4294966295u);
    ASSERT_EQ(p.b.Feed(fin, p.a.addr), 1);
    EXPECT_TRUE(p.b.states[t].empty());
    ASSERT_EQ(p.b.Feed(DataToB(4294966298u, "st"), p.a.addr), 1);
    EXPECT_EQ(p.b.received[t], "last");
    EXPECT_EQ(p.b.states[t], std::vector<int>({UTP2_STATE_EOF}));
    // Anything after the FIN is dropped; EOF stays single.
    ASSERT_EQ(p.b.Feed(DataToB(4294966300u, "more"), p.a.addr), 1);
    p.now += 200000;
    p.b.Check();
    EXPECT_EQ(p.b.received[t], "last");
    EXPECT_EQ(p.b.states[t], std::vector<int>({UTP2_STATE_EOF}));
}

TEST(Utp2Handshake, SynResentEveryThreeSecondsThenTimeout) {
    Pair p;
    UTP2Socket* s = p.a.Connect(p.b);
    ASSERT_NE(s, nullptr);
    std::vector<uint64_t> synTimes;
    uint64_t start = p.now;
    for (uint64_t ms = 0; ms <= 13000 && p.a.errors[s].empty(); ms += 50) {
        p.now = start + ms * 1000;
        p.a.Check();
        while (!p.a.outbox.empty()) {
            EXPECT_EQ(p.a.Take().bytes[0], 0x43);
            synTimes.push_back(ms);
        }
    }
    ASSERT_EQ(synTimes.size(), 4u);
    for (size_t i = 0; i < synTimes.size(); ++i) {
        EXPECT_GE(synTimes[i], i * 3000);
        EXPECT_LE(synTimes[i], i * 3000 + 200);
    }
    EXPECT_EQ(p.a.errors[s], std::vector<int>({UTP2_ETIMEDOUT}));
    EXPECT_GE(p.now - start, 12000000u);
    EXPECT_LE(p.now - start, 12300000u);
}

TEST(Utp2Handshake, RepeatedSynIsAnsweredAgainAndADifferentOneIsNot) {
    Pair p;
    UTP2Socket* s = p.a.Connect(p.b);
    ASSERT_NE(s, nullptr);
    auto syn = p.a.Take();
    ASSERT_EQ(p.b.Feed(syn.bytes, p.a.addr), 1);
    auto first = p.b.Take();
    ASSERT_EQ(p.b.Feed(syn.bytes, p.a.addr), 1);
    ASSERT_EQ(p.b.outbox.size(), 1u);
    EXPECT_EQ(p.b.Take().bytes, first.bytes);
    EXPECT_EQ(p.b.accepted.size(), 1u);
    auto other = syn.bytes;
    utp2test::PutBe32(other, 4, Be32(syn.bytes, 4) + 5);
    ASSERT_EQ(p.b.Feed(other, p.a.addr), 1);
    EXPECT_TRUE(p.b.outbox.empty());
    EXPECT_EQ(UTP2_ContextGetOption(p.b.ctx, UTP2_OPT_SOCKET_COUNT), 1);
    // The answer connects the initiator all the same.
    ASSERT_EQ(p.a.Feed(first.bytes, p.b.addr), 1);
    EXPECT_EQ(p.a.states[s].front(), UTP2_STATE_CONNECT);
}

TEST(Utp2Handshake, SynThatWouldBlockGoesWithTheNextStepAndOneThatFailsEndsTheConnect) {
    Pair p;
    p.a.sendStatus = UTP2_SEND_WOULD_BLOCK;
    UTP2Socket* s = p.a.Connect(p.b);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(p.a.outbox.empty());
    EXPECT_EQ(UTP2_PendingPackets(s), 1u);
    p.a.sendStatus = UTP2_SEND_OK;
    p.a.Check();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    EXPECT_EQ(p.a.outbox.front().bytes[0], 0x43);
    p.Pump();
    EXPECT_EQ(p.a.states[s].front(), UTP2_STATE_CONNECT);

    Pair q;
    q.a.sendStatus = UTP2_SEND_FAILED;
    UTP2Socket* f = UTP2_CreateSocket(q.a.ctx);
    EXPECT_EQ(UTP2_Connect(f, reinterpret_cast<const sockaddr*>(&q.b.addr), sizeof(q.b.addr)), -1);
    EXPECT_EQ(q.a.errors[f], std::vector<int>({UTP2_ESENDFAILED}));
    EXPECT_EQ(UTP2_PendingPackets(f), 0u);
    // A second connect on the same socket is refused.
    EXPECT_EQ(UTP2_Connect(f, reinterpret_cast<const sockaddr*>(&q.b.addr), sizeof(q.b.addr)), -1);
    UTP2_Close(f);
    q.now += 200000;
    q.a.Check();
    EXPECT_EQ(UTP2_ContextGetOption(q.a.ctx, UTP2_OPT_SOCKET_COUNT), 0);
}

TEST(Utp2Handshake, PeerThatStopsAnsweringEndsWithTimeoutOnBothSides) {
    Pair p;
    UTP2Socket* s = p.Connect();
    ASSERT_EQ(p.b.accepted.size(), 1u);
    UTP2Socket* t = p.b.accepted[0];
    ASSERT_EQ(UTP2_Write(s, "ping", 4), 4);
    p.Pump();  // the acceptor is connected by the first data
    ASSERT_EQ(UTP2_Write(s, "ping", 4), 4);
    ASSERT_EQ(UTP2_Write(t, "pong", 4), 4);
    p.filter = [](bool, std::vector<uint8_t>&) { return false; };
    for (int i = 0; i < 2000 && (p.a.errors[s].empty() || p.b.errors[t].empty()); ++i) p.Pump(1, 50000);
    EXPECT_EQ(p.a.errors[s], std::vector<int>({UTP2_ETIMEDOUT}));
    EXPECT_EQ(p.b.errors[t], std::vector<int>({UTP2_ETIMEDOUT}));
}

TEST(Utp2Handshake, HalfOpenIncomingConnectionIsDroppedInTheEnd) {
    Pair p;
    UTP2Socket* s = p.a.Connect(p.b);
    ASSERT_NE(s, nullptr);
    p.Pump(10);
    ASSERT_EQ(p.b.accepted.size(), 1u);
    UTP2Socket* t = p.b.accepted[0];
    // The initiator never sends: the acceptor waits, but not for ever.
    for (int i = 0; i < 50; ++i) {
        p.now += 1000000;
        p.b.Check();
    }
    EXPECT_TRUE(p.b.errors[t].empty());
    for (int i = 0; i < 20; ++i) {
        p.now += 1000000;
        p.b.Check();
    }
    EXPECT_EQ(p.b.errors[t], std::vector<int>({UTP2_ETIMEDOUT}));
}

}  // namespace
