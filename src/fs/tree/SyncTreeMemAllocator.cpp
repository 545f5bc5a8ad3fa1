#include "fs/tree/SyncTreeMemAllocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "util/memory/MemArena.h"
#include "util/print/LogPrint.h"

// Under AddressSanitizer every byte of a page outside a live block is kept
// unaddressable, so a tree that writes past its block or keeps using a freed
// one is reported although the pages themselves came from one heap call.
#if defined(__SANITIZE_ADDRESS__)
#define QS_TREE_ALLOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QS_TREE_ALLOC_ASAN 1
#endif
#endif

#ifdef QS_TREE_ALLOC_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Names of this file only (the library is compiled in batches).
namespace tree_block {
namespace {

constexpr const char* kSource = QS_ASSERT_SOURCE("fs/tree/SyncTreeMemAllocator");
constexpr int kLineRealloc = 160;
constexpr int kLineFree = 199;
constexpr int kLineGetSize = 216;

// Reads as the bytes DE AD BE EF in memory.
constexpr uint32_t kMagic = 0xEFBEADDEu;
constexpr uint64_t kControlSize = 8;
// Smallest free rest worth keeping at the end of a page.
constexpr uint64_t kMinPageRest = 16;
// The page size stops doubling once it is above this, so pages end at
// 8 MiB: a page and the one taken ahead are filled in whole, and pages of
// 16 MiB and more left a tree of a million entries holding two of them
// mostly unused (about 16 MiB resident on average); an 8 MiB page still
// lies three quarters in huge pages.
constexpr uint64_t kMaxDoublingPageSize = uint64_t{4} << 20;
// Pages that must have reached the page size before it doubles.
constexpr size_t kPagesBeforeDoubling = 10;

void Poison(const void* p, uint64_t n) {
#ifdef QS_TREE_ALLOC_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void Unpoison(const void* p, uint64_t n) {
#ifdef QS_TREE_ALLOC_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

bool IsPoisoned(const void* p) {
#ifdef QS_TREE_ALLOC_ASAN
    return __asan_address_is_poisoned(p) != 0;
#else
    (void)p;
    return false;
#endif
}

constexpr uint64_t kHugePage = uint64_t{2} << 20;

// A page of a large tree is filled block by block from its start: it is
// taken from the system in one call rather than a fault per 4 KiB, in huge
// pages where the system has them (a load of a million entries spent most
// of its time in first-touch faults). A small tree's pages stay lazy, and a
// system without these calls keeps faulting them in as before.
void Prefault(uint8_t* base, uint64_t size) {
    if (size < kHugePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(base) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    const uintptr_t first = reinterpret_cast<uintptr_t>(base) & ~uintptr_t{4095};
    ::madvise(reinterpret_cast<void*>(first), reinterpret_cast<uintptr_t>(base) + size - first, MADV_POPULATE_WRITE);
}

// Lines a bump allocation fetches for writing ahead of the offset: entries
// and their blobs are written into fresh lines one after the other, and each
// store otherwise waits for its line.
constexpr uint64_t kWriteAhead = 1024;

// A hint only: past the page's end it fetches nothing. The lines are asked
// for with the intent to write: a page filled in on another core leaves
// them there, and a plain fetch would still need a second round trip to
// take them over.
inline void FetchForWrite(const uint8_t* at) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" ::"m"(*at));
    asm volatile("prefetchw %0" ::"m"(*(at + 64)));
    asm volatile("prefetchw %0" ::"m"(*(at + 128)));
#else
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + 64, 1);
    __builtin_prefetch(at + 128, 1);
#endif
}

// The link words of a free block: 0 the next block, 1 the size (large lists).
uint64_t LoadWord(const uint8_t* block, int word) {
    uint64_t value;
    Unpoison(block + 8 * word, 8);
    std::memcpy(&value, block + 8 * word, 8);
    Poison(block + 8 * word, 8);
    return value;
}

void StoreWord(uint8_t* block, int word, uint64_t value) {
    Unpoison(block + 8 * word, 8);
    std::memcpy(block + 8 * word, &value, 8);
    Poison(block + 8 * word, 8);
}

uint8_t* LoadNext(const uint8_t* block) { return reinterpret_cast<uint8_t*>(LoadWord(block, 0)); }
void StoreNext(uint8_t* block, const uint8_t* next) { StoreWord(block, 0, reinterpret_cast<uint64_t>(next)); }

// Makes [block, block + 8 + n) a live block of n bytes.
uint8_t* HandOut(uint8_t* block, uint64_t n) {
    Unpoison(block, kControlSize + n);
    uint32_t control[2] = {kMagic, static_cast<uint32_t>(n + kControlSize)};
    std::memcpy(block, control, sizeof control);
    return block + kControlSize;
}

uint32_t RecordedSize(const uint8_t* control) {
    uint32_t size;
    std::memcpy(&size, control + 4, 4);
    return size;
}

}  // namespace
}  // namespace tree_block

