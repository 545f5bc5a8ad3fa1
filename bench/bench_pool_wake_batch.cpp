// The core thread handing many small jobs to the worker pool in one cycle, as
// a download's piece checks or an upload's reads of many small files do: a
// pool of four threads, each job a couple of microseconds of work, the
// queuing thread's own work between two jobs. Under a WakeBatch a thread is
// woken once sixteen of its own jobs wait or at the batch's end, against the
// baseline of a wake for every job. Reported: the queuing thread's processor
// time per job, the process's (every thread's) per job, and the wall time of
// the whole.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "BenchWaker.h"
#include "fs/WorkerPool.h"

namespace {

constexpr int kPoolWakeThreads = 4;
constexpr int kPoolWakeJobs = 2048;
constexpr auto kPoolWakeJobWork = std::chrono::microseconds(2);
constexpr auto kPoolWakeCoreWork = std::chrono::microseconds(5);

void PoolWakeSpin(std::chrono::nanoseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
}

int64_t PoolWakeNanos(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void PoolWakeLoop(benchmark::State& state, bool batched) {
    benchsupport::Waker waker;
    WorkerPool pool("bench", kPoolWakeThreads, false);
    const uint32_t queue = pool.RegisterQueue([&waker] { waker.Wake(); });
    pool.SetDefaultCompletionQueue(static_cast<int32_t>(queue));
    int64_t coreNanos = 0;
    int64_t allNanos = 0;
    int64_t jobs = 0;
    for (auto _ : state) {
        int done = 0;
        const int64_t cpu0 = PoolWakeNanos(CLOCK_THREAD_CPUTIME_ID);
        const int64_t all0 = PoolWakeNanos(CLOCK_PROCESS_CPUTIME_ID);
        {
            std::optional<Worker::WakeBatch> batch;
            if (batched) batch.emplace();
            for (int i = 0; i < kPoolWakeJobs; ++i) {
                pool.RunAsync([] { PoolWakeSpin(kPoolWakeJobWork); }, [&done] { ++done; });
                PoolWakeSpin(kPoolWakeCoreWork);
            }
        }
        coreNanos += PoolWakeNanos(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        while (done < kPoolWakeJobs) {
            waker.Wait();
            pool.ProcessQueue(queue);
        }
        allNanos += PoolWakeNanos(CLOCK_PROCESS_CPUTIME_ID) - all0;
        jobs += kPoolWakeJobs;
    }
    pool.Stop();
    state.counters["core_ns_per_job"] = static_cast<double>(coreNanos) / static_cast<double>(jobs);
    state.counters["all_cpu_ns_per_job"] = static_cast<double>(allNanos) / static_cast<double>(jobs);
}

void BM_PoolWakeBatch_Baseline_WakePerJob(benchmark::State& state) { PoolWakeLoop(state, false); }
BENCHMARK(BM_PoolWakeBatch_Baseline_WakePerJob)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolWakeBatch_SixteenPerThread(benchmark::State& state) { PoolWakeLoop(state, true); }
BENCHMARK(BM_PoolWakeBatch_SixteenPerThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
