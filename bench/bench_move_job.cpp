// What putting a receiving transfer job's files in place costs: the move job
// (MoveTransferJobFilesToOriginalDestinationJob) over 10,000 small files in
// 100 folders of the temporary location, with the controller switching to the
// destination and every file handed to a disk pool of 4 threads, against a
// bare loop that makes the same folders and renames the same files (the
// baseline). Only the move is timed; the files are written before each run.
// The goal is at least half the baseline's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchScratch.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/FolderParams.h"
#include "core/files/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"
#include "core/NullErrorHandler.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TreeEntries.h"

namespace bench_move_job {

constexpr int kMoveFolders = 100;
constexpr int kMoveFilesPerFolder = 100;
constexpr int kMovePoolThreads = 4;

// The scratch folder is a function-local static, so it is made on the first call, shared by both
// benchmarks and destroyed at process exit. The returned reference stays valid for the whole run.
const std::string& MoveScratch() {
    static const benchsupport::ScratchFolder scratch("bench_move_job");
    return scratch.Path();
}

// Folder 7 becomes "d007". The files on disk, the entries in the controller's tree and the
// baseline's renames all get their names here, so they agree as long as all of them keep using
// this function.
std::string MoveFolderName(int f) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", f);
    return name;
}

// File 42 becomes "file00042.dat", 13 characters plus the terminator, well within the buffer.
std::string MoveFileName(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "file%05d.dat", i);
    return name;
}

// A fresh destination with the files in its temporary location.
std::string MakeMoveRun(int run) {
    // The run number keeps the runs apart: run 0 works in "dest0", run 1 in "dest1". A number used
    // twice would mix the files of an earlier move with the new ones.
    const std::string destination = MoveScratch() + "/dest" + std::to_string(run);
    const std::string tmp = destination + "/.sync/tmp_files";
    ::mkdir(destination.c_str(), 0755);
    ::mkdir((destination + "/.sync").c_str(), 0755);
    ::mkdir(tmp.c_str(), 0755);
    for (int f = 0; f < kMoveFolders; ++f) {
        const std::string folder = tmp + "/" + MoveFolderName(f);
        ::mkdir(folder.c_str(), 0755);
        for (int i = 0; i < kMoveFilesPerFolder; ++i) {
            const int fd = ::open((folder + "/" + MoveFileName(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                // The rest of the array is zero-filled and written too, so each file is 64 bytes
                // long, the size the benchmark gives its tree entries.
                const char data[64] = "small file";
                (void)!::write(fd, data, sizeof data);
                ::close(fd);
            }
        }
    }
    return destination;
}

// Brings the set-up methods into the public section so the benchmark can call them directly, and
// replaces the job queue with a plain list.
class BenchMoveController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;
    // Takes ownership of the job and does not run it, so work the controller queues during the
    // move stays out of the measured path until the benchmark discards it.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        queued.push_back(std::move(job));
    }
    std::vector<std::unique_ptr<BaseEntryJob>> queued;
};

