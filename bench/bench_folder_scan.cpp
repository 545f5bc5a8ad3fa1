// Folder scans of an unchanged, indexed tree of 100,000 files (100 folders
// of 1,000): the full scan against a bare recursive listing with one fstatat
// per entry, and a hot scan of the same tree, whose folders are older than
// the hot threshold, against the full scan.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/RunContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/util/FileInfo.h"
#include "support/TestFolderKey.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr int kFsFolders = 100;
constexpr int kFsFilesPerFolder = 1000;
// 100 folders of 1,000 files give 100,000. The first factor is widened before multiplying, so the
// product is worked out in 64 bits, the type the item counts below use.
constexpr int64_t kFsFiles = int64_t{kFsFolders} * kFsFilesPerFolder;

// The tree, made once and removed at exit.
const benchsupport::ScanTree& Tree() {
    static benchsupport::ScanTree tree("bench_folder_scan", kFsFolders, kFsFilesPerFolder);
    return tree;
}

// Counts what the scans hand on; nothing else runs.
class FsBenchController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
    // Replaces the normal handling, so an entry the scan hands on costs one increment. Relaxed
    // order is enough, because the count publishes no other data.
    void OnFileInfoForEntry(const FSEvent&, const SyncFileInfo&, bool, const std::string&,
                            const ScanContext&) override {
        handedOn.fetch_add(1, std::memory_order_relaxed);
    }
    // Lets scan jobs through to the real queue and drops a job of another name, which is destroyed
    // on return. The name is compared by content through string_view, not by pointer. A null job
    // is passed on to the base class.
    void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        if (job && std::string_view(job->GetName()) != "ScanFolderJob") return;
        SyncFilesController::QueueJob(activity, std::move(job), params);
    }
    std::atomic<int64_t> handedOn{0};
};

// The message thread with its pools, and a controller whose tree knows
// every file of the tree as it is on disk.
class FsLoop {
public:
    // settings_ is ready before this body runs, because it has its own initializer. The message
    // thread is reached through Get() and outlives this object, so leftover tasks are discarded
    // before it is started with the new pools.
    FsLoop()
        : workers_(std::make_shared<WorkerPool>("scan-bench", 2, false)), diskIO_(std::make_shared<DiskIO>(nullptr)) {
        RegisterTransferSettings(*settings_);
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, std::make_shared<RunContext>(diskIO_, workers_));
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
        // Taken once the loop thread has reported its id, and held to the end of the constructor,
        // so setup and the whole indexing run under a single hold.
        CoreLockGuard lock;
        fc_ = std::make_shared<FsBenchController>(TransferSettings::CreateChild(*settings_),
                                                  std::make_shared<ShareContext>());
        AddTransferParams params;
        params.path = Tree().Root();
        params.folderKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(9));
        params.cluster = std::make_shared<FolderCluster>();
        fc_->SetUp(params, nullptr, diskIO_, {});
        fc_->SetUpStrategy(params, nullptr);
        Index();
    }
    ~FsLoop() {
        {
            // Shutdown gets its own scope, so the core lock is free again while the message thread
            // and the pools are being stopped. The controller is released last, under the lock
            // again, when they have been told to stop.
            CoreLockGuard lock;
            fc_->Shutdown();
        }
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIO_->StopServiceThreads();
        CoreLockGuard lock;
        fc_.reset();
    }

    // One scan of the whole tree; hot: folders older than the threshold are
    // left alone.
    void Scan(bool hot) {
        ScanContext scan;
        scan.recursive = 1;
        // The job receives the context, but the state sits behind a shared pointer, so the
        // counters read below are those of this scan. Every call makes a new state, so counts
        // start afresh.
        scan.state = std::make_shared<SharedScanState>();
        scan.state->root = fc_->GetRootPath();
        scan.state->periodic = true;
        scan.state->hot = hot;
        scan.state->SetStatus(SharedScanState::kRunning);
        {
            CoreLockGuard lock;
            fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, fc_->GetRootPath(), scan),
                          QueueJobParams{});
        }
        for (;;) {
            {
                // Both conditions are checked under one hold of the lock, which is dropped before
                // the sleep so that scan work needing it can go on. The polling step can add about
                // 200 microseconds to a measured scan.
                CoreLockGuard lock;
                if (scan.state->live_folder_jobs.load() == 0 && fc_->IsIdle()) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Overwritten by each scan, so Files() reports the latest one, while HandedOn() adds up
        // over the life of the controller.
        files_ = scan.state->files.Get();
    }
    int64_t Files() const { return files_; }
    int64_t HandedOn() const { return fc_->handedOn.load(); }

private:
    // Needs the core lock, which the constructor holds. Modification times are read from disk, so
    // the indexed entries agree with what a scan finds there.
    void Index() {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        // One made-up 20-byte hash serves every file; no content is read to index the tree.
        const ByteVector hash(std::string(20, 'h'));
        // Folders last changed two days ago: older than the hot threshold.
        const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 2 * 86400;
        char name[64];
        for (int d = 0; d < kFsFolders; ++d) {
            std::snprintf(name, sizeof name, "folder-%03d", d);
            // Copied out because the inner loop reuses the buffer: with d = 3 and f = 42, rel
            // stays "folder-003" and fileRel becomes "folder-003/file-0042.dat".
            const std::string rel = name;
            const SyncFileInfo folderInfo(Tree().Root() + "/" + rel, 0u);
            SyncFileEntry folder(ctx, PathVectorT<std::string>(rel, '/'), FT_DIRECTORY);
            folder.SetExists(true, 0, ctx);
            folder.SetMTime(static_cast<int64_t>(folderInfo.GetModificationTime()));
            // Separate from the modification time above, which stays as on disk: this time is set
            // 172,800 seconds back.
            folder.SetTime(old);
            fc_->InsertEntry(folder);
            for (int f = 0; f < kFsFilesPerFolder; ++f) {
                std::snprintf(name, sizeof name, "/file-%04d.dat", f);
                const std::string fileRel = rel + name;
                const SyncFileInfo info(Tree().Root() + "/" + fileRel, 0u);
                SyncFileEntry file(ctx, PathVectorT<std::string>(fileRel, '/'), hash, 1, 1, FT_FILE);
                file.SetExists(true, 0, ctx);
                file.SetMTime(static_cast<int64_t>(info.GetModificationTime()));
                fc_->InsertEntry(file);
            }
        }
    }

    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_;
    PosixThread thread_;
    std::shared_ptr<FsBenchController> fc_;
    int64_t files_ = 0;
};

