#include "fs/CompletionQueue.h"

#include <algorithm>

#include "logging/Log.h"

CompletionQueue::CompletionQueue(uint32_t queueId, std::function<void()> wakeFn)
    : id(queueId), wake(std::move(wakeFn)) {}

CompletionQueue::~CompletionQueue() { DeletePendingLocked(); }

namespace {

// A job that left its worker unfinished may still be watched by that
// worker's stuck-job detector until its completion ends the watch: a job
// dropped without completion ends it here, before it is deleted.
void DropJob(Worker::Job* job) {
    job->EndActivity();
    delete job;
}

}  // namespace

void CompletionQueue::DeletePendingLocked() {
    while (ringCount > 0) {
        DropJob(ring[ringHead]);
        ring[ringHead] = nullptr;
        ringHead = (ringHead + 1) % kRingSize;
        --ringCount;
    }
    for (Worker::Job* job : overflow) DropJob(job);
    overflow.clear();
}

WorkCompleter::~WorkCompleter() = default;

CompletionQueue* WorkCompleter::Find(int32_t id) {
    // Every finished job looks its queue up: no lock. A table, once
    // published, never changes and lives as long as this object.
    const std::vector<CompletionQueue*>* table = table_.load(std::memory_order_acquire);
    if (table == nullptr || id < 0 || static_cast<size_t>(id) >= table->size()) return nullptr;
    return (*table)[static_cast<size_t>(id)];
}

uint32_t WorkCompleter::RegisterQueue(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    uint32_t id = queues_.empty() ? 0 : queues_.back()->id + 1;
    queues_.push_back(std::make_unique<CompletionQueue>(id, std::move(wake)));
    auto table = std::make_unique<std::vector<CompletionQueue*>>();
    table->reserve(queues_.size());
    for (const auto& queue : queues_) table->push_back(queue.get());
    table_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
    LogPrintMasked(2, "register completion queue with id %u", id);
    return id;
}

void WorkCompleter::UnregisterQueue(uint32_t id) {
    CompletionQueue* q = Find(static_cast<int32_t>(id));
    if (!q) return;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->closed = true;
        q->DeletePendingLocked();
    }
    LogPrintMasked(2, "unregister completion queue with id %u", id);
}

void WorkCompleter::Complete(std::unique_ptr<Worker::Job>& job) {
    CompletionQueue* q = Find(job->GetCompletionQueue());
    if (!q) {
        job->EndActivity();  // unknown id: the caller deletes the job
        return;
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed) {
        job->EndActivity();  // the caller deletes it
        return;
    }
    Worker::Job* raw = job.release();
    if (!q->overflow.empty() || q->ringCount == CompletionQueue::kRingSize) {
        q->overflow.push_back(raw);
        ++q->hits;
    } else {
        q->ring[(q->ringHead + q->ringCount) % CompletionQueue::kRingSize] = raw;
        ++q->ringCount;
    }
    // Woken under the lock: once UnregisterQueue has taken it, no worker
    // still calls the owner's wake-up, so the owner may go right after.
    q->wake();
}

bool WorkCompleter::ProcessQueue(uint32_t id) {
    CompletionQueue* q = Find(static_cast<int32_t>(id));
    if (!q) return false;
    uint64_t hits = 0;
    std::vector<std::unique_ptr<Worker::Job>>& held = q->held;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->closed) q->DeletePendingLocked();
        if (q->ringCount == 0 && q->overflow.empty()) return false;
        size_t taken = 0;
        while (taken < CompletionQueue::kTakePerPass && q->ringCount > 0) {
            held.emplace_back(q->ring[q->ringHead]);
            q->ring[q->ringHead] = nullptr;
            q->ringHead = (q->ringHead + 1) % CompletionQueue::kRingSize;
            --q->ringCount;
            ++taken;
        }
        while (taken < CompletionQueue::kTakePerPass && !q->overflow.empty()) {
            held.emplace_back(q->overflow.front());
            q->overflow.pop_front();
            ++taken;
        }
        hits = q->hits;
        q->hits = 0;
        // More than one pass arrived, and their wake-ups coalesced into the
        // one this pass answers: the owner comes back at once, not at its
        // next timeout.
        if (q->ringCount > 0 || !q->overflow.empty()) q->wake();
    }

    std::stable_sort(held.begin(), held.end(),
                     [](const std::unique_ptr<Worker::Job>& a,
                        const std::unique_ptr<Worker::Job>& b) { return a->IsBefore(b); });
    // Mixed ordered and plain jobs do not form a strict ordering, so a
    // sequence job may sort before its predecessor; passes repeat while
    // they complete something so such a job is not stranded.
    size_t kept = held.size();
    for (bool progress = true; progress && kept > 0;) {
        progress = false;
        size_t remaining = kept;
        kept = 0;
        for (size_t i = 0; i < remaining; ++i) {
            std::unique_ptr<Worker::Job> job = std::move(held[i]);
            if (!job->CanComplete()) {
                held[kept++] = std::move(job);
                continue;
            }
            progress = true;
            job->EndActivity();
            if (!job->Complete()) job.release();  // requeued or owned elsewhere
        }
    }
    held.resize(kept);
    if (hits != 0)
        LogPrint(2, "CompletionQueue %p id=%d is slow, hits=%z", static_cast<void*>(q),
                 static_cast<int>(q->id), hits);
    return true;
}
