#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fs/tree/SyncTreeMemAllocator.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/memory/MemArena.h"

namespace tree_mem_allocator_test {

using TreeAlloc = MemAllocator<1024u, 8u>;

constexpr uint64_t kSmallPage = 64 * 1024;
constexpr uint64_t kTreePage = 1048576;

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Hands out pages with malloc and remembers them, or refuses every page.
class PageLedger : public Memory::ArenaMemAlloc {
public:
    void* Alloc(size_t size) override {
        if (refuse) return nullptr;
        void* p = std::malloc(size);
        live[p] = size;
        return p;
    }
    void Free(void* p, size_t size) override {
        auto it = live.find(p);
        if (it == live.end() || it->second != size) ++mismatches;
        if (it != live.end()) live.erase(it);
        std::free(p);
    }
    std::map<void*, size_t> live;
    int mismatches = 0;
    bool refuse = false;
};

class ScopedPageAllocator {
public:
    explicit ScopedPageAllocator(Memory::ArenaMemAlloc* alloc) { Memory::SetArenaAllocator(alloc); }
    ~ScopedPageAllocator() { Memory::SetArenaAllocator(nullptr); }
};

// Two blocks in a row on a fresh allocator lie one block size apart.
TEST(TreeMemAllocator, SizeArithmetic) {
    struct Case {
        uint64_t n, rounded;
        unsigned floorLog, bits;
    };
    const Case cases[] = {{0, 0, 0, 0},   {1, 8, 0, 1},       {8, 8, 3, 4},
                          {9, 16, 3, 4},  {1024, 1024, 10, 11}, {1025, 1032, 10, 11}};
    for (const Case& c : cases) {
        EXPECT_EQ(TreeAlloc::RoundUpToGranularSize(c.n), c.rounded) << c.n;
        EXPECT_EQ(TreeAlloc::Log2Ceil(c.n), c.bits) << c.n;
        if (c.n != 0) {
            EXPECT_EQ(TreeAlloc::Log2Floor(c.n), c.floorLog) << c.n;
        }
    }
}

TEST(TreeMemAllocator, BlockSizeIsRequestRoundedToEightPlusControlBlock) {
    const struct {
        size_t request;
        uintptr_t block;
    } cases[] = {{0, 8}, {1, 16}, {8, 16}, {9, 24}, {16, 24}, {1016, 1024}, {1017, 1032}, {5000, 5008}};
    for (const auto& c : cases) {
        TreeAlloc alloc(kSmallPage);
        void* first = alloc.Alloc(c.request);
        void* second = alloc.Alloc(c.request);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(Addr(second) - Addr(first), c.block) << c.request;
        EXPECT_EQ(alloc.GetAllocatedSize(first), c.request);
        EXPECT_EQ(Addr(first) % 8, 0u);
        EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(first) - 8, "\xDE\xAD\xBE\xEF", 4), 0);
        EXPECT_EQ(alloc.GetNumPages(), 1u);
    }
    TreeAlloc alloc(kSmallPage);
    EXPECT_EQ(alloc.GetAllocatedSize(nullptr), 0u);
    EXPECT_EQ(alloc.GetMaxBlockSize(), 1016u);
    EXPECT_EQ(alloc.GetBlockGranularity(), 8u);
    EXPECT_EQ(alloc.GetControlBlockSize(), 8u);
    EXPECT_TRUE(alloc.IsEmpty());
}

