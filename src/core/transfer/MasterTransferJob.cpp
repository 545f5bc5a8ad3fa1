#include "core/transfer/MasterTransferJob.h"

#include <functional>
#include <utility>

#include "core/files/folder/CommitInfo.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FolderCluster.h"
#include "core/status/FolderState.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/Worker.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPrefix.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kMasterJobLogMask = 0x8000;
// Any drive: the database lies in the storage folder.
constexpr int64_t kMasterAnyDrive = -2;

// Deletes the database a finished run kept for a later run: once the job is
// removed no later run can take it. Works on its own copy of the record.
class CleanupPreviousRunJob final : public Worker::Job {
public:
    explicit CleanupPreviousRunJob(const BencodedDict& record) : record_(record) {}
    bool Perform() override {
        PreviousJobRunContext context(nullptr, record_);
        if (context.ResolveDatabasePath() && context.OpenDatabase()) context.MarkDatabaseForRemoval();
        return true;
    }
    bool Complete() override { return true; }
    const char* GetName() override { return "CleanupPreviousRunJob"; }

private:
    BencodedDict record_;
};

}  // namespace

MasterTransferJob::MasterTransferJob(std::shared_ptr<RunContext> context) : TransferJob(std::move(context)) {}

MasterTransferJob::~MasterTransferJob() {
    CoreLockGuard lock;
    if (applyCommitTask) applyCommitTask->Cancel();
    applyCommitTask.reset();
    if (resolveTask) resolveTask->Cancel();
    resolveTask.reset();
    resolvers.clear();
}

// ---- Creation and restore

bool MasterTransferJob::InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> context,
                                const BencodedDict& clusterInfo, const MCInfo& info) {
    SetKey(std::move(folderKey));
    const std::vector<CoreListener> records = GetCoreListenerList().Merged();
    const bool ok = Init(std::move(context), records, false, clusterInfo, info);
    CreateApplyCommitTask();
    SetState(JobState::WAITING_COMMIT);
    return ok;
}

bool MasterTransferJob::InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                                       std::shared_ptr<void> context) {
    // The list first: the files controller made by the load may look at it.
    LoadConfig(record);
    // CreateFromRecord runs what the restored state still owes afterwards.
    return Load(record, allowPlaceholderKey, std::move(context));
}

void MasterTransferJob::LoadConfig(const BencodedDict& record) {
    CoreLockGuard lock;
    CreateApplyCommitTask();
    size_t dropped = 0;
    pathList.Load(record, &dropped);
    if (dropped != 0)
        LogPrint(kMasterJobLogMask, "TRANSFER[%R]: %z stored paths left out: their tree paths leave the job tree",
                 &GetLogIdentity(), dropped);
    if (!pathList.IsEmpty()) NewJobBridge(pathList.First().path);
    workingDir = record.GetStringCopy("working_dir");
    UpdateScriptPath();
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: loaded from config. num_paths = %z", &GetLogIdentity(),
                   pathList.Pairs().size());
}

void MasterTransferJob::RunRestoredState() {
    TransferJob::RunRestoredState();
    if (state >= JobState::EXECUTING_PRE_SCRIPT && state <= JobState::EXECUTING_POST_SCRIPT && filesController) {
        AddPathsToFilesController(*filesController);
        ScheduleApplyCommit("initialize");
    }
    if (state == JobState::EXECUTING_PRE_SCRIPT) {
        ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kMaster);
        ExecuteCommand(command);
    }
}

void MasterTransferJob::CreateApplyCommitTask() {
    if (applyCommitTask) return;
    applyCommitTask = std::make_shared<ScheduledTask>(
        10, new ScheduledTaskCallback<MasterTransferJob, &MasterTransferJob::ApplyCommit>(this), "ApplyCommit");
}

void MasterTransferJob::ScheduleApplyCommit(const char* reason) {
    if (applyCommitTask) applyCommitTask->Schedule(reason);
}

void MasterTransferJob::NewJobBridge(const std::string& path) {
    jobBridge = CreateFSBridge(GetFSBridgeType(0, path), path, FSBridgeParams{false, true});
}

void MasterTransferJob::UpdateScriptPath() {
    if (!workingDir.empty()) scriptPath = workingDir;
    else if (pathList.IsEmpty()) scriptPath.clear();
    else scriptPath = GetLocalPath(pathList.First().path);
}

