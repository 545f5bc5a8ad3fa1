/*
 * Runs jobs on a fixed set of worker threads that are started in the constructor and stopped, at
 * the latest, in the destructor. Plain queueing, both RunAsync forms and CountingJobQueue all end
 * in QueueJob, which checks that the pool still accepts work, sets the job's completion queue and
 * picks one worker. Stop closes that gate before it stops the threads. CountingJobQueue wraps its
 * jobs so that its own counter tells when they are gone.
 */
#include "fs/AnonJob.h"
#include "fs/WorkerPool.h"

#include <chrono>
#include <cstdint>
#include <thread>

uint32_t WorkerPool::ResolveThreadCount(uint32_t requested, uint32_t hardware) {
    if (requested != 0) return requested;
    return hardware == 0 ? 1 : hardware;
}

WorkerPool::WorkerPool(const char* name, uint32_t threadCount, bool privatePools) : name_(name) {
    uint32_t n = ResolveThreadCount(threadCount, std::thread::hardware_concurrency());
    workers_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        workers_.push_back(std::make_shared<Worker>(name_, this, privatePools));
        workers_.back()->Start();
    }
}

WorkerPool::~WorkerPool() {
    // Stop the threads even if someone else still holds a worker: they hand
    // finished jobs to our queues, which die with us.
    Stop();
    workers_.clear();
}

// A preferred index past the end falls back to the last worker: 7 with 4 workers gives 3. Other
// negative values than -1 turn into huge unsigned ones and end there too. Without a preference,
// counts 3, 1, 1 give index 1, since only a strictly smaller count replaces the best.
size_t WorkerPool::ChooseWorker(int64_t preferred, const int64_t* jobCounts, size_t count) {
    if (preferred != -1) {
        uint64_t index = static_cast<uint64_t>(preferred);
        return index < count ? static_cast<size_t>(index) : count - 1;
    }
    size_t best = 0;
    for (size_t i = 0; i < count; ++i) {
        if (jobCounts[i] == 0) return i;
        if (jobCounts[i] < jobCounts[best]) best = i;
    }
    return best;
}

void WorkerPool::QueueJob(std::unique_ptr<Worker::Job>& job, int32_t queueId) {
    if (!accepting_.load(std::memory_order_acquire)) return;
    job->SetCompletionQueue(queueId);
    size_t index = 0;
    int64_t preferred = job->GetPreferredWorker();
    if (preferred != -1) {
        // The counts may be null here because a preference other than -1 returns before they are
        // read.
        index = ChooseWorker(preferred, nullptr, workers_.size());
    } else {
        // One pass over the atomic counters, stopping at an idle worker.
        int64_t best = INT64_MAX;
        for (size_t i = 0; i < workers_.size(); ++i) {
            int64_t c = workers_[i]->GetJobsCount();
            if (c == 0) {
                index = i;
                break;
            }
            if (c < best) {
                best = c;
                index = i;
            }
        }
    }
    // Under the calling thread's wake batch the thread is woken with the
    // batch's others.
    Worker::WakeBatch* batch = Worker::WakeBatch::Current();
    workers_[index]->Queue(job, true, batch == nullptr);
    if (batch != nullptr && !job) batch->Hold(workers_[index]);
}

void WorkerPool::Queue(std::unique_ptr<Worker::Job> job) { QueueJob(job, defaultQueue_); }

namespace {

class TaskJob : public Worker::Job {
public:
    explicit TaskJob(std::packaged_task<void()> task) : task_(std::move(task)) {}
    bool Perform() override {
        // An exception thrown by the work does not escape into the worker; the packaged task
        // stores it for the future.
        task_();
        return true;
    }
    bool Complete() override { return true; }

private:
    std::packaged_task<void()> task_;
};

}  // namespace

void WorkerPool::RunAsync(std::function<void()> work, std::function<void()> completion) {
    Queue(std::make_unique<AnonJob>(std::move(work), std::move(completion)));
}

template <>
std::future<void> WorkerPool::RunAsync<void>(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    // Must be fetched before the task is moved into the job. If the pool refuses the job, the task
    // is destroyed with it and the future reports a broken promise.
    std::future<void> result = task.get_future();
    // The caller may wait for the result: its thread is woken at once.
    Worker::WakeBatch now;
    Queue(std::make_unique<TaskJob>(std::move(task)));
    return result;
}

void WorkerPool::Stop() {
    accepting_.store(false, std::memory_order_release);
    for (auto& w : workers_) w->Stop();
}

void WorkerPool::Tick() {
    for (auto& w : workers_) w->Tick();
}

bool CountingJobQueue::Queue(std::unique_ptr<Worker::Job> job, int32_t queueId) {
    if (!pool_) return false;
    // The wrapper gets the address of live_, so this object has to outlive the jobs it queued.
    std::unique_ptr<Worker::Job> wrapper = std::make_unique<RefCountingJob>(std::move(job), &live_);
    pool_->QueueJob(wrapper, queueId);
    return true;
}

bool CountingJobQueue::QueueOrdered(std::unique_ptr<Worker::Job> job,
                                    Worker::OrderCounters* counters, std::shared_ptr<void> owner) {
    if (!pool_) return false;
    // Ordered jobs take no queue id; they complete on the pool's default queue.
    pool_->Queue(
        std::make_unique<RefCountingOrderedJob>(std::move(job), &live_, counters, std::move(owner)));
    return true;
}

// Polls, so it can return up to about 100 ms after the last job is gone; jobs queued meanwhile
// prolong the wait.
void CountingJobQueue::WaitIdle() const {
    while (!IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
