// "get_detailed_info": a diagnostic snapshot of the agent in one reply:
// every visible folder and job with its changed settings, errors,
// files-controller counters, statistics, sizes and peers; the tracker
// connections; the agent's identity, limits, processor and clock; the
// settings that differ from their defaults. Built on the core thread under
// the core lock and sent as JSON text in "info".

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/TransferSize.h"
#include "core/status/TransferWarningFiles.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "jqv/DetailedInfo.h"
#include "jqv/ErrorReports.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/StatusReports.h"
#include "net/Socket.h"
#include "net/TrackerController.h"
#include "net/TrackerServer.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/net/Transport.h"
#include "util/string/strfmt.h"

namespace {
namespace detailed_info {

constexpr size_t kCpuModelLimit = 127;
constexpr uint32_t kListedGlobalMask = 0xC0;
constexpr int kSecondsPerHour = 3600;

const char* KindText(int kind) {
    switch (kind) {
        case BaseTransfer::kSyncFolderKind:
            return "folder";
        case BaseTransfer::kTransferJobKind:
            return "transfer";
        case BaseTransfer::kRemoteFunctionJobKind:
            return "workflow";
        default:
            return "invalid";
    }
}

// A job's kind: 0 master, 1 continuous master, 2 slave, 3 script-only,
// which the console counts among the slaves.
const char* JobKindText(int kind) {
    switch (kind) {
        case 0:
            return "master";
        case 1:
            return "master_continuous";
        case 2:
        case 3:
            return "slave";
        default:
            return "invalid";
    }
}

bool IsExpiredTransferJob(const BaseTransfer& transfer) {
    return transfer.GetTransferKind() == BaseTransfer::kTransferJobKind &&
           transfer.GetJobState() == BaseTransfer::kJobStateExpired;
}

void WriteFilesController(BaseTransfer& transfer, SyncFilesController& fc, BencodedDict& out) {
    out.InsertStringChecked("path", fc.GetRootPath());
    out.InsertBool("indexing", transfer.IsIndexing() || !fc.IsIdle());
    out.InsertBool("indexing_new_files", fc.GetLiveIndexingJobs() > 0);
    out.InsertInt("remote_files_to_process", static_cast<int32_t>(fc.GetPendingRemoteFilesCount()));
    FolderState* state = transfer.GetFolderState();
    const int32_t locked = state != nullptr ? static_cast<int32_t>(state->LockedFileCount()) : 0;
    out.InsertInt("locked_files", locked);
    out.InsertInt("invalidated_files", static_cast<int32_t>(fc.Errors().GetInvalidatedCount()));
    const std::shared_ptr<DiskIO>& diskIo = fc.GetDiskIO();
    out.InsertInt64("disk_io_queue_size", diskIo ? diskIo->GetQueuedCount(fc.GetDriveId()) : 0);
    const SyncFileEntryTree* tree = fc.GetTree();
    out.InsertInt64("tree_allocated_size", tree != nullptr ? static_cast<int64_t>(tree->GetAllocatedSize()) : 0);
    out.InsertInt64("tree_unused_size", tree != nullptr ? static_cast<int64_t>(tree->GetFreedSize()) : 0);
    out.InsertInt("fs_errors_number", locked);
    BencodedDict& queues = out.InsertDict("job_queues_size");
    constexpr const char* kQueueNames[] = {"idle", "low", "normal", "high", "realtime"};
    for (int32_t queue = 1; queue <= 5; ++queue)
        queues.InsertInt64(kQueueNames[queue - 1], static_cast<int64_t>(fc.GetQueueCounter(queue)));
}

void WritePeer(const SyncPeer& peer, BencodedDict& out) {
    out.InsertStringChecked("id", peer.GetPeerID().ToString());
    const bool online = peer.IsOnline();
    out.InsertBool("online", online);
    out.InsertStringChecked("name", peer.GetName());
    out.InsertInt("last_seen", static_cast<int32_t>(peer.GetLastSeen()));
    out.InsertInt("last_availability_synced", static_cast<int32_t>(peer.lastAvailabilityRequest));
    out.InsertInt("last_state_synced", static_cast<int32_t>(peer.lastStateSyncFinish));
    out.InsertInt("last_synced", static_cast<int32_t>(peer.GetLastSyncCompleted()));
    out.InsertInt64("download_queue_size", static_cast<int64_t>(peer.GetDownloadQueueSize()));
    out.InsertInt64("download_set_size", static_cast<int64_t>(peer.GetActiveDownloadCount()));
    const SockAddr address = online ? peer.GetEndpoint() : peer.GetLastAddress();
    out.InsertStringChecked("address", StrFormat("%A", &address));
    out.InsertStringChecked("tunnel_transport", TransportName(static_cast<TRANSPORT>(peer.GetTransport())));
}

void WriteTransfer(BaseTransfer& transfer, const TransferSettings& registry, BencodedDict& out) {
    out.InsertStringChecked("id", transfer.GetKeyIdText());
    const int kind = transfer.GetTransferKind();
    out.InsertStringChecked("type", KindText(kind));
    out.InsertStringChecked("status", transfer.GetStatusText());
    out.InsertStringChecked("name", transfer.GetName());
    out.InsertInt("priority", transfer.GetPriority());
    if (const std::shared_ptr<TransferSettings> settings = transfer.GetSettings()) {
        BencodedDict changed;
        settings->SerializeChanged(changed, registry);
        if (!changed.GetDictMap().empty()) out.Set("sett", std::move(changed));
    }
    if (const FolderState* state = transfer.GetFolderState())
        FillShareErrors(*state, out);
    else
        out.InsertList("errors");
    if (kind == BaseTransfer::kTransferJobKind) {
        out.InsertStringChecked("transfer_type", JobKindText(transfer.GetJobKind()));
        out.InsertCString("state", TransferJob::GetStateName(static_cast<JobState>(transfer.GetJobState())));
    }
    if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController())
        WriteFilesController(transfer, *fc, out.InsertDict("fs"));
    TransferStats stats;
    stats.Add(transfer.GetStats());
    transfer.GetTrafficTotals(stats);
    FillTransferStats(out.InsertDict("statistics"), stats);
    if (const TransferSize* size = transfer.GetTransferSizeOrNull()) {
        size->FillStats(out);
    } else {
        BencodedDict& zeros = out.InsertDict("size");
        for (const char* key : {"total_files_count", "total_bytes", "selected_files_count", "selected_bytes",
                                "synced_files_count", "synced_bytes"})
            zeros.InsertInt64(key, 0);
    }
    BencodedList& peers = out.InsertList("peers");
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers())
        if (peer) WritePeer(*peer, peers.AppendDict());
}

