// The transfer job base: the state machine, the names, the factories, the
// per-second work and the job keys of the stored record. Everything runs on
// the core thread (or under the core lock).

#include "core/transfer/TransferJob.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/state/CoreStateFile.h"
#include "core/status/FolderState.h"
#include "core/base/RunContext.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/transfer/ExecuteScriptJob.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/state/links/TransferEventsLogLink.h"
#include "core/status/TransferWarningFiles.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "core/state/Upgrade.h"
#include "events/SyncCoreListener.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/CloudCredentials.h"
#include "core/transfer/JobPathCredentials.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kJobLogMask = TransferLog::kFolderMask;

struct JobStateName {
    const char* name;
    JobState value;
};

// Built once; the stored numbers are the enum's values.
constexpr std::array<JobStateName, kJobStateCount> kJobStateNames = {{
    {"INVALID", JobState::INVALID},
    {"WAITING_COMMIT", JobState::WAITING_COMMIT},
    {"EXECUTING_PRE_SCRIPT", JobState::EXECUTING_PRE_SCRIPT},
    {"WORKING", JobState::WORKING},
    {"WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION", JobState::WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION},
    {"EXECUTING_PRE_MOVE_SCRIPT", JobState::EXECUTING_PRE_MOVE_SCRIPT},
    {"MOVING", JobState::MOVING},
    {"CLEANING_UP_DST", JobState::CLEANING_UP_DST},
    {"WAITING_SCRIPT_EXECUTION", JobState::WAITING_SCRIPT_EXECUTION},
    {"EXECUTING_POST_SCRIPT", JobState::EXECUTING_POST_SCRIPT},
    {"SEEDING", JobState::SEEDING},
    {"EXECUTING_COMPLETE_SCRIPT", JobState::EXECUTING_COMPLETE_SCRIPT},
    {"CLEANING_UP_SRC", JobState::CLEANING_UP_SRC},
    {"ARCHIVING_LOGS", JobState::ARCHIVING_LOGS},
    {"COMPLETED", JobState::COMPLETED},
    {"EXPIRED", JobState::EXPIRED},
    {"CRITICAL_ERROR", JobState::CRITICAL_ERROR},
    {"SCRIPT_ABORTED_ON_SHUTDOWN", JobState::SCRIPT_ABORTED_ON_SHUTDOWN},
}};

struct JobScriptStage {
    JobState state;
    const char* name;
};
constexpr std::array<JobScriptStage, 4> kJobScriptStages = {{
    {JobState::EXECUTING_COMPLETE_SCRIPT, "Complete script"},
    {JobState::EXECUTING_PRE_MOVE_SCRIPT, "Pre-move script"},
    {JobState::EXECUTING_POST_SCRIPT, "Post-download script"},
    {JobState::EXECUTING_PRE_SCRIPT, "Pre-indexing script"},
}};

static_assert(BaseTransfer::kJobStateExpired == static_cast<int>(JobState::EXPIRED),
              "the core prunes expired jobs by this value");

bool JobStateInRange(JobState state) {
    const auto value = static_cast<int32_t>(state);
    return value >= 0 && value < kJobStateCount;
}

std::mutex& JobKindsLock() {
    static std::mutex lock;
    return lock;
}

std::map<int, TransferJob::KindMaker>& JobKinds() {
    static std::map<int, TransferJob::KindMaker> kinds;
    return kinds;
}

TransferJob* MakeJobOfKind(int type, std::shared_ptr<RunContext> context, const std::string& path, int extra) {
    TransferJob::KindMaker maker;
    {
        std::lock_guard<std::mutex> lock(JobKindsLock());
        const auto it = JobKinds().find(type);
        if (it != JobKinds().end()) maker = it->second;
    }
    if (!maker) {
        LogPrint(LOG_GENERAL, "TRANSFER: no job kind for job_type %d", type);
        return nullptr;
    }
    return maker(std::move(context), path, extra);
}

bool JobRootHasChildren(const SyncFilesController& fc) {
    const SyncFileEntry* root = fc.GetRootEntry();
    const FileEntryArray* children = root != nullptr ? root->GetChildrenArray() : nullptr;
    return children != nullptr && !children->IsEmpty();
}

const std::string& JobEmptyText() {
    static const std::string empty;
    return empty;
}

}  // namespace

// ---- Names

