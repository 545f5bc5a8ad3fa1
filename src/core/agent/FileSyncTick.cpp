// The core's once-a-second work: ticking transfers, counting down holds,
// saving the state file, the totals, the listeners and the controllers of
// gone folders.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/state/links/CloudStorageLink.h"
#include "core/services/ArchiveCleanupController.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/EntryController.h"
#include "core/agent/FileSync.h"
#include "core/base/UsageTotals.h"
#include "core/discovery/SyncDiscovery.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/util/WebCache.h"
#include "core/base/RunContext.h"
#include "core/state/SessionStatController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/services/SystemResources.h"
#include "torrent/DirectTorrentMemory.h"
#include "torrent/TorrentController.h"
#include "core/files/folder/TreeScanTask.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/SyncTypes.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/memory/HeapTrimmer.h"

namespace {

constexpr char kInitialScanReason[] = "Initial scan";

// The transfer's controller when it may run a periodic scan now: it exists,
// allows periodic scans, has started and is not blocked by a folder error.
std::shared_ptr<SyncFilesController> ScanningController(const BaseTransfer& transfer) {
    std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    if (!fc || !fc->IsPeriodicScanAllowed() || !fc->IsStarted() || fc->GetFolderError(false) != 0) return nullptr;
    return fc;
}

bool IsScanBusy(const SyncFilesController& fc) { return fc.IsPeriodicScanRunning() || fc.IsTrashScanRunning(); }

}  // namespace

void SyncManager::SecondsTick() {
    if (IsShutdownStarted()) return;

    if (stopState_.Empty() && !IsNetworkChangeRunning()) {
        // A transfer's tick may drop transfers from the list.
        const std::vector<BaseTransfer*> transfers = transfers_;
        for (BaseTransfer* transfer : transfers)
            if (std::find(transfers_.begin(), transfers_.end(), transfer) != transfers_.end()) transfer->SecondsTick();
        DiscoverySecondsTick();
    }

    TrimDirectTorrentAlloc(CoreNow.load(std::memory_order_relaxed));

    if (CloudStorageLink* cloud = GetCloudStorageLink(); cloud && cloud->SecondsTick()) stateFile_->RequestStateSave();

    pauseState_.Tick();
    stopState_.Tick();
    NoteStopStateChanged();

    // Its limits come from the stored state.
    if (bandwidthSchedule_ && stateFile_->IsStarted()) bandwidthSchedule_->SecondsTick();

    ScheduleInitialScans();

    // Before the state is loaded a save would replace the stored state with
    // an empty one.
    if (stateFile_->IsStarted() && !stateFile_->SaveStateIfChanged())
        LogPrint(LOG_GENERAL, "SyncManager::SecondsTick: failes to save configuration file");

    CollectStatistics();

    const int64_t wallNow = CoreWallNow.load(std::memory_order_relaxed);
    ForEachCoreListener([wallNow](SyncCoreListener* listener) { listener->OnSecondsTick(wallNow); });
    WebCache::SecondsTick();

    entryController_->Tick();
    if (diskIo_) diskIo_->LogLoad();
    if (DebugOptions* options = GetDebugOptions()) options->ReloadIfChanged();
    // After CollectStatistics: the checks read this second's peer counts.
    coreState_->SecondsTick();
    // After the core state, before the disk pools' turn.
    if (systemResources_) systemResources_->SecondsTick();
    torrents_->CheckTorrents();
    // Judges the job each worker runs.
    if (workerPool_) workerPool_->Tick();
    // Session statistics: after the workers' turn.
    sessionStats_->SecondsTick();
    // An idle cache of large buffers goes back to the system step by step.
    AlignedBufPool::Trim();
    // So do the heap pages that a burst of work left freed.
    heapTrimmer_->Tick(CoreNow.load(std::memory_order_relaxed));

    PublishJobActivity();
    ActivityScope::CheckAll();
    treeScanTasks_->Tick();
    archiveCleanup_->SecondsTick();
    // Folder scanners: due notifications go to their controllers.
    if (scannerHolder_) scannerHolder_->Tick();
    ReapDeadControllers();
}

void SyncManager::DiscoverySecondsTick() {
    // Every folder discovery, its LAN pings and the tracker client.
    SyncDiscovery::TickAll();
}

void SyncManager::ScheduleInitialScans() {
    const TransferSettings* settings = runContext_->settings.get();
    if (settings != nullptr && settings->Get<bool>(tsid::parallel_indexing)) StartScansParallel();
    else StartScansSequential();
}

