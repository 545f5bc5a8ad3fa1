/*
 * Checks when the indexing pool hands out buffers, when it queues a request and how it accounts
 * for the bytes. A request is admitted while the bytes in use are below the budget, even if it
 * then overshoots; otherwise its callback waits until a Release makes room. Callbacks run inside
 * Request or Release, so results can be checked right after the call. The last test looks at the
 * reference counts beneath DiskBuffer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "fs/DiskBuffer.h"
#include "fs/IndexingBufferPool.h"
#include "fs/SyncTypes.h"
#include "LineCapture.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// A pool whose budget the test sets, and the buffers it handed out.
struct BudgetFixture {
    // Declared before the pool, whose budget function reads it through this, so it is built first
    // and destroyed last.
    std::atomic<int64_t> limitMiB{1};
    IndexingBufferPool pool{[this] { return limitMiB.load(); }};
    std::vector<std::shared_ptr<DiskBuffer>> got;

    IndexingBufferPool::Callback Keep() {
        return [this](std::shared_ptr<DiskBuffer> buffer) { got.push_back(std::move(buffer)); };
    }
    void ReleaseFirst() {
        // The local copy keeps the buffer alive after the erase. Release may run a waiting
        // callback that pushes onto got, so the front can be another buffer afterwards. Needs a
        // non-empty got.
        std::shared_ptr<DiskBuffer> buffer = got.front();
        got.erase(got.begin());
        pool.Release(*buffer);
    }
};

TEST(IndexingBufferPoolTest, ABudgetAdmitsOneBufferPastItAndHoldsTheNext) {
    BudgetFixture f;
    f.pool.Request(8 * kMiB, f.Keep());
    ASSERT_EQ(f.got.size(), 1u);
    ASSERT_NE(f.got[0], nullptr);
    EXPECT_EQ(f.got[0]->GetSpanSize(), 8 * kMiB);
    EXPECT_EQ(f.got[0]->GetStart(), 0u);
    EXPECT_EQ(f.pool.GetBytesInUse(), 8 * kMiB);
    f.pool.Request(4096, f.Keep());
    EXPECT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.pool.GetQueuedCount(), 1u);
    f.ReleaseFirst();
    // Still one, but a different buffer: the 8 MiB one left and the waiting 4096 bytes came in
    // during the release.
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0]->GetSize(), 4096u);
    EXPECT_EQ(f.pool.GetBytesInUse(), 4096u);
    f.ReleaseFirst();
    EXPECT_TRUE(f.pool.IsIdle());
}

TEST(IndexingBufferPoolTest, BuffersAreAccountedInWholePages) {
    // Sizes round up to multiples of 4096 for the budget, so 4097 counts as 8192, while the
    // buffer's span keeps the size asked for.
    const struct {
        uint64_t size;
        uint64_t accounted;
    } cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {2 * kMiB + 5, 2 * kMiB + 4096}};
    for (const auto& c : cases) {
        BudgetFixture f;
        f.limitMiB = 64;
        f.pool.Request(c.size, f.Keep());
        EXPECT_EQ(f.pool.GetBytesInUse(), c.accounted) << c.size;
        EXPECT_EQ(f.got[0]->GetSpanSize(), c.size);
        f.ReleaseFirst();
        EXPECT_EQ(f.pool.GetBytesInUse(), 0u) << c.size;
    }
}

TEST(IndexingBufferPoolTest, OneReleaseServesWaitersInOrderWhileTheBudgetLasts) {
    BudgetFixture f;
    f.pool.Request(kMiB, f.Keep());
    f.pool.Request(kMiB / 2, f.Keep());
    f.pool.Request(kMiB / 2, f.Keep());
    f.pool.Request(4096, f.Keep());
    EXPECT_EQ(f.pool.GetQueuedCount(), 3u);
    f.ReleaseFirst();
    // Half, then the other half reaches the budget: the last one waits.
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.got[0]->GetSize(), kMiB / 2);
    EXPECT_EQ(f.pool.GetQueuedCount(), 1u);
    // A raised budget applies from the next decision.
    f.limitMiB = 2;
    // One half goes back, leaving 512 KiB in use, below the new 2 MiB, so the last waiter is
    // served and got returns to two.
    f.ReleaseFirst();
    EXPECT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.pool.GetQueuedCount(), 0u);
    while (!f.got.empty()) f.ReleaseFirst();
    EXPECT_TRUE(f.pool.IsIdle());
}

// A budget of 0 or less must not block for ever: a request is admitted
// whenever nothing is in use.
TEST(IndexingBufferPoolTest, ABudgetBelowOneServesOneRequestAtATime) {
    for (int64_t limit : {0, -4}) {
        SCOPED_TRACE(limit);
        BudgetFixture f;
        f.limitMiB = limit;
        f.pool.Request(100, f.Keep());
        f.pool.Request(100, f.Keep());
        EXPECT_EQ(f.got.size(), 1u);
        f.ReleaseFirst();
        EXPECT_EQ(f.got.size(), 1u);
        f.ReleaseFirst();
        EXPECT_TRUE(f.pool.IsIdle());
    }
}

TEST(IndexingBufferPoolTest, CallbacksMayRequestAgain) {
    BudgetFixture f;
    f.pool.Request(kMiB, f.Keep());
    std::vector<uint64_t> sizes;
    // Runs inside ReleaseFirst and calls back into the pool, which must allow that. The nested
    // 8192 bytes fit beside the 4096 in use.
    f.pool.Request(4096, [&](std::shared_ptr<DiskBuffer> buffer) {
        sizes.push_back(buffer->GetSize());
        f.pool.Request(8192, [&](std::shared_ptr<DiskBuffer> next) { sizes.push_back(next->GetSize()); });
        f.pool.Release(*buffer);
    });
    f.ReleaseFirst();
    EXPECT_EQ(sizes, (std::vector<uint64_t>{4096, 8192}));
    // The second buffer's pointer is gone, yet its bytes still count: accounting follows Release,
    // not the buffer's lifetime.
    EXPECT_EQ(f.pool.GetBytesInUse(), 8192u);
}

TEST(IndexingBufferPoolTest, ShutdownReportsAndDropsWhatIsLeft) {
    LineCapture log;
    auto f = std::make_unique<BudgetFixture>();
    f->pool.Request(kMiB, f->Keep());
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    bool called = false;
    // The queued callback holds a copy of held. Once the test drops its own, watch expires exactly
    // when the pool destroys the callback.
    f->pool.Request(1, [held, &called](std::shared_ptr<DiskBuffer>) { called = true; });
    held.reset();
    log.Take();
    f->pool.CheckEmpty();
    EXPECT_TRUE(log.Saw("assert failed sync/fs/SyncTorrentCreator:45"));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(f->pool.GetQueuedCount(), 0u);
    // The buffer handed out earlier may still come back after CheckEmpty, and must not wake the
    // dropped request.
    f->ReleaseFirst();
    EXPECT_FALSE(called);
    log.Take();
    f->pool.CheckEmpty();
    EXPECT_FALSE(log.Saw("assert failed"));
    // Giving back more than was handed out is a caller's error, reported.
    auto stray = DiskBuffer::Allocate(10);
    f->pool.Release(*stray);
    EXPECT_TRUE(log.Saw("assert failed sync/fs/SyncTorrentCreator:"));
    // The count stays at 0 instead of wrapping below it.
    EXPECT_EQ(f->pool.GetBytesInUse(), 0u);
}

TEST(DiskBufferTest, SharedBuffersKeepTheirSpanAndTheMemoryUntilTheLastOwner) {
    std::shared_ptr<DiskBuffer> fresh = DiskBuffer::Allocate(10000);
    ASSERT_NE(fresh, nullptr);
    AlignedBufWithStorage* storage = fresh->GetBuffer();
    fresh->GetData()[100] = 42;
    // The arguments after the storage are end, then start: 300 and 100 give a span of 200, and
    // index 0 is byte 100 of the storage.
    auto piece = std::make_shared<DiskBuffer>(storage, 300, 100);
    EXPECT_EQ(piece->GetSpanSize(), 200u);
    EXPECT_EQ(piece->GetData()[0], 42);
    EXPECT_EQ(storage->refs.load(), 2);
    // From here piece alone keeps the storage alive, and with it the raw pointer used below.
    fresh.reset();
    EXPECT_EQ(storage->refs.load(), 1);
    EXPECT_EQ(piece->GetData()[0], 42);
}

}  // namespace