const char* TransferJob::GetStateName(JobState state) {
    if (!JobStateInRange(state)) AssertFailed(QS_ASSERT_SOURCE("transfer/TransferJob"), 1018, kAssertCode);
    return kJobStateNames[static_cast<size_t>(state)].name;
}

const char* TransferJob::GetJobTypeName(int type) {
    switch (type) {
        case kMasterJob:
            return "master";
        case kContinuousMasterJob:
            return "master_continuous";
        case kSlaveJob:
        case kScriptOnlyJob:
            return "slave";
        default:
            return "invalid";
    }
}

bool TransferJob::IsExecutingScriptState(JobState state) {
    return state == JobState::EXECUTING_PRE_SCRIPT || state == JobState::EXECUTING_PRE_MOVE_SCRIPT ||
           state == JobState::EXECUTING_POST_SCRIPT || state == JobState::EXECUTING_COMPLETE_SCRIPT;
}

bool TransferJob::IsTerminalState(JobState state) { return state >= JobState::COMPLETED; }

JobState TransferJob::StateFromScriptName(const std::string& name) {
    for (const JobScriptStage& stage : kJobScriptStages)
        if (name == stage.name) return stage.state;
    return JobState::CRITICAL_ERROR;
}

JobState TransferJob::StateFromName(const std::string& name) {
    const JobState script = StateFromScriptName(name);
    if (script != JobState::CRITICAL_ERROR) return script;
    for (const JobStateName& entry : kJobStateNames)
        if (name == entry.name) return entry.value;
    return JobState::CRITICAL_ERROR;
}

const std::string& TransferJob::GetScriptName() const {
    static const std::array<std::string, 4> names = {kJobScriptStages[0].name, kJobScriptStages[1].name,
                                                     kJobScriptStages[2].name, kJobScriptStages[3].name};
    for (size_t i = 0; i < kJobScriptStages.size(); ++i)
        if (kJobScriptStages[i].state == state) return names[i];
    return JobEmptyText();
}

const std::string& TransferJob::GetStageName() const {
    const std::string& script = GetScriptName();
    if (!script.empty()) return script;
    static const std::array<std::string, kJobStateCount> names = [] {
        std::array<std::string, kJobStateCount> out;
        for (size_t i = 0; i < out.size(); ++i) out[i] = kJobStateNames[i].name;
        return out;
    }();
    return JobStateInRange(state) ? names[static_cast<size_t>(state)] : JobEmptyText();
}

bool TransferJob::IsPastTransferState(const std::string& stage) const { return StateFromName(stage) < state; }

std::string TransferJob::GetJobScript() const { return GetScriptName(); }

// ---- Factories

void TransferJob::RegisterKind(int type, KindMaker maker) {
    std::lock_guard<std::mutex> lock(JobKindsLock());
    if (maker) JobKinds()[type] = std::move(maker);
    else JobKinds().erase(type);
}

bool TransferJob::HasKind(int type) {
    std::lock_guard<std::mutex> lock(JobKindsLock());
    return JobKinds().count(type) != 0;
}

TransferJob* TransferJob::Create(JobCreationParams& params) {
    TransferJob* job = MakeJobOfKind(params.jobType, params.runContext, params.path, params.extra);
    if (job == nullptr) return nullptr;
    job->scriptLauncher = std::move(params.scriptLauncher);
    BencodedDict clusterInfo;
    if (params.settings != nullptr) {
        uint32_t changed = 0;
        job->ApplyTransferSettings(*params.settings, changed);
        const BencEntity* cluster = params.settings->Get("cluster_info");
        if (cluster != nullptr && cluster->GetType() == BENC_DICT)
            clusterInfo = static_cast<const BencodedDict&>(*cluster);
    }
    const MCInfo info = params.mcInfo != nullptr ? *params.mcInfo : MCInfo();
    job->InitNew(params.folderKey, params.creationContext, clusterInfo, info);
    return job;
}

