#include "core/transfer/ScriptOnlyTransferJob.h"

#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPrefix.h"

namespace {

const std::string& ScriptOnlyStageName() {
    static const std::string name = "Script";
    return name;
}

}  // namespace

ScriptOnlyTransferJob::ScriptOnlyTransferJob(std::shared_ptr<RunContext> context, const std::string& jobPath)
    : TransferJob(std::move(context)), path(NormalizeJobPath(jobPath)) {}

void ScriptOnlyTransferJob::RegisterKind() {
    TransferJob::RegisterKind(kScriptOnlyJob, [](std::shared_ptr<RunContext> context, const std::string& jobPath, int) {
        return static_cast<TransferJob*>(new ScriptOnlyTransferJob(std::move(context), jobPath));
    });
}

std::string ScriptOnlyTransferJob::NormalizeJobPath(const std::string& jobPath) {
    if (jobPath.empty() || HasCloudPathPrefix(jobPath.data(), jobPath.size())) return jobPath;
    const FSBridge bridge = CreateFSBridge(GetFSBridgeType(0, jobPath), jobPath, FSBridgeParams{false, true});
    return bridge ? bridge->NormalizePath(jobPath, false) : jobPath;
}

// ---- Creation and restore

bool ScriptOnlyTransferJob::InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> context,
                                    const BencodedDict& clusterInfo, const MCInfo& info) {
    SetKey(std::move(folderKey));
    const std::vector<CoreListener> records = GetCoreListenerList().Merged();
    const bool ok = Init(std::move(context), records, true, clusterInfo, info);
    CreatePrefsFolder();
    SetState(JobState::WAITING_COMMIT);
    DisableDiscovery(false);
    return ok;
}

bool ScriptOnlyTransferJob::InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                                           std::shared_ptr<void> context) {
    path = NormalizeJobPath(record.GetStringCopy("path"));
    if (!Load(record, allowPlaceholderKey, std::move(context))) return false;
    CoreLockGuard lock;
    DisableDiscovery(false);
    return true;
}

void ScriptOnlyTransferJob::CreatePrefsFolder() {
    const bool backslash = !path.empty() && path[0] == '\\';
    const std::string separator = backslash ? "\\" : "/";
    const std::string base = path == separator ? std::string() : path;
    const std::string name = GetSettings()->Get<std::string>(tsid::transfer_job_prefs_folder_name);
    std::string folder = base + separator;
    if (!name.empty()) folder += name + separator;
    const FSBridge bridge = CreateFSBridge(GetFSBridgeType(0, folder), folder, FSBridgeParams{false, true});
    if (bridge) bridge->CreateFolder(folder, nullptr);
}

void ScriptOnlyTransferJob::SerializeFields(BencodeWriter& writer) {
    TransferJob::SerializeFields(writer);
    writer.WriteCString("path");
    writer.WriteString(path.data(), static_cast<uint32_t>(path.size()));
}

// ---- Commands and the one script

bool ScriptOnlyTransferJob::SetCommand(const BencodedDict& command, ErrorInfo* error) {
    return SetCompleteCommand(command, error);
}

bool ScriptOnlyTransferJob::SetMasterCommand(const BencodedDict& command, ErrorInfo* error) {
    return SetCompleteCommand(command, error);
}

ErrorInfo ScriptOnlyTransferJob::Commit() {
    if (HasWindow(commands.windows[JobCommands::kPost])) {
        SetState(JobState::WAITING_SCRIPT_EXECUTION);
        return ErrorInfo();
    }
    RunWaitingScript();
    return ErrorInfo();
}

void ScriptOnlyTransferJob::RunWaitingScript() {
    SetState(JobState::SEEDING);
    Complete();
}

const std::string& ScriptOnlyTransferJob::GetScriptName() const {
    static const std::string none;
    return IsExecutingScriptState(state) ? ScriptOnlyStageName() : none;
}

std::string ScriptOnlyTransferJob::GetStatusText() const {
    std::string base = BaseTransfer::GetStatusText();
    if (!base.empty()) return base;
    if (state == JobState::COMPLETED) return "successfully finished";
    if (state == JobState::EXPIRED) return "expired";
    return "executing script";
}

// ---- Running

void ScriptOnlyTransferJob::Start(int source, bool /*force*/) {
    if (state <= JobState::ARCHIVING_LOGS && folderState) folderState->RemoveStopSources(static_cast<uint32_t>(source));
}

void ScriptOnlyTransferJob::Stop(int source, bool /*keepSource*/, bool /*keepCluster*/) {
    if (folderState) folderState->AddStopSources(static_cast<uint32_t>(source));
}

void ScriptOnlyTransferJob::Pause(int source, std::string_view /*reason*/) {
    if (folderState) folderState->AddPauseSources(static_cast<uint32_t>(source));
}

void ScriptOnlyTransferJob::Unpause(int source, std::string_view /*reason*/) {
    if (folderState) folderState->RemovePauseSources(static_cast<uint32_t>(source));
}
