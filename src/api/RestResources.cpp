#include "api/RestResources.h"

#include <atomic>
#include <map>
#include <memory>

#include "api/EntityBridge.h"
#include "api/RestReplies.h"
#include "api/RestRouter.h"
#include "api/SyncApiConnection.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/base/SuspendState.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "query/agent-tags/AgentTags.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/net/Transport.h"

namespace SyncApiCommon {

namespace {

constexpr int kRestResourceOk = 200;
constexpr int kRestResourceBad = 400;
constexpr int kRestResourceUnauthorized = 401;
constexpr int kRestResourceNoCore = 503;
// Script-only jobs (BaseTransfer::GetJobKind).
constexpr int kRestScriptOnlyJob = 3;

std::atomic<RestRestartFunction> g_restRestart{nullptr};

int RunRestRestart() {
    const RestRestartFunction restart = g_restRestart.load();
    return restart != nullptr ? restart() : PlatformApi::RequestRestart();
}

BencEntity RestText(std::string_view text) {
    BencEntity value;
    value.SetString(text.data(), int64_t(text.size()));
    return value;
}

// Inserts or replaces.
void PutRestInt(BencodedDict& dict, const char* key, int64_t number) {
    BencEntity value;
    value.SetInt64(number);
    dict.Set(key, std::move(value));
}

void PutRestText(BencodedDict& dict, const char* key, std::string_view text) { dict.Set(key, RestText(text)); }

void PutRestBool(BencodedDict& dict, const char* key, bool flag) {
    BencEntity value;
    value.SetBool(flag);
    dict.Set(key, std::move(value));
}

// {"error": code, "message": text}, the job run feed's outcome.
void RestFeedError(BencodedDict& out, uint64_t code, std::string_view text) {
    PutRestInt(out, "error", static_cast<int64_t>(code));
    PutRestText(out, "message", text);
}

// A job's run id, a number or a text holding only one; anything else 0.
uint64_t RestRunIdValue(const BencEntity& value) {
    if (value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT) return static_cast<uint64_t>(value.GetInt64(0));
    if (value.GetType() != BENC_STRING) return 0;
    uint64_t number = 0;
    return ParseWholeUInt64(value.GetString(), &number) == 0 ? number : 0;
}

// A boolean true, a non-zero integer or a text holding a non-zero number.
bool RestCommitValue(const BencEntity& value) {
    const BencType type = value.GetType();
    if (type == BENC_BOOL || type == BENC_INT || type == BENC_BIGINT) return value.GetBool(false);
    if (type != BENC_STRING) return false;
    int64_t number = 0;
    return ParseWholeInt64(value.GetString(), &number) == 0 && number != 0;
}

// The C library's atoi rules: white space, a sign, digits; no digits read 0.
uint64_t RestAtoiRunId(const std::string& text) {
    return static_cast<uint64_t>(static_cast<int64_t>(std::atoi(text.c_str())));
}

void WriteRunObject(BencodedDict& run, BaseTransfer& transfer) {
    PutRestInt(run, "id", static_cast<int64_t>(transfer.GetJobId()));
    PutRestInt(run, "run_id", static_cast<int64_t>(transfer.GetJobRunId()));
    PutRestText(run, "path", transfer.GetPath());
    PutRestText(run, "name", transfer.GetName());
    PutRestText(run, "status", transfer.GetStatusText());
    const int kind = static_cast<int>(transfer.GetTransferKind());
    PutRestText(run, "type", transfer.GetJobKind() == kRestScriptOnlyJob && kind == BaseTransfer::kTransferJobKind
                                 ? "script"
                                 : BaseTransfer::GetTransferTypeName(kind));
    BencodedList& errors = run.InsertList("errors");
    if (const FolderState* state = transfer.GetFolderState()) {
        for (const std::shared_ptr<BaseTransferError>& entry : state->GetCriticalErrors()) {
            auto error = std::dynamic_pointer_cast<TransferError>(entry);
            if (error == nullptr || !error->active || error->type != BaseError::kError) continue;
            BencodedDict& item = errors.AppendDict();
            PutRestInt(item, "code", static_cast<int64_t>(error->error));
            PutRestText(item, "code_str", SyncErrorName(error->error));
            PutRestText(item, "message", error->GetDescription());
        }
    }
}

void WriteRunStatistics(BencodedDict& run, BaseTransfer& transfer) {
    const int kind = static_cast<int>(transfer.GetTransferKind());
    if (const TransferSize* size = transfer.GetTransferSizeOrNull()) {
        PutRestInt(run, "files_total", size->GetTotalFolderSize().GetFiles());
        PutRestInt(run, "size_total", static_cast<int64_t>(size->GetTotalFolderSize().GetSize()));
        PutRestInt(run, "files_completed", size->GetCurrentSizeOnDisk().GetFiles());
        PutRestInt(run, "size_completed", static_cast<int64_t>(size->GetCurrentSizeOnDisk().GetSize()));
        if (kind == BaseTransfer::kSyncFolderKind && transfer.IsSelectiveSync()) {
            PutRestInt(run, "files_selected", size->GetSelectedSizeOnPeer().GetFiles());
            PutRestInt(run, "size_selected", static_cast<int64_t>(size->GetSelectedSizeOnPeer().GetSize()));
        }
    } else {
        for (const char* key : {"files_total", "size_total", "files_completed", "size_completed"})
            PutRestInt(run, key, 0);
    }
    const TransferStats stats = transfer.GetStats();
    PutRestInt(run, "transferred_down", stats.downTransferred);
    PutRestInt(run, "transferred_up", stats.upTransferred);
    PutRestInt(run, "down_speed", stats.downRate);
    PutRestInt(run, "up_speed", stats.upRate);
    int64_t peers = 0;
    int64_t proxied = 0;
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        if (peer == nullptr || !peer->IsOnline()) continue;
        ++peers;
        const int transport = peer->GetTransport();
        if (transport == PROXY || transport == PROXY_UTP3) ++proxied;
    }
    PutRestInt(run, "peers_count", peers);
    PutRestInt(run, "peers_count_proxied", proxied);
    PutRestText(run, "permission", transfer.IsReadWrite() ? "rw" : "ro");
    PutRestInt(run, "eta", stats.downloadEta);
    if (kind == BaseTransfer::kTransferJobKind) PutRestInt(run, "finish_time", transfer.GetFinishTime());
    if (kind == BaseTransfer::kSyncFolderKind) PutRestInt(run, "last_synced", stats.lastSyncCompleted);
}

void AppendRun(BencodedList& runs, BaseTransfer& transfer, bool scriptOnly) {
    BencodedDict& run = runs.AppendDict();
    WriteRunObject(run, transfer);
    if (scriptOnly)
        PutRestInt(run, "finish_time", transfer.GetFinishTime());
    else
        WriteRunStatistics(run, transfer);
}

bool IsScriptOnly(const BaseTransfer& transfer) {
    return transfer.GetTransferKind() == BaseTransfer::kTransferJobKind &&
           transfer.GetJobKind() == kRestScriptOnlyJob;
}

const RestRouteItem kRestV3Routes[] = {
    {kVerbGet, "/api/v3/token", &RestGetToken, 1},
    {kVerbGet, "/api/v3/client", &RestGetClient, 1},
    {kVerbPatch, "/api/v3/client", &RestPatchClient, 1},
    {kVerbPatch, "/api/v3/tags", &RestPatchTags, 1},
    {kVerbGet, "/api/v3/tags", &RestGetTags, 1},
    {kVerbGet, "/api/v3/runs", &RestGetRuns, 1},
    {kVerbGet, "/api/v3/runs/{run_id}", &RestGetRuns, 1},
    {kVerbPatch, "/api/v3/transfer", &RestPatchTransfer, 1},
};

// Made and destroyed on the core thread.
std::unique_ptr<RouteGroup> g_restV3Group;

}  // namespace

