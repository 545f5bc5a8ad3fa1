#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "net/OverflowPacketQueue.h"
#include "util/memory/MemArena.h"

using Memory::ArenaSpan;

namespace {

using RingEntry = OverflowPacketQueue::Entry;

// Packets cut from one cursor: a span the ring fails to release keeps its
// block referenced, and the cursor's destructor then stops the process.
class RingPackets {
public:
    ArenaSpan Make(uint64_t number) {
        Memory::Arena::Ptr owner = cursor_.Allocate(sizeof number);
        uint8_t* data = owner.get();
        std::memcpy(data, &number, sizeof number);
        return ArenaSpan(data, sizeof number, std::move(owner));
    }
    // Makes the pending block references real, so that releases on other
    // threads can be counted against them.
    void Flush() { cursor_.FlushBatch(); }

private:
    Memory::ArenaCursor cursor_{"ringTest", nullptr, 1 << 16};
};

uint64_t RingNumberOf(const RingEntry& entry) {
    uint64_t number = 0;
    std::memcpy(&number, entry.span.data, sizeof number);
    return number;
}

void RingPushOne(OverflowPacketQueue& ring, RingPackets& packets, uint64_t number) {
    OverflowPacketQueue::Writer writer(ring);
    writer.Push(reinterpret_cast<void*>(static_cast<uintptr_t>(number % 7)), packets.Make(number));
}

// Takes everything one session offers; returns the numbers in order.
std::vector<uint64_t> RingDrain(OverflowPacketQueue& ring) {
    std::vector<uint64_t> numbers;
    OverflowPacketQueue::Reader reader(ring);
    RingEntry entry;
    while (reader.Take(entry)) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(entry.word), RingNumberOf(entry) % 7);
        numbers.push_back(RingNumberOf(entry));
        entry.span.Reset();
    }
    return numbers;
}

std::vector<uint64_t> RingSequence(uint64_t from, uint64_t to) {
    std::vector<uint64_t> numbers;
    for (uint64_t n = from; n < to; ++n) numbers.push_back(n);
    return numbers;
}

class ArenaRingSizesTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ArenaRingSizesTest, FullRingSpillsIntoOverflowAndKeepsWriteOrder) {
    RingPackets packets;
    const uint64_t slots = GetParam();
    OverflowPacketQueue ring(slots, slots);
    const uint64_t usable = slots - 1;
    for (uint64_t n = 0; n < usable; ++n) RingPushOne(ring, packets, n);
    EXPECT_EQ(ring.overflowCount(), 0u);
    EXPECT_EQ(ring.slowCount(), 0u);

    RingPushOne(ring, packets, usable);
    EXPECT_EQ(ring.overflowCount(), 1u);
    EXPECT_EQ(ring.TakeSlowCount(), 1u);

    // A slot frees up, yet later writes queue behind the waiting overflow.
    {
        OverflowPacketQueue::Reader reader(ring);
        RingEntry entry;
        ASSERT_TRUE(reader.Take(entry));
        EXPECT_EQ(RingNumberOf(entry), 0u);
    }
    RingPushOne(ring, packets, usable + 1);
    EXPECT_EQ(ring.overflowCount(), 2u);

    EXPECT_EQ(RingDrain(ring), RingSequence(1, usable + 2));
    EXPECT_EQ(ring.overflowCount(), 0u);

    // With the overflow drained the ring takes writes again, and what is
    // still queued at destruction is released.
    RingPushOne(ring, packets, usable + 2);
    EXPECT_EQ(ring.overflowCount(), 0u);
    EXPECT_EQ(ring.slowCount(), 1u);
    RingPushOne(ring, packets, usable + 3);
}

INSTANTIATE_TEST_SUITE_P(PoolAndReader, ArenaRingSizesTest,
                         ::testing::Values(OverflowPacketQueue::kPoolWriteSlots,
                                           OverflowPacketQueue::kPacketReaderSlots));

