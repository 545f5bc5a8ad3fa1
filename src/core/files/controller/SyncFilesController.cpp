#include "core/files/controller/SyncFilesController.h"

#include <algorithm>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/CommitInfo.h"
#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferErrorKinds.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/jobs/InitFilesControllerJob.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/files/controller/SyncFilesControllerMobileBackup.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/controller/SyncFilesControllerVirtual.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/folder/TransferSize.h"
#include "fs/ClusterRole.h"
#include "util/bencode/bencoding.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FileEntryExtra.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kStoppedReason = "folder stopped";

// Guarded by the core lock.
std::vector<SyncFilesController*>& Registry() {
    static std::vector<SyncFilesController*> registry;
    return registry;
}

template <class T>
T ReadSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

}  // namespace

FilesControllerListenerStub& FilesControllerListenerStub::Get() {
    static FilesControllerListenerStub stub;
    return stub;
}

const FilesControllerListener::PeerRef& FilesControllerListenerStub::FindPeer(const PeerID&) {
    static const PeerRef none;
    return none;
}

const FilesControllerListener::PeerList& FilesControllerListenerStub::GetPeers() const {
    static const PeerList none;
    return none;
}

const TransferSize& FolderStrategyListener::GetTransferSize() {
    static const TransferSize empty;
    return empty;
}

std::shared_ptr<SyncFilesController> SyncFilesController::Create(std::shared_ptr<TransferSettings> settings,
                                                                 std::shared_ptr<ShareContext> shareContext,
                                                                 uint8_t kind) {
    if (kind <= 1) return std::make_shared<SyncFilesController>(std::move(settings), std::move(shareContext));
    if (kind <= 3) return std::make_shared<SyncFilesControllerVirtual>(std::move(settings), std::move(shareContext));
    if (kind == 4)
        return std::make_shared<SyncFilesControllerMobileBackup>(std::move(settings), std::move(shareContext));
    if (kind == 5)
        return std::make_shared<SyncFilesControllerAndroidMobileBackup>(std::move(settings), std::move(shareContext));
    return nullptr;
}

SyncFilesController::SyncFilesController(std::shared_ptr<TransferSettings> settings_,
                                         std::shared_ptr<ShareContext> shareContext_)
    : settings(std::move(settings_)),
      shareContext(shareContext_ ? std::move(shareContext_) : std::make_shared<ShareContext>()),
      creationTime(static_cast<uint64_t>(CoreWallNow.load(std::memory_order_relaxed))),
      listener(&FilesControllerListenerStub::Get()),
      database(*this, ReadSetting<bool>(settings, tsid::db_locate_in_prefs_folder, false)) {
    CoreLockGuard lock;
    Registry().push_back(this);
}

SyncFilesController::SyncFilesController(std::shared_ptr<TransferSettings> settings_)
    : SyncFilesController(std::move(settings_), nullptr) {}

