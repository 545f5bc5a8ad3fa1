// A peer's download queue: which files of the folder are fetched from the
// peer, in which order and how many at a time, within the peer's and the
// folder's limits; files that keep failing stay out for a while, and files
// of a higher priority push lower ones out.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torrent/CoreTorrentRegistry.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoTask.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FolderCluster.h"
#include "core/peers/PriorityFilesFinder.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/FileEntryArray.h"
#include "torrent/BaseTorrent.h"
#include "torrent/PeerConnection.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace sync_peer_queue {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("core/SyncPeerDownloadQueue");
constexpr int kLineClusterPeerQueuesMissing = 1;
constexpr int kLineOfferedExisting = 2;

constexpr int32_t kPeerDownloadKind = 3;
// Failures after which a file is left out until its record expires.
constexpr uint32_t kBlockingFailures = 3;
// Made once: the data path asks for the run.
const std::string kByteLimitResumeReason = "SyncPeer::ProcessDownloadQueue - bytes in flight under the limit";

// The downloads the agent's torrents count against the folder's limit.
int64_t ActiveDownloads(const CoreTorrentRegistry& registry) {
    return int64_t(registry.GetTorrentCount()) - int64_t(registry.GetActiveUploads());
}

// More than a fifth of the capacity is taken.
bool OverFifth(const PeerEntryQueue& queue) { return queue.Size() * 5 > queue.capacity; }

// The finder exists and holds the share of its capacity that pauses the walk.
bool FinderNearlyFull(const PriorityFilesFinder* finder) {
    return finder != nullptr && finder->IsQueueFull(PriorityFilesFinder::kOwnerPauseFactor);
}

// The keys of the folder's other online peers than peer: the agents that may
// fetch the files of peer's queue here too.
std::vector<uint64_t> OtherAgentKeys(const BaseTransfer& transfer, const SyncPeer& peer) {
    std::vector<uint64_t> keys;
    for (const std::shared_ptr<SyncPeer>& other : transfer.GetPeers())
        if (other != nullptr && other.get() != &peer && other->IsOnline())
            keys.push_back(AgentShareKey(other->GetPeerID()));
    return keys;
}

// Text of an entry's path for %O.
struct PathText {
    explicit PathText(const SyncFileEntry* entry) : fmt(entry != nullptr ? entry->GetPathFmt() : nullptr) {}
    const StringSerializable* get() const { return fmt.get(); }
    std::unique_ptr<StringSerializable> fmt;
};

// The walk's filter: the folder's default one, noting a folder whose
// children changed under a parked walk.
class MissNotingFilter final : public SyncFileEntry::IteratorFilter {
public:
    bool Accept(SyncFileEntry* entry) override { return Default()->Accept(entry); }
    bool ShouldDescend(SyncFileEntry* entry) override { return Default()->ShouldDescend(entry); }
    void OnChildrenChanged(SyncFileEntry* /*entry*/) override { missed = true; }
    void OnResumed(SyncFileEntry* folder) override {
        if (folder == nullptr) missed = true;
    }

    bool missed = false;

private:
    static SyncFileEntry::IteratorFilter* Default() { return SyncFileEntry::IteratorFilter::GetDefault(); }
};

// The first torrent registered under the entry's path.
BaseTorrentFile* FindTorrentByPath(const SyncFileEntry& entry, bool& foundOther) {
    foundOther = false;
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    if (registry == nullptr) return nullptr;
    const std::vector<Torrent*> found = registry->FindTorrentsByPath(entry.GetFullPath());
    if (found.empty()) return nullptr;
    auto* torrent = dynamic_cast<BaseTorrentFile*>(found.front());
    foundOther = torrent == nullptr;
    return torrent;
}

}  // namespace sync_peer_queue

// ---- Offers

