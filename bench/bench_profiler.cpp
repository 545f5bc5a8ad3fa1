// Handing profiler samples over from several threads, beside the bare cost
// of the same steps (one shared allocation, two clock readings, a push under
// a mutex). Goal: the profiler reaches at least half the baseline's rate.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "fs/Profiler.h"
#include "util/time/MonotonicClock.h"

namespace {

// Both sides drop their queue this often, outside any lock.
constexpr int64_t kDrainEvery = 1 << 16;

// Laid out as a sample.
struct BareSample {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t value = 0;
    int32_t kind = 0;
    int32_t hasData = 0;
    uint8_t* data = nullptr;
    size_t length = 0;
};

std::mutex g_bareMutex;
std::vector<std::shared_ptr<BareSample>> g_bareQueue;

void BM_ProfilerCreateAndAddSample(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_coreSettings.profiler_enabled = 1;
        Profiler::Get()->TakeQueue();
    }
    int64_t n = 0;
    for (auto _ : state) {
        std::shared_ptr<ProfilerMessage> sample = ProfilerMessage::Create(kProfilerKindMessageThread);
        Profiler::AddSample(std::move(sample), 0);
        if (++n % kDrainEvery == 0) Profiler::Get()->TakeQueue();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        Profiler::Get()->TakeQueue();
        g_coreSettings.profiler_enabled = 0;
    }
}
BENCHMARK(BM_ProfilerCreateAndAddSample)->Threads(4)->UseRealTime();

void BM_BareSharedSampleAndLockedPush(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) {
        auto sample = std::make_shared<BareSample>();
        sample->kind = kProfilerKindMessageThread;
        sample->start = GetMonotonicMicros();
        sample->end = GetMonotonicMicros();
        {
            std::lock_guard<std::mutex> lock(g_bareMutex);
            g_bareQueue.push_back(std::move(sample));
        }
        if (++n % kDrainEvery == 0) {
            std::vector<std::shared_ptr<BareSample>> taken;
            {
                std::lock_guard<std::mutex> lock(g_bareMutex);
                taken.swap(g_bareQueue);
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lock(g_bareMutex);
        g_bareQueue.clear();
    }
}
BENCHMARK(BM_BareSharedSampleAndLockedPush)->Threads(4)->UseRealTime();

}  // namespace