void SyncManager::OnTransferFilesControllerLoaded(BaseTransfer* transfer) {
    if (IsShutdownStarted() || transfer == nullptr) return;
    if (std::find(transfers_.begin(), transfers_.end(), transfer) == transfers_.end()) return;
    const std::shared_ptr<SyncFilesController> fc = ScanningController(*transfer);
    if (!fc || IsScanBusy(*fc)) return;
    // The tick's policies, for this folder only: a start that the tick then
    // repeats is dropped by the controller while the scan runs.
    const TransferSettings* settings = runContext_->settings.get();
    if (settings != nullptr && settings->Get<bool>(tsid::parallel_indexing)) {
        if (CoreNow.load(std::memory_order_relaxed) >= fc->GetNextPeriodicScanTime())
            fc->StartPeriodicScanNoContext(false, std::string());
        return;
    }
    const bool forceInitial = settings == nullptr || settings->Get<bool>(tsid::force_start_initial_indexing);
    if (transfer->WantsInitialScan() || (forceInitial && fc->IsInitialScanPending()))
        fc->StartPeriodicScanNoContext(false, kInitialScanReason);
}

void SyncManager::StartScansParallel() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    for (BaseTransfer* transfer : transfers_) {
        const std::shared_ptr<SyncFilesController> fc = ScanningController(*transfer);
        if (!fc || IsScanBusy(*fc)) continue;
        if (now >= fc->GetNextPeriodicScanTime()) fc->StartPeriodicScanNoContext(false, std::string());
    }
}

void SyncManager::StartScansSequential() {
    const TransferSettings* settings = runContext_->settings.get();
    const bool forceInitial = settings == nullptr || settings->Get<bool>(tsid::force_start_initial_indexing);
    int64_t earliest = std::numeric_limits<int64_t>::max();
    std::shared_ptr<SyncFilesController> candidate;
    bool busy = false;
    for (BaseTransfer* transfer : transfers_) {
        const std::shared_ptr<SyncFilesController> fc = ScanningController(*transfer);
        if (!fc) continue;
        const bool running = IsScanBusy(*fc);
        busy = busy || running;
        if (running) continue;
        const int64_t next = fc->GetNextPeriodicScanTime();
        if (next >= 0 && next < earliest) {
            earliest = next;
            candidate = fc;
        }
        // The request runs as the controller's message: one start per folder.
        if (transfer->WantsInitialScan() || (forceInitial && fc->IsInitialScanPending())) {
            fc->StartPeriodicScanNoContext(false, kInitialScanReason);
            busy = true;
        }
    }
    if (busy || !candidate) return;
    if (CoreNow.load(std::memory_order_relaxed) >= earliest) candidate->StartPeriodicScanNoContext(false, std::string());
}

void SyncManager::CollectStatistics() {
    Totals totals;
    for (const BaseTransfer* transfer : transfers_) {
        if (transfer->GetState() != BaseTransfer::kStateInSync) ++totals.transfersNotInSync;
        if (transfer->GetJobState() == BaseTransfer::kJobStateExpired) continue;
        totals.transfers.Add(transfer->GetStats());
        const TransferPeerCounts counts = transfer->GetPeerCounts();
        TransferPeerCounts& peers = totals.peers;
        peers.priorityPeersConfigured += counts.priorityPeersConfigured;
        peers.priorityPeersConnected += counts.priorityPeersConnected;
        peers.lockServersConfigured += counts.lockServersConfigured;
        peers.lockServersConnected += counts.lockServersConnected;
    }
    const bool active = stopState_.Empty() && pauseState_.Empty() &&
                        (totals.transfers.downRate != 0 || totals.transfers.upRate != 0 ||
                         torrents_->HasPendingLoads());
    const UsageTotals network = GetUsageNetworkTotals();
    totals.netTotalDown = network.down;
    totals.netTotalUp = network.up;
    {
        std::lock_guard<std::mutex> hold(totalsMutex_);
        totals_ = totals;
    }
    active_.store(active, std::memory_order_relaxed);

    if (active) {
        ResetIdle();
        return;
    }
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (lastIdleCheck_ != 0) idleSeconds_ += now - lastIdleCheck_;
    lastIdleCheck_ = now;
}

void SyncManager::ResetStatistics() {
    std::lock_guard<std::mutex> hold(totalsMutex_);
    totals_ = Totals{};
}

void SyncManager::PublishJobActivity() {
    if (!jobActivity_ || !jobActivity_->TakeChanged()) return;
    coreState_->SetStuckJobs(jobActivity_->GetStuckJobDescriptions());
}

void SyncManager::ReapDeadControllers() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    const int64_t previous = std::exchange(lastReaperSecond_, now);
    for (size_t i = 0; i < deadControllers_.size();) {
        SyncFilesController& controller = *deadControllers_[i];
        const ByteVector name = controller.LogName();
        if (controller.IsIdle()) {
            LogPrint(LOG_GENERAL, "Saving dbs for FC[%R] before exiting", &name);
            controller.SaveAndClose();
            deadControllers_.erase(deadControllers_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (previous != now) {
            LogPrint(LOG_GENERAL, "Waiting for FC[%R] to become idle before unload, status: %s", &name,
                     controller.GetJobCountsText().c_str());
        }
        ++i;
    }
}