// A freed block is taken by a later request of its size or smaller; a larger
// one is cut and the rest waits in the free lists.
TEST(TreeMemAllocator, FreedBlocksAreReusedAndSplit) {
    const struct {
        size_t freed;
        size_t requested;
        bool sameAddress;
        uint64_t freedBefore;
        uint64_t freedAfter;
    } cases[] = {
        {8, 5, true, 16, 0},
        {40, 16, true, 48, 24},       // 48-byte block serves a 24-byte one
        {8, 9, false, 16, 16},        // too small
        {1016, 1000, true, 1024, 16}, // small lists are searched upward
        {1016, 1016, false, 1024, 1024},  // a 1,024-byte request looks in the large lists only
        {2000, 100, true, 2008, 1896},    // large block cut for a small request
        {3000, 2000, true, 3008, 1000},
        {2000, 3000, false, 2008, 2008},
    };
    for (const auto& c : cases) {
        TreeAlloc alloc(kSmallPage);
        void* victim = alloc.Alloc(c.freed);
        ASSERT_NE(alloc.Alloc(1), nullptr);  // keeps the freed block off the page's end
        alloc.Free(victim);
        EXPECT_EQ(alloc.GetFreedSize(), c.freedBefore) << c.freed << " -> " << c.requested;
        void* p = alloc.Alloc(c.requested);
        EXPECT_EQ(p == victim, c.sameAddress) << c.freed << " -> " << c.requested;
        EXPECT_EQ(alloc.GetFreedSize(), c.freedAfter) << c.freed << " -> " << c.requested;
        EXPECT_EQ(alloc.GetAllocatedSize(p), c.requested);
    }
}

TEST(TreeMemAllocator, RestOfAPageThatARequestWouldFillGoesToTheFreeLists) {
    const struct {
        size_t first;
        size_t second;
        size_t pages;
        uint64_t freed;
    } cases[] = {
        {2040, 2032, 1, 0},     // 2,048 + 2,040 < 4,096: same page
        {2040, 2040, 2, 2048},  // exactly fills the rest: new page, rest kept
        {4080, 1, 2, 0},        // rest of 8 bytes is too small to keep
        {4072, 1, 2, 16},
        {1, 5000, 2, 4080},     // larger than the page: a page of its own size
    };
    for (const auto& c : cases) {
        TreeAlloc alloc(4096);
        uint8_t* a = static_cast<uint8_t*>(alloc.Alloc(c.first));
        uint8_t* b = static_cast<uint8_t*>(alloc.Alloc(c.second));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(alloc.GetNumPages(), c.pages) << c.first << "+" << c.second;
        EXPECT_EQ(alloc.GetFreedSize(), c.freed) << c.first << "+" << c.second;
        const bool samePage = b > a && b < a + 4096;
        EXPECT_EQ(samePage, c.pages == 1) << c.first << "+" << c.second;
    }
    TreeAlloc alloc(4096);
    ASSERT_NE(alloc.Alloc(1), nullptr);
    ASSERT_NE(alloc.Alloc(5000), nullptr);
    EXPECT_EQ(alloc.GetAllocatedSize(), 4096u + 5008u);
}

// Ten full pages double the page size.
TEST(TreeMemAllocator, PageSizeDoublesAfterTenFullPages) {
    PageLedger ledger;
    ScopedPageAllocator scoped(&ledger);
    {
        TreeAlloc alloc(kTreePage);
        std::vector<uint64_t> pageSizes;
        for (int i = 0; i < 21; ++i) {
            const uint64_t before = alloc.GetAllocatedSize();
            ASSERT_NE(alloc.Alloc(alloc.GetPageSize() - 8), nullptr);  // fills whatever page it lands on
            pageSizes.push_back(alloc.GetAllocatedSize() - before);
        }
        EXPECT_EQ(pageSizes[9], kTreePage);
        EXPECT_EQ(pageSizes[10], 2 * kTreePage);  // the eleventh page
        EXPECT_EQ(pageSizes[19], 2 * kTreePage);
        EXPECT_EQ(pageSizes[20], 4 * kTreePage);
        EXPECT_EQ(alloc.GetNumPages(), 21u);
        // Pages of 2 MiB and more: the next one is taken ahead, and adopted
        // when it is due rather than a further page taken.
        EXPECT_EQ(ledger.live.size(), 22u);
        ASSERT_NE(alloc.Alloc(alloc.GetPageSize() - 8), nullptr);
        EXPECT_EQ(alloc.GetNumPages(), 22u);
        EXPECT_EQ(ledger.live.size(), 23u);

        // A request's own page completes ten pages of 4 MiB, so the next
        // ordinary page doubles: the page taken ahead at the old size is
        // given back, and the one now held ahead has the size in use.
        for (int i = 0; i < 7; ++i) ASSERT_NE(alloc.Alloc(alloc.GetPageSize() - 8), nullptr);
        ASSERT_NE(alloc.Alloc(3 * alloc.GetPageSize() - 8), nullptr);
        ASSERT_NE(alloc.Alloc(alloc.GetPageSize() - 8), nullptr);
        EXPECT_EQ(alloc.GetPageSize(), 8 * kTreePage);
        uint64_t held = 0;
        for (const auto& [p, size] : ledger.live) held += size;
        EXPECT_EQ(held - alloc.GetAllocatedSize(), alloc.GetPageSize());

        // Ten pages of 8 MiB: the size stays, for the page in use and the
        // one taken ahead alike.
        for (int i = 0; i < 11; ++i) {
            const uint64_t before = alloc.GetAllocatedSize();
            ASSERT_NE(alloc.Alloc(alloc.GetPageSize() - 8), nullptr);
            EXPECT_EQ(alloc.GetAllocatedSize() - before, 8 * kTreePage) << "page " << i;
        }
        held = 0;
        for (const auto& [p, size] : ledger.live) held += size;
        EXPECT_EQ(held - alloc.GetAllocatedSize(), 8 * kTreePage);
    }
    // Destruction gives every page back with the size it was taken with.
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(ledger.mismatches, 0);
}

