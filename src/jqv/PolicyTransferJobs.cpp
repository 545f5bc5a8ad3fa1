#include "jqv/PolicyTransferJobs.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/PolicyFolders.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyStartIds.h"
#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"
#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"
#include "core/transfer/CloudCredentials.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/QuorbelCpuJob.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/path/CloudPrefix.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kTransferJobsLog = 0x20200000;
constexpr uint32_t kTransferJobsErrorLog = 0x40200000;
constexpr uint32_t kTransferJobsScriptLog = 0x80200000;
// History event of a job that could not be made.
constexpr uint32_t kTransferJobFailureKind = 9;
constexpr const char* kCommandKeys[] = {"pre_command", "post_command", "complete_command", "pre_move_command"};

const BencodedDict* TransferJobDictAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

// The named script set of the job; null when it names none or the policy
// has no dictionary of that name.
const BencodedDict* TransferJobScriptSet(const BencodedDict& job, const BencodedDict* scripts) {
    const std::string& name = job.GetString("scripts");
    if (scripts == nullptr || name.empty()) return nullptr;
    return TransferJobDictAt(*scripts, name.c_str());
}

bool HasWriteAccess(const FolderKey* key) { return key != nullptr && key->secret && key->secret->IsReadWrite(); }

// Environment names are kept to what every shell takes.
bool IsPortableTagName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Both keys present, each a 32-bit integer.
bool ReadScriptWindow(const BencodedDict& prefs, const char* startKey, const char* durationKey,
                      ScriptWindow& window) {
    if (prefs.Get(startKey) == nullptr || prefs.Get(durationKey) == nullptr) return false;
    window.start = prefs.GetInt(startKey, 0);
    window.duration = prefs.GetInt(durationKey, 0);
    return true;
}

}  // namespace

PolicyTransferJobs::PolicyTransferJobs(PolicyJobHost& host, PolicyJobs& jobs, PolicyStartIds& startIds,
                                       PolicyFolders& folders, ManagedClientContext& context)
    : host_(host), jobs_(jobs), startIds_(startIds), folders_(folders), context_(context) {}

// ---- Rules

bool PolicyTransferJobs::JobHasScripts(const BencodedDict& job, const BencodedDict* scripts) {
    for (const char* key : kCommandKeys)
        if (job.Get(key) != nullptr) return true;
    const BencodedDict* set = TransferJobScriptSet(job, scripts);
    return set != nullptr && !set->GetDictMap().empty();
}

bool PolicyTransferJobs::JobHasPreMoveCommand(const BencodedDict& job, const BencodedDict* scripts) {
    if (job.Get("pre_move_command") != nullptr) return true;
    const BencodedDict* set = TransferJobScriptSet(job, scripts);
    return set != nullptr && set->Get("pre_move_command") != nullptr;
}

PolicyTransferJobs::Environment PolicyTransferJobs::BuildEnvironment(const Environment& tagVariables,
                                                                     const std::string& role,
                                                                     const std::string& name,
                                                                     const std::string& path, int64_t startTime,
                                                                     std::vector<std::string>* skipped) {
    static constexpr std::string_view kTagPrefix = "TAG_";
    Environment vars;
    vars.reserve(tagVariables.size() + 4);
    for (const auto& [varName, value] : tagVariables) {
        const bool tagged = varName.compare(0, kTagPrefix.size(), kTagPrefix) == 0;
        if (!tagged || !IsPortableTagName(varName.substr(kTagPrefix.size()))) {
            if (skipped != nullptr) skipped->push_back(varName);
            continue;
        }
        vars.emplace_back(varName, value);
    }
    vars.emplace_back("JOB_ROLE", role);
    vars.emplace_back("JOB_NAME", name);
    vars.emplace_back("JOB_PATH", path);
    vars.emplace_back("JOB_START_TIME", std::to_string(startTime));
    return vars;
}

