/*
 * Holds wanted files in a bounded queue and, on a scheduled task, sorts them into held by a
 * better-ranked peer, missing on all of those peers, or not yet known. AddFile fills the queue and
 * ScheduleProcessing arms the task, whose body ProcessFilesQueueToCheckPriorityPeers empties the
 * queue, reports to the listener and puts undecided files back for another timed run. The entries
 * are plain pointers that the queue does not own. CancelProcessing drops the task but not the
 * queue, and a running pass notices this by comparing task pointers.
 */
#include "core/peers/PriorityFilesFinder.h"

#include <algorithm>
#include <cstdarg>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kFinderLogMask = 0x20008000;
constexpr uint32_t kFinderErrorMask = 0x80008000;

}  // namespace

PriorityFilesFinder::PriorityFilesFinder(SyncPeer& owner, PriorityFilesFinderListener* listener, size_t capacity,
                                         int32_t intervalSeconds)
    : owner_(owner),
      listener_(listener),
      interval_(intervalSeconds),
      capacity_(capacity),
      ownerText_(owner.GetPeerID().ToBase32()) {
    Log(kFinderLogMask, "files queue capacity = %d; queue processing interval (secs) = %d", int(capacity_),
        int(interval_));
}

PriorityFilesFinder::~PriorityFilesFinder() = default;

bool PriorityFilesFinder::AddFile(SyncFileEntry* entry) {
    // Files already handed to a running pass still count here, because the pass removes them only
    // at its end.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(entry);
    return true;
}

void PriorityFilesFinder::ScheduleProcessing() { Schedule("schedule find files on priority peers"); }

void PriorityFilesFinder::CancelProcessing() { processingTask_.reset(); }

void PriorityFilesFinder::Schedule(const char* reason) {
    // The task is built once and reused until CancelProcessing drops it. The next call then makes
    // a new object, so a pass that saved the old pointer can tell that its own task is no longer
    // current.
    if (processingTask_ == nullptr) {
        processingTask_ = std::make_shared<ScheduledTask>(
            interval_,
            new ScheduledTaskCallback<PriorityFilesFinder,
                                      &PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers>(this),
            "PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers");
    }
    processingTask_->Schedule(reason);
}

bool PriorityFilesFinder::IsQueueFull(float factor) const {
    // With capacity 10 and factor 0.8 the answer turns true at 8 files. A factor of 0, 1.5 or NaN
    // fails this test and falls through to the plain capacity check.
    if (factor > 0.0f && factor <= 1.0f) return float(queue_.size()) >= float(capacity_) * factor;
    Log(kFinderErrorMask, "invalid value of queue full factor: %f", double(factor));
    return queue_.size() >= capacity_;
}

bool PriorityFilesFinder::IsFileBeingDownloadedFromPriorityPeer(SyncFileEntry* entry,
                                                                const std::vector<std::shared_ptr<SyncPeer>>& peers) {
    BaseTransfer* transfer = owner_.GetTransfer();
    if (transfer == nullptr || peers.empty()) return false;
    // A folder of this type has no rank test: one downloading peer among all those given is
    // enough, and the listener is not told.
    if (transfer->GetClusterType() == FolderCluster::kTypeGws) {
        return std::any_of(peers.begin(), peers.end(),
                           [entry](const std::shared_ptr<SyncPeer>& peer) { return peer->IsDownloading(entry); });
    }
    if (!transfer->HasPeerPriorityPolicy()) return false;
    // Only the peers that share the top rank count.
    const int32_t topRank = transfer->GetPeerPriorityRank(*peers.front());
    // The loop relies on peers being ordered by rank, best first: with ranks 1, 1, 2 it looks at
    // the first two and stops at the third, even if that one is downloading the entry.
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        if (transfer->GetPeerPriorityRank(*peer) != topRank) break;
        if (!peer->IsDownloading(entry)) continue;
        if (listener_ != nullptr) listener_->OnFileDownloadingOnPriorityPeer(entry, peer->GetPeerID());
        return true;
    }
    return false;
}