TEST(TreeMemAllocator, PageAllocatorRefusalChangesNothing) {
    PageLedger ledger;
    ScopedPageAllocator scoped(&ledger);
    TreeAlloc alloc(4096);
    ledger.refuse = true;
    EXPECT_EQ(alloc.Alloc(16), nullptr);
    EXPECT_TRUE(alloc.IsEmpty());
    ledger.refuse = false;
    void* p = alloc.Alloc(4000);
    ASSERT_NE(p, nullptr);
    ledger.refuse = true;
    EXPECT_EQ(alloc.Alloc(200), nullptr);
    EXPECT_EQ(alloc.Realloc(p, 200), nullptr);
    EXPECT_EQ(alloc.GetAllocatedSize(p), 4000u);
    EXPECT_EQ(alloc.GetNumPages(), 1u);
    EXPECT_EQ(alloc.GetFreedSize(), 0u);
    ledger.refuse = false;
    EXPECT_NE(alloc.Alloc(40), nullptr);  // the page's rest is still there
    EXPECT_EQ(alloc.GetNumPages(), 1u);
}

TEST(TreeMemAllocator, ReallocKeepsTheBlockWhileTheRoundedSizeStays) {
    const struct {
        size_t from;
        size_t to;
        bool sameAddress;
        uint64_t freedAfter;
    } cases[] = {
        {10, 10, true, 0}, {10, 16, true, 0},  {16, 9, true, 0},      {16, 17, false, 24},
        {100, 40, false, 112}, {40, 100, false, 48}, {1016, 1017, false, 1024}, {2000, 1999, true, 0},
    };
    for (const auto& c : cases) {
        TreeAlloc alloc(kSmallPage);
        auto* p = static_cast<uint8_t*>(alloc.Alloc(c.from));
        for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
        auto* q = static_cast<uint8_t*>(alloc.Realloc(p, c.to));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.sameAddress) << c.from << " -> " << c.to;
        EXPECT_EQ(alloc.GetAllocatedSize(q), c.to);
        EXPECT_EQ(alloc.GetFreedSize(), c.freedAfter) << c.from << " -> " << c.to;
        for (size_t i = 0; i < std::min(c.from, c.to); ++i) {
            ASSERT_EQ(q[i], static_cast<uint8_t>(i * 7 + 1)) << c.from << " -> " << c.to << " at " << i;
        }
    }
    TreeAlloc alloc(kSmallPage);
    void* p = alloc.Realloc(nullptr, 24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(alloc.GetAllocatedSize(p), 24u);
    EXPECT_EQ(alloc.Realloc(p, 0), nullptr);
    EXPECT_EQ(alloc.GetFreedSize(), 32u);
    void* empty = alloc.Alloc(0);
    EXPECT_EQ(empty, p);  // an 8-byte cut of the freed block
    EXPECT_EQ(alloc.Realloc(empty, 0), empty);  // the size it already has
    EXPECT_EQ(alloc.GetFreedSize(), 24u);
}

