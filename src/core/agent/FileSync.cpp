#include "core/agent/FileSync.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <ctime>
#include <utility>

#include "core/state/AgentTagsStateSection.h"
#include "core/state/links/CloudStorageLink.h"
#include "core/base/CoreHooks.h"
#include "core/agent/CoreNetPipes.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/CoreTorrentHost.h"
#include "core/services/CoreEntrySource.h"
#include "core/agent/CoreFolderStore.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/SyncFolder.h"
#include "core/services/EntryController.h"
#include "query/agent-tags/AgentTags.h"
#include "core/patterns/FATExposePatterns.h"
#include "errors/ErrorInfo.h"
#include "core/base/RunContext.h"
#include "errors/SyncErrors.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/base/SyncMessageThread.h"
#include "core/agent/ApplySettings.h"
#include "core/status/NetRateWarning.h"
#include "crypto/AppSecrets.h"
#include "core/state/SessionStatController.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/IndexingBufferPool.h"
#include "fs/Profiler.h"
#include "fs/WorkerPool.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/time/CoreClock.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/memory/HeapTrimmer.h"
#include "net/SyncPacket.h"
#include "util/net/SockAddr.h"
#include "util/process/UnexpectedErrors.h"
#include "core/state/Upgrade.h"
// The hub and the event history, destroyed with the core.
#include "events/AsyncCoreListeners.h"
#include "core/files/folder/TreeScanTask.h"
#include "torrent/TorrentController.h"
#include "core/agent/TorrentSession.h"
#include "history/SyncLogController.h"

