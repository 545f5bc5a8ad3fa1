#pragma once
// SyncManager: the one core object. It owns the run context with the thread
// pools, the state file, the suspend states and the registry of loaded
// folders and jobs, starts the core message thread and runs its per-second
// tick, reacts to setting changes, keeps the core listener list and numbers
// events. Other threads reach it through
// SyncManager::syncManager.
//
// Threads: construction and the first steps of Init run on the initialising
// thread before any other core thread exists; afterwards fields are touched
// on the message thread or under the core lock. Exceptions: the event ids
// (their own mutex), the started flag and OnPacketReceived, which runs on a
// network thread and reads only atomics before posting to the message thread.

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/state/links/BandwidthScheduleLink.h"
#include "core/state/links/ConsoleClientLink.h"
#include "core/state/CoreStateFile.h"
#include "events/EventIdGenerator.h"
#include "events/ListenerList.h"
#include "core/agent/NetworkChange.h"
#include "core/base/CoreServices.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettings.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "util/threads/PosixThread.h"

class ArchiveCleanupController;
class TreeScanTaskList;
class AgentTags;
class AgentTagsStateSection;
class BencodedDict;
class ByteVector;
class CoreState;
class DiskIO;
class DiskIOCache;
class DiskLoadController;
class EntryController;
class GlobalFileStorage;
class HeapTrimmer;
class IndexingBufferPool;
class JobActivityMonitor;
class TorrentController;
class TransferEventsArchiveController;
class WorkerPool;
struct PacketSender;
struct RunContext;
struct SockAddr;
class BaseTransfer;
namespace Scaleout {
template <class BaseTransfer>
class ClusterTransferT;
}  // namespace Scaleout

// Transfers registered while a holder keeps the collector are announced
// only when the last holder lets it go, in registration order.
class PendingTransferEvents {
public:
    explicit PendingTransferEvents(std::function<void(BaseTransfer*)> announce) : announce_(std::move(announce)) {}
    ~PendingTransferEvents();
    PendingTransferEvents(const PendingTransferEvents&) = delete;
    PendingTransferEvents& operator=(const PendingTransferEvents&) = delete;

    void Add(BaseTransfer* transfer) { transfers_.push_back(transfer); }
    // A transfer dropped before the announcement is never announced.
    void Remove(BaseTransfer* transfer);
    const std::vector<BaseTransfer*>& GetTransfers() const { return transfers_; }

private:
    std::vector<BaseTransfer*> transfers_;
    std::function<void(BaseTransfer*)> announce_;
};

