// What the transfer lets its peers and torrents download, and how; what it
// does when a download fails, the disk fills up or a file is too large for
// the file system; peer exchange, bad signatures and per-peer file info.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/peers/ArchiveTorrentsQueue.h"
#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/EntryErrors.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/SystemResources.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/FileEntryError.h"
#include "util/string/strfmt.h"
#include "fs/ErrorStorage.h"
#include "fs/ShareContext.h"
#include "fs/storage/SyncDb.h"
#include "fs/SyncFileEntry.h"
#include "net/PeersPolicy.h"
#include "torrent/BaseTorrent.h"
#include "torrent/DirectTorrentMemory.h"
#include "torrent/TorrentFile.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kDownloadFolderMask = TransferLog::kFolderMask;
constexpr uint32_t kDownloadPeerMask = TransferLog::kPeerMask;
// The folder's disk-space error lives in scope 3.
constexpr ErrorScope kDownloadDiskScope = static_cast<ErrorScope>(3);
// Direct transfers need a peer of 2.2.0 or later.
constexpr uint32_t kDirectNewestRefused = 0x0201FFFF;
constexpr uint32_t kDirectGeneration1 = 0x02030000;
constexpr uint32_t kDirectGeneration2 = 0x03000000;
// The size limit of a direct transfer over a tunnel that sets none.
constexpr uint64_t kDirectDefaultTunnelLimit = 1048576;
constexpr int32_t kDownloadArchiveKind = 4;
constexpr int32_t kDownloadNoSpaceErrno = ENOSPC;
constexpr int32_t kDownloadTooLargeErrno = EFBIG;
// A peer id whose kind nibble is 4 names a cluster member.
constexpr uint8_t kDownloadClusterIdKind = 4;
// FolderCluster's type of a "gws" cluster.
constexpr uint8_t kDownloadGwsCluster = 2;

bool DownloadFcReady(const std::shared_ptr<SyncFilesController>& fc) { return fc != nullptr && fc->IsReady(); }

bool DownloadIsClusterId(const PeerID& id) { return (id.bytes[0] & 0x0F) == kDownloadClusterIdKind; }

// What the download of entry still has to write: its loaded torrent's count,
// else the size less the pieces the entry holds. A torrent whose write ran out
// of room is unloaded before its error arrives, and its partial file stays.
uint64_t DownloadBytesStillNeeded(const SyncFilesController* fc, const SyncFileEntry& entry) {
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    if (const auto* torrent =
            registry != nullptr ? dynamic_cast<const BaseTorrentFile*>(registry->FindTorrentForFile(&entry)) : nullptr)
        return torrent->GetBytesToDownload();
    const std::shared_ptr<const ShareContext> ctx = fc != nullptr ? fc->GetShareContext() : nullptr;
    return ctx != nullptr ? entry.GetRemainingDownloadSize(*ctx) : entry.GetSize();
}

bool DownloadIsFileWithSize(const SyncFileEntry& entry) {
    return (entry.GetType() == FT_FILE || entry.GetType() == FT_STREAM) && entry.GetSize() != 0;
}

// A torrent unloaded after its post-download job failed carries the entry
// error status the job recorded (not an errno); the system error behind it
// is the one the job stored with that status in the folder's error table.
ErrorInfo DownloadStatusCause(const SyncFilesController* fc, const SyncFileEntry& entry, int32_t status) {
    const SyncFileEntry::ErrorStatus record = entry.FindErrorStatus(status);
    const std::shared_ptr<const ShareContext> ctx = fc != nullptr ? fc->GetShareContext() : nullptr;
    if (record.detail < 0 || ctx == nullptr || ctx->errors == nullptr) return ErrorInfo();
    const std::shared_ptr<const ErrorInfo> stored = ctx->errors->Get(static_cast<uint32_t>(record.detail));
    return stored != nullptr ? *stored : ErrorInfo();
}

}  // namespace

// ---- What the peers and torrents ask

bool BaseTransfer::CanProcessFiles() const { return DownloadFcReady(GetFilesController()); }

