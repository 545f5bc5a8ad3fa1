/*
 * Checks the life of arena memory, from the budget charge to the last released reference.
 * ArenaCursor carves pieces out of blocks kept in a MemArenaList, and creating a block charges its
 * budget and that budget's parents. Each piece comes back as an Arena::Ptr that holds one
 * reference, and a block can be reused or destroyed once its count is zero. Counts are exact only
 * after FlushBatch, so the cursor tests call it before reading refs. The allocator, the loan
 * handler, the low-memory hook and the cached clock are shared by the process, so tests that
 * change them put them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/memory/MemArena.h"

using Memory::Arena;
using Memory::ArenaBudget;
using Memory::ArenaCursor;
using Memory::ArenaSpan;

namespace {

// The standard block size given to the cursors; a larger request gets an arena of its own.
constexpr uint64_t kBlock = 4096;

// Counts the blocks it hands out, to see which arenas were given back.
class CountingAlloc : public Memory::ArenaMemAlloc {
public:
    void* Alloc(size_t size) override {
        void* p = std::malloc(size);
        live[p] = size;
        ++allocs;
        return p;
    }
    // An unknown address or a size other than the one given to Alloc counts as a mismatch. The
    // block is released either way, so a mismatch shows up in the counter and not as a leak.
    void Free(void* p, size_t size) override {
        auto it = live.find(p);
        if (it == live.end() || it->second != size) ++mismatches;
        if (it != live.end()) live.erase(it);
        ++frees;
        std::free(p);
    }
    // Blocks handed out and not yet returned, by address, with the size that Free must be given.
    std::map<void*, size_t> live;
    int allocs = 0;
    int frees = 0;
    int mismatches = 0;
};

// Installs an allocator for the test and restores the default afterwards.
class ScopedAllocator {
public:
    explicit ScopedAllocator(Memory::ArenaMemAlloc* alloc) { Memory::SetArenaAllocator(alloc); }
    ~ScopedAllocator() { Memory::SetArenaAllocator(nullptr); }
};

// Takes no reference, so something else must keep the arena alive while the result is used.
Arena* ArenaOf(const Arena::Ptr& p) { return p.arena(); }

// The empty word has its top bit set, so emptiness is not the same as an all-zero word. Reset on
// an empty pointer must leave that word unchanged.
TEST(ArenaPtr, EmptyPointerHasTheEmptyWord) {
    Arena::Ptr p;
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.tagword(), 0x8000000000000000ull);
    EXPECT_EQ(p.get(), nullptr);
    p.Reset();
    EXPECT_EQ(p.tagword(), 0x8000000000000000ull);
}

TEST(ArenaPtr, MoveLeavesSourceEmptyAndReleasesOnce) {
    Arena* arena = Arena::Create("test", nullptr, 64);
    ASSERT_NE(arena, nullptr);
    // ArenaRef takes over a reference that is already counted and adds none, so the count is set
    // to 1 by hand first.
    arena->refs.store(1);
    Arena::Ptr a = Arena::Ptr::ArenaRef(arena, arena->data + 8);
    EXPECT_EQ(a.tag(), Arena::Ptr::kArenaRef);
    EXPECT_EQ(ArenaOf(a), arena);
    Arena::Ptr b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.get(), arena->data + 8);
    Arena::Ptr c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(arena->refs.load(), 1u);
    c.Reset();
    EXPECT_EQ(arena->refs.load(), 0u);
    // The pointer is empty by now, so a second Reset must not subtract again.
    c.Reset();
    EXPECT_EQ(arena->refs.load(), 0u);
    Arena::Destroy(arena);
}

TEST(ArenaPtr, ShareAddsAReferenceOnlyForArenaPieces) {
    Arena* arena = Arena::Create("test", nullptr, 64);
    arena->refs.store(1);
    Arena::Ptr a = Arena::Ptr::ArenaRef(arena, arena->data);
    {
        Arena::Ptr shared = a.Share();
        EXPECT_EQ(shared.get(), a.get());
        EXPECT_EQ(arena->refs.load(), 2u);
    }
    EXPECT_EQ(arena->refs.load(), 1u);
    void* block = std::malloc(16);
    Arena::Ptr heap = Arena::Ptr::Heap(block, 16);
    EXPECT_EQ(heap.tag(), Arena::Ptr::kHeap);
    EXPECT_EQ(heap.payload(), 16u);
    // A heap block has no reference count, so it cannot have two owners: Share returns an empty
    // pointer instead.
    EXPECT_TRUE(heap.Share().empty());
    // Must come before Destroy: an arena that is still referenced stops the process there, and a
    // would later release into freed memory.
    a.Reset();
    Arena::Destroy(arena);
}

// The loan handler gets no context argument, so it leaves what it received in these globals for
// the test to read.
uint8_t* g_returnedAddress = nullptr;
uint32_t g_returnedOffset = 0;
uint32_t g_returnedSlot = 0;
int g_returns = 0;

void RecordLoanReturn(uint8_t* address, uint32_t offset, uint32_t slot) {
    g_returnedAddress = address;
    g_returnedOffset = offset;
    g_returnedSlot = slot;
    ++g_returns;
}

TEST(ArenaPtr, LoanReleaseGoesToTheBufferPoolWithOffsetAndSlot) {
    Memory::SetLoanReturnHandler(&RecordLoanReturn);
    uint8_t buffer[64];
    g_returns = 0;
    {
        // The span's data starts at buffer + 10 but the loan at buffer + 8. The handler must get
        // the loan's address, not the span's.
        ArenaSpan span(buffer + 10, 20, Arena::Ptr::Loan(buffer + 8, 0x12345, 7));
        EXPECT_EQ(span.owner.tag(), Arena::Ptr::kLoan);
        EXPECT_EQ(span.owner.payload() >> 32, 0x12345u);
        // Returns the loan at once and empties the owner, so the span's destructor at the end of
        // the scope must not return it again; g_returns stays 1.
        span.ReturnToOwner();
        EXPECT_TRUE(span.owner.empty());
    }
    EXPECT_EQ(g_returns, 1);
    EXPECT_EQ(g_returnedAddress, buffer + 8);
    EXPECT_EQ(g_returnedOffset, 0x12345u);
    EXPECT_EQ(g_returnedSlot, 7u);
    Memory::SetLoanReturnHandler(nullptr);
}

TEST(ArenaTest, BlockHoldsHeaderThenAlignedDataAndReturnsToItsAllocator) {
    CountingAlloc counting;
    Arena* arena = nullptr;
    {
        ScopedAllocator scoped(&counting);
        // The counting allocator is installed only while the arena is created. Destroy runs after
        // the scope has ended, so the arena itself must remember where its block came from.
        arena = Arena::Create("test", nullptr, 1000);
    }
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena->data) % 16, 0u);
    EXPECT_GE(arena->data, reinterpret_cast<uint8_t*>(arena) + sizeof(Arena));
    EXPECT_LE(arena->data + arena->size, arena->base + 1000 + Memory::kArenaOverhead);
    EXPECT_EQ(arena->size, 1000u);
    EXPECT_EQ(arena->trimmable, 1);
    EXPECT_EQ(counting.live.begin()->second, 1000 + Memory::kArenaOverhead);
    // The process allocator changed back meanwhile: the block still goes home.
    Arena::Destroy(arena);
    EXPECT_EQ(counting.frees, 1);
    EXPECT_EQ(counting.mismatches, 0);
    EXPECT_TRUE(counting.live.empty());
}

// One charge counts at both levels: the 500 bytes plus kArenaOverhead appear in the child and in
// the root, and Destroy takes them off both.
TEST(ArenaBudgetTest, ChargesWholeChainAndDestroyGivesItBack) {
    ArenaBudget root(1 << 20, nullptr);
    ArenaBudget child(1 << 20, &root);
    Arena* arena = Arena::Create("test", &child, 500);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(child.used.load(), 500 + Memory::kArenaOverhead);
    EXPECT_EQ(root.used.load(), 500 + Memory::kArenaOverhead);
    Arena::Destroy(arena);
    EXPECT_EQ(child.used.load(), 0u);
    EXPECT_EQ(root.used.load(), 0u);
}

struct RefusalCase {
    const char* what;
    uint64_t rootLimit;
    uint64_t childLimit;
    uint64_t childMaxSingle;
};

// Each case makes another limit refuse the 1000 bytes. Whichever level says no, both counters must
// be back at 0, so a charge already made at one level has to be undone.
TEST(ArenaBudgetTest, RefusalLeavesNothingCharged) {
    const RefusalCase cases[] = {
        {"child's single limit", 1 << 20, 1 << 20, 100},
        {"child's total limit", 1 << 20, 200, ArenaBudget::kNoSingleLimit},
        {"root's total limit", 200, 1 << 20, ArenaBudget::kNoSingleLimit},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        ArenaBudget root(c.rootLimit, nullptr);
        ArenaBudget child(c.childLimit, c.childMaxSingle, &root);
        EXPECT_EQ(Arena::Create("test", &child, 1000), nullptr);
        EXPECT_EQ(child.used.load(), 0u);
        EXPECT_EQ(root.used.load(), 0u);
        // What is already charged stays charged.
        Arena* small = Arena::Create("test", &child, 10);
        // Null is accepted here, because whether 10 bytes plus the overhead fit under a limit of
        // 100 or 200 depends on kArenaOverhead.
        if (small != nullptr) {
            EXPECT_EQ(root.used.load(), 10 + Memory::kArenaOverhead);
            Arena::Destroy(small);
        }
    }
}

// Reads the log lines added since the last read and keeps the memory messages. Calling it and
// ignoring the result discards older lines, which the test below uses to start clean.
std::vector<std::string> TakeMemLines() {
    std::vector<std::string> lines;
    ReadNewLogLines(
        [](void* ctx, const char* line) {
            if (line != nullptr && std::strstr(line, "MEM: ") != nullptr) {
                // Skips the 26 characters in front of the message text, so the results start with
                // "MEM: " and can be compared whole.
                static_cast<std::vector<std::string>*>(ctx)->push_back(line + 26);
            }
        },
        &lines);
    return lines;
}

// Relative to base, the refusal at 6 is reported with count 1. Those at 9 and 11 are only counted,
// as exactly five seconds after a message is still too early. The one at 12 reports 3: itself and
// the two silent ones. The callback runs together with the message, hence twice.
TEST(ArenaBudgetTest, LowMemoryMessageAtMostOncePerFiveSecondsWithCount) {
    CreateDebugOptions();
    GetDebugOptions()->logMask.store(0x80000000u);
    const int64_t saved = CachedSteadyClock.load();
    int callbacks = 0;
    Memory::OnLowMemory = [&callbacks] { ++callbacks; };
    ArenaBudget tight(10, nullptr);
    TakeMemLines();
    // Far past any earlier message of this process; the first refusal there
    // reports whatever earlier tests left uncounted.
    const int64_t base = saved + 1000000;
    CachedSteadyClock.store(base);
    EXPECT_EQ(Arena::Create("test", &tight, 100), nullptr);
    TakeMemLines();
    callbacks = 0;
    CachedSteadyClock.store(base + 6);
    EXPECT_EQ(Arena::Create("test", &tight, 100), nullptr);
    CachedSteadyClock.store(base + 9);
    EXPECT_EQ(Arena::Create("test", &tight, 100), nullptr);
    CachedSteadyClock.store(base + 11);
    EXPECT_EQ(Arena::Create("test", &tight, 100), nullptr);
    std::vector<std::string> first = TakeMemLines();
    CachedSteadyClock.store(base + 12);
    EXPECT_EQ(Arena::Create("test", &tight, 100), nullptr);
    std::vector<std::string> second = TakeMemLines();
    // The hook refers to a local variable of this test, so it must not stay installed after the
    // return.
    Memory::OnLowMemory = nullptr;
    CachedSteadyClock.store(saved);
    EXPECT_THAT(first, ::testing::ElementsAre("MEM: Low memory, alloc returns null, count=1"));
    EXPECT_THAT(second, ::testing::ElementsAre("MEM: Low memory, alloc returns null, count=3"));
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(tight.used.load(), 0u);
}

// Arenas are kept by rising size, and one of equal size goes behind those already there. FindFree
// scans from the largest down: for 150 bytes it offers big2, then big, then middle as the larger
// ones become busy. 301 fits none.
TEST(MemArenaListTest, AddKeepsSizeOrderAndFindFreeScansFromTheEnd) {
    MemArenaList list("test", nullptr);
    Arena* big = list.Add(300);
    Arena* small = list.Add(100);
    Arena* middle = list.Add(200);
    Arena* big2 = list.Add(300);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.at(0), small);
    EXPECT_EQ(list.at(1), middle);
    EXPECT_EQ(list.at(2), big);
    EXPECT_EQ(list.at(3), big2);
    EXPECT_EQ(list.FindFree(150), big2);
    big2->refs.store(1);
    EXPECT_EQ(list.FindFree(150), big);
    big->refs.store(1);
    EXPECT_EQ(list.FindFree(150), middle);
    EXPECT_EQ(list.FindFree(301), nullptr);
    EXPECT_EQ(list.BusyCount(), 2u);
    // The counts were set by hand, so they are cleared by hand; otherwise the list would hold
    // arenas that look leaked.
    big->refs.store(0);
    big2->refs.store(0);
}

// Five arenas are asked for but the budget covers exactly three, so the constructor settles for
// those it got.
TEST(MemArenaListTest, PreallocatedArenasAreNotTrimmableAndBudgetBounded) {
    ArenaBudget budget(3 * (100 + Memory::kArenaOverhead), nullptr);
    MemArenaList list("test", &budget, 5, 100);
    EXPECT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list.at(i)->trimmable, 0);
    list.Clear();
    EXPECT_EQ(budget.used.load(), 0u);
}

// The argument is the number of free arenas to keep. Of the free ones, 10 and 30, the larger
// stays; the default argument keeps none. Referenced arenas stay in both calls and do not count
// towards the number.
TEST(MemArenaListTest, ReleaseFreeKeepsReferencedArenasInOrder) {
    MemArenaList list("test", nullptr);
    Arena* a = list.Add(10);
    Arena* b = list.Add(20);
    Arena* c = list.Add(30);
    Arena* d = list.Add(40);
    b->refs.store(1);
    d->refs.store(2);
    list.ReleaseFree(1);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.at(0), b);
    EXPECT_EQ(list.at(1), c);
    EXPECT_EQ(list.at(2), d);
    (void)a;
    list.ReleaseFree();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(0), b);
    EXPECT_EQ(list.at(1), d);
    b->refs.store(0);
    d->refs.store(0);
}

// Clear first destroys the arenas at zero, here 10 and 30, and only then throws. The held one
// stays in the list, so Clear can be called again once its reference is gone.
TEST(MemArenaListTest, ClearThrowsOnLeakAfterDestroyingFreeArenas) {
    MemArenaList list("test", nullptr);
    list.Add(10);
    Arena* held = list.Add(20);
    list.Add(30);
    held->refs.store(1);
    EXPECT_THROW(
        {
            try {
                list.Clear();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "assert: data leak in arena");
                // Thrown again so that the surrounding EXPECT_THROW sees the exception too.
                throw;
            }
        },
        std::runtime_error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0), held);
    held->refs.store(0);
    list.Clear();
    EXPECT_TRUE(list.empty());
}

TEST(MemArenaListTest, MoveTakesArenasAndForgetLeavesThemAlone) {
    // Declared before the lists and so destroyed after them, since their arenas return their
    // blocks to it.
    CountingAlloc counting;
    ScopedAllocator scoped(&counting);
    MemArenaList source("test", nullptr);
    source.Add(10);
    source.Add(20);
    MemArenaList target(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(target.size(), 2u);
    Arena* kept = target.at(0);
    target.Forget();
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(counting.frees, 0);
    // Forgotten arenas belong to whoever kept their pointers.
    Arena::Destroy(kept);
    EXPECT_EQ(counting.frees, 1);
    // Walks over a copy of the map, because Free erases from live and would invalidate the loop's
    // iterator.
    for (auto& [block, size] : std::map<void*, size_t>(counting.live)) counting.Free(block, size);
}

TEST(ArenaDeathTest, DestroyingReferencedArenaStopsTheProcess) {
    // In this style the child process runs the test afresh, so the statement sets up its own
    // options and log. The log goes to stderr because that is where EXPECT_DEATH looks for the
    // text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            Arena* arena = Arena::Create("test", nullptr, 10);
            arena->refs.store(1);
            Arena::Destroy(arena);
        },
        "assert failed sync/util/MemArena:43");
}

// The batched release works on reference counts, which a heap block lacks, so a span with a heap
// owner is a fatal error and not a case to skip.
TEST(ArenaDeathTest, BatchReleaseOfHeapSpanStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            StartLogToStderr();
            void* block = std::malloc(8);
            ArenaSpan span(static_cast<uint8_t*>(block), 8, Arena::Ptr::Heap(block, 8));
            Memory::ReleaseSpansBatched(&span, 1);
        },
        "assert failed sync/util/MemArena:140");
}

TEST(ArenaCursorTest, SmallPiecesShareOneBlockWithoutTouchingTheList) {
    ArenaCursor cursor("test", nullptr, kBlock);
    Arena::Ptr first = cursor.Allocate(100);
    ASSERT_FALSE(first.empty());
    Arena* block = ArenaOf(first);
    EXPECT_EQ(block->size, kBlock);
    EXPECT_EQ(first.get(), block->data);
    std::vector<Arena::Ptr> pieces;
    for (int i = 0; i < 10; ++i) {
        pieces.push_back(cursor.Allocate(100));
        EXPECT_EQ(ArenaOf(pieces.back()), block);
        // Pieces lie back to back without padding: the first is at offset 0, the next at 100, then
        // 200.
        EXPECT_EQ(pieces.back().get(), block->data + 100 * (i + 1));
    }
    EXPECT_EQ(cursor.blocks().size(), 1u);
    // The cursor settles its references in batches, so refs is not exact before this call.
    cursor.FlushBatch();
    // Eleven pieces plus the cursor's own hold.
    EXPECT_EQ(block->refs.load(), 12u);
    pieces.clear();
    first.Reset();
    EXPECT_EQ(block->refs.load(), 1u);
}

// The limit is inclusive: 4096 bytes fill a standard block to the end, while one byte more takes
// the dedicated path of the next test.
TEST(ArenaCursorTest, ExactBlockSizeIsCarvedFromAStandardBlock) {
    ArenaCursor cursor("test", nullptr, kBlock);
    Arena::Ptr p = cursor.Allocate(kBlock);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(ArenaOf(p)->size, kBlock);
    EXPECT_EQ(cursor.current(), ArenaOf(p));
    EXPECT_EQ(cursor.used(), kBlock);
}

TEST(ArenaCursorTest, LargeRequestGetsDedicatedArenaThatIsReusedOnceFree) {
    ArenaCursor cursor("test", nullptr, kBlock);
    Arena::Ptr small = cursor.Allocate(10);
    Arena::Ptr large = cursor.Allocate(kBlock + 1);
    ASSERT_FALSE(large.empty());
    Arena* dedicated = ArenaOf(large);
    EXPECT_EQ(dedicated->size, kBlock + 1);
    EXPECT_EQ(large.get(), dedicated->data);
    EXPECT_EQ(cursor.current(), nullptr);
    // Just the piece holds the dedicated arena; the cursor has not made it its current block.
    EXPECT_EQ(dedicated->refs.load(), 1u);
    large.Reset();
    // The freed dedicated arena serves the next request that fits.
    Arena::Ptr next = cursor.Allocate(kBlock + 1);
    EXPECT_EQ(ArenaOf(next), dedicated);
    // This time the arena was found in the list, so it becomes the current block. The list still
    // has two arenas: this one and the first block, which small keeps busy.
    EXPECT_EQ(cursor.current(), dedicated);
    EXPECT_EQ(cursor.blocks().size(), 2u);
}

TEST(ArenaCursorTest, ReleasedNonCurrentBlockIsReusedFromTheStart) {
    ArenaCursor cursor("test", nullptr, kBlock);
    Arena::Ptr a = cursor.Allocate(kBlock - 100);
    Arena* first = ArenaOf(a);
    Arena::Ptr b = cursor.Allocate(200);  // does not fit: a second block
    Arena* second = ArenaOf(b);
    EXPECT_NE(first, second);
    cursor.FlushBatch();
    a.Reset();
    EXPECT_EQ(first->refs.load(), 0u);
    EXPECT_EQ(cursor.blocks().FindFree(1), first);
    // The second block has 4096 - 200 = 3896 bytes left and 3946 are needed. The first block is
    // free again, so it is taken from offset 0 and no third one is created.
    Arena::Ptr c = cursor.Allocate(kBlock - 150);  // does not fit the second block
    EXPECT_EQ(ArenaOf(c), first);
    EXPECT_EQ(c.get(), first->data);
}

TEST(ArenaCursorTest, BudgetRefusalGivesEmptyPointer) {
    ArenaBudget budget(kBlock / 2, nullptr);
    ArenaCursor cursor("test", &budget, kBlock);
    // Even 10 bytes need a whole block of 4096, which the budget of 2048 refuses.
    EXPECT_TRUE(cursor.Allocate(10).empty());
    EXPECT_EQ(budget.used.load(), 0u);
    EXPECT_TRUE(cursor.blocks().empty());
}

// The arguments are the piece's start, its old size and its new size. Shrinking the last piece
// from 1024 to 30 moves the fill mark to 1054, where the next piece starts. For a, b lies behind
// it, so the call is refused.
TEST(ArenaCursorTest, GiveBackShrinksOnlyTheLastPiece) {
    ArenaCursor cursor("test", nullptr, kBlock);
    Arena::Ptr a = cursor.Allocate(1024);
    Arena::Ptr b = cursor.Allocate(1024);
    EXPECT_FALSE(cursor.GiveBack(a.get(), 1024, 10));
    EXPECT_TRUE(cursor.GiveBack(b.get(), 1024, 30));
    EXPECT_EQ(cursor.used(), 1024u + 30u);
    Arena::Ptr c = cursor.Allocate(8);
    EXPECT_EQ(c.get(), b.get() + 30);
}

TEST(ReleaseSpansBatchedTest, OneSubtractionPerRunAndSpansEmptied) {
    ArenaCursor cursor("test", nullptr, kBlock);
    std::vector<ArenaSpan> spans;
    auto take = [&](uint64_t n) {
        Arena::Ptr p = cursor.Allocate(n);
        // Read before the move, which leaves p empty.
        uint8_t* data = p.get();
        spans.emplace_back(data, n, std::move(p));
    };
    take(100);
    take(100);
    // 200 bytes are used, so 3896 remain and 3946 do not fit. The pieces of 10 and 20 then follow
    // in the second block, giving it three references and the first block two.
    take(kBlock - 150);  // second block
    take(10);
    spans.emplace_back();  // an empty span is skipped
    take(20);
    cursor.FlushBatch();
    Arena* first = spans[0].owner.arena();
    Arena* second = spans[2].owner.arena();
    ASSERT_NE(first, second);
    // Gives up the cursor's own hold on the second block, which would otherwise keep its count
    // from reaching 0.
    cursor.DropCurrent();
    EXPECT_EQ(first->refs.load(), 2u);
    EXPECT_EQ(second->refs.load(), 3u);
    Memory::ReleaseSpansBatched(spans.data(), spans.size());
    EXPECT_EQ(first->refs.load(), 0u);
    EXPECT_EQ(second->refs.load(), 0u);
    // Emptied spans have nothing left to release when the vector is destroyed.
    for (const ArenaSpan& span : spans) {
        EXPECT_TRUE(span.empty());
        EXPECT_EQ(span.data, nullptr);
    }
}

}  // namespace
