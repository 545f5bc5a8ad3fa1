/*
 * Builds the agent's periodic reports to the console and sends mostly what changed since the last
 * one. Tick asks the timers what is due; the status and resource reports are built in full,
 * compared with the copies kept in the client's context, and reduced to their differences before
 * they go out. Statistics are sent whole, without comparison. Changed shares and clusters collect
 * between reports and are cleared once a report has taken them. Error and custom status messages
 * pass through the same comparison as the regular status, so all of them share one record of what
 * the console was told.
 */
#include "jqv/StatusReports.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/state/SessionStatController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/services/SystemResources.h"
#include "core/files/folder/TransferSize.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/DiskInfo.h"
#include "jqv/ErrorReports.h"
#include "jqv/ManagedClientContext.h"
#include "net/NetworkIdleMeter.h"
#include "core/scale/Cluster.h"
#include "core/base/ClusterID.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/net/Transport.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kStatusLog = 0x10200000;
constexpr int32_t kMaxStatsWindow = 60;
constexpr int kUnknownKindLine = 3690;

bool IsReportDict(const BencEntity* value) { return value != nullptr && value->GetType() == BENC_DICT; }

// Full and change-driven reports leave such jobs out. A transfer handed to SendStatus by pointer
// is reported without this test.
bool IsExpiredJob(const BaseTransfer& transfer) {
    return transfer.GetTransferKind() == BaseTransfer::kTransferJobKind &&
           transfer.GetJobState() == BaseTransfer::kJobStateExpired;
}

// "tree_hash" and "tree_ts"; empty and 0 while the initial scan runs, zeros
// of the key's hash length before the first hash.
void FillTreeHash(BaseTransfer& transfer, BencodedDict& out) {
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    // Without a controller, a key or a tree, neither key is written, so values reported earlier
    // stay as they were in the stored status.
    if (!fc || !key || fc->GetTree() == nullptr) return;
    if (fc->IsInitialScanPending()) {
        out.InsertStringChecked("tree_hash", "");
        out.InsertInt64("tree_ts", 0);
        return;
    }
    SyncFileEntryTree* tree = fc->GetTree();
    ByteVector hash = tree->GetTreeHash(false);
    // A stale marker counts as no hash. The zeros are 32 bytes for algorithm 2 and 20 bytes
    // otherwise, which gives 64 or 40 hex digits.
    if (hash.empty() || tree->IsStaleMarker(hash)) hash = ByteVector(key->GetHashingAlgo() == 2 ? 32 : 20, 0);
    out.InsertStringChecked("tree_hash", HexEncode(hash.data(), hash.size(), false));
    out.InsertInt64("tree_ts", fc->GetTreeTimestamp());
}

}  // namespace

// Service folders count here as well, so a full report skips them just like folders waiting for
// deletion. Transfers that are not sync folders give false.
bool IsDeletePendingShare(BaseTransfer& transfer) {
    SyncFolder* folder = transfer.AsSyncFolder();
    return folder != nullptr && (folder->IsPendingDeletion() || folder->IsServiceFolder());
}

// The fraction is cut off, not rounded: 0.379 gives 37. Nothing is clamped, so a ratio above 1
// gives more than 100.
int64_t LoadPercent(double ratio) { return static_cast<int64_t>(ratio * 100); }

// ---- The difference rule

BencodedDict DiffIntoLast(BencodedDict& last, const BencodedDict& report) {
    BencodedDict diff;
    for (const auto& [key, value] : report.GetDictMap()) {
        BencEntity* stored = last.Get(key);
        if (stored == nullptr) {
            last.Insert(key.c_str(), value);
            diff.Insert(key.c_str(), value);
        } else if (IsReportDict(stored) && value.GetType() == BENC_DICT) {
            // Only dictionaries are compared entry by entry, and the recursion updates the stored
            // one in place. Lists fall to the Equals branch below, so one changed element sends
            // the whole list.
            BencodedDict nested =
                DiffIntoLast(static_cast<BencodedDict&>(*stored), static_cast<const BencodedDict&>(value));
            // An unchanged sub-dictionary leaves no key behind; otherwise the difference would
            // never come out empty and SendStatusDiff could not stay silent.
            if (!nested.GetDictMap().empty()) diff.Set(key.c_str(), std::move(nested));
        } else if (!stored->Equals(value)) {
            *stored = value;
            diff.Insert(key.c_str(), value);
        }
    }
    return diff;
}