bool BaseTransfer::CanDownloadNow(SyncPeerType type) const {
    if (!CanProcessFiles()) return false;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr && fc->IsContinuousTransfer()) return true;
    // The folder secret itself: a job's IsReadWrite says what the job may
    // change, not which secret it holds.
    const bool readWriteSecret = key != nullptr && key->secret != nullptr && key->secret->IsReadWrite();
    return int32_t(type) < 2 || !readWriteSecret;
}

bool BaseTransfer::CanLoadTorrents(int32_t kind) {
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    if (registry != nullptr && GetPriority() < registry->GetMaxPriority()) {
        TransferLog::Folder(*this, kDownloadFolderMask, "Not loading torrents - priority");
        return false;
    }
    if (IsInitialIndexingPrioritized(nullptr)) {
        TransferLog::Folder(*this, kDownloadFolderMask, "Not loading torrents - initial periodic");
        return false;
    }
    if (mergeController != nullptr && mergeController->GetExclusiveConnection() != nullptr) {
        TransferLog::Folder(*this, kDownloadFolderMask, "Not loading torrents - has pending exclusive merge");
        return false;
    }
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr && !fc->CanStartDownloads()) {
        TransferLog::Folder(*this, kDownloadFolderMask, "Not loading torrents - fc is busy");
        return false;
    }
    const SYNC_ERROR fcError = fc != nullptr ? fc->GetFolderError(false) : 0;
    if (!folderState->CanDownload() || fcError != 0) {
        BencodedDict status;
        folderState->GetStatus(status);
        const std::string json = BencToJson(status);
        const std::string description = SyncErrorMessage(fcError);
        TransferLog::Folder(*this, kDownloadFolderMask, "Not loading torrents - state: %s error description: \"%s\"",
                            json.c_str(), description.c_str());
        return false;
    }
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    if (kind == kDownloadArchiveKind) {
        const int64_t archived = registry != nullptr ? registry->GetArchiveCount() : 0;
        if (archived >= int64_t(settings->Get<int>(tsid::archive_max_torrents))) {
            TransferLog::Folder(*this, kDownloadFolderMask, "Max number of archive torrents reached");
            return false;
        }
    } else if (registry != nullptr) {
        const int64_t limit = settings->Get<int>(tsid::max_active_downloads);
        const int64_t active = int64_t(registry->GetTorrentCount()) - int64_t(registry->GetActiveUploads());
        if (active >= limit) {
            TransferLog::Folder(*this, kDownloadFolderMask, "Max number of active downloads reached (%z/%u)",
                                size_t(std::max<int64_t>(active, 0)), unsigned(std::max<int64_t>(limit, 0)));
            return false;
        }
    }
    const int64_t memoryLimit = settings->Get<int>(tsid::direct_torrent_mem_limit);
    if (GetDirectTorrentMemoryUsage() > uint64_t(std::max<int64_t>(memoryLimit, 0))) {
        TransferLog::Folder(*this, kDownloadFolderMask, "DIRECT_TORRENT_MEM_LIMIT reached");
        return false;
    }
    return true;
}

int32_t BaseTransfer::DirectGeneration(uint32_t version) {
    return version < kDirectGeneration1 ? 0 : version < kDirectGeneration2 ? 1 : 2;
}

int32_t BaseTransfer::ChooseDownloadMode(const SyncFileEntry& entry, const SyncPeer& peer) {
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    const uint32_t version = peer.GetVersion();
    const int32_t generation = DirectGeneration(version);
    if (settings->Get<bool>(tsid::direct_torrent_forced)) return generation;
    if (version <= kDirectNewestRefused) return kPieceDownloadMode;
    if (!settings->Get<bool>(tsid::direct_torrent_enabled)) return kPieceDownloadMode;
    if (settings->Get<bool>(tsid::transfer_job_verify_downloaded_files)) return kPieceDownloadMode;
    const uint64_t maxSize = uint64_t(std::max<int64_t>(g_coreSettings.direct_torrent_max_file_size, 0));
    if (entry.GetType() != FT_FILE || entry.GetSize() > maxSize) return kPieceDownloadMode;
    if (entry.HasDiskSize() && !settings->Get<bool>(tsid::direct_torrent_use_suffix)) return kPieceDownloadMode;
    if (entry.HasFlag(SyncFileEntry::directTorrentFailed)) return kPieceDownloadMode;
    if (DownloadIsFileWithSize(entry) && entry.GetHavePieces() != 0) return kPieceDownloadMode;
    if (!peer.HoldsWholeFile(entry)) return kPieceDownloadMode;
    if (entry.GetTotalPieces() == 1) return generation;
    // Tunnels of this build set no size limit of their own for direct
    // transfers: the default bound applies.
    if (entry.GetSize() > kDirectDefaultTunnelLimit) return kPieceDownloadMode;
    return generation;
}