template <unsigned M, unsigned G>
struct MemAllocator<M, G>::NextPage {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    std::thread filler;

    void Join() {
        if (filler.joinable()) filler.join();
    }
    // Joins, gives the page back and deletes the record.
    static void Drop(NextPage*& next, Memory::ArenaMemAlloc& pages) {
        next->Join();
        pages.Free(next->base, next->size);
        delete next;
        next = nullptr;
    }
};

template <unsigned M, unsigned G>
MemAllocator<M, G>::MemAllocator(uint64_t pageSize)
    : pageSize_(pageSize), pageAllocator_(Memory::GetArenaAllocator()) {}

template <unsigned M, unsigned G>
MemAllocator<M, G>::~MemAllocator() {
    if (next_ != nullptr) NextPage::Drop(next_, *pageAllocator_);
    for (auto& [base, size] : pages_) {
        tree_block::Unpoison(base, size);
        pageAllocator_->Free(base, size);
    }
}

template <unsigned M, unsigned G>
uint8_t* MemAllocator<M, G>::ControlOf(const void* p, int line) const {
    auto* control = static_cast<uint8_t*>(const_cast<void*>(p)) - tree_block::kControlSize;
    uint32_t magic = 0;
    if (!tree_block::IsPoisoned(control)) std::memcpy(&magic, control, 4);
    if (magic != tree_block::kMagic) AssertFailed(tree_block::kSource, line, kAssertCode);
    return control;
}

template <unsigned M, unsigned G>
void* MemAllocator<M, G>::Alloc(size_t n) {
    if (n > kMaxRequest) return nullptr;
    const uint64_t b = RoundUpToGranularSize(n) + tree_block::kControlSize;
    // A freed block of exactly this size is the common case of a tree.
    if (b < M) {
        const unsigned k = static_cast<unsigned>(b / G) - 1;
        if (uint8_t* block = small_[k].head; block != nullptr) {
            small_[k].head = tree_block::LoadNext(block);
            if (--small_[k].count == 0) smallMask_[k / 64] &= ~(uint64_t(1) << (k % 64));
            return tree_block::HandOut(block, n);
        }
    }
    uint8_t* block = LookupFreedBlock(b);
    if (block == nullptr) {
        if (!pages_.empty() && currentOffset_ + b < pages_.back().second) {
            block = pages_.back().first + currentOffset_;
            currentOffset_ += b;
            tree_block::FetchForWrite(block + tree_block::kWriteAhead);
        } else {
            // A request that would exactly fill the page's rest starts a new
            // page too; the rest waits in the free lists.
            const bool hadPage = !pages_.empty();
            auto [base, size] = hadPage ? pages_.back() : std::pair<uint8_t*, uint64_t>(nullptr, 0);
            if (!AllocPage(b)) return nullptr;
            const uint64_t rest = size - currentOffset_;
            if (hadPage && rest >= tree_block::kMinPageRest) StoreFreeBlock(base + currentOffset_, rest);
            block = pages_.back().first;
            currentOffset_ = b;
        }
        // Half way through a page the next one is taken: early enough to be
        // filled in before it is due, late enough that a tree that stops
        // growing seldom keeps one.
        if (next_ == nullptr && pageSize_ >= tree_block::kHugePage && currentOffset_ >= pages_.back().second / 2)
            PrepareNextPage();
    }
    return tree_block::HandOut(block, n);
}

