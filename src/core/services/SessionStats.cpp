#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreServices.h"
#include "core/state/SessionStatController.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/services/SystemResources.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/util/DiskInfo.h"
#include "logging/Log.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kSessionStatsSource = QS_ASSERT_SOURCE("core/SessionStats");
// A drive with a sample this recent is kept though no folder lists it.
constexpr int64_t kActiveDriveSeconds = 61;

void ReportStatsMisuse(int line) { ReportAssertFailure(kSessionStatsSource, line, kAssertCode); }

bool CollectStats() { return g_coreSettings.collect_stats != 0; }

template <class V>
bool HasRecentSample(const SampleSeries<V>& series, int64_t now) {
    return !series.empty() && now - series.back().time < kActiveDriveSeconds;
}

template <class V>
V NewestValue(const SampleSeries<V>& series) {
    return series.empty() ? V{0} : series.back().value;
}

}  // namespace

SessionStatController::SessionStatController(SessionStatHost& host) : host_(host) {}

SessionStatController::~SessionStatController() {
    if (listening_) CoreServices::RemoveListener(this);
}

bool SessionStatController::ServiceDriveShown() { return g_coreSettings.show_service_disk_thread != 0; }

void SessionStatController::Init() {
    if (!listening_) listening_ = CoreServices::AddListener(CoreListener{this, "SessionStatController"});
    ResetSession();
}

void SessionStatController::ResetSession() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    maxDownloadSpeed_ = 0;
    maxUploadSpeed_ = 0;
    const std::pair<uint64_t, uint64_t> totals = host_.GetUsageTotals();
    sessionStartDown_ = totals.first;
    sessionStartUp_ = totals.second;
}

void SessionStatController::SecondsTick() {
    if (host_.IsShuttingDown()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!CollectStats()) {
        cpu_.clear();
        download_.clear();
        upload_.clear();
        memory_.clear();
        drives_.clear();
        lastDiskRefresh_ = 0;
        return;
    }
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (host_.IsCoreStarted()) {
        const uint64_t down = host_.GetDownloadSpeed();
        const uint64_t up = host_.GetUploadSpeed();
        AddSample<uint64_t>(download_, {now, down});
        AddSample<uint64_t>(upload_, {now, up});
        maxDownloadSpeed_ = std::max(maxDownloadSpeed_, down);
        maxUploadSpeed_ = std::max(maxUploadSpeed_, up);
        SampleRelayOnly();
        if (DiskIO* diskIo = host_.GetStatDiskIO()) SampleDrives(*diskIo, now);
        if (!refreshInProgress_ && lastDiskRefresh_ + host_.GetDiskListInterval() <= now) RefreshDisks();
    }
    const SystemResources* resources = host_.GetStatResources();
    const uint32_t cpu = resources != nullptr ? std::min<uint32_t>(resources->GetProcessCpuLoad(), 255) : 0;
    AddSample<uint8_t>(cpu_, {now, static_cast<uint8_t>(cpu)});
    AddSample<uint64_t>(memory_, {now, PlatformApi::GetResidentMemorySize()});
}

void SessionStatController::SampleRelayOnly() {
    auto found = std::make_unique<RelayOnlyTransfers>();
    for (const BaseTransfer* transfer : host_.GetStatTransfers()) {
        if (transfer->IsPendingDeletion()) continue;
        bool downCounted = false, downDirect = false, upCounted = false, upDirect = false;
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer || !peer->IsOnline()) continue;
            const bool direct = peer->HasDirectConnection();
            if (peer->GetBytesToDownload() != 0 && peer->GetDownloadSpeed() != 0) {
                downCounted = true;
                downDirect = downDirect || direct;
            }
            if (peer->GetBytesToUpload() != 0 && peer->GetUploadSpeed() != 0) {
                upCounted = true;
                upDirect = upDirect || direct;
            }
        }
        const bool down = downCounted && !downDirect;
        const bool up = upCounted && !upDirect;
        if (down || up) found->emplace(transfer->GetKey(), std::make_pair(down, up));
    }
    if (found->empty())
        relayOnly_.reset();
    else
        relayOnly_ = std::move(found);
}