void BM_FolderScanFull(benchmark::State& state) {
    // Built before the timed loop, so starting the threads and indexing are not measured.
    FsLoop loop;
    for (auto _ : state) loop.Scan(false);
    state.counters["files"] = static_cast<double>(loop.Files());
    state.counters["handed_on"] = static_cast<double>(loop.HandedOn());
    state.SetItemsProcessed(state.iterations() * kFsFiles);
}
// Wall time is needed because the scan runs on other threads while this one mostly sleeps.
BENCHMARK(BM_FolderScanFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the root is listed: its folders have not changed within the threshold.
void BM_FolderScanHot(benchmark::State& state) {
    FsLoop loop;
    for (auto _ : state) loop.Scan(true);
    state.counters["handed_on"] = static_cast<double>(loop.HandedOn());
    // Counts the whole tree although its folders are left alone, so the rate compares directly
    // with the full scan's.
    state.SetItemsProcessed(state.iterations() * kFsFiles);
}
BENCHMARK(BM_FolderScanHot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes over the descriptor: closedir closes it at the end, so the caller must not. A failed open
// passed in as -1 makes fdopendir fail and counts as 0 files.
int64_t FsBareWalk(int dirFd) {
    int64_t files = 0;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        // Skips just "." and "..", which would otherwise make the walk recurse without end; other
        // names starting with a dot still count.
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
        struct stat st;
        // Links are not followed, so a symbolic link counts as a file. An entry that cannot be
        // read is left out.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) files += FsBareWalk(sub);
        } else {
            ++files;
        }
    }
    ::closedir(dir);
    return files;
}

// Baseline: a bare recursive listing with one fstatat per entry.
void BM_FolderScanFull_BaselineListing(benchmark::State& state) {
    int64_t files = 0;
    // Opened anew in each iteration, since the walk closes it. The count is assigned, not summed,
    // so it is that of one walk.
    for (auto _ : state) files = FsBareWalk(::open(Tree().Root().c_str(), O_RDONLY | O_DIRECTORY));
    state.counters["files"] = static_cast<double>(files);
    state.SetItemsProcessed(state.iterations() * kFsFiles);
}
BENCHMARK(BM_FolderScanFull_BaselineListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
