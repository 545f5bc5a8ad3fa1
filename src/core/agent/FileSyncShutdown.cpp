// The end of the core: the quit request, the staged shutdown driven by the
// thread that ends the program, and the coroutine that does the work on the
// message thread. Nothing times out before the state is saved; the network
// waits after it have their bounds.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/state/links/CloudStorageLink.h"
#include "core/services/ArchiveCleanupController.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoTask.h"
#include "core/state/links/ConsoleClientLink.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/services/EntryController.h"
#include "core/agent/FileSync.h"
#include "core/services/GlobalFileStorage.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/state/SettingsFile.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/Profiler.h"
#include "net/TunnelCheckConnection.h"
#include "torrent/TorrentController.h"
#include "core/agent/TorrentSession.h"
#include "fs/IndexingBufferPool.h"
#include "logging/Log.h"
#include "util/process/UnexpectedErrors.h"
// Stopping the asynchronous core listeners.
#include "events/AsyncCoreListeners.h"

namespace {

using ShutdownTask = ScheduledBaseCoTask<CoTask::LazyTask>;

// A disk that takes longer to write the console's queue loses its last events.
constexpr std::chrono::seconds kConsoleEventsSaveLimit{30};

// Owned by the destroying thread, created and deleted on the message thread.
std::unique_ptr<ShutdownTask> g_shutdownTask;

CoTask::LazyTask ShutdownCoroutine(SyncManager* core, std::promise<void>* done, CoUtil::Scheduler& scheduler) {
    if (!IsMessageThread()) AssertFailed(QS_ASSERT_SOURCE("core/FileSync"), 1706, kAssertCode);

    while (core->IsNetworkChangeRunning()) co_await scheduler.Yield();
    core->StopConsoleClient();

    core->StopTransfersForShutdown();
    // Unloaded torrents go once nothing holds them any more.
    for (TorrentController& torrents = core->GetTorrentController(); torrents.HasPendingLoads();) {
        torrents.CheckTorrents();
        if (torrents.HasPendingLoads()) co_await scheduler.Yield();
    }
    // Saved once before the wait as well: a transfer that takes long to
    // become idle must not put the state of everything else at risk.
    if (SyncManager::IsStarted() && !core->SaveState())
        LogPrint(LOG_GENERAL, "SyncManager::DoShutdown: failed to save configuration file");

    core->DoShutdown();
    LogPrint(LOG_GENERAL, "shutdown: waiting for dead FC");
    for (;;) {
        core->ReapDeadControllers();
        if (core->GetDeadControllerCount() == 0) break;
        co_await scheduler.Yield();
    }
    LogPrint(LOG_GENERAL, "shutdown: all FC are gone");
    // The last folder events came after the state's save, or while an
    // earlier save of the console's queue was still being written.
    if (ConsoleClient* console = core->GetConsoleClient()) {
        const auto limit = std::chrono::steady_clock::now() + kConsoleEventsSaveLimit;
        while (!console->SaveEventsForShutdown()) {
            if (std::chrono::steady_clock::now() > limit) {
                LogPrint(LOG_GENERAL, "shutdown: console events not saved in time");
                break;
            }
            co_await scheduler.Yield();
        }
    }
    // The port mappings go, then the network session stops.
    co_await TorrentSession::QsShutdown(scheduler);
    TunnelCheckConnection::ReleaseAllPending();
    LogPrint(LOG_GENERAL, "shutdown: waiting for connection pools");
    bool idle = false;
    co_await TorrentSession::WaitPoolsIdle(scheduler, &idle);
    if (idle) LogPrint(LOG_GENERAL, "shutdown: connection pool empty");
    done->set_value();
}

// Runs the function on the message thread and waits for it; false when the
// thread took no more work.
bool RunOnMessageThreadAndWait(std::function<void()> fn) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> wait = finished->get_future();
    const bool posted = SyncMessageThread::Get().PostTask([fn = std::move(fn), finished]() {
        fn();
        finished->set_value();
    });
    if (!posted) return false;
    wait.wait();
    return true;
}

}  // namespace

bool SyncManager::PostShutdown(int32_t code, const std::string& reason, bool restart) {
    LogPrintAlways("Quit reason: %s", reason.c_str());
    return SyncMessageThread::Get().AddMessage(new ShutdownMessage(code, reason, restart ? 1 : 0));
}

void SyncManager::StopTransfersForShutdown() {
    for (BaseTransfer* transfer : transfers_) {
        transfer->SetUploadBlocked(true);
        transfer->SetDownloadBlocked(true);
        if (std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController()) fc->StopForShutdown();
    }
    torrents_->UnloadAll();
}

void SyncManager::UnloadAllTorrents() { torrents_->UnloadAll(); }

