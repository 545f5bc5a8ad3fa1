// Availability record streams of 1,000,000 entries: written record by record
// and read back, in the byte-aligned format 4 (one entry in 64 partial, with
// its fingerprint) and the bit-packed format 1. Baseline in the same run:
// one byte per entry pushed into a byte vector and summed back, the least a
// stream of that length can cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/AvailabilityInfo.h"
#include "support/TestFolderKey.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr int64_t kEntries = 1'000'000;
constexpr size_t kPattern = 64;

// Sixty-four entries cycled through: complete, without pieces, not
// selected, and one partial file with a stored bitmap.
struct AvailabilityBenchFolder {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::vector<std::unique_ptr<SyncFileEntry>> entries;

    AvailabilityBenchFolder() {
        ctx->folderKey = testsupport::TestFolderKey(3, testsupport::CountingPeer(0x21));
        ctx->pieces = std::make_shared<PiecesStorage>();
        for (size_t i = 0; i < kPattern; ++i) {
            auto e = std::make_unique<SyncFileEntry>();
            e->SetTypeRaw(FT_FILE);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetInode(i + 1);
            e->SetSizeRaw(1 << 20);
            e->SetTotalPiecesRaw(64);
            e->SetHavePiecesRaw(i % 3 == 1 ? 0 : 64);
            if (i % 3 == 2) e->SetFlag(SyncFileEntry::selected, false);
            if (i == kPattern - 1) {
                e->SetHavePiecesRaw(8);
                const uint8_t bitmap[8] = {0xFF};
                ctx->pieces->SetPieces(*e, bitmap, sizeof bitmap);
            }
            entries.push_back(std::move(e));
        }
    }
    const HashProvider* Hashes() const { return FolderHashes(*ctx); }
};

template <class Write>
void WriteThenRead(benchmark::State& state, int format, Write write) {
    AvailabilityBenchFolder folder;
    const ByteVector treeHash(20, uint8_t{0x5A});
    for (auto _ : state) {
        ByteVector data;
        {
            std::unique_ptr<AvailabilityInfo> writer;
            if (format == 1)
                writer = std::make_unique<AvailabilityInfo_v1>(treeHash, folder.Hashes());
            else
                writer = std::make_unique<AvailabilityInfo_v4>(treeHash, folder.Hashes());
            for (int64_t i = 0; i < kEntries; ++i) write(*writer, *folder.entries[size_t(i) % kPattern], *folder.ctx);
            data = writer->GetData();
        }
        std::unique_ptr<AvailabilityInfo> reader =
            CreateAvailabilityInfoReader(format, treeHash, std::move(data), folder.Hashes());
        uint64_t held = 0;
        for (int64_t i = 0; i < kEntries; ++i) {
            const AvailabilityRecord r = reader->Next();
            held += r.complete ? 1 : r.havePieces;
        }
        benchmark::DoNotOptimize(held);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Availability_Baseline_BytePerEntry(benchmark::State& state) {
    AvailabilityBenchFolder folder;
    for (auto _ : state) {
        ByteVector data;
        data.reserve(4096);
        for (int64_t i = 0; i < kEntries; ++i)
            data.push_back(static_cast<uint8_t>(folder.entries[size_t(i) % kPattern]->GetHavePieces()));
        uint64_t sum = 0;
        for (uint8_t b : data) sum += b;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Availability_Baseline_BytePerEntry)->Unit(benchmark::kMillisecond);

void BM_Availability_Format4_WriteRead(benchmark::State& state) {
    WriteThenRead(state, 4, [](AvailabilityInfo& w, const SyncFileEntry& e, const ShareContext& ctx) {
        static_cast<AvailabilityInfo_v4&>(w).WriteEntry(e, true, ctx);
    });
}
BENCHMARK(BM_Availability_Format4_WriteRead)->Unit(benchmark::kMillisecond);

void BM_Availability_Format1_WriteRead(benchmark::State& state) {
    WriteThenRead(state, 1, [](AvailabilityInfo& w, const SyncFileEntry& e, const ShareContext&) {
        static_cast<AvailabilityInfo_v1&>(w).WriteEntry(e);
    });
}
BENCHMARK(BM_Availability_Format1_WriteRead)->Unit(benchmark::kMillisecond);

}  // namespace