// Turns {"A": {"status": "x"}} into [{"status": "x", "id": "A"}] for idKey "id". A missing key or
// a value that is not a dictionary is left as it is.
void ConvertKeyedDictToList(BencodedDict& report, const char* key, const char* idKey) {
    BencEntity* keyed = report.Get(key);
    if (!IsReportDict(keyed)) return;
    BencodedDict dict = std::move(static_cast<BencodedDict&>(*keyed));
    BencodedList list;
    list.Reserve(dict.GetDictMap().size());
    for (const auto& [id, element] : dict.GetDictMap()) {
        BencEntity& item = list.Append(BencEntity(element));
        if (item.GetType() == BENC_DICT) {
            auto& record = static_cast<BencodedDict&>(item);
            // The difference drops an "id" the console already has, so the dictionary key must
            // supply it again, or the record could not be matched to its share.
            if (record.Get(idKey) == nullptr) record.InsertStringChecked(idKey, id);
        }
    }
    report.Set(key, std::move(list));
}

// ---- Report pieces

void FillTransferStats(BencodedDict& out, const TransferStats& stats) {
    BencodedDict& eta = out.InsertDict("eta");
    eta.InsertInt64("up", stats.uploadEta);
    eta.InsertInt64("down", stats.downloadEta);
    BencodedDict& diff = out.InsertDict("diff");
    diff.InsertInt64("up", stats.pendingUploadBytes);
    diff.InsertInt64("down", stats.pendingDownloadBytes);
    out.InsertDict("speed").InsertInt64("disconnects", stats.disconnects);
    BencodedDict& transferred = out.InsertDict("transferred");
    transferred.InsertInt64("up", stats.netUpTransferred);
    transferred.InsertInt64("down", stats.netDownTransferred);
    transferred.InsertInt64("dataUp", stats.upTransferred);
    transferred.InsertInt64("dataDown", stats.downTransferred);
    // These two run down first, then up, the reverse of the pairs above.
    transferred.InsertInt64("a", stats.netDownRate);
    transferred.InsertInt64("b", stats.netUpRate);
    transferred.InsertInt64("files_down", stats.filesDownloaded);
    BencodedDict& indexed = out.InsertDict("indexed");
    indexed.InsertInt64("bytes", stats.bytesIndexed);
    indexed.InsertInt64("files", stats.filesIndexed);
    out.InsertInt64("bytesDeduplicated", stats.bytesDeduplicated);
    out.InsertInt64("filesScanned", stats.filesScanned);
    out.InsertInt64("connections", static_cast<int64_t>(stats.peerCounts.connectedPeers));
    out.InsertBool("priorityPeersUploadComplete", stats.allOwnedFilesHaveRemoteCopy);
}