void SyncManager::DoShutdown() {
    stateSaveFailed_ = IsStarted() && !SaveState();
    if (stateSaveFailed_) LogPrint(LOG_GENERAL, "SyncManager::DoShutdown: failed to save configuration file");
    // A collector still held must not announce transfers deleted here.
    std::shared_ptr<PendingTransferEvents> pending = pendingEvents_.lock();
    for (BaseTransfer* transfer : transfers_) {
        if (pending) pending->Remove(transfer);
        DeleteTransfer(transfer);
    }
    transfers_.clear();
    folders_.clear();
    jobs_.clear();
    startupCluster_.reset();
    // Accepted connections no discovery took end with the core.
    TunnelCheckConnection::ReleaseAllPending();
}

void SyncManager::WaitForFuseRequestsDone(std::function<void()> done) {
    // Each check that finds a volume alive posts a new one holding `done`; no
    // check refers to itself, so a refused post or the last check frees it all.
    SyncMessageThread::Get().PostTask([done = std::move(done)]() mutable {
        if (liveFuseVolumes.load(std::memory_order_acquire) == 0) {
            done();
            return;
        }
        WaitForFuseRequestsDone(std::move(done));
    });
}

void SyncManager::Shutdown() {
    if (shutdownDone_) return;
    shutdownDone_ = true;
    SetShuttingDown(true);
    // The folders' jobs end before the listeners stop: an entry a job kept
    // after that would have no event, and the restarted agent knows it.
    if (messageThread_.IsRunning() && SyncMessageThread::Exists())
        RunOnMessageThreadAndWait([this]() { StopTransfersForShutdown(); });
    // The listeners' last records go out while "mt" still drains completions.
    if (asyncListeners_) asyncListeners_->Stop();
    // Interface changes no longer start a reload.
    if (networkChange_) networkChange_->StopMonitor();

    {
        CoreLockGuard lock;
        ForEachCoreListener([](SyncCoreListener* listener) { listener->OnShuttingDown(); });
        coreState_->Stop();
        if (settingsListening_ && runContext_->settings) runContext_->settings->RemoveListener(this);
        settingsListening_ = false;
    }
    {
        CoreLockGuard lock;
        entryController_->Clear();
    }
    // Profiler: the last samples reach the file.
    if (profilerThread_.IsRunning()) Profiler::Get()->Stop(profilerThread_);
    // A settings operation in progress on another thread ends first.
    { SettingsLockGuard settings(GetSettingsLock()); }

    if (messageThread_.IsRunning() && SyncMessageThread::Exists()) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        const bool started = RunOnMessageThreadAndWait([this, &done]() {
            // The shutdown's own waits are long passes of the loop.
            UnexpectedErrors::StopWatcher();
            g_shutdownTask = std::make_unique<ShutdownTask>(
                [this, &done](CoUtil::Scheduler& scheduler) { return ShutdownCoroutine(this, &done, scheduler); },
                // Every yield gives the loop back: the waits depend on its own work.
                "shutdown", CoUtil::Scheduler{0, 0});
            g_shutdownTask->Schedule("stop");
        });
        if (started) {
            finished.wait();
            RunOnMessageThreadAndWait([]() { g_shutdownTask.reset(); });
        }

        // No volume is mounted by this build, so the wait is not logged.
        std::promise<void> fuseDone;
        std::future<void> fuseFinished = fuseDone.get_future();
        WaitForFuseRequestsDone([&fuseDone]() { fuseDone.set_value(); });
        if (started) fuseFinished.wait();

        SyncMessageThread::Get().Stop(messageThread_);
    }

    // The credential providers end with the core thread's work.
    if (CloudStorageLink* cloud = GetCloudStorageLink()) cloud->Shutdown();
    // No run of the archive clean-up outlives the core thread's work.
    archiveCleanup_->Stop();
    ReleaseGlobalFileStorage();
    // Scripts still waiting for a place go unrun; running ones end on their pools.
    scriptLauncher_.reset();
    // Before the disk pools stop: its jobs still queued are dropped unrun.
    // Under the core lock, where other threads look the monitor up.
    {
        CoreLockGuard lock;
        systemResources_.reset();
    }
    // Lookups still queued are dropped unrun; the "dns" thread ends here.
    runContext_->dnsResolver.reset();
    if (workerPool_) StopWorkerPool();
    if (diskIo_) diskIo_->StopServiceThreads();
    // Nobody is left to serve a waiting request: none may hold its owner.
    if (diskLoad_) {
        diskLoad_->DropWaiting();
        diskLoad_->CheckIdle();
    }
    indexingBuffers_->CheckEmpty();
    if (SyncMessageThread::Exists()) SyncMessageThread::Get().DiscardQueuedTasks();
    // The log writer is stopped by the program's end, after the last lines.
    LogPrintAlways("Shutdown");
}