bool TransferJob::CheckRecord(const BencodedDict& record, std::string* why) {
    const auto fail = [why](const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    static constexpr const char* kIntegerKeys[] = {
        "job_type", "job_state", "finish_time", "expiration", "job_state_version", "script_execution_window_start",
        "script_execution_window_duration", "pre_move_script_execution_window_start",
        "pre_move_script_execution_window_duration"};
    for (const char* key : kIntegerKeys) {
        const BencEntity* value = record.Get(key);
        if (value != nullptr && value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT) return fail(std::string("\"") + key + "\" is not an integer");
    }
    static constexpr const char* kDictKeys[] = {"key", "master_command", "pre_move_command", "command",
                                                "complete_command"};
    for (const char* key : kDictKeys) {
        const BencEntity* value = record.Get(key);
        // An old record's plain "command" text is turned into a dictionary
        // by the upgrade.
        const bool text = value != nullptr && (value->GetType() == BENC_STRING || value->GetType() == BENC_BYTES) && std::string_view(key) == "command";
        if (value != nullptr && value->GetType() != BENC_DICT && !text)
            return fail(std::string("\"") + key + "\" is not a dictionary");
    }
    if (const BencEntity* vars = record.Get("env_vars"); vars != nullptr && vars->GetType() != BENC_LIST)
        return fail("\"env_vars\" is not a list");
    if (record.Get("key") == nullptr) return fail("\"key\" is missing");
    // An old record without "job_type" says its state in other keys.
    if (record.Get("job_type") != nullptr && record.Get("job_state") == nullptr) return fail("\"job_state\" is missing");
    const int64_t stored = record.GetInt64("job_state", 0);
    if (stored < 0 || stored >= kJobStateCount) return fail("\"job_state\" is out of range");
    return true;
}

TransferJob* TransferJob::CreateFromRecord(const BencodedDict& record, std::shared_ptr<RunContext> context,
                                           bool allowPlaceholderKey, std::shared_ptr<void> creationContext,
                                           std::shared_ptr<ScriptLauncher> launcher) {
    BencodedDict copy = record;
    Upgrade::UpgradeJobDict(copy);
    Upgrade::UpgradeJobStatus(copy);
    const int type = static_cast<int>(copy.GetInt64("job_type", 0));
    std::unique_ptr<TransferJob> job(MakeJobOfKind(type, std::move(context), std::string(), 0));
    if (job == nullptr) return nullptr;
    job->scriptLauncher = std::move(launcher);
    if (!job->InitFromRecord(copy, allowPlaceholderKey, std::move(creationContext))) return nullptr;
    // The whole record is in: what the restored state still owes runs once.
    job->RunRestoredState();
    return job.release();
}

// ---- Construction

TransferJob::TransferJob(std::shared_ptr<RunContext> context)
    : BaseTransfer(std::move(context)), ignoreList(std::make_unique<SyncIgnoreList>()) {
    CoreLockGuard lock;
    readStatusTask = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskCallback<TransferJob, &TransferJob::ReadStatus>(this), "ReadStatus");
}

TransferJob::~TransferJob() {
    CoreLockGuard lock;
    // A script still running keeps its job object, which must no longer
    // reach this one.
    scriptConnections.clear();
    if (readStatusTask) readStatusTask->Cancel();
    readStatusTask.reset();
}

void TransferJob::OnInit() { GetSettings()->Set<int>(tsid::overwrite_changes, 1, true); }

void TransferJob::ApplyDescription(const AddTransferParams& params) {
    uiName = params.name;
    metadata = params.metadata;
}

ErrorInfo TransferJob::InitNew(AddTransferParams&) {
    return ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, "a transfer job is not made from a folder description");
}

// ---- Transitions

void TransferJob::NotifyStateChanged() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferStateChanged(this); });
}

void TransferJob::SetState(JobState newState) {
    if (newState == state) return;
    if (!JobStateInRange(newState) || !JobStateInRange(state))
        AssertFailed(QS_ASSERT_SOURCE("transfer/TransferJob"), 1018, kAssertCode);
    LogPrintMasked(kJobLogMask, "TRANSFER[%R]: change state from \"%s\" to \"%s\"", &GetLogIdentity(),
                   GetStateName(state), GetStateName(newState));
    state = newState;
    deferredCommand.reset();

    if (state == JobState::SEEDING) {
        if (updatePeersStatTask != nullptr) updatePeersStatTask->ForceRun("Transfer finished");
        if (filesController != nullptr && filesController->IsInitialized()) SaveFiles(true, true);
        if (syncManager != nullptr) syncManager->GetStateFile().RequestStateSave();
    }
    NotifyStateChanged();

    if (IsTerminalState(state)) {
        if (filesController != nullptr && filesController->IsInitialized())
            filesController->QueueCleanTempFilesAtJobEnd(static_cast<int32_t>(state));
        // The run is over: its events log is written out and archived whole.
        if (eventsLog != nullptr) {
            eventsLog->Disable();
            eventsLog->ArchiveAll();
        }
    }
    if (state == JobState::WORKING && completeRequested) {
        completeRequested = false;
        SetState(JobState::SEEDING);
        Complete();
        return;
    }
    if (state == JobState::MOVING && filesController != nullptr) filesController->DisablePeriodicScan();
}

