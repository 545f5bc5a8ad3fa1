#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/RecvMsgs.h"

namespace {

using Utp3Test::LoopbackCtxHandler;

std::vector<uint8_t> U3tDatagram(uint8_t type, uint16_t first, uint16_t second, size_t length, uint16_t id = 7)
{
    std::vector<uint8_t> d(length, 0xAB);
    if (length >= 1) d[0] = type;
    if (length >= 4) std::memcpy(d.data() + 2, &id, 2);
    if (length >= 10) std::memcpy(d.data() + 8, &first, 2);
    if (length >= 12) std::memcpy(d.data() + 10, &second, 2);
    return d;
}

struct U3tRing {
    explicit U3tRing(Utp3::ContextConfig c, Memory::ArenaBudget* budget = nullptr) : config(c), shared(config, budget) {}
    Utp3::ContextConfig config;
    Utp3::RecvMsgs shared;
};

TEST(Utp3RecvMsgs, DefaultsGiveNineHundredSlotsOfFifteenHundredBytes)
{
    U3tRing ring(Utp3::ContextConfig{});
    ASSERT_EQ(ring.shared.entryCount(), 1u);
    auto& entry = ring.shared.entry(0);
    // No memory is taken before the socket first has something to read.
    EXPECT_EQ(entry.slotCount(), 0u);
    Utp3::RecvMsgsProducer producer(entry, ring.shared);
    EXPECT_EQ(producer.ReserveSlots().second, 0u);
    entry.Activate();
    EXPECT_EQ(entry.slotCount(), 900u);
    EXPECT_EQ(entry.dataSize(), 1500u);
}

TEST(Utp3RecvMsgs, TooLittleMemoryKeepsTheSlotsItGot)
{
    struct Case {
        uint64_t budget;
        bool some;
    };
    for (const Case c : {Case{1000, false}, Case{(1 << 20) + (256 << 10), true}}) {
        SCOPED_TRACE(c.budget);
        Memory::ArenaBudget budget(c.budget, nullptr);
        U3tRing ring(Utp3::ContextConfig{}, &budget);
        auto& entry = ring.shared.entry(0);
        entry.Activate();
        Utp3::RecvMsgsProducer producer(entry, ring.shared);
        if (c.some) {
            EXPECT_GT(entry.slotCount(), 1u);
            EXPECT_LT(entry.slotCount(), 900u);
            EXPECT_GT(producer.ReserveSlots().second, 0u);
        } else {
            EXPECT_EQ(entry.slotCount(), 0u);
            EXPECT_EQ(producer.ReserveSlots().second, 0u);
        }
    }
}

// Receive calls start at 5 % of the batch limit and double while they come
// back full; a short call moves a tenth of the way towards its fill.
TEST(Utp3RecvMsgs, ReceiveCallSizesFollowTheFill)
{
    LoopbackCtxHandler handler;
    uint16_t senderPort = 0;
    const int sender = Utp3Test::MakeLoopbackUdp(&senderPort);
    U3tRing ring(Utp3::ContextConfig{});
    auto& entry = ring.shared.entry(0);
    entry.Activate();
    Utp3::RecvMsgsProducer producer(entry, ring.shared);
    const auto d = U3tDatagram(191, 4, 0, 20);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(Utp3Test::SendDatagram(sender, handler.port(0), d.data(), d.size()));
    ASSERT_TRUE(Utp3Test::WaitFor([&] { return handler.WaitReadable(0); }));
    std::vector<uint32_t> sizes;
    uint64_t total = 0;
    while (sizes.size() < 6) {
        auto [headers, n] = producer.ReserveSlots();
        ASSERT_GT(n, 0u);
        // Loopback may hand the datagrams over in parts: ask until n arrive.
        uint32_t got = 0;
        while (got < n) {
            ASSERT_TRUE(Utp3Test::WaitFor([&] { return handler.WaitReadable(0); }));
            got += handler.RecvBatch(0, headers + got, n - got);
        }
        sizes.push_back(n);
        EXPECT_TRUE(producer.CommitSlots(got));
        total += got;
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 10, 20, 40, 80, 100}));
    EXPECT_EQ(producer.fillPercent(), 100u);

    // A call that brings nothing changes neither the fill nor the ring.
    auto [headers, n] = producer.ReserveSlots();
    EXPECT_EQ(n, 100u);
    EXPECT_FALSE(producer.CommitSlots(0));
    EXPECT_EQ(producer.fillPercent(), 100u);
    EXPECT_EQ(producer.ReserveSlots().first, headers);
    // The 45 left: (45 × 110 / 100 + 9 × 100) / 10 = 94.
    uint32_t got = 0;
    while (got < 45) {
        ASSERT_TRUE(Utp3Test::WaitFor([&] { return handler.WaitReadable(0); }));
        got += handler.RecvBatch(0, headers + got, 45 - got);
    }
    EXPECT_TRUE(producer.CommitSlots(got));
    EXPECT_EQ(producer.fillPercent(), 94u);
    EXPECT_EQ(total + got, 300u);
    close(sender);
}