const RestRouteItem* RestV3Routes(size_t* count) {
    *count = std::size(kRestV3Routes);
    return kRestV3Routes;
}

void RegisterRestRoutes() {
    if (g_restV3Group != nullptr) return;
    g_restV3Group = std::make_unique<RouteGroup>(kRestV3Routes, std::size(kRestV3Routes));
}

void UnregisterRestRoutes() { g_restV3Group.reset(); }

void SetRestRestartForTesting(RestRestartFunction restart) { g_restRestart.store(restart); }

int RestGetToken(uintptr_t, int authState, BencodedDict&, std::string& contentType, std::string& body,
                 SyncApiConnection*) {
    if (SyncManager::syncManager == nullptr) return kRestResourceNoCore;
    // The token opens every other resource: only the web UI's account may read it.
    if (authState != 1) return kRestResourceUnauthorized;
    BencodedDict reply;
    PutRestText(reply, "token", SyncApiConnection::GetRestToken());
    JsonReply(reply, contentType, body);
    return kRestResourceOk;
}

int RestGetClient(uintptr_t, int, BencodedDict&, std::string& contentType, std::string& body, SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    BencodedDict reply;
    SuspendState& pause = core->GetPauseState();
    PutRestBool(reply, "paused", pause.Has(SuspendState::kAnySource));
    const int32_t timer = pause.GetValue(SuspendState::kLocalApi);
    if (pause.Has(SuspendState::kLocalApi) && timer > 0) PutRestInt(reply, "resume_timer", timer);
    const PeerID peer = core->GetStateFile().GetPeerId();
    PutRestText(reply, "deviceid", Base32Encode(peer.bytes.data(), peer.bytes.size()));
    PutRestText(reply, "deviceidHex", HexEncode(peer.bytes.data(), peer.bytes.size()));
    PutRestText(reply, "name", core->GetDeviceName());
    bool restartRequired = core->IsRestartRequired();
    for (const BaseTransfer* transfer : core->GetTransfers())
        restartRequired = restartRequired || transfer->IsRestartRequired();
    if (restartRequired) PutRestBool(reply, "restartRequired", true);
    JsonReply(reply, contentType, body);
    return kRestResourceOk;
}

