#pragma once
// The block allocator of one folder tree. Blocks come from large pages taken
// from the process's page allocator; freed blocks wait in size-class lists
// (exact multiples of the granularity up to the small-block limit, powers of
// two above it) and are never merged or returned before the allocator goes.
// IgnoreFree lets a whole tree be dropped by releasing its pages.
//
// Threads: no lock; the tree that owns it uses it on the core thread only.
// Once a tree grows past pages of 2 MiB, a short-lived helper thread fills in
// the next page ahead; it touches nothing but that page's memory and is
// joined on the owner's thread before the page is used or freed.
//
// Every block is preceded by an 8-byte control block (a magic word and the
// requested size + 8). A pointer whose control block lacks the magic stops the
// process. A request too large to record in 32 bits or to be kept in a free
// list is refused: Alloc and Realloc return null and nothing changes.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fs/tree/BaseAllocator.h"

namespace Memory {
class ArenaMemAlloc;
}

template <unsigned kMaxSmallBlock, unsigned kGranularity>
class MemAllocator final : public BaseAllocator {
    static_assert(kGranularity >= 8 && (kGranularity & (kGranularity - 1)) == 0,
                  "a free block must hold its link word and stay aligned");
    static_assert(kMaxSmallBlock % kGranularity == 0 && kMaxSmallBlock / kGranularity <= 128);

public:
    // The first large list that is used is the one of the small-block limit;
    // the last one holds blocks below 2^29 bytes.
    static constexpr unsigned kLargeLists = 29;
    // Largest request: its block fits a large free list, and its size + 8 fits
    // the 32-bit recorded size.
    static constexpr uint64_t kMaxRequest = (uint64_t(1) << kLargeLists) - 16;

    // Takes the process-wide page allocator; no page is taken yet.
    explicit MemAllocator(uint64_t pageSize);
    // Returns every page; blocks still in use vanish with them.
    ~MemAllocator() override;
    MemAllocator(const MemAllocator&) = delete;
    MemAllocator& operator=(const MemAllocator&) = delete;

    void* Alloc(size_t size) override;
    void* Realloc(void* p, size_t size) override;
    void Free(void* p) override;
    size_t GetAllocatedSize(const void* p) const override;
    size_t GetMaxBlockSize() const override { return kMaxSmallBlock - GetControlBlockSize(); }
    size_t GetBlockGranularity() const override { return kGranularity; }
    size_t GetControlBlockSize() const override { return GetControlBlockSizeImpl(); }

    // The sum of the sizes of all pages.
    uint64_t GetAllocatedSize() const;
    // Bytes waiting in the free lists.
    uint64_t GetFreedSize() const;
    size_t GetNumPages() const { return pages_.size(); }
    bool IsEmpty() const { return pages_.empty(); }
    uint64_t GetPageSize() const { return pageSize_; }
    // Applies to pages taken from now on.
    void SetPageSize(uint64_t size) { pageSize_ = size; }
    // One way: Free does nothing from now on.
    void IgnoreFree() { ignoreFree_ = true; }

    static constexpr size_t GetControlBlockSizeImpl() { return 8; }
    // n rounded up to the granularity, 0 staying 0.
    static constexpr uint64_t RoundUpToGranularSize(uint64_t n) {
        return ((n - 1) & ~uint64_t(kGranularity - 1)) + kGranularity;
    }
    // floor(log2 n) for n >= 1.
    static constexpr unsigned Log2Floor(uint64_t n) { return 63u - static_cast<unsigned>(__builtin_clzll(n)); }
    // The number of significant bits of n: floor(log2 n) + 1, and 0 for 0.
    static constexpr unsigned Log2Ceil(uint64_t n) { return n == 0 ? 0u : Log2Floor(n) + 1; }

private:
    static constexpr unsigned kSmallLists = kMaxSmallBlock / kGranularity;

    struct FreeList {
        uint8_t* head = nullptr;
        uint64_t count = 0;
    };

    // Takes a page for a block of b bytes and makes it current, or returns
    // false when the page allocator has none.
    bool AllocPage(uint64_t b);
    // A freed block of at least b bytes cut down to b, or null.
    uint8_t* LookupFreedBlock(uint64_t b);
    void StoreFreeBlock(uint8_t* block, uint64_t s);
    // The control block of a pointer handed out, after checking its magic.
    uint8_t* ControlOf(const void* p, int line) const;
    void PushSmall(unsigned k, uint8_t* block);
    void PushLarge(unsigned i, uint8_t* block, uint64_t s);

    std::vector<std::pair<uint8_t*, uint64_t>> pages_;
    uint64_t currentOffset_ = 0;
    bool ignoreFree_ = false;
    uint64_t pageSize_;
    Memory::ArenaMemAlloc* pageAllocator_;
    FreeList small_[kSmallLists];  // list k + 1: blocks of exactly (k + 1) * granularity bytes
    FreeList large_[kLargeLists];  // list i: blocks of 2^i up to 2^(i+1) - 1 bytes
    // Which lists are not empty, so that a search is a bit scan.
    uint64_t smallMask_[2] = {0, 0};
    uint32_t largeMask_ = 0;
    // A growing tree's next page, taken ahead and filled in by a helper
    // thread while the current one is used; joined before it is adopted or
    // freed.
    struct NextPage;
    NextPage* next_ = nullptr;
    void PrepareNextPage();
};

extern template class MemAllocator<1024u, 8u>;