class SyncManager final : public SyncCoreListener,
                          public TransferSettings::CallbackListener,
                          public SyncConfigCore,
                          public CoreStateHost,
                          public SuspendHost,
                          public CoreServices {
public:
    // Setting id one past the per-folder ids: global settings that need a
    // restart run through the restart bookkeeping under it.
    static constexpr uint64_t kGlobalSettingId = TransferSettings::kNumSettings;
    static constexpr uint32_t kRestartFlag = 0x100;
    // net.speed_hard_limit_kbps: no limit, and the largest value taken.
    static constexpr uint32_t kNoHardRateLimit = 0x80000000u;
    static constexpr int32_t kMaxHardRateLimitKbps = 1300000;

    static SyncManager* syncManager;

    // A second creation is fatal.
    static void Create();
    // Destroys the object, then every entry of the core listener list.
    static void Destroy();

    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Start-up; false when the stored state is newer than this build.
    bool Init(std::shared_ptr<SyncConfig> config);
    // Under the core lock: replaces the configuration and its registration.
    void SetConfig(std::shared_ptr<SyncConfig> config);
    const std::shared_ptr<SyncConfig>& GetConfig() const override { return config_; }

    // ---- State file
    bool ReadStateFile();
    void LoadState();
    bool SaveState();
    CoreStateFile& GetStateFile() override { return *stateFile_; }
    // The command line's settings applied to a loaded state: the management
    // addresses into its stored context, the rest into "sett" (and the
    // console policy), then "sett" into the core settings layer.
    void ApplyCommandLineToState(BencodedDict& state);

    // ---- Packets of LAN discovery
    // Network thread. False when refused (stopped, shutting down, not a sync
    // packet) or when the message thread takes no more messages.
    bool OnPacketReceived(const SockAddr& source, const SockAddr& local, uint64_t socketId, const void* bytes,
                          size_t length);
    // Message thread: decodes and hands the packet to LAN discovery.
    void ProcessPacket(const ByteVector& packet, const PacketSender& sender) override;
    // Bytes of datagrams that were not sync packets.
    uint64_t GetIgnoredPacketBytes() const { return ignoredPacketBytes_.load(std::memory_order_relaxed); }

    // ---- Small queries and steps
    int32_t GetDiskIoQueueId() const override;
    // Message thread, when its loop ends.
    void StopWorkerPool() override;
    // Once per second on the message thread.
    void SecondsTick() override;
    // Its discovery step, after the transfers' ticks.
    void DiscoverySecondsTick();
    const std::shared_ptr<RunContext>& GetRunContext() const override { return runContext_; }
    const std::shared_ptr<EntryController>& GetEntryController() const { return entryController_; }
    // Message thread or core lock (see CoreState.h).
    CoreState& GetCoreState() override { return *coreState_; }
    const std::shared_ptr<WorkerPool>& GetWorkerPool() const override { return workerPool_; }
    const std::shared_ptr<DiskIO>& GetDiskIO() const override { return diskIo_; }
    const std::shared_ptr<DiskLoadController>& GetDiskLoadController() const { return diskLoad_; }
    IndexingBufferPool& GetIndexingBufferPool() const { return *indexingBuffers_; }
    const std::shared_ptr<TransferEventsArchiveController>& GetEventsArchive() const { return eventsArchive_; }
    // Null when the configuration names no console.
    ConsoleClient* GetConsoleClient() const override { return consoleClient_.get(); }
    // Null when no scheduler maker is installed.
    BandwidthSchedule* GetBandwidthSchedule() const { return bandwidthSchedule_.get(); }
    // Message thread: the client's Stop and Resume (network reloads, shutdown).
    void StopConsoleClient();
    void ResumeConsoleClient();
    TorrentController& GetTorrentController() const override { return *torrents_; }
    // The pieces cache of every torrent file; lives as long as the core.
    DiskIOCache* GetDiskCache() const { return diskCache_.get(); }
    // The schedule of archived job runs to delete; lives as long as the core.
    const std::shared_ptr<ArchiveCleanupController>& GetArchiveCleanup() const override { return archiveCleanup_; }
    // The global file index; null before start-up and after shutdown.
    const std::shared_ptr<GlobalFileStorage>& GetGlobalFileStorage() const override { return globalFileStorage_; }
    const std::string& GetDirectoryRoot() const override { return directoryRoot_; }
    int32_t GetDirectoryRootPolicy() const { return directoryRootPolicy_; }
    const std::vector<std::string>& GetDirectoryWhitelist() const { return directoryWhitelist_; }

    // ---- Suspend states
    SuspendState& GetStopState() override { return stopState_; }
    SuspendState& GetPauseState() override { return pauseState_; }
    // Core lock held: publishes whether a stop source is active to the
    // packet intake; every change of the stop state calls it.
    void NoteStopStateChanged();
    void SetShuttingDown(bool on) { shuttingDown_.store(on, std::memory_order_release); }
    // Pause, resume, stop and start of the core (SuspendControl); any thread.
    void Pause(SuspendState::Source source, int seconds);
    void Resume(SuspendState::Source source);
    void Stop(SuspendState::Source source, int seconds);
    void Start(SuspendState::Source source);
    void SetUploadsOff(bool off);
    void SetDownloadsOff(bool off);
    int32_t GetUploadLimit() const;
    int32_t GetDownloadLimit() const;
    SuspendControl& GetSuspendControl() { return suspend_; }

    // ---- SuspendHost (core lock held)
    void ForEachTransfer(const std::function<void(SuspendTransfer&)>& fn) override;
    void NotifySyncPaused() override;
    void NotifySyncResumed() override;
    void UnloadAllTorrents() override;
    // Every registered cluster that still exists: a timed stop's expiry
    // starts them again as a call to Start does.
    void StopClusterCommunication() override;
    void StartClusterCommunication() override;
    void ResetIdle() override;
    int GetConnectionType() override { return NetworkState::Instance()->GetConnectionType(); }
    std::string GetNetworkName() override { return NetworkState::Instance()->GetNetworkName(); }
    // max_ul_rate and max_dl_rate.
    int32_t GetCurrentUploadLimit() override;
    int32_t GetCurrentDownloadLimit() override;

    // ---- Per-second tick
    // The core's totals of the last tick.
    struct Totals {
        TransferStats transfers;
        // The core state's priority-peer and lock-server checks read them.
        TransferPeerCounts peers;
        uint64_t globalDownloadRate = 0;
        uint64_t globalUploadRate = 0;
        uint64_t netTotalUp = 0;
        uint64_t netTotalDown = 0;
        // Loaded folders and jobs with something to send or receive: the
        // web UI's statuses show the network rates only while there is one.
        uint32_t transfersNotInSync = 0;
    };
    void ScheduleInitialScans();
    // A folder whose controller became ready starts the scan it owes at once
    // instead of waiting for the next tick.
    void OnTransferFilesControllerLoaded(BaseTransfer* transfer) override;
    void StartScansParallel();
    void StartScansSequential();
    void CollectStatistics();
    void ResetStatistics();
    // The global job monitor's stuck jobs, when they changed, to the core state.
    void PublishJobActivity();
    void ReapDeadControllers();
    // The API and UI threads read the totals without the core lock.
    Totals GetTotals() const {
        std::lock_guard<std::mutex> hold(totalsMutex_);
        return totals_;
    }
    TransferPeerCounts GetPeerTotals() const override { return GetTotals().peers; }
    bool IsActive() const { return active_.load(std::memory_order_relaxed); }
    int64_t GetIdleSeconds() const { return idleSeconds_; }
    // A network change is running (set here or a reload task active):
    // transfers are not ticked.
    void SetNetworkChangeRunning(bool on) { networkChangeRunning_ = on; }
    size_t GetDeadControllerCount() const { return deadControllers_.size(); }

    // ---- Transfer registry (message thread or core lock)
    // The object of a new folder of the type: a SyncFolder for type 0; null
    // for a type without objects in this build.
    BaseTransfer* CreateFolderObject(uint32_t folderType);
    BaseTransfer* AddTransfer(AddTransferParams& params, ErrorInfo& error, const BencodedDict* settings,
                              std::shared_ptr<ErrorInfo>* failureNotice);
    ErrorInfo ValidateFolderDescription(AddTransferParams& params, bool normalize);
    void NormalizeFolderPath(AddTransferParams& params);
    ErrorInfo CheckFolderConflicts(const BaseTransfer* excluded, AddTransferParams& params) override;
    ErrorInfo PrepareFolderSecret(BaseTransfer* folder, AddTransferParams& params);
    // Takes the core lock.
    ErrorInfo RegisterNewFolder(BaseTransfer* folder, AddTransferParams& params);
    bool RegisterTransfer(BaseTransfer* transfer);
    void AddLoadedFolder(BaseTransfer* folder);
    void AddLoadedJob(BaseTransfer* job);
    std::shared_ptr<PendingTransferEvents> JoinNewJobsEntriesEvents();
    // A new job of the kind (0 master ... 3 script only) with the key on the
    // directory (empty for a master job), its settings from overrides (with
    // "cluster_info" as its cluster); refused with the error for a directory
    // that overlaps a folder's on-demand volume, a kind without a maker or a
    // job whose folder state reports an error (that job is deleted again).
    // Listed in the transfer and job lists on success. Core lock.
    BaseTransfer* AddTransferJob(int kind, std::shared_ptr<FolderKey> key, const std::string& directory,
                                 ErrorInfo& error, const BencodedDict& overrides);
    bool DeactivateTransfer(BaseTransfer* transfer, bool flag);
    // Every transfer made and not kept goes this way, listed or not. A
    // network thread hands a stream to the transfer its cluster lists for
    // the stream's folder: the transfer leaves that list, under the
    // cluster's lock, before it is destroyed.
    static void DeleteTransfer(BaseTransfer* transfer);
    void PruneExpiredJobs();
    BaseTransfer* GetTransferById(uint64_t key) const override;
    BaseTransfer* GetTransferByJobId(uint64_t id) const override;
    BaseTransfer* GetTransferByJobRunId(uint64_t id) const;
    BaseTransfer* GetTransferByShareID(const ByteVector& shareId) const override;
    BaseTransfer* FindFolderBySecretId(const ByteVector& shareId) const;
    BaseTransfer* FindFolderByPath(const std::string& path) const override;
    BaseTransfer* FindFolderByAnyPath(const std::string& path) const;
    BaseTransfer* FindTransferByKey(uint64_t key, size_t* index) const;
    // Mode 0 the folder itself, 1 also a folder holding permitted ones, 2 a
    // folder to be created. The check runs on the canonical path (links and
    // ".." resolved as far as the path exists).
    bool ResolveFolderPath(const std::string& path, int mode, std::string* resolved) const override;
    const std::vector<BaseTransfer*>& GetTransfers() const override { return transfers_; }
    const std::vector<BaseTransfer*>& GetFolders() const override { return folders_; }
    const std::vector<BaseTransfer*>& GetJobs() const override { return jobs_; }

    // ---- Housekeeping
    void ForceSaveState(const std::string& reason, bool async) override;
    // Paths of the folders whose removal completed.
    std::vector<std::string> RemoveFolder(BaseTransfer* folder, bool flag);
    bool RemoveTransfer(BaseTransfer* transfer, bool flag);
    bool RemoveTransferByKey(uint64_t key, bool flag);
    void RetireFilesController(std::shared_ptr<SyncFilesController> controller) override;
    int32_t GetNetDefaultTimeout() const override;
    // The global job monitor; null until start-up or the state load creates it.
    const std::shared_ptr<JobActivityMonitor>& GetJobActivityMonitor() const { return jobActivity_; }

    // ---- JobCoreServices (any thread)
    // The catch-all activity and the global monitor for a job queued without
    // a live activity of its own.
    void SetDefaultJobActivity(Worker::Job& job) override;
    void RunInMessageThread(std::function<void()> task) override;
    // Asked by the trash before it touches the disk.
    bool HoldsCoreLock() const override;

    // ---- Setting reactions
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;
    void OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                               const std::string& newValue) override;
    bool IsRestartRequired() const { return !restartRequired_.empty(); }
    // Names of the settings changed since start that need a restart.
    std::vector<std::string> GetRestartRequiredSettings() const;
    // "restartRequired" as the local API and the management status report it.
    void WriteRestartRequired(BencodedDict& out) const;
    static void SetDebugLogging(bool on);
    static bool IsDebugLogging();

    // ---- Agent tags (message thread or core lock)
    const AgentTags& GetAgentTags() const override { return *agentTags_; }
    // Replaces the tags when they differ (stored state, console policy);
    // listeners hear of it when notify is set.
    void SetAgentTags(const AgentTags& tags, bool notify);
    // Merges the tags in when they differ (local API) and tells the listeners.
    void SetAgentTags(AgentTags&& tags);

    // ---- Event ids
    uint64_t GetNextEventID();
    void VerifyMaxEventID(uint64_t id);

    // ---- Rules, pure
    // Soft open-file limit after raising: max(soft, min(hard, 8192)).
    static uint64_t ComputeFileSoftLimit(uint64_t soft, uint64_t hard);
    // Raises the open-file limit and logs it; the limit now in force.
    static int32_t RaiseFileLimit();
    // The soft open-file limit read when the program started (1,024 when it
    // could not be read).
    static int32_t GetStartupFileLimit();
    // Disk cache bytes for diskio_cache_limit (MiB) and the memory size.
    static uint64_t ComputeDiskCacheSize(uint64_t limitMiB, uint64_t physicalMemory);
    // Bytes per second for net.speed_hard_limit_kbps.
    static uint32_t HardRateLimitFromKbps(int32_t kbps);

    // ---- SyncConfigCore
    bool SetDirectoryRoot(const std::string& path) override;
    void SetDirectoryRootPolicy(int32_t policy) override;
    void SetDirectoryWhitelist(const std::vector<std::string>& dirs) override;
    void SetSettingsLayer(std::shared_ptr<TransferSettings> layer) override;
    // Under the core lock; listeners hear of a change.
    void SetDeviceName(const std::string& name) override;
    void LockCore() override;
    void UnlockCore() override;
    size_t GetFolderCount() const override;
    SyncConfigFolder* GetFolder(size_t index) override;
    void RemoveFolder(SyncConfigFolder* folder) override;
    int64_t AddFolder(const std::string& dir, const Secrets::String& secret, bool selective, bool force,
                      std::string* errorText) override;

    // ---- CoreStateHost
    std::string GetDeviceName() override;
    void RestoreDeviceName(const std::string& name) override;
    std::string GetVolumeId() override { return volumeId_; }
    int64_t GetNextEventId() override;
    void SetNextEventId(int64_t next) override;
    bool IsUserPaused() override;
    void RestoreUserPause() override;
    TransferSettings* GetCoreSettings() override;
    bool IsShutdownStarted() override { return shuttingDown_.load(std::memory_order_acquire); }
    bool HasUserInterface() override;
    void NotifyFolderLoadStarted() override;
    void NotifyConfigLoaded() override;
    void OnStateLoadFinished() override { MarkStarted(true); }
    // From the global settings, when start-up has not created it yet.
    void CreateJobActivityMonitor() override;
    void OnSettingsFileResult(const char* fileName, bool succeeded) override;
    // The folders of the registry and the records kept for later kinds.
    CoreTransferStore& GetTransferStore() override;
    // On, inside or around a loaded folder's mounted volume.
    bool HasVolumeConflict(const std::string& path) override;

    // ---- Network start and change (core thread; forwarded to the network change)
    void ScheduleNetworkChange(NetworkState::ConnectionType type) override;
    bool ChangeNetwork(NetworkState::ConnectionType type);
    // Rebinds the listening sockets on the core thread and waits for it.
    void StartNetwork(NetworkState::ConnectionType type);
    void OnBindFailed(const SockAddr& address, const std::string& name, int error, const std::string& errorText);
    void UpdateBindPortError();

    // ---- Shutdown ----
    // Any thread: logs the reason and posts a ShutdownMessage; false when the
    // message thread takes no more messages.
    static bool PostShutdown(int32_t code, const std::string& reason, bool restart);
    // The staged shutdown, run by the thread that ends the program (never the
    // message thread) before the object is deleted: listeners told, the
    // "shutdown" coroutine run on the message thread, the thread stopped.
    // Safe to call again; later calls do nothing.
    void Shutdown();
    // Message thread: final save, then the lists are emptied.
    void DoShutdown();
    // After Shutdown: the final save of the state file failed.
    bool StateSaveFailedAtShutdown() const { return stateSaveFailed_; }
    // Message thread: every transfer's traffic and jobs stopped.
    void StopTransfersForShutdown();
    // Message thread: calls done once no on-demand volume object is alive,
    // checking once per loop cycle.
    static void WaitForFuseRequestsDone(std::function<void()> done);
    bool IsNetworkChangeRunning() const {
        return networkChangeRunning_ || (networkChange_ && networkChange_->IsReloadActive());
    }
    bool shutdownDone_ = false;
    bool stateSaveFailed_ = false;
    // ---- end Shutdown ----

    // ---- Scripts (core thread): the launcher lives from start-up to the
    // teardown; a job handed in without it is dropped.
    void LaunchScript(std::unique_ptr<class ExecuteScriptJob> job);
    // Null before the start and after the teardown.
    const std::shared_ptr<class ScriptLauncher>& GetScriptLauncher() const { return scriptLauncher_; }

