/*
 * Restores files missing from a folder out of its archive. ScanTree walks the entry tree as a
 * coroutine and offers entries to TryRestore, which queues those the archive holds and runs
 * ProcessQueue to load their torrents. When downloads cannot start or too many torrents exist,
 * processTask_ is scheduled to run the queue again; a walk that paused on a full queue is resumed
 * as it drains. Entries no longer in the archive go to the connected peers by a posted task. A
 * queued entry may be freed while it waits, so it is resolved by path before it is read.
 */
#include "core/peers/ArchiveTorrentsQueue.h"

#include <algorithm>
#include <utility>

#include "torrent/CoreTorrentRegistry.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "util/path/PathVector.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"

namespace {

// Whether the folder's archive holds an available copy of the entry.
bool ArchiveHolds(const SyncFilesController& files, const SyncFileEntry& entry) {
    SyncTrashFolder* archive = files.GetTrashFolder();
    return archive != nullptr && archive->HasArchivedCopy(entry);
}

// An entry without a hash is found in the archive under its owner record,
// which must be set and name this agent.
bool OwnerRecordIsOurs(const SyncFileEntry& entry, const ShareContext* ctx) {
    // A hash is enough to find the copy, so the owner record matters only without one.
    if (!entry.HasNoHash()) return true;
    if (ctx == nullptr) return false;
    const auto [agent, otime] = entry.GetRenameInfo();
    // Agent 0 with time 0 means unset and is refused even if ownShortKey were 0 too. A record with
    // only one of them zero counts as set, and then the agent must match.
    return (agent != 0 || otime != 0) && agent == ctx->ownShortKey;
}

size_t TorrentCount() {
    // Without a registry the count is 0, so the torrent limit never holds the queue back.
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    return torrents != nullptr ? torrents->GetTorrentCount() : 0;
}

// The entry is still where it was found: the walk's place is intact.
bool StillAt(const SyncFileEntry* root, const SyncFileEntry* entry, const std::string& path, char delimiter) {
    // Compares addresses only. The entry pointer may be stale here and must not be dereferenced.
    return root->FindByPath(path, delimiter) == entry;
}

}  // namespace

// The entry must be live here. Its path and delimiter are copied now because later they are needed
// to find out whether the entry may be read at all.
ArchiveTorrentsQueue::Queued::Queued(SyncFileEntry* entry) : weak(entry) {
    const PathVectorT<std::string> components = entry->GetPathVector();
    path = components.GetPath();
    delimiter = components.GetDelimiter();
}

// Gives null for an entry that was freed, or that was moved or renamed, as it is then no longer
// found at the stored path.
SyncFileEntry* ArchiveTorrentsQueue::Queued::Resolve(const SyncFileEntry* root) const {
    if (root == nullptr || weak.IsNull()) return nullptr;
    // Found at the same address: the live entry, which the weak reference
    // may read.
    if (!(weak == root->FindByPath(path, delimiter))) return nullptr;
    return weak.Get();
}

ArchiveTorrentsQueue::ArchiveTorrentsQueue(BaseTransfer& transfer)
    : processTask_(std::make_shared<ScheduledTask>(
          1, new ScheduledTaskCallback<ArchiveTorrentsQueue, &ArchiveTorrentsQueue::ProcessQueue>(this),
          "ArchiveTorrentsQueue::ProcessQueue")),
      transfer_(transfer) {
    queue_.max_load_factor(1.0f);
    FindFilesToRestore();
}

ArchiveTorrentsQueue::~ArchiveTorrentsQueue() = default;

int ArchiveTorrentsQueue::GetIntSetting(uint64_t id, int fallback) const {
    const std::shared_ptr<TransferSettings> settings = transfer_.GetSettings();
    return settings != nullptr ? settings->Get<int>(id) : fallback;
}

