#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/MappedBlockChunks.h"
#include "fs/SyncTypes.h"

namespace mapped_block_chunks_test {

constexpr uint64_t kChunkTestPage = MappedBlockChunks::kPage;
// About a piece with its header page, of a size no other test of the
// binary asks for: no chunk of another test has a slot of it.
constexpr uint64_t kChunkTestPiece = 512 * 1024 + 3 * kChunkTestPage;
constexpr uint64_t kChunkTestSlots = MappedBlockChunks::kChunkSize / kChunkTestPiece;

class MappedBlockChunksTest : public ::testing::Test {
protected:
    // Buffers other tests left in the pool's cache hold chunk slots.
    void SetUp() override {
        for (int i = 0; i < 8; ++i) AlignedBufPool::Trim();
    }
};


// Blocks of one size fill a chunk before the next is mapped; another size
// gets chunks of its own; the last block given back unmaps its chunk.
TEST_F(MappedBlockChunksTest, BlocksOfOneSizeShareAChunk) {
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    std::vector<uint8_t*> blocks;
    for (uint64_t i = 0; i < kChunkTestSlots; ++i) {
        uint8_t* block = MappedBlockChunks::Take(kChunkTestPiece);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kChunkTestPage, 0u);
        std::memset(block, int(i), kChunkTestPiece);
        blocks.push_back(block);
    }
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
    // Slots do not overlap: each still holds what was written into it.
    for (uint64_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i][0], uint8_t(i));
        EXPECT_EQ(blocks[i][kChunkTestPiece - 1], uint8_t(i));
    }

    uint8_t* next = MappedBlockChunks::Take(kChunkTestPiece);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 2);
    uint8_t* other = MappedBlockChunks::Take(kChunkTestPiece - kChunkTestPage);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 3);

    MappedBlockChunks::Give(next, kChunkTestPiece);
    MappedBlockChunks::Give(other, kChunkTestPiece - kChunkTestPage);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
    for (uint8_t* block : blocks) MappedBlockChunks::Give(block, kChunkTestPiece);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
}

// A slot given back while its chunk is in use is taken again: its pages stay
// mapped instead of being unmapped and mapped anew.
TEST_F(MappedBlockChunksTest, GivenBackSlotIsTakenAgain) {
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    uint8_t* first = MappedBlockChunks::Take(kChunkTestPiece);
    uint8_t* second = MappedBlockChunks::Take(kChunkTestPiece);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    MappedBlockChunks::Give(first, kChunkTestPiece);
    EXPECT_EQ(MappedBlockChunks::Take(kChunkTestPiece), first);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
    MappedBlockChunks::Give(first, kChunkTestPiece);
    MappedBlockChunks::Give(second, kChunkTestPiece);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
}

// With room in two chunks the fuller one is used: the sparse one can drain
// and be unmapped.
TEST_F(MappedBlockChunksTest, TakesFromTheFullestChunkWithRoom) {
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    std::vector<uint8_t*> blocks;
    for (uint64_t i = 0; i < 2 * kChunkTestSlots; ++i) blocks.push_back(MappedBlockChunks::Take(kChunkTestPiece));
    ASSERT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 2);
    // Two slots free in the first chunk, one in the second.
    uint8_t* freedFirst[] = {blocks[0], blocks[1]};
    uint8_t* freedSecond = blocks[kChunkTestSlots];
    for (uint8_t* block : freedFirst) MappedBlockChunks::Give(block, kChunkTestPiece);
    MappedBlockChunks::Give(freedSecond, kChunkTestPiece);
    EXPECT_EQ(MappedBlockChunks::Take(kChunkTestPiece), freedSecond);
    blocks[kChunkTestSlots] = freedSecond;
    blocks[0] = MappedBlockChunks::Take(kChunkTestPiece);
    blocks[1] = MappedBlockChunks::Take(kChunkTestPiece);
    EXPECT_TRUE((blocks[0] == freedFirst[0] && blocks[1] == freedFirst[1]) ||
                (blocks[0] == freedFirst[1] && blocks[1] == freedFirst[0]));
    for (uint8_t* block : blocks) MappedBlockChunks::Give(block, kChunkTestPiece);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
}

// The mode the kernel's transparent huge pages run in ("always", "madvise",
// "never"), empty when it has none.
std::string HugePageMode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(in, text);
    const size_t open = text.find('[');
    const size_t close = text.find(']', open);
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                   : text.substr(open + 1, close - open - 1);
}