// Fills one share's record for the status report. For a kind that is neither a sync folder nor a
// transfer job it reports an assertion and leaves out untouched.
void FillShareStatus(BaseTransfer& transfer, BencodedDict& out) {
    const BaseTransfer::Kind kind = transfer.GetTransferKind();
    if (kind != BaseTransfer::kSyncFolderKind && kind != BaseTransfer::kTransferJobKind) {
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/ManagementClient"), kUnknownKindLine, kAssertCode);
        return;
    }
    out.InsertStringChecked("id", transfer.GetKeyIdText());
    if (const FolderState* state = transfer.GetFolderState())
        FillShareErrors(*state, out);
    else
        out.InsertList("errors");
    out.InsertStringChecked("status", transfer.GetStatusText());
    if (kind == BaseTransfer::kTransferJobKind) {
        out.InsertInt64("finish_time", transfer.GetFinishTime());
        // A job without a path of its own reports the transfer's path.
        out.InsertStringChecked("path", transfer.GetJobPath().value_or(transfer.GetPath()));
    } else {
        SyncFolder* folder = transfer.AsSyncFolder();
        const bool volume = folder != nullptr && folder->IsFuseInUse();
        // While the volume is in use, the path shown is the virtual folder; for a gateway cache
        // the real root goes out separately as "fsFuseCachePath".
        out.InsertStringChecked("path", volume ? folder->GetVirtualFolder() : transfer.GetPath());
        if (volume && transfer.IsGatewayCache())
            if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController())
                out.InsertStringChecked("fsFuseCachePath", fc->GetRootPath());
    }
    FillTreeHash(transfer, out);
    int32_t peers = 0;
    int32_t proxied = 0;
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        // Peers that are offline count in neither number, so the proxied count is at most the peer
        // count.
        if (!peer || !peer->IsOnline()) continue;
        ++peers;
        const int transport = peer->GetTransport();
        if (transport == PROXY || transport == PROXY_UTP3) ++proxied;
    }
    out.InsertInt("num_peers", peers);
    out.InsertInt("num_peers_proxied", proxied);
    const TransferStats own = transfer.GetStats();
    if (transfer.IsGatewayCache()) {
        BencodedDict& policy = out.InsertDict("filePolicy");
        policy.InsertInt64("oldestAliveFileAccessTime", own.oldestAliveCleanupCandidateAtime);
        policy.InsertInt64("cacheFilledUpLastTime", own.lastDiskFilledUp);
    }
    if (const TransferSize* size = transfer.GetTransferSizeOrNull()) {
        // The counters write "size" (and their "filePolicy" keys); "size"
        // becomes "transfer_size", and "size" the folder's total.
        size->FillStats(out);
        if (BencEntity* written = out.Get("size")) {
            // The counters have to leave "size" before the total is stored there, since the second
            // Set writes under the same key.
            BencEntity counters = std::move(*written);
            out.Set("transfer_size", std::move(counters));
        }
        BencEntity total;
        total.SetInt64(static_cast<int64_t>(size->GetTotalFolderSize().GetSize()));
        out.Set("size", std::move(total));
    }
    BencodedDict& archive = out.InsertDict("archive");
    // Both calls return the bytes first and the file count second, while the keys below are
    // written files first.
    const auto [managedBytes, managedFiles] = transfer.GetArchiveManagedSize();
    const auto [totalBytes, totalFiles] = transfer.GetArchiveTotalSize();
    archive.InsertInt64("agent_archive_files", managedFiles);
    archive.InsertInt64("agent_archive_size", static_cast<int64_t>(managedBytes));
    archive.InsertInt64("total_archive_files", totalFiles);
    archive.InsertInt64("total_archive_size", static_cast<int64_t>(totalBytes));
    // A fresh record: its "every file has a remote copy" starts true and is
    // ANDed with the folder's.
    TransferStats stats;
    stats.Add(own);
    transfer.GetTrafficTotals(stats);
    FillTransferStats(out, stats);
}

// Keeps the window within 1 to 60 seconds: 0 becomes 1 and 90 becomes 60.
int32_t ClampStatsWindow(int64_t seconds) {
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 1, kMaxStatsWindow));
}