private:
    void CreateScriptLauncher();
    std::shared_ptr<class ScriptLauncher> scriptLauncher_;
    // ---- end Scripts ----

private:
    SyncManager();

    // ---- CoreServices
    void AddTransferListener(const CoreListener& entry) override;
    void RemoveTransferListener(SyncCoreListener* listener) override;

    void InstallCrashHandler();
    void CreatePools();
    // Under the core lock, before the state loads: the client takes "JQV".
    void CreateConsoleClient();
    // With the core, from the installed maker; attached to "speed_schedule".
    void CreateBandwidthSchedule();
    void CreateDiskCache();
    // Made with the core and attached to the state file's "archive_controller".
    void CreateArchiveCleanup();
    // Stops the global file index and lets it go; its queued jobs hold it
    // until they are gone.
    void ReleaseGlobalFileStorage();
    // Logs the outcome; false when an algorithm gave a wrong answer.
    bool RunSelfTests();
    // enable_core_dump: 0 no core files, 1 up to the hard limit, 2 the limits
    // found at the first application.
    void ApplyCoreDumpMode(int32_t mode, bool hasOld);
    void TrackRestart(const TransferSettings::BaseVal& now, const TransferSettings::BaseVal* old);
    // The network change with its host over this object.
    void CreateNetworkChange();
    // Under the core lock: the change's tasks leave the core thread's lists.
    void DestroyNetworkChange();
    // The network session stops once the loop has ended, unless the
    // shutdown has stopped it already.
    void StopTorrentSession();
    // Every loaded transfer re-evaluates its tag conditions.
    void ReevaluateTagsConditions();

    std::shared_ptr<SyncConfig> config_;
    std::string deviceName_;
    // Settings whose change needs a restart, with the value in effect before.
    std::map<std::string, std::unique_ptr<TransferSettings::BaseVal>> restartRequired_;
    SuspendState stopState_;
    SuspendState pauseState_;
    std::atomic<bool> stopSourceActive_{false};
    std::atomic<bool> shuttingDown_{false};
    std::string volumeId_;
    PosixThread messageThread_;
    std::string directoryRoot_;
    int32_t directoryRootPolicy_ = 0;
    std::vector<std::string> directoryWhitelist_;
    std::unique_ptr<DiskIOCache> diskCache_;
    std::shared_ptr<RunContext> runContext_;
    // The registry of every loaded torrent; installed as the core's.
    std::unique_ptr<TorrentController> torrents_;
    std::shared_ptr<EntryController> entryController_;
    std::unique_ptr<CoreState> coreState_;
    // Made at start-up, without a transfer: folders outside a cluster share
    // its empty cluster.
    std::unique_ptr<Scaleout::ClusterTransferT<BaseTransfer>> startupCluster_;
    // The host outlives the change built on it.
    std::unique_ptr<NetworkChangeHost> networkHost_;
    std::unique_ptr<NetworkChange> networkChange_;
    rlimit savedCoreLimits_{};
    bool coreLimitsSaved_ = false;
    std::shared_ptr<DiskIO> diskIo_;
    // Created after the disk pool, whose service threads run its jobs.
    std::shared_ptr<GlobalFileStorage> globalFileStorage_;
    std::shared_ptr<DiskLoadController> diskLoad_;
    // Constructed with the core; the indexers share its budget.
    std::unique_ptr<IndexingBufferPool> indexingBuffers_;
    std::shared_ptr<WorkerPool> workerPool_;
    // The events-log archive bookkeeping; the management client drives it.
    std::shared_ptr<TransferEventsArchiveController> eventsArchive_;
    // The management client: made at start when the configuration names a
    // console; the "JQV" section of the state file.
    std::shared_ptr<ConsoleClient> consoleClient_;
    std::atomic<uint64_t> ignoredPacketBytes_{0};
    bool settingsListening_ = false;
    // Before the state file, which loads and writes through it.
    std::unique_ptr<class CoreFolderStore> folderStore_;
    // The weekly rate limits: made with the core when a maker is installed,
    // the "speed_schedule" section of the state file.
    std::unique_ptr<BandwidthSchedule> bandwidthSchedule_;
    std::unique_ptr<CoreStateFile> stateFile_;
    // Gone before the disk pools it runs on.
    std::shared_ptr<ArchiveCleanupController> archiveCleanup_;
    // The agent's tags and their "tags" key in the state file.
    std::unique_ptr<AgentTags> agentTags_;
    std::unique_ptr<AgentTagsStateSection> agentTagsSection_;
    SuspendControl suspend_{pauseState_, stopState_, *this};

    mutable std::mutex totalsMutex_;
    Totals totals_;
    std::atomic<bool> active_{false};
    int64_t idleSeconds_ = 0;
    int64_t lastIdleCheck_ = 0;
    bool networkChangeRunning_ = false;
    std::vector<std::shared_ptr<SyncFilesController>> deadControllers_;
    int64_t lastReaperSecond_ = 0;

    std::vector<BaseTransfer*> transfers_;
    std::vector<BaseTransfer*> folders_;
    std::vector<BaseTransfer*> jobs_;
    std::weak_ptr<PendingTransferEvents> pendingEvents_;
    std::shared_ptr<JobActivityMonitor> jobActivity_;
    // Profiler: the thread that writes the samples while profiling is on.
    PosixThread profilerThread_;

    // ---- System resources monitor: made by Init once the disk pools exist,
    // destroyed by Shutdown before they stop.
    std::shared_ptr<class SystemResources> systemResources_;