bool BaseTransfer::IsScanPending() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    return fc != nullptr && fc->IsScanPendingUnder(fc->GetRootEntry());
}

bool BaseTransfer::IsPathUsedByAnotherTorrent(const SyncFileEntry& entry) const {
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    if (registry == nullptr) return false;
    for (const Torrent* torrent : registry->FindTorrentsByPath(entry.GetFullPath()))
        if (torrent != nullptr && torrent->GetEntry() != &entry) return true;
    return false;
}

int64_t BaseTransfer::DeferForUncheckedChange(SyncFileEntry* entry) {
    const auto failure = passingFailures.find(entry);
    if (failure != passingFailures.end() && failure->second.failures >= kPassingRetries) return 0;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc == nullptr || !fc->IsScanPendingUnder(entry)) return 0;
    return RetryDownloadSoon(entry);
}

bool BaseTransfer::TryRestoreFromArchive(SyncFileEntry* entry) {
    return archiveQueue != nullptr && archiveQueue->TryRestore(entry);
}

bool BaseTransfer::ShouldRequestEntry(const SyncFileEntry& entry) const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const std::shared_ptr<const ShareContext> share = fc != nullptr ? fc->GetShareContext() : nullptr;
    return share != nullptr && entry.ShouldDownload(*share) && !IsDownloadFailed(entry);
}

bool BaseTransfer::IsDownloadFailed(const SyncFileEntry& entry) const {
    return downloadErrors.count(const_cast<SyncFileEntry*>(&entry)) != 0;
}

void BaseTransfer::SetDownloadFailed(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    downloadErrors[entry] = CoreNow.load(std::memory_order_relaxed);
    if (resetFileErrorTask != nullptr) resetFileErrorTask->Schedule("SetDownloadFailed");
}

void BaseTransfer::SetTorrentPriorityPolicy(BaseTorrentFile* torrent) {
    // Only the piece engine ranks the peers it asks; other kinds take nothing.
    if (auto* pieces = dynamic_cast<TorrentFile*>(torrent)) pieces->SetPeersPolicy(peersPolicy);
}

void BaseTransfer::OfferEntryToPeers(SyncFileEntry* entry) {
    if (entry == nullptr || !ShouldRequestEntry(*entry)) return;
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot)
        if (peer->IsOnline()) peer->OnFileWantsDownload(entry, true);
}

bool BaseTransfer::IsRequestPending(const SyncFileEntry& entry) const {
    SyncFileEntry* key = const_cast<SyncFileEntry*>(&entry);
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->IsOnline() && peer->IsDownloading(key)) return true;
    return false;
}

// ---- Peer ranking

bool BaseTransfer::HasPeerPriorityPolicy() const {
    return peersPolicy != nullptr && peersPolicy->IsActive();
}

int32_t BaseTransfer::GetPeerPriorityRank(const SyncPeer& peer) const {
    return peersPolicy != nullptr ? peersPolicy->GetPriority(peer.GetPeerID()) : PeersPolicy::kNoPriority;
}

