// Taking 10,000 new files of 50 KiB into a folder: from the event (a lookup
// and the controller's new-entry job) to the entry saved in the folder
// database, beside the bare FullFileIndexer hashing the same files (as many
// in flight as the controller runs jobs) on pools of the same sizes in the
// same run. Both open the files through the folder's bridge, whose open drops
// their pages, so both read from the disk alike. The files are made once in a scratch folder and removed at exit.
// The controller's run also counts the core thread's processor time per
// file (core_us_per_file), the work that bounds a start's indexing of many
// small files: 11.1-11.8 us at e5de00a7 on a 15-core machine under a load
// of 25.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "BenchPoolCore.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/base/RunContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/FullFileIndexer.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFolderKey.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr int kNeFiles = 10000;
constexpr size_t kNeFileSize = 50 * 1024;
constexpr int64_t kNeBufferMiB = 256;

// The folder with its files, made on first use and removed at exit.
class NeFiles {
public:
    static NeFiles& Get() {
        static NeFiles files;
        return files;
    }
    const std::string Folder() const { return scratch_.Folder(); }
    const std::vector<std::string>& Paths() const { return paths_; }

private:
    NeFiles() {
        if (!scratch_.Ok()) return;
        std::string bytes(kNeFileSize, '\0');
        uint32_t x = 2463534242u;
        char name[32];
        for (int i = 0; i < kNeFiles; ++i) {
            for (char& b : bytes) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                b = static_cast<char>(x);
            }
            std::snprintf(name, sizeof name, "/f%05d.bin", i);
            const std::string path = Folder() + name;
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
            paths_.push_back(path);
        }
    }
    benchsupport::FolderScratch scratch_{"bench_new_entry"};
    std::vector<std::string> paths_;
};

// The core message thread with the pools and the indexers' shares.
class NeCore : public benchsupport::PoolCore {
public:
    NeCore() : PoolCore("ne-bench", kNeBufferMiB, [](TransferSettings& s) { s.Set<bool>(tsid::lazy_indexing, false); }) {}
    std::shared_ptr<SyncFilesController> Open() { return PoolCore::Open(NeFiles::Get().Folder()); }
};

// The core thread's processor time so far, read on it.
int64_t NeCoreCpuNanos() {
    auto read = std::make_shared<std::promise<int64_t>>();
    std::future<int64_t> answer = read->get_future();
    const bool posted = SyncMessageThread::Get().PostTask([read] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        read->set_value(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    });
    return posted ? answer.get() : 0;
}

uint32_t NeEntryCount(SyncFilesController& c) {
    CoreLockGuard lock;
    return c.GetTree()->GetEntryCount();
}

// Event to saved entry: a lookup per file, the new-entry jobs, then the save.
void BM_NewEntryIndexing(benchmark::State& state) {
    const std::vector<std::string>& paths = NeFiles::Get().Paths();
    NeCore core;
    int64_t coreNanos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SyncFilesController> c = core.Open();
        const uint32_t before = NeEntryCount(*c);
        const int64_t core0 = NeCoreCpuNanos();
        state.ResumeTiming();
        std::vector<std::shared_ptr<SyncFileInfo>> lookups;
        lookups.reserve(paths.size());
        const std::shared_ptr<FSBridgeImplBase> bridge = c->GetFSBridge();
        for (const std::string& path : paths)
            lookups.push_back(std::make_shared<SyncFileInfo>(bridge->GetFileInfo(path, 0)));
        {
            CoreLockGuard lock;
            for (size_t i = 0; i < paths.size(); ++i) {
                FSEvent event(paths[i], *c);
                event.info = lookups[i];
                c->QueueCalcMetadata(event, FT_FILE, ScanContext());
            }
        }
        while (NeEntryCount(*c) < before + kNeFiles) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        coreNanos += NeCoreCpuNanos() - core0;
        {
            CoreLockGuard lock;
            c->SaveFiles(true, false);
        }
        state.PauseTiming();
        core.Close(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNeFiles);
    state.SetBytesProcessed(state.iterations() * kNeFiles * static_cast<int64_t>(kNeFileSize));
    state.counters["core_us_per_file"] =
        static_cast<double>(coreNanos) / 1000.0 / static_cast<double>(state.iterations() * kNeFiles);
}
BENCHMARK(BM_NewEntryIndexing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: the bare indexer over the same files, as many at once as the
// controller runs.
void BM_NewEntryIndexing_BaselineBareIndexer(benchmark::State& state) {
    const std::vector<std::string>& paths = NeFiles::Get().Paths();
    NeCore core;
    auto folder = std::make_shared<ShareContext>();
    folder->folderKey = testsupport::TestFolderKey(1, testsupport::CountingPeer(1));
    folder->bridge = CreateFSBridgeForType(StorageType::Posix);
    const std::shared_ptr<DiskIO>& io = core.GetDiskIO();
    const int64_t drive =
        io->CreatePool(StorageType::Posix, NeFiles::Get().Folder(), static_cast<uint64_t>(core.PoolSize()), false);
    const int inFlightLimit = core.PoolSize() * 10;
    const std::shared_ptr<const FullFileIndexer::Services> services = core.Services();
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        int inFlight = 0;
        int done = 0;
        std::vector<std::unique_ptr<FullFileIndexer>> indexers(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return inFlight < inFlightLimit; });
                ++inFlight;
            }
            const SyncFileInfo info = folder->bridge->GetFileInfo(paths[i], 0);
            indexers[i] = std::make_unique<FullFileIndexer>();
            indexers[i]->Start(nullptr, services, folder, io, drive, folder->bridge->OpenHandle(paths[i], FT_FILE),
                               info.GetSize(), folder,
                               [&](FullFileIndexer*) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   --inFlight;
                                   ++done;
                                   cv.notify_all();
                               },
                               {}, {});
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done == static_cast<int>(paths.size()); });
    }
    io->DestroyPool(drive);
    state.SetItemsProcessed(state.iterations() * kNeFiles);
    state.SetBytesProcessed(state.iterations() * kNeFiles * static_cast<int64_t>(kNeFileSize));
}
BENCHMARK(BM_NewEntryIndexing_BaselineBareIndexer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
