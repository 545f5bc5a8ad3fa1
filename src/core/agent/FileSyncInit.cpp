// Start-up of the core object and the rules it applies on the way.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/state/links/CloudStorageLink.h"
#include "core/base/CoreLock.h"
#include "core/agent/CoreTorrentHost.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "core/services/GlobalFileStorage.h"
#include "core/base/RunContext.h"
#include "core/base/SelfTest.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/services/SystemResources.h"
#include "core/state/config/SyncConfig.h"
#include "core/services/TransferEventsArchive.h"
#include "core/state/Upgrade.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/DiskLoadController.h"
#include "fs/Profiler.h"
#include "fs/SyncTypes.h"
#include "fs/WorkerPool.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/SqliteDb.h"
#include "logging/Log.h"
#include "net/Network.h"
#include "net/http/HttpServer.h"
#include "net/http/WebUiConfig.h"
#include "net/util/DnsResolver.h"
#include "core/agent/TorrentSession.h"
#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"
#include "util/SyncPlatformApi.h"
#include "util/time/MonotonicClock.h"
#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"
#include "util/process/UnexpectedErrors.h"
// Asynchronous core listeners and the event history.
#include "events/AsyncCoreListeners.h"
#include "history/SyncLogController.h"
// Interface bindings and the reachability watcher.
#include "core/agent/InterfaceBindingsSettings.h"
#include "core/discovery/NetworkState.h"

namespace {

HistoryReporterMaker& HistoryReporterMakerSlot() {
    static HistoryReporterMaker maker;
    return maker;
}

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kKiB = 1024;
// The disk cache follows a fifth of the memory, but not below this.
constexpr uint64_t kMinDiskCacheBytes = 50 * kMiB;
constexpr int32_t kDefaultFileLimit = 1024;

int32_t ReadStartupFileLimit() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/FileSync"), 1419, kAssertCode);
        return kDefaultFileLimit;
    }
    return static_cast<int32_t>(std::min<rlim_t>(limits.rlim_cur, INT32_MAX));
}

// Read while the program's static data is initialised.
const int32_t g_startupFileLimit = ReadStartupFileLimit();

// One line at start: where the web UI listens, or why it does not; the
// configuration's reasons are otherwise silent.
void LogWebUiPlace(const SyncConfig* config, const TransferSettings& settings) {
    bool enabled = false;
    {
        SettingsLockGuard lock(GetSettingsLock());
        enabled = g_webUiSettings.webui_enable != 0;
    }
    const WebUiServerConfig& web = GetWebUiServerConfig();
    if (!enabled) {
        const char* why = config != nullptr && !config->shared_folders.empty()
                              ? "the configuration lists \"shared_folders\""
                              : "the configuration has no \"webui\" section with \"listen\"";
        LogPrintAlways("Web UI is off: %s", why);
        return;
    }
    const HttpServer::Server& server = HttpServer::Server::Instance();
    const bool api = settings.Get<bool>(tsid::client_api_enabled);
    if (!server.IsListening()) {
        const std::string wanted = api ? StrFormat("127.0.0.1:%d", settings.Get<int>(tsid::client_api_port)) : web.listen;
        LogPrintAlways("Web UI is off: nothing listens on %s (see the HTTPSERV line)", wanted.c_str());
        return;
    }
    const SockAddr address = server.ListenAddress();
    LogPrintAlways("Web UI listens on %s://%A/gui/%s", web.forceHttps ? "https" : "http", &address,
                   api ? " (the local API's port: with the API on, both answer there)" : "");
}

}  // namespace

uint64_t SyncManager::ComputeFileSoftLimit(uint64_t soft, uint64_t hard) { return RaisedOpenFileLimit(soft, hard); }

int32_t SyncManager::GetStartupFileLimit() { return g_startupFileLimit; }

int32_t SyncManager::RaiseFileLimit() {
    const int32_t limit = RaiseOpenFileLimit();
    if (limit >= 0) {
        LogPrint(LOG_GENERAL, "File limit: %d", limit);
        return limit;
    }
    LogPrint(LOG_GENERAL, "failed to raise file limit, using default %d", g_startupFileLimit);
    return g_startupFileLimit;
}

uint64_t SyncManager::ComputeDiskCacheSize(uint64_t limitMiB, uint64_t physicalMemory) {
    const uint64_t limit = limitMiB * kMiB;
    const uint64_t share = static_cast<uint64_t>(static_cast<double>(physicalMemory) * 0.2);
    return std::max(std::min(limit, kMinDiskCacheBytes), std::min(share, limit));
}

