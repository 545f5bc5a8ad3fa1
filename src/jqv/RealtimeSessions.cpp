#include "jqv/RealtimeSessions.h"

#include <algorithm>
#include <utility>

#include "core/discovery/Discovery.h"
#include "core/agent/FileSync.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanHistory.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"
#include "jqv/StatusReports.h"
#include "net/DataPipeInfo.h"
#include "net/RelayConnections.h"
#include "net/TrackerController.h"
#include "net/TunnelConnection.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

// Running: neither pending deletion nor paused or stopped by anyone.
bool IsRunningTransfer(BaseTransfer& transfer) {
    return !IsDeletePendingShare(transfer) && !transfer.IsPaused() && !transfer.IsStopped();
}

// The share ids of a request's "folderIds", empty texts left out.
std::set<std::string> RequestedShareIds(const BencodedDict& request) {
    std::set<std::string> ids;
    const BencEntity* value = request.Get("folderIds");
    if (value == nullptr || value->GetType() != BENC_LIST) return ids;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (auto it = list.begin(); it != list.end(); ++it) {
        std::string id = it.GetString();
        if (!id.empty()) ids.insert(std::move(id));
    }
    return ids;
}

BaseTransfer* FindRealtimeTransfer(const std::string& id) {
    if (SyncManager::syncManager == nullptr) return nullptr;
    for (BaseTransfer* transfer : SyncManager::syncManager->GetTransfers())
        if (transfer->GetKeyIdText() == id) return transfer;
    return nullptr;
}

void InsertRealtimeJson(BencodedDict& message, const char* key, const BencEntity& value) {
    const std::string json = BencToJson(value);
    message.InsertString(key, json.data(), static_cast<int64_t>(json.size()));
}

// Activity rows the sessions add beside the monitors' own.
constexpr int kNetworkActivity = 9;
constexpr int kLoadActivity = 10;
constexpr int kMessageThreadActivity = 14;
// The activities whose completed jobs are disk operations.
constexpr int kIoActivities[] = {7, 8, 11};

}  // namespace

// ---- base

BaseMCRealtimeDataSession::BaseMCRealtimeDataSession(const BencodedDict& request, int64_t now, bool async)
    : async_(async), source_(request.GetStringCopy("source")) {
    BaseMCRealtimeDataSession::Init(request, now);
}

void BaseMCRealtimeDataSession::Init(const BencodedDict& request, int64_t now) {
    trigger_.interval = request.GetInt64("interval", 0);
    expiry_ = now + request.GetInt64("duration", 0);
}

bool BaseMCRealtimeDataSession::IsAlive() const { return expiry_ > 0 && trigger_.interval != -1 && !source_.empty(); }

void BaseMCRealtimeDataSession::Tick(int64_t now, const SendLink& send) {
    if (!trigger_.IsDue(now)) return;
    trigger_.Reset(now);
    SendData(send);
    if (now >= expiry_) trigger_.interval = -1;
}

void BaseMCRealtimeDataSession::SendData(const SendLink& send) {
    if (async_) {
        // The message may be finished after the client is gone.
        FillMessageAsync([link = std::weak_ptr<const Send>(send), source = source_](BencodedDict&& message) {
            if (message.GetDictMap().empty()) return;
            const SendLink held = link.lock();
            if (!held) return;
            message.InsertString("source", source.data(), static_cast<int64_t>(source.size()));
            (*held)(std::move(message));
        });
        return;
    }
    BencodedDict message;
    FillMessage(message);
    if (message.GetDictMap().empty() || !send) return;
    message.InsertString("source", source_.data(), static_cast<int64_t>(source_.size()));
    (*send)(std::move(message));
}

// ---- "rtstats"

MCRealtimeStatsSession::MCRealtimeStatsSession(const BencodedDict& request, int64_t now)
    : MCRealtimeStatsSession(request, now, [](BencodedDict& stats, int64_t window) {
          FillCoreAgentStats(stats, window, SyncManager::syncManager);
      }) {}

