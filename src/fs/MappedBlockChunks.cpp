#include "fs/MappedBlockChunks.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "logging/Log.h"

namespace {

constexpr const char* kMappedBlockChunksSource = QS_ASSERT_SOURCE("fs/MappedBlockChunks");
constexpr uint64_t kHugePage = uint64_t(2) << 20;
constexpr uint64_t kChunkPages = MappedBlockChunks::kChunkSize / MappedBlockChunks::kPage;

static_assert(MappedBlockChunks::kChunkSize % kHugePage == 0);
// A chunk's slots fit one 64-bit mask; the pool's blocks are above 128 KiB,
// so a chunk has fewer slots than that anyway.
constexpr uint64_t kMaxSlots = 64;
static_assert(kChunkPages / 33 < kMaxSlots);

struct BlockChunk {
    uint8_t* base = nullptr;
    uint64_t slotBytes = 0;
    uint64_t slots = 0;
    uint64_t usedMask = 0;

    bool Full() const { return usedMask == (slots == kMaxSlots ? ~uint64_t(0) : (uint64_t(1) << slots) - 1); }
    bool Holds(const uint8_t* block) const { return block >= base && block < base + MappedBlockChunks::kChunkSize; }
};

struct ChunkList {
    std::mutex lock;
    std::vector<BlockChunk> chunks;
};

// Lives until exit; chunks still mapped then are left to the system.
ChunkList& Chunks() {
    static ChunkList* list = new ChunkList;
    return *list;
}

uint64_t SlotBytes(uint64_t bytes) {
    return (bytes + MappedBlockChunks::kPage - 1) / MappedBlockChunks::kPage * MappedBlockChunks::kPage;
}

// A chunk aligned to a huge page, its pages populated; null when the system
// refuses the mapping.
uint8_t* MapChunk() {
    const uint64_t span = MappedBlockChunks::kChunkSize + kHugePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* start = static_cast<uint8_t*>(mapped);
    auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (base > start) munmap(start, uint64_t(base - start));
    uint8_t* end = base + MappedBlockChunks::kChunkSize;
    if (end < start + span) munmap(end, uint64_t(start + span - end));
    // Both are hints: without huge pages or the populate call the chunk
    // still works, its pages come one fault at a time. The populate comes
    // first and takes the pages that are free now; advised first, it waited
    // while the kernel compacted memory into huge pages, tens of milliseconds
    // per chunk in a fragmented memory, and the caller is often the core
    // thread reading file data for a peer. The advice then leaves that to the
    // kernel's background collapse.
#ifdef MADV_POPULATE_WRITE
    madvise(base, MappedBlockChunks::kChunkSize, MADV_POPULATE_WRITE);
#endif
    madvise(base, MappedBlockChunks::kChunkSize, MADV_HUGEPAGE);
    return base;
}

uint8_t* TakeSlot(BlockChunk& chunk) {
    const int slot = std::countr_one(chunk.usedMask);
    chunk.usedMask |= uint64_t(1) << slot;
    return chunk.base + uint64_t(slot) * chunk.slotBytes;
}

}  // namespace

uint8_t* MappedBlockChunks::Take(uint64_t bytes) {
    if (bytes == 0 || bytes > kMaxBlockSize) return nullptr;
    const uint64_t slotBytes = SlotBytes(bytes);
    ChunkList& list = Chunks();
    {
        std::lock_guard<std::mutex> guard(list.lock);
        // The fullest chunk with room: sparse chunks drain and go back to the
        // system instead of each staying mapped for one long-lived block.
        BlockChunk* best = nullptr;
        for (BlockChunk& chunk : list.chunks) {
            if (chunk.slotBytes != slotBytes || chunk.Full()) continue;
            if (best == nullptr || std::popcount(chunk.usedMask) > std::popcount(best->usedMask)) best = &chunk;
        }
        if (best != nullptr) return TakeSlot(*best);
    }
    // Populating takes a while: other threads keep taking and giving
    // meanwhile.
    uint8_t* base = MapChunk();
    if (base == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(list.lock);
    BlockChunk chunk;
    chunk.base = base;
    chunk.slotBytes = slotBytes;
    chunk.slots = std::min(kChunkSize / slotBytes, kMaxSlots);
    list.chunks.push_back(chunk);
    return TakeSlot(list.chunks.back());
}

void MappedBlockChunks::Give(uint8_t* block, uint64_t bytes) {
    ChunkList& list = Chunks();
    uint8_t* emptied = nullptr;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        size_t i = 0;
        while (i < list.chunks.size() && !list.chunks[i].Holds(block)) ++i;
        if (i == list.chunks.size()) AssertFailed(kMappedBlockChunksSource, __LINE__, kAssertCode);
        BlockChunk& chunk = list.chunks[i];
        const uint64_t offset = uint64_t(block - chunk.base);
        if (chunk.slotBytes != SlotBytes(bytes) || offset % chunk.slotBytes != 0)
            AssertFailed(kMappedBlockChunksSource, __LINE__, kAssertCode);
        const uint64_t bit = uint64_t(1) << (offset / chunk.slotBytes);
        if ((chunk.usedMask & bit) == 0) AssertFailed(kMappedBlockChunksSource, __LINE__, kAssertCode);
        chunk.usedMask &= ~bit;
        if (chunk.usedMask == 0) {
            emptied = chunk.base;
            list.chunks[i] = list.chunks.back();
            list.chunks.pop_back();
        }
    }
    if (emptied != nullptr) munmap(emptied, kChunkSize);
}

uint64_t MappedBlockChunks::ChunkCount() {
    ChunkList& list = Chunks();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.chunks.size();
}