// Sizes whose block would wrap the arithmetic, the 32-bit recorded size or
// the last free list are refused, never turned into a small block.
TEST(TreeMemAllocator, OversizedRequestsAreRefused) {
    const size_t refused[] = {TreeAlloc::kMaxRequest + 1, size_t(1) << 29,         0xFFFFFFF8u,
                              0xFFFFFFFFu,                size_t(1) << 32,         SIZE_MAX - 7,
                              SIZE_MAX - 3,               SIZE_MAX};
    for (size_t n : refused) {
        TreeAlloc alloc(4096);
        auto* p = static_cast<uint8_t*>(alloc.Alloc(20));
        std::memcpy(p, "twenty bytes of data", 20);
        EXPECT_EQ(alloc.Alloc(n), nullptr) << n;
        EXPECT_EQ(alloc.Realloc(p, n), nullptr) << n;
        EXPECT_EQ(alloc.GetAllocatedSize(p), 20u);
        EXPECT_EQ(std::memcmp(p, "twenty bytes of data", 20), 0);
        EXPECT_EQ(alloc.GetAllocatedSize(), 4096u);
        EXPECT_EQ(alloc.GetFreedSize(), 0u);
        EXPECT_EQ(alloc.Realloc(nullptr, n), nullptr) << n;
    }
    // The largest request is served and, freed, kept in the last large list.
    TreeAlloc alloc(4096);
    void* big = alloc.Alloc(TreeAlloc::kMaxRequest);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(alloc.GetAllocatedSize(big), TreeAlloc::kMaxRequest);
    alloc.Free(big);
    EXPECT_EQ(alloc.GetFreedSize(), (uint64_t(1) << 29) - 8);
    EXPECT_EQ(alloc.Alloc(TreeAlloc::kMaxRequest), big);
}

TEST(TreeMemAllocator, FreeAfterIgnoreFreeDoesNothing) {
    TreeAlloc alloc(kSmallPage);
    void* kept = alloc.Alloc(40);
    void* freed = alloc.Alloc(40);
    ASSERT_NE(alloc.Alloc(1), nullptr);
    alloc.Free(freed);
    EXPECT_EQ(alloc.GetFreedSize(), 48u);
    alloc.IgnoreFree();
    alloc.Free(kept);
    alloc.Free(nullptr);
    EXPECT_EQ(alloc.GetFreedSize(), 48u);
    EXPECT_EQ(alloc.GetAllocatedSize(kept), 40u);
    EXPECT_EQ(alloc.Alloc(40), freed);
    EXPECT_NE(alloc.Alloc(40), kept);
}