namespace {

std::atomic<bool> g_inFatalSignal{false};

// Async-signal context: only best-effort calls that never wait on a lock.
void OnFatalSignal(int signal) {
    // A fault inside the flush or the wipe must not run them again.
    if (g_inFatalSignal.exchange(true)) {
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    FlushLogBuffers();
    AppSecrets::WipeAll();
    // SA_RESETHAND restored the default action; the signal is blocked while
    // the handler runs and ends the process once it returns.
    raise(signal);
}

}  // namespace

SyncManager* SyncManager::syncManager = nullptr;

void SyncManager::Create() {
    if (syncManager != nullptr) AssertFailed(QS_ASSERT_SOURCE("core/FileSync"), 1877, kAssertCode);
    SyncManager* created = new SyncManager();
    // A running message thread reads the pointer in its tick under the lock.
    CoreLockGuard lock;
    syncManager = created;
    Install(created);
}

void SyncManager::Destroy() {
    if (syncManager == nullptr) return;
    // Before the object goes: other threads ask IsStarted meanwhile.
    MarkStarted(false);
    delete syncManager;
    syncManager = nullptr;
    Install(nullptr);
    CoreListenerList& list = GetCoreListenerList();
    CoreLockGuard lock;
    list.Clear();
}

SyncManager::SyncManager()
    : runContext_(std::make_shared<RunContext>()),
      torrents_(std::make_unique<TorrentController>(runContext_->settings)),
      entryController_(std::make_shared<EntryController>()),
      coreState_(std::make_unique<CoreState>()),
      indexingBuffers_(std::make_unique<IndexingBufferPool>([] {
          SettingsLockGuard lock(GetSettingsLock());
          return static_cast<int64_t>(g_coreSettings.hashing_memory_limit);
      })) {
    torrents_->InstallAsCore();
    // The entry browser reads this core's transfers.
    entryController_->SetSource(std::make_shared<CoreEntrySource>(*this));
    CreateNetworkChange();
    folderStore_ = std::make_unique<CoreFolderStore>(*this);
    stateFile_ = std::make_unique<CoreStateFile>(*this);
    // The cloud registry: before the state is read, which fills it.
    if (CloudStorageLink* cloud = GetCloudStorageLink()) {
        cloud->Init(runContext_);
        stateFile_->AttachSection("cloud", cloud);
    }
    CreateArchiveCleanup();
    agentTags_ = std::make_unique<AgentTags>();
    agentTagsSection_ = std::make_unique<AgentTagsStateSection>(*this);
    stateFile_->AttachSection("tags", agentTagsSection_.get());
    CreateBandwidthSchedule();
    // Session statistics: built here, started once the state is read.
    CreateSessionStats();
    treeScanTasks_ = std::make_unique<TreeScanTaskList>();
    heapTrimmer_ = std::make_unique<HeapTrimmer>();
    AddListener(CoreListener{this, "SyncManager"});
    if (setlocale(LC_ALL, "en_US.UTF-8") == nullptr) setlocale(LC_ALL, "C.UTF-8");
    InstallCrashHandler();
    // Global setting changes reach the core listeners and the network
    // session's tuning record; a change of the listening address is judged
    // against the session's last binding.
    ApplySettingsHooks hooks;
    hooks.setPortMapping = [](bool enabled, bool tcpOnly, uint32_t stateWord) {
        TorrentSession::RefreshSettings(enabled, tcpOnly, stateWord);
    };
    hooks.getSessionListenAddress = [](SockAddr* address) { return TorrentSession::GetListenAddress(address); };
    hooks.settingValueChanged = [](const std::string& name, const std::string& oldValue,
                                   const std::string& newValue) {
        CoreLockGuard lock;
        ForEachCoreListener(
            [&](SyncCoreListener* listener) { listener->OnSettingValueChanged(name, oldValue, newValue); });
    };
    SetApplySettingsHooks(std::move(hooks));
    SetJobCoreServices(this);
    // The bandwidth globals' too-low warning goes to this core's error list.
    InstallRateWarningSink(*coreState_);
    // Network pipes: the core message thread and the network default time-out.
    InstallCoreNetPipes();
}

SyncManager::~SyncManager() {
    // No report may reach the loop once it is gone.
    if (networkChange_) networkChange_->StopMonitor();
    // The loop may call back into this object until it has ended.
    if (SyncMessageThread::Exists()) SyncMessageThread::Get().Stop(messageThread_);
    // Folder scanners: their notifier threads end with the loop.
    runContext_->scannerHolder.reset();
    scannerHolder_.reset();
    UnexpectedErrors::StopWatcher();
    if (consoleClient_) {
        consoleClient_->Shutdown();
        stateFile_->AttachSection("JQV", nullptr);
        consoleClient_.reset();
    }
    StopTorrentSession();
    if (GetCloudStorageLink() != nullptr) stateFile_->AttachSection("cloud", nullptr);
    DestroyNetworkChange();
    // The bandwidth globals' too-low warning.
    RemoveRateWarningSink();
    SetApplySettingsHooks(ApplySettingsHooks{});
    if (settingsListening_ && runContext_->settings) runContext_->settings->RemoveListener(this);
    if (config_) RemoveListener(config_.get());
    RemoveListener(this);
    if (eventsArchive_) Upgrade::SetArchivedLogsHandler(nullptr);
    ReleaseGlobalFileStorage();
    // The stopped loop still holds the run context: the "dns" thread ends here.
    runContext_->dnsResolver.reset();
    if (workerPool_) workerPool_->Stop();
    if (diskIo_) diskIo_->StopServiceThreads();
    CoreTorrentHost::Remove();
    if (GetJobCoreServices() == this) SetJobCoreServices(nullptr);
    // Profiler: a start that never reached the shutdown still ends its thread.
    if (profilerThread_.IsRunning()) Profiler::Get()->Stop(profilerThread_);
    // Network pipes: new pools no longer read this object's settings.
    RemoveCoreNetPipes();
}

void SyncManager::StopTorrentSession() {
    // Without the loop this thread runs its pending work between the steps.
    // No core lock around the steps: the pools they wait for may need it.
    CoTask::LazyTask stop = TorrentSession::Stop(CoUtil::Scheduler::GetDefault());
    while (stop.ResumeInnermost()) {
        if (SyncMessageThread::Exists()) SyncMessageThread::Get().ProcessPending();
    }
}

void SyncManager::InstallCrashHandler() {
    struct sigaction action {};
    action.sa_handler = &OnFatalSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) sigaction(signal, &action, nullptr);
}

void SyncManager::SetConfig(std::shared_ptr<SyncConfig> config) {
    CoreLockGuard lock;
    if (config_) RemoveListener(config_.get());
    config_ = std::move(config);
    if (config_) AddListener(CoreListener{config_.get(), "SyncConfig"});
}