void TransferJob::EndTransfer(JobState newState) {
    if (runningScript != nullptr &&
        (newState == JobState::SCRIPT_ABORTED_ON_SHUTDOWN || newState == JobState::EXPIRED)) {
        const int timeout = GetSettings()->Get<int>(tsid::transfer_job_script_timeout_on_termination);
        runningScript->Abort(static_cast<uint64_t>(timeout > 0 ? timeout : 0));
    }
    SetState(newState);
    UpdateSpeeds();
    if (updatePeersStatTask != nullptr) updatePeersStatTask->InvokeImmediately();
    const bool stops = StopsOnState(newState);
    if (stops) Stop(kStopUser, false, true);
    if (ReleasesOnState(newState) && filesController != nullptr) {
        filesController->RemoveFolderData();
        DropFilesController();
        if (stops) DisableDiscovery(newState == JobState::EXECUTING_COMPLETE_SCRIPT);
    }
    if (state == JobState::EXPIRED) expiration = CoreWallNow.load(std::memory_order_relaxed);
}

ErrorInfo TransferJob::Complete() {
    if (state != JobState::SEEDING) {
        if (GetClusterRole() == ClusterRole::kNone) {
            LogPrint(kJobLogMask, "TRANSFER[%R]: Can't complete transfer in state %s", &GetLogIdentity(),
                           GetStateName(state));
            return ErrorInfo(SE_OPERATION_DENIED,
                             StrFormat("Can't complete transfer in state %s", GetStateName(state)));
        }
        if (state != JobState::WORKING) {
            completeRequested = true;
            return ErrorInfo();
        }
        state = JobState::SEEDING;
    }
    EndTransfer(JobState::EXECUTING_COMPLETE_SCRIPT);
    ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kComplete);
    ExecuteCommand(command);
    return ErrorInfo();
}

void TransferJob::Finish() {
    finishTime = CoreWallNow.load(std::memory_order_relaxed);
    if (state <= JobState::ARCHIVING_LOGS) SetState(JobState::COMPLETED);
}

void TransferJob::SetExpiration(int64_t seconds) {
    expiration = seconds == 0 ? 0 : CoreWallNow.load(std::memory_order_relaxed) + seconds;
}

// ---- Per-second work and run state

void TransferJob::SecondsTick() {
    BaseTransfer::SecondsTick();
    CheckScriptWindow();
    // A running script may write its status at any time.
    if (runningScript != nullptr) ScheduleReadStatus("Script running");
    if (deferredCommand != nullptr) {
        const bool wasAsked = deferredCommand->asked;
        deferredCommand->asked = !wasAsked;
        // Every other second: the leader's answer takes a while.
        if (!wasAsked && clusterTransfer) clusterTransfer->RequestLeaderTransferState(GetStageName());
    }
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (state == JobState::EXPIRED || expiration == 0 || expiration >= now) return;
    if (filesController == nullptr) {
        // Nothing to queue behind: expire now rather than never.
        EndTransfer(JobState::EXPIRED);
        return;
    }
    // Behind the controller's queued work, so no job of it runs on a
    // released controller; a new message at each tick until expired.
    std::weak_ptr<BaseTransfer*> token = selfToken;
    std::weak_ptr<SyncFilesController> weakController = filesController;
    filesController->QueueMessage(
        [token, weakController] {
            const std::shared_ptr<BaseTransfer*> self = token.lock();
            const std::shared_ptr<SyncFilesController> fc = weakController.lock();
            if (self == nullptr || fc == nullptr || fc->IsShuttingDown()) return;
            auto* job = static_cast<TransferJob*>(*self);
            if (job->state != JobState::EXPIRED) job->EndTransfer(JobState::EXPIRED);
        },
        FCPriority::Urgent, false);
}

void TransferJob::Start(int source, bool force) {
    if (IsTerminalState(state) && StopsOnState(state)) return;
    BaseTransfer::Start(source, force);
}

