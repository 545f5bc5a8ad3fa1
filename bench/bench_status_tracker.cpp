// The file-status tracker's once-a-second recompute on a started core: one
// client watching 10,000 files of a real folder (100 subfolders of 100 files
// each, on their way at different piece counts), the tick run under the core
// lock as the core thread runs it. Beside it, in the same run, the baseline:
// a bare walk of the same entries, their pointers collected once, computing
// the progress formula (complete on disk, else have × 100 / total rounded
// down to a multiple of 5). Goal: the recompute at most 3x the walk
// ("ratio").

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "crypto/SyncSecret.h"
#include "desktop/FinderExtensionController.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TreeEntries.h"
#include "core/transfer/BaseTransfer.h"

namespace bench_status_tracker {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr size_t kWatched = static_cast<size_t>(kDirs) * kFilesPerDir;
constexpr uint32_t kPieces = 7;
constexpr uint64_t kFileSize = 7 * 4096;
constexpr const char* kToken = "bench-client";

class StatusTrackerCore {
public:
    StatusTrackerCore() : scratch_("bench_status_tracker") {
        if (!scratch_.Ok()) return;
        if (!benchsupport::StartCore(scratch_)) return;
        if (!AddFolder() || !FillTree()) return;
        tracker_->Start([this](const std::string&) { announced_.fetch_add(1); });
        std::vector<std::string> paths;
        for (const std::string& relative : relative_) paths.push_back(root_ + "/" + relative);
        tracker_->WatchFiles(kToken, std::move(paths));
        if (!WaitFor([&] { return announced_.load() > 0; })) return;
        ready_ = tracker_->GetUpdatedStatuses(kToken).size() == kWatched;
    }
    ~StatusTrackerCore() {
        tracker_.reset();
        benchsupport::StopCore();
    }
    StatusTrackerCore(const StatusTrackerCore&) = delete;
    StatusTrackerCore& operator=(const StatusTrackerCore&) = delete;

    bool Ready() const { return ready_; }

    // Core lock held.
    int64_t Walk() const {
        int64_t sum = 0;
        for (const SyncFileEntry* entry : entries_)
            sum += entry->ExistsOnDisk(true) ? 100
                                             : FinderExtensionController::PartialProgress(
                                                   entry->GetType(), entry->GetSize(), entry->GetHavePieces(),
                                                   entry->GetTotalPieces());
        return sum;
    }
    // Core lock held.
    void Recompute() { tracker_->OnSecondsTick(0); }
    // Core lock held: a tenth of the files gain a piece, so that every tick
    // has changes to find (and wraps back to none when complete).
    void Advance(int round) {
        for (size_t i = static_cast<size_t>(round) % 10; i < entries_.size(); i += 10) {
            SyncFileEntry* entry = entries_[i];
            entry->SetHavePiecesRaw((entry->GetHavePiecesRaw() + 1) % (kPieces + 1));
        }
    }
    size_t Fetch() { return tracker_->GetUpdatedStatuses(kToken).size(); }

private:
    template <class Pred>
    static bool WaitFor(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool AddFolder() {
        root_ = scratch_.Folder() + "/shown";
        ::mkdir(root_.c_str(), 0755);
        AddTransferParams params;
        params.path = root_;
        params.secret = GenerateSyncSecret();
        params.force = true;
        ErrorInfo error;
        {
            CoreLockGuard lock;
            folder_ = SyncManager::syncManager->AddTransfer(params, error, nullptr, nullptr);
        }
        return folder_ != nullptr && WaitFor([&] {
                   CoreLockGuard lock;
                   const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
                   return fc && fc->IsInitialized() && fc->IsIdle() && !fc->IsInitialScanPending();
               });
    }
    // Files the folder knows of and does not hold yet, at every piece count.
    bool FillTree() {
        CoreLockGuard lock;
        SyncFileEntryTree& tree = *folder_->GetFilesController()->GetTree();
        for (int d = 0; d < kDirs; ++d) {
            const std::string dir = "d" + std::to_string(d);
            SyncFileEntry* parent = testsupport::AddCreatedEntry(tree, nullptr, dir, FT_DIRECTORY);
            for (int f = 0; f < kFilesPerDir; ++f) {
                const std::string name = "f" + std::to_string(f) + ".bin";
                SyncFileEntry* entry = testsupport::AddCreatedEntry(tree, parent, name, FT_FILE);
                entry->SetSizeRaw(kFileSize);
                entry->SetTotalPiecesRaw(kPieces);
                entry->SetHavePiecesRaw(static_cast<uint32_t>(f) % kPieces);
                entries_.push_back(entry);
                relative_.push_back(dir + "/" + name);
            }
        }
        return entries_.size() == kWatched;
    }

    benchsupport::FolderScratch scratch_;
    std::string root_;
    BaseTransfer* folder_ = nullptr;
    std::vector<SyncFileEntry*> entries_;
    std::vector<std::string> relative_;
    std::shared_ptr<FinderExtensionController> tracker_ = std::make_shared<FinderExtensionController>();
    std::atomic<int> announced_{0};
    bool ready_ = false;
};

double StatusTrackerMs(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Walk and recompute take turns in each iteration, so that both see the same
// machine load.
void BM_StatusTracker_RecomputeAgainstBareWalk(benchmark::State& state) {
    StatusTrackerCore core;
    if (!core.Ready()) {
        state.SkipWithError("the core, its folder or the watch did not start");
        return;
    }
    double walkMs = 0;
    double recomputeMs = 0;
    size_t changed = 0;
    int round = 0;
    for (auto _ : state) {
        // Hold times, not the wait for the lock.
        CoreLockGuard lock;
        core.Advance(round++);
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core.Walk());
        walkMs += StatusTrackerMs(start);
        start = std::chrono::steady_clock::now();
        core.Recompute();
        recomputeMs += StatusTrackerMs(start);
        changed += core.Fetch();
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (changed == 0) state.SkipWithError("no tick found a change");
    state.counters["watched"] = static_cast<double>(kWatched);
    state.counters["changed_per_tick"] = static_cast<double>(changed) / n;
    state.counters["walk_ms"] = walkMs / n;
    state.counters["recompute_ms"] = recomputeMs / n;
    state.counters["ratio"] = walkMs > 0 ? recomputeMs / walkMs : 0;
}
BENCHMARK(BM_StatusTracker_RecomputeAgainstBareWalk)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace bench_status_tracker