ErrorInfo PolicyTransferJobs::CheckJobPath(const PolicyJobEntry& entry, const ResolvedTransferPath& resolved,
                                           const std::string& prefsFolderName) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || entry.IsScript() || entry.IsReadWriteTransfer() ||
        resolved.kind == BaseTransfer::kGetFilesPath)
        return ErrorInfo();
    const std::string name = prefsFolderName.empty() ? std::string(".sync") : prefsFolderName;
    const std::string prefsFolder =
        NormalizePath(JoinPath(resolved.path.data(), resolved.path.size(), name));
    for (BaseTransfer* transfer : core->GetTransfers()) {
        const std::string& other = transfer->GetPath();
        if (other.empty() || NormalizePath(other) != prefsFolder) continue;
        return ErrorInfo(SE_SM_DUPLICATE_FOLDER, StrFormat("%s Conflicting job: %s",
                                                           SyncErrorMessage(SE_SM_DUPLICATE_FOLDER).c_str(),
                                                           transfer->GetName().c_str()));
    }
    return ErrorInfo();
}

// ---- "transfer" and "script" entries

int PolicyTransferJobs::ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entryPtr,
                                           const BencodedDict* scripts) {
    PolicyJobEntry& entry = *entryPtr;
    const BencodedDict& dict = entry.Dict();
    const char* state = host_.JobLogState();
    const int64_t policyId = host_.JobLogPolicyId();

    BaseTransfer* existing = nullptr;
    std::string jobId;
    if (!jobs_.FindJobTransfer(dict, BaseTransfer::kTransferJobKind, existing, jobId)) return kJobFailed;
    // A removed transfer is forgotten by the job list; the job is made anew.
    if (existing != nullptr && startIds_.ProcessTransferStartId(existing, dict)) existing = nullptr;
    auto* job = dynamic_cast<TransferJob*>(existing);

    const ResolvedTransferPath resolved = folders_.ResolveJobPath(entry, existing);
    if (!resolved.error.empty()) {
        LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: %s", state, policyId, resolved.error.c_str());
        host_.ReportJobError(entry.key, SE_FS_NO_FOLDER, resolved.error);
        return kJobFailed;
    }
    if (resolved.kind == BaseTransfer::kPlainPath && resolved.path.empty()) {
        LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: empty path, seems like template needs active user", state,
                       policyId);
        return kJobFailed;
    }
    LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: job info - id: %S, access: %S, path: \"%s\"", state, policyId,
                   jobId.c_str(), HasWriteAccess(entry.key.get()) ? "rw" : "ro", resolved.path.c_str());

    BaseTransfer::MCInfo identity;
    identity.startId = dict.GetInt64("startId", 0);
    identity.jid = dict.GetInt64("jid", 0);
    identity.jrid = dict.GetInt64("jrid", 0);
    identity.jobId = jobId;

    if (job != nullptr) {
        job->SetMetadata(dict.GetString("eventMeta"));
        job->SetMCInfo(identity);
    } else {
        SYNC_ERROR code = 0;
        std::string text;
        const int r = AddNewTransferJob(entryPtr, resolved, scripts, identity, code, text, job);
        if (job == nullptr) {
            if (r == kJobPostponed) return kJobPostponed;
            LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: can't add job \"%S\": %s (%Ld)", state, policyId,
                           jobId.c_str(), text.c_str(), static_cast<int64_t>(code));
            // The one report of this failure: AddNewTransferJob leaves it to here.
            host_.ReportJobError(entry.key, code, text);
            return kJobFailed;
        }
    }

    if (job->GetJobType() != TransferJob::kScriptOnlyJob)
        PolicyFolders::ApplyTransferPreferences(*job, TransferJobDictAt(dict, "preferences"));

    const std::shared_ptr<FolderKey> jobKey = job->GetFolderKey();
    if (jobKey != nullptr && entry.key != nullptr && jobKey->UpdateKeyTokens(*entry.key) == 1) {
        // Same folder, other secret: read-write and read-only jobs are other
        // kinds, so the job is made again with the new key.
        LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: access of job \"%S\" changed, making it again", state,
                       policyId, jobId.c_str());
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr || !core->DeactivateTransfer(job, false)) {
            LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: can't remove job \"%S\"", state, policyId,
                           jobId.c_str());
            return kJobFailed;
        }
        jobs_.ForgetTransfer(job);
        // No job is bound to the id now: this pass makes the new one.
        return ProcessTransferJob(entryPtr, scripts);
    }
    return kJobUpToDate;
}

