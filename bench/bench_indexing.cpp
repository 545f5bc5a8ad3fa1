// Piece hashing of a file held in memory (256 MiB, the largest buffer the
// indexer reads is far smaller) through SyncTorrentCreator, beside bare
// OpenSSL SHA-1 over the same bytes in the same run. Pieces of 1 MiB (what a
// 1 GiB file gets) and 32 KiB (every file under 32 MiB), with and without
// rolling checksums; the indexer feeds buffers of 4 MiB.
//
// The pieces cache: Put of a 32 KiB piece and Find of one put shortly before,
// in a cache of 500 MiB that evicts as it fills, beside a bare hash map +
// list LRU on the same keys with the same eviction rule. Both hold the same
// shared buffer, so neither pays for memory.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <list>
#include <unordered_map>
#include <memory>
#include <vector>

#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/Hashes.h"
#include "fs/DiskIOCache.h"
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

constexpr uint64_t kCachePiece = 32 * 1024;
constexpr int64_t kCacheCapacity = 500 * 1048576;
// Found again after this many later Puts: still cached.
constexpr uint64_t kFindDistance = 1000;

AlignedBuf ShareBuffer(AlignedBufWithStorage* buffer) {
    buffer->refs.fetch_add(1, std::memory_order_relaxed);
    return AlignedBuf(buffer, kCachePiece);
}

const TorrentFile* BenchFile() { return reinterpret_cast<const TorrentFile*>(uintptr_t{0x7000}); }

void BM_DiskIOCachePutFind(benchmark::State& state) {
    AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(kCachePiece, false);
    {
        DiskIOCache cache(kCacheCapacity);
        uint64_t piece = 0;
        for (auto _ : state) {
            cache.Put(BenchFile(), piece, kCachePiece, ShareBuffer(buffer));
            if (piece >= kFindDistance) benchmark::DoNotOptimize(cache.Find(BenchFile(), piece - kFindDistance));
            ++piece;
        }
    }
    AlignedBufPool::Release(buffer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class BareLru {
public:
    struct Key {
        const TorrentFile* file;
        uint64_t piece;
        bool operator==(const Key& o) const { return file == o.file && piece == o.piece; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return reinterpret_cast<uintptr_t>(k.file) ^ k.piece; }
    };
    struct Item {
        Key key;
        uint64_t size;
        AlignedBuf buffer;
    };

    void Put(Key key, uint64_t size, AlignedBuf&& buffer) {
        auto found = map_.find(key);
        if (found != map_.end()) {
            used_ -= found->second->size;
            list_.erase(found->second);
            map_.erase(found);
        }
        list_.push_front(Item{key, size, std::move(buffer)});
        map_.emplace(key, list_.begin());
        used_ += static_cast<int64_t>(size);
        if (used_ <= kCacheCapacity) return;
        while (!list_.empty() && static_cast<double>(used_) > 0.9 * kCacheCapacity) {
            used_ -= static_cast<int64_t>(list_.back().size);
            map_.erase(list_.back().key);
            list_.pop_back();
        }
    }
    const Item* Find(Key key) {
        auto found = map_.find(key);
        if (found == map_.end()) return nullptr;
        list_.splice(list_.begin(), list_, found->second);
        return &*found->second;
    }

private:
    std::list<Item> list_;
    std::unordered_map<Key, std::list<Item>::iterator, KeyHash> map_;
    int64_t used_ = 0;
};

void BM_BareLruPutFind(benchmark::State& state) {
    AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(kCachePiece, false);
    {
        BareLru lru;
        uint64_t piece = 0;
        for (auto _ : state) {
            lru.Put({BenchFile(), piece}, kCachePiece, ShareBuffer(buffer));
            if (piece >= kFindDistance) benchmark::DoNotOptimize(lru.Find({BenchFile(), piece - kFindDistance}));
            ++piece;
        }
    }
    AlignedBufPool::Release(buffer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_BareLruPutFind);
BENCHMARK(BM_DiskIOCachePutFind);

BENCHMARK(BM_BareSha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorrentCreatorSha1)
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Args({32 << 10, 1})
    ->Args({32 << 10, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