void SyncPeer::OnFileWantsDownload(SyncFileEntry* entry, bool processNow) {
    if (!IsOnline() || choked_ || findFilesToDownloadTask_ == nullptr) return;
    if (entry == nullptr) {
        findFilesToDownloadTask_->Schedule("OnFileWantsDownload - null fe");
        return;
    }
    if (transfer_ == nullptr || !transfer_->ShouldRequestEntry(*entry)) return;
    if (entry->ExistsOnDisk(true))
        ReportAssertFailure(sync_peer_queue::kAssertSource, sync_peer_queue::kLineOfferedExisting, kAssertCode);

    const uint32_t available =
        availability_ != nullptr ? availability_->GetPiecesToDownload(*entry, true, false) : 0;
    if (available != 0) {
        if (activeDownloads_.count(entry) != 0 || PriorityPeersTake(entry)) return;
        AddToDownloadQueue(entry, processNow);
        return;
    }
    if (partialAvailability_ == nullptr || partialAvailability_->HasInfoOrCovered(*entry)) {
        if (expireAvailabilityTask_ != nullptr)
            expireAvailabilityTask_->Schedule("SyncPeer::OnFileWantsDownload - file with no down diff");
    } else if (resolveQueue_.IsFull()) {
        findFilesToDownloadTask_->Schedule("OnFileWantsDownload - resolve queue full");
    } else {
        resolveQueue_.items.push_back(entry);
        ScheduleAvailabilityMerge(true);
    }
}

bool SyncPeer::PriorityPeersTake(SyncFileEntry* entry) {
    const std::vector<std::shared_ptr<SyncPeer>> priorityPeers = transfer_->GetPeersAbove(*this);
    if (priorityPeers.empty()) return false;
    PriorityFilesFinder& finder = GetPriorityFilesFinder();
    if (finder.IsFileBeingDownloadedFromPriorityPeer(entry, priorityPeers)) return true;
    if (finder.AddFile(entry)) {
        finder.ScheduleProcessing();
    } else if (findFilesToDownloadTask_ != nullptr) {
        // The walk finds the file again once the finder has room.
        findFilesToDownloadTask_->Schedule("OnFileWantsDownload - priority files finder queue full");
    }
    return true;
}

PriorityFilesFinder& SyncPeer::GetPriorityFilesFinder() {
    if (priorityFilesFinder_ == nullptr) {
        priorityFilesFinder_ = std::make_unique<PriorityFilesFinder>(
            *this, this, size_t(std::max(0, Setting<int>(tsid::priority_files_finder_queue_size))),
            Setting<int>(tsid::priority_files_finder_queue_processing_interval));
    }
    return *priorityFilesFinder_;
}

bool SyncPeer::AddToDownloadQueue(SyncFileEntry* entry, bool processNow) {
    // Outside a "gws" folder the own cluster's peers only ever queue what is
    // on disk.
    if (type_ < 2 && (transfer_ == nullptr || transfer_->GetClusterType() != FolderCluster::kTypeGws) &&
        (entry == nullptr || !entry->ExistsOnDisk(true)))
        AssertFailed(sync_peer_queue::kAssertSource, sync_peer_queue::kLineClusterPeerQueuesMissing, kAssertCode);
    if (downloadQueue_.IsFull()) {
        if (findFilesToDownloadTask_ != nullptr)
            findFilesToDownloadTask_->Schedule("OnFileWantsDownload - dl queue full");
        return false;
    }
    downloadQueue_.items.push_back(entry);
    queueNeedsSorting_ = true;
    if (processNow) return ProcessDownloadQueue();
    return true;
}

void SyncPeer::OfferFolderChildren(SyncFileEntry* folder, bool processNow) {
    if (folder == nullptr) return;
    // Offers may change the tree: the children are taken first.
    std::vector<SyncFileEntry*> children;
    for (SyncFileEntry* child : folder->GetChildren()) children.push_back(child);
    for (SyncFileEntry* child : children) OnFileWantsDownload(child, processNow);
}

void SyncPeer::OfferEntry(SyncFileEntry* entry) {
    if (entry != nullptr && transfer_ != nullptr && transfer_->ShouldRequestEntry(*entry))
        OnFileWantsDownload(entry, true);
    else
        ProcessDownloadQueue();
}

void SyncPeer::OnFolderTorrentGone() {
    if (processDownloadQueueTask_ == nullptr || !processDownloadQueueTask_->IsPending()) return;
    // Still at the limit: the walk would only find it again.
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    if (registry != nullptr &&
        sync_peer_queue::ActiveDownloads(*registry) >= Setting<int>(tsid::max_active_downloads))
        return;
    processDownloadQueueTask_->ForceRun("SyncPeer::ProcessDownloadQueue - a torrent of the folder left");
}

// ---- Limits