void TransferJob::Shutdown() {
    if (runningScript != nullptr && GetSettings()->Get<bool>(tsid::transfer_job_terminate_script_on_shutdown)) {
        EndTransfer(JobState::SCRIPT_ABORTED_ON_SHUTDOWN);
        ReportError(kErrorScopeJobs, SE_SCRIPT_ABORTED_DURING_SHUTDOWN, true,
                    SyncErrorMessage(SE_SCRIPT_ABORTED_DURING_SHUTDOWN));
        Finish();
    }
    BaseTransfer::Shutdown();
}

bool TransferJob::IsActive() const { return state <= JobState::SEEDING; }

void TransferJob::OnFoundPeer(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                              TRANSPORT transport, uint32_t version, const ByteVector& extra, SyncPeerType type) {
    if (state == JobState::EXECUTING_COMPLETE_SCRIPT) return;
    BaseTransfer::OnFoundPeer(id, cluster, address, transport, version, extra, type);
}

void TransferJob::ResetCluster(const BencodedDict& info, bool resetLocalPeerId) {
    if (state == JobState::EXPIRED) BaseTransfer::ResetCluster(BencodedDict(), resetLocalPeerId);
    else BaseTransfer::ResetCluster(info, resetLocalPeerId);
}

// ---- Status

bool TransferJob::IsFilesControllerIdle() const {
    if (!BaseTransfer::IsFilesControllerIdle()) return false;
    if (deferredCommand == nullptr && IsExecutingScriptState(state)) return false;
    return state != JobState::ARCHIVING_LOGS;
}

int TransferJob::GetState() const {
    if (IsTerminalState(state)) return finishTime <= 0 ? 12 : 7;
    if (filesController == nullptr) return 10;
    // Files changed under the job and nothing left to fetch: the job rests.
    if (folderState != nullptr && folderState->HasWarning(kWarningFileModified) && !HasFileToDownload()) return 10;
    return BaseTransfer::GetState();
}

bool TransferJob::HasFileToDownload() const {
    const SyncFileEntry* root = filesController != nullptr ? filesController->GetRootEntry() : nullptr;
    if (root == nullptr || !shareContext) return false;
    const ShareContext& ctx = *shareContext;
    std::function<bool(const SyncFileEntry&)> below = [&](const SyncFileEntry& entry) {
        const FileEntryArray* children = entry.GetChildrenArray();
        if (children == nullptr) return false;
        for (size_t i = 0; i < children->Size(); ++i) {
            const SyncFileEntry* child = children->At(i);
            if (child == nullptr) continue;
            if (child->GetType() == FT_FILE && child->ShouldDownload(ctx)) return true;
            if (below(*child)) return true;
        }
        return false;
    };
    return below(*root);
}

std::string TransferJob::GetStatusText() const {
    const auto baseOr = [this](const char* fallback) {
        std::string base = BaseTransfer::GetStatusText();
        return base.empty() ? std::string(fallback) : base;
    };
    switch (state) {
        case JobState::INVALID:
            return "invalid state";
        case JobState::WAITING_COMMIT: {
            std::string base = BaseTransfer::GetStatusText();
            if (!base.empty()) return base;
            if (GetPeerCounts().connectedPeers == 0) return "no peers";
            if (filesController != nullptr && !JobRootHasChildren(*filesController))
                return "waiting for files from source";
            return "downloading";
        }
        case JobState::EXECUTING_PRE_SCRIPT:
            return "executing pre-indexing script";
        case JobState::WORKING: {
            std::string base = BaseTransfer::GetStatusText();
            if (!base.empty()) return base;
            if (!IsSource()) return "downloading";
            if (filesController != nullptr &&
                (!filesController->IsIdle() || IsIndexing() || IsScanPending()))
                return "indexing";
            return "seeding";
        }
        case JobState::WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION:
            return "waiting for pre-move script execution";
        case JobState::EXECUTING_PRE_MOVE_SCRIPT:
            return "executing pre-move script";
        case JobState::MOVING:
            return "moving files";
        case JobState::CLEANING_UP_DST:
            return "cleaning up destination folder";
        case JobState::WAITING_SCRIPT_EXECUTION:
            return "waiting for scheduled script";
        case JobState::EXECUTING_POST_SCRIPT:
            return "executing post-download script";
        case JobState::SEEDING:
            return baseOr("seeding");
        case JobState::EXECUTING_COMPLETE_SCRIPT:
            return "executing complete script";
        case JobState::CLEANING_UP_SRC:
            AssertFailed(QS_ASSERT_SOURCE("transfer/TransferJob"), 1101, kAssertCode);
            return {};
        case JobState::ARCHIVING_LOGS:
            return "archiving script logs";
        case JobState::COMPLETED:
            return "successfully finished";
        case JobState::EXPIRED:
            return "expired";
        case JobState::CRITICAL_ERROR:
            return "error";
        case JobState::SCRIPT_ABORTED_ON_SHUTDOWN:
            return "script aborted on agent shutdown";
    }
    return {};
}