MCRealtimeStatsSession::MCRealtimeStatsSession(const BencodedDict& request, int64_t now, AgentStatsFiller fill)
    : BaseMCRealtimeDataSession(request, now), fill_(std::move(fill)) {}

void MCRealtimeStatsSession::FillMessage(BencodedDict& message) {
    // Interval 0 asks for nothing to average over.
    const int64_t interval = GetInterval();
    if (interval <= 0 || !fill_) return;
    BencodedDict stats;
    // A longer interval reads the whole minute the statistics keep.
    fill_(stats, std::clamp<int64_t>(interval, 1, kMaxWindowSeconds));
    message.InsertStringChecked("m", "rtstats");
    InsertRealtimeJson(message, "stats", stats);
}

// ---- "scans"

MCRealtimeFolderScanStatsSession::MCRealtimeFolderScanStatsSession(const BencodedDict& request, int64_t now)
    : BaseMCRealtimeDataSession(request, now) {
    const std::string id = request.GetStringCopy("folderId");
    if (id.empty() || SyncManager::syncManager == nullptr) return;
    for (BaseTransfer* transfer : SyncManager::syncManager->GetTransfers()) {
        if (transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind || transfer->GetKeyIdText() != id) continue;
        controller_ = transfer->GetFilesController();
        break;
    }
}

void MCRealtimeFolderScanStatsSession::FillMessage(BencodedDict& message) {
    BencodedList scans;
    if (const std::shared_ptr<SyncFilesController> controller = controller_.lock()) {
        const std::string& base = controller->GetPath();
        for (const SharedScanState& state : controller->GetScanHistory())
            WriteScanRecord(state, scans.AppendDict(), base);
        // -1: no periodic scan may run, or one runs.
        const int64_t next = controller->GetNextPeriodicScanTime();
        if (next != -1) {
            SharedScanState upcoming;
            upcoming.root = base;
            if (next != 0) {
                const int64_t wall = CoreWallNow.load(std::memory_order_relaxed) + next -
                                     CoreNow.load(std::memory_order_relaxed);
                upcoming.start_time = wall & ~int64_t{1};
            }
            WriteScanRecord(upcoming, scans.AppendDict(), base);
        }
    }
    message.InsertStringChecked("m", "scans");
    InsertRealtimeJson(message, "scans", scans);
}

// ---- "connections"

namespace {

// Writes the list on a worker; the completion, on the core thread, hands
// the message over.
class SerializeJob final : public Worker::Job {
public:
    SerializeJob(BencodedList rows, BaseMCRealtimeDataSession::Reply reply)
        : rows_(std::move(rows)), reply_(std::move(reply)) {}

    // Worker.
    bool Perform() override {
        message_.InsertStringChecked("m", "connections");
        InsertRealtimeJson(message_, "connections", rows_);
        return true;
    }
    // Core thread.
    bool Complete() override {
        reply_(std::move(message_));
        return true;
    }
    const char* GetName() override { return "SerializeJob"; }

private:
    BencodedList rows_;
    BaseMCRealtimeDataSession::Reply reply_;
    BencodedDict message_;
};

}  // namespace

MCRealtimeActiveConnectionsSession::MCRealtimeActiveConnectionsSession(const BencodedDict& request, int64_t now)
    : BaseMCRealtimeDataSession(request, now, true) {}

