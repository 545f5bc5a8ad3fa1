#pragma once
// The general pool of worker threads; finished jobs come back through the
// pool's own completion queues.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "fs/CompletionQueue.h"
#include "fs/Worker.h"

class WorkerPool : public WorkCompleter {
public:
    // threadCount 0 = the hardware concurrency, at least 1.
    WorkerPool(const char* name, uint32_t threadCount, bool privatePools);
    ~WorkerPool() override;

    // Thread count for a requested count and the system's hardware concurrency.
    static uint32_t ResolveThreadCount(uint32_t requested, uint32_t hardware);

    void SetDefaultCompletionQueue(int32_t id) { defaultQueue_ = id; }
    int32_t GetDefaultCompletionQueue() const { return defaultQueue_; }

    // Queues with the default completion queue; a refused job is deleted.
    void Queue(std::unique_ptr<Worker::Job> job);
    // After Stop the job is left with the caller.
    void QueueJob(std::unique_ptr<Worker::Job>& job, int32_t queueId);
    // Work runs on a worker, completion on the thread draining the default queue.
    void RunAsync(std::function<void()> work, std::function<void()> completion);
    template <class R>
    std::future<R> RunAsync(std::function<R()> fn);

    void Stop();
    void Tick();

    size_t GetWorkerCount() const { return workers_.size(); }
    const std::shared_ptr<Worker>& GetWorker(size_t i) const { return workers_[i]; }

    // The worker a job goes to: preferred index clamped to the last worker,
    // or the least loaded (earliest on ties, first idle at once).
    static size_t ChooseWorker(int64_t preferred, const int64_t* jobCounts, size_t count);

private:
    void QueueTask(std::function<void()> task);

    std::atomic<bool> accepting_{true};
    std::vector<std::shared_ptr<Worker>> workers_;
    int32_t defaultQueue_ = -1;
    const char* name_;
};

template <>
std::future<void> WorkerPool::RunAsync<void>(std::function<void()> fn);

// Counts the live jobs it has queued on a pool.
class CountingJobQueue {
public:
    explicit CountingJobQueue(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}
    bool Queue(std::unique_ptr<Worker::Job> job, int32_t queueId);
    bool QueueOrdered(std::unique_ptr<Worker::Job> job, Worker::OrderCounters* counters,
                      std::shared_ptr<void> owner);
    bool IsIdle() const { return live_.load(std::memory_order_acquire) == 0; }
    void WaitIdle() const;

private:
    std::shared_ptr<WorkerPool> pool_;
    std::atomic<int64_t> live_{0};
};