// Random allocations, reallocations and frees, each block filled with its
// own pattern: no block may overlap another or lose its bytes.
TEST(TreeMemAllocator, RandomRunKeepsEveryBlockIntact) {
    struct Live {
        uint8_t* p;
        size_t n;
        uint8_t seed;
    };
    auto fill = [](const Live& b) {
        for (size_t i = 0; i < b.n; ++i) b.p[i] = static_cast<uint8_t>(b.seed + i * 13);
    };
    auto intact = [](const Live& b) {
        for (size_t i = 0; i < b.n; ++i) {
            if (b.p[i] != static_cast<uint8_t>(b.seed + i * 13)) return false;
        }
        return true;
    };
    std::mt19937_64 rng(20240611);
    auto size = [&rng]() -> size_t {
        switch (rng() % 8) {
            case 0: return rng() % 8;
            case 1: return 1000 + rng() % 40;  // around the small-block limit
            case 2: return 1024 + rng() % 6000;
            default: return rng() % 200;
        }
    };
    TreeAlloc alloc(32 * 1024);
    std::vector<Live> live;
    for (int step = 0; step < 60000; ++step) {
        const unsigned op = rng() % 10;
        if (op < 5 || live.empty()) {
            Live b{static_cast<uint8_t*>(alloc.Alloc(size())), 0, static_cast<uint8_t>(rng())};
            ASSERT_NE(b.p, nullptr);
            b.n = alloc.GetAllocatedSize(b.p);
            fill(b);
            live.push_back(b);
        } else if (op < 7) {
            Live& b = live[rng() % live.size()];
            ASSERT_TRUE(intact(b)) << step;
            const size_t n = size();
            auto* q = static_cast<uint8_t*>(alloc.Realloc(b.p, n));
            if (n == 0 && b.n != 0) {
                ASSERT_EQ(q, nullptr);
                b = live.back();
                live.pop_back();
                continue;
            }
            ASSERT_NE(q, nullptr);
            b.p = q;
            b.n = std::min(b.n, n);
            ASSERT_TRUE(intact(b)) << step;
            b.n = n;
            fill(b);
        } else {
            const size_t i = rng() % live.size();
            ASSERT_TRUE(intact(live[i])) << step;
            alloc.Free(live[i].p);
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 5000 == 0) {
            std::vector<Live> sorted = live;
            std::sort(sorted.begin(), sorted.end(), [](const Live& a, const Live& b) { return a.p < b.p; });
            for (size_t i = 1; i < sorted.size(); ++i) {
                ASSERT_LE(sorted[i - 1].p + TreeAlloc::RoundUpToGranularSize(sorted[i - 1].n), sorted[i].p - 8)
                    << step;
            }
        }
    }
    for (const Live& b : live) ASSERT_TRUE(intact(b));
    for (const Live& b : live) alloc.Free(b.p);
}

TEST(TreeMemAllocatorDeathTest, BlockWithoutMagicStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        void (*op)(TreeAlloc&, void*);
        const char* message;
    } cases[] = {
        {"Realloc", [](TreeAlloc& a, void* p) { a.Realloc(p, 100); }, "assert failed sync/fs/tree/SyncTreeMemAllocator:160"},
        {"Free", [](TreeAlloc& a, void* p) { a.Free(p); }, "assert failed sync/fs/tree/SyncTreeMemAllocator:199"},
        {"GetAllocatedSize", [](TreeAlloc& a, void* p) { a.GetAllocatedSize(p); },
         "assert failed sync/fs/tree/SyncTreeMemAllocator:216"},
    };
    for (const auto& c : cases) {
        // A pointer into the middle of a block, and a block freed twice.
        EXPECT_DEATH(
            {
                CreateDebugOptions();
                StartLogToStderr();
                TreeAlloc alloc(kSmallPage);
                auto* p = static_cast<uint8_t*>(alloc.Alloc(64));
                std::memset(p, 0, 64);
                c.op(alloc, p + 16);
            },
            c.message)
            << c.what;
        EXPECT_DEATH(
            {
                CreateDebugOptions();
                StartLogToStderr();
                TreeAlloc alloc(kSmallPage);
                void* p = alloc.Alloc(64);
                alloc.Free(p);
                c.op(alloc, p);
            },
            c.message)
            << c.what;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the bytes around live blocks are unaddressable.
TEST(TreeMemAllocatorDeathTest, SanitizerSeesStraysInsideAPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        void (*op)(TreeAlloc&);
    } cases[] = {
        {"past the end", [](TreeAlloc& a) { static_cast<volatile uint8_t*>(a.Alloc(13))[13] = 1; }},
        {"after free",
         [](TreeAlloc& a) {
             auto* p = static_cast<volatile uint8_t*>(a.Alloc(40));
             a.Alloc(1);
             a.Free(const_cast<uint8_t*>(p));
             p[20] = 1;
         }},
        {"after shrinking",
         [](TreeAlloc& a) {
             auto* p = static_cast<volatile uint8_t*>(a.Alloc(16));
             a.Realloc(const_cast<uint8_t*>(p), 10);
             p[12] = 1;
         }},
        {"page tail", [](TreeAlloc& a) { static_cast<volatile uint8_t*>(a.Alloc(8))[64] = 1; }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                TreeAlloc alloc(kSmallPage);
                c.op(alloc);
            },
            "AddressSanitizer")
            << c.what;
    }
}
#endif

}  // namespace tree_mem_allocator_test