std::optional<std::string> MasterTransferJob::GetJobPath() const {
    if (!workingDir.empty()) return workingDir;
    if (pathList.IsEmpty()) return std::string();
    return pathList.First().path;
}

void MasterTransferJob::SetWorkingDir(const std::string& dir) {
    workingDir = dir;
    UpdateScriptPath();
}

void MasterTransferJob::OnInit() {
    TransferJob::OnInit();
    // Deferred hashing waits for a receiver's request, and no receiver asks
    // before the commit that needs every hash: the sources are hashed as
    // they are added.
    GetSettings()->Set<bool>(tsid::lazy_indexing, false, true);
}

// ---- Files controller

std::shared_ptr<const BencodedDict> MasterTransferJob::FindPreviousRun() {
    if (!GetSettings()->Get<bool>(tsid::transfer_job_retain_file_hashes)) return nullptr;
    const std::string identity = StrFormat("{jid: %Ld, jrid: %Ld}", static_cast<int64_t>(mcInfo.jid),
                                           static_cast<int64_t>(mcInfo.jrid));
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: looking for previous run transfer for: %s", &GetLogIdentity(),
                   identity.c_str());
    CoreServices* core = syncManager != nullptr ? syncManager : CoreServices::Get();
    if (core == nullptr) return nullptr;
    MasterTransferJob* previous = nullptr;
    for (BaseTransfer* transfer : core->GetTransfers()) {
        if (transfer == this || transfer->GetTransferKind() != kTransferJobKind) continue;
        auto* master = dynamic_cast<MasterTransferJob*>(transfer);
        // Plain masters only: a continuous master's run is another job.
        if (master == nullptr || master->GetJobType() != kMasterJob) continue;
        if (master->state != JobState::EXPIRED || master->mcInfo.jid != mcInfo.jid) continue;
        if (master->mcInfo.jrid >= mcInfo.jrid) continue;
        if (previous == nullptr || master->mcInfo.jrid > previous->mcInfo.jrid) previous = master;
    }
    if (previous == nullptr) return nullptr;
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: found previous run transfer: {jid: %Ld, jrid: %Ld}",
                   &GetLogIdentity(), static_cast<int64_t>(previous->mcInfo.jid),
                   static_cast<int64_t>(previous->mcInfo.jrid));
    return previous->storedFilesControllerRecord;
}

std::shared_ptr<SyncFilesController> MasterTransferJob::NewFilesController(AddTransferParams& params,
                                                                          std::shared_ptr<DiskIO>& diskIO) {
    if (!shareContext) shareContext = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> controller = SyncFilesController::Create(GetSettings(), shareContext, 2);
    if (!controller) return nullptr;
    // A new source that fails to index is not sent as an entry carrying the error.
    controller->SetEntryOnIndexFailure(false);
    params.folderKey = key;
    params.accessType = 2;
    params.cluster = MakeFolderCluster();
    CoreServices* core = syncManager != nullptr ? syncManager : CoreServices::Get();
    diskIO = core != nullptr ? core->GetDiskIO() : nullptr;
    return controller;
}

std::shared_ptr<SyncFilesController> MasterTransferJob::CreateFilesController(bool /*newFolder*/) {
    if (key == nullptr) return nullptr;
    std::shared_ptr<const BencodedDict> previousRun = FindPreviousRun();
    AddTransferParams params;
    std::shared_ptr<DiskIO> diskIO;
    std::shared_ptr<SyncFilesController> controller = NewFilesController(params, diskIO);
    if (!controller) return nullptr;
    if (previousRun != nullptr) params.previousRunConfig = std::make_shared<const BencodedDict>(*previousRun);
    controller->Init(params, 0, this, diskIO, folderState, jobActivityMonitor);
    // A job sends what it was given once; it does not follow later changes.
    controller->SetContinuousTransfer(false);
    return controller;
}