// A zero or negative setting gives 0, not a huge unsigned number; TryRestore then finds the queue
// full for every entry.
size_t ArchiveTorrentsQueue::GetQueueCapacity() const {
    const int size = GetIntSetting(tsid::archive_queue_size, kDefaultQueueSize);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

void ArchiveTorrentsQueue::FindFilesToRestore() {
    // Replaces and destroys any earlier task. The interval is passed as a function, not a number,
    // so the setting can be read as it stands at the time of the call.
    findTask_ = std::make_unique<FindTask>(
        [this] { return GetIntSetting(tsid::tree_scan_task_interval, kDefaultTreeScanInterval); },
        [this](CoUtil::Scheduler& scheduler) { return ScanTree(scheduler); },
        "ArchiveTorrentsQueue::FindFilesToRestore");
}

void ArchiveTorrentsQueue::OnFilesControllerLoaded() {
    FindFilesToRestore();
    findTask_->Schedule("OnFilesControllerLoaded");
}

void ArchiveTorrentsQueue::ForceTreeScan() {
    if (findTask_ != nullptr) findTask_->Schedule("ArchiveTorrentsQueue::ForceTreeScan");
}

// findTask_ stays null until the files controller is loaded again, which is why its other users
// test it first.
void ArchiveTorrentsQueue::Clear() {
    queue_.clear();
    findTask_.reset();
}

bool ArchiveTorrentsQueue::IsQueued(const SyncFileEntry* entry) const {
    // The cast only fits the key type. The pointer is compared, not read, and a hit alone proves
    // little because a freed address can be used again; Resolve confirms it.
    const auto it = queue_.find(const_cast<SyncFileEntry*>(entry));
    if (it == queue_.end()) return false;
    const std::shared_ptr<SyncFilesController> files = transfer_.GetFilesController();
    return files != nullptr && it->second.Resolve(files->GetRootEntry()) != nullptr;
}

bool ArchiveTorrentsQueue::IsScanSuspended() const { return findTask_ != nullptr && findTask_->IsSuspended(); }

bool ArchiveTorrentsQueue::Qualifies(const SyncFileEntry& entry, const ShareContext* ctx) const {
    return entry.GetType() == FT_FILE && OwnerRecordIsOurs(entry, ctx) && transfer_.ShouldRequestEntry(entry);
}

// True means the archive has or had a copy for this entry, not that a torrent was loaded: a full
// queue and a failed load also give true. False tells the caller that the archive will not supply
// it.
bool ArchiveTorrentsQueue::TryRestore(SyncFileEntry* entry) {
    if (entry == nullptr) return false;
    const std::shared_ptr<SyncFilesController> files = transfer_.GetFilesController();
    if (!Qualifies(*entry, files != nullptr ? files->GetShareContext().get() : nullptr)) return false;
    if (const auto it = queue_.find(entry); it != queue_.end()) {
        // The caller's entry is live, so its own address may be read.
        if (it->second.weak.IsValid()) return true;
        // Another entry now, or this one changed: it is looked at afresh.
        queue_.erase(it);
    }
    if (files == nullptr || !ArchiveHolds(*files, *entry)) return false;
    if (IsLogMaskEnabled(LOG_GENERAL)) {
        LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: will try to restore file from archive %O",
                       &transfer_.GetLogIdentity(), entry->GetPathFmt().get());
    }
    // The entry is not stored when the queue is full. The scheduled tree walk can come upon it
    // again later.
    if (queue_.size() >= GetQueueCapacity()) {
        if (findTask_ != nullptr) findTask_->Schedule("TryRestore - queue is full");
        return true;
    }
    // ProcessQueue may take the entry out again before it returns, so it need not be queued when
    // this method ends.
    queue_.emplace(entry, Queued(entry));
    ProcessQueue();
    return true;
}

