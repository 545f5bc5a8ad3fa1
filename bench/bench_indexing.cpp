// Piece hashing of a file held in memory (256 MiB, the largest buffer the
// indexer reads is far smaller) through SyncTorrentCreator, beside bare
// OpenSSL SHA-1 over the same bytes in the same run. Pieces of 1 MiB (what a
// 1 GiB file gets) and 32 KiB (every file under 32 MiB), with and without
// rolling checksums; the indexer feeds buffers of 4 MiB.
//
// The indexer: a 1 GiB file through FullFileIndexer (the drive's disk pool
// reads, 1, 2 or 4 hashing workers), beside OpenSSL SHA-1 over the same bytes
// on one core; and 10,000 files of 4 KiB, up to 32 indexers in flight, beside a
// bare open/read/SHA-1/close loop over the same files. The indexer's own
// open drops the file's pages from the page cache (the unbuffered open), so
// its reads always come from the disk: the "cached" cases give it handles
// that keep the cache, which measures the pipeline itself, and the "dropped"
// cases measure the real open beside a plain read that drops the pages
// first, as a cold dd does (bare loops likewise). The files are made once in
// the build tree and removed at exit.
//
// The pieces cache: Put of a 32 KiB piece and Find of one put shortly before,
// in a cache of 500 MiB that evicts as it fills, beside a bare hash map +
// list LRU on the same keys with the same eviction rule. Both hold the same
// shared buffer, so neither pays for memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <memory>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/FullFileIndexer.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/WorkerPool.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "fs/util/osfile/PosixHandle.h"

namespace {

constexpr uint64_t kIndexingFileSize = uint64_t{256} << 20;
constexpr uint64_t kBufferSize = uint64_t{4} << 20;

const std::vector<uint8_t>& FileBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kIndexingFileSize);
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
        for (uint64_t at = 0; at < kIndexingFileSize; at += kBufferSize) EVP_DigestUpdate(ctx, bytes.data() + at, kBufferSize);
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIndexingFileSize));
}