void FillAgentStats(BencodedDict& out, int64_t interval, SessionStatController* stats, double messageThreadLoad,
                    double networkLoad) {
    const int32_t window = ClampStatsWindow(interval);
    const auto average = [&](int series) -> int64_t {
        // Without a controller these averages are reported as 0, so the keys are present either
        // way; the drive list "d" is then left out altogether.
        return stats != nullptr ? static_cast<int64_t>(stats->GetAverage(series, window)) : 0;
    };
    out.InsertInt64("cpu", average(SessionStatController::kCpuSeries));
    out.InsertInt64("mem", average(SessionStatController::kMemorySeries));
    out.InsertInt64("up", average(SessionStatController::kUploadSeries));
    out.InsertInt64("dn", average(SessionStatController::kDownloadSeries));
    out.InsertInt64("mtl", LoadPercent(messageThreadLoad));
    out.InsertInt64("ntl", LoadPercent(networkLoad));
    if (stats == nullptr) return;
    const std::vector<SessionStatController::DiskAverages> drives = stats->GetDisksAverages(window);
    // With no drives the key "d" is absent rather than an empty list.
    if (drives.empty()) return;
    BencodedList& list = out.InsertList("d");
    for (const SessionStatController::DiskAverages& drive : drives) {
        BencodedDict& item = list.AppendDict();
        item.InsertInt64("id", drive.id);
        item.InsertInt64("l", drive.load);
        item.InsertInt64("q", static_cast<int64_t>(drive.queue));
        item.InsertInt64("r", static_cast<int64_t>(drive.read));
        item.InsertInt64("w", static_cast<int64_t>(drive.write));
    }
}

// Reports a backlog only when the oldest event has waited longer than two send intervals; an
// ordinary wait gives 0 for both figures. With an interval of 30 and an oldest event 200 seconds
// old, 200 exceeds 60, so the delay is 200 / 60 * 60 = 180. At exactly 60 seconds both are still
// 0.
void FillEventQueueFigures(BencodedDict& out, const ConsoleEventQueueFigures* queue, int64_t wallNow) {
    int64_t count = 0;
    int64_t delay = 0;
    if (queue != nullptr) {
        const int64_t oldest = queue->GetOldestEventTime();
        // An oldest time of 0 means no event, and must not be read as an age counted from the
        // epoch.
        const int64_t age = oldest != 0 ? wallNow - oldest : 0;
        if (age > 2 * queue->GetSendInterval()) {
            count = static_cast<int64_t>(queue->GetQueuedEventsCount());
            // Whole minutes keep the value steady between reports, so a waiting queue does not
            // make a new difference every second.
            delay = age / 60 * 60;
        }
    }
    out.InsertInt64("queue", count);
    out.InsertInt64("delay", delay);
}

// ---- The reporter

StatusReporter::StatusReporter(ManagedClientContext& context, ConsoleTimers& timers,
                               const std::unordered_map<std::string, BaseTransfer*>& jobMap, Links links, Clocks clocks)
    : context_(context), timers_(timers), jobMap_(jobMap), links_(std::move(links)), clocks_(std::move(clocks)) {
    // Clocks not passed in fall back to the cached process clocks. This must come before the start
    // time is read, because calling an empty std::function throws.
    if (!clocks_.steady) clocks_.steady = [] { return CachedSteadyClock.load(std::memory_order_relaxed); };
    if (!clocks_.wall) clocks_.wall = [] { return CachedWallClock.load(std::memory_order_relaxed); };
    startTime_ = clocks_.steady();
    timers_.SetShortInterval(intervals_.status);
}

// Only the short status interval reaches the timers here. The resources and statistics triggers
// keep their present interval until they next fire in Tick.
void StatusReporter::SetIntervals(const Intervals& intervals) {
    intervals_ = intervals;
    timers_.SetShortInterval(intervals.status);
}

StatusReporter::~StatusReporter() = default;

// Gives a borrowed pointer, or null for an id the job map does not hold. SendStatusDiff uses that
// null to decide which shares to forget.
BaseTransfer* StatusReporter::LookupByName(const std::string& shareId) const {
    const auto found = jobMap_.find(shareId);
    return found != jobMap_.end() ? found->second : nullptr;
}

void StatusReporter::Tick() {
    // This test also covers SendResources and SendStats, which make none of their own.
    if (!Connected()) return;
    const int64_t now = clocks_.steady();
    switch (timers_.TakeStatus(now, intervals_.status)) {
        case ConsoleTimers::StatusDue::Full:
            SendStatus(true, nullptr);
            break;
        case ConsoleTimers::StatusDue::Short:
            SendStatus(false, nullptr);
            break;
        case ConsoleTimers::StatusDue::None:
            break;
    }
    if (resources_.IsDue(now)) {
        resources_.Reset(now);
        SendResources();
        // Taken over after the send, so a changed interval governs the wait from this firing to
        // the next one.
        resources_.interval = intervals_.resources;
    }
    if (stats_.IsDue(now)) {
        stats_.Reset(now);
        SendStats();
        stats_.interval = intervals_.stats;
    }
}

