// FileEntryExtra::Get of the last field of a record that has every field (a
// walk over the presence bits) against a precomputed offset table;
// ThreadSafeString::Get against a copy under std::shared_mutex, both on 4
// threads.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "util/threads/ThreadSafeString.h"

namespace {

// A record with every field present, prefixed ones holding 8 bytes.
struct FullBlob {
    SyncFileEntry entry;
    std::array<const uint8_t*, 31> at{};
    FullBlob() {
        FileEntryExtra extra(&entry);
        const std::vector<uint8_t> value(64, 0x5A);
        for (uint32_t i = 0; i < 31; ++i) {
            const auto layout = FileEntryExtra::GetFieldLayout(i);
            const uint64_t n = layout.prefixWidth ? 8 : layout.fixedSize;
            if (n) extra.Set(i, value.data(), n, n);
            else extra.MarkPresent(i);
        }
        for (uint32_t i = 0; i < 31; ++i) at[i] = extra.Get(i);
    }
};

void BM_EntryExtraGetLast(benchmark::State& state) {
    FullBlob b;
    FileEntryExtra extra(&b.entry);
    for (auto _ : state) {
        benchmark::DoNotOptimize(extra.Get(30));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EntryExtraGetLast);

void BM_EntryExtraOffsetTable(benchmark::State& state) {
    FullBlob b;
    const uint32_t* bits = FileEntryExtra(&b.entry).GetPresenceBits();
    for (auto _ : state) {
        benchmark::DoNotOptimize(*bits >> 30 & 1 ? b.at[30] : nullptr);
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