void WriteTrackers(BencodedList& out) {
    std::vector<std::shared_ptr<Tracker::Server>> servers;
    for (const auto& [key, entry] : Tracker::Controller::Instance().servers())
        if (std::shared_ptr<Tracker::Server> server = entry.weak.lock()) servers.push_back(std::move(server));
    for (const std::shared_ptr<Tracker::Server>& server : servers) {
        BencodedDict& item = out.AppendDict();
        const SockAddr& address = server->GetActiveAddressFamily() == AF_INET6 ? server->ipv6() : server->ipv4();
        item.InsertStringChecked("address", StrFormat("%A", &address));
        item.InsertStringChecked("protocol", server->GetActiveTransport() == uTP ? "uTP" : "TCP");
        item.InsertBool("connected", server->state() == Tracker::Server::kConnected);
    }
}

// The global settings the console manages or lists, where they differ from
// their defaults; a secret never leaves the agent this way.
void WriteChangedGlobalSettings(BencodedDict& out) {
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kListedGlobalMask);
    SettingsLockGuard lock(GetSettingsLock());
    for (const uint32_t id : ids) {
        const SettingsTableEntry* record = GetSettingEntry(id);
        if (record == nullptr || record->name == nullptr || IsSecretSetting(id)) continue;
        const std::string value = FormatSettingValue(id);
        if (value == FormatSettingDefault(id)) continue;
        switch (record->Type()) {
            case kSettingText:
            case kSettingExactText:
                out.InsertStringChecked(record->name, value);
                break;
            case kSettingBool:
                out.InsertBool(record->name, value == "true");
                break;
            case kSettingInt32:
            case kSettingByte:
            case kSettingInt64:
                out.InsertInt64(record->name,
                                ReadSettingNumber(record->Type(), static_cast<const uint8_t*>(GetSettingValuePtr(id))));
                break;
            default:
                break;
        }
    }
}

