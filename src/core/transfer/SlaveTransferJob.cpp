#include "core/transfer/SlaveTransferJob.h"

#include <string_view>
#include <utility>

#include "core/files/jobs/CleanupSlaveTransferJob.h"
#include "core/files/folder/CommitInfo.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FCJobTypes.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FolderCluster.h"
#include "core/status/FolderState.h"
#include "core/files/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/ReferencePeerAvailabilityResolver.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/MutexFileRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/SlaveJobDestination.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPrefix.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kSlaveJobLogMask = TransferLog::kFolderMask;
// How often the commit check may run; it repeats at this pace until a
// commit entry arrives.
constexpr int kCheckCompletionIntervalSeconds = 10;
constexpr const char* kJobPrefsEntryName = "transfer_job_prefs.!sync";
constexpr const char* kRootAclEntryName = "root_acl_entry";
constexpr const char* kSlaveAssertSource = QS_ASSERT_SOURCE("transfer/TransferJob");
constexpr int kLineMoveWithoutPreMove = 2294;

std::shared_ptr<DiskIO> SlaveJobDiskIO(const CoreServices* core) { return core != nullptr ? core->GetDiskIO() : nullptr; }

}  // namespace

// ---- Construction and kind

SlaveTransferJob::SlaveTransferJob(std::shared_ptr<RunContext> context, const std::string& jobPath, int extra)
    : TransferJob(std::move(context)), path(NormalizeJobPath(jobPath)), preMove((extra & 1) != 0) {}

SlaveTransferJob::~SlaveTransferJob() {
    CoreLockGuard lock;
    if (checkCompletionTask) checkCompletionTask->Cancel();
    checkCompletionTask.reset();
}

void SlaveTransferJob::RegisterKind() {
    TransferJob::RegisterKind(kSlaveJob, [](std::shared_ptr<RunContext> context, const std::string& jobPath, int extra) {
        return static_cast<TransferJob*>(new SlaveTransferJob(std::move(context), jobPath, extra));
    });
}

std::string SlaveTransferJob::NormalizeJobPath(const std::string& jobPath) {
    if (jobPath.empty() || HasCloudPathPrefix(jobPath.data(), jobPath.size())) return jobPath;
    const StorageType storage = GetFSBridgeType(0, jobPath);
    const FSBridge bridge = CreateFSBridge(storage, jobPath, FSBridgeParams{false, true});
    return bridge ? bridge->NormalizePath(jobPath, false) : jobPath;
}

bool SlaveTransferJob::IsJobServiceEntry(const SyncFileEntry& entry) {
    const SyncFileEntry* parent = entry.GetParent();
    if (parent == nullptr || parent->GetParent() != nullptr) return false;
    const std::string_view name = entry.GetName();
    return name == SyncFilesController::kCommitEntryName || name == kJobPrefsEntryName;
}

bool SlaveTransferJob::IsSafeEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool SlaveTransferJob::InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> context,
                               const BencodedDict& clusterInfo, const MCInfo& info) {
    checkCompletionTask = std::make_shared<ScheduledTask>(
        kCheckCompletionIntervalSeconds,
        new ScheduledTaskCallback<SlaveTransferJob, &SlaveTransferJob::CheckCompletion>(this), "CheckCompletion");
    SetKey(std::move(folderKey));
    if (!CheckDestination()) return false;
    const std::vector<CoreListener> records = GetCoreListenerList().Merged();
    if (!Init(std::move(context), records, true, clusterInfo, info)) return false;
    SetState(JobState::WAITING_COMMIT);
    return true;
}