void StatusReporter::Send(BencodedDict&& message) {
    if (links_.send) links_.send(std::move(message));
}

// Sends one of three selections: every reportable transfer of the core when full, the given
// transfer alone, or the shares marked as changed when transfer is null. The totals, events and
// settings around them are rebuilt each time, and the comparison at the end removes what the
// console already has.
void StatusReporter::SendStatus(bool full, BaseTransfer* transfer) {
    if (!Connected()) return;
    BencodedDict report;
    report.InsertInt64("policy_id", context_.policyId);
    BencodedDict& shares = report.InsertDict("shares");
    const auto add = [&](BaseTransfer& chosen) {
        BencodedDict record;
        FillShareStatus(chosen, record);
        // The id is copied out first, because the record is moved away in the next call.
        std::string id = record.GetString("id");
        shares.Set(std::move(id), std::move(record));
    };
    if (full) {
        if (core_ != nullptr)
            for (BaseTransfer* each : core_->GetTransfers())
                if (!IsDeletePendingShare(*each) && !IsExpiredJob(*each)) add(*each);
        // The full report has just covered the current transfers, so marks left standing would
        // only cause them to be built again.
        changedShares_.clear();
    } else if (transfer != nullptr) {
        // Removes just this share's mark; the others wait for the next short report.
        changedShares_.erase(transfer->GetKeyIdText());
        add(*transfer);
    } else {
        for (const std::string& id : changedShares_)
            if (BaseTransfer* changed = LookupByName(id); changed != nullptr && !IsExpiredJob(*changed)) add(*changed);
        // Marks whose id is no longer in the job map are dropped here too, without a record.
        changedShares_.clear();
    }
    // Must run before FillClusters, which reads and then empties the set that this call fills.
    if (full) EnterRegisteredClusters();
    if (!changedClusters_.empty()) FillClusters(report);
    if (core_ != nullptr) {
        FillTransferStats(report.InsertDict("total"), core_->GetTotals().transfers);
        FillCoreErrors(report, core_->GetCoreState());
    } else {
        // Without a core the report keeps the same keys, with default totals and an empty error
        // list. A missing "errors" key would leave earlier errors standing in the stored status.
        FillTransferStats(report.InsertDict("total"), TransferStats());
        report.InsertList("errors");
    }
    FillEventQueueFigures(report.InsertDict("events"), eventQueue_, clocks_.wall());
    bool restart = false;
    if (core_ != nullptr) {
        restart = core_->IsRestartRequired();
        // One transfer that needs a restart is enough to set the flag for the whole agent.
        for (BaseTransfer* each : core_->GetTransfers()) restart = restart || each->IsRestartRequired();
    }
    report.InsertBool("paused", core_ != nullptr && core_->GetPauseState().Has(SuspendState::kAnySource));
    report.InsertBool("coreRestartRequired", restart);
    if (links_.addAgentPreferences) links_.addAgentPreferences(report.InsertDict("settings"));
    SendStatusDiff(std::move(report));
}

void StatusReporter::MarkClusterChanged(const std::shared_ptr<Cluster>& cluster) {
    // Keyed by the cluster's id text, so several changes between two reports produce one record,
    // built from the cluster's state at the time of sending.
    if (cluster) changedClusters_[cluster->GetClusterID().GetTextId()] = cluster;
}

