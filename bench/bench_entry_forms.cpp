// What the compact network form costs: writing 10,000 file entries (20-byte
// hash, etag, three path components) against copying each record's fixed
// part and blob into the same reused buffer, and reading them back against
// copying each form into a fresh heap block the size of the record plus its
// form.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "fs/EntryFormsFolder.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

namespace bench_entry_forms {

constexpr size_t kEntries = 10000;
constexpr uint32_t kEtagField = 6;

struct Fixture : testsupport::EntryFormsFolder {
    PeerID sender;
    std::vector<SyncFileEntry> entries;
    std::vector<ByteVector> forms;
    std::vector<size_t> blobSizes;

    Fixture() {
        sender.bytes.fill(0x51);
        ctx.peerIds->GetOrAdd(sender);
        entries.reserve(kEntries);
        for (size_t i = 0; i < kEntries; ++i) {
            const std::string path = "music/album" + std::to_string(i % 100) + "/track" + std::to_string(i) + ".flac";
            ByteVector hash(std::string(20, static_cast<char>(i)));
            hash[0] = 1;
            entries.emplace_back(ctx, PathVectorT<std::string>(path, '/'), hash, 3, 40000, FT_FILE);
            const char etag[] = "0123456789abcdef";
            FileEntryExtra(&entries.back()).Set(kEtagField, etag, sizeof(etag) - 1, sizeof(etag));
            blobSizes.push_back(static_cast<size_t>(FileEntryExtra(&entries.back()).GetSize()));
            forms.emplace_back();
            entries.back().WriteNet(forms.back());
        }
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture;
    return *fixture;
}

void BM_WriteNet(benchmark::State& state) {
    Fixture& f = Shared();
    ByteVector out;
    for (auto _ : state) {
        for (const SyncFileEntry& e : f.entries) {
            e.WriteNet(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kEntries));
}
BENCHMARK(BM_WriteNet);

// Baseline: each record's fixed part and its whole blob copied into the same
// reused buffer: the memory the writer must touch, without the form.
void BM_WriteNetBaselineCopy(benchmark::State& state) {
    Fixture& f = Shared();
    ByteVector out;
    out.reserve(1024);
    for (auto _ : state) {
        for (size_t i = 0; i < kEntries; ++i) {
            const SyncFileEntry& e = f.entries[i];
            const size_t blob = f.blobSizes[i];
            out.resize(sizeof(SyncFileEntry) + blob);
            std::memcpy(out.data(), static_cast<const void*>(&e), sizeof(SyncFileEntry));
            std::memcpy(out.data() + sizeof(SyncFileEntry), e.GetExtraBlob(), blob);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kEntries));
}
BENCHMARK(BM_WriteNetBaselineCopy);

void BM_ConstructFromNet(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        for (const ByteVector& form : f.forms) {
            SyncFileEntry e(f.ctx, form.data(), form.size(), f.sender, nullptr);
            benchmark::DoNotOptimize(e.GetExtraBlob());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kEntries));
}
BENCHMARK(BM_ConstructFromNet);

// Baseline: one heap block per form holding the record and the form's bytes.
void BM_ConstructFromNetBaselineCopy(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        for (const ByteVector& form : f.forms) {
            void* block = std::malloc(sizeof(SyncFileEntry) + form.size());
            std::memcpy(block, form.data(), form.size());
            benchmark::DoNotOptimize(block);
            std::free(block);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kEntries));
}
BENCHMARK(BM_ConstructFromNetBaselineCopy);

}  // namespace bench_entry_forms
