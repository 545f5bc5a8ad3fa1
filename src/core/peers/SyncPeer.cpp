/*
 * Keeps what is known of one remote peer of a folder, and runs the background tasks that look for
 * files to fetch from it. The endpoint drives the tasks: UpdateEndpoint starts them when the peer
 * comes online, and OnDisconnected, Choke and DestroyAvailability stop them. Whether
 * processDownloadQueueTask_ exists is the flag for "running", which makes repeated starts and
 * stops harmless. Torrent events keep the table of active downloads, turn errors into availability
 * changes or retries, and run the download queue again. LoadState and SaveState carry the lasting
 * part, such as identity, last address and times, across restarts.
 */
#include "core/peers/SyncPeer.h"

#include <cstdarg>

#include "core/transfer/BaseTransfer.h"
#include "core/peers/ClusterPeers.h"
#include "core/base/CoTask.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FolderCluster.h"
#include "core/peers/PriorityFilesFinder.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettingsRegistry.h"
#include "torrent/BaseTorrent.h"
#include "torrent/RequestIssuer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("core/SyncPeer");
// These numbers tell the assertions of this source apart in a report, so they must stay distinct.
constexpr int kLineIncompatibleType = 1;
constexpr int kLineDowngrade = 2;
constexpr int kLineUpgrade = 3;
constexpr int kLineBadLastAddress = 4;
const std::string kDownloadEndedReason = "SyncPeer::ProcessDownloadQueue - a download from the peer ended";

// The registered defaults, for a peer made without a folder's settings.
const std::shared_ptr<TransferSettings>& DefaultSettings() {
    // Built on first use and then shared by all peers made without settings; the language makes
    // this first initialization thread-safe.
    static const std::shared_ptr<TransferSettings> root = [] {
        auto layer = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*layer);
        return layer;
    }();
    return root;
}

// Port 0 on the wildcard address: not connected.
SockAddr Unconnected() { return SockAddr::MakeAny(false); }

// Both parts must be missing. An address with a host but port 0 is not unset, although IsOnline,
// which looks at the port alone, calls it offline.
bool IsUnset(const SockAddr& address) { return address.port == 0 && !address.IsSpecified(); }

// Relaxed order is enough, as the clock value stands alone and no other data is read on the
// strength of it.
int64_t WallNow() { return CoreWallNow.load(std::memory_order_relaxed); }

}  // namespace

// Types 0 and 1 match only themselves, while those from 2 up are interchangeable: 2 and 3 are
// compatible, 1 and 2 are not.
bool AreCompatiblePeerTypes(SyncPeerType a, SyncPeerType b) { return a == b || (a >= 2 && b >= 2); }

const char* PeerTypeSuffix(SyncPeerType type) {
    switch (int(type)) {
    case 0:
        return " [L]";
    case 1:
        return " [F]";
    default:
        return "";
    }
}

// Drops the oldest entries to make room: with a capacity of 3, pushing d onto a, b, c leaves b, c,
// d.
void PeerEntryQueue::PushBackOverwrite(SyncFileEntry* entry) {
    // A queue without capacity drops the entry. Without this test the loop below would go on to
    // pop from an empty queue.
    if (capacity == 0) return;
    while (items.size() >= capacity) PopFront();
    items.push_back(entry);
}

// The queue must not be empty. The spread is counted from the front, so taking the front entry
// shortens it by one until it reaches 0.
SyncFileEntry* PeerEntryQueue::PopFront() {
    SyncFileEntry* entry = items.front();
    items.pop_front();
    if (spread.length != 0) --spread.length;
    return entry;
}

// Capacity is not checked, so a full queue grows by one; the next PushBackOverwrite then pops two
// entries instead of one. The spread is dropped because the entry it began with is no longer in
// front.
void PeerEntryQueue::PushFront(SyncFileEntry* entry) {
    items.push_front(entry);
    spread = {};
}

void PeerEntryQueue::Clear() {
    items.clear();
    spread = {};
}

// ---- Creation and saved state