void StatusReporter::EnterRegisteredClusters() {
    Scaleout::ClusterTransferT<BaseTransfer>::ForAll([this](const std::weak_ptr<Cluster>& weak) {
        const std::shared_ptr<Cluster> cluster = weak.lock();
        // Clusters already destroyed, without a key or of another type than HA are passed over.
        if (!cluster || !cluster->GetClusterID().HasKey() || cluster->GetClusterType() != Scaleout::ClusterID::kTypeHa)
            return;
        changedClusters_[cluster->GetClusterID().GetTextId()] = weak;
    });
    BencEntity* stored = context_.lastStatus.Get("clusters");
    if (!IsReportDict(stored)) return;
    auto& clusters = static_cast<BencodedDict&>(*stored);
    // Ids are collected first and erased afterwards, because erasing while walking the map would
    // invalidate the iterator in use. A cluster forgotten here is sent whole if it comes back,
    // since the comparison then finds nothing stored.
    std::vector<std::string> gone;
    for (const auto& [id, record] : clusters.GetDictMap())
        if (changedClusters_.count(id) == 0) gone.push_back(id);
    for (const std::string& id : gone) clusters.Erase(id.c_str());
}

void StatusReporter::FillClusters(BencodedDict& report) {
    BencodedDict clusters;
    for (const auto& [id, weak] : changedClusters_) {
        const std::shared_ptr<Cluster> cluster = weak.lock();
        // The set does not keep clusters alive; one that has gone since it was marked is skipped.
        if (!cluster) continue;
        BencodedDict record;
        const bool leader = cluster->IsLeader();
        record.InsertStringChecked("cl_role", leader ? "leader" : "follower");
        // Only the leader reports its last approved term; a follower's record holds just the role
        // and the id.
        if (leader) {
            const Scaleout::FullRaftTerm term = cluster->GetLastApprovedClusterTerm();
            record.InsertInt64("clv", static_cast<int64_t>(term.clv));
            record.InsertInt64("elv", static_cast<int64_t>(term.elv));
        }
        record.InsertStringChecked("uid", id);
        clusters.Set(id.c_str(), std::move(record));
    }
    changedClusters_.clear();
    // With no live cluster the key is left out instead of being sent empty.
    if (!clusters.GetDictMap().empty()) report.Set("clusters", std::move(clusters));
}

void StatusReporter::SendStatusDiff(BencodedDict&& report) {
    // Compared while shares and clusters are still keyed by id, so each is matched with its own
    // earlier record. As lists they would be compared whole, and one change would resend
    // everything.
    BencodedDict diff = DiffIntoLast(context_.lastStatus, report);
    ConvertKeyedDictToList(diff, "shares", "id");
    ConvertKeyedDictToList(diff, "clusters", "uid");
    // Tested before "m" is added, since that key alone would make the message look non-empty.
    if (diff.GetDictMap().empty()) return;
    diff.InsertStringChecked("m", "status");
    Send(std::move(diff));
    // A share not made from the policy is forgotten, so every full report
    // carries it whole.
    BencEntity* stored = context_.lastStatus.Get("shares");
    if (!IsReportDict(stored)) return;
    auto& shares = static_cast<BencodedDict&>(*stored);
    std::vector<std::string> gone;
    for (const auto& [id, record] : shares.GetDictMap())
        if (LookupByName(id) == nullptr) gone.push_back(id);
    for (const std::string& id : gone) shares.Erase(id.c_str());
}

