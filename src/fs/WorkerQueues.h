#pragma once
// Ordered work spread over the workers of a pool: one queue per worker,
// each item numbered as it is added, jobs that take consecutive items of
// their queue in batches, and one reader that hands results on strictly in
// number order, whichever worker finished first. New items go to the
// enqueue queue until its outstanding weight (added and not yet handed on)
// reaches the rotation limit; then the next queue takes them, so that a
// backlog spreads over every worker.
//
// Threads: Add and Read run on one owner thread (they share the sequence
// counters and cursors without a lock). Take and Finish run on the worker of
// the queue; a queue's jobs run one after another there. A queue's mutex
// guards its items, its taken count and its outstanding weight; each item's
// finished flag is atomic (set by its job, read by the reader), so a job that
// fails the rest of a queue from another thread never marks another job's
// items. Items sit in a
// deque: appending keeps the references a job holds valid, and the reader
// removes only finished items, which no job touches any more.
// The queues are made once and never copied, moved or resized.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

template <class Input, class Result>
class WorkerQueues {
public:
    struct Item {
        uint64_t sequence = 0;
        uint64_t weight = 0;
        Input input;
        Result result;
        std::atomic<bool> finished{false};
    };

    class Queue {
    public:
        explicit Queue(size_t index) : workerIndex(index) {}
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;

        const size_t workerIndex;

    private:
        friend class WorkerQueues;
        std::mutex mutex_;
        std::deque<Item> items_;
        // Items at the front that a job has taken.
        uint64_t taken_ = 0;
        uint64_t outstanding_ = 0;
    };

    // What the owner must start after an Add.
    struct Added {
        Queue* queue = nullptr;
        // No job had untaken work on the queue: one must be started for it.
        bool startJob = false;
        // The reader was idle: it must be started.
        bool startReader = false;
    };

    // A job's share of its queue: consecutive items, in number order.
    struct Batch {
        std::vector<Item*> items;
        // No untaken item is left: the job may end.
        bool drained = true;
    };

    enum class ReadState {
        // Every added item was handed on; the reader is idle again.
        kIdle,
        // The item to hand on next is still being worked on.
        kWaiting,
        // The pass's limit was reached with more items ready.
        kMore,
    };

    // count: number of queues (at least 1); firstQueue: where additions start.
    WorkerQueues(size_t count, size_t firstQueue, uint64_t rotationLimit)
        : rotationLimit_(rotationLimit) {
        if (count == 0) count = 1;
        queues_.reserve(count);
        for (size_t i = 0; i < count; ++i) queues_.push_back(std::make_unique<Queue>(i));
        enqueueAt_ = firstQueue % count;
        readAt_ = enqueueAt_;
    }
    WorkerQueues(const WorkerQueues&) = delete;
    WorkerQueues& operator=(const WorkerQueues&) = delete;

    // ---- Owner thread
    Added Add(Input&& input, uint64_t weight) {
        Added added;
        Queue& queue = *queues_[enqueueAt_];
        added.queue = &queue;
        {
            std::lock_guard<std::mutex> hold(queue.mutex_);
            added.startJob = queue.taken_ == queue.items_.size();
            Item& item = queue.items_.emplace_back();
            item.sequence = nextSequence_++;
            item.weight = weight;
            item.input = std::move(input);
            queue.outstanding_ += weight;
            if (queue.outstanding_ >= rotationLimit_) enqueueAt_ = (enqueueAt_ + 1) % queues_.size();
        }
        if (!readerActive_) {
            readerActive_ = true;
            added.startReader = true;
        }
        return added;
    }

