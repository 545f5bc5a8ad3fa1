#pragma once
// Completion queues: finished jobs cross from worker threads back to the
// thread that owns their data, which drains its queue on its own turn.
//
// Threads: workers call Complete; a queue's owner thread calls ProcessQueue
// and UnregisterQueue for it. A record's mutex guards its closed flag and its
// pending lists, and workers call its wake-up under it, so none runs once
// UnregisterQueue has returned; its wake-up must take no lock that is held
// around a call into the completer. Its held jobs belong to the owner
// thread. Registration takes the registry mutex and publishes a new lookup
// table; lookups by id read the published table without a lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/Worker.h"

struct CompletionQueue {
    static constexpr size_t kRingSize = 512;
    // Jobs taken from the ring per pass; jobs waiting for a predecessor stay
    // held across passes and do not count against it, so the predecessor is
    // always taken in.
    static constexpr size_t kTakePerPass = 256;

    CompletionQueue(uint32_t queueId, std::function<void()> wakeFn);
    ~CompletionQueue();

    uint32_t id;
    std::function<void()> wake;
    bool closed = false;
    Worker::Job* ring[kRingSize] = {};
    size_t ringHead = 0;
    size_t ringCount = 0;
    std::deque<Worker::Job*> overflow;
    uint64_t hits = 0;
    std::mutex mutex;
    // Owner thread only.
    std::vector<std::unique_ptr<Worker::Job>> held;

    // Deletes the pending jobs without completing them; mutex held.
    void DeletePendingLocked();
};

class WorkCompleter : public Worker::Completer {
public:
    WorkCompleter() = default;
    ~WorkCompleter() override;

    void Complete(std::unique_ptr<Worker::Job>& job) override;

    uint32_t RegisterQueue(std::function<void()> wake);
    void UnregisterQueue(uint32_t id);
    // Owner thread only: completes what can complete; true when jobs were taken.
    bool ProcessQueue(uint32_t id);

private:
    CompletionQueue* Find(int32_t id);

    // Owned records and the tables published so far, under the registry mutex.
    std::deque<std::unique_ptr<CompletionQueue>> queues_;
    std::vector<std::unique_ptr<std::vector<CompletionQueue*>>> tables_;
    std::mutex registryMutex_;
    // The newest table: record pointers by id.
    std::atomic<const std::vector<CompletionQueue*>*> table_{nullptr};
};
