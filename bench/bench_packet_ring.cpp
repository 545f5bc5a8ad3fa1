// Handing packet buffers from a producer thread to a consumer thread, as
// message threads hand writes to a pool: the packet ring against the
// baseline of a deque under a mutex. The producer writes bursts that fit the
// ring, one entry per writer session, and waits until the consumer has
// taken the burst; the same entries go through both.

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "net/OverflowPacketQueue.h"
#include "util/memory/MemArena.h"

namespace {

constexpr int64_t kRingBenchEntries = 1 << 18;

// Spins until the consumer has taken everything written so far.
void AwaitTaken(const std::atomic<int64_t>& taken, int64_t written) {
    while (taken.load(std::memory_order_acquire) < written) std::this_thread::yield();
}

// Empty spans: the figure is the hand-off, not the packet memory.
void BM_PacketRingHandOff(benchmark::State& state) {
    const int64_t burst = state.range(0);
    uint64_t spills = 0;
    for (auto _ : state) {
        OverflowPacketQueue ring(OverflowPacketQueue::kPoolWriteSlots, OverflowPacketQueue::kPoolWriteSlots);
        std::atomic<int64_t> taken{0};
        std::thread consumer([&] {
            OverflowPacketQueue::Entry entry;
            int64_t count = 0;
            while (count < kRingBenchEntries) {
                OverflowPacketQueue::Reader reader(ring);
                while (reader.Take(entry)) ++count;
                reader.Close();
                taken.store(count, std::memory_order_release);
            }
        });
        for (int64_t written = 0; written < kRingBenchEntries;) {
            for (int64_t k = 0; k < burst; ++k, ++written) {
                OverflowPacketQueue::Writer writer(ring);
                writer.Push(&ring, Memory::ArenaSpan());
            }
            AwaitTaken(taken, written);
        }
        consumer.join();
        spills += ring.slowCount();
    }
    state.SetItemsProcessed(state.iterations() * kRingBenchEntries);
    state.counters["spills"] = static_cast<double>(spills);
}
BENCHMARK(BM_PacketRingHandOff)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: every write takes the mutex; the consumer swaps the deque out.
void BM_MutexDequeHandOff(benchmark::State& state) {
    const int64_t burst = state.range(0);
    for (auto _ : state) {
        std::mutex lock;
        std::deque<OverflowPacketQueue::Entry> queue;
        std::atomic<int64_t> taken{0};
        std::thread consumer([&] {
            std::deque<OverflowPacketQueue::Entry> batch;
            int64_t count = 0;
            while (count < kRingBenchEntries) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    batch.swap(queue);
                }
                count += static_cast<int64_t>(batch.size());
                batch.clear();
                taken.store(count, std::memory_order_release);
            }
        });
        for (int64_t written = 0; written < kRingBenchEntries;) {
            for (int64_t k = 0; k < burst; ++k, ++written) {
                std::lock_guard<std::mutex> hold(lock);
                queue.push_back(OverflowPacketQueue::Entry{&lock, {}});
            }
            AwaitTaken(taken, written);
        }
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kRingBenchEntries);
}
BENCHMARK(BM_MutexDequeHandOff)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
