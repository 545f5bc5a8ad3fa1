// The SRP handler's stream: 64 MiB encrypted through an established handler
// in the pieces the handler writes, against its baseline, OpenSSL's
// AES-128-CTR over the same buffer in one context. Goal: at least 0.8x the
// baseline's bytes per second. Also whole handshakes between two handlers,
// reported as handshakes per second.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/FolderKey.h"
#include "net/SrpTestPair.h"
#include "net/SyncDiscoveryRegistration.h"
#include "support/TestFolderKey.h"

namespace {

// The goal's size, and a cache-resident one that shows the cipher work alone.
constexpr size_t kSrpBenchSize = size_t{64} << 20;
constexpr size_t kSrpBenchCachedSize = size_t{1} << 20;

// Counts what the handler writes and drops it.
class SrpBenchSink : public EncryptHandlerReturnPipe {
public:
    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        bytes += length;
        last = data[length - 1];
        return true;
    }
    void DeliverDecrypted(uint8_t*, size_t) override {}
    void EncryptHandlerError() override { ++errors; }

    uint64_t bytes = 0;
    uint8_t last = 0;
    int errors = 0;
};

std::vector<uint8_t> SrpBenchBuffer(size_t size) {
    std::vector<uint8_t> buffer(size);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131);
    return buffer;
}

// A client and a server sharing a registered folder.
struct SrpBenchPair {
    std::shared_ptr<FolderKey> clientKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
    std::shared_ptr<FolderKey> serverKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(3));
    std::unique_ptr<SyncDiscoveryRegistration> share;
    srptest::Side client;
    srptest::Side server;

    SrpBenchPair() {
        serverKey->allowOlderKex = true;
        share = std::make_unique<SyncDiscoveryRegistration>(serverKey);
    }
    bool Handshake() {
        srptest::MakeClient(client, clientKey, testsupport::CountingPeer(3), true);
        srptest::MakeServer(server);
        return srptest::RunHandshake(client, server);
    }
};

void BM_SrpStreamEncrypt(benchmark::State& state) {
    SrpBenchPair pair;
    if (!pair.Handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::vector<uint8_t> buffer = SrpBenchBuffer(static_cast<size_t>(state.range(0)));
    SrpBenchSink sink;
    for (auto _ : state) {
        pair.client.handler->Encrypt(buffer.data(), buffer.size(), &sink);
        benchmark::DoNotOptimize(sink.last);
    }
    if (sink.errors != 0) state.SkipWithError("stream failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SrpStreamEncryptBaseline(benchmark::State& state) {
    // In place: the same bytes are read and written once, as a stream
    // cipher on a socket buffer would.
    std::vector<uint8_t> buffer = SrpBenchBuffer(static_cast<size_t>(state.range(0)));
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    for (auto _ : state) {
        int written = 0;
        EVP_EncryptUpdate(ctx, buffer.data(), &written, buffer.data(), static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SrpHandshakes(benchmark::State& state) {
    SrpBenchPair pair;
    for (auto _ : state) {
        if (!pair.Handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SrpStreamEncryptBaseline)->Arg(kSrpBenchSize)->Arg(kSrpBenchCachedSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrpStreamEncrypt)->Arg(kSrpBenchSize)->Arg(kSrpBenchCachedSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrpHandshakes)->Unit(benchmark::kMicrosecond);

}  // namespace