void WriteBase(SyncManager& core, BencodedDict& base) {
    FillCoreErrors(base, core.GetCoreState());
    base.InsertInt64("torrents_count", static_cast<int64_t>(core.GetTorrentController().GetTorrentCount()));
    base.InsertStringChecked("peerid", core.GetStateFile().GetPeerId().ToString());
    base.InsertStringChecked("name", core.GetDeviceName());
    BencodedDict& limits = base.InsertDict("limits");
    {
        SettingsLockGuard lock(GetSettingsLock());
        // Kilobytes per second in the settings, bytes here: wider than the setting.
        limits.InsertInt64("up", static_cast<int64_t>(g_coreSettings.max_ul_rate) * 1024);
        limits.InsertInt64("down", static_cast<int64_t>(g_coreSettings.max_dl_rate) * 1024);
    }
    BencodedDict& cpu = base.InsertDict("cpu");
    cpu.InsertInt("cores", static_cast<int32_t>(std::thread::hardware_concurrency()));
    std::string model = PlatformApi::GetCpuBrand();
    if (model.size() > kCpuModelLimit) model.resize(kCpuModelLimit);
    cpu.InsertStringChecked("model", model);
    base.InsertStringChecked("date", FormatDetailedInfoDate(std::time(nullptr)));
    ReportInsufficientSocketBuffers(base);
}

}  // namespace detailed_info
}  // namespace

std::string FormatDetailedInfoDate(time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    const long offset = local.tm_gmtoff;
    // Whole hours toward zero: a negative offset under an hour still reads
    // "+0", and any other negative one carries its own minus sign.
    const char* sign = offset >= -(detailed_info::kSecondsPerHour - 1) ? "+" : "";
    return StrFormat("%04d/%02d/%02d %02d:%02d:%02d GMT%s%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, sign,
                     static_cast<int>(offset / detailed_info::kSecondsPerHour));
}

BencodedDict BuildDetailedInfo(SyncManager& core) {
    using namespace detailed_info;
    BencodedDict info;
    // The built-in defaults, whatever the layers changed since.
    const auto registry = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*registry);
    BencodedList& transfers = info.InsertList("transfers");
    for (BaseTransfer* transfer : core.GetTransfers()) {
        if (transfer == nullptr || IsDeletePendingShare(*transfer) || IsExpiredTransferJob(*transfer)) continue;
        WriteTransfer(*transfer, *registry, transfers.AppendDict());
    }
    WriteTrackers(info.InsertList("trackers"));
    WriteBase(core, info.InsertDict("base"));
    BencodedDict& settings = info.InsertDict("settings");
    WriteChangedGlobalSettings(settings);
    if (const TransferSettings* defaults = core.GetCoreSettings()) defaults->SerializeChanged(settings, *registry);
    return info;
}

bool MCActionsHandler::ActionGetDetailedInfo(const std::string& token, const BencodedDict& /*request*/) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) {
        SendActionError(token, "Agent is not started");
        return false;
    }
    SendActionInfo(token, BencToJson(BuildDetailedInfo(*core)), "action", BencodedDict(), true);
    return true;
}
