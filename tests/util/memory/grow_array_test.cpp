/*
 * Pins down the growth, ordering and ownership rules of GrowArray, and of the string buffer, sort,
 * search and block pool tested beside it. The plain array tests keep their items at index 0. The
 * offset tests leave free room at both ends and keep the index of the first item in a caller's
 * variable, which must go with each offset call and into Items to read the content. Attach, Detach
 * and Free settle who releases the storage. The sort and search tests share one three-way
 * comparison.
 */
#include "util/memory/GrowArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/string/strfmt.h"

namespace {

// Copies size() items starting at front. After offset calls the caller must pass its own front, or
// the copy starts in the unused slots.
std::vector<int> Items(const GrowArrayOf<int>& a, uint64_t front = 0) {
    return std::vector<int>(a.data() + front, a.data() + front + a.size());
}

TEST(GrowArray, SingleItemGrowthStartsAtSixteenThenDoubles) {
    GrowArrayOf<int> a;
    *a.AppendSlot() = 1;
    EXPECT_EQ(a.capacity, 16u);
    for (int i = 2; i <= 16; ++i) *a.AppendSlot() = i;
    EXPECT_EQ(a.capacity, 16u);
    *a.AppendSlot() = 17;
    EXPECT_EQ(a.capacity, 32u);
    ASSERT_EQ(a.size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(a[i], i + 1);
}

// On growth the new capacity is the largest of 16, twice the old capacity and the needed count.
// For 16 + 40 that is max(16, 32, 56) = 56; for 16 + 1 it is max(16, 32, 17) = 32.
TEST(GrowArray, BulkAppendTakesTheLargerOfDoubleAndNeeded) {
    struct Case {
        uint64_t first, second, capacity;
    } cases[] = {
        {40, 0, 40},   // empty array: exactly the needed count
        {3, 0, 16},    // never below 16
        {16, 1, 32},   // double beats needed
        {16, 40, 56},  // needed beats double
    };
    for (const Case& c : cases) {
        GrowArrayOf<int> a;
        std::vector<int> src(100, 7);
        a.Append(src.data(), c.first);
        if (c.second) a.Append(src.data(), c.second);
        EXPECT_EQ(a.capacity, c.capacity) << c.first << "+" << c.second;
        EXPECT_EQ(a.size(), c.first + c.second);
    }
}

TEST(GrowArray, AppendReturnsThePlaceOfTheCopiedItems) {
    GrowArrayOf<int> a;
    const int first[] = {1, 2, 3};
    const int second[] = {4, 5};
    a.Append(first, 3);
    int* at = a.Append(second, 2);
    // The returned pointer is compared with data() read after the call, since an append that grows
    // the array may move the storage.
    EXPECT_EQ(at, a.data() + 3);
    EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 4, 5}));
}

// The slot at the given index becomes free and the items from there on move up by one. From 1, 2,
// 4 the steps give 1, 2, 3, 4, then 0, 1, 2, 3, 4. An index equal to the count is allowed and adds
// at the end, as the last insert at 5 shows.
TEST(GrowArray, InsertSlotShiftsLaterItemsUp) {
    GrowArrayOf<int> a;
    for (int i : {1, 2, 4}) a.Append(i);
    *a.InsertSlot(2) = 3;
    *a.InsertSlot(0) = 0;
    *a.InsertSlot(5) = 5;
    EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The result is true only if another item moved into the hole, so a caller that tracks positions
// knows to update that item's index. False covers both the removed last item and an index out of
// range. The order is not kept: removing index 0 of 10, 20, 30 leaves 30, 20.
TEST(GrowArray, RemoveSwapLastMovesTheLastItemUnlessItIsTheOne) {
    GrowArrayOf<int> a;
    for (int i : {10, 20, 30, 40}) a.Append(i);
    EXPECT_FALSE(a.RemoveSwapLast(3));
    EXPECT_EQ(Items(a), (std::vector<int>{10, 20, 30}));
    EXPECT_TRUE(a.RemoveSwapLast(0));
    EXPECT_EQ(Items(a), (std::vector<int>{30, 20}));
    EXPECT_FALSE(a.RemoveSwapLast(5));  // out of range: nothing happens
    EXPECT_EQ(a.size(), 2u);
}

TEST(GrowArray, EraseRangeMovesLaterItemsDown) {
    struct Case {
        uint64_t index, n;
        std::vector<int> expected;
    } cases[] = {
        {1, 2, {0, 3, 4}},
        {0, 0, {0, 1, 2, 3, 4}},
        {3, 10, {0, 1, 2}},  // clipped at the end
        {5, 1, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        GrowArrayOf<int> a;
        for (int i = 0; i < 5; ++i) a.Append(i);
        a.EraseRange(c.index, c.n);
        EXPECT_EQ(Items(a), c.expected) << c.index << "," << c.n;
    }
}

// Reserve sets the capacity in both directions, with 16 as the least non-zero value. Twenty items
// grow the array to 32, Reserve(100) gives exactly 100, and Reserve(17) drops the items 17, 18 and
// 19.
TEST(GrowArray, ReserveSetsCapacityAndZeroReleases) {
    GrowArrayOf<int> a;
    a.Reserve(5);
    EXPECT_EQ(a.capacity, 16u);
    for (int i = 0; i < 20; ++i) a.Append(i);
    a.Reserve(100);
    EXPECT_EQ(a.capacity, 100u);
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a[19], 19);
    a.Reserve(17);  // shrinking below the count keeps the first items
    EXPECT_EQ(a.capacity, 17u);
    EXPECT_EQ(a.size(), 17u);
    EXPECT_EQ(a[16], 16);
    a.Reserve(0);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.size(), 0u);
}

