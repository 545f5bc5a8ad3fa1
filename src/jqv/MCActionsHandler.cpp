#include "jqv/MCActionsHandler.h"

#include <mutex>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/base/SyncMessageThread.h"
#include "errors/ErrorInfo.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "jqv/ConnectivitySettings.h"
#include "net/http/HttpErrorCodes.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kActionsLog = 0x10200000;
constexpr char kActionReply[] = "action";

struct SharedLockActions {
    std::mutex mutex;
    MCActionsHandler::SharedLockHandler list;
    MCActionsHandler::SharedLockHandler forceRevoke;
};

SharedLockActions& GetSharedLockActions() {
    static SharedLockActions actions;
    return actions;
}

// Request keys of the form "name": wrong kind of value when present.
bool HasKeyOfOtherType(const BencodedDict& request, const char* key, BencType type) {
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() != type;
}

bool HasNonIntegerKey(const BencodedDict& request, const char* key) {
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT;
}

}  // namespace

MaskingJsonWriter::KeyRule ConsoleRequestLogKeys(std::string_view key, bool container) {
    if (key == "creds" || key == "config") return MaskingJsonWriter::KeyRule::kMask;
    return MaskingJsonWriter::ReceivedMessageKeys(key, container);
}

std::string CloudResponseErrorText(const ErrorInfo& error, const std::string& providerText) {
    std::string main;
    std::string details;
    if (!error.message.empty()) {
        main = error.message;
        details = providerText;
        if (error.http_status != 0) details += StrFormat(", HTTP Code %d", error.http_status);
    } else if (error.http_status != 0) {
        main = HttpStatusText(error.http_status);
        details = StrFormat("%d", error.http_status);
    }
    if (main.empty()) {
        main = error.GetText();
        details = SyncErrorName(error.code);
    }
    return details.empty() ? main : StrFormat("%s (%s)", main.c_str(), details.c_str());
}

// ---------------------------------------------------------------- handler

MCActionsHandler::MCActionsHandler(std::weak_ptr<const void> client, ClientLinks links, Pools pools)
    : client_(std::move(client)), links_(std::move(links)), pools_(std::move(pools)) {
    InitActionsMap();
}

MCActionsHandler::~MCActionsHandler() {
    // The jobs finish on their pools, find the handler gone and send nothing.
    for (auto& [token, job] : jobs_) job->Cancel();
}

void MCActionsHandler::RegisterSharedLockActions(SharedLockHandler list, SharedLockHandler forceRevoke) {
    SharedLockActions& actions = GetSharedLockActions();
    std::lock_guard<std::mutex> lock(actions.mutex);
    actions.list = std::move(list);
    actions.forceRevoke = std::move(forceRevoke);
}