template <unsigned M, unsigned G>
void* MemAllocator<M, G>::Realloc(void* p, size_t n) {
    if (p == nullptr) return Alloc(n);
    uint8_t* control = ControlOf(p, tree_block::kLineRealloc);
    if (n > kMaxRequest) return nullptr;
    const uint64_t old = tree_block::RecordedSize(control) - tree_block::kControlSize;
    if (n == old) return p;
    if (RoundUpToGranularSize(n) == RoundUpToGranularSize(old)) {
        tree_block::Poison(control + tree_block::kControlSize, RoundUpToGranularSize(old));
        tree_block::Unpoison(control + tree_block::kControlSize, n);
        uint32_t recorded = static_cast<uint32_t>(n + tree_block::kControlSize);
        std::memcpy(control + 4, &recorded, 4);
        return p;
    }
    void* moved = nullptr;
    if (n != 0) {
        moved = Alloc(n);
        if (moved == nullptr) return nullptr;
        std::memcpy(moved, p, std::min<uint64_t>(old, n));
    }
    Free(p);
    return moved;
}

template <unsigned M, unsigned G>
void MemAllocator<M, G>::Free(void* p) {
    if (p == nullptr || ignoreFree_) return;
    uint8_t* control = ControlOf(p, tree_block::kLineFree);
    const uint64_t s = RoundUpToGranularSize(tree_block::RecordedSize(control));
    tree_block::Poison(control, s);
    StoreFreeBlock(control, s);
}

template <unsigned M, unsigned G>
size_t MemAllocator<M, G>::GetAllocatedSize(const void* p) const {
    if (p == nullptr) return 0;
    return tree_block::RecordedSize(ControlOf(p, tree_block::kLineGetSize)) - tree_block::kControlSize;
}

template <unsigned M, unsigned G>
uint64_t MemAllocator<M, G>::GetAllocatedSize() const {
    uint64_t total = 0;
    for (const auto& page : pages_) total += page.second;
    return total;
}

template <unsigned M, unsigned G>
uint64_t MemAllocator<M, G>::GetFreedSize() const {
    uint64_t total = 0;
    for (unsigned k = 0; k < kSmallLists; ++k) total += small_[k].count * (k + 1) * G;
    for (const FreeList& list : large_) {
        for (const uint8_t* block = list.head; block != nullptr; block = tree_block::LoadNext(block)) {
            total += tree_block::LoadWord(block, 1);
        }
    }
    return total;
}

template <unsigned M, unsigned G>
bool MemAllocator<M, G>::AllocPage(uint64_t b) {
    if (pages_.size() >= tree_block::kPagesBeforeDoubling && pageSize_ <= tree_block::kMaxDoublingPageSize &&
        std::all_of(pages_.end() - tree_block::kPagesBeforeDoubling, pages_.end(),
                    [this](const auto& page) { return page.second >= pageSize_; })) {
        pageSize_ *= 2;
    }
    const uint64_t size = std::max(b, pageSize_);
    // An ordinary page of another size than foreseen (a page of a request's
    // own size came between): the page taken ahead would never fit.
    if (next_ != nullptr && next_->size != size && size == pageSize_) NextPage::Drop(next_, *pageAllocator_);
    uint8_t* base = nullptr;
    if (next_ != nullptr && next_->size == size) {
        next_->Join();
        base = next_->base;
        delete next_;
        next_ = nullptr;
    } else {
        base = static_cast<uint8_t*>(pageAllocator_->Alloc(size));
        if (base == nullptr) return false;
        tree_block::Prefault(base, size);
    }
    pages_.emplace_back(base, size);
    tree_block::Poison(base, size);
    return true;
}

