// SHA-1 and SHA-256 throughput through the hash classes, 64 KiB per Update
// as the block hashers feed them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/Hashes.h"

namespace {

constexpr size_t kHashBlock = 64 * 1024;

const std::vector<uint8_t>& Block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kHashBlock);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
        return b;
    }();
    return block;
}

// One long-lived object fed block after block.
template <class H>
void BM_Stream(benchmark::State& state) {
    const std::vector<uint8_t>& block = Block();
    H h;
    for (auto _ : state) {
        h.Update(block.data(), block.size());
        benchmark::ClobberMemory();
    }
    uint8_t out[H::kDigestSize];
    h.Final(out, sizeof(out));
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHashBlock);
}

// A fresh hash per 64 KiB block, the piece-hash pattern: create, Update,
// Final, destroy.
template <std::unique_ptr<BaseHash> (*Factory)()>
void BM_PerBlock(benchmark::State& state) {
    const std::vector<uint8_t>& block = Block();
    uint8_t out[32];
    for (auto _ : state) {
        auto h = Factory();
        h->Update(block.data(), block.size());
        h->Final(out, h->DigestSize());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHashBlock);
}

BENCHMARK(BM_Stream<Sha1>)->Name("BM_Sha1_64KiB_Stream");
BENCHMARK(BM_Stream<Sha2>)->Name("BM_Sha256_64KiB_Stream");
BENCHMARK(BM_PerBlock<Sha1Factory>)->Name("BM_Sha1_64KiB_PerBlock");
BENCHMARK(BM_PerBlock<Sha2Factory>)->Name("BM_Sha256_64KiB_PerBlock");

}  // namespace