void BM_MoveJob10000SmallFiles(benchmark::State& state) {
    CreateDebugOptions();
    SyncMessageThread& mt = SyncMessageThread::Get();
    SetTaskHost(&mt);
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto errors = std::make_shared<NullErrorHandler>();
    int run = 0;
    for (auto _ : state) {
        const std::string destination = MakeMoveRun(run++);
        auto settings = TransferSettings::CreateChild(*root);
        // The pool size has to be in the settings before DiskIO is built from them on the next
        // line.
        settings->Set<int>(tsid::disk_worker_pool_size, kMovePoolThreads);
        auto diskIO = std::make_shared<DiskIO>(settings);
        std::shared_ptr<BenchMoveController> fc;
        {
            // The core lock covers building the controller and filling its tree, and is released
            // at the end of this block, before the clock starts.
            CoreLockGuard lock;
            fc = std::make_shared<BenchMoveController>(settings, std::make_shared<ShareContext>());
            AddTransferParams params = coretest::FolderParams(destination, 3);
            params.tmpFiles = true;
            fc->SetUp(params, nullptr, diskIO, errors);
            fc->SetUpStrategy(params, nullptr);
            SyncFileEntryTree& tree = *fc->GetTree();
            // Mirrors in the tree what MakeMoveRun put on disk: the same folder and file names,
            // each file under its folder's entry.
            for (int f = 0; f < kMoveFolders; ++f) {
                SyncFileEntry* folder = testsupport::AddCreatedEntry(tree, nullptr, MoveFolderName(f), FT_DIRECTORY);
                for (int i = 0; i < kMoveFilesPerFolder; ++i) {
                    SyncFileEntry* file = testsupport::AddCreatedEntry(tree, folder, MoveFileName(i), FT_FILE);
                    file->SetSizeRaw(64);
                    file->SetFlag(SyncFileEntry::exists, true);
                }
            }
        }
        // Declared outside the job's block because the job's callback writes to it by reference;
        // it must outlive the job.
        bool succeeded = false;
        const auto start = std::chrono::steady_clock::now();
        {
            // Declared before the lock further down, so at the end of the block the lock is
            // released first and the job is destroyed after it, still inside the timed span.
            std::unique_ptr<MoveTransferJobFilesToOriginalDestinationJob> job;
            {
                CoreLockGuard lock;
                job = std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
                    fc.get(), [&succeeded](bool ok) { succeeded = ok; });
                // The first step is taken under the core lock and moves the job to its first
                // phase; the lock is dropped before the disk work begins.
                job->GetNextState(fc.get());
            }
            // Perform is called without the core lock for as long as the job reports disk work.
            // The phase is read again after each call, so the thread yields only when work is
            // still outstanding and goes straight on when it has ended.
            while (job->GetPhase() == BaseEntryCoJob::kDiskRunning) {
                job->Perform(fc.get());
                if (job->GetPhase() == BaseEntryCoJob::kDiskRunning) std::this_thread::yield();
            }
            // Complete needs the lock again, as GetNextState did.
            CoreLockGuard lock;
            job->Complete(fc.get());
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (!succeeded) state.SkipWithError("the move failed");
        {
            CoreLockGuard lock;
            // The kept jobs are destroyed before this reference to the controller is dropped, both
            // under the core lock. The message thread's cycle then runs on this thread, and DiskIO
            // is let go last.
            fc->queued.clear();
            fc.reset();
        }
        mt.Wake();
        mt.RunCycle();
        diskIO.reset();
    }
    state.SetItemsProcessed(state.iterations() * kMoveFolders * kMoveFilesPerFolder);
}
// Manual time makes the value given to SetIterationTime the result; otherwise writing the 10,000
// files before each run would be counted as well.
BENCHMARK(BM_MoveJob10000SmallFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// Baseline: the same folders made and the same files renamed one by one.
void BM_MoveJob10000SmallFiles_BaselineRenameLoop(benchmark::State& state) {
    // Starts at 1000 so its folders, "dest1000" onwards, cannot coincide with "dest0" to "dest2"
    // of the move job's three iterations in the same scratch folder.
    int run = 1000;
    for (auto _ : state) {
        const std::string destination = MakeMoveRun(run++);
        const std::string tmp = destination + "/.sync/tmp_files";
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < kMoveFolders; ++f) {
            const std::string from = tmp + "/" + MoveFolderName(f);
            // The target folder must exist before the first rename into it, since rename does not
            // create parent folders. The source folder can be removed only after the inner loop
            // has emptied it.
            const std::string to = destination + "/" + MoveFolderName(f);
            ::mkdir(to.c_str(), 0755);
            for (int i = 0; i < kMoveFilesPerFolder; ++i) {
                const std::string name = "/" + MoveFileName(i);
                if (::rename((from + name).c_str(), (to + name).c_str()) != 0) state.SkipWithError("rename");
            }
            ::rmdir(from.c_str());
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kMoveFolders * kMoveFilesPerFolder);
}
BENCHMARK(BM_MoveJob10000SmallFiles_BaselineRenameLoop)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace bench_move_job