// The AnonHugePages kB of the mapping of this process that holds address,
// -1 when none holds it.
long AnonHugeKb(const void* address) {
    std::ifstream in("/proc/self/smaps");
    const auto wanted = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = wanted >= from && wanted < to;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
    }
    return -1;
}

// The huge pages the kernel has allocated to collapse small ones into (its
// background thread, or a collapse a process asked for), -1 when it does not
// count them. Counted as a collapse begins, before its page is mapped.
long CollapseAllocations() {
    std::ifstream in("/proc/vmstat");
    std::string name;
    long value = 0;
    while (in >> name >> value)
        if (name == "thp_collapse_alloc") return value;
    return -1;
}

// With huge pages given only to advised mappings, those wait for the kernel
// to compact memory when it has none free: a new chunk is populated before it
// is advised, so its taker (the core thread, reading for a peer) never waits
// for that, and its pages are the small ones the populate found.
TEST_F(MappedBlockChunksTest, ANewChunkIsPopulatedWithoutWaitingForHugePages) {
    if (HugePageMode() != "madvise") GTEST_SKIP() << "huge pages are not given on advice only here";
    // A size no other test takes: the block opens a chunk of its own.
    constexpr uint64_t kFreshSize = kChunkTestPiece + 2 * kChunkTestPage;
    // The advice lets the kernel's background thread collapse the chunk at
    // any time after the take: a reading a collapse may have overtaken tells
    // nothing of the take, and a fresh chunk is taken again.
    constexpr int kAttempts = 5;
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    long hugeKb = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const long collapsesBefore = CollapseAllocations();
        uint8_t* block = MappedBlockChunks::Take(kFreshSize);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
        hugeKb = AnonHugeKb(block);
        const bool overtaken = CollapseAllocations() != collapsesBefore;
        // Populated all the same: what is written stays.
        std::memset(block, 7, kFreshSize);
        EXPECT_EQ(block[kFreshSize - 1], 7);
        MappedBlockChunks::Give(block, kFreshSize);
        EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
        if (!overtaken) break;
    }
    EXPECT_EQ(hugeKb, 0);
}

TEST_F(MappedBlockChunksTest, RefusesEmptyAndOversizedBlocks) {
    const uint64_t refused[] = {0, MappedBlockChunks::kMaxBlockSize + 1, MappedBlockChunks::kChunkSize};
    for (uint64_t bytes : refused) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(MappedBlockChunks::Take(bytes), nullptr);
    }
    uint8_t* largest = MappedBlockChunks::Take(MappedBlockChunks::kMaxBlockSize);
    ASSERT_NE(largest, nullptr);
    MappedBlockChunks::Give(largest, MappedBlockChunks::kMaxBlockSize);
}

TEST_F(MappedBlockChunksTest, ThreadsTakeAndGiveWithoutSharingASlot) {
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < 50; ++round) {
                std::vector<uint8_t*> held;
                for (int i = 0; i < 8; ++i) {
                    uint8_t* block = MappedBlockChunks::Take(kChunkTestPiece);
                    if (block == nullptr) continue;
                    std::memset(block, t, kChunkTestPage);
                    held.push_back(block);
                }
                for (uint8_t* block : held) {
                    if (block[kChunkTestPage - 1] != uint8_t(t)) ++mismatches[size_t(t)];
                    MappedBlockChunks::Give(block, kChunkTestPiece);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
}

// Pieces beyond what the pool caches: a released one frees its slot and the
// next piece takes it, with no new mapping.
TEST_F(MappedBlockChunksTest, PoolReusesTheSlotOfADestroyedBuffer) {
    AlignedBufPool::SetCacheLimit(0);
    const uint64_t chunksAtStart = MappedBlockChunks::ChunkCount();
    std::vector<AlignedBufWithStorage*> held;
    for (int i = 0; i < 4; ++i) held.push_back(AlignedBufPool::Allocate(kChunkTestPiece - kChunkTestPage, false));
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
    uint8_t* data = held[0]->data();
    AlignedBufPool::Release(held[0]);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 0u);
    held[0] = AlignedBufPool::Allocate(kChunkTestPiece - kChunkTestPage, false);
    EXPECT_EQ(held[0]->data(), data);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart + 1);
    for (AlignedBufWithStorage* buf : held) AlignedBufPool::Release(buf);
    EXPECT_EQ(MappedBlockChunks::ChunkCount(), chunksAtStart);
    AlignedBufPool::SetCacheLimit(AlignedBufPool::kDefaultCacheLimit);
}

}  // namespace mapped_block_chunks_test