bool SyncManager::Init(std::shared_ptr<SyncConfig> config) {
    if (config) SetConfig(config);

    const bool firstStart = !LocalFS::Exists(MakeStoragePath(kSettingsFileName).c_str());
    if (config_) {
        config_->ApplyToCore(firstStart, *this);
    }
    // SQLite's temporary files go beside the databases, not into /tmp.
    SqliteSetTempDirectory(GetStoragePath());
    if (!runContext_->settings) {
        // No configuration: the core layer sits right below the defaults.
        auto registry = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*registry);
        SetSettingsLayer(TransferSettings::CreateChild(*registry));
    }

    if (!ReadStateFile()) return false;
    // The configuration file's storages over what the state file held.
    if (CloudStorageLink* cloud = GetCloudStorageLink(); cloud && config_) cloud->StoreStorages(config_->storages);

    if (BencodedDict* state = stateFile_->GetLoadedState()) ApplyCommandLineToState(*state);

    runContext_->settings->AddListener(this);
    settingsListening_ = true;

    // Nothing is hashed or encrypted with primitives that give wrong answers.
    if (!RunSelfTests()) return false;
    RaiseFileLimit();
    // Before the pools: every job queued from now on gets its activity.
    CreateJobActivityMonitor();
    CreatePools();
    // The resources monitor measures on a pool of its own from the first tick.
    systemResources_ = std::make_shared<SystemResources>(this);
    systemResources_->SetDiskIO(diskIo_);
    CreateDiskCache();
    // Torrents made from here on take the pools and the cache.
    CoreTorrentHost::Install();
    // Profiler: its thread runs while profiling is on.
    if (g_coreSettings.profiler_enabled)
        Profiler::Get()->StartThread(profilerThread_, MakeStoragePath(kProfilerFileName));
    else if (profilerThread_.IsRunning())
        Profiler::Get()->Stop(profilerThread_);

    // Folder scanners: reached by the controllers through the run context.
    scannerHolder_ = std::make_shared<SyncFolderScannerHolder>(runContext_->settings);
    runContext_->scannerHolder = scannerHolder_;

    CoreLockGuard lock;
    // Before the core state starts, which takes the client's state.
    CreateConsoleClient();
    coreState_->Init(NetworkState::Instance()->IsConnected());
    volumeId_ = PlatformApi::GetStorageVolumeUuid();
    SyncMessageThread::Get().Start(messageThread_, runContext_);
    // Scripts of jobs and remote functions can run from here on.
    CreateScriptLauncher();
    // Asynchronous core listeners, then the event history that follows them.
    asyncListeners_ = std::make_unique<AsyncCoreListeners>(*this);
    eventHistory_ = std::make_unique<SyncLogController>(runContext_->settings, &asyncListeners_->GetRegistry(), GetStoragePath());
    if (const HistoryReporterMaker& maker = HistoryReporterMakerSlot()) historyReporter_ = maker(*asyncListeners_);
    LoadState();
    startupCluster_ = std::make_unique<Scaleout::ClusterTransferT<BaseTransfer>>(runContext_, stateFile_->GetPeerId());
    // Interface changes reach the core only once it runs; the bindings come first.
    InitInterfaceBindingsFromSettings();
    {
        // Once per core: pools, UDP managers and the quota thread.
        SettingsLockGuard settingsLock(GetSettingsLock());
        Net::Start(runContext_->settings);
    }
    // The network session: started, listening on its port, then running.
    TorrentSession::Init(runContext_->settings);
    TorrentSession::SetupListeningPort(true, runContext_->settings);
    // Before the loop runs, the bind failures wait in its queue as posted
    // tasks: the check is queued behind them, so that it names them.
    RunInMessageThread([] {
        if (SyncManager* core = SyncManager::syncManager) core->UpdateBindPortError();
    });
    LogWebUiPlace(config_.get(), *runContext_->settings);
    TorrentSession::Run(runContext_->settings);
    networkChange_->StartMonitor();
    if (consoleClient_) consoleClient_->Start(config_->management);
    // Still under the core lock, so the loop's watcher sees the armed list.
    UnexpectedErrors::Init();
    return true;
}

namespace {

ConsoleClientMaker& ConsoleMakerSlot() {
    static ConsoleClientMaker maker;
    return maker;
}

}  // namespace

void SetHistoryReporterMaker(HistoryReporterMaker maker) { HistoryReporterMakerSlot() = std::move(maker); }

void SetConsoleClientMaker(ConsoleClientMaker maker) { ConsoleMakerSlot() = std::move(maker); }

const ConsoleClientMaker& GetConsoleClientMaker() { return ConsoleMakerSlot(); }

void SyncManager::CreateConsoleClient() {
    const ConsoleClientMaker& maker = GetConsoleClientMaker();
    if (!maker || !config_ || !config_->management || config_->management->host.empty()) return;
    consoleClient_ = maker(runContext_);
    if (consoleClient_) stateFile_->AttachSection("JQV", consoleClient_.get());
}

namespace {

BandwidthScheduleMaker& BandwidthScheduleMakerSlot() {
    static BandwidthScheduleMaker maker;
    return maker;
}

}  // namespace

