// Ordered work over the queues of a worker pool: batches of consecutive
// items, the rotation of new items to the next queue, and a reader that
// hands results on strictly in number order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/WorkerPool.h"
#include "fs/WorkerQueues.h"

namespace worker_queues_test {

using Queues = WorkerQueues<uint64_t, uint64_t>;
constexpr uint64_t kKiB = 1024;

// Add numbers items from 0 across all queues, so these numbers show which additions a batch holds,
// whatever their inputs were.
std::vector<uint64_t> Sequences(const Queues::Batch& batch) {
    std::vector<uint64_t> out;
    for (const Queues::Item* item : batch.items) out.push_back(item->sequence);
    return out;
}

TEST(WorkerQueuesTest, ABatchTakesConsecutiveItemsUntilTheirWeightReachesTheLimit) {
    const struct Case {
        const char* name;
        std::vector<uint64_t> weights;
        std::vector<size_t> batchSizes;
    } cases[] = {
        {"three of 200 KiB: the third reaches the limit and is included", {200 * kKiB, 200 * kKiB, 200 * kKiB}, {3}},
        {"one item over the limit goes alone", {600 * kKiB, 10, 10}, {1, 2}},
        {"exactly the limit closes the batch", {512 * kKiB, 1}, {1, 1}},
        {"small items fill one batch", {100, 100, 100, 100}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One queue: rotation never splits the items.
        Queues queues(1, 0, 512 * kKiB);
        // The weight doubles as the input; this test looks only at how the weights are grouped.
        for (uint64_t w : c.weights) queues.Add(uint64_t(w), w);
        std::vector<size_t> sizes;
        for (;;) {
            // Repeated on the same queue, as successive jobs would do. An item is added first and
            // the limit checked after: 600 KiB closes a batch alone and leaves the two of 10 for
            // the next.
            Queues::Batch batch = queues.Take(queues.queue(0), 512 * kKiB);
            if (batch.items.empty()) break;
            sizes.push_back(batch.items.size());
            // drained is set by the batch that takes the last item, so the end is known without
            // another, empty Take.
            if (batch.drained) break;
        }
        EXPECT_EQ(sizes, c.batchSizes);
        EXPECT_EQ(queues.enqueueIndex(), 0u) << "one queue: the cursor stays";
    }
}

TEST(WorkerQueuesTest, NewItemsMoveOnOnceAQueueHoldsTheRotationLimit) {
    // Three queues, the first item going to queue 1, and a queue is left once it holds 512 KiB.
    Queues queues(3, 1, 512 * kKiB);
    Queues::Added first = queues.Add(1, 200 * kKiB);
    // The queue held nothing untaken, so no job is on its way to it, and no reader is active yet.
    // The caller has to start both.
    EXPECT_TRUE(first.startJob);
    EXPECT_TRUE(first.startReader);
    EXPECT_EQ(first.queue, &queues.queue(1));
    Queues::Added second = queues.Add(2, 200 * kKiB);
    EXPECT_FALSE(second.startJob) << "the first item is still untaken";
    EXPECT_FALSE(second.startReader);
    EXPECT_EQ(queues.enqueueIndex(), 1u) << "400 KiB is below the limit";
    queues.Add(3, 200 * kKiB);
    // The third item brings queue 1 to 600 KiB. The cursor moves after the item is placed, so that
    // item still belongs to queue 1 and the next one goes to queue 2.
    EXPECT_EQ(queues.enqueueIndex(), 2u);
    EXPECT_EQ(queues.Outstanding(1), 600 * kKiB);
    // The job takes all three as one batch.
    Queues::Batch batch = queues.Take(queues.queue(1), 512 * kKiB);
    EXPECT_EQ(Sequences(batch), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_TRUE(batch.drained);
    // A queue whose items are all taken needs a new job for its next item.
    Queues::Added fourth = queues.Add(4, 600 * kKiB);
    EXPECT_EQ(fourth.queue, &queues.queue(2));
    EXPECT_TRUE(fourth.startJob);
    EXPECT_EQ(queues.enqueueIndex(), 0u) << "after the last queue comes the first";
}

TEST(WorkerQueuesTest, ABatchStopsWhereTheNumbersOfItsQueueJump) {
    // Every item fills its queue: they alternate between the two queues.
    Queues queues(2, 0, 10);
    // Items 0 and 2 land in queue 0, items 1 and 3 in queue 1. That returns the cursor to queue 0,
    // where item 4 follows.
    for (uint64_t i = 0; i < 4; ++i) queues.Add(uint64_t(i), 10);
    queues.Add(4, 1);
    Queues::Batch a = queues.Take(queues.queue(0), 1000);
    // The weight limit of 1000 is far off; the batch ends because the next number in this queue is
    // 2 and not 1. Item 1 belongs to the other queue.
    EXPECT_EQ(Sequences(a), (std::vector<uint64_t>{0}));
    EXPECT_FALSE(a.drained);
    Queues::Batch b = queues.Take(queues.queue(0), 1000);
    EXPECT_EQ(Sequences(b), (std::vector<uint64_t>{2}));
    EXPECT_FALSE(b.drained);
    Queues::Batch c = queues.Take(queues.queue(0), 1000);
    EXPECT_EQ(Sequences(c), (std::vector<uint64_t>{4}));
    EXPECT_TRUE(c.drained);
    // Taking from an empty queue is allowed and yields an empty batch.
    EXPECT_TRUE(queues.Take(queues.queue(0), 1000).items.empty());
}

TEST(WorkerQueuesTest, TheReaderHandsOnInNumberOrderWhateverFinishesFirst) {
    Queues queues(3, 0, 10);
    // Inputs are a hundred times the sequence number, so the handed values cannot be mistaken for
    // the numbers themselves.
    for (uint64_t i = 0; i < 6; ++i) queues.Add(uint64_t(i * 100), 10);  // queues 0,1,2,0,1,2
    std::vector<uint64_t> handed;
    auto read = [&] {
        return queues.Read([&](Queues::Item& item) { handed.push_back(item.input); }, 32, UINT64_MAX);
    };
    // A job goes on until its queue is drained; each batch is consecutive.
    auto finishAll = [&](size_t q) {
        for (;;) {
            Queues::Batch batch = queues.Take(queues.queue(q), 1000);
            // Finish marks items as done and hands nothing on; that is left to Read.
            queues.Finish(batch.items);
            if (batch.drained) break;
        }
    };
    // Queue 2 (items 2 and 5) and queue 1 (1 and 4) finish before queue 0.
    finishAll(2);
    // Four items are still unfinished, item 0 among them. The reader stays active and waits,
    // although items 2 and 5 are ready.
    EXPECT_EQ(read(), Queues::ReadState::kWaiting);
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(queues.NextReady());
    finishAll(1);
    // Items 1, 2, 4 and 5 are done now, and item 0 still holds them all back.
    EXPECT_EQ(read(), Queues::ReadState::kWaiting);
    EXPECT_TRUE(handed.empty());
    finishAll(0);
    EXPECT_TRUE(queues.NextReady());
    // With 0 and 3 finished one pass hands on all six, and the reader goes idle because nothing is
    // left.
    EXPECT_EQ(read(), Queues::ReadState::kIdle);
    EXPECT_EQ(handed, (std::vector<uint64_t>{0, 100, 200, 300, 400, 500}));
    EXPECT_FALSE(queues.readerActive());
    // Six items of weight 10 fill a queue each, so both cursors have gone round three queues twice
    // and stand at 0 again.
    EXPECT_EQ(queues.readIndex(), queues.enqueueIndex());
    EXPECT_EQ(queues.pendingCount(), 0u);
    for (size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(queues.ItemCount(q), 0u);
        EXPECT_EQ(queues.Outstanding(q), 0u);
    }
    // The next addition starts the reader again.
    EXPECT_TRUE(queues.Add(7, 1).startReader);
}

TEST(WorkerQueuesTest, ALaterBatchFinishedFirstDoesNotReleaseTheEarlierOne) {
    // A job still works on its batch when a second job (one refused by a
    // stopping pool fails the rest of the queue) finishes the items behind it.
    Queues queues(1, 0, UINT64_MAX);
    for (uint64_t i = 0; i < 3; ++i) queues.Add(uint64_t(i), 1);
    // Each item weighs 1, so a limit of 2 takes items 0 and 1 and leaves item 2 for the next
    // batch.
    Queues::Batch first = queues.Take(queues.queue(0), 2);
    ASSERT_EQ(first.items.size(), 2u);
    for (uint64_t i = 3; i < 5; ++i) queues.Add(uint64_t(i), 1);
    Queues::Batch rest = queues.Take(queues.queue(0), UINT64_MAX);
    ASSERT_EQ(Sequences(rest), (std::vector<uint64_t>{2, 3, 4}));
    // Finished in the wrong order on purpose: items 2 to 4 are done while 0 and 1 are still out.
    queues.Finish(rest.items);
    std::vector<uint64_t> handed;
    auto read = [&] {
        return queues.Read([&](Queues::Item& item) { handed.push_back(item.input); }, 32, UINT64_MAX);
    };
    // Being in the same queue as finished items is not enough; the reader has to look at the very
    // next item.
    EXPECT_EQ(read(), Queues::ReadState::kWaiting);
    EXPECT_TRUE(handed.empty()) << "the first batch is still being worked on";
    queues.Finish(first.items);
    EXPECT_EQ(read(), Queues::ReadState::kIdle);
    EXPECT_EQ(handed, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(WorkerQueuesTest, APassStopsAtItsCountOrWeight) {
    // Forty items of weight 10 are read. The item that reaches the weight limit still belongs to
    // the pass: with 50 the fifth ends it, with 25 the third does (10, 20, 30), which is also the
    // count limit of 3.
    const struct {
        size_t maxItems;
        uint64_t maxWeight;
        std::vector<size_t> passes;
    } cases[] = {
        {32, UINT64_MAX, {32, 8}},
        {32, 50, {5, 5, 5, 5, 5, 5, 5, 5}},
        {3, 25, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxItems) + "/" + std::to_string(c.maxWeight));
        Queues queues(1, 0, UINT64_MAX);
        for (uint64_t i = 0; i < 40; ++i) queues.Add(uint64_t(i), 10);
        Queues::Batch batch = queues.Take(queues.queue(0), UINT64_MAX);
        queues.Finish(batch.items);
        std::vector<size_t> passes;
        uint64_t expected = 0;
        // The bound ends the test if Read never reports kIdle; the longest case needs 14 passes.
        for (int guard = 0; guard < 100; ++guard) {
            size_t n = 0;
            const Queues::ReadState state = queues.Read(
                [&](Queues::Item& item) {
                    // expected runs on across passes, so an item skipped or repeated where two
                    // passes meet is noticed.
                    EXPECT_EQ(item.input, expected++);
                    ++n;
                },
                c.maxItems, c.maxWeight);
            passes.push_back(n);
            // The pass that hands on the last item already reports kIdle; no empty pass follows,
            // as the sizes in the table show.
            if (state == Queues::ReadState::kIdle) break;
            EXPECT_EQ(state, Queues::ReadState::kMore);
        }
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(expected, 40u);
    }
}

// A job per queue on the worker of its index, as a pool runs them: batches
// are worked in parallel, and the owner's reader still sees input order.
class DoubleJob final : public Worker::Job {
public:
    // The pool is the test's: a job holding it would keep it alive from its
    // own queues.
    DoubleJob(Queues* queues, size_t index, WorkerPool* pool, std::atomic<int>* wrongThread,
              std::vector<std::thread::id>* threads, std::mutex* lock)
        : queues_(queues), index_(index), pool_(pool), wrongThread_(wrongThread), threads_(threads), lock_(lock) {}
    bool Perform() override {
        {
            std::lock_guard<std::mutex> hold(*lock_);
            // A default-constructed id means that no job of this queue has run yet. The first one
            // claims the slot, and later jobs of the queue have to find their own thread in it.
            std::thread::id& mine = (*threads_)[index_];
            if (mine == std::thread::id()) mine = std::this_thread::get_id();
            if (mine != std::this_thread::get_id()) wrongThread_->fetch_add(1);
        }
        // The limit of 64 is below the rotation limit of 100 used by the test, so a queue can need
        // several batches and its job is queued again.
        Queues::Batch batch = queues_->Take(queues_->queue(index_), 64);
        for (Queues::Item* item : batch.items) {
            // Uneven work, so that the queues finish out of order.
            uint64_t x = item->input;
            // The number of rounds depends on the input: 7 gives none, 6 gives 12000. Unsigned
            // arithmetic wraps, so the growing x is well defined.
            for (uint64_t i = 0; i < (item->input % 7) * 2000; ++i) x = x * 6364136223846793005u + 1;
            // x & 0 is always 0, so the result is exactly twice the input whatever the loop
            // computed.
            item->result = item->input * 2 + (x & 0);
        }
        queues_->Finish(batch.items);
        // A drained queue ends the chain of jobs, and the next Add reports startJob to begin
        // another. Queueing again here as well would put two jobs on one queue.
        if (batch.drained) return true;
        // A fresh job, because the worker still owns this one until it has completed.
        std::unique_ptr<Worker::Job> again = std::make_unique<DoubleJob>(queues_, index_, pool_, wrongThread_,
                                                                          threads_, lock_);
        pool_->Queue(std::move(again));
        return true;
    }
    bool Complete() override { return true; }
    // Ties each queue to the worker of the same index, which is what the thread check in Perform
    // relies on.
    int64_t GetPreferredWorker() const override { return static_cast<int64_t>(index_); }

private:
    Queues* queues_;
    size_t index_;
    WorkerPool* pool_;
    std::atomic<int>* wrongThread_;
    std::vector<std::thread::id>* threads_;
    std::mutex* lock_;
};

TEST(WorkerQueuesTest, RealWorkersFinishOutOfOrderAndTheReaderKeepsInputOrder) {
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        auto pool = std::make_shared<WorkerPool>("queues", workers, false);
        // The wake-up does nothing and nobody drains this queue: Complete has no effect, and the
        // results travel through Queues instead.
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue([] {})));
        // One queue per worker, starting in the middle: queue 0 for one worker, queue 2 for four.
        Queues queues(pool->GetWorkerCount(), pool->GetWorkerCount() / 2, 100);
        std::atomic<int> wrongThread{0};
        // Sized once before any job runs; jobs keep a pointer to the vector and index into it.
        std::vector<std::thread::id> threads(pool->GetWorkerCount());
        std::mutex lock;
        constexpr uint64_t kItems = 3000;
        std::vector<uint64_t> handed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t added = 0;
        while (handed.size() < kItems && std::chrono::steady_clock::now() < deadline) {
            // Additions and reads interleave on this (the owner) thread.
            for (int burst = 0; burst < 50 && added < kItems; ++burst, ++added) {
                // Weights run from 1 to 40, so the items per queue vary and the cursor moves at
                // uneven intervals.
                Queues::Added a = queues.Add(uint64_t(added), 1 + added % 40);
                if (a.startJob)
                    pool->Queue(std::make_unique<DoubleJob>(&queues, a.queue->workerIndex, pool.get(), &wrongThread,
                                                            &threads, &lock));
            }
            // At most 32 items per pass, against bursts of 50 additions, so the reader has a
            // backlog to catch up with while more arrive.
            queues.Read([&](Queues::Item& item) { handed.push_back(item.result); }, 32, UINT64_MAX);
            std::this_thread::yield();
        }
        ASSERT_EQ(handed.size(), kItems);
        for (uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(handed[i], i * 2) << "at " << i;
        EXPECT_EQ(wrongThread.load(), 0) << "a queue's jobs run on its own worker";
        EXPECT_FALSE(queues.readerActive());
        if (workers == 1) {
            // With a single queue there is nowhere to move on to, so neither cursor may leave 0.
            EXPECT_EQ(queues.enqueueIndex(), 0u);
            EXPECT_EQ(queues.readIndex(), 0u);
        }
        // queues, lock and threads are declared after pool and destroyed before it, and the jobs
        // hold raw pointers to them, so the pool is stopped first.
        pool->Stop();
    }
}

}  // namespace worker_queues_test
