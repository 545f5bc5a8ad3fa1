#include "net/ArenaByteQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ArenaByteQueueTest, BytesComeOutInOrderAndInPart) {
    ArenaByteQueue queue("test/queue");
    EXPECT_EQ(queue.Front(), nullptr);
    std::memcpy(queue.Reserve(3), "abc", 3);
    std::memcpy(queue.Reserve(2), "de", 2);
    EXPECT_TRUE(queue.HasData());
    ArenaByteQueue::Entry* entry = queue.Front();
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(entry->data), entry->length), "abcde");
    // A reader takes part, later bytes join as a new entry.
    entry->data += 2;
    entry->length -= 2;
    std::memcpy(queue.Reserve(1), "f", 1);
    entry = queue.Front();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->data), entry->length), "cde");
    queue.PopFront();
    entry = queue.Front();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->data), entry->length), "f");
    queue.PopFront();
    EXPECT_FALSE(queue.HasData());
}

TEST(ArenaByteQueueTest, EntriesBeyondTheRingKeepTheirOrder) {
    ArenaByteQueue queue("test/queue");
    // Each reservation needs a block of its own: one entry per block.
    constexpr uint64_t kPiece = ArenaByteQueue::kBlockSize / 2 + 1;
    constexpr size_t kEntries = ArenaByteQueue::kRingEntries + 20;
    for (size_t i = 0; i < kEntries; ++i) *queue.Reserve(kPiece) = static_cast<uint8_t>(i);
    // The last block is not committed yet.
    EXPECT_EQ(queue.overflowCount(), kEntries - 1 - ArenaByteQueue::kRingEntries);
    for (size_t i = 0; i < kEntries; ++i) {
        ArenaByteQueue::Entry* entry = queue.Front();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->length, kPiece);
        EXPECT_EQ(entry->data[0], static_cast<uint8_t>(i));
        queue.PopFront();
    }
    EXPECT_EQ(queue.overflowCount(), 0u);
    EXPECT_FALSE(queue.HasData());
}

}  // namespace
