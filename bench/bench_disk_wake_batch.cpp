// The core thread queuing many small disk jobs in one cycle, as a merge or a
// first indexing of many files does: a pool of four disk threads, each job a
// couple of microseconds of work, the queuing thread's own work between two
// jobs. A WakeBatch that wakes a thread once sixteen of its own jobs wait,
// against the baseline of a wake of every held thread once sixteen jobs wait
// in all (a batch scope each sixteen jobs), which gave each thread four jobs
// a wake. Reported: the queuing thread's processor time per job, the
// process's (every thread's) per job, and the wall time of the whole.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "BenchWaker.h"
#include "fs/DiskIO.h"

namespace {

constexpr int kWakeBatchPoolThreads = 4;
constexpr int kWakeBatchJobs = 2048;
constexpr auto kWakeBatchJobWork = std::chrono::microseconds(2);
constexpr auto kWakeBatchCoreWork = std::chrono::microseconds(5);

void SpinFor(std::chrono::nanoseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
}

int64_t ThreadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ProcessCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void WakeBatchLoop(benchmark::State& state, bool perThread) {
    benchsupport::Waker waker;
    DiskIO io{nullptr};
    const uint32_t queue = io.RegisterQueue([&waker] { waker.Wake(); });
    const int64_t drive = io.CreateAnonymousPool(kWakeBatchPoolThreads, false);
    int64_t coreNanos = 0;
    int64_t allNanos = 0;
    int64_t jobs = 0;
    for (auto _ : state) {
        int done = 0;
        const int64_t cpu0 = ThreadCpuNanos();
        const int64_t all0 = ProcessCpuNanos();
        {
            Worker::WakeBatch batch;
            std::optional<Worker::WakeBatch> sixteen;
            for (int i = 0; i < kWakeBatchJobs; ++i) {
                if (!perThread && i % Worker::WakeBatch::kMaxHeld == 0) sixteen.emplace();
                io.RunAsync(drive, [] { SpinFor(kWakeBatchJobWork); }, [&done] { ++done; });
                SpinFor(kWakeBatchCoreWork);
            }
        }
        coreNanos += ThreadCpuNanos() - cpu0;
        while (done < kWakeBatchJobs) {
            waker.Wait();
            io.ProcessQueue(queue);
        }
        allNanos += ProcessCpuNanos() - all0;
        jobs += kWakeBatchJobs;
    }
    state.counters["core_ns_per_job"] = static_cast<double>(coreNanos) / static_cast<double>(jobs);
    state.counters["all_cpu_ns_per_job"] = static_cast<double>(allNanos) / static_cast<double>(jobs);
}

void BM_DiskWakeBatch_Baseline_SixteenInAll(benchmark::State& state) { WakeBatchLoop(state, false); }
BENCHMARK(BM_DiskWakeBatch_Baseline_SixteenInAll)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DiskWakeBatch_SixteenPerThread(benchmark::State& state) { WakeBatchLoop(state, true); }
BENCHMARK(BM_DiskWakeBatch_SixteenPerThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
