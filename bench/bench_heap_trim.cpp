// What the core's once-a-second heap trim costs, and what it gives back.
// Tick: the trimmer's tick when no trim is due (it reads the resident size)
// against the baseline of an empty per-second step. Burst: a thread makes a
// million small blocks and frees them (the shape of a queue of jobs drained
// elsewhere); the counter "rss_MB" is the resident size left afterwards,
// with the trimmer's trim against the baseline without it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/memory/HeapTrimmer.h"
#include "util/time/MonotonicClock.h"

namespace bench_heap_trim {

constexpr size_t kBurstBlocks = 1 << 20;
constexpr size_t kBurstBlockSize = 96;

void Burst() {
    std::thread worker([] {
        std::vector<void*> blocks(kBurstBlocks);
        for (void*& b : blocks) {
            b = std::malloc(kBurstBlockSize);
            static_cast<volatile char*>(b)[0] = 1;
        }
        // The last block keeps the arena's top in use.
        for (size_t i = 0; i + 1 < kBurstBlocks; ++i) std::free(blocks[i]);
    });
    worker.join();
}

void BM_HeapTrimTick(benchmark::State& state) {
    const bool trimmer = state.range(0) != 0;
    HeapTrimmer t;
    // The first tick trims (nothing was trimmed yet); later ones find
    // nothing due within the same second.
    t.Tick(1000);
    while (t.Running()) t.Tick(1000);
    for (auto _ : state) {
        if (trimmer) t.Tick(1000);
        benchmark::ClobberMemory();
    }
    state.SetLabel(trimmer ? "trimmer tick" : "baseline: no tick");
}
BENCHMARK(BM_HeapTrimTick)->Arg(0)->Arg(1);

void BM_HeapTrimAfterBurst(benchmark::State& state) {
    const bool trimmer = state.range(0) != 0;
    uint64_t rss = 0;
    int64_t now = 1000;
    for (auto _ : state) {
        Burst();
        if (trimmer) {
            HeapTrimmer t;
            t.Tick(now);
            while (t.Running()) t.Tick(now);
            now += 100;
        }
        state.PauseTiming();
        rss = GetProcessResidentSize();
        state.ResumeTiming();
    }
    state.counters["rss_MB"] = double(rss) / 1e6;
    state.SetLabel(trimmer ? "burst + trim" : "baseline: burst only");
}
BENCHMARK(BM_HeapTrimAfterBurst)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace bench_heap_trim
