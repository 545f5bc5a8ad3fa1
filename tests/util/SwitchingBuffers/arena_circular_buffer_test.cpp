#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace {

struct RingItem {
    uint64_t number;
    uint64_t marks;  // changed in place by the consumer
};

// Counts the items the ring releases, so a test sees each released once.
std::atomic<uint64_t> gRingReleased{0};
struct CountRelease {
    void operator()(RingItem& item) const noexcept {
        gRingReleased.fetch_add(1, std::memory_order_relaxed);
        item.marks |= 0x8000;
    }
};

using Ring = ArenaCircularBuffer<RingItem>;
using CountedRing = ArenaCircularBuffer<RingItem, CountRelease>;

std::vector<uint64_t> Numbers(Ring& ring) {
    std::vector<uint64_t> numbers;
    Ring::ReadView read(ring);
    for (uint64_t i = 0; i < read.size(); ++i) numbers.push_back(read[i].number);
    return numbers;
}

TEST(ArenaCircularBufferTest, CapacityOneGrowsToThreeSlotsAndRefusesAThird) {
    Ring ring(1, 3, nullptr);
    EXPECT_EQ(ring.slotCount(), 2u);
    EXPECT_EQ(ring.capacity(), 1u);
    Ring::WriteView view(ring);
    EXPECT_TRUE(view.Append({1, 0}));
    EXPECT_EQ(view.slotCount(), 2u);
    EXPECT_TRUE(view.Append({2, 0}));
    EXPECT_EQ(view.slotCount(), 3u);
    EXPECT_EQ(view.capacity(), 2u);
    // The ring still uses its old storage until the commit.
    EXPECT_EQ(ring.slotCount(), 2u);
    EXPECT_FALSE(view.Append({3, 0}));
    EXPECT_FALSE(view.Reserve(view.head() + 2));
    view.Commit();
    EXPECT_EQ(ring.slotCount(), 3u);
    EXPECT_EQ(ring.capacity(), 2u);
    EXPECT_EQ(Numbers(ring), (std::vector<uint64_t>{1, 2}));
}

TEST(ArenaCircularBufferTest, CountWrapsWhenTheTailIsBelowTheHead) {
    EXPECT_EQ(Ring::CountBetween(5, 2, 8), 5u);
    EXPECT_EQ(Ring::CountBetween(2, 5, 8), 3u);
    EXPECT_EQ(Ring::CountBetween(4, 4, 8), 0u);

    Ring ring(7, 8, nullptr);
    ring.PlaceEmptyAt(5);
    {
        Ring::WriteView view(ring);
        for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(view.Append({10 + i, 0}));
        view.Commit();
    }
    EXPECT_EQ(ring.headSlot(), 5u);
    EXPECT_EQ(ring.tailSlot(), 2u);
    EXPECT_EQ(ring.Size(), 5u);
    EXPECT_EQ(Numbers(ring), (std::vector<uint64_t>{10, 11, 12, 13, 14}));
}

TEST(ArenaCircularBufferTest, GrowthAcrossTheWrapKeepsOrderAndTheConsumersHead) {
    // Items start at slot 3 of 4 so that the copy must cut at both wraps.
    Ring ring(3, 64, nullptr);
    ring.PlaceEmptyAt(3);
    Ring::WriteView view(ring);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(view.Append({i, 0}));
    view.Commit();
    for (uint64_t i = 3; i < 20; ++i) ASSERT_TRUE(view.Append({i, 0}));
    EXPECT_EQ(view.slotCount(), 32u);
    {
        // The consumer takes two items while the producer's view has grown.
        Ring::ReadView read(ring);
        ASSERT_EQ(read.size(), 3u);
        read.Consume(2);
    }
    view.Commit();
    EXPECT_EQ(ring.slotCount(), 32u);
    std::vector<uint64_t> expected;
    for (uint64_t i = 2; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(Numbers(ring), expected);
    // The view goes on in the new storage.
    ASSERT_TRUE(view.Append({20, 0}));
    view.Commit();
    EXPECT_EQ(ring.Size(), 19u);
}

TEST(ArenaCircularBufferTest, InPlaceChangeByTheConsumerSurvivesGrowth) {
    Ring ring(2, 16, nullptr);
    Ring::WriteView view(ring);
    ASSERT_TRUE(view.Append({1, 0}));
    ASSERT_TRUE(view.Append({2, 0}));
    view.Commit();
    ASSERT_TRUE(view.Append({3, 0}));  // grows: copies items 1 and 2 as they are now
    ASSERT_GT(view.slotCount(), 3u);
    {
        Ring::ReadView read(ring);
        read[0].marks = 0x10;  // e.g. a send entry's in-flight flag
        read[1].marks = 0x40;
    }
    view.Commit();
    Ring::ReadView read(ring);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].marks, 0x10u);
    EXPECT_EQ(read[1].marks, 0x40u);
    EXPECT_EQ(read[2].number, 3u);
}

