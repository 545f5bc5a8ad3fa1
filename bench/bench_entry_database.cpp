// What saving and loading entries in their stored row form costs, each
// against a baseline run beside it: a plain copy of the same row bytes plus
// the Boost CRC-64 of those bytes and the path components, which is the
// least any form guarded by such a checksum can cost. 1,000,000 file
// entries of a tree (1,000 folders of 1,000 files, rows of about 150 bytes)
// are written with SyncFileEntry::WriteBinary into one reused buffer, and
// their rows read back with SyncFileEntry::ComputeBinaryChecksum and
// SyncFileEntry::ReadDatabaseRecord into one reused record.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 to interleave the sides.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"

namespace bench_entry_database {

using Crc64 = boost::crc_optimal<64, 0x42F0E1EBA9EA3693ULL, ~0ULL, ~0ULL, true, true>;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;
// The braces make the first factor a size_t, so the product is computed in that type and not in
// int.
constexpr size_t kRecords = size_t{kFolders} * kFilesPerFolder;
constexpr size_t kHashBytes = 20;

// The shared input of all four benchmarks. Index i means the same file in files, rowAt, pathAt and
// folderLength, so these must be filled in the same order. The entries live in memory from the
// tree's allocator, so the pointers in files are good only while tree exists.
struct Corpus {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;
    std::vector<SyncFileEntry*> files;
    // Every entry's row back to back, and where each starts (one more at
    // the end); the row paths the same way, with the folder's length.
    ByteVector rows;
    std::vector<size_t> rowAt;
    std::string paths;
    std::vector<size_t> pathAt;
    std::vector<uint32_t> folderLength;

    Corpus() {
        ctx->separator = '/';
        ctx->entryHashLength = kHashBytes;
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/');
        BaseAllocator& alloc = tree->GetAllocator();
        files.reserve(kRecords);
        uint8_t hash[kHashBytes];
        char name[32];
        for (int f = 0; f < kFolders; ++f) {
            std::snprintf(name, sizeof(name), "folder-%03d", f);
            SyncFileEntry* folder = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(&tree->Root(), name, alloc);
            tree->Root().AddChild(folder);
            folder->SetTypeRaw(FT_DIRECTORY);
            folder->SetStateRaw(SyncFileEntry::kCreated);
            // Copied out because the file loop below overwrites name, while the folder's name is
            // still needed for each path.
            const std::string folderName = name;
            for (int i = 0; i < kFilesPerFolder; ++i) {
                // Numbered through the whole tree and not per folder: folder 2, file 5 gives
                // file-002005.dat. The highest number is 999999, so the six digits hold and all
                // names have one length.
                std::snprintf(name, sizeof(name), "file-%06d.dat", f * kFilesPerFolder + i);
                SyncFileEntry* e = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(folder, name, alloc);
                folder->AddChild(e);
                e->SetTypeRaw(FT_FILE);
                e->SetStateRaw(SyncFileEntry::kCreated);
                e->SetSizeRaw(100000 + i);
                e->SetTotalPiecesRaw(1);
                e->SetHavePiecesRaw(1);
                // Taken before the push_back below, so inodes run from 1 to 1,000,000 without a
                // repeat or a zero.
                e->SetInode(files.size() + 1);
                // The hash repeats every 256 files of a folder: file 300 gets twenty bytes of 44,
                // the same as file 44.
                std::memset(hash, i & 0xFF, sizeof(hash));
                FileEntryExtra extra(e);
                extra.Set(3, hash, sizeof(hash), sizeof(hash));
                extra.Set(24, hash, sizeof(hash), sizeof(hash));
                files.push_back(e);
                // The start is noted before the path is appended. Each path here is 26 bytes, as
                // in folder-002/file-002005.dat, so file 3 starts at 78; its folderLength is 10,
                // without the slash.
                pathAt.push_back(paths.size());
                folderLength.push_back(static_cast<uint32_t>(folderName.size()));
                paths += folderName + "/" + name;
            }
        }
        // The closing offset lets Path find the end of the last file the same way as of any other.
        pathAt.push_back(paths.size());
        ByteVector row;
        rowAt.reserve(kRecords + 1);
        // A second pass, once the whole tree stands. The one row buffer is appended whole each
        // time, so this relies on WriteBinary leaving nothing in it but the current entry's row.
        for (const SyncFileEntry* e : files) {
            e->WriteBinary(row);
            rowAt.push_back(rows.size());
            rows.insert(rows.end(), row.begin(), row.end());
        }
        rowAt.push_back(rows.size());
    }