// Unlike Reserve, a request below the present capacity is ignored: after 50, asking for 20 leaves
// 50.
TEST(GrowArray, EnsureCapacityNeverShrinks) {
    GrowArrayOf<int> a;
    a.EnsureCapacity(3);
    EXPECT_EQ(a.capacity, 16u);
    a.EnsureCapacity(50);
    EXPECT_EQ(a.capacity, 50u);
    a.EnsureCapacity(20);
    EXPECT_EQ(a.capacity, 50u);
}

TEST(GrowArray, CopyFromCopiesItemsAndCapacity) {
    GrowArrayOf<int> a, b;
    for (int i = 0; i < 5; ++i) a.Append(i);
    a.Reserve(40);
    // The old item 99 must vanish, as the copy replaces the content instead of adding to it.
    b.Append(99);
    b.CopyFrom(a);
    EXPECT_EQ(b.capacity, 40u);
    EXPECT_EQ(Items(b), Items(a));
    EXPECT_NE(b.data(), a.data());

    b.CopyFrom(b);  // same record: unchanged
    EXPECT_EQ(Items(b), Items(a));

    GrowArrayOf<int> empty;
    b.CopyFrom(empty);
    EXPECT_EQ(b.items, nullptr);
    EXPECT_EQ(b.size(), 0u);
}

TEST(GrowArray, AttachedBufferIsCopiedOnGrowthAndNeverReleased) {
    int stackBuf[4] = {1, 2, 3, 4};
    {
        GrowArrayOf<int> a;
        // Attach sets count and capacity both to 4, so the very next append has to grow.
        a.Attach(stackBuf, 4);
        EXPECT_EQ(a.capacity, 4u);
        EXPECT_EQ(a.size(), 4u);
        a.Append(5);  // full: growth must copy, not realloc the caller's buffer
        EXPECT_NE(a.data(), stackBuf);
        EXPECT_EQ(a.borrowed, 0);
        EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 4, 5}));
        // This write must land in the array's own block; stackBuf[0] is checked below to be still
        // 1.
        a[0] = 100;
        for (int i = 0; i < 100; ++i) a.Append(i);  // later growths resize the own block
        EXPECT_EQ(a.size(), 105u);
    }  // destruction frees the own block, not the stack buffer (ASan would object)
    EXPECT_EQ(stackBuf[0], 1);

    GrowArrayOf<int> b;
    b.Attach(stackBuf, 4);
    b.Free();  // borrowed storage is left to its owner
    EXPECT_EQ(b.items, nullptr);
    EXPECT_EQ(stackBuf[3], 4);
}

// After Detach the caller owns the block and must release it with std::free. The array is reset to
// null and zero, so its destructor has nothing left to release.
TEST(GrowArray, DetachHandsOverStorage) {
    GrowArrayOf<int> a;
    for (int i = 0; i < 3; ++i) a.Append(i);
    uint64_t n = 0;
    int* p = a.Detach(&n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(p[2], 2);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity, 0u);
    std::free(p);
}

TEST(GrowArray, FreeTwiceIsHarmless) {
    GrowArrayOf<int> a;
    a.Append(1);
    a.Free();
    EXPECT_EQ(a.items, nullptr);
    a.Free();
    a.Append(2);  // usable again
    EXPECT_EQ(a[0], 2);
}