void SyncPeer::UpdateQueueLimit(uint64_t speed) {
    if (speed == 0) speed = GetDownloadSpeed();
    double factor = Setting<double>(tsid::peer_queue_factor);
    // NaN fails both tests and takes the lower bound.
    if (!(factor >= 0.1)) factor = 0.1;
    if (factor > 20.0) factor = 20.0;
    const double product = double(speed) * factor;
    constexpr double kTop = double(std::numeric_limits<uint64_t>::max());
    uint64_t limit = product >= kTop ? std::numeric_limits<uint64_t>::max() : uint64_t(product);
    const uint64_t ceiling = uint64_t(std::max(0, Setting<int>(tsid::peer_max_queue)));
    const uint64_t floor = uint64_t(std::max(0, Setting<int>(tsid::peer_min_queue)));
    limit = std::min(limit, ceiling);
    limit = std::max(limit, floor);
    maxQueuedBytes_ = limit;
}

void SyncPeer::ResumeWalkBelowByteLimit() {
    // The limit follows the speed the data shows: a walk that stopped under
    // the floor, before the first rate, goes on once the rate lifts it.
    const uint64_t rate = traffic_.rate.first;
    traffic_.Sample();
    if (traffic_.rate.first != rate) UpdateQueueLimit(0);
    const uint64_t arrived = traffic_.total_bytes.load(std::memory_order_relaxed) - byteLimitWait_.received;
    if (arrived < byteLimitWait_.queued && byteLimitWait_.queued - arrived >= maxQueuedBytes_) return;
    byteLimitWait_.armed = false;
    if (processDownloadQueueTask_ == nullptr) return;
    processDownloadQueueTask_->ForceRun(sync_peer_queue::kByteLimitResumeReason);
    byteLimitWait_.runAsked = true;
}

bool SyncPeer::CanDownload() const { return IsOnline() && !choked_ && HasDownloadTasks(); }

bool SyncPeer::CanStartDownload() const {
    const std::shared_ptr<SyncFilesController> files = transfer_ != nullptr ? transfer_->GetFilesController() : nullptr;
    if (files != nullptr && files->IsSelectiveSync()) return true;
    if (queuedBytes_ >= maxQueuedBytes_) return false;
    return activeDownloads_.size() < size_t(std::max(0, Setting<int>(tsid::peer_max_active_downloads)));
}

// ---- Active downloads

void SyncPeer::AddActiveDownload(SyncFileEntry* entry, BaseTorrentFile* torrent) { activeDownloads_[entry] = torrent; }

bool SyncPeer::IsDownloading(SyncFileEntry* entry) const { return activeDownloads_.count(entry) != 0; }

BaseTorrentFile* SyncPeer::GetActiveDownload(SyncFileEntry* entry) const {
    const auto it = activeDownloads_.find(entry);
    return it != activeDownloads_.end() ? it->second : nullptr;
}

void SyncPeer::RemoveActiveDownload(SyncFileEntry* entry) { activeDownloads_.erase(entry); }

bool SyncPeer::StopDownloading(SyncFileEntry* entry, std::shared_ptr<SyncPeer> peer, const std::string& reason) {
    if (entry == nullptr) {
        Log("StopDownloading: file entry is null");
        return false;
    }
    const sync_peer_queue::PathText path(entry);
    BaseTorrentFile* torrent = peer != nullptr ? peer->GetActiveDownload(entry) : nullptr;
    if (torrent == nullptr) {
        Log("StopDownloading: torrent not found by file %O", path.get());
        return false;
    }
    const int32_t kind = torrent->GetKind();
    if (kind == sync_peer_queue::kPeerDownloadKind) return torrent->DropSyncPeer(peer, reason.c_str());
    Log("StopDownloading: ignore file %O because torrent type = %d", path.get(), int(kind));
    return false;
}

// ---- Failures

void SyncPeer::RecordFailedDownload(SyncFileEntry* entry, const std::string& reason) {
    FailedDownload& record = failedDownloads_[entry];
    ++record.failures;
    record.lastFailure = CoreNow();
    if (record.failures >= sync_peer_queue::kBlockingFailures) {
        const sync_peer_queue::PathText path(entry);
        Log("Blocked downloading file %O due %s", path.get(), reason.c_str());
    }
}