int RestPatchClient(uintptr_t, int, BencodedDict& params, std::string& contentType, std::string& body,
                    SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    int64_t timer = 0;
    if (ReadInt64Param("resume_timer", params, &timer) != kParamRead) timer = 0;
    bool paused = false;
    if (ReadBoolParam("paused", params, &paused) == kParamRead) {
        if (paused) {
            core->Pause(SuspendState::kLocalApi, static_cast<int32_t>(timer));
            core->Stop(SuspendState::kLocalApi, static_cast<int32_t>(timer));
        } else {
            core->Start(SuspendState::kLocalApi);
            core->Resume(SuspendState::kLocalApi);
        }
    }
    bool restart = false;
    if (ReadBoolParam("restart", params, &restart) == kParamRead && restart) {
        const int result = RunRestRestart();
        if (result != 0) {
            BencodedDict reply;
            PutRestInt(reply, "code", result);
            PutRestText(reply, "error", result == -1 ? std::string("not supported") : PlatformApi::ErrnoToString(result));
            JsonReply(reply, contentType, body);
        }
    }
    return kRestResourceOk;
}

int RestPatchTags(uintptr_t, int, BencodedDict& params, std::string& contentType, std::string& body,
                  SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    const BencEntity* list = params.Get("tags");
    if (list == nullptr || list->GetType() != BENC_LIST) return kRestResourceBad;
    std::optional<AgentTags> tags = AgentTags::Parse(static_cast<const BencodedList&>(*list));
    if (!tags) return kRestResourceBad;
    core->SetAgentTags(*tags, true);
    JsonReply(BencodedDict(), contentType, body);
    return kRestResourceOk;
}