bool SlaveTransferJob::InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                                      std::shared_ptr<void> context) {
    path = NormalizeJobPath(record.GetStringCopy("path"));
    const std::string& hash = record.GetString("desired_tree_hash");
    desiredTreeHash = ByteVector(reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
    preMove = record.GetInt64("pre_move", 0) != 0;
    if (!Load(record, allowPlaceholderKey, std::move(context))) return false;
    CoreLockGuard lock;
    checkCompletionTask = std::make_shared<ScheduledTask>(
        kCheckCompletionIntervalSeconds,
        new ScheduledTaskCallback<SlaveTransferJob, &SlaveTransferJob::CheckCompletion>(this), "CheckCompletion");
    // CreateFromRecord runs what the restored state still owes afterwards.
    return true;
}

void SlaveTransferJob::RunRestoredState() {
    TransferJob::RunRestoredState();
    if (state >= JobState::SEEDING) {
        ScheduleReadStatus("initialize");
    } else if (state == JobState::EXECUTING_PRE_MOVE_SCRIPT) {
        RunPreMoveScript();
    } else if (state == JobState::MOVING) {
        MoveFilesToOrignalDestination();
    } else if (state == JobState::EXECUTING_POST_SCRIPT) {
        RunPostScript();
    }
}

void SlaveTransferJob::OnInit() {
    if (preMove) {
        const std::shared_ptr<TransferSettings> settings = GetSettings();
        settings->Set<bool>(tsid::prioritize_initial_indexing, true, true);
        settings->Set<int>(tsid::prioritize_initial_indexing_mode, 3, true);
    }
    TransferJob::OnInit();
}

bool SlaveTransferJob::CheckDestination() {
    if (HasCloudPathPrefix(path.data(), path.size())) {
        FailJob(SE_FS_MALFORMED_CLOUD_PATH, "cloud destinations are not supported");
        return false;
    }
    if (CheckSlaveJobDestination(path, SlaveJobProtectedPlaces::Current()) == 0) return true;
    LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: destination \"%s\" refused", &GetLogIdentity(), path.c_str());
    FailJob(SE_FS_RESTRICTED_AREA, path);
    return false;
}

// ---- Files controller

AddTransferParams SlaveTransferJob::ControllerParams(bool tmpFiles) const {
    AddTransferParams params;
    params.path = path;
    params.folderKey = key;
    params.accessType = AddTransferParams::kReadOnly;
    params.cluster = MakeFolderCluster();
    params.tmpFiles = tmpFiles;
    return params;
}

std::shared_ptr<SyncFilesController> SlaveTransferJob::NewController() {
    if (key == nullptr || path.empty()) return nullptr;
    if (!shareContext) shareContext = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> controller =
        SyncFilesController::Create(GetSettings(), shareContext, AddTransferParams::kReadOnly);
    if (!controller) return nullptr;
    controller->SetContinuousTransfer(false);
    controller->SetNotificationsEnabled(false);
    return controller;
}

std::shared_ptr<SyncFilesController> SlaveTransferJob::CreateFilesController(bool newFolder) {
    if (state >= JobState::COMPLETED) return nullptr;
    std::shared_ptr<SyncFilesController> controller = NewController();
    if (!controller) return nullptr;
    controller->Init(ControllerParams(preMove), newFolder ? 1 : 0, this, SlaveJobDiskIO(syncManager), folderState,
                     jobActivityMonitor);
    return controller;
}

std::shared_ptr<SyncFilesController> SlaveTransferJob::CreateFilesControllerFromDict(const BencodedDict& record) {
    if (state == JobState::INVALID) AssertFailed(kSlaveAssertSource, 2086, kAssertCode);
    if (state >= JobState::COMPLETED) return nullptr;
    if (!SyncFilesController::HasStoredDatabase(record)) return CreateFilesController(false);
    const bool tmpFiles = preMove && state <= JobState::EXECUTING_PRE_MOVE_SCRIPT;
    std::shared_ptr<SyncFilesController> controller = NewController();
    if (!controller) return nullptr;
    controller->LoadConfig(ControllerParams(tmpFiles), record, 0, true, this, SlaveJobDiskIO(syncManager), folderState,
                           jobActivityMonitor);
    return controller;
}

void SlaveTransferJob::OnFilesControllerReady(SyncFilesController* controller) {
    if (controller == nullptr) return;
    if (state <= JobState::EXECUTING_POST_SCRIPT && checkCompletionTask) checkCompletionTask->Schedule("initialize");
    if (state == JobState::CLEANING_UP_DST) StartDestinationStages();
    if (state == JobState::MOVING) controller->DisablePeriodicScan();
    TransferJob::OnFilesControllerReady(controller);
}

// ---- The commit check

void SlaveTransferJob::LearnCommitMaster() {
    if (commitMaster || !filesController || !filesController->GetTree()) return;
    const FileEntryArray* children = filesController->GetTree()->Root().GetChildrenArray();
    SyncFileEntry* entry = children != nullptr ? children->Find(SyncFilesController::kCommitEntryName) : nullptr;
    if (entry == nullptr || entry->HasNoOwner()) return;
    const ShareContext& ctx = *filesController->GetShareContextShared();
    // Only a holder of the folder's write key can sign; its entries count
    // from then on, another writer's do not.
    if (!ctx.folderKey || !ctx.folderKey->VerifyEntrySignature(*entry, ctx)) return;
    const PeerID* owner = entry->GetOwner(ctx);
    if (owner == nullptr) return;
    commitMaster = *owner;
    filesController->SetCommitMaster(&*commitMaster);
}