// ---- Files

bool TransferJob::AddPath(const std::string&, const std::string&, bool, ErrorInfo* error) {
    if (error != nullptr) *error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, "transfer does not support files selection");
    return false;
}

bool TransferJob::AddFiles(const std::map<std::string, std::string>& files, ErrorInfo* error) {
    const auto fail = [error](SYNC_ERROR code, const std::string& text) {
        if (error != nullptr) *error = ErrorInfo(code, text);
        return false;
    };
    if (state != JobState::WAITING_COMMIT)
        return fail(SE_SM_INVALID_FOLDER_TYPE, "Adding files to committed transfer is not possible");
    if (!IsSource()) return fail(SE_SM_INVALID_FOLDER_TYPE, "Adding files to slave transfer is not possible");
    for (const auto& [path, value] : files) {
        if (!IsJobCloudPath(path)) continue;
        bool found = false;
        // A text that is no valid cloud path names no storage to hold
        // credentials for.
        if (const CloudPathT<std::string_view> cloud(path, false); cloud.IsValid())
            ResolveJobPathCredentials(CloudCredentialStores::Instance(), cloud, &found);
        if (!found) return fail(SE_MISSING_REQUIRED_PARAMETER, "Missing credentials for path " + path);
    }
    for (const auto& [path, value] : files)
        if (!AddPath(path, value, true, error)) return false;
    return true;
}

std::pair<std::string, std::vector<std::string>> TransferJob::ListTopLevelEntries() const {
    std::pair<std::string, std::vector<std::string>> out;
    out.first = GetPath();
    if (filesController == nullptr) return out;
    const std::string prefix = out.first.empty() ? std::string() : out.first + "/";
    const SyncFileEntry* root = filesController->GetRootEntry();
    const FileEntryArray* children = root != nullptr ? root->GetChildrenArray() : nullptr;
    if (children == nullptr) return out;
    const char delimiter = filesController->GetDelimiter();
    for (size_t i = 0; i < children->Size(); ++i) {
        const SyncFileEntry* child = children->At(i);
        if (child == nullptr) continue;
        if (ignoreList->IsMatched(child->BuildPathString(delimiter))) continue;
        std::string name = child->GetNameOnDiskOrName();
        if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        out.second.push_back(std::move(name));
    }
    return out;
}

// ---- File errors

namespace {

// The error statuses a skipped entry is described by, in the order their
// texts are looked at; the last one the entry carries wins.
constexpr std::pair<int32_t, const char*> kJobFileErrorTexts[] = {
    {1, "File is opened by another application"},
    {2, "There is not enough permission to access the file"},
    {3, "Can't set ACL, not enough privileges or a new permission is incorrect"},
    {4, "Can't read ACL"},
    {11, "Can't read ACL. There's no name associated with UID/GID"},
    {5, "Can't set modification time"},
    {6, "Filename contains unsupported characters"},
};

// Download failures that say nothing about the file itself: they never
// make a job skip it.
bool IsJobSkipNeutralKind(int32_t kind) { return kind == 12 || kind == 13 || kind == 15 || kind == 16; }

}  // namespace

std::string TransferJob::FileErrorsText(const SyncFileEntry& entry) {
    const std::vector<SyncFileEntry::ErrorStatus> statuses = entry.GetErrorStatusList();
    const char* known = nullptr;
    for (const auto& [code, text] : kJobFileErrorTexts)
        if (entry.HasErrorStatus(static_cast<uint32_t>(code))) known = text;
    if (known != nullptr) return known;
    std::string text;
    for (const SyncFileEntry::ErrorStatus& status : statuses) {
        if (!text.empty()) text += "; ";
        text += StrFormat("File error, code = %d", status.code);
    }
    return text;
}

void TransferJob::OnEntryFileError(SyncFileEntry* entry) {
    if (entry == nullptr || folderState == nullptr || !folderState->AddFileModifiedWarning(*entry)) return;
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileChanged(entry, this); });
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileModified(entry, this); });
}