// The consumer sees each datagram once, with its bytes, length and source in
// the engine's form, entries taken in turn and a ring's end before its start.
TEST(Utp3RecvMsgs, IteratorReadsEveryEntryInTurnAcrossTheRingEnd)
{
    Utp3::ContextConfig config;
    config.maxRecvThreads = 2;
    config.maxRecvmmsgPktsPerCall = 4;
    config.mmsgBufferFactor = 1;  // 12 slots per entry
    config.maxPacketSize = 64;
    LoopbackCtxHandler handler(2);
    uint16_t senderPort = 0;
    const int sender = Utp3Test::MakeLoopbackUdp(&senderPort);
    U3tRing ring(config);
    std::vector<Utp3::RecvMsgsProducer> producers;
    for (uint64_t k = 0; k < 2; ++k) {
        ring.shared.entry(k).Activate();
        ASSERT_EQ(ring.shared.entry(k).slotCount(), 12u);
        producers.emplace_back(ring.shared.entry(k), ring.shared);
    }
    Utp3::RecvMsgsIterator it(ring.shared);
    uint32_t next[2] = {0, 0};    // next number sent to socket k
    uint32_t expect[2] = {0, 0};  // next number the consumer must see from k
    auto fill = [&](uint64_t k, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            auto d = U3tDatagram(191, 4, 0, 20 + (next[k] % 7));
            std::memcpy(d.data() + 16, &next[k], 4);
            d[12] = uint8_t(k);
            ++next[k];
            ASSERT_TRUE(Utp3Test::SendDatagram(sender, handler.port(k), d.data(), d.size()));
        }
        uint32_t got = 0;
        while (got < count) {
            auto [headers, n] = producers[k].ReserveSlots();
            ASSERT_GT(n, 0u);
            ASSERT_TRUE(Utp3Test::WaitFor([&] { return handler.WaitReadable(k); }));
            const uint32_t r = handler.RecvBatch(k, headers, std::min(n, count - got));
            producers[k].CommitSlots(r);
            got += r;
        }
    };
    auto drain = [&](uint64_t expectedTotal) {
        uint64_t seen = 0;
        while (seen < expectedTotal) {
            auto [batch, count] = it.NextBatch();
            ASSERT_GT(count, 0u) << "the consumer waited with data in the ring";
            ASSERT_LE(count, 4u);
            for (uint64_t i = 0; i < count; ++i) {
                const auto& v = batch[i];
                ASSERT_TRUE(v.source->isIpv4());
                EXPECT_EQ(v.source->port(), senderPort);
                uint32_t number;
                std::memcpy(&number, v.data + 16, 4);
                const uint64_t k = v.data[12];
                ASSERT_LT(k, 2u);
                EXPECT_EQ(number, expect[k]);
                EXPECT_EQ(v.length, 20u + number % 7);
                ++expect[k];
            }
            seen += count;
            it.Consume();
        }
    };
    // Rounds of 5 and 3 move the write index across the end of both rings.
    for (int round = 0; round < 8; ++round) {
        fill(0, 5);
        fill(1, 3);
        drain(8);
    }
    EXPECT_EQ(expect[0], next[0]);
    EXPECT_EQ(expect[1], next[1]);
    // Nothing left: the consumer waits on the shared channel, which a
    // producer's commit wakes.
    ring.shared.Wake();
    auto [batch, count] = it.NextBatch();
    EXPECT_EQ(count, 0u);
    (void)batch;
    close(sender);
}

}  // namespace
