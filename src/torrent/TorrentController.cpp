/*
 * Keeps the set of loaded torrents together with figures derived from it: a path index, counts per
 * share, seeding and archive counts, and the highest priority. StartTorrent binds and loads a
 * torrent before AddTorrent enters it everywhere, and RemoveTorrent undoes those entries before
 * the object is deleted. Destruction comes from the tick in CheckTorrents, from OnTorrentReleased
 * between ticks, or from the destructor. Code that changes one of these containers must keep the
 * derived figures in step.
 */
#include "torrent/TorrentController.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "torrent/ArchiveTorrent.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrentV3.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "util/print/LogPrint.h"

namespace torrent_controller {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("torrent/TorrentController");

}  // namespace torrent_controller

TorrentController::TorrentController(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {}

TorrentController::~TorrentController() {
    // Only the installed controller withdraws itself, so destroying a second one leaves the
    // installed registry in place.
    if (Installed() == this) SetCore(nullptr);
    // A torrent something still holds is left alone: its holder would
    // release freed memory.
    for (BaseTorrentFile* torrent : Snapshot()) {
        if (torrent->GetRefCount() != 0) continue;
        torrents_.erase(torrent);
        delete torrent;
    }
}

namespace {

// Process-wide totals rather than members, so they can be counted without a controller. Relaxed
// order is enough because no other data is published through them; a reader may see the two at
// slightly different moments.
std::atomic<uint64_t> gPayloadSentTotal{0};
std::atomic<uint64_t> gPayloadReceivedTotal{0};

}  // namespace

void TorrentController::AddPayloadTraffic(uint64_t sent, uint64_t received) {
    if (sent != 0) gPayloadSentTotal.fetch_add(sent, std::memory_order_relaxed);
    if (received != 0) gPayloadReceivedTotal.fetch_add(received, std::memory_order_relaxed);
}

std::pair<uint64_t, uint64_t> TorrentController::GetPayloadTraffic() {
    return {gPayloadSentTotal.load(std::memory_order_relaxed), gPayloadReceivedTotal.load(std::memory_order_relaxed)};
}

// The cast gives null both when nothing is installed and when the installed registry is of another
// type.
TorrentController* TorrentController::Core() { return dynamic_cast<TorrentController*>(CoreTorrentRegistry::Core()); }

// The length is passed along, so ids containing zero bytes keep their full value as keys.
std::string TorrentController::ShareKey(const ByteVector& shareId) {
    return std::string(reinterpret_cast<const char*>(shareId.data()), shareId.size());
}

std::vector<BaseTorrentFile*> TorrentController::Snapshot() const {
    return std::vector<BaseTorrentFile*>(torrents_.begin(), torrents_.end());
}

void TorrentController::AddTorrent(BaseTorrentFile* torrent) {
    // The entry's full path as the torrent took it when it was bound.
    torrent->SetControllerKey(torrent->GetPath());
    // Indexed under the key stored on the torrent, which RemoveTorrent uses again to find this
    // entry. Several torrents may share one path, hence the multimap.
    byPath_.emplace(torrent->GetControllerKey(), torrent);
    torrents_.insert(torrent);
    if (maxPriority_ < torrent->GetPriority()) {
        LogPrintMasked(LOG_FILES, "TC: change prio from %d to %d (tf load)", maxPriority_, torrent->GetPriority());
        maxPriority_ = torrent->GetPriority();
    }
    // RemoveTorrent takes these counts back by asking the torrent the same questions, so the
    // answers must not change while it is registered.
    if (torrent->ExistedOnDisk()) ++seedingCount_;
    if (torrent->GetType() == BaseTorrentFile::kArchiveTorrent) ++archiveCount_;
    ++shareCounts_[ShareKey(torrent->GetShareId())];
}

// Works whether or not the torrent is still in torrents_: the scan for a new maximum skips it by
// pointer. The torrent must still be alive, since its key, type, share and priority are read here.
void TorrentController::RemoveTorrent(BaseTorrentFile* torrent) {
    auto [first, last] = byPath_.equal_range(torrent->GetControllerKey());
    for (auto it = first; it != last; ++it) {
        if (it->second == torrent) {
            byPath_.erase(it);
            break;
        }
    }
    if (torrent->ExistedOnDisk()) --seedingCount_;
    if (torrent->GetType() == BaseTorrentFile::kArchiveTorrent) --archiveCount_;
    // A count that drops to 0 stays in the map, which is why HasTorrentsOfShare tests the value
    // and not just the presence of the key.
    if (auto it = shareCounts_.find(ShareKey(torrent->GetShareId())); it != shareCounts_.end()) --it->second;

    const int32_t priority = torrent->GetPriority();
    if (priority > maxPriority_) AssertFailed(torrent_controller::kAssertSource, __LINE__, kAssertCode);
    // Only losing a torrent at the top can lower the maximum. With priorities 5, 3 and 3, removing
    // a 3 ends here, while removing the 5 scans the others and leaves 3.
    if (priority != maxPriority_) return;
    int32_t highest = BaseTorrentFile::kNoPriority;
    for (const BaseTorrentFile* other : torrents_) {
        if (other == torrent) continue;
        // Another torrent at the top keeps it.
        if (other->GetPriority() == priority) return;
        highest = std::max(highest, other->GetPriority());
    }
    LogPrintMasked(LOG_FILES, "TC: change prio from %d to %d (tf unload)", maxPriority_, highest);
    maxPriority_ = highest;
}

// RemoveTorrent reads the torrent, so the delete has to come last.
void TorrentController::Destroy(BaseTorrentFile* torrent) {
    RemoveTorrent(torrent);
    torrents_.erase(torrent);
    delete torrent;
}

void TorrentController::OnTorrentReleased(BaseTorrentFile* torrent) {
    // While a tick runs it holds an iterator into torrents_, and erasing here could invalidate it.
    // The set test leaves out torrents that are not registered, such as one still in Load; the
    // pointer itself must be valid, as it is asked first.
    if (ticking_ || !torrent->IsReadyToDelete() || torrents_.count(torrent) == 0) return;
    Destroy(torrent);
}

BaseTorrentFile* TorrentController::FindTorrentForFile(const SyncFileEntry* entry) const {
    if (entry == nullptr) return nullptr;
    // Looked up by the entry's present path, while the index holds the path taken at registration.
    auto [first, last] = byPath_.equal_range(entry->GetFullPath());
    for (auto it = first; it != last; ++it)
        if (it->second->GetEntryRef() == entry) return it->second;
    return nullptr;
}

std::vector<Torrent*> TorrentController::FindTorrentsByPath(const std::string& fullPath) const {
    std::vector<Torrent*> out;
    auto [first, last] = byPath_.equal_range(fullPath);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

std::vector<Torrent*> TorrentController::GetLoadedTorrents() const {
    return std::vector<Torrent*>(torrents_.begin(), torrents_.end());
}

bool TorrentController::HasTorrentsOfShare(const ByteVector& shareId) const {
    auto it = shareCounts_.find(ShareKey(shareId));
    return it != shareCounts_.end() && it->second != 0;
}

uint64_t TorrentController::GetPendingDownloadSize(uint64_t deviceId) const {
    auto it = pendingBytes_.find(deviceId);
    // 0 also stands for a device on which the last tick found no torrent, and for the time before
    // the first tick.
    return it != pendingBytes_.end() ? it->second : 0;
}

void TorrentController::SetSharePriority(const ByteVector& shareId, int32_t priority) {
    LogPrintMasked(LOG_FILES, "TC: change prio for share %B to %d", &shareId, priority);
    // Recomputed over all torrents, so the maximum can fall as well as rise. Raising one share
    // from 1 to 4 makes the next tick remove downloading torrents of shares still below 4.
    int32_t highest = BaseTorrentFile::kNoPriority;
    for (BaseTorrentFile* torrent : torrents_) {
        if (torrent->GetShareId() == shareId) torrent->SetPriority(priority);
        highest = std::max(highest, torrent->GetPriority());
    }
    if (highest == maxPriority_) return;
    LogPrintMasked(LOG_FILES, "TC: change prio from %d to %d (force change)", maxPriority_, highest);
    maxPriority_ = highest;
}

void TorrentController::RemoveTorrentsWithHash(const ByteVector& shareId, const char* reason) {
    for (BaseTorrentFile* torrent : Snapshot())
        if (torrent->GetShareId() == shareId) torrent->Remove(reason);
}

bool TorrentController::RemoveTorrentsAtPath(const std::string& path, const char* reason) {
    // The result is a copy, so the walk does not depend on the path index while Remove runs. The
    // return value says that torrents were found, not that they are gone.
    std::vector<Torrent*> found = FindTorrentsByPath(path);
    for (Torrent* torrent : found) torrent->Remove(reason);
    return !found.empty();
}

bool TorrentController::AbandonTorrentsWithPath(const std::string& fullPath, const char* reason) {
    std::vector<Torrent*> found = FindTorrentsByPath(fullPath);
    for (Torrent* torrent : found) torrent->Abandon(reason);
    return !found.empty();
}

void TorrentController::UnloadAll() {
    for (BaseTorrentFile* torrent : Snapshot()) torrent->Remove("unload all");
}

void TorrentController::CheckTorrents() {
    // Rebuilt from nothing at each tick; adding to the old sums would count the same torrents
    // again.
    pendingBytes_.clear();
    ticking_ = true;
    for (auto it = torrents_.begin(); it != torrents_.end();) {
        BaseTorrentFile* torrent = *it;
        torrent->OnTimer();
        torrent->PrintStatus();
        // Both branches only request removal. The priority rule applies to torrents in DOWNLOAD
        // alone, so one that is seeding stays whatever its priority.
        if (torrent->CanUnload()) {
            torrent->Remove("unloadable");
        } else if (torrent->GetPriority() < maxPriority_ && torrent->GetState() == BaseTorrentFile::DOWNLOAD) {
            LogPrintMasked(LOG_FILES, "TC: Force unloading unprioritized torrent %s", torrent->GetPath().c_str());
            torrent->Remove("priority");
        }
        // A removed torrent that is still referenced lands here too: it stays registered, counts
        // towards its device's bytes and is looked at again at the next tick.
        if (!torrent->IsReadyToDelete()) {
            pendingBytes_[torrent->GetDeviceId()] += torrent->GetBytesToDownload();
            ++it;
            continue;
        }
        RemoveTorrent(torrent);
        // The erase supplies the next iterator, and the delete follows once no container refers to
        // the torrent.
        it = torrents_.erase(it);
        delete torrent;
    }
    ticking_ = false;
}

Torrent* TorrentController::CreateTorrent(TorrentFolder& fc, SyncFileEntry& entry, int32_t kind,
                                          bool hashExpected) {
    if (kind == BaseTorrentFile::kArchiveTorrent)
        return StartTorrent(std::make_unique<ArchiveTorrent>(fc.GetSettings()), fc, entry, hashExpected);
    if (kind == BaseTorrentFile::kDirectTorrent)
        return StartTorrent(std::make_unique<DirectTorrent>(fc.GetSettings()), fc, entry, hashExpected);
    if (kind == BaseTorrentFile::kDirectTorrentV2)
        return StartTorrent(std::make_unique<DirectTorrent_v2>(fc.GetSettings()), fc, entry, hashExpected);
    if (kind == BaseTorrentFile::kDirectTorrentV3)
        return StartTorrent(std::make_unique<DirectTorrent_v3>(fc.GetSettings()), fc, entry, hashExpected);
    // An unknown kind yields null with nothing built or registered.
    if (kind != BaseTorrentFile::kTorrentFile) return nullptr;
    return StartTorrent(std::make_unique<TorrentFile>(fc.GetSettings()), fc, entry, hashExpected);
}

BaseTorrentFile* TorrentController::StartTorrent(std::unique_ptr<BaseTorrentFile> torrent, TorrentFolder& fc,
                                                 SyncFileEntry& entry, bool hashRequired) {
    // From here until AddTorrent the torrent is held by this bare pointer alone.
    BaseTorrentFile* t = torrent.release();
    if (t->GetType() != BaseTorrentFile::kArchiveTorrent) t->SetHashRequired(hashRequired);
    // The folder's transfer counts the payload when its listener does.
    t->Init(&entry, fc.GetSharedFolder(), dynamic_cast<TrafficStatListener*>(fc.GetListener()));
    t->Load();
    // Registered last because AddTorrent reads the path, share id and priority that the torrent
    // has once it is bound and loaded.
    AddTorrent(t);
    return t;
}