template <unsigned M, unsigned G>
void MemAllocator<M, G>::PrepareNextPage() {
    // Only a tree that has grown to pages worth filling in at once; a page
    // kept for a request of its own size waits for its turn.
    if (next_ != nullptr || pageSize_ < tree_block::kHugePage) return;
    uint64_t size = pageSize_;
    if (pages_.size() >= tree_block::kPagesBeforeDoubling && pageSize_ <= tree_block::kMaxDoublingPageSize &&
        std::all_of(pages_.end() - tree_block::kPagesBeforeDoubling, pages_.end(),
                    [this](const auto& page) { return page.second >= pageSize_; })) {
        size *= 2;
    }
    auto* base = static_cast<uint8_t*>(pageAllocator_->Alloc(size));
    if (base == nullptr) return;
    next_ = new NextPage{base, size, {}};
    try {
        next_->filler = std::thread([base, size] { tree_block::Prefault(base, size); });
    } catch (const std::system_error&) {
        // No thread: the page is filled in as it is used.
    }
}

template <unsigned M, unsigned G>
void MemAllocator<M, G>::PushSmall(unsigned k, uint8_t* block) {
    FreeList& list = small_[k];
    tree_block::StoreNext(block, list.head);
    list.head = block;
    ++list.count;
    smallMask_[k / 64] |= uint64_t(1) << (k % 64);
}

template <unsigned M, unsigned G>
void MemAllocator<M, G>::PushLarge(unsigned i, uint8_t* block, uint64_t s) {
    FreeList& list = large_[i];
    tree_block::StoreNext(block, list.head);
    tree_block::StoreWord(block, 1, s);
    list.head = block;
    ++list.count;
    largeMask_ |= uint32_t(1) << i;
}

template <unsigned M, unsigned G>
void MemAllocator<M, G>::StoreFreeBlock(uint8_t* block, uint64_t s) {
    // No block reaches past the last large list: a page rest is kept only when
    // a request did not fit it, and requests stay below kMaxRequest. A page
    // size that is not a multiple of the granularity can leave a cut-off
    // rest too small to hold its link.
    if (s < G) return;
    if (s <= M) {
        PushSmall(static_cast<unsigned>(s / G) - 1, block);
    } else {
        PushLarge(Log2Floor(s), block, s);
    }
}

template <unsigned M, unsigned G>
uint8_t* MemAllocator<M, G>::LookupFreedBlock(uint64_t b) {
    if (b < M) {
        // First non-empty small list from the one of exactly b bytes upward.
        for (unsigned k = static_cast<unsigned>(b / G) - 1; k < kSmallLists;) {
            uint64_t bits = smallMask_[k / 64] >> (k % 64);
            if (bits == 0) {
                k = (k / 64 + 1) * 64;
                continue;
            }
            k += static_cast<unsigned>(__builtin_ctzll(bits));
            FreeList& list = small_[k];
            uint8_t* block = list.head;
            list.head = tree_block::LoadNext(block);
            if (--list.count == 0) smallMask_[k / 64] &= ~(uint64_t(1) << (k % 64));
            const uint64_t size = uint64_t(k + 1) * G;
            if (size > b) StoreFreeBlock(block + b, size - b);
            return block;
        }
    }
    for (unsigned i = Log2Floor(b); i < kLargeLists; ++i) {
        const uint32_t bits = largeMask_ >> i;
        if (bits == 0) break;
        i += static_cast<unsigned>(__builtin_ctz(bits));
        FreeList& list = large_[i];
        uint8_t* prev = nullptr;
        for (uint8_t* block = list.head; block != nullptr; prev = block, block = tree_block::LoadNext(block)) {
            const uint64_t size = tree_block::LoadWord(block, 1);
            if (size < b) continue;
            if (prev == nullptr) {
                list.head = tree_block::LoadNext(block);
            } else {
                tree_block::StoreNext(prev, tree_block::LoadNext(block));
            }
            if (--list.count == 0) largeMask_ &= ~(uint32_t(1) << i);
            if (size > b) StoreFreeBlock(block + b, size - b);
            return block;
        }
    }
    return nullptr;
}

template class MemAllocator<1024u, 8u>;

#undef QS_TREE_ALLOC_ASAN