void MCActionsHandler::InitActionsMap() {
    auto member = [this](bool (MCActionsHandler::*fn)(const std::string&, const BencodedDict&)) {
        return [this, fn](const std::string& token, const BencodedDict& request) {
            return (this->*fn)(token, request);
        };
    };
    auto realtime = [this](RealtimeKind kind) {
        return [this, kind](const std::string&, const BencodedDict& request) { return ActionRealtime(kind, request); };
    };
    auto sharedLocks = [this](const char* name) {
        return [this, name](const std::string& token, const BencodedDict& request) {
            return ActionSharedLocks(name, token, request);
        };
    };
    actions_.emplace("get_folders_list", member(&MCActionsHandler::ActionGetFoldersList));
    actions_.emplace("get_fs_entries_list", member(&MCActionsHandler::ActionGetFsEntriesList));
    actions_.emplace("getFilesByQuery", member(&MCActionsHandler::ActionGetFilesByQuery));
    actions_.emplace("filePolicyAction", member(&MCActionsHandler::ActionFilePolicyAction));
    actions_.emplace("getFilesFromError", member(&MCActionsHandler::ActionGetFilesFromError));
    actions_.emplace("exportFilesFromError", member(&MCActionsHandler::ActionExportFilesFromError));
    actions_.emplace("upload_logs", member(&MCActionsHandler::ActionUploadLogs));
    actions_.emplace("upload_events_log", member(&MCActionsHandler::ActionUploadEventsLogs));
    actions_.emplace("cancel_upload", member(&MCActionsHandler::ActionCancelUpload));
    actions_.emplace("testNetworkSpeed", member(&MCActionsHandler::ActionTestNetworkSpeed));
    actions_.emplace("createDirectory", member(&MCActionsHandler::ActionCreateDirectory));
    actions_.emplace("testCloudConnection", member(&MCActionsHandler::ActionTestCloudConnection));
    actions_.emplace("testDiskWritePerformance", member(&MCActionsHandler::ActionTestDiskWritePerformance));
    actions_.emplace("testDiskPerformance", member(&MCActionsHandler::ActionTestDiskPerformance));
    actions_.emplace("get_detailed_info", member(&MCActionsHandler::ActionGetDetailedInfo));
    actions_.emplace("getSettings", member(&MCActionsHandler::ActionGetSettings));
    actions_.emplace("set_device_name", member(&MCActionsHandler::ActionSetDeviceName));
    actions_.emplace("restart", member(&MCActionsHandler::ActionRestart));
    actions_.emplace("recheckLockedFiles", member(&MCActionsHandler::ActionRecheckLockedFiles));
    actions_.emplace("getFilesQueue", member(&MCActionsHandler::ActionGetFilesQueue));
    actions_.emplace("addFiles", member(&MCActionsHandler::ActionAddFiles));
    actions_.emplace("electedClusterLeader", member(&MCActionsHandler::ActionElectedClusterLeader));
    actions_.emplace("getSharedLocksList", sharedLocks("getSharedLocksList"));
    actions_.emplace("forceRevokeSharedLocks", sharedLocks("forceRevokeSharedLocks"));
    actions_.emplace("sendRealtimeStats", realtime(RealtimeKind::kStats));
    actions_.emplace("sendActiveConnections", realtime(RealtimeKind::kActiveConnections));
    actions_.emplace("sendConnectivity", realtime(RealtimeKind::kConnectivity));
    actions_.emplace("sendFolderScanStats", realtime(RealtimeKind::kFolderScanStats));
    actions_.emplace("sendTransfersActivity", realtime(RealtimeKind::kTransfersActivity));
}

void MCActionsHandler::OnAction(const BencodedDict& message) {
    const std::shared_ptr<const void> client = client_.lock();
    if (!client) {
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/MCActionsHandler"), __LINE__, kAssertCode);
        return;
    }
    if (message.GetString("m") != "action" || message.Get("action") == nullptr || message.Get("token") == nullptr)
        return;
    // Without a token text there is nobody to answer.
    if (HasKeyOfOtherType(message, "token", BENC_STRING)) return;
    const std::string token = message.GetStringCopy("token");
    if (HasKeyOfOtherType(message, "action", BENC_STRING)) {
        SendActionError(token, "Invalid action request: \"action\" is not a text");
        return;
    }
    const std::string action = message.GetStringCopy("action");
    if (actions_.empty()) ReportAssertFailure(QS_ASSERT_SOURCE("jqv/MCActionsHandler"), __LINE__, kAssertCode);
    const auto found = actions_.find(action);
    if (found == actions_.end()) {
        LogPrintMasked(kActionsLog, "MCActionsHandler[%p]: Got unexpected action request: %S", static_cast<void*>(this),
                       action.c_str());
        return;
    }
    // One job per token: a second request under a running job's token would
    // take over its replies and its cancellation.
    if (jobs_.count(token) != 0) {
        LogPrintMasked(kActionsLog, "MCActionsHandler[%p]: Action %S refused: token %S is in use",
                       static_cast<void*>(this), action.c_str(), token.c_str());
        SendActionError(token, "Duplicate token");
        return;
    }
    // The handler may be the last owner's callee: keep it for the call.
    const std::shared_ptr<MCActionsHandler> self = shared_from_this();
    if (!found->second(token, message))
        LogPrintMasked(kActionsLog, "MCActionsHandler[%p]: Action %S has failed", static_cast<void*>(this),
                       action.c_str());
}