std::shared_ptr<SyncPeer> SyncPeer::Create(std::shared_ptr<TransferSettings> settings, const PeerID& id,
                                           BaseTransfer* transfer, SyncPeerType type,
                                           const Scaleout::RemoteClusterID* clusterId) {
    // Only a high-availability folder gives its own cluster's members
    // classes of their own.
    if (transfer != nullptr && transfer->GetClusterType() == FolderCluster::kTypeHa) {
        // Other types in such a folder, and cluster types in other folders, get the plain class
        // below.
        if (type == kPeerOwnClusterLeader)
            return std::make_shared<ClusterLeaderPeer>(std::move(settings), id, transfer, type, clusterId);
        if (type == kPeerOwnClusterFollower)
            return std::make_shared<ClusterFollowerPeer>(std::move(settings), id, transfer, type, clusterId);
    }
    return std::make_shared<SyncPeer>(std::move(settings), id, transfer, type, clusterId);
}

// A peer made this way has the default settings and no transfer, so the methods that start its
// tasks return at once.
SyncPeer::SyncPeer() : SyncPeer(nullptr, PeerID(), nullptr, kPeerPlain, nullptr) {}

// The queues, choked_ and the byte limit are read through Setting, which needs settings_. Members
// are initialized in the order of their declaration, so settings_ has to be declared before them.
// Negative sizes are cut to 0, since the cast to an unsigned type would turn -1 into a huge
// capacity.
SyncPeer::SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id, BaseTransfer* transfer,
                   SyncPeerType type, const Scaleout::RemoteClusterID* clusterId)
    : settings_(settings ? std::move(settings) : DefaultSettings()),
      resolveQueue_(size_t(std::max(0, Setting<int>(tsid::peer_resolve_queue_size)))),
      downloadQueue_(size_t(std::max(0, Setting<int>(tsid::peer_download_queue_size)))),
      notifyQueue_(size_t(std::max(0, Setting<int>(tsid::peer_notify_queue_size)))),
      transfer_(transfer),
      address_(Unconnected()),
      transport_(UNKNOWN),
      lastAddress_(Unconnected()),
      peerId_(id),
      type_(type),
      choked_(Setting<bool>(tsid::choke_peers)),
      maxQueuedBytes_(uint64_t(std::max(0, Setting<int>(tsid::peer_min_queue)))) {
    if (clusterId != nullptr) clusterId_ = *clusterId;
    // A short read leaves part of it zero: any seed but 0 orders the queue.
    ReadRandomBytes(&queueOrderSeed_, sizeof queueOrderSeed_);
    queueOrderSeed_ |= 1;
    // The issuer gets a bare pointer to this peer, which the destructor has to take back.
    requestIssuer_ = std::make_shared<RequestIssuer>(this);
    if (transfer_ != nullptr) {
        if (std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController())
            CreateAvailability(*controller);
    }
}

// Whatever may outlive the peer must lose its pointer to it here, or a late callback would reach
// freed memory.
SyncPeer::~SyncPeer() {
    // Buffers still in the network may keep the issuer beyond this peer.
    if (requestIssuer_) requestIssuer_->ForgetOwner();
    for (const std::shared_ptr<PeerMessageConnection>& connection : messageConnections_) {
        // The callback is cleared only if it is still this peer, as another owner may have taken
        // the connection over.
        if (connection && connection->GetCallback() == this) connection->SetCallback(nullptr);
    }
    if (pendingAvailabilityRequest_ && pendingAvailabilityRequest_->GetCallback() == this)
        pendingAvailabilityRequest_->SetCallback(nullptr);
}

// Returns null for a record whose id has the wrong length or equals a default-made PeerID.
// Address_ is not restored, so a loaded peer is offline and starts no tasks until UpdateEndpoint
// gives it an endpoint.
std::shared_ptr<SyncPeer> SyncPeer::LoadState(std::shared_ptr<TransferSettings> settings, const BencodedDict& record,
                                              BaseTransfer* transfer) {
    const std::string_view idBytes = record.GetStringView("id");
    if (idBytes.size() != PeerID::kSize) return nullptr;
    PeerID id;
    std::memcpy(id.bytes.data(), idBytes.data(), PeerID::kSize);
    if (id == PeerID()) return nullptr;

    std::shared_ptr<SyncPeer> peer = Create(std::move(settings), id, transfer, kPeerPlain, nullptr);
    peer->lastSyncCompleted_ = record.GetInt64("last_sync_completed");
    if (const BencEntity* last = record.Get("last_addr")) {
        const std::string_view bytes = last->GetStringView();
        bool ok = false;
        // A malformed address is reported but doesn't cost the record: lastAddress_ stays
        // unconnected and the other fields are still loaded.
        const SockAddr address =
            SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &ok);
        if (ok)
            peer->lastAddress_ = address;
        else
            ReportAssertFailure(kAssertSource, kLineBadLastAddress, kAssertCode);
    }
    peer->name_ = record.GetStringCopy("name");
    peer->lastSeen_ = record.GetInt64("last_seen");
    peer->lastDataSent_ = record.GetInt64("last_data_sent");
    peer->lastDataReceived_ = record.GetInt64("last_data_recv");
    peer->userId_ = record.GetBytes("user_id");
    return peer;
}