TEST(ArenaCircularBufferTest, ItemsAreReleasedOnceWhenConsumedOrCleared) {
    gRingReleased = 0;
    {
        CountedRing ring(2, 64, nullptr);
        CountedRing::WriteView view(ring);
        for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(view.Append({i, 0}));  // two growths
        view.Commit();
        EXPECT_EQ(gRingReleased.load(), 0u);
        {
            CountedRing::ReadView read(ring);
            read.Consume(4);
            // Consuming past the end takes what there is.
            read.Consume(100);
        }
        EXPECT_EQ(gRingReleased.load(), 10u);
        for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(view.Append({i, 0}));
        view.Commit();
        // A view that is not committed leaves the ring as it was.
        ASSERT_TRUE(view.Append({99, 0}));
        view.Close();
        EXPECT_EQ(ring.Size(), 3u);
    }
    EXPECT_EQ(gRingReleased.load(), 13u);
}

TEST(ArenaCircularBufferTest, LimitRefusesAppendsBeyondIt) {
    Ring ring(4, 1024, nullptr);
    Ring::WriteView view(ring);
    view.SetLimit(3);
    EXPECT_TRUE(view.Append({1, 0}));
    EXPECT_TRUE(view.Append({2, 0}));
    EXPECT_TRUE(view.Append({3, 0}));
    EXPECT_FALSE(view.Append({4, 0}));
    view.Commit();
    {
        Ring::ReadView read(ring);
        read.Consume(2);
    }
    // The consumer made room under the limit.
    EXPECT_TRUE(view.Append({4, 0}));
    EXPECT_TRUE(view.Append({5, 0}));
    EXPECT_FALSE(view.Append({6, 0}));
    view.Commit();
    EXPECT_EQ(Numbers(ring), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(ArenaCircularBufferTest, FullRingReusesWhatTheConsumerFreed) {
    // A ring at its largest size keeps working once the consumer moves on.
    Ring ring(3, 4, nullptr);
    Ring::WriteView view(ring);
    for (uint64_t round = 0; round < 10; ++round) {
        for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(view.Append({round * 3 + i, 0})) << round;
        EXPECT_FALSE(view.Append({999, 0}));
        view.Commit();
        Ring::ReadView read(ring);
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[0].number, round * 3);
        read.Consume(3);
    }
}

TEST(ArenaCircularBufferTest, RefusedStorageLeavesTheRingUsable) {
    // The budget holds the first storage but not a grown one.
    const uint64_t first = 5 * sizeof(RingItem) + Memory::kArenaOverhead;
    Memory::ArenaBudget budget(first + 8, nullptr);
    {
        Ring ring(4, 1024, &budget);
        ASSERT_EQ(ring.capacity(), 4u);
        Ring::WriteView view(ring);
        for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(view.Append({i, 0}));
        EXPECT_FALSE(view.Append({4, 0}));
        view.Commit();
        EXPECT_EQ(Numbers(ring), (std::vector<uint64_t>{0, 1, 2, 3}));
    }
    EXPECT_EQ(budget.used.load(), 0u);
    // No storage at all: capacity 0, every append refused.
    Memory::ArenaBudget none(8, nullptr);
    Ring empty(4, 1024, &none);
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_EQ(empty.slotCount(), 1u);
    Ring::WriteView view(empty);
    EXPECT_FALSE(view.Append({1, 0}));
    view.Commit();
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(ArenaCircularBufferTest, ViewMoveAssignmentCommitsTheTargetsItems) {
    Ring first(4, 64, nullptr);
    Ring second(4, 64, nullptr);
    Ring::WriteView handle(first);
    ASSERT_TRUE(handle.Append({1, 0}));
    for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(handle.Append({2 + i, 0}));  // grown, not committed
    Ring::WriteView other(second);
    ASSERT_TRUE(other.Append({100, 0}));
    handle = std::move(other);
    EXPECT_FALSE(other.attached());
    EXPECT_EQ(first.Size(), 7u);
    EXPECT_EQ(second.Size(), 0u);
    handle.Commit();
    EXPECT_EQ(Numbers(second), (std::vector<uint64_t>{100}));
}

// One producer appends with commits of varying size, growing the ring; one
// consumer on another thread checks the order and marks items in place.
class ArenaCircularBufferThreadsTest : public ::testing::TestWithParam<bool> {};

TEST_P(ArenaCircularBufferThreadsTest, ProducerAndConsumerKeepOrderThroughGrowth) {
    const bool limited = GetParam();
    const uint64_t total = 200000;
    Ring ring(2, limited ? 64 : 1 << 16, nullptr);
    std::atomic<bool> failed{false};
    std::thread consumer([&] {
        uint64_t expected = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (expected < total && std::chrono::steady_clock::now() < deadline) {
            Ring::ReadView read(ring);
            const uint64_t n = read.size();
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (uint64_t i = 0; i < n; ++i) {
                if (read[i].number != expected + i || read[i].marks != 0) failed = true;
                read[i].marks = 1;
            }
            read.Consume(n);
            expected += n;
        }
        if (expected != total) failed = true;
    });
    Ring::WriteView view(ring);
    uint64_t next = 0;
    while (next < total) {
        const uint64_t batch = 1 + next % 37;
        for (uint64_t i = 0; i < batch && next < total; ++i) {
            while (!view.Append({next, 0})) {
                view.Commit();
                std::this_thread::yield();
            }
            ++next;
        }
        view.Commit();
    }
    consumer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(ring.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SmallAndLargeLimit, ArenaCircularBufferThreadsTest, ::testing::Values(true, false));

}  // namespace

namespace {

TEST(ArenaCircularBufferTest, ReplacedStorageShrinksTheRingAndReleasesWhatWasLeft) {
    gRingReleased = 0;
    const uint64_t initial = 4;
    Memory::ArenaBudget budget(1 << 20, nullptr);
    CountedRing ring(initial, 1024, &budget);
    const uint64_t initialBytes = budget.used.load();
    {
        CountedRing::WriteView view(ring);
        for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(view.Append({i, 0}));
        view.Commit();
        CountedRing::ReadView read(ring);
        read.Consume(98);
    }
    EXPECT_EQ(ring.slotCount(), 160u);  // 5 slots doubled five times
    EXPECT_GT(budget.used.load(), initialBytes);
    ring.ReplaceStorage(initial);
    EXPECT_EQ(gRingReleased.load(), 100u);
    EXPECT_EQ(ring.slotCount(), initial + 1);
    EXPECT_EQ(ring.capacity(), initial);
    EXPECT_EQ(ring.headSlot(), 0u);
    EXPECT_EQ(ring.tailSlot(), 0u);
    EXPECT_EQ(budget.used.load(), initialBytes);
    // The ring works on in its new storage, and grows again.
    CountedRing::WriteView view(ring);
    for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(view.Append({i, 0}));
    view.Commit();
    EXPECT_EQ(ring.Size(), 6u);

    // Storage that cannot be made leaves capacity 0, and no append fits.
    view.Close();
    Memory::ArenaBudget tight(Memory::kArenaOverhead + 5 * sizeof(RingItem), nullptr);
    CountedRing small(4, 1024, &tight);
    ASSERT_EQ(small.capacity(), 4u);
    small.ReplaceStorage(100);
    EXPECT_EQ(small.capacity(), 0u);
    CountedRing::WriteView refused(small);
    EXPECT_FALSE(refused.Append({1, 0}));
}

}  // namespace
