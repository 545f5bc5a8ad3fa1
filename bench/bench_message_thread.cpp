// Posting work to the core message thread: queue cost alone, post-to-run
// latency across threads, and sustained throughput from several posters.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "util/threads/PosixThread.h"

namespace {

// Runs the loop for the length of one benchmark.
class LoopScope {
public:
    LoopScope() {
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, std::make_shared<RunContext>());
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
    }
    ~LoopScope() { SyncMessageThread::Get().Stop(thread_); }

private:
    PosixThread thread_;
};

// Post and drain on one thread: the ring and the batch moves, no wake-ups.
void BM_PostAndDrainSameThread(benchmark::State& state) {
    SyncMessageThread& mt = SyncMessageThread::Get();
    mt.ClearStop();
    mt.DiscardQueuedTasks();
    const int64_t batch = state.range(0);
    int64_t ran = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) mt.PostTask([&ran] { ++ran; });
        mt.ProcessPending();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndDrainSameThread)->Arg(1)->Arg(32)->Arg(1024)->Arg(4096);

// One task at a time: post from this thread, wait until "mt" ran it.
void BM_PostToRunLatency(benchmark::State& state) {
    LoopScope loop;
    SyncMessageThread& mt = SyncMessageThread::Get();
    std::atomic<int64_t> done{0};
    int64_t expected = 0;
    for (auto _ : state) {
        ++expected;
        mt.PostTask([&done] { done.fetch_add(1, std::memory_order_release); });
        while (done.load(std::memory_order_acquire) != expected) std::this_thread::yield();
    }
}
BENCHMARK(BM_PostToRunLatency)->UseRealTime();

// Posters keep the queue full; the figure is tasks run per second on "mt".
void BM_Throughput(benchmark::State& state) {
    LoopScope loop;
    SyncMessageThread& mt = SyncMessageThread::Get();
    const int posters = static_cast<int>(state.range(0));
    constexpr int64_t kPerPoster = 20000;
    std::atomic<int64_t> done{0};
    int64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&] {
                for (int64_t i = 0; i < kPerPoster; ++i)
                    mt.PostTask([&done] { done.fetch_add(1, std::memory_order_relaxed); });
            });
        }
        for (auto& t : threads) t.join();
        expected += posters * kPerPoster;
        while (done.load(std::memory_order_acquire) != expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * posters * kPerPoster);
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
