// One change of a file entry's extra fields through a builder, as a scan or a
// peer's version makes for every entry: the last-seen time and the entry hash
// rewritten in a blob holding a name, a content hash and a file id. The blob
// is copied on the stack before it is rewritten, against the baseline of the
// heap block that copy used to take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"

namespace bench_extra_apply {

void ApplyLoop(benchmark::State& state, bool heapCopy) {
    SyncFileEntry e;
    const std::string name = "0417321.bin";
    const uint8_t hash[20] = {1, 2, 3};
    const uint8_t fileId[16] = {4, 5, 6};
    FileEntryExtra(&e).Set(0, name.data(), name.size(), name.size() + 1);
    FileEntryExtra(&e).Set(3, hash, sizeof hash, sizeof hash);
    FileEntryExtra(&e).Set(24, hash, sizeof hash, sizeof hash);
    FileEntryExtra(&e).Set(28, fileId, sizeof fileId, sizeof fileId);
    uint32_t seen = 0;
    uint8_t entryHash[20] = {};
    for (auto _ : state) {
        ++seen;
        entryHash[0] = static_cast<uint8_t>(seen);
        FileEntryExtra::Builder b;
        b.SetBytes(16, &seen, sizeof seen);
        b.SetBytes(24, entryHash, sizeof entryHash);
        if (heapCopy) {
            const uint64_t size = FileEntryExtra(&e).GetSize();
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
            std::memcpy(copy.get(), FileEntryExtra(&e).GetBlob(), size);
            benchmark::DoNotOptimize(copy.get());
        }
        FileEntryExtra(&e).Apply(b);
        benchmark::DoNotOptimize(FileEntryExtra(&e).GetBlob());
    }
}

void BM_ExtraApply_Baseline_HeapCopy(benchmark::State& state) { ApplyLoop(state, true); }
BENCHMARK(BM_ExtraApply_Baseline_HeapCopy);

void BM_ExtraApply_StackCopy(benchmark::State& state) { ApplyLoop(state, false); }
BENCHMARK(BM_ExtraApply_StackCopy);

}  // namespace bench_extra_apply
