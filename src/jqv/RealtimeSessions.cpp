#include "jqv/RealtimeSessions.h"

#include <algorithm>
#include <utility>

#include "core/FileSync.h"
#include "core/ScanContext.h"
#include "core/ScanHistory.h"
#include "core/SyncFilesController.h"
#include "transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/time/CoreClock.h"

// ---- base

BaseMCRealtimeDataSession::BaseMCRealtimeDataSession(const BencodedDict& request, int64_t now)
    : source_(request.GetStringCopy("source")) {
    BaseMCRealtimeDataSession::Init(request, now);
}

void BaseMCRealtimeDataSession::Init(const BencodedDict& request, int64_t now) {
    trigger_.interval = request.GetInt64("interval", 0);
    expiry_ = now + request.GetInt64("duration", 0);
}

bool BaseMCRealtimeDataSession::IsAlive() const { return expiry_ > 0 && trigger_.interval != -1 && !source_.empty(); }

void BaseMCRealtimeDataSession::Tick(int64_t now, const Send& send) {
    if (!trigger_.IsDue(now)) return;
    trigger_.Reset(now);
    SendData(send);
    if (now >= expiry_) trigger_.interval = -1;
}

void BaseMCRealtimeDataSession::SendData(const Send& send) {
    BencodedDict message;
    FillMessage(message);
    if (message.GetDictMap().empty()) return;
    message.InsertString("source", source_.data(), static_cast<int64_t>(source_.size()));
    send(std::move(message));
}

// ---- "rtstats"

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
    const std::string json = BencToJson(stats);
    message.InsertString("stats", json.data(), static_cast<int64_t>(json.size()));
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
    const std::string json = BencToJson(scans);
    message.InsertString("scans", json.data(), static_cast<int64_t>(json.size()));
}

// ---- the client's sessions

RealtimeSessions::RealtimeSessions(BaseMCRealtimeDataSession::Send send, Clock clock)
    : send_(std::move(send)), clock_(std::move(clock)) {}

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