SyncFilesController::~SyncFilesController() {
    {
        CoreLockGuard lock;
        SaveFiles(false, false);
        // A parked init job and its timer go while the core lock is held.
        initRetry.reset();
        StopTasks();
        if (folderKey) {
            const ByteVector name = LogName();
            LogPrintMasked(LOG_FILES, "FC[%R]: destroy", &name);
        }
    }
    trashFolder.reset();
    database.Release();
    strategy.reset();
    if (ownDiskPool && diskIO) {
        diskIO->DestroyPool(diskPoolId);
        diskPoolId = -1;
    }
    diskIO.reset();
    CoreLockGuard lock;
    std::vector<SyncFilesController*>& registry = Registry();
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

ByteVector SyncFilesController::LogName() const { return ByteVector(GetLogTag()); }

std::string SyncFilesController::GetLogTag() const { return shareContext ? shareContext->GetLogName() : std::string(); }

// ---- Lifecycle

void SyncFilesController::Init(const AddTransferParams& params, uint8_t initMode, FilesControllerListener* listener_,
                               std::shared_ptr<DiskIO> diskIO_, std::weak_ptr<ErrorHandler> errorSource_,
                               std::weak_ptr<JobActivityMonitor> jobMonitor_) {
    CoreLockGuard lock;
    SetUp(params, listener_, std::move(diskIO_), std::move(errorSource_));
    // ---- Both ACL modes and the default ACLs come from the settings
    shareContext->windowsAclMode = static_cast<uint32_t>(ReadSetting<int>(settings, tsid::windows_fs_acl_mode, 0));
    RebuildDefaultAcls();
    // ---- The strategy decides from here on; a folder without one stays down.
    if (!SetUpStrategy(params, nullptr)) return;
    CreatePreviousRunContext(params);
    QueueInitJob(BencEntity(), initMode);
    jobMonitor = std::move(jobMonitor_);
}

void SyncFilesController::SetUp(const AddTransferParams& params, FilesControllerListener* listener_,
                                std::shared_ptr<DiskIO> diskIO_, std::weak_ptr<ErrorHandler> errorSource_,
                                const BencodedDict* stored) {
    const BencEntity noRecord;
    const BencEntity& record = stored != nullptr ? static_cast<const BencEntity&>(*stored) : noRecord;
    folderKey = params.folderKey;
    errorSource = std::move(errorSource_);
    listener = listener_ != nullptr ? listener_ : &FilesControllerListenerStub::Get();
    cluster = params.cluster;
    if (!cluster) AssertFailed(QS_ASSERT_SOURCE("fs/SyncFilesController"), __LINE__, kAssertCode);

    if (folderKey && settings) shareContext->SetKeyAndSettings(folderKey, settings);
    shareContext->clusterType = cluster->type;
    if (!cluster->remoteClusterId.empty()) shareContext->remoteClusterId = cluster->remoteClusterId;
    if (cluster->type == FolderCluster::kTypeHa) shareContext->clusterRole = ClusterRole::kFollower;

    transferValue = params.transferValue;
    transferPath = params.path;
    SetPath(transferPath);
    LoadPrefsFolderName(record);
    if (params.tmpFiles) {
        std::string tmpPath = GetPrefsFolderPath();
        tmpPath.push_back(pathDelimiter);
        tmpPath.append("tmp_files");
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: setting new transfer path: %s", &name, tmpPath.c_str());
        SetPath(tmpPath);
        LoadPrefsFolderName(record);
    }
    CreateTrees();
    selectiveSync = params.selectiveSync;
    placeholders = ReadSetting<bool>(settings, tsid::system_native_placeholders, false);
    InitTasksLocked();
    diskIO = std::move(diskIO_);
    InitDiskIOPool();
    UpdatePeriodicScanEnabled(false);

    // A restored folder takes its list from its record, not the transfer's.
    lists.Create(stored == nullptr ? &params.ignoreListText : nullptr);

    shareContext->signFilesMode = static_cast<uint32_t>(ReadSetting<int>(settings, tsid::transfer_job_sign_files, 1));
    shareContext->posixAclMode = static_cast<uint32_t>(ReadSetting<int>(settings, tsid::posix_fs_acl_mode, 0));
    shareContext->placeholders = placeholders;
}

void SyncFilesController::SetPath(const std::string& newPath) {
    SetFSBridgeForPath(newPath);
    const std::shared_ptr<FSBridgeImplBase>& bridge = shareContext->bridge;
    path = bridge ? bridge->NormalizePath(newPath, false) : newPath;
    shareContext->SetRootPath(path);
    SetPathStyle(path);
}

void SyncFilesController::CreateTrees() {
    tree = std::make_unique<SyncFileEntryTree>(shareContext, settings, pathDelimiter);
    auxTree = std::make_unique<SyncFileEntryTree>(shareContext, settings, pathDelimiter, tree->GetAllocatorShared());
    // The root's name is the folder's path: entries build their paths on disk from it.
    const std::string& root = GetTreeRootPath();
    if (!root.empty()) {
        FileEntryExtra(&tree->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        FileEntryExtra(&auxTree->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    }
    intake.CreateMergeTree();
}

void SyncFilesController::InitTasksLocked() {
    CoreLockGuard lock;
    InitTasks();
    if (settings) settings->AddListener(this);
    listeningToSettings_ = settings != nullptr;
}

void SyncFilesController::StopTasks() {
    tasks.reset();
    if (listeningToSettings_) {
        settings->RemoveListener(this);
        listeningToSettings_ = false;
    }
}

void SyncFilesController::UpdatePeriodicScanEnabled(bool enabled) {
    scans.SetRestartPending(IsPeriodicScanAllowed());
    if (!scans.IsRestartPending() || !enabled) scans.SetInitialPending(scans.IsRestartPending());
}

bool SyncFilesController::IsPeriodicScanAllowed() const {
    if (shareContext->clusterRole == ClusterRole::kFollowerNoScans || !scans.IsPeriodicEnabled()) return false;
    if (ReadSetting<int>(settings, tsid::folder_rescan_interval, 86400) == 0) return false;
    return ReadSetting<bool>(settings, tsid::transfer_job_rescan_enabled, true);
}

void SyncFilesController::QueueInitJob(const BencEntity& stored, uint8_t initMode) {
    QueueDefaultJob(std::make_unique<InitFilesControllerJob>(shared_from_this(), stored, initMode),
                    GetDatabaseQueueParams());
}

void SyncFilesController::RunInitJob(const BencEntity& stored, uint8_t initMode, bool async) {
    if (async) {
        QueueInitJob(stored, initMode);
        return;
    }
    CoreLockGuard lock;
    auto job = std::make_unique<InitFilesControllerJob>(shared_from_this(), stored, initMode);
    job->Prepare();
    if (!job->PerformDisk()) {
        // An older controller of this folder is still alive: wait for it in
        // the queue, as the queued form does, rather than here.
        QueueDefaultJob(std::move(job), GetDatabaseQueueParams());
        return;
    }
    job->Finish();
}

QueueJobParams SyncFilesController::GetDatabaseQueueParams() const {
    QueueJobParams params;
    params.driveId = database.IsInPrefsFolder() ? diskPoolId : -2;
    // One connection: its jobs' transactions must never interleave.
    params.database = true;
    return params;
}

bool SyncFilesController::CompleteInit(bool success, std::unique_ptr<SyncFileEntryTree> loadedTree, bool hadDatabase,
                                       bool saveCoreState, const std::vector<SyncFileEntry*>& entriesWithErrors) {
    // Stopping, the loaded tree is dropped: the controller stays
    // uninitialised, so a later save keeps the stored record rather than
    // writing the empty stand-in tree's.
    if (IsStopping()) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: not initialized, shutdown", &name);
        return false;
    }
    initialized = success;
    if (loadedTree) {
        tree = std::move(loadedTree);
        // A virtual controller may learn its path style while the tree
        // loads (its first path is added then): the loaded tree takes it.
        tree->SetDelimiter(pathDelimiter);
    }
    // The tree is filled: from now on every change is listed, which merges
    // read their owner times and fast-merge batches from; what the database
    // held is listed first, in owner-time order.
    if (tree && !tree->IsChangeListActive()) {
        tree->ActivateChangeList();
        tree->RebuildChangeList();
    }
    if (strategy) strategy->Init();
    // A folder whose database starts anew, or lost rows it could not read,
    // owes the first scan that a new folder does: its files on disk are
    // hashed before peers' trees merge, so a copy of a peer's version is
    // told from an edit and is not taken again over the bytes that are
    // already here.
    const bool startedAnew = success && database.IsStartedAnew();
    const bool owesFirstScan = startedAnew || (success && database.LostRows());
    if (owesFirstScan) UpdatePeriodicScanEnabled(false);
    watch.SetPreviousRunEnd(success && !startedAnew ? database.GetPreviousRunLastWrite() : -1);
    if (mutexFile && mutexFile->GetState() == SE_FS_INVALID_FOLDER_OWNERSHIP && hadDatabase) {
        mutexFile->ReportState(0, "");
        mutexFile->ReportState(SE_FS_NOT_MOUNTED_FOLDER, "");
    }
    if (entryLoad.HasPendingDiskOperations() && tasks && tasks->fixFSErrors)
        tasks->fixFSErrors->GetTask()->Schedule("init");
    // A write the load could not make (the rows applied before the last stop,
    // on a full volume) blocks the folder as a failed save does, and saves
    // try again until one ends clean: nothing else would ask for one.
    if (database.Get() != nullptr && database.Get()->BlocksFolder()) SaveFilesNow();
    if ((saveCoreState || owesFirstScan) && CoreServices::Get() != nullptr) {
        // The record naming the database, and the first scan it owes, go to
        // disk now: a crash before the next periodic save would otherwise
        // start the folder over on a new database, or forget the scan. While the core still loads its folders a save would leave
        // the rest out; the first tick after the load writes it.
        CoreStateFile& state = CoreServices::Get()->GetStateFile();
        state.RequestStateSave();
        if (state.IsStarted()) state.SaveStateIfChanged();
    }
    TryStart();
    if (!path.empty() && tasks && tasks->checkMutex) tasks->checkMutex->GetTask()->Schedule("init");
    for (SyncFileEntry* entry : entriesWithErrors) {
        if (entry == nullptr) continue;
        for (const SyncFileEntry::ErrorStatus& status : entry->GetErrorStatusList())
            listener->OnEntryErrorAdded(entry, static_cast<uint32_t>(status.code));
    }
    listener->OnFilesControllerReady(this);
    return true;
}

void SyncFilesController::StopIfStarted() {
    if (!started) return;
    started = false;
    StopFolderNotifications();
    // Nothing watches the folder until it starts again: what its user
    // changes meanwhile only a scan finds, started once the folder works.
    scans.OweScanAfterBlock(kStoppedReason);
}

void SyncFilesController::Shutdown() {
    if (IsStopping()) return;
    storageProbe.Finish(true);
    stopping.store(true, std::memory_order_release);
    if (strategy) strategy->OnShutdown();
    listener = &FilesControllerListenerStub::Get();
    if (started) {
        started = false;
        StopFolderNotifications();
    }
    RemoveAllQueuedJobs(false);
}

void SyncFilesController::RemoveAllQueuedJobs(bool keepMarked) {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: removing all queued jobs", &name);
    jobQueue.DropQueued(keepMarked);
    intake.Reset();
}

void SyncFilesController::CloseDatabase() {
    SaveFiles(false, false);
    database.Release();
}

void SyncFilesController::SetListener(FilesControllerListener* listener_) {
    listener = listener_ != nullptr ? listener_ : &FilesControllerListenerStub::Get();
}

void SyncFilesController::StopForShutdown() { Shutdown(); }

void SyncFilesController::SaveAndClose() { CloseDatabase(); }

bool SyncFilesController::IsDuplicateController() const {
    if (folderDataRemoved || IsVirtual()) return false;
    if (shareContext->bridge && shareContext->bridge->IsCloud()) return false;
    const std::string own = GetPrefsFolderPath();
    if (own.empty()) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: can't check fc for duplicates without prefs folder path", &name);
        return false;
    }
    for (const SyncFilesController* other : Registry()) {
        if (other != this && other->GetPrefsFolderPath() == own) return true;
    }
    return false;
}

void SyncFilesController::ReportFolderError(ErrorScope scope, SYNC_ERROR code, const std::string& text) const {
    const std::shared_ptr<ErrorHandler> handler = errorSource.lock();
    if (handler) handler->AddError(std::make_shared<TransferCriticalError>(scope, code, text));
}

void SyncFilesController::AddFolderError(std::shared_ptr<BaseTransferError> error) const {
    const std::shared_ptr<ErrorHandler> handler = errorSource.lock();
    if (handler) handler->AddError(std::move(error));
}

void SyncFilesController::ClearFolderError(ErrorScope scope, SYNC_ERROR code) const {
    const std::shared_ptr<ErrorHandler> handler = errorSource.lock();
    if (handler) handler->ResetError(scope, code);
}