namespace {
// The connected peers ranked strictly above (lower rank value) or below the
// given rank, nearest the top first for above and nearest the bottom first
// for below.
template <class RankOf>
std::vector<std::shared_ptr<SyncPeer>> DownloadPeersRankedFrom(const FilesControllerListener::PeerList& peers,
                                                               int32_t rank, bool above, const RankOf& rankOf) {
    std::vector<std::pair<int32_t, std::shared_ptr<SyncPeer>>> ranked;
    for (const std::shared_ptr<SyncPeer>& other : peers) {
        if (!other->IsOnline()) continue;
        const int32_t otherRank = rankOf(*other);
        if (above ? otherRank < rank : otherRank > rank) ranked.emplace_back(otherRank, other);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [above](const auto& a, const auto& b) { return above ? a.first < b.first : a.first > b.first; });
    std::vector<std::shared_ptr<SyncPeer>> out;
    out.reserve(ranked.size());
    for (auto& item : ranked) out.push_back(std::move(item.second));
    return out;
}
}  // namespace

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::GetPeersAbove(const SyncPeer& peer) const {
    if (GetClusterType() == kDownloadGwsCluster) {
        std::vector<std::shared_ptr<SyncPeer>> out;
        for (const std::shared_ptr<SyncPeer>& other : peers)
            if (other->IsOnline() && int32_t(other->GetType()) < 2) out.push_back(other);
        return out;
    }
    if (!HasPeerPriorityPolicy()) return {};
    return DownloadPeersRankedFrom(peers, GetPeerPriorityRank(peer), true,
                                   [this](const SyncPeer& other) { return GetPeerPriorityRank(other); });
}

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::GetPeersBelow(const SyncPeer& peer) const {
    if (GetClusterType() == kDownloadGwsCluster) {
        std::vector<std::shared_ptr<SyncPeer>> out;
        for (const std::shared_ptr<SyncPeer>& other : peers)
            if (int32_t(other->GetType()) >= 2) out.push_back(other);
        return out;
    }
    if (!HasPeerPriorityPolicy()) return {};
    return DownloadPeersRankedFrom(peers, GetPeerPriorityRank(peer), false,
                                   [this](const SyncPeer& other) { return GetPeerPriorityRank(other); });
}

// ---- Download errors

void BaseTransfer::OnFileDownloadError(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error,
                                       int32_t value, int32_t kind) {
    if (entry == nullptr) {
        // Every finished download ends here: its entry changed version.
        // Its torrent counted against the folder's download limit until now.
        const PeerList snapshot = peers;
        for (const std::shared_ptr<SyncPeer>& peer : snapshot)
            if (peer->IsOnline()) peer->OnFolderTorrentGone();
        return;
    }
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const auto recordOnEntry = [&fc, entry](const ErrorInfo& info) {
        if (fc != nullptr) fc->Errors().SetFromInfo(entry, info, false);
    };
    std::shared_ptr<FileEntryError> failure;
    if (error != nullptr) {
        failure = std::make_shared<FileEntryError>(*error);
        failure->SetEntry(entry, *error);
        const int32_t systemError = error->system_error;
        if (systemError == kDownloadNoSpaceErrno) {
            OnDiskFull(entry, DownloadBytesStillNeeded(fc.get(), *entry));
        } else if (!entry->HasFlag(SyncFileEntry::modificationIgnored) && !IsDownloadFailed(*entry)) {
            // A torrent stopped because the file or its folder changed on disk
            // carries no error of its own: the kind says what happened.
            const bool changedOnDisk =
                kind == FileEntryErrorCode::FileChanged || kind == FileEntryErrorCode::ParentChanged;
            const std::string name =
                changedOnDisk && !error->HasError() ? GetFileEntryErrorName(kind) : error->GetErrorName();
            const bool passing = changedOnDisk || postdownload::IsPassingError(systemError);
            const int64_t retry = passing ? RetryDownloadSoon(entry) : 0;
            TransferLog::Folder(*this, kDownloadFolderMask, "Error downloading file %O: %s (%d, %d)%s",
                                entry->GetPathFmt().get(), name.c_str(), int(error->code % 1000000000000LL),
                                systemError, retry != 0 ? StrFormat(", again in %d s", int(retry)).c_str() : "");
            if (!passing) SetDownloadFailed(entry);
            if (systemError == kDownloadTooLargeErrno) {
                OnFileTooLarge(entry);
            } else if (!IgnoresGlobalPause()) {
                ErrorInfo record;
                if (systemError != 0) record.system_error = systemError;
                else record.code = error->code;
                recordOnEntry(record);
            }
        }
        if (!entry->HasErrorStatus() && error->HasError()) {
            const std::string description = error->GetText();
            TransferLog::FolderPlain(*this, kDownloadFolderMask,
                                     "torrent error: %s, system error: %d, description: %s",
                                     error->GetErrorName().c_str(), systemError, description.c_str());
        }
    } else if (value != 0) {
        // The job put the status on the entry itself; nothing more is recorded.
        if (!entry->HasFlag(SyncFileEntry::modificationIgnored) && !IsDownloadFailed(*entry)) {
            const ErrorInfo cause = DownloadStatusCause(fc.get(), *entry, value);
            if (cause.system_error == kDownloadNoSpaceErrno) {
                // The folder's want of room, as for a torrent's own write.
                WaitForRoomToPlace(entry);
            } else {
                // Gone from the entry since the job: a job that took the entry
                // over (the scan of a file the placement kept, under another
                // spelling of its name) cleared it, and the next try goes where
                // the entry now stands.
                const bool cleared = !entry->HasErrorStatus(static_cast<uint32_t>(value));
                const bool passing = cleared || postdownload::IsPassingError(cause.system_error) ||
                                     value == postdownload::kErrorFileUpdateCollision;
                const int64_t retry = passing ? RetryDownloadSoon(entry) : 0;
                const std::string status = SyncFileEntry::ErrorStatusName(value);
                const std::string text = cause.HasError() ? cause.GetText()
                                         : cleared        ? std::string("cleared since")
                                                          : std::string("no error recorded");
                TransferLog::Folder(*this, kDownloadFolderMask, "Error downloading file %O: %s, %s%s",
                                    entry->GetPathFmt().get(), status.c_str(), text.c_str(),
                                    retry != 0 ? StrFormat(", again in %d s", int(retry)).c_str() : "");
                if (!passing) SetDownloadFailed(entry);
            }
        }
    }
    if (archiveQueue != nullptr) archiveQueue->ProcessQueue();
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot)
        if (peer->IsOnline()) peer->OfferEntry(entry);
    OnLocalTreeChanged();
    ForEachListener([this, entry, &failure](SyncCoreListener& listener) {
        listener.OnFileDownloadFailed(this, entry, failure);
    });
}