SyncFileEntry* SlaveTransferJob::FindUnsafeEntry() const {
    for (SyncFileEntry::PostOrderIterator it(filesController->GetRootEntry()); it != SyncFileEntry::end(); ++it) {
        if (!IsSafeEntryName((*it)->GetName())) return *it;
    }
    return nullptr;
}

bool SlaveTransferJob::CheckCompletion() {
    if (!filesController || !filesController->GetTree()) return true;
    if (state == JobState::WAITING_COMMIT) {
        LearnCommitMaster();
        const std::optional<CommitInfo> commit = filesController->GetCommitInfo();
        if (commit) {
            ByteVector hash;
            {
                CoUtil::Scheduler scheduler{0, 0};
                CoTask::EagerTask run = filesController->GetTree()->CalcTreeHashWithout(scheduler, commit->entry, hash);
                while (run.ResumeInnermost()) {
                }
            }
            if (!hash.empty() && hash == commit->treeHash) SetState(JobState::WORKING);
            if (commit->treeHash != desiredTreeHash) {
                if (!desiredTreeHash.empty()) {
                    LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: updated expected tree hash from %D to %D",
                             &GetLogIdentity(), desiredTreeHash.data(), static_cast<int>(desiredTreeHash.size()),
                             commit->treeHash.data(), static_cast<int>(commit->treeHash.size()));
                }
                desiredTreeHash = commit->treeHash;
            }
            expiration = commit->expiration;
        } else if (filesController->IsCommitInfoMissing() && checkCompletionTask) {
            checkCompletionTask->Schedule("commit entry out of date");
        }
    }
    if (state != JobState::WORKING) return true;

    for (SyncFileEntry::PostOrderIterator it(filesController->GetRootEntry()); it != SyncFileEntry::end(); ++it) {
        SyncFileEntry* entry = *it;
        if (entry->HasFlag(SyncFileEntry::modificationIgnored)) continue;
        // A deleted entry is not to be received.
        if (entry->GetState(true) != SyncFileEntry::kCreated) continue;
        if (IsJobServiceEntry(*entry) || entry->GetName() == kRootAclEntryName) continue;
        if (!entry->ExistsOnDisk(true)) return true;
    }
    if (SyncFileEntry* unsafe = FindUnsafeEntry()) {
        const std::string name(unsafe->GetName());
        LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: tree entry \"%s\" would leave the destination",
                 &GetLogIdentity(), name.c_str());
        FailJob(SE_FS_RESTRICTED_AREA, name);
        return true;
    }
    if (!preMove) StartDestinationStages();
    else if (!HasWindow(commands.windows[JobCommands::kPreMove])) RunPreMoveScript();
    else SetState(JobState::WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION);
    return true;
}

// ---- Stages

bool SlaveTransferJob::HoldsOwnMutexFile() const {
    if (!filesController) return false;
    const std::shared_ptr<SyncMutexFile>& mutex = filesController->GetMutexFile();
    const std::shared_ptr<ShareContext>& ctx = filesController->GetShareContextShared();
    if (!mutex || !mutex->IsEnabled() || mutex->GetState() != 0 || !ctx || !ctx->bridge) return false;
    const MutexFileRecord* shared = mutex->GetSharedRecord();
    if (shared == nullptr || key == nullptr || key->secret == nullptr) return false;
    // Read again from the disk: only a file that names this job's share counts.
    MutexFileRecord onDisk(shared->GetPath(), key->secret->GetShareID(), false);
    return !onDisk.Verify(*ctx->bridge, false).HasError();
}

void SlaveTransferJob::StartDestinationStages() {
    if (GetSettings()->Get<bool>(tsid::folder_defaults_delete_unknown_files)) {
        if (!filesController) return;
        SetState(JobState::CLEANING_UP_DST);
        if (CheckSlaveJobDestination(filesController->GetPath(), SlaveJobProtectedPlaces::Current()) != 0 ||
            !HoldsOwnMutexFile()) {
            LogPrint(kSlaveJobLogMask,
                     "TRANSFER[%R]: won't delete unknown files in \"%s\": it does not hold this job's mutex file",
                     &GetLogIdentity(), filesController->GetPath().c_str());
            PostScriptOrWait();
            return;
        }
        auto job = std::make_unique<CleanupSlaveTransferJob>(*filesController, this);
        job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
        if (std::shared_ptr<DiskIO> diskIO = SlaveJobDiskIO(syncManager)) {
            diskIO->QueueJob(std::move(job), filesController->GetDriveId());
        }
        return;
    }
    PostScriptOrWait();
}

void SlaveTransferJob::OnCleanupDone() {
    if (state != JobState::CLEANING_UP_DST) return;
    PostScriptOrWait();
}