BencodedDict MCActionsHandler::OnActionCancel(const BencodedDict& message) {
    const std::string token = message.GetStringCopy("token");
    BencodedDict reply;
    reply.InsertStringChecked("m", "action_cancel");
    reply.InsertStringChecked("token", token);
    const auto found = jobs_.find(token);
    if (found == jobs_.end()) {
        reply.InsertStringChecked("error", "Not Found");
        return reply;
    }
    found->second->Cancel();
    return reply;
}

void MCActionsHandler::SendActionReply(const std::string& token, const std::string& text, const char* replyType,
                                       const BencodedDict& result, SYNC_ERROR code, bool final) {
    if (client_.expired() || !links_.send) return;
    BencodedDict reply;
    reply.InsertStringChecked("m", replyType != nullptr ? replyType : kActionReply);
    reply.InsertStringChecked("token", token);
    if (!text.empty()) {
        if (code != 0) {
            reply.InsertStringChecked("error", text);
            if (code != SE_UNKNOWN_ERROR) reply.InsertStringChecked("error_code", SyncErrorName(code));
        } else {
            reply.InsertStringChecked("info", text);
        }
    }
    if (!final) reply.InsertBool("complete", false);
    // Emplace keeps the envelope's keys: a result key never replaces one.
    for (const auto& [key, value] : result.GetDictMap()) reply.Insert(key.c_str(), value);
    links_.send(std::move(reply));
}

void MCActionsHandler::SendActionInfo(const std::string& token, const std::string& text, const char* replyType,
                                      const BencodedDict& result, bool final) {
    SendActionReply(token, text, replyType, result, 0, final);
}

void MCActionsHandler::SendActionError(const std::string& token, const std::string& text) {
    SendActionReply(token, text, kActionReply, BencodedDict(), SE_UNKNOWN_ERROR, true);
}

void MCActionsHandler::SendMessage(BencodedDict&& message) {
    if (client_.expired() || !links_.send) return;
    links_.send(std::move(message));
}

bool MCActionsHandler::QueueOnActionPool(std::unique_ptr<BaseMCActionJob> job) {
    const std::shared_ptr<DiskIO> diskIo = pools_.diskIo.lock();
    if (!diskIo) return false;
    diskIo->QueueJob(std::move(job), pools_.actionPoolId, true);
    return true;
}

bool MCActionsHandler::QueueOnWorkers(std::unique_ptr<BaseMCActionJob> job) {
    const std::shared_ptr<WorkerPool> workers = pools_.workers.lock();
    if (!workers) return false;
    std::unique_ptr<Worker::Job> queued = std::move(job);
    workers->QueueJob(queued, pools_.workerQueue);
    return queued == nullptr;
}

bool MCActionsHandler::IsRestrictedAccess() const { return links_.restrictedAccess && links_.restrictedAccess(); }

std::string MCActionsHandler::ExpandManagementHost(const std::string& text) const {
    return Connectivity::ExpandManagementHost(text, GetServerAddress());
}

std::shared_ptr<RunContext> MCActionsHandler::GetRunContext() const {
    return links_.runContext ? links_.runContext() : nullptr;
}

void MCActionsHandler::Register(const std::string& token, BaseMCActionJob* job) { jobs_.emplace(token, job); }

void MCActionsHandler::Unregister(const std::string& token, const BaseMCActionJob* job) {
    const auto found = jobs_.find(token);
    if (found != jobs_.end() && found->second == job) jobs_.erase(found);
}

// ---------------------------------------------------------------- small actions