const uint32_t* SyncPeer::GetFailureCount(SyncFileEntry* entry) const {
    const auto it = failedDownloads_.find(entry);
    return it != failedDownloads_.end() ? &it->second.failures : nullptr;
}

bool SyncPeer::IsDownloadBlocked(SyncFileEntry* entry) const {
    const uint32_t* failures = GetFailureCount(entry);
    return failures != nullptr && *failures >= sync_peer_queue::kBlockingFailures;
}

bool SyncPeer::ExpireFailedDownloads() {
    if (!downloadQueue_.IsEmpty()) return false;
    const int64_t interval = Setting<int>(tsid::reset_file_error_interval);
    const int64_t now = CoreNow();
    std::vector<SyncFileEntry*> expired;
    for (auto it = failedDownloads_.begin(); it != failedDownloads_.end();) {
        if (now - it->second.lastFailure >= interval) {
            expired.push_back(it->first);
            it = failedDownloads_.erase(it);
        } else {
            ++it;
        }
    }
    for (SyncFileEntry* entry : expired) OnFileWantsDownload(entry, true);
    return failedDownloads_.empty();
}

// ---- Processing

bool SyncPeer::ProcessDownloadQueue() {
    if (transfer_ == nullptr || !transfer_->CanDownloadNow(type_) || !IsOnline() || choked_ ||
        !HasDownloadTasks() || downloadQueue_.IsEmpty())
        return true;
    if (!transfer_->CanLoadTorrents(sync_peer_queue::kPeerDownloadKind)) {
        processDownloadQueueTask_->Schedule("SyncPeer::ProcessDownloadQueue - transfer can't start new downloads");
        return false;
    }
    // Connections and torrents may call back into the peer; it stays alive
    // until this run ends.
    const std::shared_ptr<SyncPeer> self = weak_from_this().lock();
    const std::shared_ptr<SyncFilesController> files = transfer_->GetFilesController();
    const std::shared_ptr<const ShareContext> share = files != nullptr ? files->GetShareContext() : nullptr;
    // Held for the run: the comparator refers to it.
    std::shared_ptr<const DownloadQueueSorting> sorting = share != nullptr ? share->downloadQueueSorting : nullptr;
    // Under no sorting, the files are shared out among this agent and the
    // folder's other peers, which may fetch them from this peer too.
    const bool shareOut = sorting == nullptr && queueOrderSeed_ != 0 && share != nullptr && share->folderKey;
    const uint64_t ownKey = shareOut ? AgentShareKey(share->folderKey->GetPeerID()) : 0;
    const std::vector<uint64_t> otherKeys =
        shareOut ? sync_peer_queue::OtherAgentKeys(*transfer_, *this) : std::vector<uint64_t>();
    if (queueNeedsSorting_ && sorting != nullptr && !SortDownloadQueue(*sorting, downloadQueue_))
        Log("failed to sort download queue");
    else if (queueNeedsSorting_ && sorting == nullptr && queueOrderSeed_ != 0)
        SpreadDownloadQueue(queueOrderSeed_, downloadQueue_, ownKey, otherKeys);
    queueNeedsSorting_ = false;
    const DownloadQueueSorting::Comparator comparator =
        sorting != nullptr ? sorting->GetQueueComparator() : DownloadQueueSorting::Comparator();
    if (!comparator) sorting = nullptr;
    std::deque<SyncFileEntry*>& queue = downloadQueue_.items;

    const auto expectedBytes = [this](SyncFileEntry* entry, bool onlySeedable) -> uint64_t {
        const uint32_t pieces = entry->GetTotalPieces();
        if (availability_ == nullptr || pieces == 0) return 0;
        const uint64_t available = availability_->GetPiecesToDownload(*entry, onlySeedable, false);
        return available * entry->GetSize() / pieces;
    };
    // A piece download has no more in flight than its connection may ask
    // for; the rest of a large file is not asked for before that arrives,
    // and counting it would keep every other file waiting behind it.
    const auto inFlightBytes = [&expectedBytes](SyncFileEntry* entry, const BaseTorrentFile* torrent,
                                                bool onlySeedable) -> uint64_t {
        const uint64_t bytes = expectedBytes(entry, onlySeedable);
        if (torrent == nullptr || torrent->GetKind() != sync_peer_queue::kPeerDownloadKind) return bytes;
        return std::min(bytes, PeerConnection::kReceiveBudget);
    };

    // Higher priorities first: a queue front above a running download stops
    // it, a running download above the front makes the queue wait.
    queuedBytes_ = 0;
    // A piece download's data arrives while it runs; a direct transfer's
    // end calls the queue back itself.
    bool piecesInFlight = false;
    if (sorting != nullptr && sorting->GetType() == DownloadQueueSorting::kByFilename) {
        SyncFileEntry* front = queue.front();
        const std::vector<std::pair<SyncFileEntry*, BaseTorrentFile*>> active(activeDownloads_.begin(),
                                                                              activeDownloads_.end());
        size_t stopped = 0;
        bool higherRuns = false;
        for (const auto& [entry, torrent] : active) {
            queuedBytes_ += inFlightBytes(entry, torrent, false);
            piecesInFlight |= torrent != nullptr && torrent->GetKind() == sync_peer_queue::kPeerDownloadKind;
            if (comparator(front, entry)) {
                const sync_peer_queue::PathText path(entry);
                const std::string reason = StrFormat(
                    "stop downloading file %O because more priority file(s) found in download queue", path.get());
                if (StopDownloading(entry, self, reason)) ++stopped;
            } else if (!higherRuns && comparator(entry, front)) {
                const sync_peer_queue::PathText path(entry);
                Log("high priority file %O is being downloaded", path.get());
                higherRuns = true;
            }
        }
        if (stopped != 0) Log("stopped %z lower priority downloads", stopped);
        if (higherRuns) {
            Log("download queue processing will be postponed because not all priority files have been downloaded");
            return true;
        }
    } else {
        for (const auto& [entry, torrent] : activeDownloads_) {
            queuedBytes_ += inFlightBytes(entry, torrent, false);
            piecesInFlight |= torrent != nullptr && torrent->GetKind() == sync_peer_queue::kPeerDownloadKind;
        }
    }

    UpdateQueueLimit(0);
    const int peerMaxActive = std::max(0, Setting<int>(tsid::peer_max_active_downloads));
    const size_t cap = size_t(std::max(10, peerMaxActive / 10));
    const int64_t folderMaxActive = Setting<int>(tsid::max_active_downloads);
    const bool selective = files != nullptr && files->IsSelectiveSync();
    const uint8_t clusterType = transfer_->GetClusterType();

    // While files of this agent's share come from this peer one at a time,
    // the files of the others' shares wait: the others take those from this
    // peer, and this agent from them once they hold them.
    size_t ownShareActive = 0;
    if (!otherKeys.empty())
        for (const auto& [entry, torrent] : activeDownloads_)
            ownShareActive += torrent != nullptr && torrent->GetKind() != sync_peer_queue::kPeerDownloadKind &&
                              ShareRank(*entry, ownKey, otherKeys) == 0;
    // Each entry leaves the queue before anything is called with it, so a
    // call back into the queue finds it consistent.
    std::vector<SyncFileEntry*> retry;
    size_t started = 0;
    byteLimitWait_.armed = false;
    // This walk is the run the data asked for: a download's end that brought
    // its bytes calls it too, and each of a run's stops asks for what it needs.
    if (std::exchange(byteLimitWait_.runAsked, false)) processDownloadQueueTask_->Cancel();
    while (!queue.empty() && HasDownloadTasks()) {
        if (!selective && queuedBytes_ >= maxQueuedBytes_) {
            // Nothing else comes back to the queue while a large download
            // alone holds the bytes in flight: its data does, once enough has
            // arrived, and the next second's run under a limit that follows a
            // new speed.
            if (piecesInFlight) {
                byteLimitWait_ = {queuedBytes_, traffic_.total_bytes.load(std::memory_order_relaxed), true, false};
                processDownloadQueueTask_->Schedule("SyncPeer::ProcessDownloadQueue - bytes in flight at the limit");
            }
            break;
        }
        if (!selective && activeDownloads_.size() >= size_t(peerMaxActive)) break;
        if (ownShareActive != 0 && ShareRank(*queue.front(), ownKey, otherKeys) != 0) break;
        if (const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core()) {
            const int64_t active = sync_peer_queue::ActiveDownloads(*registry);
            if (active >= folderMaxActive) {
                Log("skipping load torrent  - max number of downloads reached (%d/%d)", int(active),
                    int(folderMaxActive));
                // The folder's downloads end in other peers' torrents too, and
                // a finished torrent leaves only at the controller's tick:
                // nothing else may come back to this queue.
                processDownloadQueueTask_->Schedule("SyncPeer::ProcessDownloadQueue - max number of downloads reached");
                break;
            }
        }
        SyncFileEntry* entry = downloadQueue_.PopFront();

        // A file the peer refused for now comes back when it is due.
        if (activeDownloads_.count(entry) != 0 || IsDownloadBlocked(entry) || IsRefusedLoadWaiting(entry)) continue;
        if (!transfer_->ShouldRequestEntry(*entry)) continue;
        if (transfer_->TryRestoreFromArchive(entry)) continue;
        if (transfer_->IsScanPending() && transfer_->IsPathUsedByAnotherTorrent(*entry)) {
            // The other torrent (the old version's upload, say) leaves within
            // seconds: the download waits for it, not for the error reset.
            const int64_t retry = transfer_->RetryDownloadSoon(entry);
            if (retry != 0)
                Log("path of %O is used by another torrent, again in %d s", sync_peer_queue::PathText(entry).get(),
                    int(retry));
            continue;
        }
        if (availability_ == nullptr || availability_->GetPiecesToDownload(*entry, true, false) == 0) continue;
        const sync_peer_queue::PathText path(entry);
        if (const int64_t wait = transfer_->DeferForUncheckedChange(entry); wait != 0) {
            Log("change at the path of %O not checked yet, again in %d s", path.get(), int(wait));
            continue;
        }
        if (clusterType == FolderCluster::kTypeHa && type_ < 2) {
            Log("Wont connect to cluster member for data in %O", path.get());
            retry.push_back(entry);
            continue;
        }
        bool foundOther = false;
        BaseTorrentFile* torrent = sync_peer_queue::FindTorrentByPath(*entry, foundOther);
        if (foundOther ||
            (torrent != nullptr && (torrent->GetEntry() != entry || !torrent->CanAddPeer() || torrent->HasError()))) {
            retry.push_back(entry);
            continue;
        }
        // Its finished download is being put in place: the entry is back
        // here should the placement fail, and is dropped once it is done.
        if (torrent == nullptr && files != nullptr && files->Torrents().IsBeingPlaced(*entry)) {
            retry.push_back(entry);
            continue;
        }
        if (torrent == nullptr) {
            const int32_t kind = transfer_->ChooseDownloadMode(*entry, *this);
            if (files != nullptr) torrent = dynamic_cast<BaseTorrentFile*>(files->Torrents().Load(*entry, kind).torrent);
            if (torrent == nullptr) {
                Log("Failed to init torrent for file %O, skipping", path.get());
                continue;
            }
            if (torrent->GetKind() == sync_peer_queue::kPeerDownloadKind) transfer_->SetTorrentPriorityPolicy(torrent);
        }
        Log("Going to connect for file %O", path.get());
        if (!torrent->ConnectPeer(self)) {
            Log("connection refused");
            retry.push_back(entry);
            continue;
        }
        activeDownloads_[entry] = torrent;
        piecesInFlight |= torrent->GetKind() == sync_peer_queue::kPeerDownloadKind;
        if (!otherKeys.empty() && torrent->GetKind() != sync_peer_queue::kPeerDownloadKind &&
            ShareRank(*entry, ownKey, otherKeys) == 0)
            ++ownShareActive;
        queuedBytes_ += inFlightBytes(entry, torrent, true);
        if (++started >= cap) break;
    }
    // The tasks stopped meanwhile: the queue is emptied with them.
    if (!HasDownloadTasks()) return true;

    if (!retry.empty()) {
        Log("returning %z files back to queue", retry.size());
        if (sorting != nullptr) {
            // Back at the front in the order they had; a full queue loses its back.
            for (auto it = retry.rbegin(); it != retry.rend(); ++it) {
                if (downloadQueue_.capacity == 0) break;
                if (downloadQueue_.IsFull()) queue.pop_back();
                downloadQueue_.PushFront(*it);
            }
        } else {
            for (SyncFileEntry* entry : retry) downloadQueue_.PushBackOverwrite(entry);
        }
        processDownloadQueueTask_->Schedule("SyncPeer::ProcessDownloadQueue - has files to retry");
    }
    Log("connect files to peer, queue:%Lu downloading:%Lu/%Lu limit:%Lu speed:%Lu", uint64_t(queue.size()),
        uint64_t(activeDownloads_.size()), queuedBytes_, maxQueuedBytes_, GetDownloadSpeed());
    ResumeFindTasks();
    return true;
}

