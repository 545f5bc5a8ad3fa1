// The APIv1 dispatcher, its method tables and the agent-information methods.

#include "api/SyncApi.h"

#include <unistd.h>

#include <cstdlib>

#include "api/SyncApiCloud.h"
#include "api/SyncApiDiagnostics.h"
#include "api/SyncApiFiles.h"
#include "api/SyncApiFolders.h"
#include "api/SyncApiPeers.h"
#include "api/SyncApiPrefs.h"
#include "api/SyncApiTransfers.h"
#include "core/agent/FileSync.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/process/Version.h"

namespace SyncApi {

const BencodedDict& FolderOverrides() {
    static const BencodedDict overrides = [] {
        BencodedDict dict;
        dict.InsertInt64("net.tls.require_mc_tokens", 0);
        return dict;
    }();
    return overrides;
}

namespace {

struct SyncApiMethodEntry {
    const char* name;
    Handler plain;
    CoHandler co;
};

// Every method, in the order of the method list; the coroutine ones go to
// the coroutine table.
const SyncApiMethodEntry kSyncApiMethods[] = {
    {"set_prefs", nullptr, SetPrefs},
    {"get_folders", GetFolders, nullptr},
    {"add_folder", AddFolder, nullptr},
    {"add_folder_path", AddFolderPath, nullptr},
    {"remove_folder", RemoveFolder, nullptr},
    {"get_folder_hosts", GetFolderHosts, nullptr},
    {"set_folder_hosts", SetFolderHosts, nullptr},
    {"get_folder_prefs", GetFolderPrefs, nullptr},
    {"set_folder_prefs", SetFolderPrefs, nullptr},
    {"set_folder_path", SetFolderPath, nullptr},
    {"set_transfer_secret", SetTransferSecret, nullptr},
    {"get_secrets", GetSecrets, nullptr},
    {"get_os", GetOs, nullptr},
    {"get_version", GetVersion, nullptr},
    {"get_speed", GetSpeed, nullptr},
    {"get_net_speed", GetNetSpeed, nullptr},
    {"get_folder_peers", GetFolderPeers, nullptr},
    {"set_peers_policy", SetPeersPolicy, nullptr},
    {"stop_file_download", StopFileDownload, nullptr},
    {"get_download_priority_events", GetDownloadPriorityEvents, nullptr},
    {"shutdown", Shutdown, nullptr},
    {"get_prefs", GetPrefs, nullptr},
    {"get_files", GetFiles, nullptr},
    {"get_file_pieces", GetFilePieces, nullptr},
    {"set_file_prefs", SetFilePrefs, nullptr},
    {"get_num_active_torrents", GetNumActiveTorrents, nullptr},
    {"get_active_torrents", GetActiveTorrents, nullptr},
    {"clean_folder", CleanFolder, nullptr},
    {"set_debug_options", SetDebugOptions, nullptr},
    {"get_peerid", GetPeerId, nullptr},
    {"cancel_downloading", CancelDownloading, nullptr},
    {"set_speed_limits", SetSpeedLimits, nullptr},
    {"get_speed_limits", GetSpeedLimits, nullptr},
    {"is_syncing", IsSyncing, nullptr},
    {"remove_path", RemovePath, nullptr},
    {"simulate_unhandled_exception", SimulateUnhandledException, nullptr},
    {"get_transfers", GetTransfers, nullptr},
    {"get_transfer_activities", GetTransferActivities, nullptr},
    {"get_transfer_scans", GetTransferScans, nullptr},
    {"add_transfer", AddTransfer, nullptr},
    {"remove_transfer", RemoveTransfer, nullptr},
    {"add_transfer_path", AddTransferPath, nullptr},
    {"set_transfer_command", SetTransferCommand, nullptr},
    {"set_transfer_completed", SetTransferCompleted, nullptr},
    {"set_transfer_ttl", SetTransferTtl, nullptr},
    {"set_cloud_credentials", SetCloudCredentials, nullptr},
    {"test_net_speed", TestNetworkSpeed, nullptr},
    {"get_max_event_id", GetMaxEventId, nullptr},
    {"set_server_addr", SetServerAddr, nullptr},
    {"get_server_shared_locks", GetServerSharedLocks, nullptr},
    {"ignore_warning", IgnoreWarning, nullptr},
    {"set_allowed_merge_peers", SetAllowedMergePeers, nullptr},
    {"get_connectivity_report", GetConnectivityReport, nullptr},
    {"get_base_transfer_info", GetBaseTransferInfo, nullptr},
    {"break_fs_access", BreakFsAccess, nullptr},
    {"get_postponed_jobs", GetPostponedJobs, nullptr},
    {"set_postponed_job_path", SetPostponedJobPath, nullptr},
    {"get_peer_id_b32_to_hash_key_64_map", GetPeerIdB32ToHashKey64Map, nullptr},
};

struct SyncApiTables {
    CoMethodMap co;
    MethodMap plain;
    SyncApiTables() {
        for (const SyncApiMethodEntry& e : kSyncApiMethods) {
            if (e.co) co.emplace(e.name, e.co);
            else plain.emplace(e.name, e.plain);
        }
    }
};

// Built during static initialisation, before any request can arrive.
const SyncApiTables g_syncApiTables;

std::string SyncApiReplyForLog(const std::string& reply) {
    BencEntity value = BencJson::FromJson(reply);
    if (value.GetType() == BENC_EMPTY) return reply;
    RemoveSensitiveInfo(value);
    return BencToJson(value);
}

std::string SyncApiJson(const BencodedDict& dict) { return BencToJson(dict); }

}  // namespace

const CoMethodMap& CoMethodTable() { return g_syncApiTables.co; }
const MethodMap& MethodTable() { return g_syncApiTables.plain; }

CoTask::EagerTask Dispatch(std::string method, const BencodedDict& params, std::string& reply, Error& code,
                           CoUtil::Scheduler& scheduler) {
    return DispatchWith(CoMethodTable(), MethodTable(), std::move(method), params, reply, code, scheduler);
}

CoTask::EagerTask DispatchWith(const CoMethodMap& coMethods, const MethodMap& methods, std::string method,
                               const BencodedDict& params, std::string& reply, Error& code,
                               CoUtil::Scheduler& scheduler) {
    code = kNoSuchMethod;
    {
        BencodedDict masked = params;
        RemoveSensitiveInfo(masked);
        const std::string text = BencToJson(masked);
        LogPrintMasked(LOG_API, "APIv1: [%S] <- %S", method.c_str(), text.c_str());
    }
    if (const BencEntity* pid = params.Get("pid_as_token")) {
        const uint32_t given = static_cast<uint32_t>(atoi(pid->GetString().c_str()));
        const uint32_t expected = static_cast<uint32_t>(getpid());
        if (given != expected) {
            LogPrintMasked(LOG_API, "APIv1: got unexpected pid token %u, expected %u", given, expected);
            code = kPidTokenMismatch;
            co_return;
        }
    }
    if (auto co = coMethods.find(method); co != coMethods.end()) {
        CoTask::EagerTask task = co->second(&params, reply, code, scheduler);
        co_await std::move(task);
    } else if (auto plain = methods.find(method); plain != methods.end()) {
        code = plain->second(&params, reply);
    }
    // Parsing and masking a large reply costs more than building it: only
    // for a line that is written.
    if (IsLogMaskEnabled(LOG_API)) {
        const std::string logged = SyncApiReplyForLog(reply);
        LogPrintMasked(LOG_API, "APIv1: [%S] -> %s", method.c_str(), logged.c_str());
    }
}

std::string GetErrorText(int code, const std::string& method) {
    switch (code) {
        case kNoSuchMethod: return "Invalid API method name or format.";
        case kMissingParameter:
            if (method.empty()) return "Specify all the required parameters";
            return "Specify all the required parameters for " + method + ".";
        case kInvalidParameter: return "Invalid parameter";
        default: return "Unknown error";
    }
}

Error GetOs(const BencodedDict*, std::string& reply) {
    BencodedDict out;
    const std::string name = PlatformApi::GetPlatformName();
    out.InsertString("os", name.data(), static_cast<int64_t>(name.size()));
    reply = SyncApiJson(out);
    return kOk;
}

Error GetVersion(const BencodedDict*, std::string& reply) {
    BencodedDict out;
    out.InsertCString("branding", "JQV");
    out.InsertCString("commit", GetSourceRevision());
    const std::string version = GetAppVersion().ToString();
    out.InsertString("version", version.data(), static_cast<int64_t>(version.size()));
    reply = SyncApiJson(out);
    return kOk;
}

Error GetSpeed(const BencodedDict*, std::string& reply) {
    BencodedDict out;
    const SyncManager* core = SyncManager::syncManager;
    const TransferStats totals = core ? core->GetTotals().transfers : TransferStats{};
    out.InsertInt64("download", totals.downRate);
    out.InsertInt64("upload", totals.upRate);
    reply = SyncApiJson(out);
    return kOk;
}

Error GetNetSpeed(const BencodedDict*, std::string& reply) {
    BencodedDict out;
    const SyncManager* core = SyncManager::syncManager;
    const SyncManager::Totals totals = core ? core->GetTotals() : SyncManager::Totals{};
    out.InsertInt64("download", totals.transfers.netDownRate);
    out.InsertInt64("downloadBytes", static_cast<int64_t>(totals.netTotalDown));
    out.InsertInt64("upload", totals.transfers.netUpRate);
    out.InsertInt64("uploadBytes", static_cast<int64_t>(totals.netTotalUp));
    reply = SyncApiJson(out);
    return kOk;
}

Error Shutdown(const BencodedDict*, std::string& reply) {
    // The reply goes out before the shutdown proceeds on a later loop cycle.
    SyncManager::PostShutdown(0, std::string(), false);
    reply = "{\"error\":0}";
    return kOk;
}

}  // namespace SyncApi