public:
    // Null before Init and after Shutdown. Core thread or core lock.
    SystemResources* GetSystemResources() const override { return systemResources_.get(); }

    // ---- Tree walks the console started; the tick drops finished ones.
    TreeScanTaskList& GetTreeScanTasks() { return *treeScanTasks_; }

private:
    std::unique_ptr<class TreeScanTaskList> treeScanTasks_;
    // Gives freed heap pages back after bursts; ticked once a second.
    std::unique_ptr<HeapTrimmer> heapTrimmer_;

public:
    // ---- Session statistics: built with the core, started with its state,
    // sampled by its tick, destroyed with it (after the event history).
    SessionStatController* GetSessionStats() override { return sessionStats_.get(); }

private:
    void CreateSessionStats();
    std::unique_ptr<class SessionStatHost> sessionStatHost_;
    std::unique_ptr<class SessionStatController> sessionStats_;

    // ---- Folder scanners: one holder for the process, made at start-up,
    // ticked every second, told of delay setting changes.
public:
    const std::shared_ptr<class SyncFolderScannerHolder>& GetScannerHolder() const { return scannerHolder_; }

private:
    std::shared_ptr<class SyncFolderScannerHolder> scannerHolder_;

    // ---- Asynchronous core listeners and the event history on them
public:
    // Null before Init and after the destruction.
    class AsyncCoreListeners* GetAsyncListeners() const { return asyncListeners_.get(); }
    class SyncLogController* GetEventHistory() const { return eventHistory_.get(); }
    // The one history reporter; null when no maker is installed.
    class HistoryReporter* GetHistoryReporter() const { return historyReporter_.get(); }

private:
    // Declared last: destroyed first, the history and the reporter before
    // the hub they leave.
    std::unique_ptr<class AsyncCoreListeners> asyncListeners_;
    std::unique_ptr<class SyncLogController> eventHistory_;
    std::shared_ptr<class HistoryReporter> historyReporter_;
};

// The history reporter lives in a layer above the core: the program hands in
// its maker at start, and the core makes the reporter right after its
// asynchronous listener hub.
using HistoryReporterMaker = std::function<std::shared_ptr<class HistoryReporter>(class AsyncCoreListeners&)>;
void SetHistoryReporterMaker(HistoryReporterMaker maker);