void SyncPeer::SaveState(BencodeWriter& writer) const {
    // Peers of types 0 and 1 write nothing at all, not even an empty dictionary, so the caller
    // must not count on a value having been written.
    if (type_ < 2) return;
    writer.WriteRaw("d");
    writer.WriteCString("id");
    writer.WriteString(peerId_.bytes.data(), uint32_t(PeerID::kSize));
    writer.WriteCString("last_sync_completed");
    writer.WriteInt64(lastSyncCompleted_);
    // OnDisconnected resets address_, so an offline peer is saved with the address it was last
    // seen at.
    const SockAddr& saved = IsOnline() ? address_ : lastAddress_;
    if (!IsUnset(saved)) {
        writer.WriteCString("last_addr");
        writer.WriteCompactAddress(saved);
    }
    if (!name_.empty()) {
        writer.WriteCString("name");
        writer.WriteString(name_.data(), uint32_t(name_.size()));
    }
    if (lastSeen_ != 0) {
        writer.WriteCString("last_seen");
        writer.WriteInt64(lastSeen_);
    }
    writer.WriteCString("last_data_sent");
    writer.WriteInt64(lastDataSent_);
    writer.WriteCString("last_data_recv");
    writer.WriteInt64(lastDataReceived_);
    writer.WriteCString("user_id");
    writer.WriteByteVector(userId_);
    writer.WriteRaw("e");
}

// ---- Role conversions (cluster peers only)

std::shared_ptr<SyncPeer> SyncPeer::DowngradeToFollower() { AssertFailed(kAssertSource, kLineDowngrade, kAssertCode); }

// This base version gives back no peer: the call ends in the assertion.
std::shared_ptr<SyncPeer> SyncPeer::UpgradeToLeader() { AssertFailed(kAssertSource, kLineUpgrade, kAssertCode); }

// The class of a peer depends on its type and can't change in place, so the new role needs a new
// object. Identity, endpoint, version and priority are carried over; name, times and cluster id
// are not, and the constructor makes the copy an availability of its own.
std::shared_ptr<SyncPeer> SyncPeer::MakeConvertedCopy(SyncPeerType type) const {
    std::shared_ptr<SyncPeer> copy = Create(settings_, peerId_, transfer_, type, nullptr);
    copy->isPriorityServer_ = isPriorityServer_;
    copy->address_ = address_;
    copy->lastAddress_ = lastAddress_;
    copy->transport_ = transport_;
    copy->userId_ = userId_;
    // Goes through the setter so that the copy's partial availability learns the version too.
    copy->SetVersion(version_);
    copy->SetPriority(priority);
    // Has to come after address_ is copied, because an offline peer starts no tasks.
    copy->StartDownloadTasksIfReady();
    return copy;
}

// ---- Identity, endpoint, role

SyncPeerType SyncPeer::SetType(SyncPeerType type) {
    // The type may change within a compatible group only; a switch across groups is treated as a
    // programming error, not as bad input.
    if (!IsCompatibleType(type)) AssertFailed(kAssertSource, kLineIncompatibleType, kAssertCode);
    const SyncPeerType previous = type_;
    type_ = type;
    return previous;
}

// The port is the one mark of a connection, which is why Unconnected gives port 0.
bool SyncPeer::IsOnline() const { return address_.port != 0; }

// An online peer whose transport is unknown or goes through a proxy doesn't count as direct.
bool SyncPeer::HasDirectConnection() const {
    return IsOnline() && transport_ != UNKNOWN && transport_ != PROXY && transport_ != PROXY_UTP3;
}

void SyncPeer::SetVersion(PeerVersion version) {
    version_ = version;
    // A plain pointer to the object availability_ owns, set only when that is the partial kind.
    // The full kind is not told the version.
    if (partialAvailability_ != nullptr) partialAvailability_->SetPeerVersion(version);
}