void BaseTransfer::OnFileTooLarge(SyncFileEntry* entry) {
    if (entry == nullptr || sizeLimitSize != 0) return;
    sizeLimitEntry = std::make_unique<FileEntryWeakPtr>(entry);
    sizeLimitSize = entry->GetSize();
    NotifyFileSizeLimitExceeded(entry, sizeLimitSize);
}

void BaseTransfer::NotifyFileSizeLimitExceeded(SyncFileEntry* entry, uint64_t /*size*/) {
    ForEachListener([this, entry](SyncCoreListener& listener) { listener.OnFileSizeLimitExceeded(this, entry); });
}

void BaseTransfer::CheckFileSizeLimitEntry() {
    if (sizeLimitSize == 0) return;
    if (sizeLimitEntry == nullptr || sizeLimitEntry->Get() == nullptr) {
        sizeLimitEntry.reset();
        sizeLimitSize = 0;
    }
}

// ---- Disk space

void BaseTransfer::OnDiskFull(SyncFileEntry* entry, uint64_t bytes) {
    // A file with nothing left to write wants no room; a file held before,
    // stale since it took a new version, may still want it.
    if (bytes == 0) return;
    if (diskFullEntry != nullptr && diskFullEntry->Get() != nullptr) return;
    diskFullBytes = bytes;
    diskFullEntry = std::make_unique<FileEntryWeakPtr>(entry);
    diskFullPath = entry->BuildPathString('/');
    ReportLowDiskSpace();
    // Only a reading of the drive ends the error, and the next one may be a
    // minute away: the write may have failed just before the room came back
    // (one queued while the volume was full), so the drive is measured again
    // at the next tick, as after a failed save.
    if (SystemResources* monitor = syncManager != nullptr ? syncManager->GetSystemResources() : nullptr)
        monitor->RefreshDiskStats();
}

