// Reading a 1 GiB file in 4 MiB chunks through the controller's chunk jobs
// (disk pool read, pool worker hash, core thread callback, next job), beside
// a bare loop that reads the same chunks through the same bridge handle and
// hashes them with the same piece hash, in the same run. Both open the file
// through the folder's bridge with the same flags, so both meet the page
// cache alike. The file is made once in a scratch folder and removed at exit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "BenchPoolCore.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/scan/ReadFilePieceJob.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "support/TestFolderKey.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr uint64_t kRpFileSize = 1024ull * 1024 * 1024;
constexpr uint64_t kRpChunk = 4 * 1024 * 1024;

// The folder with its file, made on first use and removed at exit.
class RpFile {
public:
    static RpFile& Get() {
        static RpFile file;
        return file;
    }
    const std::string Folder() const { return scratch_.Folder(); }
    const std::string& Path() const { return path_; }

private:
    RpFile() {
        if (!scratch_.Ok()) return;
        path_ = Folder() + "/big.bin";
        std::vector<char> bytes(kRpChunk);
        uint32_t x = 2463534242u;
        if (FILE* f = std::fopen(path_.c_str(), "wb")) {
            for (uint64_t done = 0; done < kRpFileSize; done += kRpChunk) {
                for (char& b : bytes) {
                    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                    b = static_cast<char>(x);
                }
                std::fwrite(bytes.data(), 1, bytes.size(), f);
            }
            std::fclose(f);
        }
    }
    benchsupport::FolderScratch scratch_{"bench_read_piece"};
    std::string path_;
};

// The core message thread with its pools and one started folder.
class RpCore {
public:
    RpCore() : fc_(pools_.Open(RpFile::Get().Folder())) {}
    ~RpCore() { pools_.Close(fc_); }
    SyncFilesController& Fc() { return *fc_; }

private:
    benchsupport::PoolCore pools_{"rp-bench", 256};
    std::shared_ptr<SyncFilesController> fc_;
};

// The baseline: the same handle kind, chunk and hash, one thread.
uint64_t RpBareRead(const FSBridgeImplBase& bridge, const HashProvider& hashes) {
    std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(RpFile::Get().Path(), FT_FILE);
    if (!handle || !handle->Open(OpenMode::Read, true)) return 0;
    const uint64_t size = handle->GetSize();
    std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(kRpChunk);
    uint64_t hashed = 0;
    for (uint64_t offset = 0; offset < size; offset += kRpChunk) {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kRpChunk, size - offset));
        IOResult result;
        if (handle->ReadAt(buffer->GetData(), length, offset, &result) != length) break;
        std::unique_ptr<BaseHash> hash = hashes.NewPieceHash();
        hash->Update(buffer->GetData(), length);
        ByteVector digest(hash->DigestSize(), 0);
        hash->Final(digest.data(), digest.size());
        benchmark::DoNotOptimize(digest.data());
        hashed += length;
    }
    return hashed;
}

void BM_ReadFilePieceJob(benchmark::State& state) {
    RpFile::Get();
    RpCore core;
    for (auto _ : state) {
        std::atomic<uint64_t> hashed{0};
        std::atomic<bool> done{false};
        {
            CoreLockGuard lock;
            SyncFilesController& fc = core.Fc();
            auto job = std::make_unique<ReadFilePieceJob>(
                RpFile::Get().Path(), kRpChunk,
                [&](unsigned long long offset, std::shared_ptr<DiskBuffer> buffer, const ByteVector&,
                    const ErrorInfo& error) {
                    const uint64_t length = buffer ? buffer->GetSpanSize() : 0;
                    hashed += length;
                    const bool more = !error.HasError() && length != 0 && offset + length < kRpFileSize;
                    if (!more) done = true;
                    return more;
                },
                &fc);
            ReadFilePieceJob::Queue(&fc, std::move(job));
        }
        while (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (hashed != kRpFileSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRpFileSize));
}
BENCHMARK(BM_ReadFilePieceJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadFilePieceBaseline(benchmark::State& state) {
    RpFile::Get();
    RpCore core;
    const std::shared_ptr<FSBridgeImplBase> bridge = [&] {
        CoreLockGuard lock;
        return core.Fc().GetFSBridge();
    }();
    const std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(1, testsupport::CountingPeer(1));
    for (auto _ : state)
        if (RpBareRead(*bridge, *key->hashProvider) != kRpFileSize) state.SkipWithError("short read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRpFileSize));
}
BENCHMARK(BM_ReadFilePieceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