// args: piece size, rolling checksums on.
void BM_TorrentCreatorSha1(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = FileBytes();
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    settings->Set<bool>(tsid::torrent_rolling_checksum, state.range(1) != 0);
    for (auto _ : state) {
        SyncTorrentCreator creator(settings, GetSha1Provider(), kIndexingFileSize, static_cast<uint64_t>(state.range(0)));
        for (uint64_t at = 0; at < kIndexingFileSize; at += kBufferSize) creator.HashRange(bytes.data() + at, kBufferSize, at);
        ByteVector info, fileHash;
        creator.BuildInfo(info, fileHash);
        benchmark::DoNotOptimize(fileHash.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIndexingFileSize));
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

// ---- The indexer over real files ----

constexpr uint64_t kLargeCopies = 4;  // 4 x 256 MiB
constexpr uint64_t kLargeSize = kLargeCopies * kIndexingFileSize;
constexpr int kSmallCount = 10000;
constexpr uint64_t kSmallSize = 4096;
constexpr size_t kSmallInFlight = 32;
constexpr size_t kReadChunk = 2 << 20;
// hashing_memory_limit's default.
constexpr int64_t kHashingMemoryLimitMiB = 128;

// Local handles that keep the page cache whatever their opener asks.
class CachedFileHandle : public FileHandle {
public:
    using FileHandle::FileHandle;
    bool Open(OpenMode mode, bool, int extraFlags, int reserved, bool executable) override {
        return FileHandle::Open(mode, false, extraFlags, reserved, executable);
    }
};
class CachedAsyncFileHandle : public AsyncFileHandle {
public:
    using AsyncFileHandle::AsyncFileHandle;
    bool Open(OpenMode mode, bool, int extraFlags, int reserved, bool executable) override {
        return AsyncFileHandle::Open(mode, false, extraFlags, reserved, executable);
    }
};

int RemoveScratchEntry(const char* path, const struct stat*, int, FTW*) {
    std::remove(path);
    return 0;
}

// The scratch folder in the build tree with the large file and the small
// files, made on first use and removed at exit.
class Scratch {
public:
    static Scratch& Get() {
        static Scratch scratch;
        return scratch;
    }
    ~Scratch() {
        if (!dir_.empty()) ::nftw(dir_.c_str(), RemoveScratchEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    const std::string& large() const { return large_; }
    const std::vector<std::string>& small() const { return small_; }

private:
    Scratch() {
        std::string pattern = std::string(QUORBEL_BENCH_SCRATCH) + "/bench_indexing.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        large_ = dir_ + "/large";
        const std::vector<uint8_t>& bytes = FileBytes();
        ok_ = true;
        if (FILE* f = std::fopen(large_.c_str(), "wb")) {
            for (uint64_t i = 0; i < kLargeCopies; ++i) ok_ = ok_ && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            ok_ = std::fclose(f) == 0 && ok_;
        } else {
            ok_ = false;
        }
        ::mkdir((dir_ + "/small").c_str(), 0700);
        for (int i = 0; i < kSmallCount && ok_; ++i) {
            small_.push_back(dir_ + "/small/" + std::to_string(i));
            FILE* f = std::fopen(small_.back().c_str(), "wb");
            ok_ = f != nullptr && std::fwrite(bytes.data() + i * kSmallSize, 1, kSmallSize, f) == kSmallSize;
            if (f != nullptr) ok_ = std::fclose(f) == 0 && ok_;
        }
        ::sync();
    }

    bool ok_ = false;
    std::string dir_;
    std::string large_;
    std::vector<std::string> small_;
};

// The pools of a running core with `workers` hashing threads, and a SHA-1
// folder on the scratch folder's drive.
class IndexerRig {
public:
    IndexerRig(uint32_t workers, bool rolling) {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        settings_->Set<bool>(tsid::torrent_rolling_checksum, rolling);
        hashing_ = std::make_shared<WorkerPool>("hash", workers, false);
        io_ = std::make_shared<DiskIO>(settings_);
        drive_ = io_->CreatePool(StorageType::Posix, Scratch::Get().dir(), 1, false);
        buffers_ = std::make_unique<IndexingBufferPool>([] { return kHashingMemoryLimitMiB; });
        auto services = std::make_shared<FullFileIndexer::Services>();
        services->settings = settings_;
        services->hashingPool = hashing_;
        services->diskLoad = std::make_shared<DiskLoadController>(*settings_);
        services->buffers = buffers_.get();
        services->completionQueue = 0;
        services_ = services;
        auto folder = std::make_shared<ShareContext>();
        folder->folderKey = std::make_shared<FolderKey>(std::shared_ptr<SyncSecret>(), 1);
        folder->bridge = CreateFSBridgeForType(StorageType::Posix);
        folder_ = folder;
    }
    ~IndexerRig() {
        hashing_.reset();
        io_.reset();
    }

    std::shared_ptr<SyncHandle> Handle(const std::string& path, bool async, bool keepCache) {
        if (keepCache) {
            if (async) return std::make_shared<CachedAsyncFileHandle>(path, io_.get());
            return std::make_shared<CachedFileHandle>(path);
        }
        return async ? folder_->bridge->OpenAsyncHandle(path, io_.get()) : CreateLocalSyncHandle(path, FT_FILE);
    }
    void Start(FullFileIndexer& indexer, const std::string& path, uint64_t size, bool async, bool keepCache,
               FullFileIndexer::CompletionFn done) {
        indexer.Start(nullptr, services_, folder_, io_, drive_, Handle(path, async, keepCache), size, folder_,
                      std::move(done), {}, {});
    }

private:
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<WorkerPool> hashing_;
    std::shared_ptr<DiskIO> io_;
    int64_t drive_ = -1;
    std::unique_ptr<IndexingBufferPool> buffers_;
    std::shared_ptr<const FullFileIndexer::Services> services_;
    std::shared_ptr<ShareContext> folder_;
};

// Counts completions; the benchmark thread waits for them.
class Done {
public:
    FullFileIndexer::CompletionFn Callback() {
        return [this](FullFileIndexer* indexer) {
            std::lock_guard<std::mutex> lock(mutex_);
            ok_ = ok_ && indexer->GetStatus().IsSuccess();
            ++count_;
            cv_.notify_all();
        };
    }
    void WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return count_ >= count; });
    }
    bool ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    bool ok_ = true;
};

