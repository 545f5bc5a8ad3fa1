// FileEntryExtra::Get of the last present field against a precomputed
// offset table over the same blob; ThreadSafeString::Get against a copy
// under std::shared_mutex, both on 4 threads.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "util/threads/ThreadSafeString.h"

namespace {

struct FullBlob {
    std::vector<uint8_t> bytes;
    EntryExtraData entry;
    std::array<size_t, 31> offsets{};
    FullBlob() {
        for (uint32_t i = 0; i < 31; ++i) {
            const auto layout = FileEntryExtra::GetFieldLayout(i);
            offsets[i] = bytes.size() + layout.prefixWidth;
            for (uint32_t w = 0; w < layout.prefixWidth; ++w) bytes.push_back(w == 0 ? 8 : 0);
            bytes.insert(bytes.end(), layout.prefixWidth ? 8 : layout.fixedSize, 0x5A);
        }
        entry.presence = 0x7FFFFFFF;
        entry.blob = bytes.data();
        entry.blobSize = bytes.size();
    }
};

void BM_EntryExtraGetLast(benchmark::State& state) {
    FullBlob b;
    FileEntryExtra extra(&b.entry);
    for (auto _ : state) benchmark::DoNotOptimize(extra.Get(30));
}
BENCHMARK(BM_EntryExtraGetLast);

void BM_EntryExtraOffsetTable(benchmark::State& state) {
    FullBlob b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.entry.presence >> 30 & 1 ? b.entry.blob + b.offsets[30] : nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EntryExtraOffsetTable);

const std::string kText = "/srv/shared/folder/with/a/longer/path/setting";

void BM_ThreadSafeStringGet(benchmark::State& state) {
    static ThreadSafeString value(kText);
    for (auto _ : state) benchmark::DoNotOptimize(value.Get());
}
BENCHMARK(BM_ThreadSafeStringGet)->Threads(4);

void BM_SharedMutexStringGet(benchmark::State& state) {
    static std::shared_mutex mutex;
    static std::string value = kText;
    for (auto _ : state) {
        std::shared_lock lock(mutex);
        std::string copy = value;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SharedMutexStringGet)->Threads(4);

}  // namespace