void SessionStatController::SampleDrives(DiskIO& diskIo, int64_t now) {
    std::set<int64_t> unseen;
    for (const auto& entry : drives_) unseen.insert(entry.first);
    for (const auto& [id, busy] : diskIo.GetDrivesLoad()) {
        DiskSeries& drive = drives_[id];
        drive.id = id;
        const std::pair<uint64_t, uint64_t> traffic = diskIo.GetTraffic(id);  // written, read
        AddSample<uint16_t>(drive.load, {now, static_cast<uint16_t>(std::trunc(busy * 100.0))});
        AddSample<uint64_t>(drive.queue, {now, static_cast<uint64_t>(std::max<int64_t>(diskIo.GetQueuedCount(id), 0))});
        AddSample<uint64_t>(drive.read, {now, traffic.second});
        AddSample<uint64_t>(drive.write, {now, traffic.first});
        AddSample<uint64_t>(drive.ioWeight, {now, static_cast<uint64_t>(std::max<int64_t>(diskIo.GetIOLoad(id), 0))});
        unseen.erase(id);
    }
    for (int64_t id : unseen) {
        DiskSeries& drive = drives_[id];
        AddSample<uint16_t>(drive.load, {now, 0});
        AddSample<uint64_t>(drive.queue, {now, 0});
        AddSample<uint64_t>(drive.read, {now, 0});
        AddSample<uint64_t>(drive.write, {now, 0});
        AddSample<uint64_t>(drive.ioWeight, {now, 0});
    }
}

void SessionStatController::RefreshDisks() {
    if (!CollectStats() || refreshInProgress_) return;
    refreshInProgress_ = true;
    std::vector<int64_t> ids;
    for (const BaseTransfer* transfer : host_.GetStatTransfers()) {
        if (transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind &&
            transfer->GetJobState() == BaseTransfer::kJobStateExpired)
            continue;
        const std::shared_ptr<SyncFilesController> files = transfer->GetFilesController();
        if (files && files->GetDriveId() != -1) ids.push_back(files->GetDriveId());
    }
    std::map<int64_t, int32_t> listed;
    if (const SystemResources* resources = host_.GetStatResources()) {
        for (int64_t id : ids) {
            const DiskInfo info = resources->GetDiskInfo(static_cast<uint64_t>(id));
            if (info.GetImpl() != nullptr && info->id != -1) listed.emplace(id, info->driveType);
        }
    }
    OnDiskListUpdated(listed);
}

void SessionStatController::OnDiskListUpdated(const std::map<int64_t, int32_t>& listed) {
    if (!refreshInProgress_) ReportStatsMisuse(__LINE__);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    for (auto it = drives_.begin(); it != drives_.end();) {
        const DiskSeries& drive = it->second;
        const bool active = HasRecentSample(drive.load, now) || HasRecentSample(drive.queue, now) ||
                            HasRecentSample(drive.read, now) || HasRecentSample(drive.write, now);
        if (listed.count(it->first) == 0 && !active)
            it = drives_.erase(it);
        else
            ++it;
    }
    for (const auto& [id, kind] : listed) {
        DiskSeries& drive = drives_[id];
        drive.id = id;
        drive.type = kind;
    }
    lastDiskRefresh_ = now;
    refreshInProgress_ = false;
}

void SessionStatController::GetChartData(int chartType, BencodedList& list, int64_t from, int64_t to) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch (chartType) {
        case kCpuSeries: SerializeDataToBencoding<uint8_t>(cpu_, list, from, to); break;
        case kDownloadSeries: SerializeDataToBencoding<uint64_t>(download_, list, from, to); break;
        case kUploadSeries: SerializeDataToBencoding<uint64_t>(upload_, list, from, to); break;
        case kMemorySeries: SerializeDataToBencoding<uint64_t>(memory_, list, from, to); break;
        default: ReportStatsMisuse(__LINE__); break;
    }
}

void SessionStatController::GetDiskChartData(int diskChartType, int64_t driveId, BencodedList& list, int64_t from,
                                             int64_t to) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (driveId == kServiceDriveId && !ServiceDriveShown()) return;
    const auto it = drives_.find(driveId);
    if (it == drives_.end()) return;
    const DiskSeries& drive = it->second;
    switch (diskChartType) {
        case kDiskLoad: SerializeDataToBencoding<uint16_t>(drive.load, list, from, to); break;
        case kDiskQueue: SerializeDataToBencoding<uint64_t>(drive.queue, list, from, to); break;
        case kDiskRead: SerializeDataToBencoding<uint64_t>(drive.read, list, from, to); break;
        case kDiskWrite: SerializeDataToBencoding<uint64_t>(drive.write, list, from, to); break;
        case kDiskIoWeight: SerializeDataToBencoding<uint64_t>(drive.ioWeight, list, from, to); break;
        default: ReportStatsMisuse(__LINE__); break;
    }
}