// OpenSSL SHA-1 over the bytes of the large file, in memory, one core.
void BM_Sha1LargeFileBytes(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = FileBytes();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr);
        for (uint64_t copy = 0; copy < kLargeCopies; ++copy)
            for (uint64_t at = 0; at < kIndexingFileSize; at += kBufferSize) EVP_DigestUpdate(ctx, bytes.data() + at, kBufferSize);
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// The large file read with 2 MiB reads after its pages were dropped, as a
// cold dd reads it; arg: 1 drops the cache first.
void BM_ReadLargeFile(benchmark::State& state) {
    if (!Scratch::Get().ok()) return state.SkipWithError("no scratch files");
    std::vector<uint8_t> buffer(kReadChunk);
    for (auto _ : state) {
        const int fd = ::open(Scratch::Get().large().c_str(), O_RDONLY | O_CLOEXEC);
        if (state.range(0) != 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
        ::close(fd);
        if (total != kLargeSize) return state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// args: hashing workers, asynchronous handle, rolling checksums, page cache
// kept (1) or dropped at open (0).
void BM_IndexLargeFile(benchmark::State& state) {
    if (!Scratch::Get().ok()) return state.SkipWithError("no scratch files");
    IndexerRig rig(static_cast<uint32_t>(state.range(0)), state.range(2) != 0);
    const bool keepCache = state.range(3) != 0;
    if (keepCache) {
        // Warm the cache once; the cold cases may have dropped it.
        std::vector<uint8_t> buffer(kReadChunk);
        const int fd = ::open(Scratch::Get().large().c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {}
        ::close(fd);
    }
    for (auto _ : state) {
        Done done;
        FullFileIndexer indexer;
        rig.Start(indexer, Scratch::Get().large(), kLargeSize, state.range(1) != 0, keepCache, done.Callback());
        done.WaitFor(1);
        if (!done.ok()) return state.SkipWithError(indexer.GetStatus().ToString().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// The bare loop over the small files; arg: 1 opens them as the indexer does,
// dropping their pages.
void BM_BareSmallFilesSha1(benchmark::State& state) {
    if (!Scratch::Get().ok()) return state.SkipWithError("no scratch files");
    const bool dropCache = state.range(0) != 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    alignas(4096) static uint8_t buffer[kSmallSize];
    for (auto _ : state) {
        for (const std::string& path : Scratch::Get().small()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (dropCache) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            const ssize_t n = ::pread(fd, buffer, kSmallSize, 0);
            ::close(fd);
            EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr);
            EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n > 0 ? n : 0));
            EVP_DigestFinal_ex(ctx, out, nullptr);
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

// args: hashing workers, asynchronous handles, page cache kept (1) or
// dropped at open (0). 16 to 32 indexers in flight.
void BM_IndexSmallFiles(benchmark::State& state) {
    if (!Scratch::Get().ok()) return state.SkipWithError("no scratch files");
    IndexerRig rig(static_cast<uint32_t>(state.range(0)), true);
    const bool async = state.range(1) != 0;
    const bool keepCache = state.range(2) != 0;
    const std::vector<std::string>& files = Scratch::Get().small();
    for (auto _ : state) {
        Done done;
        std::vector<std::unique_ptr<FullFileIndexer>> indexers(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            // Refilled from half: the starting thread wakes once per 16 files.
            if (i >= kSmallInFlight && i % (kSmallInFlight / 2) == 0)
                done.WaitFor(static_cast<int>(i - kSmallInFlight / 2));
            indexers[i] = std::make_unique<FullFileIndexer>();
            rig.Start(*indexers[i], files[i], kSmallSize, async, keepCache, done.Callback());
        }
        done.WaitFor(static_cast<int>(files.size()));
        if (!done.ok()) return state.SkipWithError("an indexing failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

BENCHMARK(BM_Sha1LargeFileBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLargeFile)
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {0}, {1}})
    ->Args({1, 0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_ReadLargeFile)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IndexLargeFile)
    ->Args({1, 0, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_BareSmallFilesSha1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IndexSmallFiles)
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_BareSmallFilesSha1)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IndexSmallFiles)->Args({1, 1, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
