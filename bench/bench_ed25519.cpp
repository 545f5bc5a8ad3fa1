/*
 * Times key derivation from a seed, signing and verifying, each over buffers set up before the
 * timed loop. Signing and verifying run at three message sizes with one fixed key pair and report
 * bytes as well as items per second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/ed25519/Ed25519.h"

namespace {

struct Keys {
    uint8_t pk[32];
    uint8_t sk[64];
    Keys() {
        uint8_t seed[32];
        // Gives the bytes 1, 8, 15 up to 218, so no value wraps and each run works with the same
        // keys.
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
        Ed25519KeyPairFromSeed(seed, sizeof(seed), pk, sk);
    }
};

void BM_Ed25519KeyPairFromSeed(benchmark::State& state) {
    uint8_t seed[32] = {1, 2, 3};
    uint8_t pk[32], sk[64];
    for (auto _ : state) {
        Ed25519KeyPairFromSeed(seed, sizeof(seed), pk, sk);
        // Feeds the result into the next seed, so each derivation depends on the one before and
        // cannot be hoisted out of the loop.
        seed[0] = pk[0];
        benchmark::DoNotOptimize(pk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519KeyPairFromSeed);

void BM_Ed25519Sign(benchmark::State& state) {
    Keys keys;
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5C);
    uint8_t sig[64];
    for (auto _ : state) {
        Ed25519Sign(msg.data(), msg.size(), keys.sk, sig);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Ed25519Sign)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Ed25519Verify(benchmark::State& state) {
    Keys keys;
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5C);
    uint8_t sig[64];
    // Signed once outside the loop with the matching secret key, so only verification is timed.
    Ed25519Sign(msg.data(), msg.size(), keys.sk, sig);
    for (auto _ : state) {
        bool ok = Ed25519Verify(msg.data(), msg.size(), sig, keys.pk);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