// Returns false only when the transfer cannot load torrents now. The other early exits return true
// and schedule nothing.
bool ArchiveTorrentsQueue::ProcessQueue() {
    if (queue_.empty() || !transfer_.CanProcessFiles()) return true;
    if (!transfer_.CanLoadTorrents(kArchiveLoadPriority)) {
        processTask_->Schedule("ArchiveTorrentsQueue::ProcessQueue - transfer can't start new downloads");
        return false;
    }
    const std::shared_ptr<SyncFilesController> files = transfer_.GetFilesController();
    if (files == nullptr) return true;
    const ByteVector& tag = transfer_.GetLogIdentity();
    // A negative setting is raised to 0 before the cast, which would otherwise turn it into a
    // practically unlimited number.
    const size_t maxTorrents =
        static_cast<size_t>(std::max(0, GetIntSetting(tsid::archive_max_torrents, kDefaultMaxTorrents)));
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    const bool logging = IsLogMaskEnabled(LOG_GENERAL);
    const SyncFileEntry* root = files->GetRootEntry();
    std::vector<Queued> notInArchive;

    // Always the first entry left: a callback below may change the set.
    while (!queue_.empty()) {
        // Tested before each entry, since every load can add a torrent. The comparison is strict:
        // with a limit of 10, a load still starts at 10 torrents and the loop stops at 11. It
        // breaks instead of returning so that entries collected in notInArchive are still handed
        // on.
        if (TorrentCount() > maxTorrents) {
            processTask_->Schedule("ArchiveTorrentsQueue::ProcessQueue - max archive torrents");
            break;
        }
        const auto first = queue_.begin();
        // Moved out and erased before anything else is called, so no iterator is held across a
        // callback. Each continue below therefore drops the entry for good, unless something
        // queues it again.
        Queued queued = std::move(first->second);
        queue_.erase(first);
        SyncFileEntry* entry = queued.Resolve(root);
        if (entry == nullptr) continue;  // left the tree or changed since it was queued
        // The path text only when the lines are written.
        const std::unique_ptr<StringSerializable> path = logging ? entry->GetPathFmt() : nullptr;

        if (transfer_.IsPathUsedByAnotherTorrent(*entry)) {
            // The other torrent (the old version's upload, or its download a
            // peer refused) leaves within seconds: the restore waits for it,
            // not for the error reset. Skipped as a download's, the entry has
            // nobody left to ask for it.
            const int64_t retry = transfer_.RetryDownloadSoon(entry);
            // Zero means no retry was arranged, so no line is written; the entry leaves the queue
            // either way.
            if (retry != 0) {
                LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: path of %O is used by another torrent, again in %d s", &tag,
                               path.get(), static_cast<int>(retry));
            }
            continue;
        }
        if (torrents != nullptr && torrents->HasTorrentsWithPath(entry->GetFullPath())) {
            LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: Skip file %O, regular torrent found", &tag, path.get());
            continue;
        }
        // TryRestore asked this too, but the entry may have waited in the queue since, and the
        // answer can have changed. The same holds for the archive test below.
        if (!transfer_.ShouldRequestEntry(*entry)) {
            LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: Skip file %O, can't start download", &tag, path.get());
            continue;
        }
        if (!ArchiveHolds(*files, *entry)) {
            LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: Skip file %O, not found in trash", &tag, path.get());
            notInArchive.push_back(std::move(queued));
            continue;
        }

        // Hash and time are taken before the load, so the lines written before and after it name
        // the same values whatever the load does to the entry.
        const ByteVector hash = entry->GetHash();
        const StringSerializable* hashText = &hash;
        const uint64_t otime = entry->GetRenameInfo().second;
        const bool hashed = !entry->HasNoHash();
        if (hashed) {
            LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: Found file %O with hash %O in trash, will try to load torrent",
                           &tag, path.get(), hashText);
        } else {
            LogPrintMasked(LOG_GENERAL, "ARCHIVE[%R]: Found file %O with ot %Lu in trash, will try to load torrent",
                           &tag, path.get(), otime);
        }
        // Loaded or not, the entry stays out of the queue.
        if (files->LoadArchiveTorrent(*entry, kArchiveLoadPriority)) {
            if (hashed) {
                LogPrintMasked(LOG_GENERAL,
                               "ARCHIVE[%R]: Loaded torrent for file %O with hash %O, file will be moved from trash",
                               &tag, path.get(), hashText);
            } else {
                LogPrintMasked(LOG_GENERAL,
                               "ARCHIVE[%R]: Loaded torrent for file %O with ot %Lu, file will be moved from trash",
                               &tag, path.get(), otime);
            }
        } else if (hashed) {
            LogPrintMasked(LOG_GENERAL,
                           "ARCHIVE[%R]: Failed to init torrent for file %O with hash %O to restore from trash, "
                           "skipping",
                           &tag, path.get(), hashText);
        } else {
            LogPrintMasked(LOG_GENERAL,
                           "ARCHIVE[%R]: Failed to init torrent for file %O with ot %Lu to restore from trash, "
                           "skipping",
                           &tag, path.get(), otime);
        }
    }

    if (!notInArchive.empty()) {
        // The task carries the key and the queued places, not this object: the queue and its
        // transfer may be gone when it runs.
        const uint64_t key = transfer_.GetKey();
        SyncMessageThread::Get().PostTask(
            [key, entries = std::move(notInArchive)] { HandBackToPeers(key, entries); });
    }
    // The scan pauses above the watermark and resumes below it, and at the mark itself nothing
    // happens: with a mark of 10 it pauses at 11 and resumes at 9. The gap keeps it from switching
    // at every entry. IsScanSuspended is true only when findTask_ is set.
    if (queue_.size() < GetLowWatermark() && IsScanSuspended()) findTask_->Resume();
    return true;
}

