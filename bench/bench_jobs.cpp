// Jobs through the worker pool against the plainest hand-off of the same heap
// objects between the same two threads (this one and one worker): a mutex and
// a condition variable each way. Both run in the same benchmark so their rates
// are compared on one machine state; the pool's figure is its share of the
// hand-off's rate. Latency is one job at a time, there and back.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/CompletionQueue.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kJobs = 1000000;
// Jobs queued between two drains of the owner's side.
constexpr int64_t kChunk = 1024;
constexpr int kLatencyRounds = 20000;

class EmptyJob final : public Worker::Job {
public:
    bool Perform() override { return true; }
    bool Complete() override { return true; }
};

// The owner's wake-up: what both variants use to wait for finished jobs.
struct JobsWaker {
    void Wake() {
        {
            std::lock_guard<std::mutex> hold(m);
            ++wakes;
        }
        cv.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return wakes != 0; });
        wakes = 0;
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t wakes = 0;
};

// One worker thread fed through a mutex-guarded deque; finished jobs go back
// the same way.
class HandOff {
public:
    HandOff() : thread_([this] { Run(); }) {}
    ~HandOff() {
        {
            std::lock_guard<std::mutex> hold(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void Queue(Worker::Job* job) {
        {
            std::lock_guard<std::mutex> hold(m_);
            in_.push_back(job);
        }
        cv_.notify_one();
    }
    // Completes and deletes the finished jobs; returns how many.
    int64_t Drain() {
        std::deque<Worker::Job*> done;
        {
            std::lock_guard<std::mutex> hold(waker.m);
            done.swap(out_);
            waker.wakes = 0;
        }
        for (Worker::Job* job : done)
            if (job->Complete()) delete job;
        return static_cast<int64_t>(done.size());
    }
    JobsWaker waker;

private:
    void Run() {
        std::deque<Worker::Job*> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(m_);
                cv_.wait(hold, [&] { return stop_ || !in_.empty(); });
                if (in_.empty()) return;
                batch.swap(in_);
            }
            for (Worker::Job* job : batch) {
                job->Perform();
                {
                    std::lock_guard<std::mutex> hold(waker.m);
                    out_.push_back(job);
                    ++waker.wakes;
                }
                waker.cv.notify_one();
            }
            batch.clear();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Worker::Job*> in_;
    std::deque<Worker::Job*> out_;  // guarded by waker.m
    bool stop_ = false;
    std::thread thread_;
};

struct PoolRun {
    PoolRun() : pool(std::make_shared<WorkerPool>("workers", 1, false)) {
        queue = pool->RegisterQueue([this] { waker.Wake(); });
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(queue));
    }
    ~PoolRun() { pool->Stop(); }
    JobsWaker waker;
    std::shared_ptr<WorkerPool> pool;
    uint32_t queue = 0;
};

// Jobs per second of the hand-off.
double RunHandOff() {
    HandOff handOff;
    const auto start = Clock::now();
    int64_t done = 0;
    for (int64_t queued = 0; queued < kJobs;) {
        for (int64_t i = 0; i < kChunk && queued < kJobs; ++i, ++queued) handOff.Queue(new EmptyJob);
        done += handOff.Drain();
    }
    while (done < kJobs) {
        handOff.waker.Wait();
        done += handOff.Drain();
    }
    return static_cast<double>(kJobs) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Jobs per second of the pool; `longestTurn` gets the longest ProcessQueue call.
double RunPool(std::chrono::nanoseconds* longestTurn) {
    PoolRun run;
    // Every job deleted by the completion counts.
    static std::atomic<int64_t> completed;
    struct CountedJob final : Worker::Job {
        bool Perform() override { return true; }
        bool Complete() override {
            completed.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    };
    completed = 0;
    std::chrono::nanoseconds longest{0};
    const auto drain = [&] {
        for (;;) {
            const auto turnStart = Clock::now();
            const bool took = run.pool->ProcessQueue(run.queue);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - turnStart));
            if (!took) return;
        }
    };
    const auto start = Clock::now();
    for (int64_t queued = 0; queued < kJobs;) {
        for (int64_t i = 0; i < kChunk && queued < kJobs; ++i, ++queued)
            run.pool->Queue(std::make_unique<CountedJob>());
        drain();
    }
    while (completed.load(std::memory_order_relaxed) < kJobs) {
        run.waker.Wait();
        drain();
    }
    const double rate = static_cast<double>(kJobs) / std::chrono::duration<double>(Clock::now() - start).count();
    *longestTurn = longest;
    return rate;
}

void BM_JobsThroughPoolAgainstHandOff(benchmark::State& state) {
    double handOffRate = 0;
    double poolRate = 0;
    std::chrono::nanoseconds longestTurn{0};
    for (auto _ : state) {
        handOffRate = RunHandOff();
        poolRate = RunPool(&longestTurn);
    }
    state.counters["handoff_jobs_per_s"] = handOffRate;
    state.counters["pool_jobs_per_s"] = poolRate;
    state.counters["pool_share_of_handoff"] = poolRate / handOffRate;
    state.counters["longest_process_queue_us"] = static_cast<double>(longestTurn.count()) / 1000.0;
}
BENCHMARK(BM_JobsThroughPoolAgainstHandOff)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double>& samples, int percent) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * static_cast<size_t>(percent) / 100];
}

// One job at a time: queued, performed, completed back on this thread.
void BM_JobRoundTripLatency(benchmark::State& state) {
    std::vector<double> handOff;
    std::vector<double> pool;
    for (auto _ : state) {
        handOff.clear();
        pool.clear();
        {
            HandOff h;
            for (int i = 0; i < kLatencyRounds; ++i) {
                const auto t0 = Clock::now();
                h.Queue(new EmptyJob);
                while (h.Drain() == 0) h.waker.Wait();
                handOff.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
        {
            PoolRun run;
            for (int i = 0; i < kLatencyRounds; ++i) {
                const auto t0 = Clock::now();
                run.pool->Queue(std::make_unique<EmptyJob>());
                while (!run.pool->ProcessQueue(run.queue)) run.waker.Wait();
                pool.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    state.counters["handoff_p50_us"] = Percentile(handOff, 50);
    state.counters["handoff_p99_us"] = Percentile(handOff, 99);
    state.counters["pool_p50_us"] = Percentile(pool, 50);
    state.counters["pool_p99_us"] = Percentile(pool, 99);
}
BENCHMARK(BM_JobRoundTripLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