int PolicyTransferJobs::AddNewTransferJob(const std::shared_ptr<PolicyJobEntry>& entryPtr,
                                          const ResolvedTransferPath& resolved, const BencodedDict* scripts,
                                          const BaseTransfer::MCInfo& identity, SYNC_ERROR& code, std::string& text,
                                          TransferJob*& job) {
    PolicyJobEntry& entry = *entryPtr;
    const BencodedDict& dict = entry.Dict();
    const char* state = host_.JobLogState();
    const int64_t policyId = host_.JobLogPolicyId();
    const BencodedDict* prefs = TransferJobDictAt(dict, "preferences");
    SyncManager* core = SyncManager::syncManager;
    job = nullptr;
    code = 0;
    text.clear();
    LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: Add new transfer", state, policyId);

    const auto fail = [&](TransferJob* made) {
        RecordFailure(entry, identity.jobId, code, text, made != nullptr);
        if (made != nullptr) SyncManager::DeleteTransfer(made);
        if (code != 0 && text.empty()) text = SyncErrorMessage(code);
        return kJobFailed;
    };

    if (folders_.IsRestrictedAccess() && JobHasScripts(dict, scripts)) {
        code = SE_SM_SCRIPTS_ARE_FORBIDDEN;
        return fail(nullptr);
    }
    if (resolved.kind == BaseTransfer::kUserDefinedPath) {
        LogPrintMasked(kTransferJobsLog,
                       "JQV[%s][%Ld]: Postponed adding of transfer with share id \"%s\". User must choose path",
                       state, policyId, entry.key ? entry.key->GetIdHex().c_str() : "");
        host_.ReportJobStatus(entry.key, "path not selected");
        return kJobPostponed;
    }
    const ErrorInfo pathCheck = CheckJobPath(entry, resolved, prefs ? prefs->GetString("transfer_job_prefs_folder_name")
                                                                     : std::string());
    if (pathCheck.HasError()) {
        code = pathCheck.code;
        text = pathCheck.message;
        LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: %s", state, policyId, text.c_str());
        return fail(nullptr);
    }
    const std::string& path = resolved.path;
    const bool cloud = HasCloudPathPrefix(path.data(), path.size());
    if (cloud) {
        if (!CloudPathT<std::string_view>(path, false).IsValid()) {
            code = SE_FS_MALFORMED_CLOUD_PATH;
            text = SyncErrorMessage(code);
            LogPrintMasked(kTransferJobsLog, "JQV[%s][%Ld]: %s", state, policyId, text.c_str());
            return fail(nullptr);
        }
    }
    if (!entry.IsUserDefinedPath() && !folders_.IsPathAllowedByPolicy(path)) {
        code = SE_FS_RESTRICTED_AREA;
        text = "Only %FOLDERS_STORAGE% location is allowed by policy";
    } else if (const ErrorInfo conflict = FuseVolume::CheckVolumeConflict(path); conflict.HasError()) {
        code = conflict.code;
        text = conflict.message;
    }
    if (code != 0 || core == nullptr) return fail(nullptr);

    JobCreationParams params;
    params.runContext = core->GetRunContext();
    params.folderKey = entry.key;
    params.mcInfo = &identity;
    params.scriptLauncher = core->GetScriptLauncher();
    if (prefs != nullptr) params.settings = std::make_shared<BencodedDict>(*prefs);
    if (entry.IsScript()) {
        params.jobType = TransferJob::kScriptOnlyJob;
        params.path = path;
    } else if (HasWriteAccess(entry.key.get())) {
        // The sending job's path is added once it is set up.
        params.jobType = TransferJob::kMasterJob;
    } else {
        params.jobType = TransferJob::kSlaveJob;
        params.path = path;
        params.extra = JobHasPreMoveCommand(dict, scripts) ? 1 : 0;
    }
    TransferJob* made = TransferJob::Create(params);
    if (made == nullptr) return fail(nullptr);

    made->SetName(dict.GetString("name"));
    made->SetMetadata(dict.GetString("eventMeta"));
    made->SetUserDefinedPath(entry.IsUserDefinedPath());
    if (const FolderState* folderState = made->GetFolderState(); folderState != nullptr)
        code = folderState->GetErrorInfo().code;
    if (code != 0) {
        text = made->GetFolderState()->GetErrorInfo().message;
        return fail(made);
    }
    core->AddLoadedJob(made);
    const std::vector<BaseTransfer*>& coreJobs = core->GetJobs();
    if (std::find(coreJobs.begin(), coreJobs.end(), made) == coreJobs.end()) return fail(made);

    if (made->IsUserDefinedPath())
        context_.customPathCache[identity.jid] = {path, static_cast<int64_t>(made->GetId()), CoreWallNow.load()};
    SetUpNewJob(*made, entry, resolved, scripts);
    jobs_.jobMap[identity.jobId] = made;
    job = made;
    return kJobUpToDate;
}