void PriorityFilesFinder::SetListener(PriorityFilesFinderListener* listener) {
    if (listener == nullptr) Log(kFinderErrorMask, "listener is null. file downloading may not work");
    listener_ = listener;
}

bool PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers() {
    // With no files, no transfer or no priority peers the run ends early: the queue stays as it
    // is, no new run is planned and OnFilesQueueProcessed is not called.
    if (queue_.empty()) return true;
    BaseTransfer* transfer = owner_.GetTransfer();
    if (transfer == nullptr) return true;
    const std::vector<std::shared_ptr<SyncPeer>> peers = transfer->GetPeersAbove(owner_);
    if (peers.empty()) return true;
    // The listener may stop the owner's tasks or drop the owner from its
    // folder; both this run's task and the owner live until the run ends.
    const std::shared_ptr<ScheduledTask> task = processingTask_;
    const std::shared_ptr<SyncPeer> owner = owner_.weak_from_this().lock();
    Log(kFinderLogMask, "start checking %z files on %z priority peers", queue_.size(), peers.size());

    // Calls out may queue more files; they wait behind this batch.
    const std::vector<SyncFileEntry*> batch(queue_.begin(), queue_.end());
    std::vector<SyncFileEntry*> kept;
    for (SyncFileEntry* entry : batch) {
        if (entry->ExistsOnDisk(true)) continue;
        const SyncPeer* holder = nullptr;
        // Every priority peer that keeps a partial record knows the entry;
        // a full record always knows.
        bool allKnow = true;
        // A holder ends the search at once, while an unknowing peer does not, since a later peer
        // may still hold the file. With peer 1 undecided and peer 2 holding, the file is reported
        // found; with no holder it goes to kept.
        for (const std::shared_ptr<SyncPeer>& peer : peers) {
            const FilesAvailability* availability = peer->GetAvailability();
            if (availability != nullptr && availability->GetPiecesToDownload(*entry, true, false) != 0) {
                holder = peer.get();
                break;
            }
            const PartialFilesAvailability* partial = peer->GetPartialAvailability();
            if (partial != nullptr && !partial->HasInfoOrCovered(*entry)) allKnow = false;
        }
        if (holder != nullptr) {
            const PeerID id = holder->GetPeerID();
            const std::unique_ptr<StringSerializable> path = entry->GetPathFmt();
            Log(kFinderLogMask, "file %O found on priority peer %s(%s)", path.get(), id.ToBase32().c_str(),
                id.ToString().c_str());
            if (listener_ != nullptr) listener_->OnFileFoundOnPriorityPeer(entry, id);
        } else if (allKnow) {
            const std::unique_ptr<StringSerializable> path = entry->GetPathFmt();
            Log(kFinderLogMask, "file %O is missing on all priority peers", path.get());
            if (listener_ != nullptr) listener_->OnFileMissingOnPriorityPeers(entry, peers);
        } else {
            kept.push_back(entry);
        }
    }
    // The batch is removed only now, from the front; files added by listener calls sit behind it
    // and stay. The min keeps the range valid if the queue has shrunk meanwhile.
    queue_.erase(queue_.begin(), queue_.begin() + std::min(batch.size(), queue_.size()));

    if (!kept.empty()) {
        Log(kFinderLogMask, "returning %z files back to find files queue", kept.size());
        for (SyncFileEntry* entry : kept) {
            if (capacity_ == 0) break;
            if (queue_.size() >= capacity_) queue_.pop_front();
            queue_.push_back(entry);
        }
        // Not when the owner cancelled the processing meanwhile.
        if (task == nullptr || task == processingTask_)
            Schedule(
                "PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers - waiting for file availability to be "
                "resolved");
    }
    if (listener_ != nullptr) listener_->OnFilesQueueProcessed();
    return true;
}

void PriorityFilesFinder::Log(uint32_t mask, const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    const std::string text = StrFormatV(format, ap);
    va_end(ap);
    LogPrintMasked(mask, "PriorityFilesFinder[%s]: %s", ownerText_.c_str(), text.c_str());
}