// ---- The tree walk

CoTask::LazyTask SyncPeer::FindFilesToDownload(CoUtil::Scheduler& scheduler) {
    const std::shared_ptr<SyncFilesController> files = transfer_ != nullptr ? transfer_->GetFilesController() : nullptr;
    if (files == nullptr) co_return;
    sync_peer_queue::MissNotingFilter filter;
    EntryTreeCursor cursor;
    cursor.Start(files->GetRootEntry(), &filter);
    // Something was offered since the walk last processed the queue.
    bool offered = false;
    while (!cursor.AtEnd()) {
        SyncFileEntry* entry = cursor.Current();
        if (!entry->ExistsOnDisk(true)) {
            // The walk waits while the download or resolve queue is over a
            // fifth full, then while the priority-files finder is 80 percent
            // full; once resumed it goes on past the wait that stopped it.
            bool moved = false;
            for (int stage = 0; stage < 2 && !moved; ++stage) {
                const bool wait =
                    stage == 0 ? sync_peer_queue::OverFifth(downloadQueue_) || sync_peer_queue::OverFifth(resolveQueue_)
                               : sync_peer_queue::FinderNearlyFull(priorityFilesFinder_.get());
                if (!wait) continue;
                if (std::exchange(offered, false)) ProcessDownloadQueue();
                // No pointer into the tree is kept while the walk waits.
                cursor.Park();
                co_await CoTask::WaitForResume{};
                // A removed entry's successor starts from the beginning.
                moved = !cursor.Resume(files->GetRootEntry());
                if (!moved) entry = cursor.Current();
            }
            if (moved) continue;
            if (transfer_ != nullptr && transfer_->ShouldRequestEntry(*entry)) {
                OnFileWantsDownload(entry, false);
                offered = true;
            }
        }
        cursor.Advance();
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) {
            if (std::exchange(offered, false)) ProcessDownloadQueue();
            cursor.Park();
        }
        co_await scheduler.Yield();
        if (yields) cursor.Resume(files->GetRootEntry());
    }
    if (offered) ProcessDownloadQueue();
    if (filter.missed && findFilesToDownloadTask_ != nullptr)
        findFilesToDownloadTask_->Schedule("FindFilesToDownload - may have missed items");
}