void SlaveTransferJob::PostScriptOrWait() {
    if (!HasWindow(commands.windows[JobCommands::kPost])) RunPostScript();
    else SetState(JobState::WAITING_SCRIPT_EXECUTION);
}

void SlaveTransferJob::RunPreMoveScript() {
    SetState(JobState::EXECUTING_PRE_MOVE_SCRIPT);
    ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kPreMove);
    ExecuteCommand(command);
}

void SlaveTransferJob::RunPostScript() {
    SetState(JobState::EXECUTING_POST_SCRIPT);
    ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kPost);
    ExecuteCommand(command);
}

void SlaveTransferJob::CheckScriptWindow() {
    if (state == JobState::WAITING_SCRIPT_EXECUTION && IsInWindow(commands.windows[JobCommands::kPost]))
        RunWaitingScript();
    if (state == JobState::WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION && IsInWindow(commands.windows[JobCommands::kPreMove]))
        RunPreMoveScript();
}

void SlaveTransferJob::OnCommandExecuted(int exitCode) {
    const JobState ran = state;
    TransferJob::OnCommandExecuted(exitCode);
    if (exitCode != 0 || state != ran) return;
    if (state == JobState::EXECUTING_POST_SCRIPT) {
        SetState(JobState::SEEDING);
    } else if (state == JobState::EXECUTING_PRE_MOVE_SCRIPT) {
        SetState(JobState::MOVING);
        // Stored before the first file leaves the temporary folder: a
        // restart must open the destination and move the rest from there.
        SaveStateNow("transfer job moving");
        MoveFilesToOrignalDestination();
    }
}

void SlaveTransferJob::SaveStateNow(const char* reason) {
    if (syncManager != nullptr) syncManager->ForceSaveState(reason, true);
}

void SlaveTransferJob::MoveFilesToOrignalDestination() {
    if (state != JobState::MOVING || !filesController) return;
    if (!preMove) ReportAssertFailure(kSlaveAssertSource, kLineMoveWithoutPreMove, kAssertCode);
    Stop(2, false, false);
    // The result may arrive after the job went: it then does nothing.
    const std::weak_ptr<BaseTransfer*> token = selfToken;
    auto job = std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
        filesController.get(), [token](bool ok) {
            const std::shared_ptr<BaseTransfer*> alive = token.lock();
            if (alive && *alive != nullptr) static_cast<SlaveTransferJob*>(*alive)->OnMoveFilesFinished(ok);
        });
    filesController->QueueDefaultJob(std::move(job), QueueJobParams{});
    moveRetryTime = 0;
}

void SlaveTransferJob::OnMoveFilesFinished(bool ok) {
    // A late result: the job ended or let its files controller go meanwhile.
    if (state != JobState::MOVING || !filesController) {
        LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: move result ignored in state \"%s\"", &GetLogIdentity(),
                 GetStateName(state));
        return;
    }
    if (ok) {
        Start(2, false);
        StartDestinationStages();
        // The temporary folder is gone: a restart must not move again.
        SaveStateNow("transfer job moved");
        return;
    }
    // A shutdown cancelled the move: the job stays MOVING and the next start
    // moves again, whatever the retry setting.
    if (filesController->IsShuttingDown()) {
        LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: move cancelled by shutdown, kept for the next start",
                 &GetLogIdentity());
        return;
    }
    const int interval = GetSettings()->Get<int>(tsid::transfer_pre_move_retry_interval);
    if (interval == 0) {
        SetState(JobState::CRITICAL_ERROR);
        Finish();
        return;
    }
    moveRetryTime = CoreWallNow.load(std::memory_order_relaxed) + interval;
}

void SlaveTransferJob::SecondsTick() {
    TransferJob::SecondsTick();
    if (state == JobState::MOVING && moveRetryTime != 0 &&
        moveRetryTime <= CoreWallNow.load(std::memory_order_relaxed)) {
        MoveFilesToOrignalDestination();
    }
}

// ---- Tree events

void SlaveTransferJob::AbortOnTreeChange() {
    if (state < JobState::EXECUTING_PRE_SCRIPT || state > JobState::COMPLETED) return;
    LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: tree changed in state \"%s\", aborting", &GetLogIdentity(),
             GetStateName(state));
    SetState(JobState::WAITING_COMMIT);
}

void SlaveTransferJob::OnRemoteFileAdded(SyncFileEntry* entry) {
    AbortOnTreeChange();
    TransferJob::OnRemoteFileAdded(entry);
}

void SlaveTransferJob::OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) {
    AbortOnTreeChange();
    TransferJob::OnRemoteFileRemoved(remote, local);
}