// FindIf returns the index of the first item the predicate accepts, or -1. The limit travels
// through the untyped context pointer: with 6, item 5 fails and 8 at index 1 passes; with 20 none
// does.
TEST(GrowArray, FindIfAndSwap) {
    GrowArrayOf<int> a, b;
    for (int i : {5, 8, 13}) a.Append(i);
    auto over = [](void* ctx, const void* item) { return *static_cast<const int*>(item) > *static_cast<int*>(ctx); };
    int limit = 6;
    EXPECT_EQ(a.FindIf(&limit, over), 1);
    limit = 20;
    EXPECT_EQ(a.FindIf(&limit, over), -1);
    b.Append(1);
    a.Swap(b);
    EXPECT_EQ(Items(a), (std::vector<int>{1}));
    EXPECT_EQ(Items(b), (std::vector<int>{5, 8, 13}));
}

TEST(GrowArrayOffset, PushFrontOnEmptyArrayLandsInTheMiddle) {
    GrowArrayOf<int> a;
    a.Reserve(16);
    uint64_t front = 0;
    int* p = a.PushFrontOffset(&front);
    // Slot 7 of 16 leaves 7 free slots before the item and 8 after it, so pushes at either end
    // find room.
    EXPECT_EQ(p, a.data() + 7);
    EXPECT_EQ(front, 7u);
    EXPECT_EQ(a.size(), 1u);
}

// The items fill slots 0 to 14, so there is no room in front. They must move up by exactly one
// into slot 15; a larger shift would write past the end.
TEST(GrowArrayOffset, PushFrontWithOneFreeSlotStaysInBounds) {
    GrowArrayOf<int> a;
    for (int i = 1; i <= 15; ++i) a.Append(i);  // capacity 16, one slot free at the end
    uint64_t front = 0;
    *a.PushFrontOffset(&front) = 0;
    ASSERT_EQ(a.capacity, 16u);
    EXPECT_EQ(front, 0u);
    std::vector<int> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(Items(a, front), expected);
}

// Replays 500 random pushes on the array and on a plain vector that serves as the model. The fixed
// seed keeps the sequence the same on each run.
TEST(GrowArrayOffset, MixedPushesKeepOrderAcrossGrowth) {
    GrowArrayOf<int> a;
    uint64_t front = 0;
    std::vector<int> model;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        if (rng() & 1) {
            *a.PushBackOffset(&front) = i;
            model.push_back(i);
        } else {
            *a.PushFrontOffset(&front) = i;
            model.insert(model.begin(), i);
        }
        // Holds after each push: the used range, from front over size() items, ends within the
        // storage.
        ASSERT_LE(front + a.size(), a.capacity);
    }
    EXPECT_EQ(Items(a, front), model);

    a.Recentre(&front);
    EXPECT_EQ(front, (a.capacity - a.size()) / 2);
    EXPECT_EQ(Items(a, front), model);

    a.ShrinkOffset(&front);
    EXPECT_EQ(front, 0u);
    EXPECT_EQ(a.capacity, a.size());
    EXPECT_EQ(Items(a), model);
}