void BaseTransfer::WaitForRoomToPlace(SyncFileEntry* entry) {
    TransferLog::Folder(*this, kDownloadFolderMask, "Error downloading file %O: no room to place it, again once there is",
                        entry->GetPathFmt().get());
    // Offered again while full, its bytes would come and fail to be placed
    // over and over; left to the reset of failed downloads, it would wait a
    // minute or two after the room is back.
    SetDownloadFailed(entry);
    roomToPlaceWaits.emplace_back(entry);
    OnDiskFull(entry, entry->GetSize());
}

SyncFileEntry* BaseTransfer::SetWaitingEntry(SyncFileEntry* entry, uint64_t bytes) {
    if (SyncFileEntry* held = diskFullEntry != nullptr ? diskFullEntry->Get() : nullptr) return held;
    OnDiskFull(entry, bytes);
    return nullptr;
}

void BaseTransfer::ReportLowDiskSpace() {
    if (folderState->GetScopeErrorCode(kDownloadDiskScope) == SE_FS_NOT_ENOUGH_FREE_SPACE) return;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    std::string drive;
    uint64_t total = 0;
    uint64_t free = 0;
    bool cache = false;
    if (fc != nullptr) {
        SystemResources* monitor = syncManager != nullptr ? syncManager->GetSystemResources() : nullptr;
        const DiskInfo info =
            monitor != nullptr ? monitor->GetDiskInfo(fc->GetDeviceId()) : DiskInfo();
        if (info.GetImpl() != nullptr)
            drive = !info->partitionName.empty() ? info->partitionName : info->GetPath();
        if (drive.empty()) drive = fc->GetRootPath();
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy()) {
            total = strategy->GetTotalDiskSpace();
            free = strategy->GetFreeDiskSpace();
            cache = strategy->IsGatewayCache();
        }
    }
    const std::string text =
        cache ? StrFormat("Not enough free space on the cache \"%s\", size limit %LZ, available space %LZ. Check "
                          "\"File Policy\" configuration.",
                          drive.c_str(), total, free)
              : StrFormat("Not enough free space on the drive \"%s\", total size %LZ, available space %LZ. Check "
                          "\"Free disk space threshold\" parameters in the Agent profile.",
                          drive.c_str(), total, free);
    ReportError(kDownloadDiskScope, SE_FS_NOT_ENOUGH_FREE_SPACE, false, text);
    NotifyLowDiskSpace();
}

bool BaseTransfer::HeldDiskFullEntryStillWanted(const SyncFilesController& fc) {
    if (diskFullEntry == nullptr) return false;
    if (SyncFileEntry* held = diskFullEntry->Get()) return held->IsCreated(false);
    // A new version from a peer (its owner adding its hash, say) leaves the
    // pointer stale while the file still has to be written: found again at
    // its path, it is held on. The stale pointer itself may name a freed
    // entry.
    SyncFileEntry* root = fc.GetRootEntry();
    SyncFileEntry* found = root != nullptr && !diskFullPath.empty() ? root->FindByPath(diskFullPath) : nullptr;
    const std::shared_ptr<const ShareContext> ctx = fc.GetShareContext();
    if (found == nullptr || ctx == nullptr || !found->ShouldDownload(*ctx)) return false;
    diskFullEntry->Reset(found);
    return true;
}

