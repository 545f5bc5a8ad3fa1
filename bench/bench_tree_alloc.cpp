// What a folder tree pays for its small blocks: the tree's block allocator
// against glibc malloc/free on the same sizes and the same order of calls.
// Sizes: entry records (104 bytes), extra-field blobs (16 to 64 bytes) and a
// mix with children-array bodies (24 bytes).
//
// Two shapes: churn (a batch allocated, then freed in random order, again
// and again, so the free lists are warm) and build-and-drop (a tree's blocks
// allocated one after another, then the whole tree released: the allocator
// by dropping its pages, malloc by a free per block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include "fs/tree/SyncTreeMemAllocator.h"
#include "util/memory/MemArena.h"

namespace bench_tree_alloc {

using TreeAlloc = MemAllocator<1024u, 8u>;

constexpr uint64_t kTreePage = 1048576;
constexpr size_t kBatch = 4096;
constexpr size_t kHotBatch = 256;
constexpr size_t kTreeBlocks = 100000;

enum SizeMix : int64_t { kRecords = 0, kBlobs = 1, kMixed = 2 };

std::vector<size_t> MakeSizes(int64_t mix, size_t count) {
    std::mt19937 rng(7);
    std::vector<size_t> sizes(count);
    for (size_t& n : sizes) {
        const unsigned blob = 16 + rng() % 49;
        switch (mix) {
            case kRecords: n = 104; break;
            case kBlobs: n = blob; break;
            default: {
                const unsigned pick = rng() % 10;
                n = pick < 5 ? 104 : pick < 9 ? blob : 24;
            }
        }
    }
    return sizes;
}

std::vector<size_t> MakeFreeOrder(size_t count) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    return order;
}

const char* MixLabel(int64_t mix) { return mix == kRecords ? "records" : mix == kBlobs ? "blobs" : "mixed"; }

// Second argument: blocks in flight. 256 stay in the cache, so the calls'
// own work shows; 4,096 (about 450 KB) make each pop wait for memory.
void BM_TreeAllocChurn(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(1));
    const std::vector<size_t> sizes = MakeSizes(state.range(0), batch);
    const std::vector<size_t> order = MakeFreeOrder(batch);
    std::vector<void*> blocks(batch);
    TreeAlloc alloc(kTreePage);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) blocks[i] = alloc.Alloc(sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (size_t i : order) alloc.Free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(MixLabel(state.range(0)));
}
BENCHMARK(BM_TreeAllocChurn)->ArgsProduct({{kRecords, kBlobs, kMixed}, {kHotBatch, kBatch}});

// Baseline of the churn.
void BM_MallocChurn(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(1));
    const std::vector<size_t> sizes = MakeSizes(state.range(0), batch);
    const std::vector<size_t> order = MakeFreeOrder(batch);
    std::vector<void*> blocks(batch);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) blocks[i] = std::malloc(sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (size_t i : order) std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(MixLabel(state.range(0)));
}
BENCHMARK(BM_MallocChurn)->ArgsProduct({{kRecords, kBlobs, kMixed}, {kHotBatch, kBatch}});

// Keeps the pages a tree gives back for the next tree, so that build-and-drop
// compares the allocators' own work on memory that is already mapped, as
// malloc's heap is after its first round.
class RecyclingPages : public Memory::ArenaMemAlloc {
public:
    ~RecyclingPages() override {
        for (auto& [size, page] : kept_) std::free(page);
    }
    void* Alloc(size_t size) override {
        auto it = kept_.find(size);
        if (it == kept_.end()) return std::malloc(size);
        void* page = it->second;
        kept_.erase(it);
        return page;
    }
    void Free(void* p, size_t size) override { kept_.emplace(size, p); }

private:
    std::multimap<size_t, void*> kept_;
};

// Build-and-drop on fresh memory (range 1 = 1): the tree's pages come from
// the default page allocator and go back to the system with the tree, and
// malloc's free memory is given back (outside the timing) before each round.
void BM_TreeAllocBuildAndDrop(benchmark::State& state) {
    const std::vector<size_t> sizes = MakeSizes(state.range(0), kTreeBlocks);
    RecyclingPages recycling;
    if (state.range(1) == 0) Memory::SetArenaAllocator(&recycling);
    for (auto _ : state) {
        TreeAlloc alloc(kTreePage);
        for (size_t n : sizes) benchmark::DoNotOptimize(alloc.Alloc(n));
        alloc.IgnoreFree();
    }
    Memory::SetArenaAllocator(nullptr);
    state.SetItemsProcessed(state.iterations() * kTreeBlocks);
    state.SetLabel(std::string(MixLabel(state.range(0))) + (state.range(1) != 0 ? " fresh memory" : ""));
}
BENCHMARK(BM_TreeAllocBuildAndDrop)->ArgsProduct({{kRecords, kBlobs, kMixed}, {0, 1}});

// Baseline of build-and-drop.
void BM_MallocBuildAndDrop(benchmark::State& state) {
    const std::vector<size_t> sizes = MakeSizes(state.range(0), kTreeBlocks);
    std::vector<void*> blocks(kTreeBlocks);
    for (auto _ : state) {
        if (state.range(1) != 0) {
            state.PauseTiming();
            malloc_trim(0);
            state.ResumeTiming();
        }
        for (size_t i = 0; i < kTreeBlocks; ++i) blocks[i] = std::malloc(sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (void* p : blocks) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * kTreeBlocks);
    state.SetLabel(std::string(MixLabel(state.range(0))) + (state.range(1) != 0 ? " fresh memory" : ""));
}
BENCHMARK(BM_MallocBuildAndDrop)->ArgsProduct({{kRecords, kBlobs, kMixed}, {0, 1}});

}  // namespace bench_tree_alloc