// ---- Priority peers

void SyncPeer::OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) {
    const sync_peer_queue::PathText path(entry);
    Log("SyncPeer::OnFileFoundOnPriorityPeer[%s]: file %O, peer %s", peerId_.ToString().c_str(), path.get(),
        priorityPeer.ToString().c_str());
    if (transfer_ != nullptr && entry != nullptr) {
        // The peers ranked below the one that has the file.
        const SyncPeer* reference = this;
        const std::vector<std::shared_ptr<SyncPeer>> peers = transfer_->GetPeers();
        for (const std::shared_ptr<SyncPeer>& peer : peers) {
            if (peer != nullptr && peer->GetPeerID() == priorityPeer) reference = peer.get();
        }
        for (const std::shared_ptr<SyncPeer>& peer : transfer_->GetPeersBelow(*reference)) {
            if (peer == nullptr || !peer->IsDownloading(entry)) continue;
            const std::string id = peer->GetPeerID().ToBase32();
            const std::string reason =
                StrFormat("stop downloading file %O from non priority peer %s", path.get(), id.c_str());
            StopDownloading(entry, peer, reason);
        }
    }
    if (priorityPeer == peerId_) AddToDownloadQueue(entry, false);
}

void SyncPeer::OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                            const std::vector<std::shared_ptr<SyncPeer>>& /*priorityPeers*/) {
    AddToDownloadQueue(entry, false);
}

void SyncPeer::OnFilesQueueProcessed() {
    if (!sync_peer_queue::FinderNearlyFull(priorityFilesFinder_.get()) && findFilesToDownloadTask_ != nullptr &&
        findFilesToDownloadTask_->IsSuspended())
        findFilesToDownloadTask_->Resume();
    ProcessDownloadQueue();
}