void PolicyTransferJobs::SetUpNewJob(TransferJob& job, const PolicyJobEntry& entry,
                                     const ResolvedTransferPath& resolved, const BencodedDict* scripts) {
    const BencodedDict& dict = entry.Dict();
    const char* state = host_.JobLogState();
    const int64_t policyId = host_.JobLogPolicyId();
    const int role = job.GetJobType();
    const BencodedDict* prefs = TransferJobDictAt(dict, "preferences");

    const std::string roleText = entry.IsScript() ? "SCRIPT" : HasWriteAccess(entry.key.get()) ? "RW" : "RO";
    std::vector<std::string> skipped;
    const Environment vars =
        BuildEnvironment(context_.tagMacros, roleText, job.GetName(), resolved.path, CoreWallNow.load(), &skipped);
    for (const std::string& name : skipped)
        LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: tag variable \"%s\" left out: not an environment name",
                       state, policyId, name.c_str());
    ErrorInfo error;
    if (!job.SetEnvironment(vars, &error))
        LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: environment refused: %s", state, policyId,
                       error.message.c_str());

    if ((role == TransferJob::kSlaveJob || role == TransferJob::kScriptOnlyJob) && prefs != nullptr) {
        ScriptWindow window;
        if (ReadScriptWindow(*prefs, "script_execution_window_start", "script_execution_window_duration", window))
            job.SetScriptWindow(JobCommands::kPost, window);
        if (role == TransferJob::kSlaveJob &&
            ReadScriptWindow(*prefs, "pre_move_script_execution_window_start",
                             "pre_move_script_execution_window_duration", window))
            job.SetScriptWindow(JobCommands::kPreMove, window);
    }
    if (const std::shared_ptr<SyncFilesController> controller = job.GetFilesController();
        controller != nullptr && prefs != nullptr)
        controller->UpdateIgnoreListMC(prefs->GetString("ignore_list"));

    const BencodedDict* source = &dict;
    if (scripts != nullptr && !dict.GetString("scripts").empty()) {
        if (const BencodedDict* set = TransferJobScriptSet(dict, scripts)) source = set;
        else
            LogPrintMasked(kTransferJobsScriptLog, "JQV[%s][%Ld]: Could not find script with id %S in the policy",
                           state, policyId, dict.GetString("scripts").c_str());
    }
    const auto setCommand = [&](const char* key, auto&& apply) {
        const BencodedDict* command = TransferJobDictAt(*source, key);
        if (command == nullptr) return;
        ErrorInfo refused;
        if (!apply(*command, &refused))
            LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: %s refused: %s", state, policyId, key,
                           refused.message.c_str());
    };
    const bool sends = role == TransferJob::kMasterJob || role == TransferJob::kScriptOnlyJob;
    if (sends)
        setCommand("pre_command", [&](const BencodedDict& c, ErrorInfo* e) { return job.SetMasterCommand(c, e); });
    setCommand("post_command", [&](const BencodedDict& c, ErrorInfo* e) { return job.SetCommand(c, e); });
    setCommand("complete_command", [&](const BencodedDict& c, ErrorInfo* e) { return job.SetCompleteCommand(c, e); });
    if (auto* slave = dynamic_cast<SlaveTransferJob*>(&job))
        setCommand("pre_move_command",
                   [&](const BencodedDict& c, ErrorInfo* e) { return slave->SetPreMoveCommand(c, e); });

    if (sends && resolved.kind != BaseTransfer::kGetFilesPath) {
        // A script-only job has its path from its creation.
        if (role == TransferJob::kMasterJob && !job.AddPath(resolved.path, std::string(), false, &error))
            LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: path \"%s\" refused: %s", state, policyId,
                           resolved.path.c_str(), error.message.c_str());
        job.Commit();
    }
}