// Six items from front 10 fill slots 10 to 15, so the seventh has no room behind. Instead of
// growing, the items slide down to the middle: (16 - 6) / 2 = 5.
TEST(GrowArrayOffset, PushBackSlidesItemsIntoTheFreeFront) {
    GrowArrayOf<int> a;
    a.Reserve(16);
    uint64_t front = 10;
    for (int i = 0; i < 6; ++i) *a.PushBackOffset(&front) = i;  // items end at the capacity
    EXPECT_EQ(front, 10u);
    *a.PushBackOffset(&front) = 6;
    EXPECT_EQ(front, 5u);
    EXPECT_EQ(a.capacity, 16u);
    EXPECT_EQ(Items(a, front), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(GrowArrayOffset, ShrinkEmptyReleases) {
    GrowArrayOf<int> a;
    a.Reserve(16);
    uint64_t front = 3;
    a.ShrinkOffset(&front);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(front, 0u);
}

// CStr puts the zero byte behind the last character without raising count, so the next append
// overwrites it. Appending a null string adds nothing.
TEST(StringBuffer, CStrTerminatesWithoutCounting) {
    StringBuffer b;
    b.AppendCString("ab");
    b.AppendChar('c');
    const char* s = b.CStr();
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(b.count, 3u);
    b.AppendBytes("de", 2);
    EXPECT_STREQ(b.CStr(), "abcde");
    b.AppendCString(nullptr);
    EXPECT_EQ(b.count, 5u);
}

// In this dialect %Ld takes a 64-bit integer, whereas standard printf uses L for long double.
// Longer output is cut: 40000 characters leave 32767.
TEST(StringBuffer, AppendFormatUsesTheDialectAndStopsAt32767) {
    StringBuffer b;
    b.AppendFormat("%d-%Ld-%s", -5, static_cast<int64_t>(1) << 40, "x");
    EXPECT_STREQ(b.CStr(), "-5-1099511627776-x");

    StringBuffer big;
    const std::string longText(40000, 'y');
    big.AppendFormat("%s", longText.c_str());
    EXPECT_EQ(big.count, 32767u);
}

int CompareInt(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // Yields -1, 0 or 1 by comparing; x - y could overflow for ints far apart.
    return (x > y) - (x < y);
}

TEST(QuickSort, SortsLikeTheStandardSort) {
    std::mt19937 rng(42);
    const uint64_t sizes[] = {0, 1, 2, 5, 6, 7, 8, 31, 100, 1000, 5000};
    for (uint64_t n : sizes) {
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<int> v(n);
            for (uint64_t i = 0; i < n; ++i) {
                switch (pattern) {
                    case 0: v[i] = static_cast<int>(rng() % 1000000); break;
                    case 1: v[i] = static_cast<int>(i); break;                 // sorted
                    case 2: v[i] = static_cast<int>(n - i); break;             // reversed
                    case 3: v[i] = 7; break;                                   // all equal
                    default: v[i] = static_cast<int>(rng() % 3); break;        // few distinct
                }
            }
            std::vector<int> expected = v;
            std::sort(expected.begin(), expected.end());
            QuickSort(v.data(), n, sizeof(int), CompareInt);
            EXPECT_EQ(v, expected) << "n=" << n << " pattern=" << pattern;
        }
    }
}

// With a 4-byte int an item takes 304 bytes. The payload is derived from the key, so an item whose
// parts got separated can be noticed.
struct Wide {
    int key;
    char payload[300];  // larger than the sort's stack pivot buffer
};

// Key 27 gives the letter 'b', since 27 % 26 = 1. Checking the last payload byte shows that the
// tail moved along with the key. Items with equal keys may end in either order.
TEST(QuickSort, SortsLargeItemsWithTheirPayload) {
    std::vector<Wide> v(200);
    std::mt19937 rng(3);
    for (auto& w : v) {
        w.key = static_cast<int>(rng() % 50);
        std::memset(w.payload, static_cast<char>('a' + w.key % 26), sizeof w.payload);
    }
    QuickSort(v.data(), v.size(), sizeof(Wide), [](const void* a, const void* b) {
        return CompareInt(&static_cast<const Wide*>(a)->key, &static_cast<const Wide*>(b)->key);
    });
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) {
            EXPECT_LE(v[i - 1].key, v[i].key);
        }
        EXPECT_EQ(v[i].payload[299], static_cast<char>('a' + v[i].key % 26));
    }
}

// A missing key gives the bitwise complement of its insertion point, which is negative even for
// point 0: key 0 gives ~0 = -1, key 5 gives ~2 = -3. A plain minus could not tell "insert at 0"
// from "found at 0". Applying ~ again gives the point back.
TEST(BinarySearch, FindsOrGivesTheComplementOfTheInsertionPoint) {
    const int items[] = {1, 3, 7};
    struct Case {
        int key;
        int64_t expected;
    } cases[] = {{5, ~int64_t{2}}, {1, 0}, {3, 1}, {7, 2}, {0, ~int64_t{0}}, {8, ~int64_t{3}}};
    for (const Case& c : cases) {
        EXPECT_EQ(BinarySearch(items, 3, sizeof(int), &c.key, CompareInt), c.expected) << c.key;
    }
    const int key = 4;
    EXPECT_EQ(BinarySearch(items, 0, sizeof(int), &key, CompareInt), ~int64_t{0});
}

// A search that stopped at the first match could return the middle index 2; the result must be 1,
// the start of the run.
TEST(BinarySearch, ReturnsTheFirstOfEqualItems) {
    const int items[] = {1, 2, 2, 2, 3};
    const int key = 2;
    EXPECT_EQ(BinarySearch(items, 5, sizeof(int), &key, CompareInt), 1);
}

TEST(BlockPool, ReusesFreedBlocksAndTakesNewChunksWhenEmpty) {
    BlockPool pool(3, 4);  // rounded up to hold the free-list pointer
    EXPECT_GE(pool.blockSize, sizeof(void*));
    std::set<void*> seen;
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) {  // spans three chunks
        void* b = pool.Alloc();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(void*), 0u);
        // Fills the whole block, so blocks that overlapped each other or the pool's free list
        // would upset the allocations that follow.
        std::memset(b, 0xAB, pool.blockSize);
        EXPECT_TRUE(seen.insert(b).second);
        blocks.push_back(b);
    }
    pool.Free(blocks[3]);
    pool.Free(blocks[7]);
    EXPECT_EQ(pool.Alloc(), blocks[7]);  // last freed, first reused
    EXPECT_EQ(pool.Alloc(), blocks[3]);
}

}  // namespace