std::shared_ptr<SyncFilesController> MasterTransferJob::CreateFilesControllerFromDict(const BencodedDict& record) {
    if (key == nullptr || state == JobState::INVALID) return nullptr;
    // A finished job has no files; BaseTransfer keeps its "fc" record.
    if (IsTerminalState(state)) return nullptr;
    const BencEntity* fc = record.Get("fc");
    const bool stored = (fc != nullptr && fc->GetType() == BENC_DICT) || record.Get("db_name") != nullptr ||
                        record.Get("db_path") != nullptr;
    if (!stored) return CreateFilesController(false);
    AddTransferParams params;
    std::shared_ptr<DiskIO> diskIO;
    std::shared_ptr<SyncFilesController> controller = NewFilesController(params, diskIO);
    if (!controller) return nullptr;
    controller->LoadConfig(params, record, 0, true, this, diskIO, folderState, jobActivityMonitor);
    return controller;
}

void MasterTransferJob::AddPathsToFilesController(SyncFilesController& controller) {
    if (pathList.IsEmpty() || !HasVirtualController()) return;
    pathsAwaitController = !controller.IsInitialized();
    if (pathsAwaitController) return;
    controller.SetPathForDiskIOIfEmpty(pathList.First().path);
    for (const JobPathPair& pair : pathList.ControllerOrder()) controller.AddFile(pair.path, pair.treePath);
}

// ---- Paths

bool MasterTransferJob::AddPath(const std::string& path, const std::string& treePath, bool createParents,
                                ErrorInfo* error) {
    auto refuse = [&](SYNC_ERROR code, std::string text) {
        LogPrint(kMasterJobLogMask, "TRANSFER[%R]: path \"%s\" => \"%s\" refused: %s", &GetLogIdentity(),
                 path.c_str(), treePath.c_str(), text.c_str());
        if (error != nullptr) {
            *error = ErrorInfo(code, std::move(text));
            error->http_status = 200;
        }
        return false;
    };
    if (HasCloudPathPrefix(path.data(), path.size()))
        return refuse(SE_FS_CLOUD_ERROR, "Storage connector paths are not supported by transfer jobs");
    if (!IsSafeJobTreePath(treePath))
        return refuse(SE_FS_INVALID_PATH, StrFormat("Tree path \"%s\" leaves the job tree", treePath.c_str()));
    // The check a new folder passes: a job may not send what a folder could
    // not share. It runs on the canonical path, so ".." and links cannot
    // leave the permitted area.
    CoreServices* core = syncManager != nullptr ? syncManager : CoreServices::Get();
    if (path.empty() || (core != nullptr && !core->ResolveFolderPath(path, 0, nullptr)))
        return refuse(SE_FS_RESTRICTED_AREA, StrFormat("Access to \"%s\" not permitted", path.c_str()));

    if (pathList.IsEmpty() || !jobBridge) NewJobBridge(path);
    const bool followLinks = GetSettings()->Get<bool>(tsid::follow_symlinks) && jobBridge &&
                             jobBridge->CanFollowSymlinks();
    const std::string normalized = jobBridge ? jobBridge->NormalizePath(path, !followLinks) : path;

    const JobPathPair* existing = nullptr;
    switch (pathList.Add(normalized, treePath, createParents, &existing)) {
        case JobPathList::AddResult::kAdded:
            UpdateScriptPath();
            return true;
        case JobPathList::AddResult::kSame:
            return true;
        case JobPathList::AddResult::kModeRefused:
            return false;
        case JobPathList::AddResult::kDuplicate:
            if (error != nullptr) {
                *error = ErrorInfo(SE_SM_DUPLICATE_FOLDER, StrFormat("%s => %s already defined as %s",
                                                                     normalized.c_str(), treePath.c_str(),
                                                                     existing->path.c_str()));
                error->http_status = 200;
            }
            return false;
    }
    return false;
}

bool MasterTransferJob::SetMasterCommand(const BencodedDict& command, ErrorInfo* error) {
    // The same checks as the other commands: shell and environment rules.
    JobCommands candidate;
    candidate.masterCommand = command;
    ScriptCommand probe = GetCommandForThisOS(candidate, JobCommands::kMaster);
    const std::string refusal = probe.script.empty() ? std::string() : CheckCommand(probe);
    if (!refusal.empty()) {
        if (error != nullptr) *error = ErrorInfo(SE_PRE_COMMAND_FAILED, refusal);
        LogPrint(kMasterJobLogMask, "TRANSFER[%R]: master command refused: %s", &GetLogIdentity(), refusal.c_str());
        return false;
    }
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: set master command", &GetLogIdentity());
    commands.masterCommand = command;
    return true;
}