// Takes memory, load and volume figures and sends those that changed since the last resources
// message. "volumes" is a list, so a change in one drive's free space sends all of them again.
void StatusReporter::SendResources() {
    BencodedDict report;
    report.InsertInt64("total_memory", static_cast<int64_t>(PlatformApi::GetPhysicalMemorySize()));
    report.InsertInt64("free_memory", static_cast<int64_t>(PlatformApi::GetFreeMemorySize()));
    report.InsertInt64("process_used_memory", static_cast<int64_t>(PlatformApi::GetResidentMemorySize()));
    SystemResources* resources = core_ != nullptr ? core_->GetSystemResources() : nullptr;
    SessionStatController* stats = core_ != nullptr ? core_->GetSessionStats() : nullptr;
    report.InsertInt("cpu_load", resources != nullptr ? static_cast<int32_t>(resources->GetCpuLoad()) : 0);
    report.InsertInt("process_cpu_load", resources != nullptr ? static_cast<int32_t>(resources->GetProcessCpuLoad()) : 0);
    // The busiest drive's load, in hundredths.
    report.InsertInt("disk_load", stats != nullptr ? static_cast<int32_t>(stats->GetMaxDiskLoad()) : 0);
    // Counted from the construction of this reporter on its steady clock, so changes of the wall
    // clock do not affect it.
    report.InsertInt64("uptime", clocks_.steady() - startTime_);
    BencodedList& volumes = report.InsertList("volumes");
    if (resources != nullptr) {
        constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        for (const DiskInfo& drive : resources->GetDrives()) {
            // Drives without data behind them or with the id -1 are left out; the first test has
            // to come first because the second reads through the drive.
            if (drive.GetImpl() == nullptr || drive->id == -1) continue;
            BencodedDict& item = volumes.AppendDict();
            item.InsertStringChecked("path", drive->GetPath());
            // Capped before the cast: an unsigned value above the signed maximum would otherwise
            // turn negative.
            item.InsertInt64("total", static_cast<int64_t>(std::min(drive->capacity, kLargest)));
            item.InsertInt64("free", static_cast<int64_t>(std::min(drive->freeSpace, kLargest)));
            item.InsertInt64("id", drive->id);
            item.InsertInt64("type", drive->driveType);
        }
    }
    // Must be read before DiffIntoLast, which fills the stored record.
    const bool first = context_.lastResources.GetDictMap().empty();
    BencodedDict diff = DiffIntoLast(context_.lastResources, report);
    if (diff.GetDictMap().empty() && !first) return;
    diff.InsertStringChecked("m", "resources");
    Send(std::move(diff));
}

void FillCoreAgentStats(BencodedDict& out, int64_t interval, SyncManager* core) {
    // A null core is allowed: the averages then read 0, while the message thread and network loads
    // are still measured.
    SessionStatController* stats = core != nullptr ? core->GetSessionStats() : nullptr;
    FillAgentStats(out, interval, stats, SyncMessageThread::Get().GetLoad(), Net::GetNetworkIdleMeter().GetIdleRatio());
}

void StatusReporter::SendStats() {
    // Either a zero collect_stats or a zero interval turns this message off.
    if (g_coreSettings.collect_stats == 0 || intervals_.stats == 0) return;
    BencodedDict figures;
    FillCoreAgentStats(figures, intervals_.stats, core_);
    BencodedDict message;
    message.InsertStringChecked("m", "stats");
    // The figures travel as JSON text inside a string, not as a nested dictionary.
    message.InsertStringChecked("stats", BencToJson(figures));
    Send(std::move(message));
}

// Reports one share's error at once, together with the core's errors when there is a core. An
// error equal to the one already stored gives no difference, so repeating it sends nothing, though
// the log line is still written.
void StatusReporter::SendErrorMessage(const FolderKey& key, const std::string& shareId, SYNC_ERROR code,
                                      const std::string& text) {
    if (!Connected()) return;
    BencodedDict report = MakeShareErrorReport(context_.policyId, shareId, code, text);
    if (core_ != nullptr) FillCoreErrors(report, core_->GetCoreState());
    const std::string hex = key.GetIdHex();
    LogPrintMasked(kStatusLog, "JQV[%s][%Ld]: sending error message - share: \"%s\", code: %Lu", StateName(),
                   static_cast<long long>(context_.policyId), hex.c_str(), static_cast<unsigned long long>(code));
    SendStatusDiff(std::move(report));
}

// Sends a status text for one share outside the regular schedule. The text also enters the stored
// status, so a later regular report with a different text counts as a change and goes out.
void StatusReporter::SendCustomStatus(const FolderKey& key, const std::string& shareId, const std::string& status) {
    if (!Connected()) return;
    const std::string hex = key.GetIdHex();
    LogPrintMasked(kStatusLog, "JQV[%s][%Ld]: sending custom status - share: \"%s\", status: %s", StateName(),
                   static_cast<long long>(context_.policyId), hex.c_str(), status.c_str());
    SendStatusDiff(MakeShareStatusReport(context_.policyId, shareId, status));
}
