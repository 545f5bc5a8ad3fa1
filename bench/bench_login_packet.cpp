// The direct transfer's login, made once per downloaded file on the core
// thread, between the frees of the file's jobs and entries. Serialised into
// a block sized from its path and share id, against the baseline of the
// fixed 4 KiB block it used to take: a block that large goes down the
// allocator's large-block path and first merges the small blocks just freed.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

constexpr uint64_t kReserve = 64;
constexpr uint64_t kFixedRoom = 256;
constexpr int kSmallFrees = 24;
constexpr size_t kQueued = 16;

BencodedDict Login(const std::string& path, const std::string& share) {
    BencodedDict dict;
    dict.InsertString("p", std::string(20, 'p').data(), 20);
    dict.InsertString("s", share.data(), int64_t(share.size()));
    dict.InsertString("f", path.data(), int64_t(path.size()));
    dict.InsertString("x", std::string(32, 'x').data(), 32);
    return dict;
}

// Small blocks freed past what the per-thread cache keeps, as a file's jobs
// leave between two logins.
void FreeSmallBlocks() {
    void* blocks[kSmallFrees];
    for (int i = 0; i < kSmallFrees; ++i) blocks[i] = std::malloc(48 + (i % 4) * 16);
    for (int i = 0; i < kSmallFrees; ++i) std::free(blocks[i]);
}

void LoginLoop(benchmark::State& state, bool sized) {
    const std::string path = "small/d0417/f00000417.bin";
    const std::string share(32, 's');
    const BencodedDict dict = Login(path, share);
    const uint64_t capacity = sized ? kFixedRoom + path.size() + share.size() : 4096;
    // Logins wait in the connection's queue until the network thread writes them.
    Memory::ArenaSpan queued[kQueued];
    size_t next = 0;
    for (auto _ : state) {
        FreeSmallBlocks();
        queued[next] = Bencoding::SerializeReserved(dict, capacity, kReserve);
        benchmark::DoNotOptimize(queued[next].data);
        next = (next + 1) % kQueued;
    }
}

void BM_LoginPacket_Baseline_Fixed4K(benchmark::State& state) { LoginLoop(state, false); }
BENCHMARK(BM_LoginPacket_Baseline_Fixed4K);

void BM_LoginPacket_SizedFromPath(benchmark::State& state) { LoginLoop(state, true); }
BENCHMARK(BM_LoginPacket_SizedFromPath);

}  // namespace