// ---- Commit

ErrorInfo MasterTransferJob::Commit() {
    if (pathList.IsEmpty()) {
        LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: paths is empty", &GetLogIdentity());
        return ErrorInfo(SE_OPERATION_DENIED, "paths is empty");
    }
    if (!filesController) return ErrorInfo(SE_OPERATION_DENIED, "the job has no files controller");
    if (filesController->GetCommitInfo().has_value()) {
        LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: won't apply commit twice", &GetLogIdentity());
        return ErrorInfo(SE_OPERATION_DENIED, "won't apply commit twice");
    }
    SetState(JobState::EXECUTING_PRE_SCRIPT);
    ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kMaster);
    ExecuteCommand(command);
    return ErrorInfo();
}

void MasterTransferJob::OnCommandExecuted(int exitCode) {
    if (exitCode != 0) {
        const bool kept = state == JobState::EXECUTING_COMPLETE_SCRIPT && DeletesSyncedFiles();
        TransferJob::OnCommandExecuted(exitCode);
        // No clean-up follows: what the job kept for it goes as it would
        // have at the complete script.
        if (kept && state == JobState::CRITICAL_ERROR) EndTransfer(JobState::CRITICAL_ERROR);
        return;
    }
    const std::string stage = GetScriptName();
    const bool cleaning = StartCleanup(true);
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: executed %s, exit_code = %d", &GetLogIdentity(), stage.c_str(),
                   0);
    if (cleaning) return;
    if (state == JobState::EXECUTING_COMPLETE_SCRIPT) {
        // Without a clean-up the job lets go of what it kept for one.
        if (DeletesSyncedFiles()) FinishKeptJob();
        else Finish();
        return;
    }
    if (state != JobState::EXECUTING_PRE_SCRIPT) return;
    SetState(JobState::WORKING);
    if (!filesController) return;
    AddPathsToFilesController(*filesController);
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: queued apply_commit message", &GetLogIdentity());
    ScheduleApplyCommit("command executed");
    if (shareContext && shareContext->clusterLeader) {
        const PeerRef& leader = FindPeer(*shareContext->clusterLeader);
        if (leader && leader->stateTask) leader->stateTask->ForceRun("follower wants commit entry");
    }
}

bool MasterTransferJob::ApplyCommit() {
    if (!filesController) return true;
    SyncFilesController& fc = *filesController;
    if (!fc.IsInitialized() || pathsAwaitController || fc.GetLiveIndexingJobs() > 0 || fc.GetBusyCount() > 0 || IsScanPending() ||
        fc.IsStopping())
        return false;
    if (folderState && folderState->GetErrorInfo().HasError()) return false;
    if (!AllFilesHashed()) return false;
    if (!ClusterRole::IsFollower(GetClusterRole())) {
        if (!fc.HasIndexingStarted()) return false;
        if (state == JobState::EXECUTING_PRE_SCRIPT) return true;
        CreateCommitEntry();
        // The tree was not hashed through yet: the entry comes at a later try.
        if (HasVirtualController() && fc.IsCommitInfoMissing()) return false;
    } else if (HasVirtualController() && fc.IsCommitInfoMissing()) {
        // A follower waits for the leader's commit entry; a continuous job's
        // leader writes none, so its followers have nothing to wait for.
        return false;
    }
    SetState(JobState::SEEDING);
    return true;
}

bool MasterTransferJob::AllFilesHashed() const {
    if (!filesController) return true;
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    if (!settings->Get<bool>(tsid::lazy_indexing) || !filesController->IsLazyIndexing() ||
        !settings->Get<bool>(tsid::transfer_job_force_owner_to_hash_file))
        return true;
    std::function<bool(const SyncFileEntry*)> hashed = [&](const SyncFileEntry* entry) {
        if (const FileEntryArray* children = entry->GetChildrenArray()) {
            for (size_t i = 0; i < children->Size(); ++i)
                if (!hashed(children->At(i))) return false;
        }
        return !entry->IsFileWithContent() || entry->HasFlag(SyncFileEntry::modificationIgnored) ||
               !entry->GetHash().empty();
    };
    const SyncFileEntry* root = filesController->GetRootEntry();
    return root == nullptr || hashed(root);
}