bool MCRealtimeActiveConnectionsSession::AppendRow(BencodedList& rows, const std::string& shareId,
                                                   const Discovery& discovery, const PeerID& peer, uint64_t downDiff,
                                                   uint64_t upDiff) {
    const DiscoveryPeerRef& record = discovery.LookupPeer(peer);
    if (!record) return false;
    const std::shared_ptr<TunnelConnection> tunnel = record->GetActiveTunnel();
    int32_t order = 0;
    int64_t down = 0;
    int64_t up = 0;
    if (tunnel) {
        order = tunnel->GetConnectionOrder();
        // -1 until the first measurement.
        if (const std::shared_ptr<DataPipeInfo>& info = tunnel->info()) {
            down = std::max<int64_t>(info->GetReceiveRate(), 0);
            up = std::max<int64_t>(info->GetSendRate(), 0);
        }
    }
    BencodedDict& row = rows.AppendDict();
    row.InsertStringChecked("jid", shareId);
    row.InsertStringChecked("pid", peer.ToBase32());
    row.InsertInt("t", order);
    row.InsertInt("rtt", tunnel ? 0 : -1);
    row.InsertInt64("dn", down);
    row.InsertInt64("up", up);
    row.InsertInt64("dd", static_cast<int64_t>(downDiff));
    row.InsertInt64("ud", static_cast<int64_t>(upDiff));
    return true;
}

void MCRealtimeActiveConnectionsSession::FillMessageAsync(Reply reply) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || !core->GetWorkerPool()) return;
    BencodedList rows;
    const std::shared_ptr<SyncDiscovery>& slot = BaseTransfer::GetDiscoveryRef();
    for (BaseTransfer* transfer : core->GetTransfers()) {
        if (!IsRunningTransfer(*transfer)) continue;
        const std::string& shareId = transfer->GetKeyIdText();
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer->IsOnline()) continue;
            // Members of other clusters and plain peers are the folder's own.
            const Discovery* discovery =
                peer->GetType() > kPeerOwnCluster ? transfer->GetDiscovery().get() : slot.get();
            if (discovery == nullptr) continue;
            AppendRow(rows, shareId, *discovery, peer->GetPeerID(), peer->GetBytesToDownload(),
                      peer->GetBytesToUpload());
        }
    }
    core->GetWorkerPool()->Queue(std::make_unique<SerializeJob>(std::move(rows), std::move(reply)));
}

// ---- "connectivity"

MCRealtimeConnectivitySession::MCRealtimeConnectivitySession(const BencodedDict& request, int64_t now)
    : BaseMCRealtimeDataSession(request, now), ids_(RequestedShareIds(request)) {}

void MCRealtimeConnectivitySession::FillMessage(BencodedDict& message) {
    BencodedDict report;
    BencodedDict& transfers = report.InsertDict("transfers");
    if (SyncManager::syncManager != nullptr) {
        const bool slot = BaseTransfer::GetDiscoveryRef() != nullptr;
        for (BaseTransfer* transfer : SyncManager::syncManager->GetTransfers()) {
            if (!IsRunningTransfer(*transfer)) continue;
            const std::string& id = transfer->GetKeyIdText();
            if (!ids_.empty() && ids_.count(id) == 0) continue;
            if (!transfer->GetDiscovery() && !slot) continue;
            transfer->GetConnectivityReport(transfers.InsertDict(std::string(id)));
        }
    }
    Tracker::Controller::Instance().ReportConnectivity(report.InsertDict("trackers"));
    Relay::GetRelayStatus(report.InsertDict("proxies"));
    message.InsertStringChecked("m", "connectivity");
    InsertRealtimeJson(message, "connectivity", report);
}

// ---- "activity"

MCRealtimeTransfersActivitySession::MCRealtimeTransfersActivitySession(const BencodedDict& request, int64_t now)
    : BaseMCRealtimeDataSession(request, now), ids_(RequestedShareIds(request)) {
    for (const std::string& id : ids_) {
        BaseTransfer* transfer = FindRealtimeTransfer(id);
        const std::shared_ptr<SyncFilesController> controller = transfer ? transfer->GetFilesController() : nullptr;
        std::shared_ptr<JobActivityMonitor> monitor = controller ? controller->GetJobMonitor() : nullptr;
        if (!monitor) continue;
        monitor->AddViewer();
        watched_.push_back(std::move(monitor));
    }
}