void SessionStatController::GetDisksInfo(BencodedList& list) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DiskIO* diskIo = host_.GetStatDiskIO();
    if (diskIo == nullptr) return;
    const bool serviceShown = ServiceDriveShown();
    for (auto& [id, drive] : drives_) {
        if (id == kServiceDriveId && !serviceShown) continue;
        drive.type = diskIo->GetPoolType(id);
        BencodedDict& dict = list.AppendDict();
        dict.InsertInt64("id", id);
        dict.InsertBool("active", true);
        dict.InsertInt64("type", drive.type);
        dict.InsertInt64("load", NewestValue(drive.load));
    }
}

uint16_t SessionStatController::GetMaxDiskLoad() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool serviceShown = ServiceDriveShown();
    uint16_t most = 0;
    for (const auto& [id, drive] : drives_) {
        if (id == kServiceDriveId && !serviceShown) continue;
        most = std::max(most, NewestValue(drive.load));
    }
    return most;
}

void SessionStatController::GetSessionStats(BencodedDict& dict) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::pair<uint64_t, uint64_t> totals = host_.GetUsageTotals();
    const auto insertPair = [&dict](const char* key, uint64_t down, uint64_t up) {
        BencodedDict& pair = dict.InsertDict(key);
        pair.InsertInt64("down", static_cast<int64_t>(down));
        pair.InsertInt64("up", static_cast<int64_t>(up));
    };
    insertPair("max_speed", maxDownloadSpeed_, maxUploadSpeed_);
    insertPair("transferred", totals.first - sessionStartDown_, totals.second - sessionStartUp_);
    insertPair("total_transferred", totals.first, totals.second);
}

void SessionStatController::GetRelayOnlyWarning(BencodedList& list) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!relayOnly_ || relayOnly_->empty()) return;
    BencodedDict& warning = list.AppendDict();
    warning.InsertInt64("code", static_cast<int64_t>(kRelayOnlyCode));
    BencodedList& transfers = warning.InsertList("transfers");
    for (const auto& [id, flags] : *relayOnly_) {
        BencodedDict& entry = transfers.AppendDict();
        const std::string text = std::to_string(id);
        entry.InsertString("id", text.c_str(), static_cast<int64_t>(text.size()));
        entry.InsertBool("down", flags.first);
        entry.InsertBool("up", flags.second);
    }
}

uint64_t SessionStatController::GetAverage(int seriesType, int32_t n) {
    if (n <= 0) {
        ReportStatsMisuse(__LINE__);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch (seriesType) {
        case kCpuSeries: return GetAverageStats<uint8_t>(cpu_, n);
        case kDownloadSeries: return GetAverageStats<uint64_t>(download_, n);
        case kUploadSeries: return GetAverageStats<uint64_t>(upload_, n);
        case kMemorySeries: return GetAverageStats<uint64_t>(memory_, n);
        default: ReportStatsMisuse(__LINE__); return 0;
    }
}

std::vector<SessionStatController::DiskAverages> SessionStatController::GetDisksAverages(int32_t n) {
    std::vector<DiskAverages> out;
    if (n <= 0) {
        ReportStatsMisuse(__LINE__);
        return out;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out.reserve(drives_.size());
    for (const auto& [id, drive] : drives_) {
        out.push_back({id, GetAverageStats<uint16_t>(drive.load, n), GetAverageStats<uint64_t>(drive.queue, n),
                       GetAverageStats<uint64_t>(drive.read, n), GetAverageStats<uint64_t>(drive.write, n)});
    }
    return out;
}

void SessionStatController::OnConfigLoaded() { RefreshDisks(); }

void SessionStatController::OnTransferAdded(BaseTransfer* /*transfer*/) {
    if (host_.IsCoreStarted()) RefreshDisks();
}
