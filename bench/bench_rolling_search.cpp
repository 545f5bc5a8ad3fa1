// The rolling search of a torrent's data check over a whole file held in
// memory, block after block as the check reads it (one piece length per
// block), beside SHA-1 of the same file in the same blocks, in the same run.
// Goal: the search scans at least 0.5 of SHA-1's bytes per second.
//
// The pieces searched for are those of an unrelated file of the same size
// (nothing matches: every byte costs a rolling step and a filter test), or,
// in the "_shifted" case, those of the file with 100 bytes inserted at its
// start, so that every full piece after the first is found once.
//
// The file is 32 MiB unless QUORBEL_BENCH_ROLLING_MIB names another size in
// MiB (256 for the figure the goal is stated for).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "fs/SyncTorrentCreator.h"
#include "torrent/RollingSearch.h"

namespace bench_rolling_search {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kInserted = 100;

uint64_t FileSize() {
    const char* text = std::getenv("QUORBEL_BENCH_ROLLING_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return (mib > 0 ? uint64_t(mib) : 32) * kMiB;
}

std::vector<uint8_t> RandomBytes(uint64_t size, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> data(size);
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

// The old file, and the index of the pieces of the version searched for.
struct Scan {
    uint64_t size = FileSize();
    // The piece length the agent gives a file of this size.
    uint64_t piece = SyncTorrentCreator::GetPieceSize(32768, 2 * kMiB, 0, size);
    std::vector<uint8_t> file = RandomBytes(size, 1);
    RollingPieceIndex index{Sha1::kDigestSize};
    std::vector<uint8_t> notStarted;
    uint64_t pieceCount = 0;

    explicit Scan(bool shifted) {
        std::vector<uint8_t> wanted;
        if (shifted) {
            wanted = RandomBytes(kInserted, 2);
            wanted.insert(wanted.end(), file.begin(), file.end());
        } else {
            wanted = RandomBytes(size, 3);
        }
        pieceCount = (wanted.size() + piece - 1) / piece;
        for (uint64_t p = 0; p < pieceCount; ++p) {
            const uint64_t at = p * piece;
            const uint64_t length = std::min<uint64_t>(piece, wanted.size() - at);
            uint8_t digest[Sha1::kDigestSize];
            Sha1 hash;
            hash.Update(wanted.data() + at, length);
            hash.Final(digest, sizeof(digest));
            index.Add(uint32_t(p), RollingValueOf(wanted.data() + at, length), digest);
        }
        index.Finish();
        notStarted.assign((pieceCount + 7) / 8, 0xFF);
    }

    // Every block after the first against the one before it; the pieces found.
    uint64_t SearchAll() {
        RollingSearchInput input;
        input.index = &index;
        input.hashes = &GetSha1Provider();
        input.notStarted = notStarted;
        input.pieceCount = pieceCount;
        uint64_t found = 0;
        uint32_t previousValue = RollingValueOf(file.data(), piece);
        for (uint64_t at = piece; at < size; at += piece) {
            input.previous = std::span<const uint8_t>(file.data() + at - piece, piece);
            input.previousValue = previousValue;
            input.current = std::span<const uint8_t>(file.data() + at, std::min(piece, size - at));
            input.currentOffset = at;
            const RollingSearchResult result = RollingSearch(input);
            input.falsePositives = result.falsePositives;
            previousValue = result.currentValue;
            found += result.found.size();
        }
        return found;
    }
};

void Report(benchmark::State& state, const Scan& scan) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(scan.size));
    state.counters["piece_kib"] = double(scan.piece / 1024);
}

void BM_RollingSearch(benchmark::State& state) {
    Scan scan(state.range(0) != 0);
    // With 100 bytes inserted every piece but the first and the short last
    // one is found.
    const uint64_t expected = state.range(0) != 0 ? scan.pieceCount - 2 : 0;
    for (auto _ : state) {
        const uint64_t found = scan.SearchAll();
        if (found != expected) {
            state.SkipWithError("unexpected number of pieces found");
            break;
        }
    }
    Report(state, scan);
}

// The hash the check computes of every block, as its hashing job does.
void BM_Sha1OfBlocks(benchmark::State& state) {
    Scan scan(false);
    uint8_t digest[Sha1::kDigestSize];
    for (auto _ : state) {
        for (uint64_t at = 0; at < scan.size; at += scan.piece) {
            const std::unique_ptr<BaseHash> hash = GetSha1Provider().NewPieceHash();
            hash->Update(scan.file.data() + at, std::min(scan.piece, scan.size - at));
            hash->Final(digest, sizeof(digest));
            benchmark::DoNotOptimize(digest);
        }
    }
    Report(state, scan);
}

BENCHMARK(BM_Sha1OfBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollingSearch)->ArgName("shifted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace bench_rolling_search