void SyncPeer::UpdateEndpoint(const SockAddr& address, TRANSPORT transport, PeerVersion version,
                              const ByteVector& userId, SyncPeerType type) {
    // Read before address_ is overwritten. A peer that merely changes its address keeps its
    // running tasks and queues.
    const bool wasConnected = IsOnline();
    address_ = address;
    if (address_.IsLocal()) SetPriority(kLanPriority);
    // Kept apart from address_ so that it survives a disconnect, for SaveState.
    lastAddress_ = address_;
    transport_ = transport;
    userId_ = userId;
    SetVersion(version);
    SetType(type);
    // Starting comes last, so that the tasks find the new version, type and transport in place.
    if (!wasConnected) StartDownloadTasksIfReady();
}

void SyncPeer::OnDisconnected() {
    // A second call for the same loss does nothing.
    if (!IsOnline()) return;
    address_ = Unconnected();
    transport_ = UNKNOWN;
    // What was synced over the lost connection is forgotten, so the next one doesn't take it as
    // still true.
    syncedRemoteState.clear();
    syncedLocalHash.clear();
    StopDownloadTasks();
}

std::string SyncPeer::GetAddressString() const {
    // The address is shown while no name is known; offline, that is the unconnected address.
    if (!name_.empty()) return name_;
    return StrFormat("%A", &address_);
}

std::string SyncPeer::GetUserIdText() const { return Base32Encode(userId_); }

// ---- Timestamps and traffic

void SyncPeer::UpdateLastSeen() { lastSeen_ = WallNow(); }

void SyncPeer::OnDataSent(uint64_t bytes) {
    lastDataSent_ = WallNow();
    sentTraffic_.Add(bytes, 1);
}

void SyncPeer::OnDataReceived(uint64_t bytes) {
    lastDataReceived_ = WallNow();
    traffic_.Add(bytes, 1);
    // Arriving data is what can bring a walk held at the byte limit below it again, so the check
    // is made here.
    if (byteLimitWait_.armed) ResumeWalkBelowByteLimit();
}

uint64_t SyncPeer::GetDownloadSpeed() const { return traffic_.rate.first; }

uint64_t SyncPeer::GetUploadSpeed() const { return sentTraffic_.rate.first; }

// ---- Choke

bool SyncPeer::Choke() {
    // The result says whether the peer is choked now. False means that its unchoked time isn't
    // over yet, and that nothing was changed.
    if (choked_) return true;
    // A peer stays unchoked for more than a minute; 0 means never unchoked.
    if (unchokeTime_ != 0 && CoreNow() - unchokeTime_ <= kMinUnchokedSeconds) return false;
    Log("choked");
    unchokeTime_ = 0;
    choked_ = true;
    StopDownloadTasks();
    return true;
}

void SyncPeer::Unchoke() {
    if (!choked_) return;
    Log("unchoked");
    choked_ = false;
    // Starts the period during which Choke refuses.
    unchokeTime_ = CoreNow();
    // For an offline peer this does nothing; UpdateEndpoint starts the tasks once it connects.
    StartDownloadTasksIfReady();
}

// ---- Pacing

std::shared_ptr<RequestIssuer> SyncPeer::GetRequestIssuer() { return requestIssuer_; }

void SyncPeer::OnRequestLimitReached() { Log("SLOW: RequestIssuer reached max request limit"); }

// ---- Availability

bool SyncPeer::HoldsWholeFile(const SyncFileEntry& entry) const {
    // Without an availability nothing is known of the peer, which counts as not holding the file.
    return availability_ != nullptr && availability_->IsComplete(entry, false);
}

void SyncPeer::CreateAvailability(SyncFilesController& filesController) {
    // An existing availability is kept with all it has learned, even if the setting has changed
    // since.
    if (availability_ != nullptr) return;
    if (!Setting<bool>(tsid::merge_full_availability)) {
        auto partial = std::make_unique<PartialFilesAvailability>(filesController.shared_from_this(), peerId_);
        // The peer's version may have been set before the availability was made, so it is handed
        // over here.
        partial->SetPeerVersion(version_);
        // Taken before the move, after which partial is empty.
        partialAvailability_ = partial.get();
        availability_ = std::move(partial);
    } else {
        availability_ = std::make_unique<FullFilesAvailability>(filesController.GetShareContext());
        partialAvailability_ = nullptr;
    }
}

