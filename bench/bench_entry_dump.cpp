// The one-line JSON dump of a file entry that the log carries three times
// for every file a peer sends: 10,000 entries dumped in the log's form,
// against copying a text of the same length for each.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/DebugOptions.h"
#include "util/path/PathVector.h"

namespace {

constexpr int kDumpBenchEntries = 10000;

struct DumpBenchEntries {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::vector<std::shared_ptr<SyncFileEntry>> entries;

    DumpBenchEntries() {
        // The log's form is made only while debug logging is on.
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        for (int i = 0; i < kDumpBenchEntries; ++i) {
            const std::string path = "small/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin";
            auto entry = std::make_shared<SyncFileEntry>(*ctx, PathVectorT<std::string>(path, '/'),
                                                         ByteVector(std::string(20, 'h')), 1, 50 * 1024, FT_FILE);
            entry->SetMTime(1797503280 + i);
            entry->SetSelected(true);
            entries.push_back(std::move(entry));
        }
    }
};

void BM_EntryDumpJson(benchmark::State& state) {
    DumpBenchEntries data;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& entry : data.entries) {
            const std::string text = entry->DumpJson(*data.ctx, false);
            bytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kDumpBenchEntries);
    state.counters["bytes_per_dump"] = double(bytes) / double(state.iterations() * kDumpBenchEntries);
}
BENCHMARK(BM_EntryDumpJson)->Unit(benchmark::kMillisecond);

void BM_EntryDumpJson_BaselineCopy(benchmark::State& state) {
    DumpBenchEntries data;
    std::vector<std::string> texts;
    for (const auto& entry : data.entries) texts.push_back(entry->DumpJson(*data.ctx, false));
    for (auto _ : state) {
        for (const std::string& source : texts) {
            const std::string text(source.data(), source.size());
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kDumpBenchEntries);
}
BENCHMARK(BM_EntryDumpJson_BaselineCopy)->Unit(benchmark::kMillisecond);

}  // namespace