void BaseTransfer::CheckDiskSpace() {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!DownloadFcReady(fc)) return;
    const auto hasRoom = [&fc](uint64_t bytes) {
        const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
        return strategy != nullptr ? strategy->HasAvailableDiskSpace(bytes) : fc->HasAvailableDiskSpace(bytes);
    };
    // A disk step that found no room on the volume goes again once there is
    // room for a step, whatever room a held download still waits for: the
    // retry of failed steps is minutes away.
    const bool stepWaits = fc->Errors().IsFixHeldByRoom();
    const bool stepRoom = stepWaits && hasRoom(EntryErrors::kRoomForAStep);
    if (stepRoom) fc->Errors().RunFixHeldByRoom();
    if (diskFullBytes != 0) {
        uint64_t needed = 0;
        if (HeldDiskFullEntryStillWanted(*fc)) {
            const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
            needed = diskFullBytes + (registry != nullptr ? registry->GetUnwrittenBytes(fc->GetDeviceId()) : 0);
        }
        // Without its bytes still wanted, the folder's own threshold holds:
        // ended below it, the error would come back at the next measure.
        if (!hasRoom(needed)) return;
        diskFullEntry.reset();
        diskFullBytes = 0;
    } else {
        // A step still without room shows the volume's want of it.
        if (stepWaits ? !stepRoom : !hasRoom(0)) {
            ReportLowDiskSpace();
            return;
        }
        if (folderState->GetScopeErrorCode(kDownloadDiskScope) != SE_FS_NOT_ENOUGH_FREE_SPACE) return;
    }
    ReportError(kDownloadDiskScope, 0, false, {});
    // Items that could not be made while the volume was full wait for the
    // retry of failed disk steps, minutes away: it runs now, once per end.
    fc->ScheduleFixFSErrors("free space again", true);
    // Downloads whose placing ran out of room go again now, not at the
    // reset of failed downloads; one the reset offered already is not held.
    std::vector<SyncFileEntry*> unplaced;
    for (SyncFileEntry* entry : std::exchange(roomToPlaceWaits, {}))
        if (downloadErrors.erase(entry) != 0) unplaced.push_back(entry);
    OfferFailedDownloadsAgain(unplaced);
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot)
        if (peer->IsOnline()) peer->OnTransferStateChanged();
}

bool BaseTransfer::WaitsForRoom() const {
    if (diskFullBytes != 0 || !roomToPlaceWaits.empty()) return true;
    if (folderState->GetScopeErrorCode(kDownloadDiskScope) == SE_FS_NOT_ENOUGH_FREE_SPACE) return true;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!DownloadFcReady(fc)) return false;
    if (fc->Errors().IsFixHeldByRoom()) return true;
    const SyncDb* db = fc->GetDatabase();
    return db != nullptr && db->WaitsForRoom();
}

// ---- Files-controller events

void BaseTransfer::OnEntrySelectedForDownload(SyncFileEntry* entry) {
    OnLocalTreeChanged();
    if (GetClusterRole() == ClusterRole::kFollower) return;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const bool force = fc != nullptr && fc->CanStartDownloads() &&
                       (mergeController == nullptr || mergeController->GetExclusiveConnection() == nullptr);
    const PeerList snapshot = peers;
    if (entry == nullptr) {
        for (const std::shared_ptr<SyncPeer>& peer : snapshot)
            if (peer->IsOnline()) peer->OnFileWantsDownload(nullptr, force);
        return;
    }
    if (DownloadIsFileWithSize(*entry)) {
        if (!TryRestoreFromArchive(entry)) {
            for (const std::shared_ptr<SyncPeer>& peer : snapshot)
                if (peer->IsOnline()) peer->OnFileWantsDownload(entry, force);
        }
    } else if (entry->IsFolder()) {
        for (const std::shared_ptr<SyncPeer>& peer : snapshot)
            if (peer->IsOnline()) peer->OfferFolderChildren(entry, force);
    }
    if (entry->NeedsFullIndex(GetSettings().get())) NotifyFileOwnerPeers(entry);
}

void BaseTransfer::NotifyFileOwnerPeers(SyncFileEntry* entry) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const std::shared_ptr<const ShareContext> share = fc != nullptr ? fc->GetShareContext() : nullptr;
    if (entry == nullptr || share == nullptr) return;
    const PeerID* ownerId = entry->GetOwner(*share);
    if (ownerId == nullptr) return;
    PeerID owner = *ownerId;
    if (const auto known = knownPeers.find(owner.GetDevicePeerID()); known != knownPeers.end()) owner = known->second;
    const bool clusterOwner = DownloadIsClusterId(owner);
    const PeerList snapshot = peers;
    for (const std::shared_ptr<SyncPeer>& peer : snapshot) {
        if (!peer->IsOnline()) continue;
        const PeerID id = peer->GetPeerID();
        const bool match = clusterOwner ? id.SameDevice(owner) : (DownloadIsClusterId(id) || id == owner);
        if (match) peer->NotifyAvailabilityChange(entry);
    }
}

