// A round trip of an empty job through a disk pool (DiskIO::RunAsync: queued
// on the pool's disk thread, completed through DiskIO's completion queue on
// the calling thread) against the same round trip through the general pool
// (WorkerPool::RunAsync), the baseline, in the same run. The interleaved
// benchmark reports the ratio of the two; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "BenchWaker.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"

namespace {

struct DiskSide {
    benchsupport::Waker waker;
    DiskIO io{nullptr};
    uint32_t queue = io.RegisterQueue([this] { waker.Wake(); });
    int64_t drive = io.CreateAnonymousPool(1, false);

    void RoundTrip() {
        bool done = false;
        io.RunAsync(drive, [] {}, [&done] { done = true; });
        while (!done) {
            waker.Wait();
            io.ProcessQueue(queue);
        }
    }
};

struct PoolSide {
    benchsupport::Waker waker;
    WorkerPool pool{"workers", 1, false};
    uint32_t queue = [this] {
        const uint32_t id = pool.RegisterQueue([this] { waker.Wake(); });
        pool.SetDefaultCompletionQueue(static_cast<int32_t>(id));
        return id;
    }();

    void RoundTrip() {
        bool done = false;
        pool.RunAsync([] {}, [&done] { done = true; });
        while (!done) {
            waker.Wait();
            pool.ProcessQueue(queue);
        }
    }
};

void BM_WorkerPoolRunAsyncRoundTrip(benchmark::State& state) {
    PoolSide side;
    for (auto _ : state) side.RoundTrip();
}
BENCHMARK(BM_WorkerPoolRunAsyncRoundTrip)->UseRealTime();

void BM_DiskIORunAsyncRoundTrip(benchmark::State& state) {
    DiskSide side;
    for (auto _ : state) side.RoundTrip();
}
BENCHMARK(BM_DiskIORunAsyncRoundTrip)->UseRealTime();

// Both in turns, so that load on the machine weighs on both alike.
void BM_DiskIOAgainstWorkerPool(benchmark::State& state) {
    constexpr int kTurn = 500;
    DiskSide disk;
    PoolSide pool;
    std::chrono::nanoseconds diskTime{0}, poolTime{0};
    int64_t trips = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTurn; ++i) pool.RoundTrip();
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTurn; ++i) disk.RoundTrip();
        auto t2 = std::chrono::steady_clock::now();
        poolTime += t1 - t0;
        diskTime += t2 - t1;
        trips += kTurn;
    }
    const double poolNs = static_cast<double>(poolTime.count()) / static_cast<double>(trips);
    const double diskNs = static_cast<double>(diskTime.count()) / static_cast<double>(trips);
    state.counters["pool_ns"] = poolNs;
    state.counters["disk_ns"] = diskNs;
    state.counters["ratio"] = poolNs > 0 ? diskNs / poolNs : 0;
}
BENCHMARK(BM_DiskIOAgainstWorkerPool)->UseRealTime();

}  // namespace