TEST(ArenaRingTest, WriterGrowsRingAndPutsUnreadEntriesFirst) {
    RingPackets packets;
    OverflowPacketQueue ring(5, 17);
    for (uint64_t n = 0; n < 3; ++n) RingPushOne(ring, packets, n);
    {
        OverflowPacketQueue::Reader reader(ring);
        RingEntry entry;
        ASSERT_TRUE(reader.Take(entry));
    }
    {
        // Two unread entries, then twelve new ones: two doublings.
        OverflowPacketQueue::Writer writer(ring);
        for (uint64_t n = 3; n < 15; ++n) writer.Push(reinterpret_cast<void*>(n % 7), packets.Make(n));
    }
    EXPECT_EQ(ring.slotCount(), 17u);
    EXPECT_EQ(ring.overflowCount(), 0u);
    EXPECT_EQ(RingDrain(ring), RingSequence(1, 15));

    // At its maximum the ring spills.
    for (uint64_t n = 15; n < 32; ++n) RingPushOne(ring, packets, n);
    EXPECT_EQ(ring.overflowCount(), 1u);
    EXPECT_EQ(RingDrain(ring), RingSequence(15, 32));
}

TEST(ArenaRingTest, RefusedGrowthSpillsWithoutLosingOrder) {
    RingPackets packets;
    // Room for the first storage only.
    Memory::ArenaBudget budget(5 * sizeof(RingEntry) + Memory::kArenaOverhead, nullptr);
    OverflowPacketQueue ring(5, 64, &budget);
    ASSERT_EQ(ring.slotCount(), 5u);
    {
        OverflowPacketQueue::Writer writer(ring);
        for (uint64_t n = 0; n < 9; ++n) writer.Push(reinterpret_cast<void*>(n % 7), packets.Make(n));
    }
    EXPECT_EQ(ring.slotCount(), 5u);
    EXPECT_EQ(ring.overflowCount(), 5u);
    // A session that stops early leaves the rest, overflow included, in place.
    {
        OverflowPacketQueue::Reader reader(ring);
        RingEntry entry;
        for (uint64_t n = 0; n < 6; ++n) {
            ASSERT_TRUE(reader.Take(entry));
            EXPECT_EQ(RingNumberOf(entry), n);
        }
    }
    EXPECT_EQ(ring.overflowCount(), 3u);
    EXPECT_EQ(RingDrain(ring), RingSequence(6, 9));

    // No storage at all: everything goes through the overflow.
    Memory::ArenaBudget none(0, nullptr);
    OverflowPacketQueue empty(5, 5, &none);
    EXPECT_EQ(empty.slotCount(), 0u);
    RingPushOne(empty, packets, 1);
    RingPushOne(empty, packets, 2);
    EXPECT_EQ(RingDrain(empty), RingSequence(1, 3));
}

struct RingThreadsCase {
    uint64_t slots;
    uint64_t maxSlots;
};

class ArenaRingThreadsTest : public ::testing::TestWithParam<RingThreadsCase> {};

// Eight producers taking turns under one lock while the consumer reads:
// each producer's entries arrive complete and in its order, through the
// overflow and through growth.
TEST_P(ArenaRingThreadsTest, ProducersUnderOneLockKeepTheirOrder) {
    constexpr uint64_t kProducers = 8;
    constexpr uint64_t kEach = 3000;
    RingPackets packets;
    std::vector<std::vector<ArenaSpan>> spans(kProducers);
    for (uint64_t p = 0; p < kProducers; ++p) {
        for (uint64_t i = 0; i < kEach; ++i) spans[p].push_back(packets.Make(p * kEach + i));
    }
    packets.Flush();

    OverflowPacketQueue ring(GetParam().slots, GetParam().maxSlots);
    std::mutex producerLock;
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < kEach; ++i) {
                std::lock_guard<std::mutex> hold(producerLock);
                OverflowPacketQueue::Writer writer(ring);
                writer.Push(reinterpret_cast<void*>(p), std::move(spans[p][i]));
                // Now and then a longer session, which may grow the ring.
                if (i % 100 == 0 && i + 1 < kEach) writer.Push(reinterpret_cast<void*>(p), std::move(spans[p][++i]));
            }
        });
    }
    std::vector<uint64_t> next(kProducers, 0);
    uint64_t received = 0;
    bool ordered = true;
    while (received < kProducers * kEach) {
        OverflowPacketQueue::Reader reader(ring);
        RingEntry entry;
        while (reader.Take(entry)) {
            const auto producer = reinterpret_cast<uintptr_t>(entry.word);
            ordered = ordered && RingNumberOf(entry) == producer * kEach + next[producer];
            ++next[producer];
            ++received;
            entry.span.Reset();
        }
        reader.Close();
        std::this_thread::yield();
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(next, std::vector<uint64_t>(kProducers, kEach));
    EXPECT_EQ(ring.overflowCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FixedAndGrowing, ArenaRingThreadsTest,
                         ::testing::Values(RingThreadsCase{65, 65}, RingThreadsCase{5, 257}));

}  // namespace