void MasterTransferJob::CreateCommitEntry() {
    if (!filesController) return;
    filesController->CreateCommitEntry(expiration, GetScriptTexts(commands, JobCommands::kPost),
                                       GetScriptTexts(commands, JobCommands::kComplete));
}

// ---- End of the job

bool MasterTransferJob::DeletesSyncedFiles() const { return GetSettings()->Get<bool>(tsid::delete_synced_files); }

bool MasterTransferJob::StopsOnState(JobState newState) const {
    return newState >= JobState::ARCHIVING_LOGS || !DeletesSyncedFiles();
}

bool MasterTransferJob::ReleasesOnState(JobState newState) const {
    return newState >= JobState::ARCHIVING_LOGS || !DeletesSyncedFiles();
}

void MasterTransferJob::OnJobAddFailed(const std::string& diskPath, const ErrorInfo& error) {
    OnOperationFailed(diskPath, error);
}

void MasterTransferJob::OnOperationFailed(const std::string& path, const ErrorInfo& error) {
    const std::string text = error.Format(false);
    LogPrint(kMasterJobLogMask, "TRANSFER[%R]: operation failed, path: \"%s\", error: %s", &GetLogIdentity(),
             path.c_str(), text.c_str());
    SetState(JobState::CRITICAL_ERROR);
    ReportError(static_cast<ErrorScope>(7), SE_OPERATION_ABORTED, false,
                StrFormat("Error %s on path: \"%s\"", text.c_str(), path.c_str()));
    Finish();
}

// ---- Files-controller events

bool MasterTransferJob::ReportFileErrors(SyncFileEntry* entry, int reason) {
    // The error status the source clean-up records on an entry it left.
    constexpr int kCleanupLeftEntry = 16;
    if (state == JobState::CLEANING_UP_SRC && reason == kCleanupLeftEntry) return true;
    return TransferJob::ReportFileErrors(entry, reason);
}

void MasterTransferJob::OnBecameClusterLeader() {
    TransferJob::OnBecameClusterLeader();
    ScheduleApplyCommit("redo commit on new leader");
}

void MasterTransferJob::OnRemoteFileAdded(SyncFileEntry* entry) {
    TransferJob::OnRemoteFileAdded(entry);
    if (GetClusterRole() == ClusterRole::kLeader) ScheduleApplyCommit("new leader tree changes");
}

void MasterTransferJob::OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) {
    TransferJob::OnRemoteFileRemoved(remote, local);
    if (GetClusterRole() == ClusterRole::kLeader) ScheduleApplyCommit("new leader tree changes");
}

void MasterTransferJob::OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t flags) {
    TransferJob::OnRemoteFileChanged(local, remote, flags);
    if (GetClusterRole() == ClusterRole::kLeader) ScheduleApplyCommit("new leader tree changes");
}

// ---- Stored record

void MasterTransferJob::SerializeFields(BencodeWriter& writer) {
    pathList.Save(writer);
    writer.WriteCString("working_dir");
    writer.WriteString(workingDir.data(), static_cast<uint32_t>(workingDir.size()));
    LogPrintMasked(kMasterJobLogMask, "TRANSFER[%R]: save config. num_paths = %z", &GetLogIdentity(),
                   pathList.Pairs().size());
    TransferJob::SerializeFields(writer);
}

bool MasterTransferJob::Remove(bool deleteFiles) {
    CoreServices* core = syncManager != nullptr ? syncManager : CoreServices::Get();
    if (!filesController && storedFilesControllerRecord && core != nullptr && core->GetDiskIO()) {
        auto job = std::make_unique<CleanupPreviousRunJob>(*storedFilesControllerRecord);
        job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
        core->GetDiskIO()->QueueJob(std::move(job), kMasterAnyDrive, true);
    }
    return TransferJob::Remove(deleteFiles);
}

void RegisterMasterTransferJobKind() {
    TransferJob::RegisterKind(TransferJob::kMasterJob, [](std::shared_ptr<RunContext> context, const std::string&, int) {
        return static_cast<TransferJob*>(new MasterTransferJob(std::move(context)));
    });
}
