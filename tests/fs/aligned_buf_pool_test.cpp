/*
 * Checks a process-wide pool of page-aligned buffers: where blocks come from, how they are
 * counted, cached, reused and trimmed, and how parts of them are lent to the network. A buffer
 * starts with one reference, and each loan adds another. When the last one goes, a heap block is
 * freed and a mapped one moves to the cache if the limits allow. Cached blocks still count as live
 * bytes, so the fixture drains the cache before it compares totals. Limit, cache and trim schedule
 * are shared by the tests, so the fixture also resets the limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fs/MappedBlockChunks.h"
#include "fs/SyncTypes.h"
#include "util/memory/MemArena.h"

namespace {

constexpr uint64_t kPage = 4096;
// The header lies directly in front of the data, so each block has to include it.
constexpr uint64_t kHeader = sizeof(AlignedBufWithStorage);

// The expected block size: the request rounded up to whole pages, one spare page for alignment,
// and the header. For 140000 bytes that is 143360 + 4096 + kHeader.
uint64_t BlockFor(uint64_t size) { return (size + kPage - 1) / kPage * kPage + kPage + kHeader; }

void DrainCache() {
    // One Trim does not empty the cache, because the first calls free nothing and later ones only
    // a part; ten buffers take six calls.
    for (int i = 0; i < 8; ++i) AlignedBufPool::Trim();
}

// Records every sent report; onReport runs inside the report, on the
// releasing thread.
class RecordingListener : public PacketSentListener {
public:
    void OnPacketSentNT(uint64_t bytes) override {
        // The callback runs before the counters move, so it sees the pool as it is at the moment
        // of the report.
        if (onReport) onReport();
        sent.fetch_add(bytes);
        reports.fetch_add(1);
    }
    std::atomic<uint64_t> sent{0};
    std::atomic<int> reports{0};
    std::function<void()> onReport;
};

class AlignedBufPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the drain and the baseline, in case an earlier test left another limit or
        // cached blocks behind.
        AlignedBufPool::SetCacheLimit(AlignedBufPool::kDefaultCacheLimit);
        DrainCache();
        liveAtStart_ = AlignedBufPool::LiveBytes();
    }
    void TearDown() override {
        // Drained first, since a cached buffer would otherwise look like a leak.
        DrainCache();
        AlignedBufPool::SetCacheLimit(AlignedBufPool::kDefaultCacheLimit);
        EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_) << "a buffer leaked";
    }

    uint64_t liveAtStart_ = 0;
};

// heapBlock: 1 heap, 2 a slot of a shared mapping, 0 a mapping of its own.
struct SizeCase {
    uint64_t size;
    uint64_t rounded;
    uint8_t kind;
};

// The table walks both sides of each border: 131072 still comes from the heap and 131073 does not,
// and one byte above chunkLimit moves a request from a shared mapping to one of its own. Size 0
// also gets a valid block.
TEST_F(AlignedBufPoolTest, AllocatesAlignedBlocksFromHeapOrMapping) {
    const uint64_t chunkLimit = MappedBlockChunks::kMaxBlockSize - kPage;
    const SizeCase cases[] = {
        {0, 0, 1},           {1, 4096, 1},           {4096, 4096, 1},           {4097, 8192, 1},
        {131072, 131072, 1}, {131073, 135168, 2},    {1000000, 1003520, 2},     {chunkLimit, chunkLimit, 2},
        {chunkLimit + 1, chunkLimit + kPage, 0},     {5000000, 5001216, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t before = AlignedBufPool::LiveBytes();
        // Odd sizes ask for a pinned buffer, so both values of the flag are covered.
        AlignedBufWithStorage* buf = AlignedBufPool::Allocate(c.size, c.size % 2 == 1);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf->data()) % kPage, 0u);
        // With the data on a page border, the header ends right at that border.
        EXPECT_EQ(buf->data(), reinterpret_cast<uint8_t*>(buf) + kHeader);
        // The spare page is what makes alignment possible: the header may start up to kPage - 1
        // bytes into the block, and the data still ends inside it.
        EXPECT_EQ(buf->blockSize, c.rounded + kPage + kHeader);
        EXPECT_EQ(buf->heapBlock, c.kind);
        const bool heap = c.kind == 1;
        EXPECT_EQ(buf->pinned, c.size % 2 == 1 ? 1 : 0);
        EXPECT_EQ(buf->refs.load(), 1);
        // The whole data area lies inside the block.
        EXPECT_LE(buf->headerOffset + kHeader + c.rounded, buf->blockSize);
        EXPECT_LT(buf->headerOffset, kPage);
        std::memset(buf->data(), 0xA5, c.rounded);
        EXPECT_EQ(AlignedBufPool::LiveBytes(), before + buf->blockSize);

        AlignedBufPool::Release(buf);
        // Only mapped buffers are kept for reuse.
        EXPECT_EQ(AlignedBufPool::CachedCount(), heap ? 0u : 1u);
        EXPECT_EQ(AlignedBufPool::LiveBytes(), before + (heap ? 0 : BlockFor(c.size)));
        // Without this the next mapped case would find two buffers in the cache, or could be given
        // the old one.
        DrainCache();
    }
}

TEST_F(AlignedBufPoolTest, RefusesBlocksOf4GiBOrMore) {
    // The first size reaches exactly 4 GiB once page and header are added, the smallest that must
    // fail. The last would wrap around to a small number when rounded up, so it has to be refused
    // before that sum is trusted.
    const uint64_t sizes[] = {0xFFFFFFFFull - kPage - kHeader + 1, 0xFFFFFFFFull, 0x100000000ull, ~uint64_t(0)};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(AlignedBufPool::Allocate(size, false), nullptr);
    }
    EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_);
}

TEST_F(AlignedBufPoolTest, ReleaseCountsReferences) {
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(200000, false);
    ASSERT_NE(buf, nullptr);
    // A second owner, added by hand; the first Release then only lowers the count and caches
    // nothing.
    buf->refs.fetch_add(1);
    AlignedBufPool::Release(buf);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 0u);
    EXPECT_EQ(buf->refs.load(), 1);
    AlignedBufPool::Release(buf);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 1u);
    // Reading the buffer after its last release works here because a cached block stays mapped. A
    // heap block would be gone.
    EXPECT_EQ(AlignedBufPool::CachedBytes(), buf->blockSize);
    // A cached buffer keeps one reference.
    EXPECT_EQ(buf->refs.load(), 1);
}

TEST_F(AlignedBufPoolTest, ReusesCachedBlockBetweenHalfAndWholeSize) {
    AlignedBufWithStorage* cached = AlignedBufPool::Allocate(401408, false);
    ASSERT_NE(cached, nullptr);
    const uint64_t b = cached->blockSize;
    AlignedBufPool::Release(cached);
    ASSERT_EQ(AlignedBufPool::CachedCount(), 1u);

    // The smallest request whose block reaches b/2, and the page below it.
    uint64_t smallestHit = ((b / 2 > kPage + kHeader ? b / 2 - kPage - kHeader : 0) + kPage - 1) / kPage * kPage;
    // 401408 is 98 pages, so b is 99 pages plus the header and b/2 is 49.5 pages plus half of it.
    // Given a header smaller than a page, smallestHit is 49 pages (200704), whose block is 50
    // pages plus the header; 48 pages fall just short. The smaller size must still be above
    // kLargeSize, or it would miss for being a heap block and not for its size.
    ASSERT_GT(smallestHit - kPage, AlignedBufPool::kLargeSize);
    ASSERT_GE(BlockFor(smallestHit), b / 2);
    ASSERT_LT(BlockFor(smallestHit - kPage), b / 2);

    struct Case {
        uint64_t size;
        bool hit;
    } cases[] = {
        {smallestHit - kPage, false},
        {smallestHit, true},
        {401408, true},
        {401409, false},
    };
    // Each case needs the same single buffer in the cache at its start, so a hit puts it back and
    // a miss disposes of its own block. 401409 misses because it rounds up to one page more than
    // the cached block has.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t live = AlignedBufPool::LiveBytes();
        AlignedBufWithStorage* buf = AlignedBufPool::Allocate(c.size, true);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf == cached, c.hit);
        EXPECT_EQ(buf->pinned, 1);
        EXPECT_EQ(buf->refs.load(), 1);
        EXPECT_EQ(AlignedBufPool::CachedCount(), c.hit ? 0u : 1u);
        EXPECT_EQ(AlignedBufPool::CachedBytes(), c.hit ? 0u : b);
        // Reuse adds no live bytes, as the block was counted while it lay in the cache.
        EXPECT_EQ(AlignedBufPool::LiveBytes(), live + (c.hit ? 0 : buf->blockSize));
        if (c.hit) {
            // A reused block keeps its real size however small the request was; the byte counts
            // depend on that.
            EXPECT_EQ(buf->blockSize, b);
            AlignedBufPool::Release(buf);
        } else {
            // Freed straight away so that the cached one stays the only one.
            AlignedBufPool::SetCacheLimit(0);
            AlignedBufPool::Release(buf);
            AlignedBufPool::SetCacheLimit(AlignedBufPool::kDefaultCacheLimit);
        }
        ASSERT_EQ(AlignedBufPool::CachedCount(), 1u);
    }
}

TEST_F(AlignedBufPoolTest, CacheStaysBelowItsByteLimit) {
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(300000, false);
    ASSERT_NE(buf, nullptr);
    // Saved now, because the release below frees the buffer and its header with it.
    const uint64_t block = buf->blockSize;

    // Reaching the limit exactly frees the buffer.
    AlignedBufPool::SetCacheLimit(block);
    AlignedBufPool::Release(buf);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 0u);
    EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_);

    // The cached total must stay strictly below the limit. One block fits under block + 1, two do
    // not, so the second is freed.
    AlignedBufPool::SetCacheLimit(block + 1);
    buf = AlignedBufPool::Allocate(300000, false);
    ASSERT_NE(buf, nullptr);
    // Allocated while the first is still held, otherwise it would be that same buffer taken from
    // the cache.
    AlignedBufWithStorage* second = AlignedBufPool::Allocate(300000, false);
    ASSERT_NE(second, nullptr);
    AlignedBufPool::Release(buf);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 1u);
    AlignedBufPool::Release(second);
    EXPECT_EQ(AlignedBufPool::CachedCount(), 1u);
    EXPECT_EQ(AlignedBufPool::CachedBytes(), block);
}

TEST_F(AlignedBufPoolTest, CacheHoldsAtMost256Buffers) {
    std::vector<AlignedBufWithStorage*> bufs;
    // One more than the cache takes, all held at once so that none is reused; the last one
    // released is freed.
    for (uint64_t i = 0; i < AlignedBufPool::kMaxCached + 1; ++i) {
        bufs.push_back(AlignedBufPool::Allocate(135168, false));
        ASSERT_NE(bufs.back(), nullptr);
    }
    const uint64_t block = bufs[0]->blockSize;
    for (AlignedBufWithStorage* buf : bufs) AlignedBufPool::Release(buf);
    EXPECT_EQ(AlignedBufPool::CachedCount(), AlignedBufPool::kMaxCached);
    EXPECT_EQ(AlignedBufPool::CachedBytes(), AlignedBufPool::kMaxCached * block);
    EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_ + AlignedBufPool::kMaxCached * block);
}

// Fills the cache with n mapped buffers.
void CacheBuffers(int n) {
    // All buffers are allocated before the first is released. Releasing inside the first loop
    // would hand the same block out again and leave one in the cache instead of n. These large
    // allocations also restart the trim schedule, so a test starts counting from its first Trim.
    std::vector<AlignedBufWithStorage*> bufs;
    for (int i = 0; i < n; ++i) bufs.push_back(AlignedBufPool::Allocate(140000, false));
    for (AlignedBufWithStorage* buf : bufs) AlignedBufPool::Release(buf);
}

TEST_F(AlignedBufPoolTest, TrimShrinksAnIdleCacheStepByStep) {
    CacheBuffers(10);
    ASSERT_EQ(AlignedBufPool::CachedCount(), 10u);
    const uint64_t block = BlockFor(140000);
    // After two calls that free nothing, the steps free 1, 4, 3 and 2 buffers; a further call on
    // the empty cache is harmless.
    const uint64_t expected[] = {10, 10, 9, 5, 2, 0, 0};
    for (uint64_t count : expected) {
        AlignedBufPool::Trim();
        EXPECT_EQ(AlignedBufPool::CachedCount(), count);
        EXPECT_EQ(AlignedBufPool::CachedBytes(), count * block);
        EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_ + count * block);
    }
}

TEST_F(AlignedBufPoolTest, LargeAllocationRestartsTheTrimSchedule) {
    CacheBuffers(10);
    for (int i = 0; i < 3; ++i) AlignedBufPool::Trim();
    ASSERT_EQ(AlignedBufPool::CachedCount(), 9u);

    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(140000, false);
    AlignedBufPool::Release(buf);
    // The allocation took one cached buffer and gave it back, so the number is the same and only
    // the schedule has changed.
    ASSERT_EQ(AlignedBufPool::CachedCount(), 9u);
    // Counted afresh from the 9 now cached.
    const uint64_t expected[] = {9, 9, 8, 4, 1, 0};
    for (uint64_t count : expected) {
        AlignedBufPool::Trim();
        EXPECT_EQ(AlignedBufPool::CachedCount(), count);
    }
}

TEST_F(AlignedBufPoolTest, SmallAllocationDoesNotRestartTheTrimSchedule) {
    CacheBuffers(10);
    for (int i = 0; i < 3; ++i) AlignedBufPool::Trim();
    // 4096 bytes come from the heap and do not show that mapped buffers are in demand. The fourth
    // Trim therefore goes on from 9 to 5; after a restart it would have left 9.
    AlignedBufPool::Release(AlignedBufPool::Allocate(4096, false));
    AlignedBufPool::Trim();
    EXPECT_EQ(AlignedBufPool::CachedCount(), 5u);
}

TEST_F(AlignedBufPoolTest, TrimmingAReferencedBufferIsFatal) {
    // This style runs the test binary again for the child instead of only forking, which suits a
    // program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            AlignedBufWithStorage* buf = AlignedBufPool::Allocate(140000, false);
            AlignedBufPool::Release(buf);
            buf->refs.fetch_add(1);  // somebody kept a pointer to a cached buffer
            for (int i = 0; i < 8; ++i) AlignedBufPool::Trim();
        },
        "");
}

TEST_F(AlignedBufPoolTest, RoundSizeRoundsTheHandleLength) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {135169, 139264}};
    for (const auto& [length, rounded] : cases) {
        AlignedBuf handle;
        handle.length = length;
        EXPECT_EQ(AlignedBufPool::RoundSize(handle), rounded) << length;
    }
}

TEST_F(AlignedBufPoolTest, HandleOwnsOneReference) {
    // A request of 100 bytes is a heap block, so the last Reset frees it and live bytes return to
    // the start without a drain.
    AlignedBuf a(AlignedBufPool::Allocate(100, false), 100);
    ASSERT_NE(a.buffer, nullptr);
    AlignedBuf b(std::move(a));
    // The moved-from handle must be empty, or both would release the same reference.
    EXPECT_EQ(a.buffer, nullptr);
    EXPECT_EQ(b.buffer->refs.load(), 1);
    AlignedBuf c;
    // Move assignment passes on the length as well as the buffer, and the count stays at one.
    c = std::move(b);
    EXPECT_EQ(c.length, 100u);
    c.Reset();
    EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_);
}

TEST_F(AlignedBufPoolTest, LoanCarriesOffsetAndSlotAndHoldsAReference) {
    auto listener = std::make_shared<RecordingListener>();
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(3 * kPage, false);
    ASSERT_NE(buf, nullptr);

    Memory::Arena::Ptr first = buf->AsNetworkBuffer(listener, 0, 1000);
    Memory::Arena::Ptr second = buf->AsNetworkBuffer(listener, 5000, 700);
    // One reference for the test and one for each of the two loans.
    EXPECT_EQ(buf->refs.load(), 3);
    EXPECT_EQ(first.tag(), Memory::Arena::Ptr::kLoan);
    EXPECT_EQ(first.get(), buf->data());
    // The tag word packs three things: the loan kind from bit 62 up, the offset from bit 32 up,
    // and the slot number at the bottom. The second loan, at offset 5000, has slot 1.
    EXPECT_EQ(first.tagword(), (uint64_t(1) << 62) + 0);
    EXPECT_EQ(second.get(), buf->data() + 5000);
    EXPECT_EQ(second.tagword(), (uint64_t(5000) << 32) + 1 + (uint64_t(1) << 62));

    first.Reset();
    // Returning one loan drops one reference and reports its 1000 bytes, while the other stays
    // valid.
    EXPECT_EQ(buf->refs.load(), 2);
    EXPECT_EQ(listener->sent.load(), 1000u);
    // The freed slot is taken by the next loan.
    Memory::Arena::Ptr third = buf->AsNetworkBuffer(listener, 8192, 10);
    EXPECT_EQ(third.payload(), (uint64_t(8192) << 32) + 0);
    // Slots are reused, so the vector grows with the loans open at one time and not with all loans
    // ever made.
    EXPECT_EQ(buf->loans.size(), 2u);

    second.Reset();
    third.Reset();
    EXPECT_EQ(buf->refs.load(), 1);
    // One report per loan, each with its own size.
    EXPECT_EQ(listener->sent.load(), 1710u);
    EXPECT_EQ(listener->reports.load(), 3);
    AlignedBufPool::Release(buf);
}

TEST_F(AlignedBufPoolTest, ReturnedLoanFreesTheBufferBeforeTheListenerIsTold) {
    // 10000 bytes come from the heap and 500000 from a mapping, so both ways of giving up a buffer
    // are checked.
    for (uint64_t size : {uint64_t(10000), uint64_t(500000)}) {
        SCOPED_TRACE(size);
        auto listener = std::make_shared<RecordingListener>();
        // The handle starts 100 bytes into the buffer, and its loan covers the rest, size - 100.
        AlignedBuf handle(AlignedBufPool::Allocate(size, false), size, 100);
        const bool mapped = handle.buffer->heapBlock != 1;
        Memory::ArenaSpan span = handle.ToArenaSpan(listener);
        EXPECT_EQ(span.data, handle.data() + 100);
        EXPECT_EQ(span.length, size - 100);
        handle.Reset();  // the loan holds the last reference now
        EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_ + BlockFor(size));

        // Starts at a value the pool cannot report, so a listener that was never called would
        // show.
        uint64_t liveWhenTold = ~uint64_t(0);
        uint64_t cachedWhenTold = ~uint64_t(0);
        listener->onReport = [&] {
            liveWhenTold = AlignedBufPool::LiveBytes();
            cachedWhenTold = AlignedBufPool::CachedCount();
        };
        // The last reference goes here, and the pool must be done with the buffer before it
        // reports. The mapped one is then already cached and still counted as live; the heap one
        // is gone.
        span.ReturnToOwner();
        EXPECT_TRUE(span.owner.empty());
        if (mapped) {
            EXPECT_EQ(cachedWhenTold, 1u);
            EXPECT_EQ(liveWhenTold, liveAtStart_ + BlockFor(size));
        } else {
            EXPECT_EQ(cachedWhenTold, 0u);
            EXPECT_EQ(liveWhenTold, liveAtStart_);
        }
        EXPECT_EQ(listener->reports.load(), 1);
        EXPECT_EQ(listener->sent.load(), size - 100);
        span.Reset();
        DrainCache();
    }
}

// A cached header lies in a mapping the leak checker does not scan: a slot
// vector kept there at exit shows as leaked, so caching frees it.
TEST_F(AlignedBufPoolTest, CachedBufferKeepsNoLoanSlots) {
    auto listener = std::make_shared<RecordingListener>();
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(500000, false);
    ASSERT_NE(buf, nullptr);
    // A heap block would be freed by the release, and the reads of buf below would touch freed
    // memory.
    ASSERT_NE(buf->heapBlock, 1);
    {
        std::vector<Memory::Arena::Ptr> loans;
        // Nine loans open together need nine slots; the end of this scope returns them all, so the
        // Release after it drops the last reference.
        for (uint64_t i = 0; i < 9; ++i) loans.push_back(buf->AsNetworkBuffer(listener, i * kPage, kPage));
        ASSERT_GE(buf->loans.capacity(), 9u);
    }
    AlignedBufPool::Release(buf);
    ASSERT_EQ(AlignedBufPool::CachedCount(), 1u);
    EXPECT_EQ(buf->loans.capacity(), 0u);

    // Taken back from the cache, it lends from the first slot again.
    AlignedBufWithStorage* again = AlignedBufPool::Allocate(500000, false);
    ASSERT_EQ(again, buf);
    Memory::Arena::Ptr loan = again->AsNetworkBuffer(listener, 0, 10);
    // Payload 0 means offset 0 and slot 0, so numbering began again after the slots were freed.
    EXPECT_EQ(loan.payload(), 0u);
    loan.Reset();
    AlignedBufPool::Release(again);
    EXPECT_EQ(listener->sent.load(), 9 * kPage + 10);
    EXPECT_EQ(listener->reports.load(), 10);
}

TEST_F(AlignedBufPoolTest, SecondReturnOfALoanDropsNoReference) {
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(kPage, false);
    Memory::Arena::Ptr loan = buf->AsNetworkBuffer(nullptr, 16, 32);
    uint8_t* address = loan.get();
    loan.Reset();  // a loan without an listener reports to nobody
    EXPECT_EQ(buf->refs.load(), 1);
    // Slot 0 was emptied by the first return and slot 7 never existed. Both must throw before the
    // count is touched: a second decrement would free the buffer while the test still holds it.
    EXPECT_THROW(AlignedBufPool::ReturnLoan(address, 16, 0), std::bad_function_call);
    EXPECT_THROW(AlignedBufPool::ReturnLoan(address, 16, 7), std::bad_function_call);
    EXPECT_EQ(buf->refs.load(), 1);
    AlignedBufPool::Release(buf);
}

TEST_F(AlignedBufPoolTest, EmptyHandleLendsNothing) {
    AlignedBuf handle;
    // A handle without a buffer gives an empty span instead of failing.
    Memory::ArenaSpan span = handle.ToArenaSpan(std::make_shared<RecordingListener>());
    EXPECT_TRUE(span.empty());
    EXPECT_EQ(span.length, 0u);
}

TEST_F(AlignedBufPoolTest, ThreadsShareThePoolWithoutLosingBuffers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;
    auto listener = std::make_shared<RecordingListener>();
    std::atomic<uint64_t> lent{0};
    std::atomic<bool> done{false};
    // Trims without pause while the workers allocate and release, so buffers leave the cache at
    // the same time as others look for one there.
    std::thread trimmer([&] {
        while (!done.load()) {
            AlignedBufPool::Trim();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // About a third of the sizes are heap blocks of 1 to 5 pages, the rest mapped ones
                // from 135168 to 294912 bytes, so threads keep meeting in the cache.
                const uint64_t size = (i + t) % 3 == 0 ? 4096 * (1 + i % 5) : 135168 + 4096 * (i % 40);
                AlignedBuf handle(AlignedBufPool::Allocate(size, false), size);
                ASSERT_NE(handle.buffer, nullptr);
                // Touches both ends of the area; a block given to two threads at once would show
                // here under a race checker.
                handle.data()[0] = 1;
                handle.data()[size - 1] = 2;
                Memory::ArenaSpan a = handle.ToArenaSpan(listener);
                Memory::ArenaSpan b = handle.ToArenaSpan(listener);
                lent.fetch_add(2 * size);
                // In even rounds the loans outlive the handle and the last of them gives the
                // buffer back; in odd rounds the handle does so at the end of the round.
                if (i % 2 == 0) handle.Reset();
                a.Reset();
                b.Reset();
            }
        });
    }
    for (auto& w : workers) w.join();
    // Set only after the workers have ended, so trimming covers their whole run; the totals are
    // read when no other thread is left.
    done.store(true);
    trimmer.join();
    EXPECT_EQ(listener->sent.load(), lent.load());
    DrainCache();
    EXPECT_EQ(AlignedBufPool::LiveBytes(), liveAtStart_);
}

}  // namespace