    // Hands finished items on in number order: handOn(item) for each, at
    // most maxItems per call and no more once their weights reach
    // maxWeight. The items are removed after the calls.
    template <class HandOn>
    ReadState Read(HandOn&& handOn, size_t maxItems, uint64_t maxWeight) {
        size_t items = 0;
        uint64_t weight = 0;
        size_t idleTurns = 0;
        std::vector<Item*> ready;
        for (;;) {
            if (nextToHand_ == nextSequence_) {
                readerActive_ = false;
                readAt_ = enqueueAt_;
                return ReadState::kIdle;
            }
            if (items >= maxItems || weight >= maxWeight) return ReadState::kMore;
            Queue& queue = *queues_[readAt_];
            ready.clear();
            bool elsewhere = false;
            {
                std::lock_guard<std::mutex> hold(queue.mutex_);
                uint64_t expected = nextToHand_;
                for (size_t i = 0; i < queue.items_.size() && items < maxItems && weight < maxWeight; ++i) {
                    Item& item = queue.items_[i];
                    if (item.sequence != expected) {
                        elsewhere = true;
                        break;
                    }
                    if (!item.finished.load(std::memory_order_seq_cst)) break;
                    ready.push_back(&item);
                    ++expected;
                    ++items;
                    weight += item.weight;
                }
                if (ready.empty() && queue.items_.empty()) elsewhere = true;
            }
            for (Item* item : ready) handOn(*item);
            if (!ready.empty()) {
                std::lock_guard<std::mutex> hold(queue.mutex_);
                uint64_t removed = 0;
                for (size_t i = 0; i < ready.size(); ++i) {
                    removed += queue.items_.front().weight;
                    queue.items_.pop_front();
                }
                queue.outstanding_ -= std::min(queue.outstanding_, removed);
                queue.taken_ -= ready.size();
                nextToHand_ += ready.size();
                idleTurns = 0;
                continue;
            }
            // The next number sits in another queue, or is still being worked on.
            if (!elsewhere || queues_.size() == 1 || ++idleTurns > queues_.size()) return ReadState::kWaiting;
            readAt_ = (readAt_ + 1) % queues_.size();
        }
    }

    // ---- Worker of the queue
    // Starting at the first untaken item: consecutive items until their
    // weights reach batchLimit (that item included), at least one.
    Batch Take(Queue& queue, uint64_t batchLimit) {
        Batch batch;
        std::lock_guard<std::mutex> hold(queue.mutex_);
        uint64_t weight = 0;
        for (size_t i = queue.taken_; i < queue.items_.size(); ++i) {
            Item& item = queue.items_[i];
            if (!batch.items.empty() && item.sequence != batch.items.back()->sequence + 1) break;
            batch.items.push_back(&item);
            weight += item.weight;
            if (weight >= batchLimit) break;
        }
        queue.taken_ += batch.items.size();
        batch.drained = queue.taken_ == queue.items_.size();
        return batch;
    }
    // The batch's results are written: the reader may hand them on.
    // Sequentially consistent, so that a reader that parks and then looks
    // again (NextReady) and a job that finishes and then looks for a parked
    // reader never both miss each other.
    void Finish(const std::vector<Item*>& items) {
        for (Item* item : items) item->finished.store(true, std::memory_order_seq_cst);
    }

    // Owner thread: the item to hand on next is finished.
    bool NextReady() {
        if (nextToHand_ == nextSequence_) return false;
        for (const std::unique_ptr<Queue>& queue : queues_) {
            std::lock_guard<std::mutex> hold(queue->mutex_);
            if (!queue->items_.empty() && queue->items_.front().sequence == nextToHand_)
                return queue->items_.front().finished.load(std::memory_order_seq_cst);
        }
        return false;
    }

    // ---- Reading (owner thread, or tests)
    size_t size() const { return queues_.size(); }
    Queue& queue(size_t i) { return *queues_[i]; }
    size_t enqueueIndex() const { return enqueueAt_; }
    size_t readIndex() const { return readAt_; }
    bool readerActive() const { return readerActive_; }
    // Added and not yet handed on.
    uint64_t pendingCount() const { return nextSequence_ - nextToHand_; }
    uint64_t nextSequence() const { return nextSequence_; }
    uint64_t Outstanding(size_t i) {
        std::lock_guard<std::mutex> hold(queues_[i]->mutex_);
        return queues_[i]->outstanding_;
    }
    size_t ItemCount(size_t i) {
        std::lock_guard<std::mutex> hold(queues_[i]->mutex_);
        return queues_[i]->items_.size();
    }

private:
    std::vector<std::unique_ptr<Queue>> queues_;
    const uint64_t rotationLimit_;
    size_t enqueueAt_ = 0;
    size_t readAt_ = 0;
    uint64_t nextSequence_ = 0;
    uint64_t nextToHand_ = 0;
    bool readerActive_ = false;
};
