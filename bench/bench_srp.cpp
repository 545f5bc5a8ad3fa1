// One SRP-6a exchange over the handshake's 1280-bit group, client and server
// from creation to the mutual proofs, against its baseline: the seven bare
// Montgomery exponentiations the exchange performs, with exponents of the
// same sizes. What the exchange adds (hashes, checks, allocations, the
// Montgomery set-up per object) shows as the gap between the two.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include <openssl/bn.h>

#include "srp/SrpContext.h"
#include "srp/SrpGroup.h"

namespace {

const uint8_t kSalt[] = "bench-salt-0123";
const uint8_t kUser[] = "bench-user";
const uint8_t kPassword[] = "bench-password";

void BM_SrpExchange(benchmark::State& state) {
    const SrpGroup& group = *GetSrpGroup(kSrpHandshakeGroup);
    SrpLibraryInit();
    for (auto _ : state) {
        SrpContext* client = SrpContext::Create(&SrpClientMethod6a);
        SrpContext* server = SrpContext::Create(&SrpServerMethod6a);
        for (SrpContext* side : {client, server}) {
            side->SetUser(kUser);
            side->SetGroup(group.modulus, group.generator, kSalt);
            side->SetPassword(kPassword);
        }
        SrpBytes a, b, clientKey, serverKey, m1, m2;
        client->GeneratePublicValue(&a);
        server->GeneratePublicValue(&b);
        client->ComputeSessionKey(&clientKey, b.span());
        server->ComputeSessionKey(&serverKey, a.span());
        client->MakeProof(&m1);
        int accepted = server->VerifyPeerProof(m1.span());
        server->MakeProof(&m2);
        accepted += client->VerifyPeerProof(m2.span());
        if (accepted != 0) state.SkipWithError("the two sides disagree");
        benchmark::DoNotOptimize(clientKey.data());
        client->Destroy();
        server->Destroy();
    }
}

// An odd random number of `bits` bits.
BIGNUM* BenchRandom(int bits) {
    BIGNUM* r = BN_new();
    BN_rand(r, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    return r;
}

void BM_SrpExchangeBaseline(benchmark::State& state) {
    const SrpGroup& group = *GetSrpGroup(kSrpHandshakeGroup);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(group.modulus.data(), static_cast<int>(group.modulus.size()), nullptr);
    BIGNUM* g = BN_bin2bn(group.generator.data(), static_cast<int>(group.generator.size()), nullptr);
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, n, ctx);
    // x and u are SHA-1 sized; a and b 256 bits; the client's a + u * x 320.
    BIGNUM* x = BenchRandom(160);
    BIGNUM* u = BenchRandom(160);
    BIGNUM* secret = BenchRandom(256);
    BIGNUM* combined = BenchRandom(320);
    BIGNUM* base = BenchRandom(1270);
    BIGNUM* r = BN_new();
    struct Step {
        const BIGNUM* base;
        const BIGNUM* exponent;
    } steps[] = {
        {g, x},       // v, client
        {g, secret},  // A
        {base, combined},  // S, client
        {g, x},       // v, server
        {g, secret},  // g^b
        {base, u},    // v^u
        {base, secret},  // S, server
    };
    for (auto _ : state) {
        for (const Step& step : steps) BN_mod_exp_mont(r, step.base, step.exponent, n, ctx, mont);
        benchmark::DoNotOptimize(r);
    }
    for (BIGNUM* value : {n, g, x, u, secret, combined, base, r}) BN_free(value);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}

BENCHMARK(BM_SrpExchangeBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrpExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