    // Built on the first call and kept until the process ends. The benchmarks call this before
    // their timed loop, so building the million entries is not measured.
    static const Corpus& Get() {
        static const Corpus corpus;
        return corpus;
    }
    const uint8_t* Row(size_t i) const { return rows.data() + rowAt[i]; }
    // The next row's start is this row's end; i must be below kRecords, and for the last one the
    // closing offset serves.
    size_t RowLength(size_t i) const { return rowAt[i + 1] - rowAt[i]; }
    // The view points into paths and copies nothing, so fetching a path adds no allocation to a
    // timed loop.
    std::string_view Path(size_t i) const {
        return std::string_view(paths).substr(pathAt[i], pathAt[i + 1] - pathAt[i]);
    }
};

// The row's bytes with the checksum bytes as zero, then the components.
uint64_t BaselineCrc(const uint8_t* row, size_t length, std::string_view path, uint32_t folderLength) {
    static constexpr uint8_t kZeros[8] = {};
    Crc64 crc;
    // Bytes 8 to 15 of a row are the checksum's own place. Zeros stand in for them, so the sum is
    // the same whatever is stored there. The row must have at least 16 bytes, or the length in the
    // third step would wrap.
    crc.process_bytes(row, 8);
    crc.process_bytes(kZeros, 8);
    crc.process_bytes(row + 16, length - 16);
    crc.process_bytes(path.data(), folderLength);
    // Steps over the separator: with a path of 26 bytes and a folder of 10, this takes the 15
    // bytes from offset 11. Only paths of exactly one folder and a name are split rightly.
    crc.process_bytes(path.data() + folderLength + 1, path.size() - folderLength - 1);
    return crc.checksum();
}

// Every side counts the same records and the same stored row bytes per iteration, so their rates
// can be compared directly.
void Finish(benchmark::State& state, const Corpus& corpus) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.rows.size()));
}

void BM_WriteBinary(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    // Kept across entries and iterations, so the buffer's growth is not paid anew for each row.
    ByteVector out;
    for (auto _ : state) {
        for (const SyncFileEntry* e : corpus.files) {
            e->WriteBinary(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    Finish(state, corpus);
}
BENCHMARK(BM_WriteBinary)->Unit(benchmark::kMillisecond);

void BM_WriteBaseline_CopyAndCrc64(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    ByteVector out;
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i) {
            const size_t length = corpus.RowLength(i);
            out.resize(length);
            std::memcpy(out.data(), corpus.Row(i), length);
            // The copy still carries the stored checksum at this point, which BaselineCrc leaves
            // out, so the sum can be taken before the new one is written over it.
            const uint64_t sum = BaselineCrc(out.data(), length, corpus.Path(i), corpus.folderLength[i]);
            std::memcpy(out.data() + 8, &sum, 8);
            benchmark::DoNotOptimize(out.data());
        }
    }
    Finish(state, corpus);
}
BENCHMARK(BM_WriteBaseline_CopyAndCrc64)->Unit(benchmark::kMillisecond);

void BM_ReadDatabaseRecord(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    // One record takes every row in turn, so building and destroying an entry is not part of the
    // figure.
    SyncFileEntry entry;
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i) {
            const uint8_t* row = corpus.Row(i);
            const size_t length = corpus.RowLength(i);
            // Computed inside the loop on purpose: the time covers both the checksum over row and
            // path and the reading of the record.
            const uint64_t sum = SyncFileEntry::ComputeBinaryChecksum(row, length, corpus.Path(i), '/');
            // A single refused row marks the run as failed, so no time is reported for rows that
            // were not really loaded.
            if (!entry.ReadDatabaseRecord(row, length, nullptr, sum)) state.SkipWithError("row refused");
            benchmark::DoNotOptimize(entry.GetExtraBlob());
        }
    }
    Finish(state, corpus);
}
BENCHMARK(BM_ReadDatabaseRecord)->Unit(benchmark::kMillisecond);

void BM_ReadBaseline_CopyAndCrc64(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    ByteVector copy;
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i) {
            const uint8_t* row = corpus.Row(i);
            const size_t length = corpus.RowLength(i);
            // Summed over the stored row itself, before the copy, in the same order as the real
            // read above.
            const uint64_t sum = BaselineCrc(row, length, corpus.Path(i), corpus.folderLength[i]);
            copy.resize(length);
            std::memcpy(copy.data(), row, length);
            // Nothing else uses the sum or the copy; without these two lines the compiler could
            // drop the work being measured.
            benchmark::DoNotOptimize(sum);
            benchmark::DoNotOptimize(copy.data());
        }
    }
    Finish(state, corpus);
}
BENCHMARK(BM_ReadBaseline_CopyAndCrc64)->Unit(benchmark::kMillisecond);

}  // namespace bench_entry_database
