// Piece hashing of a file held in memory (256 MiB, the largest buffer the
// indexer reads is far smaller) through SyncTorrentCreator, beside bare
// OpenSSL SHA-1 over the same bytes in the same run. Pieces of 1 MiB (what a
// 1 GiB file gets) and 32 KiB (every file under 32 MiB), with and without
// rolling checksums; the indexer feeds buffers of 4 MiB.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/Hashes.h"
#include "fs/SyncTorrentCreator.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{256} << 20;
constexpr uint64_t kBufferSize = uint64_t{4} << 20;

const std::vector<uint8_t>& FileBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kFileSize);
        uint32_t x = 2463534242u;
        for (auto& v : b) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            v = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

void BM_BareSha1(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = FileBytes();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr);
        for (uint64_t at = 0; at < kFileSize; at += kBufferSize) EVP_DigestUpdate(ctx, bytes.data() + at, kBufferSize);
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// args: piece size, rolling checksums on.
void BM_TorrentCreatorSha1(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = FileBytes();
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    settings->Set<bool>(tsid::torrent_rolling_checksum, state.range(1) != 0);
    for (auto _ : state) {
        SyncTorrentCreator creator(settings, GetSha1Provider(), kFileSize, static_cast<uint64_t>(state.range(0)));
        for (uint64_t at = 0; at < kFileSize; at += kBufferSize) creator.HashRange(bytes.data() + at, kBufferSize, at);
        ByteVector info, fileHash;
        creator.BuildInfo(info, fileHash);
        benchmark::DoNotOptimize(fileHash.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_BareSha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorrentCreatorSha1)
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Args({32 << 10, 1})
    ->Args({32 << 10, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