void TransferJob::SkipEntryTree(SyncFileEntry* entry) {
    if (entry == nullptr || filesController == nullptr) return;
    SyncFilesController& fc = *filesController;
    std::function<void(SyncFileEntry*)> mark = [&](SyncFileEntry* e) {
        if (e->IsCreated(false) && !e->HasFlag(SyncFileEntry::modificationIgnored)) fc.IgnoreModifiedFile(e, true);
        if (FileEntryArray* children = e->GetChildrenArray())
            for (size_t i = 0; i < children->Size(); ++i)
                if (SyncFileEntry* child = children->At(i)) mark(child);
    };
    mark(entry);
    OnLocalTreeChanged();
}

bool TransferJob::ReportFileErrors(SyncFileEntry* entry, int /*reason*/) {
    if (entry == nullptr || !entry->HasErrorStatus() || entry->HasFlag(SyncFileEntry::modificationIgnored) ||
        !GetSettings()->Get<bool>(tsid::transfer_job_skip_locked_files))
        return true;
    const std::string path = entry->GetFullPath();
    const std::string text = FileErrorsText(*entry);
    SkipEntryTree(entry);
    NotifyFileSkipped(path, text);
    return true;
}

bool TransferJob::OnEntryErrorAdded(SyncFileEntry* entry, uint32_t status) {
    if (!BaseTransfer::OnEntryErrorAdded(entry, status)) return false;
    ReportFileErrors(entry, static_cast<int>(status));
    return true;
}

void TransferJob::OnFileDownloadError(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                                      int32_t kind) {
    if (entry != nullptr && error != nullptr) {
        const bool skipLocked = GetSettings()->Get<bool>(tsid::transfer_job_skip_locked_files);
        const bool shutdown = kind == FileEntryErrorCode::Ignorable || error->code == SE_SHUTTING_DOWN;
        if (!skipLocked && !shutdown &&
            (kind == FileEntryErrorCode::ParentChanged || kind == FileEntryErrorCode::FileChanged))
            OnEntryFileError(entry);
        // A download stopped by the shutdown says nothing of the file: a
        // skip would outlive the restart and the file would never come.
        if (skipLocked && !shutdown && !entry->HasFlag(SyncFileEntry::modificationIgnored) &&
            !IsJobSkipNeutralKind(kind)) {
            const std::string path = entry->GetFullPath();
            SkipEntryTree(entry);
            NotifyFileSkipped(path, error->message.empty() ? error->GetText() : error->message);
        }
    }
    BaseTransfer::OnFileDownloadError(entry, error, value, kind);
}

int32_t TransferJob::OnFileSkipped(const std::string& path, const ErrorInfo& reason) {
    NotifyFileSkipped(path, reason.message.empty() ? reason.GetText() : reason.message);
    return 0;
}

void TransferJob::NotifyFileSkipped(const std::string& path, const std::string& reason) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileSkipped(this, path, reason); });
}

// ---- Stored record

void TransferJob::SerializeFields(BencodeWriter& w) {
    w.WriteCString("finish_time");
    w.WriteInt64(finishTime);
    w.WriteCString("job_type");
    w.WriteInt(GetJobType());
    w.WriteCString("job_state");
    w.WriteInt(static_cast<int32_t>(state));
    w.WriteCString("job_state_version");
    w.WriteInt(kStoredJobStateVersion);
    w.WriteCString("expiration");
    w.WriteUInt(static_cast<uint32_t>(expiration));
    SaveCommands(w);
    BaseTransfer::SerializeFields(w);
}

bool TransferJob::Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> context) {
    // The stored state first and without its side effects: they belong to
    // entering a state, and RunRestoredState runs what a restore still owes.
    const int64_t stored = record.GetInt64("job_state", 0);
    state = stored >= 0 && stored < kJobStateCount ? static_cast<JobState>(stored) : JobState::INVALID;
    if (!BaseTransfer::Load(record, allowPlaceholderKey, std::move(context))) return false;
    finishTime = record.GetInt64("finish_time", 0);
    expiration = record.GetInt64("expiration", 0);
    LoadCommands(record);
    return true;
}

void TransferJob::RunRestoredState() {
    if (state == JobState::MOVING && filesController != nullptr) filesController->DisablePeriodicScan();
    if (state == JobState::EXECUTING_COMPLETE_SCRIPT) {
        ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kComplete);
        ExecuteCommand(command);
    }
}