void SetBandwidthScheduleMaker(BandwidthScheduleMaker maker) { BandwidthScheduleMakerSlot() = std::move(maker); }

void SyncManager::CreateBandwidthSchedule() {
    const BandwidthScheduleMaker& maker = BandwidthScheduleMakerSlot();
    if (!maker) return;
    bandwidthSchedule_ = maker(suspend_);
    if (bandwidthSchedule_) stateFile_->AttachSection("speed_schedule", bandwidthSchedule_.get());
}

int32_t SyncManager::GetCurrentUploadLimit() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.max_ul_rate;
}

int32_t SyncManager::GetCurrentDownloadLimit() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.max_dl_rate;
}

void SyncManager::StopConsoleClient() {
    if (consoleClient_) consoleClient_->Stop();
}

void SyncManager::ResumeConsoleClient() {
    if (consoleClient_) consoleClient_->Resume();
}

void SyncManager::ApplyCommandLineToState(BencodedDict& state) {
    if (config_) config_->ApplyPolicyParamsToState(state);
    if (!runContext_->settings) return;
    const BencEntity* sett = state.Get("sett");
    if (sett != nullptr && sett->GetType() == BENC_DICT)
        runContext_->settings->Deserialize(*static_cast<const BencodedDict*>(sett));
}

bool SyncManager::RunSelfTests() {
    const SelfTestSubjects subjects = SelfTestSubjects::Default();
    const std::vector<std::string> failed = FailedSelfTests(subjects);
    // The outputs themselves, so that a log shows what this build computes.
    for (const std::string& line : SelfTestLogLines(subjects)) LogPrint(LOG_GENERAL, "%s", line.c_str());
    if (failed.empty()) {
        LogPrint(LOG_GENERAL, "Self-test passed: SHA-1, SHA-256, AES-128");
        return true;
    }
    std::string names;
    for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
    ReportExitReason(StrFormat("Self-test failed: %s gave wrong answers", names.c_str()));
    return false;
}

void SyncManager::CreatePools() {
    TransferSettings& settings = *runContext_->settings;
    LargeBlockAlloc::Init(static_cast<uint64_t>(settings.Get<int>(tsid::large_block_allocator_per_worker_mb)) * kMiB,
                          static_cast<uint32_t>(settings.Get<int>(tsid::large_block_allocator_max_worker_count)),
                          static_cast<uint32_t>(settings.Get<int>(tsid::large_block_allocator_pool_min_kb) * kKiB),
                          static_cast<uint32_t>(settings.Get<int>(tsid::large_block_allocator_pool_max_kb) * kKiB));
    bool diskLowPriority = false;
    {
        SettingsLockGuard lock(GetSettingsLock());
        diskLowPriority = g_coreSettings.disk_low_priority != 0;
    }
    diskIo_ = std::make_shared<DiskIO>(runContext_->settings, diskLowPriority,
                                       [] { return SyncMessageThread::Get().GetDiskIoQueueId(); });
    globalFileStorage_ = GlobalFileStorage::Create(this, diskIo_);
    diskLoad_ = std::make_shared<DiskLoadController>(settings);
    uint32_t workerThreads = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        workerThreads = static_cast<uint32_t>(std::max(g_coreSettings.worker_threads_count, 0));
    }
    // 0: one worker per hardware thread, each with its own large-block pool.
    workerPool_ = std::make_shared<WorkerPool>("workers", workerThreads, true);
    runContext_->diskIoPool = diskIo_;
    runContext_->workerPool = workerPool_;
    runContext_->dnsResolver = std::make_shared<DnsResolver>();
    // The file indexers' shares of the core.
    runContext_->diskLoad = diskLoad_;
    runContext_->indexingBuffers = indexingBuffers_.get();
    eventsArchive_ = std::make_shared<TransferEventsArchiveController>(MakeStoragePath("events"), diskIo_);
    // Script logs of older versions, found while the stored state is upgraded.
    Upgrade::SetArchivedLogsHandler(
        [archive = std::weak_ptr<TransferEventsArchiveController>(eventsArchive_)](
            std::map<std::string, std::string>&& logs) {
            auto owner = archive.lock();
            if (!owner) return;
            std::set<std::string> paths;
            for (auto& [id, path] : logs) paths.insert(std::move(path));
            owner->MigrateLegacyScriptLogs(std::move(paths));
        });
}

void SyncManager::CreateDiskCache() {
    uint64_t limitMiB = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        limitMiB = static_cast<uint64_t>(g_coreSettings.diskio_cache_limit);
    }
    const uint64_t capacity = ComputeDiskCacheSize(limitMiB, PlatformApi::GetPhysicalMemorySize());
    diskCache_ = std::make_unique<DiskIOCache>(static_cast<int64_t>(capacity));
    // Cached pieces' buffers are what the buffer pool keeps: the same cap.
    AlignedBufPool::SetCacheLimit(capacity);
}