void SyncPeer::DestroyAvailability() {
    // The tasks go first, so that none of them runs without the availability.
    StopDownloadTasks();
    // Cleared together with its owner, or it would point to a destroyed object.
    partialAvailability_ = nullptr;
    availability_.reset();
}

// An availability that exists is not emptied here, since CreateAvailability then returns at once.
// For a fresh one, DestroyAvailability has to come first.
void SyncPeer::ResetAvailability() {
    if (transfer_ == nullptr) return;
    if (std::shared_ptr<SyncFilesController> controller = transfer_->GetFilesController())
        CreateAvailability(*controller);
    StartDownloadTasksIfReady();
}

// ---- Download tasks

void SyncPeer::StartDownloadTasks() {
    // StopDownloadTasks tests the same pointer, so this task has to be made in every successful
    // start and dropped in every stop.
    if (processDownloadQueueTask_ != nullptr || transfer_ == nullptr) return;
    // A folder of a high-availability cluster leaves the downloads to its leader.
    if (transfer_->GetClusterType() == FolderCluster::kTypeHa) return;
    Log("starting download tasks");

    // The interval is handed on as a function, so it can be read anew instead of being fixed at
    // the start. The tasks' functions capture this peer and must not outlive it.
    const auto treeScanInterval = [this] { return Setting<int>(tsid::tree_scan_task_interval); };
    processDownloadQueueTask_ = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskCallback<SyncPeer, &SyncPeer::ProcessDownloadQueue>(this), "SyncPeer::ProcessDownloadQueue");
    findFilesToDownloadTask_ = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        treeScanInterval, [this](CoUtil::Scheduler& scheduler) { return FindFilesToDownload(scheduler); },
        "SyncPeer::FindFilesToDownload");
    expireFailedDownloadsTask_ = std::make_shared<ScheduledTask>(
        [this] { return Setting<int>(tsid::reset_file_error_interval); },
        new ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireFailedDownloads>(this), "SyncPeer::ExpireFailedDownloads");
    findFilesToDownloadTask_->Schedule("StartDownloadTasks");

    // The tasks below serve the partial availability: notices, merges and expiry. With the full
    // kind their pointers stay null, so code that uses them has to test for that.
    if (Setting<bool>(tsid::merge_full_availability)) return;

    findFilesToNotifyTask_ = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        treeScanInterval, [this](CoUtil::Scheduler& scheduler) { return FindFilesToNotify(scheduler); },
        "SyncPeer::FindFilesToNotify");
    mergeAvailabilityTask_ = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskCallback<SyncPeer, &SyncPeer::SendAvailabilityMergeRequest>(this), "MergeAvailability");
    // At least 1, so that a setting of 0 or less can't give a timer without a period. Unlike the
    // task intervals, this value is read once per start.
    const int64_t period = std::max(1, Setting<int>(tsid::partial_availability_timeout_extended));
    expireExtendedTimer_ = SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>([this] { ExpireExtendedAvailability(); }, period, period));
    expireAvailabilityTask_ = std::make_shared<ScheduledTask>(
        [this] { return Setting<int>(tsid::partial_availability_timeout); },
        new ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireAvailability>(this), "SyncPeer::ExpireAvailability");
    retryRefusedLoadsTask_ = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskCallback<SyncPeer, &SyncPeer::RetryRefusedLoads>(this), "SyncPeer::RetryRefusedLoads");
    findFilesToNotifyTask_->Schedule("StartDownloadTasks");

    // Other peers have no resolve task, and its pointer stays null even while the rest are
    // running.
    if (isPriorityServer_) {
        findFilesToResolveTask_ = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
            treeScanInterval, [this](CoUtil::Scheduler& scheduler) { return FindFilesToResolve(scheduler); },
            "SyncPeer::FindFilesToResolve");
    }
}

void SyncPeer::StartDownloadTasksIfReady() {
    // Every caller can use this without checking: it covers a peer without a folder as well as an
    // offline one.
    if (transfer_ == nullptr || !IsOnline()) return;
    if (transfer_->CanProcessFiles()) StartDownloadTasks();
    else transfer_->HoldDownloadsForStart();
}