bool MCActionsHandler::ActionAddFiles(const std::string& token, const BencodedDict& request) {
    if (HasNonIntegerKey(request, "jrid")) {
        SendActionError(token, "Invalid parameter: \"jrid\" is not a number");
        return false;
    }
    SyncManager* core = SyncManager::syncManager;
    BaseTransfer* transfer =
        core != nullptr ? core->GetTransferByJobRunId(static_cast<uint64_t>(request.GetInt64("jrid", 0))) : nullptr;
    if (transfer == nullptr) {
        SendActionError(token, "Can't find a transfer with provided job run id");
        return false;
    }
    if (transfer->GetTransferKind() != BaseTransfer::kTransferJobKind) {
        SendActionError(token, "Can't add files to this transfer type");
        return false;
    }
    const BencEntity* files = request.Get("files");
    if (files == nullptr || files->GetType() != BENC_DICT) {
        SendActionError(token, "Files list is empty");
        return false;
    }
    std::map<std::string, std::string> paths;
    for (const auto& [name, value] : files->GetDictMap()) paths.emplace(name, value.GetString());
    auto* job = static_cast<TransferJob*>(transfer);
    ErrorInfo error;
    if (!job->AddFiles(paths, &error)) {
        SendActionError(token, error.Format(true));
        return false;
    }
    if (request.GetBool("commit", false)) job->Commit();
    SendActionInfo(token, "Ok", kActionReply, BencodedDict(), true);
    return true;
}

bool MCActionsHandler::ActionElectedClusterLeader(const std::string& /*token*/, const BencodedDict& request) {
    if (client_.expired() || !links_.electedClusterLeader) return false;
    links_.electedClusterLeader(request);
    return true;
}

bool MCActionsHandler::ActionRealtime(RealtimeKind kind, const BencodedDict& request) {
    if (links_.realtime) links_.realtime(kind, request);
    return true;
}

bool MCActionsHandler::ActionSharedLocks(const char* name, const std::string& token, const BencodedDict& request) {
    SharedLockHandler handler;
    {
        SharedLockActions& actions = GetSharedLockActions();
        std::lock_guard<std::mutex> lock(actions.mutex);
        handler = std::string_view(name) == "getSharedLocksList" ? actions.list : actions.forceRevoke;
    }
    if (!handler) {
        SendActionError(token, "Shared locks are not available on this agent");
        return false;
    }
    return handler(*this, token, request);
}

// ---------------------------------------------------------------- jobs

MCActionsHandler::BaseMCActionJob::BaseMCActionJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                                                   const char* replyType)
    : handler_(handler), token_(std::move(token)), replyType_(replyType) {
    SetCompletionQueue(0);
    if (handler && handler->jobs_.count(token_) == 0) {
        handler->Register(token_, this);
        registered_ = true;
    }
}

MCActionsHandler::BaseMCActionJob::~BaseMCActionJob() {
    if (!registered_) return;
    // A job deleted unrun by a stopping pool: the registry lives on "mt".
    RunInMessageThread([weak = handler_, token = token_, job = static_cast<const BaseMCActionJob*>(this)] {
        if (const std::shared_ptr<MCActionsHandler> handler = weak.lock()) handler->Unregister(token, job);
    });
}

bool MCActionsHandler::BaseMCActionJob::Complete() {
    if (const std::shared_ptr<MCActionsHandler> handler = handler_.lock()) {
        if (!IsCancelled()) {
            if (!error_.empty())
                handler->SendActionReply(token_, error_, replyType_, result_, SE_UNKNOWN_ERROR, true);
            else
                handler->SendActionReply(token_, info_, replyType_, result_, 0, true);
        }
    }
    Unregister();
    return true;
}

void MCActionsHandler::BaseMCActionJob::Cancel() { cancelled_.store(true, std::memory_order_release); }

void MCActionsHandler::BaseMCActionJob::SendReply(const std::string& text, SYNC_ERROR code, bool final) {
    CoreLockGuard lock;
    if (IsCancelled()) return;
    if (const std::shared_ptr<MCActionsHandler> handler = handler_.lock())
        handler->SendActionReply(token_, text, replyType_, result_, code, final);
}

void MCActionsHandler::BaseMCActionJob::Unregister() {
    if (!registered_) return;
    registered_ = false;
    if (const std::shared_ptr<MCActionsHandler> handler = handler_.lock()) handler->Unregister(token_, this);
}

void MCActionsHandler::BaseMCActionJob::SetError(const std::string& what, const ErrorInfo& error) {
    error_ = StrFormat("Failed to %S: %s", what.c_str(), error.ToString().c_str());
}

void MCActionsHandler::BaseMCActionJob::SetError(const std::string& what, const std::string& text) {
    error_ = StrFormat("Failed to %S: %s", what.c_str(), text.c_str());
}
