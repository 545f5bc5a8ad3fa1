// Writing a 4 MiB run of 16 KiB blocks into a torrent's partial file through
// its write jobs (queued on a disk pool of one worker or of a folder's
// default size, written through the torrent's file storage, completed on
// the calling thread), beside a bare loop that pwrites the same blocks to
// the same file, in the same run. The goal: the jobs reach at least 0.7 of
// the bare loop's bytes per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchControllerFolder.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/AnonJob.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "torrent/BaseTorrent.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentJobs.h"

namespace bench_torrent_disk {

constexpr uint64_t kTorrentDiskBlock = 16 * 1024;
constexpr uint64_t kBlocks = 256;
constexpr uint64_t kRun = kTorrentDiskBlock * kBlocks;
// The disk pool of a folder's drive has disk_worker_pool_size workers (4
// unless set); the argument is the pool's size.
constexpr int64_t kFolderPoolSize = 4;

class WritingTorrent final : public BaseTorrentFile {
public:
    explicit WritingTorrent(std::shared_ptr<TransferSettings> settings) : BaseTorrentFile(std::move(settings)) {}
    void OnMetadataLoaded() override {}
    void Load() override {}
    void Remove(const char*) override { MarkDeleted(); }
    void OnTimer() override {}
    void PrintStatus() override {}
    bool CanAddPeer() override { return false; }
    bool CanUnload() override { return false; }
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>&) override { return false; }
    void KillPeers(const char*) override {}
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override { return {}; }
    int32_t GetType() const override { return kTorrentFile; }
    uint64_t GetBytesToDownload() const override { return 0; }
    FileStorage* GetFileStorage() override { return storage.get(); }
    // Written pieces: no preallocation on reopening.
    uint64_t GetHaveCount() const override { return 1; }

    std::unique_ptr<FileStorage> storage;
};

// A folder with one file being downloaded, its torrent and storage, and a
// one-thread disk pool whose completions run on the benchmark's thread,
// woken as the core thread is.
struct DiskBench {
    benchsupport::ControllerFolder folder{"qtdisk", [](TransferSettings& s) { s.Set<bool>(tsid::preallocate, false); }};
    std::unique_ptr<WritingTorrent> torrent;
    std::vector<std::shared_ptr<DiskBuffer>> blocks;

    // The core thread's own wake: a signal writes only while it waits.
    BinarySemaphore wake;
    DiskIO io{nullptr};
    uint32_t queue = io.RegisterQueue([this] { wake.Signal(); });
    int64_t drive;

    explicit DiskBench(int64_t workers) : drive(io.CreateAnonymousPool(static_cast<uint64_t>(workers), false)) {
        SyncFileEntry* entry = folder.AddFile("w.bin", static_cast<uint32_t>(kRun / kTorrentDiskBlock), kRun);
        torrent = std::make_unique<WritingTorrent>(folder.settings);
        torrent->Init(entry, folder.fc, nullptr);
        torrent->storage = std::make_unique<FileStorage>(torrent.get());
        torrent->storage->Init(torrent->GetEntryCopy());
        torrent->storage->SetPieceInfo(kBlocks, kTorrentDiskBlock);
        for (uint64_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(DiskBuffer::Allocate(kTorrentDiskBlock));
            std::fill_n(blocks.back()->GetData(), kTorrentDiskBlock, static_cast<uint8_t>(i));
        }
    }
    ~DiskBench() {
        io.DestroyPool(drive);
        torrent->storage.reset();
        torrent.reset();
    }
    std::string PartialPath() { return torrent->storage->GetPath(kFileStoragePartial); }

    // Every block through a write job; back once all have completed.
    bool WriteRun() {
        uint64_t pending = kBlocks;
        bool failed = false;
        for (uint64_t i = 0; i < kBlocks; ++i) {
            auto job = std::make_unique<WriteChunkJob>(
                torrent.get(),
                [&pending, &failed](const ErrorInfo& e) {
                    failed = failed || e.HasError();
                    --pending;
                },
                i * kTorrentDiskBlock, blocks[i]);
            job->SetCompletionQueue(static_cast<int32_t>(queue));
            io.QueueJob(std::move(job), drive, true);
        }
        while (pending != 0) {
            wake.Wait(1000);
            io.ProcessQueue(queue);
        }
        return !failed;
    }
};

void BM_TorrentWriteJobs(benchmark::State& state) {
    CoreLockGuard lock;
    DiskBench bench(state.range(0));
    for (auto _ : state) {
        if (!bench.WriteRun()) {
            state.SkipWithError("a write job failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRun));
}
BENCHMARK(BM_TorrentWriteJobs)->Arg(1)->Arg(kFolderPoolSize)->UseRealTime();

// The baseline: the same blocks, pwritten to the same file.
void BM_TorrentWriteJobsBaseline(benchmark::State& state) {
    CoreLockGuard lock;
    DiskBench bench(state.range(0));
    const int fd = ::open(bench.PartialPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBlocks; ++i) {
            if (::pwrite(fd, bench.blocks[i]->GetData(), kTorrentDiskBlock, static_cast<off_t>(i * kTorrentDiskBlock)) !=
                static_cast<ssize_t>(kTorrentDiskBlock)) {
                state.SkipWithError("pwrite failed");
                break;
            }
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRun));
}
BENCHMARK(BM_TorrentWriteJobsBaseline)->Arg(1)->UseRealTime();

// Where the time goes: the same pwrites as plain jobs through the same pool
// and completion queue, without the torrent's jobs and storage.
void BM_TorrentWriteJobsPoolOnly(benchmark::State& state) {
    CoreLockGuard lock;
    DiskBench bench(state.range(0));
    const int fd = ::open(bench.PartialPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        uint64_t pending = kBlocks;
        for (uint64_t i = 0; i < kBlocks; ++i) {
            const uint8_t* data = bench.blocks[i]->GetData();
            auto job = std::make_unique<AnonJob>(
                [fd, data, i] { (void)!::pwrite(fd, data, kTorrentDiskBlock, static_cast<off_t>(i * kTorrentDiskBlock)); },
                [&pending] { --pending; });
            job->SetCompletionQueue(static_cast<int32_t>(bench.queue));
            bench.io.QueueJob(std::move(job), bench.drive, true);
        }
        while (pending != 0) {
            bench.wake.Wait(1000);
            bench.io.ProcessQueue(bench.queue);
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRun));
}
BENCHMARK(BM_TorrentWriteJobsPoolOnly)->Arg(1)->Arg(kFolderPoolSize)->UseRealTime();

}  // namespace bench_torrent_disk