void SyncPeer::StopDownloadTasks() {
    // Choke, OnDisconnected and DestroyAvailability may follow one another; the later calls end
    // here.
    if (processDownloadQueueTask_ == nullptr) return;
    Log("stopping download tasks");
    processDownloadQueueTask_.reset();
    findFilesToDownloadTask_.reset();
    findFilesToResolveTask_.reset();
    findFilesToNotifyTask_.reset();
    expireFailedDownloadsTask_.reset();
    expireExtendedTimer_.reset();
    expireAvailabilityTask_.reset();
    retryRefusedLoadsTask_.reset();
    mergeAvailabilityTask_.reset();
    ForgetAvailabilityRequest();
    // Moved into a local first, so that the member is already empty if Close leads back into this
    // peer.
    if (std::shared_ptr<PeerMessageConnection> request = std::move(pendingAvailabilityRequest_)) request->Close();
    // The requests these flags stand for are gone. Left set, they would make the next start wait
    // for answers that can't come.
    notifyRequestPending_ = false;
    resolveRequestPending_ = false;
    availabilityRequestUnanswered_ = false;
    notifyQueue_.items.clear();
    downloadQueue_.Clear();
    resolveQueue_.items.clear();
    // A torrent that ends after this finds no record, which OnTorrentConnectionChanged copes with.
    activeDownloads_.clear();
    // Past failures are dropped too, so a peer that comes back is tried afresh for those files.
    failedDownloads_.clear();
    refusedLoads_.clear();
    // The finder keeps its queue for the next start.
    if (priorityFilesFinder_ != nullptr) priorityFilesFinder_->CancelProcessing();
}

void SyncPeer::OnTransferStateChanged() {
    // The search task exists only between start and stop, so its pointer also tells whether the
    // peer is working.
    if (transfer_ == nullptr || findFilesToDownloadTask_ == nullptr) return;
    if (!transfer_->CanProcessFiles() || !transfer_->CanLoadTorrents(3)) return;
    findFilesToDownloadTask_->Schedule("OnTransferStateChanged");
}

void SyncPeer::OnAvailabilityUpdated() {
    // News of what a choked or offline peer holds doesn't start a search, as nothing could be
    // fetched from it now.
    if (!IsOnline() || choked_ || findFilesToDownloadTask_ == nullptr) return;
    findFilesToDownloadTask_->Schedule("OnAvailabilityUpdated");
}

// ---- Torrent events