// ---- State file

bool SyncManager::ReadStateFile() { return stateFile_->ReadStateFile(); }

void SyncManager::LoadState() { stateFile_->LoadState(); }

bool SyncManager::SaveState() { return stateFile_->SaveState(); }

// ---- Packets

bool SyncManager::OnPacketReceived(const SockAddr& source, const SockAddr& local, uint64_t socketId, const void* bytes,
                                   size_t length) {
    if (stopSourceActive_.load(std::memory_order_acquire) || shuttingDown_.load(std::memory_order_acquire))
        return false;
    if (SyncPacket::IsSyncPacket(bytes, length) != 1) {
        ignoredPacketBytes_.fetch_add(length, std::memory_order_relaxed);
        return false;
    }
    PacketSender sender;
    sender.address = source;
    sender.local = local;
    sender.socketId = socketId;
    return SyncMessageThread::Get().AddMessage(new SyncProcessPacketThreadMessage(bytes, length, sender));
}

void SyncManager::ProcessPacket(const ByteVector& packet, const PacketSender& sender) {
    BencodedDict body;
    if (!SyncPacket::ParseBody(packet.data(), packet.size(), body)) return;
    const int kind = SyncPacket::GetKind(packet.data(), packet.size());
    SyncDiscovery::DispatchPacket(body, SyncPacketMeta(sender.address, sender.local, uint32_t(kind), 0));
}

void SyncManager::NoteStopStateChanged() {
    stopSourceActive_.store(!stopState_.Empty(), std::memory_order_release);
}

// ---- Suspend states

void SyncManager::Pause(SuspendState::Source source, int seconds) { suspend_.Pause(source, seconds); }

void SyncManager::Resume(SuspendState::Source source) { suspend_.Resume(source); }

void SyncManager::Stop(SuspendState::Source source, int seconds) {
    CoreLockGuard lock;
    suspend_.Stop(source, seconds);
    NoteStopStateChanged();
}

void SyncManager::Start(SuspendState::Source source) {
    CoreLockGuard lock;
    suspend_.Start(source);
    NoteStopStateChanged();
}

void SyncManager::StopClusterCommunication() {
    Scaleout::ClusterTransferT<BaseTransfer>::ForAll([](const auto& weak) {
        if (const auto cluster = weak.lock()) cluster->StopClusterCommunication();
    });
}

// The suspend control calls it once no source holds the stop, before the
// transfers start.
void SyncManager::StartClusterCommunication() {
    Scaleout::ClusterTransferT<BaseTransfer>::ForAll([](const auto& weak) {
        if (const auto cluster = weak.lock()) cluster->StartClusterCommunication();
    });
}

void SyncManager::SetUploadsOff(bool off) { suspend_.SetUploadsOff(off); }

void SyncManager::SetDownloadsOff(bool off) { suspend_.SetDownloadsOff(off); }

int32_t SyncManager::GetUploadLimit() const {
    CoreLockGuard lock;
    return suspend_.GetUploadLimit();
}

int32_t SyncManager::GetDownloadLimit() const {
    CoreLockGuard lock;
    return suspend_.GetDownloadLimit();
}

void SyncManager::ForEachTransfer(const std::function<void(SuspendTransfer&)>& fn) {
    // A copy: a stopped transfer may leave the list during the walk.
    const std::vector<BaseTransfer*> transfers = transfers_;
    for (BaseTransfer* transfer : transfers)
        if (std::find(transfers_.begin(), transfers_.end(), transfer) != transfers_.end()) fn(*transfer);
}

void SyncManager::NotifySyncPaused() {
    ForEachCoreListener([](SyncCoreListener* listener) { listener->OnSyncPaused(); });
}

void SyncManager::NotifySyncResumed() {
    ForEachCoreListener([](SyncCoreListener* listener) { listener->OnSyncResumed(); });
}

void SyncManager::ResetIdle() {
    idleSeconds_ = 0;
    lastIdleCheck_ = 0;
}

// ---- Small queries and steps

int32_t SyncManager::GetDiskIoQueueId() const { return SyncMessageThread::Get().GetDiskIoQueueId(); }