void ArchiveTorrentsQueue::HandBackToPeers(uint64_t transferKey, const std::vector<Queued>& entries) {
    CoreServices* core = CoreServices::Get();
    if (core == nullptr) return;
    // Only a transfer that still exists is asked: its entries live as long
    // as it does.
    BaseTransfer* transfer = core->GetTransferById(transferKey);
    if (transfer == nullptr) return;
    const std::shared_ptr<SyncFilesController> files = transfer->GetFilesController();
    const ShareContext* ctx = files != nullptr ? files->GetShareContext().get() : nullptr;
    if (ctx == nullptr) return;
    // A non-null ctx can only have come through files, so files is set here.
    const SyncFileEntry* root = files->GetRootEntry();
    const std::vector<std::shared_ptr<SyncPeer>> peers = transfer->GetPeers();
    for (const Queued& queued : entries) {
        SyncFileEntry* entry = queued.Resolve(root);
        // Time has passed since the entry was posted, so it is resolved again and skipped when it
        // is no longer wanted or a request is already under way.
        if (entry == nullptr || !entry->ShouldDownload(*ctx) || transfer->IsRequestPending(*entry)) continue;
        // Each connected peer queues it and processes its queue at once.
        for (const std::shared_ptr<SyncPeer>& peer : peers) {
            if (peer != nullptr && peer->IsOnline()) peer->OnFileWantsDownload(entry, true);
        }
    }
}

CoTask::LazyTask ArchiveTorrentsQueue::ScanTree(CoUtil::Scheduler& scheduler) {
    // This shared pointer lives in the coroutine's frame and keeps the controller alive across
    // pauses, while root is only a raw pointer taken from it.
    const std::shared_ptr<SyncFilesController> files = transfer_.GetFilesController();
    SyncFileEntry* root = files != nullptr ? files->GetRootEntry() : nullptr;
    if (root == nullptr) co_return;
    const ShareContext* ctx = files->GetShareContext().get();
    for (SyncFileEntry::d_iterator it(root, SyncFileEntry::IteratorFilter::GetDefault()); it != SyncFileEntry::d_end();
         ++it) {
        SyncFileEntry* entry = *it;
        if (!entry->ExistsOnDisk(true) && OwnerRecordIsOurs(*entry, ctx)) {
            // Resumed by ProcessQueue once the queue is under the low watermark.
            if (queue_.size() > GetLowWatermark()) {
                // The path is copied while the entry is known to be live. After the pause the
                // entry may be gone, so its address is only compared until StillAt has confirmed
                // it.
                const Queued place(entry);
                co_await CoTask::WaitForResume{};
                if (!StillAt(root, entry, place.path, place.delimiter)) co_return;
            }
            // Asked after the possible pause above, during which the entry's state may have
            // changed.
            if (transfer_.ShouldRequestEntry(*entry)) TryRestore(entry);
        }
        CoUtil::Scheduler::YieldAwaiter yield = scheduler.Yield();
        // A ready yield needs no pause, and the walk goes on without the cost of copying the path.
        if (!yield.ready) {
            // The iterator stands on the entry across the pause: a walk whose
            // place was freed meanwhile ends, and the next one starts afresh.
            const Queued place(entry);
            co_await yield;
            if (!StillAt(root, entry, place.path, place.delimiter)) co_return;
        }
    }
}