void SlaveTransferJob::OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t flags) {
    AbortOnTreeChange();
    TransferJob::OnRemoteFileChanged(local, remote, flags);
}

void SlaveTransferJob::OnRootAclChanged(SyncFileEntry* entry, int32_t value) {
    AbortOnTreeChange();
    TransferJob::OnRootAclChanged(entry, value);
}

void SlaveTransferJob::FinishExclusiveMerge() {
    TransferJob::FinishExclusiveMerge();
    if (checkCompletionTask) checkCompletionTask->ForceRun("finished processing files from remote");
}

void SlaveTransferJob::OnTreeOrPiecesChanged() {
    if (checkCompletionTask) checkCompletionTask->Schedule("tree or pieces changed");
}

bool SlaveTransferJob::AddFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> peer) {
    if (state == JobState::EXECUTING_POST_SCRIPT || state == JobState::EXECUTING_COMPLETE_SCRIPT) {
        LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: won't accept files from remote in state \"%s\"", &GetLogIdentity(),
                 GetStateName(state));
        return false;
    }
    return TransferJob::AddFilesFromRemote(std::move(entries), std::move(peer));
}

// ---- Messages

bool SlaveTransferJob::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    if (connection == nullptr || !filesController || !filesController->GetTree() ||
        message.GetString("m") != "get_full_availability") {
        return TransferJob::OnPeerMessage(connection, message);
    }
    const std::shared_ptr<SyncPeer>& peer = connection->GetPeer();
    if (!peer) return TransferJob::OnPeerMessage(connection, message);
    BencodedDict reply =
        BuildFullAvailabilityAnswer(*filesController->GetTree(), message, peer->GetPeerID(), peer->GetVersion());
    if (reply.Get("error") != nullptr) {
        const std::string& remote = message.GetString("tree_hash");
        const std::string& local = reply.GetString("tree_hash");
        const PeerID id = peer->GetPeerID();
        LogPrint(kSlaveJobLogMask,
                 "TRANSFER[%R]: ignore get_full_availability request from [%04X], remote hash %D is different "
                 "from local %D",
                 &GetLogIdentity(), id.ShortId(), remote.data(), static_cast<int>(remote.size()),
                 local.data(), static_cast<int>(local.size()));
    }
    connection->SendMessage(reply);
    return true;
}

// ---- Commands the receiving kind has no use for

bool SlaveTransferJob::SetMasterCommand(const BencodedDict&, ErrorInfo*) {
    LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: a receiving job has no master command", &GetLogIdentity());
    return true;
}

ErrorInfo SlaveTransferJob::Commit() {
    LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: a receiving job does not commit", &GetLogIdentity());
    return ErrorInfo(SE_OPERATION_DENIED, "a receiving job does not commit");
}

bool SlaveTransferJob::SetPreMoveCommand(const BencodedDict& command, ErrorInfo* error) {
    JobCommands probe;
    probe.preMoveCommand = command;
    ScriptCommand linux = GetCommandForThisOS(probe, JobCommands::kPreMove);
    if (const std::string why = linux.script.empty() ? std::string() : CheckCommand(linux); !why.empty()) {
        LogPrint(kSlaveJobLogMask, "TRANSFER[%R]: pre-move command refused: %s", &GetLogIdentity(), why.c_str());
        if (error != nullptr) *error = ErrorInfo(SE_MISSING_REQUIRED_PARAMETER, why);
        return false;
    }
    commands.preMoveCommand = command;
    return true;
}

// ---- Path change

SYNC_ERROR SlaveTransferJob::SetPath(const std::string& newPath, bool force) {
    const std::string normalized = NormalizeJobPath(newPath);
    if (CheckSlaveJobDestination(normalized, SlaveJobProtectedPlaces::Current()) != 0) return SE_FS_RESTRICTED_AREA;
    path = normalized;
    if (filesController) {
        filesController->RemoveFolderData();
        DropFilesController();
    }
    RecreateFilesController(force);
    DisableDiscovery(true);
    if (!filesController) return 0;
    CoreLockGuard lock;
    return filesController->GetFolderError(false);
}

// ---- Stored record

void SlaveTransferJob::SerializeFields(BencodeWriter& writer) {
    TransferJob::SerializeFields(writer);
    writer.WriteCString("path");
    writer.WriteString(path.data(), static_cast<uint32_t>(path.size()));
    writer.WriteCString("desired_tree_hash");
    writer.WriteString(reinterpret_cast<const char*>(desiredTreeHash.data()),
                       static_cast<uint32_t>(desiredTreeHash.size()));
    writer.WriteCString("pre_move");
    writer.WriteInt(preMove ? 1 : 0);
}