void PolicyTransferJobs::RecordFailure(PolicyJobEntry& entry, const std::string& jobId, SYNC_ERROR code,
                                       const std::string& text, bool jobMade) {
    if (!jobs_.ShouldReportFailure(jobId, code)) {
        jobs_.RememberReportedFailure(jobId, code);
    } else {
        const std::string historyText = !jobMade && code == 0
                                            ? std::string("Failed to create transfer")
                                            : "Failed to create transfer: " + SyncErrorMessage(code);
        auto event = MakeHistoryEvent(kTransferJobFailureKind, kHistoryError, code, historyText,
                                      entry.Dict().GetString("name"), ByteVector());
        event->meta = entry.Dict().GetString("eventMeta");
        jobs_.ReportJobFailureEvent(jobId, code, std::move(event));
    }
    entry.SetError(code, text);
}

// ---- "workflowJob" entries

int PolicyTransferJobs::ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& dict) {
    BaseTransfer* existing = nullptr;
    std::string jobId;
    if (!jobs_.FindJobTransfer(dict, BaseTransfer::kRemoteFunctionJobKind, existing, jobId)) return kJobFailed;
    if (existing != nullptr && startIds_.ProcessTransferStartId(existing, dict)) existing = nullptr;
    SyncManager* core = SyncManager::syncManager;
    auto* job = dynamic_cast<QuorbelCpu::Job*>(existing);
    const bool made = job == nullptr;
    if (made) {
        if (core == nullptr) return kJobFailed;
        job = new QuorbelCpu::Job(core->GetRunContext(),
                                  QuorbelCpu::JobImpl::Factory(dict.GetString("workflowRunId")));
        if (!job->Create(key, nullptr, {}, true, BencodedDict(), BaseTransfer::MCInfo())) {
            LogPrintMasked(kTransferJobsErrorLog, "JQV[%s][%Ld]: can't add remote-function job \"%S\"",
                           host_.JobLogState(), host_.JobLogPolicyId(), jobId.c_str());
            SyncManager::DeleteTransfer(job);
            return kJobFailed;
        }
    }
    job->SetMetadata(dict.GetString("eventMeta"));
    PolicyFolders::ApplyTransferPreferences(*job, TransferJobDictAt(dict, "preferences"));
    job->SetJobStartId(dict.GetInt64("startId", 0));
    if (made) {
        core->RegisterTransfer(job);
        QuorbelCpu::IRequestDispatcher::Instance()->AddJob(job);
        // Bound to its id, so that the next policy updates this job instead
        // of making a second one.
        if (!jobId.empty()) jobs_.jobMap[jobId] = job;
    }
    return kJobNothing;
}