int RestGetTags(uintptr_t, int, BencodedDict&, std::string& contentType, std::string& body, SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    BencodedList tags = core->GetAgentTags().ToBencodedList();
    for (size_t i = 0; i < tags.GetCount(); ++i) {
        if (BencodedDict* tag = tags.GetDict(i)) tag->Erase("modified");
    }
    BencodedDict reply;
    reply.Set("tags", std::move(tags));
    JsonReply(reply, contentType, body);
    return kRestResourceOk;
}

int RestGetRuns(uintptr_t, int, BencodedDict& params, std::string& contentType, std::string& body,
                SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    BencodedList runs;
    const BencEntity* runId = params.Get("#run_id");
    if (runId != nullptr) {
        const uint64_t wanted = RestAtoiRunId(runId->GetString());
        for (BaseTransfer* transfer : core->GetTransfers())
            if (transfer->GetJobRunId() == wanted) AppendRun(runs, *transfer, IsScriptOnly(*transfer));
    } else {
        for (BaseTransfer* folder : core->GetFolders()) AppendRun(runs, *folder, false);
        for (BaseTransfer* job : core->GetJobs()) {
            const bool scriptOnly = IsScriptOnly(*job);
            // A finished script-only run has nothing more to show.
            if (scriptOnly && job->GetFinishTime() != 0) continue;
            AppendRun(runs, *job, scriptOnly);
        }
    }
    JsonReply(runs, contentType, body);
    return kRestResourceOk;
}

int RestPatchTransfer(uintptr_t, int, BencodedDict& params, std::string&, std::string& body, SyncApiConnection*) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kRestResourceNoCore;
    BencodedDict reply;
    const BencEntity* jrid = params.Get("jrid");
    if (jrid == nullptr) {
        RestFeedError(reply, SE_MISSING_REQUIRED_PARAMETER, "missing job run id, 'jrid'");
        body = BencToJson(reply);
        return kRestResourceOk;
    }
    // Folders carry run id 0 as well: only jobs are fed.
    const uint64_t wanted = RestRunIdValue(*jrid);
    TransferJob* job = nullptr;
    for (BaseTransfer* transfer : core->GetJobs()) {
        if (transfer->GetJobRunId() != wanted) continue;
        job = dynamic_cast<TransferJob*>(transfer);
        if (job != nullptr) break;
    }
    if (job == nullptr) {
        RestFeedError(reply, SE_OBJECT_NOT_FOUND, "job not found by run id");
        body = BencToJson(reply);
        return kRestResourceOk;
    }
    const BencEntity* files = params.Get("files");
    if (files != nullptr && files->GetType() == BENC_DICT) {
        std::map<std::string, std::string> paths;
        for (const auto& [path, value] : files->GetDictMap()) {
            std::string text;
            ValueToText(value, &text);
            paths.emplace(path, std::move(text));
        }
        ErrorInfo error;
        if (!job->AddFiles(paths, &error)) {
            RestFeedError(reply, error.code, error.GetText());
            body = BencToJson(reply);
            return kRestResourceOk;
        }
    }
    const BencEntity* commit = params.Get("commit");
    if (commit != nullptr && RestCommitValue(*commit)) job->Commit();
    const BencEntity* preferences = params.Get("preferences");
    if (preferences != nullptr && preferences->GetType() == BENC_DICT) {
        uint32_t changed = 0;
        const ErrorInfo error = job->SetSettings(static_cast<const BencodedDict&>(*preferences), changed);
        if (error.HasError()) {
            RestFeedError(reply, error.code, error.GetText());
            body = BencToJson(reply);
            return kRestResourceOk;
        }
    }
    PutRestInt(reply, "error", 0);
    body = BencToJson(reply);
    return kRestResourceOk;
}

}  // namespace SyncApiCommon