void BaseTransfer::OnPexRequest(const FileEntryWeakPtr& weakEntry, TorrentPeer* requester, const PeerList& offered) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!folderState->CanDownload() || !DownloadFcReady(fc)) return;
    PeerID requesterId;
    const PeerID* requesterRef = nullptr;
    if (requester != nullptr) {
        requesterId = requester->GetPeerID();
        requesterRef = &requesterId;
    }
    SyncFileEntry* entry = weakEntry.Get();
    if (entry == nullptr || !ShouldRequestEntry(*entry)) {
        TransferLog::Peer(*this, requesterRef, kDownloadPeerMask, "PEX - file not downloadable");
        return;
    }
    const CoreTorrentRegistry* registry = CoreTorrentRegistry::Core();
    for (const std::shared_ptr<SyncPeer>& candidate : offered) {
        if (candidate == nullptr) continue;
        const PeerID id = candidate->GetPeerID();
        const PeerRef& known = FindPeer(id);
        if (known == nullptr || !known->IsOnline() || (peersPolicy != nullptr && !peersPolicy->IsPeerAllowed(id))) {
            TransferLog::Peer(*this, &id, kDownloadPeerMask, "PEX - no valid peer");
            continue;
        }
        if (known->IsDownloading(entry)) continue;
        auto* torrent = registry != nullptr ? dynamic_cast<BaseTorrentFile*>(registry->FindTorrentForFile(entry)) : nullptr;
        if (torrent == nullptr || !torrent->CanAddPeer()) continue;
        const SockAddr address = known->GetEndpoint();
        TransferLog::Peer(*this, &id, kDownloadPeerMask, "PEX going to connect to %A for file %O", &address,
                          entry->GetFullPathFmt().get());
        if (torrent->ConnectPeer(known)) known->AddActiveDownload(entry, torrent);
        else TransferLog::Peer(*this, &id, kDownloadPeerMask, "PEX connection refused");
    }
}

void BaseTransfer::OnBadFileSignature(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry) {
    if (peer == nullptr || entry == nullptr) return;
    const PeerID id = peer->GetPeerID();
    TransferLog::Peer(*this, &id, kDownloadPeerMask, "sending bad signature for file %O", entry->GetPathFmt().get());
    if (entry->GetRootRecord() == nullptr) {
        // Only entries received from a peer carry their stored path; the
        // notice cannot name any other.
        TransferLog::PeerPlain(*this, &id, LOG_ERROR, "OnBadFileSignature - entry without a stored path, refused");
        return;
    }
    auto message = std::make_shared<BencodedDict>();
    message->InsertCString("m", "bad_signature");
    const std::string path = entry->BuildPathString('/');
    message->InsertString("f", path.data(), int64_t(path.size()));
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "bad signature");
    const bool started = discovery != nullptr && connection->Connect([message](PeerMessageConnection* connected) {
        connected->SendMessage(*message);
        connected->Close();
    });
    if (started) peer->AddMessageConnection(connection);
    else TransferLog::Peer(*this, &id, kDownloadPeerMask, "OnBadFileSignature - can't create outgoing req");
}

std::vector<std::shared_ptr<TorrentPeer>> BaseTransfer::GetOnlinePriorityServers() const {
    std::vector<std::shared_ptr<TorrentPeer>> servers;
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer && peer->IsOnline() && peer->IsPriorityServer()) servers.push_back(peer);
    return servers;
}

void BaseTransfer::UpdatePeerFileInfo(TorrentPeer* torrentPeer, SyncFileEntry* entry, int32_t pieces) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!DownloadFcReady(fc) || torrentPeer == nullptr || entry == nullptr) return;
    SyncPeer* peer = SyncPeer::FromTorrent(torrentPeer);
    const uint32_t count = uint32_t(std::max(pieces, 0));
    if (FilesAvailability* availability = peer->GetAvailability()) availability->SetAvailability(*entry, count, {}, 0);
    if (count == entry->GetTotalPieces() && peer->IsPriorityServer()) fc->MarkHasRemoteCopy(entry);
    SchedulePeersStat("UpdatePeerFileInfo");
}