void SyncPeer::OnTorrentConnectionChanged(BaseTorrentFile* torrent, bool disconnected, uint64_t error,
                                          const std::string& reason) {
    // On a connect the download is recorded. On a disconnect the record is removed first, then the
    // error decides what happens to the file, and at the end the queue runs to fill the free
    // place.
    if (transfer_ == nullptr || torrent == nullptr) return;
    // Both counters are sampled on every change, for uploads and downloads alike.
    traffic_.Sample();
    sentTraffic_.Sample();
    SyncFileEntry* live = torrent->GetEntryRef().Get();
    // For a change of tunnel entry is null while live is kept. This skips the error handling
    // below, so the switch isn't held against the file, and leads to the branch that asks for it
    // again.
    SyncFileEntry* entry = error == SE_NET_GOT_BETTER_TUNNEL ? nullptr : live;

    if (!disconnected) {
        if (entry != nullptr)
            activeDownloads_[entry] = torrent;
        else
            Log("Failed to add file entry for peer");
        return;
    }

    // The record is keyed by the entry the download was started for, which
    // is the torrent's live entry unless that changed or went since.
    const auto direct = live != nullptr ? activeDownloads_.find(live) : activeDownloads_.end();
    SyncFileEntry* startedFor = nullptr;
    // The record has to name this very torrent. If a second torrent was recorded for the same
    // entry, the end of the first finds the second here, and nothing in the loop below, so the
    // running download keeps its record.
    if (direct != activeDownloads_.end() && direct->second == torrent) {
        activeDownloads_.erase(direct);
    } else {
        for (auto it = activeDownloads_.begin(); it != activeDownloads_.end(); ++it) {
            if (it->second == torrent) {
                // This entry may be gone from the tree by now. It has to pass IsAliveInTree below
                // before anything reads through it.
                startedFor = it->first;
                activeDownloads_.erase(it);
                break;
            }
        }
    }
    // Only an end without error counts as having been served.
    if (entry != nullptr && error == 0) lastServed_ = CoreNow();
    if (entry != nullptr) {
        if (error == SE_TORRENT_FILE_CANT_SEED) {
            // The peer's claim to the file stays, but it no longer counts as a source that can
            // seed it.
            if (availability_ != nullptr) availability_->SetSeedable(*entry, false);
            syncedRemoteState.clear();
            Log("set cant seed for file %O", entry->GetFullPathFmt().get());
        } else if (error == SE_TORRENT_FILE_NOT_FOUND) {
            // The peer doesn't have the file, so its recorded availability is set to nothing, and
            // the next search won't pick this peer on the old record.
            if (availability_ != nullptr) availability_->SetAvailability(*entry, 0, {}, 0);
            syncedRemoteState.clear();
            Log("reset availability for file %O", entry->GetFullPathFmt().get());
            if (expireAvailabilityTask_ != nullptr)
                expireAvailabilityTask_->Schedule("OnTorrentConnectionChanged - SE_TORRENT_FILE_NOT_FOUND");
        } else if (error == SE_TORRENT_INIT_ERROR && partialAvailability_ != nullptr) {
            // A refusal for now (the peer busy with a merge, its uploads at
            // their limit) says nothing of what it holds: writing the peer
            // off until the availability timeout would stall the folder.
            RetryRefusedLoadSoon(entry);
        } else if (error != 0) {
            // Other errors hold the file back until ExpireFailedDownloads lets it go. A refused
            // start also lands here when the availability is the full kind, because the quick
            // retry needs the partial one.
            RecordFailedDownload(entry, reason);
            if (expireFailedDownloadsTask_ != nullptr) expireFailedDownloadsTask_->Schedule("Download failed");
        }
    } else if (live != nullptr) {
        // A download cut for a better tunnel starts again at once.
        OnFileWantsDownload(live, true);
    } else if (startedFor != nullptr && torrent->GetEntryRef() == startedFor &&
               SyncFileEntry::IsAliveInTree(startedFor) && transfer_->ShouldRequestEntry(*startedFor)) {
        // The file took a newer version while this download of the older one
        // held it: the offer of the newer one passed it by as active, and
        // nothing else asks for it again.
        OnFileWantsDownload(startedFor, true);
    }
    // Small files end by the dozen in one turn of the core thread, and each
    // run of the queue walks every active download: the ends of a turn share
    // one run, at its end.
    if (processDownloadQueueTask_ != nullptr)
        processDownloadQueueTask_->ForceRun(kDownloadEndedReason);
    else
        ProcessDownloadQueue();
}

// ---- Helpers

template <class T>
T SyncPeer::Setting(uint64_t id) const {
    return settings_->Get<T>(id);
}

// The template's body is in this source, so other sources can use only the types listed here; a
// new one needs its own line or it won't link.
template int SyncPeer::Setting<int>(uint64_t) const;
template bool SyncPeer::Setting<bool>(uint64_t) const;
template double SyncPeer::Setting<double>(uint64_t) const;

// The leading :: names the global clock; without it the name would mean this method.
int64_t SyncPeer::CoreNow() const { return ::CoreNow.load(std::memory_order_relaxed); }

void SyncPeer::Log(const char* format, ...) const {
    static const ByteVector kNoFolder;
    // Tested first, so that a message that is switched off costs no formatting.
    if (!IsLogMaskEnabled(kLogMask)) return;
    // A peer without a folder logs an empty identity. The static vector gives the reference
    // something that lives long enough.
    const ByteVector& folder = transfer_ != nullptr ? transfer_->GetLogIdentity() : kNoFolder;
    const unsigned shortId = peerId_.ShortId();
    constexpr size_t kPrefixSize = 256;
    char prefix[kPrefixSize];
    // A length of up to 254 passes the test below. At 255 the buffer is full and the prefix may
    // have been cut, so the longer way is taken.
    const size_t length = StrFormatBuf(prefix, sizeof prefix, "SP[%R] [%04X]%s: ", &folder, shortId, PeerTypeSuffix(type_));
    va_list ap;
    va_start(ap, format);
    if (length + 1 < sizeof prefix) {
        LogPrintPrefixedV(kLogMask, std::string_view(prefix, length), format, ap);
    } else {
        // A folder name too long for the buffer: the text is made first.
        const std::string text = StrFormatV(format, ap);
        LogPrintMasked(kLogMask, "SP[%R] [%04X]%s: %s", &folder, shortId, PeerTypeSuffix(type_), text.c_str());
    }
    // Exactly one of the two branches has used ap; a second use would need a va_copy, since the
    // first leaves it indeterminate.
    va_end(ap);
}