void SyncManager::StopWorkerPool() {
    if (workerPool_) workerPool_->Stop();
}

// ---- SyncConfigCore

bool SyncManager::SetDirectoryRoot(const std::string& path) {
    if (!path.empty() && !LocalFS::IsPathAccessible(path.c_str())) return false;
    if (!path.empty()) LogPrint(LOG_GENERAL, "Directory root is \"%s\"", path.c_str());
    directoryRoot_ = path;
    return true;
}

void SyncManager::SetDirectoryRootPolicy(int32_t policy) { directoryRootPolicy_ = policy; }

void SyncManager::SetDirectoryWhitelist(const std::vector<std::string>& dirs) { directoryWhitelist_ = dirs; }

void SyncManager::SetSettingsLayer(std::shared_ptr<TransferSettings> layer) {
    // The FAT bridge reads its patterns and interval from the agent-wide layer.
    InstallFATExposeSource(layer);
    runContext_->settings = std::move(layer);
}

void SyncManager::SetDeviceName(const std::string& name) {
    CoreLockGuard lock;
    std::string previous = std::exchange(deviceName_, name);
    if (previous == name) return;
    stateFile_->RequestStateSave();
    ForEachCoreListener([&](SyncCoreListener* listener) { listener->OnDeviceNameChanged(previous, name); });
}

void SyncManager::LockCore() { CoreLock::Acquire(); }

void SyncManager::UnlockCore() { CoreLock::Release(); }

// The configuration sees the synchronised folders; other transfers of the
// folder list answer null.
size_t SyncManager::GetFolderCount() const { return folders_.size(); }

SyncConfigFolder* SyncManager::GetFolder(size_t index) {
    return index < folders_.size() ? folders_[index]->AsSyncFolder() : nullptr;
}

void SyncManager::RemoveFolder(SyncConfigFolder* folder) {
    if (folder == nullptr) return;
    for (BaseTransfer* transfer : folders_) {
        if (transfer->AsSyncFolder() != folder) continue;
        RemoveTransfer(transfer, false);
        return;
    }
}

int64_t SyncManager::AddFolder(const std::string& dir, const Secrets::String& secret, bool selective, bool force,
                               std::string* errorText) {
    AddTransferParams params;
    params.path = dir;
    params.secret = secret;
    params.selectiveSync = selective;
    params.force = force;
    ErrorInfo error;
    if (AddTransfer(params, error, nullptr, nullptr) != nullptr) return SE_NO_ERROR;
    if (errorText != nullptr) *errorText = error.message.empty() ? error.GetText() : error.message;
    return error.code != SE_NO_ERROR ? error.code : SE_UNKNOWN_ERROR;
}

// ---- CoreStateHost

std::string SyncManager::GetDeviceName() { return deviceName_; }

void SyncManager::RestoreDeviceName(const std::string& name) { deviceName_ = name; }

int64_t SyncManager::GetNextEventId() { return static_cast<int64_t>(CoreEventIds().GetState()); }

void SyncManager::SetNextEventId(int64_t next) {
    const int64_t wall = CoreWallNow.load(std::memory_order_relaxed);
    CoreEventIds().RestoreAtStart(static_cast<uint64_t>(next), wall > 0 ? wall : int64_t(::time(nullptr)));
}

bool SyncManager::IsUserPaused() { return pauseState_.Has(SuspendState::kUserPause); }

void SyncManager::RestoreUserPause() { pauseState_.Add(SuspendState::kUserPause, 0); }

TransferSettings* SyncManager::GetCoreSettings() { return runContext_->settings.get(); }

CoreTransferStore& SyncManager::GetTransferStore() { return *folderStore_; }

bool SyncManager::HasUserInterface() { return config_ && config_->use_gui; }

void SyncManager::NotifyFolderLoadStarted() {
    ForEachCoreListener([](SyncCoreListener* listener) { listener->OnFolderLoadStarted(); });
}

void SyncManager::NotifyConfigLoaded() {
    ForEachCoreListener([](SyncCoreListener* listener) { listener->OnConfigLoaded(); });
}

void SyncManager::OnSettingsFileResult(const char* fileName, bool succeeded) {
    coreState_->OnSettingsFileResult(fileName, succeeded);
}
