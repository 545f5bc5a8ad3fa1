// What a peer's batch of 1,000 file entries costs while it waits for its
// turn in the folder: kept packed (PackedEntryBatch) against the baseline of
// separate records in a vector, as batches were kept before. Each iteration
// takes 1,000 received records in and reads every one back as the record a
// file-entry job is made from; the counter "heap_B_per_entry" is the heap the
// waiting batch holds per entry (malloc's count of bytes in use, taken while
// the batch waits).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fs/PackedEntryBatch.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace bench_waiting_batch {

constexpr int kBatchEntries = 1000;

// Received records as the merge decodes them: "FFFFF/NNNNNNN.bin" with a
// hash, under the folder's root.
std::vector<SyncFileEntry> MakeReceived(const std::shared_ptr<ShareContext>& ctx) {
    const ByteVector hash(std::vector<uint8_t>(20, 0x5A).data(), 20);
    std::vector<SyncFileEntry> out;
    out.reserve(kBatchEntries);
    char path[32];
    for (int i = 0; i < kBatchEntries; ++i) {
        std::snprintf(path, sizeof(path), "%05d/%07d.bin", 420 + i / 100, 4200000 + i);
        out.emplace_back(*ctx, PathVectorT<std::string>(path, '/'), hash, 1, 1024, FT_FILE);
    }
    return out;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_WaitingBatch(benchmark::State& state) {
    const bool packed = state.range(0) != 0;
    auto ctx = std::make_shared<ShareContext>();
    ctx->SetRootPath("/srv/bench");
    ctx->separator = '/';
    ctx->entryHashLength = 20;
    double held = 0;
    uint64_t sizes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = HeapInUse();
        std::vector<SyncFileEntry> received = MakeReceived(ctx);
        state.ResumeTiming();
        if (packed) {
            PackedEntryBatch batch;
            batch.Reserve(received.size());
            for (const SyncFileEntry& e : received) batch.Append(e);
            batch.ShrinkToFit();
            std::vector<SyncFileEntry>().swap(received);
            state.PauseTiming();
            held = double(HeapInUse()) - double(before);
            state.ResumeTiming();
            SyncFileEntry entry;
            for (size_t i = 0; i < batch.Size(); ++i) {
                batch.Get(i, entry);
                const SyncFileEntry job(entry);
                sizes += job.GetSize();
            }
        } else {
            std::vector<SyncFileEntry> batch;
            batch.reserve(received.size());
            for (SyncFileEntry& e : received) batch.push_back(std::move(e));
            std::vector<SyncFileEntry>().swap(received);
            state.PauseTiming();
            held = double(HeapInUse()) - double(before);
            state.ResumeTiming();
            for (const SyncFileEntry& e : batch) {
                const SyncFileEntry job(e);
                sizes += job.GetSize();
            }
        }
    }
    benchmark::DoNotOptimize(sizes);
    state.counters["heap_B_per_entry"] = held / kBatchEntries;
    state.SetItemsProcessed(state.iterations() * kBatchEntries);
    state.SetLabel(packed ? "packed batch" : "baseline: separate records");
}
BENCHMARK(BM_WaitingBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace bench_waiting_batch