MCRealtimeTransfersActivitySession::~MCRealtimeTransfersActivitySession() {
    for (const std::shared_ptr<JobActivityMonitor>& monitor : watched_) monitor->RemoveViewer();
}

bool MCRealtimeTransfersActivitySession::IsAlive() const {
    return !ids_.empty() && BaseMCRealtimeDataSession::IsAlive();
}

void MCRealtimeTransfersActivitySession::FillMessage(BencodedDict& message) {
    if (ids_.empty()) return;
    MCJobActivityMonitorSerializer rows(CoreNow.load(std::memory_order_relaxed));
    bool found = false;
    uint64_t up = 0;
    uint64_t down = 0;
    int64_t disk = 0;
    uint64_t io = 0;
    for (const std::string& id : ids_) {
        BaseTransfer* transfer = FindRealtimeTransfer(id);
        if (transfer == nullptr) {
            LogPrintAlways("MCRealtimeTransfersActivitySession error: not found transfer with id: %s", id.c_str());
            continue;
        }
        found = true;
        if (transfer->GetDiscovery()) {
            const TransferStats stats = transfer->GetStats();
            up += static_cast<uint64_t>(std::max<int64_t>(stats.netUpRate, 0));
            down += static_cast<uint64_t>(std::max<int64_t>(stats.netDownRate, 0));
        }
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        if (!controller) continue;
        if (controller->GetDiskIO() && controller->GetDriveId() != -1)
            disk += LoadPercent(controller->GetDiskIO()->GetLoad(controller->GetDriveId()));
        if (const std::shared_ptr<JobActivityMonitor> monitor = controller->GetJobMonitor()) {
            monitor->Collect(rows);
            for (const int activity : kIoActivities) io += monitor->GetRate(activity);
        }
    }
    message.InsertStringChecked("m", "activity");
    if (!found) {
        message.InsertStringChecked("activity", "[]");
        return;
    }
    if (up != 0 || down != 0) rows.AddJob(kNetworkActivity, StrFormat("up: %Y/s, down: %Y/s", up, down));
    const SyncMessageThread& thread = SyncMessageThread::Get();
    const int64_t mtLoad = LoadPercent(thread.GetLoad());
    if (!rows.IsEmpty() && (disk != 0 || mtLoad != 0 || io != 0))
        rows.AddJob(kLoadActivity, StrFormat("disk: %Ld%%, mt: %Ld%%, mtb: %Ld%% iops: %z", disk, mtLoad,
                                             LoadPercent(thread.GetCoTaskLoad()), io));
    if (mtLoad > 0) {
        const ProcessingStats::Reading messages = SyncMessageThread::GetProcessMessageStats();
        const ProcessingStats::Reading ticks = SyncMessageThread::GetInternalTickStats();
        rows.AddJob(kMessageThreadActivity,
                    StrFormat("%d%% mt load [process message: avg %Luus, max %Luus; process internal tick: avg "
                              "%Luus, max %Luus]",
                              static_cast<int32_t>(mtLoad), messages.average, messages.maximum, ticks.average,
                              ticks.maximum));
    }
    BencEntity list;
    rows.Serialize(list);
    InsertRealtimeJson(message, "activity", list);
}

// ---- the client's sessions

RealtimeSessions::RealtimeSessions(BaseMCRealtimeDataSession::Send send, Clock clock)
    : send_(std::make_shared<const BaseMCRealtimeDataSession::Send>(std::move(send))), clock_(std::move(clock)) {}

void RealtimeSessions::Tick() {
    const int64_t now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it->second->Tick(now, send_);
        it = it->second->IsAlive() ? std::next(it) : sessions_.erase(it);
    }
}

void RealtimeSessions::SendFolderScanStatsNow() {
    for (const auto& [source, session] : sessions_)
        if (dynamic_cast<MCRealtimeFolderScanStatsSession*>(session.get()) != nullptr) session->SendData(send_);
}
