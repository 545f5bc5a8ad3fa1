// When a peer's partial availability is brought up to date: the entries
// announced to it (notify) and asked about (resolve), one request at a time
// over a fresh message connection, the answers applied, and the expiry that
// makes stale knowledge be asked for again.
#include <algorithm>
#include <memory>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoTask.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/EntryTreeCursor.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace sync_peer_availability {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("core/SyncPeerAvailability");
constexpr int kLineNotInTree = 1;

// The tree walks wait while their queue is more than a fifth full.
bool AboveFifth(const PeerEntryQueue& queue) { return queue.Size() * 5 > queue.capacity; }
// Both tests are strict, so a queue holding exactly a fifth neither stops a walk nor wakes one.
// With a capacity of 100, a walk waits from 21 entries and is resumed at 19 or fewer.
bool BelowFifth(const PeerEntryQueue& queue) { return queue.Size() * 5 < queue.capacity; }

// Stops at an empty queue, so a count larger than what is left does no harm.
void PopFront(PeerEntryQueue& queue, uint64_t count) {
    for (; count != 0 && !queue.items.empty(); --count) queue.PopFront();
}

}  // namespace sync_peer_availability


// Sends at most one request, and a waiting notify goes before a resolve. False means work is left
// over: a request is still pending or the connection could not be started. True also covers having
// nothing to send.
bool SyncPeer::SendAvailabilityMergeRequest() {
    if (!IsOnline() || transfer_ == nullptr || !transfer_->HasDiscovery()) return true;
    // The slot is emptied in OnMessageConnectionClosed, which then calls this method again or
    // schedules the task, so entries queued meanwhile are not forgotten.
    if (pendingAvailabilityRequest_) {
        Log("AvailabilityMerge: has already pending request %p", pendingAvailabilityRequest_.get());
        return false;
    }
    if (partialAvailability_ == nullptr) return true;

    // A request that ended without its answer left its marks behind.
    notifyRequestPending_ = false;
    // OnPeerMessage tests the notify mark first. A stale one would make the answer to a resolve
    // request take entries off the notify queue.
    resolveRequestPending_ = false;
    auto message = std::make_shared<BencodedDict>();
    bool built = false;
    if (!notifyQueue_.IsEmpty()) {
        const auto begin = notifyQueue_.items.cbegin();
        auto position = begin;
        // The build moves position past the entries it looked at, and the distance is the number
        // to remove later. The entries stay queued until the answer comes, so a request that fails
        // is built from them again.
        if (partialAvailability_->BuildNotifyAvailability(*message, position, notifyQueue_.items.cend())) {
            notifyRequestItems_ = uint64_t(position - begin);
            notifyRequestPending_ = true;
            Log("AvailabilityMerge: going to send notify request with %z items", notifyRequestItems_);
            built = true;
        } else {
            // Entries no tree can name would otherwise wait there for ever.
            sync_peer_availability::PopFront(notifyQueue_, uint64_t(position - begin));
        }
    }
    // Also reached when the notify queue had entries but gave no request, so a resolve can still
    // go out in the same call.
    if (!built && !resolveQueue_.IsEmpty()) {
        const auto front = resolveQueue_.items.front()->GetPathFmt();
        Log("AvailabilityMerge: going to resolve starting from %O", front.get());
        const auto begin = resolveQueue_.items.cbegin();
        auto position = begin;
        const bool made =
            partialAvailability_->BuildGetAvailability(*message, position, resolveQueue_.items.cend());
        // Counted before anything is popped, because removing entries invalidates the iterators
        // into the queue.
        const uint64_t looked = uint64_t(position - begin);
        if (made) {
            resolveRequestItems_ = looked;
            resolveRequestPending_ = true;
            Log("AvailabilityMerge: going to send resolve request with %z items", resolveRequestItems_);
            built = true;
        } else {
            Log("AvailabilityMerge: skipped  %z items", looked);
            // No answer will come for these entries, so they leave the queue here. The walks are
            // then woken here too, as they may be parked waiting for this room.
            sync_peer_availability::PopFront(resolveQueue_, looked);
            ResumeFindTasks();
        }
    }
    if (!built) {
        Log("AvailabilityMerge: nothing to request");
        return true;
    }

    std::shared_ptr<SyncPeer> self = weak_from_this().lock();
    // The callback shares ownership of the message, which therefore outlives this call if the
    // connection is set up later.
    auto connection = std::make_shared<PeerMessageConnection>(self, this, "outgoing availability sync");
    const bool started = connection->Connect(
        [message](PeerMessageConnection* connected) { connected->SendMessage(*message); });
    // Building has already put the availability into its requesting state, so that is undone along
    // with the marks. The queues are untouched and the next attempt starts from the same entries.
    if (!started) {
        Log("AvailabilityMerge: can't create outgoing req");
        partialAvailability_->ResetRequest();
        notifyRequestPending_ = false;
        resolveRequestPending_ = false;
        return false;
    }
    AddMessageConnection(connection);
    // From here until the connection closes, further calls return false at the pending check.
    pendingAvailabilityRequest_ = connection;
    Log("AvailabilityMerge: started new request %p", connection.get());
    return true;
}

// Takes the peer's own messages as well as answers to ours. False means that the message was not
// one for availability, and then neither the queues nor the marks have changed.
bool SyncPeer::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    if (partialAvailability_ == nullptr) return false;
    BencodedDict reply;
    const PartialFilesAvailability::MessageResult result = partialAvailability_->HandleMessage(message, reply);
    if (!result.handled) return false;
    // The connection may go with the peer's last hold on it below.
    std::shared_ptr<PeerMessageConnection> keep =
        connection != nullptr ? connection->weak_from_this().lock() : std::shared_ptr<PeerMessageConnection>();

    if (result.folderAction && transfer_ != nullptr) transfer_->OnLocalTreeChanged();

    // Idle while a mark is still set means that our own request has just been answered. Otherwise
    // the queued entries must stay, since they may have to be sent again.
    if (partialAvailability_->IsIdle()) {
        if (notifyRequestPending_) {
            Log("AvailabilityMerge: finished notify request %p, got update for %z files", connection,
                uint64_t(result.entries.size()));
            // Removes just the entries the request covered. New ones are added at the back: if 40
            // were sent and 5 came in since, those 5 remain for the next request.
            sync_peer_availability::PopFront(notifyQueue_, notifyRequestItems_);
            notifyRequestItems_ = 0;
            notifyRequestPending_ = false;
            if (sync_peer_availability::BelowFifth(notifyQueue_) && findFilesToNotifyTask_ && findFilesToNotifyTask_->IsSuspended())
                findFilesToNotifyTask_->Resume();
        } else if (resolveRequestPending_) {
            Log("AvailabilityMerge: finished resolve request %p, got update for %z files", connection,
                uint64_t(result.entries.size()));
            sync_peer_availability::PopFront(resolveQueue_, resolveRequestItems_);
            resolveRequestItems_ = 0;
            resolveRequestPending_ = false;
            ResumeFindTasks();
        }
    }

    bool offered = false;
    for (SyncFileEntry* entry : result.entries) {
        // OnFileWantsDownload reports an assertion for an entry that exists on disk, so those are
        // left out here.
        if (entry->ExistsOnDisk(true)) continue;
        OnFileWantsDownload(entry, false);
        offered = true;
    }
    // The offers above only fill the queue. It is processed once for the whole answer instead of
    // once for each file.
    if (offered) ProcessDownloadQueue();

    if (keep) {
        // The reply has to go out before the close. The marks must also be cleared by now:
        // OnMessageConnectionClosed reads a mark still set as a request that went unanswered.
        if (!reply.GetDictMap().empty()) keep->SendMessage(reply);
        // Closing releases the pending request and sends the next one.
        keep->Close();
    }
    return true;
}

void SyncPeer::NotifyAvailabilityChange(SyncFileEntry* entry) {
    if (!entry->IsInTree()) AssertFailed(sync_peer_availability::kAssertSource, sync_peer_availability::kLineNotInTree, kAssertCode);
    // An entry whose owner time is UINT64_MAX is not announced.
    if (entry->GetOwnerTime() == UINT64_MAX || partialAvailability_ == nullptr) return;
    // Nothing is queued while the tasks are stopped: the walk finds the
    // entry when they start.
    if (mergeAvailabilityTask_ == nullptr) return;
    // The entry is not remembered when the queue is full; the scheduled walk goes over the tree
    // again for it.
    if (notifyQueue_.IsFull()) {
        if (findFilesToNotifyTask_) findFilesToNotifyTask_->Schedule("NotifyAvailabilityChange");
        return;
    }
    notifyQueue_.items.push_back(entry);
    ScheduleAvailabilityMerge(false);
}

void SyncPeer::ScheduleAvailabilityMerge(bool /*copyReason*/) {
    // The task keeps its reason as a text of its own either way.
    if (mergeAvailabilityTask_) mergeAvailabilityTask_->Schedule("ScheduleAvailabilityMerge");
}

// Asks the peer about one entry even if no walk has reached it. What is already known or covered
// is not asked again directly: the expiry is scheduled, and once it has dropped the old knowledge
// the entry can be resolved anew.
void SyncPeer::ForceResolveAvailability(SyncFileEntry* entry) {
    if (partialAvailability_ == nullptr || mergeAvailabilityTask_ == nullptr) return;
    if (partialAvailability_->HasInfoOrCovered(*entry)) {
        if (expireAvailabilityTask_) expireAvailabilityTask_->Schedule("SyncPeer::ForceResolveAvailability");
        return;
    }
    if (resolveQueue_.IsFull()) {
        if (findFilesToResolveTask_)
            findFilesToResolveTask_->Schedule("SyncPeer::ForceResolveAvailability - queue full");
        return;
    }
    resolveQueue_.items.push_back(entry);
    ScheduleAvailabilityMerge(false);
}

bool SyncPeer::ExpireAvailability() {
    const bool walking = findFilesToDownloadTask_ != nullptr && findFilesToDownloadTask_->IsActive();
    // Knowledge is dropped only while nothing is downloading, queued or being walked. Otherwise
    // the expiry is put off by scheduling itself again, not through the return value, which is
    // true on every path.
    if (!activeDownloads_.empty() || !downloadQueue_.IsEmpty() || !resolveQueue_.IsEmpty() || walking) {
        Log("ExpireAvailability: skipped, dlset:%z dlqueue:%z resolvequeue:%z findfilestask:%d",
            uint64_t(activeDownloads_.size()), uint64_t(downloadQueue_.Size()), uint64_t(resolveQueue_.Size()),
            int(walking));
        if (expireAvailabilityTask_) expireAvailabilityTask_->Schedule("SyncPeer::ExpireAvailability - rescheduled");
        return true;
    }
    if (partialAvailability_ == nullptr) return true;
    // With the entries reset, the download walk offers the files again, and those no longer
    // covered go to the resolve queue.
    if (partialAvailability_->ExpireAvailability()) {
        Log("ExpireAvailability: reset nopieces entries");
        if (findFilesToDownloadTask_) findFilesToDownloadTask_->Schedule("ExpireAvailability - reset nopieces");
    } else {
        Log("ExpireAvailability: no entries to reset");
    }
    // Keeps the expiry coming round while covered entries remain. Once there are none it rests
    // until something schedules it again.
    if (!partialAvailability_->IsCoveredTreeEmpty() && expireAvailabilityTask_)
        expireAvailabilityTask_->Schedule("SyncPeer::ExpireAvailability - no pieces cache not empty");
    return true;
}

void SyncPeer::RetryRefusedLoadSoon(SyncFileEntry* entry) {
    if (retryRefusedLoadsTask_ == nullptr) return;
    RefusedLoad& refused = refusedLoads_[entry];
    // Must be compared before lastRefusal is overwritten: a peer that has served something since
    // the last refusal starts again from the shortest wait.
    if (lastServed_ >= refused.lastRefusal) refused.refusals = 0;
    refused.lastRefusal = CoreNow();
    int64_t backoff = std::max(1, Setting<int>(tsid::partial_availability_timeout));
    // The wait doubles from 1 second to 2, 4 and so on, up to the maximum. Once the retries are
    // used up, the longer timeout set above applies. The count stops growing there, which also
    // bounds the shift.
    if (refused.refusals < kRefusedLoadRetries) {
        backoff = std::min(int64_t{1} << refused.refusals, kRefusedLoadMaxBackoff);
        ++refused.refusals;
    }
    refused.due = refused.lastRefusal + backoff;
    Log("peer could not load %O now, again in %d s", entry->GetPathFmt().get(), int(backoff));
    retryRefusedLoadsTask_->Schedule("SyncPeer::RetryRefusedLoadSoon");
}

// A due time of 0 means already offered and reads as not waiting. At the due second itself this is
// false while RetryRefusedLoads accepts the entry, so the queue does not throw out what was just
// offered.
bool SyncPeer::IsRefusedLoadWaiting(SyncFileEntry* entry) const {
    const auto it = refusedLoads_.find(entry);
    return it != refusedLoads_.end() && it->second.due > CoreNow();
}

bool SyncPeer::RetryRefusedLoads() {
    if (availability_ == nullptr) {
        refusedLoads_.clear();
        return true;
    }
    const int64_t now = CoreNow();
    const int64_t forget = std::max(1, Setting<int>(tsid::partial_availability_timeout));
    bool offered = false;
    for (auto it = refusedLoads_.begin(); it != refusedLoads_.end();) {
        SyncFileEntry* entry = it->first;
        RefusedLoad& refused = it->second;
        // The alive test comes first because the key may point to an entry that has left the tree.
        // An offered record is kept for a while so that another refusal continues the longer
        // waits; with a timeout of 300, it goes 301 seconds after the last refusal.
        if (!SyncFileEntry::IsAliveInTree(entry) || (refused.due == 0 && now - refused.lastRefusal > forget)) {
            it = refusedLoads_.erase(it);
            continue;
        }
        if (refused.due != 0 && refused.due <= now) {
            // Cleared before the offer, so the entry is offered once and ProcessDownloadQueue no
            // longer skips it as waiting.
            refused.due = 0;
            // Offered only while the peer still holds what is missing here:
            // what it said of the file since stands.
            if (availability_->GetPiecesToDownload(*entry, true, false) != 0) {
                OnFileWantsDownload(entry, false);
                offered = true;
            }
        }
        ++it;
    }
    // Runs after the loop, since starting downloads may call back into the peer and change the map
    // being walked.
    if (offered) ProcessDownloadQueue();
    return refusedLoads_.empty();
}

void SyncPeer::ExpireExtendedAvailability() {
    if (partialAvailability_ == nullptr) return;
    if (partialAvailability_->ExpireDetailed()) {
        Log("ExpireExtendedAvailability: reset extended entries");
        if (findFilesToDownloadTask_)
            findFilesToDownloadTask_->Schedule("ExpireExtendedAvailability - reset extended");
    } else {
        Log("ExpireExtendedAvailability: no extended entries to reset");
    }
}

CoTask::LazyTask SyncPeer::FindFilesToNotify(CoUtil::Scheduler& scheduler) {
    // Held by the coroutine across its pauses, so the controller stays alive while the walk is
    // parked.
    const std::shared_ptr<SyncFilesController> files =
        transfer_ != nullptr ? transfer_->GetFilesController() : nullptr;
    SyncFileEntry* root = files != nullptr ? files->GetRootEntry() : nullptr;
    if (root == nullptr) co_return;
    const TransferSettings* settings = files->GetSettings().get();
    // The cursor parks on names across each pause, so an entry removed
    // meanwhile is never touched.
    EntryTreeCursor cursor;
    cursor.Start(root, SyncFileEntry::IteratorFilter::GetDefault());
    while (!cursor.AtEnd()) {
        // The walk fills only about a fifth of the queue, which leaves the rest to changes
        // reported directly. After the wait the end and the queue are both tested again.
        if (sync_peer_availability::AboveFifth(notifyQueue_)) {
            cursor.Park();
            co_await CoTask::WaitForResume{};
            cursor.Resume(root);
            continue;
        }
        SyncFileEntry* entry = cursor.Current();
        if (entry->NeedsFullIndex(settings)) NotifyAvailabilityChange(entry);
        cursor.Advance();
        // Works out beforehand whether the coming Yield pauses, so the cursor is parked only then.
        // With a mask of 7, a counter of 15 gives 16 & 7 = 0 and parks, while 16 gives 1 and goes
        // straight on.
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        if (yields) cursor.Resume(root);
    }
}

CoTask::LazyTask SyncPeer::FindFilesToResolve(CoUtil::Scheduler& scheduler) {
    const std::shared_ptr<SyncFilesController> files =
        transfer_ != nullptr ? transfer_->GetFilesController() : nullptr;
    SyncFileEntry* root = files != nullptr ? files->GetRootEntry() : nullptr;
    if (root == nullptr) co_return;
    const std::shared_ptr<const ShareContext> ctx = files->GetShareContext();
    EntryTreeCursor cursor;
    cursor.Start(root, SyncFileEntry::IteratorFilter::GetDefault());
    while (!cursor.AtEnd()) {
        SyncFileEntry* entry = cursor.Current();
        // Picks files that are on disk here, have a known owner and no remote copy flagged, and of
        // which the peer's state is unknown. The availability is tested at each step because it
        // may go away during a pause.
        if (partialAvailability_ != nullptr && entry->ExistsOnDisk(true) &&
            !entry->HasFlag(SyncFileEntry::hasRemoteCopy) && entry->IsOwnerKnown(*ctx) &&
            !partialAvailability_->HasInfoOrCovered(*entry)) {
            // Tested only for an entry that would be queued, so the walk passes over all others
            // even while the queue is filled.
            if (sync_peer_availability::AboveFifth(resolveQueue_)) {
                cursor.Park();
                co_await CoTask::WaitForResume{};
                cursor.Resume(root);
                // The same entry again, or its successor when it went.
                continue;
            }
            resolveQueue_.PushBackOverwrite(entry);
            ScheduleAvailabilityMerge(false);
        }
        cursor.Advance();
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) cursor.Park();
        co_await scheduler.Yield();
        if (yields) cursor.Resume(root);
    }
}

// Both walks feed the resolve queue, so neither goes on before it has room; the download walk
// needs room in its own queue too. With capacities of 100, 19 entries to resolve and 25 to
// download wake only the resolve walk.
void SyncPeer::ResumeFindTasks() {
    if (!sync_peer_availability::BelowFifth(resolveQueue_)) return;
    if (sync_peer_availability::BelowFifth(downloadQueue_) && findFilesToDownloadTask_ && findFilesToDownloadTask_->IsSuspended())
        findFilesToDownloadTask_->Resume();
    if (findFilesToResolveTask_ && findFilesToResolveTask_->IsSuspended()) findFilesToResolveTask_->Resume();
}

// Resets the request state alone. The queues keep their entries, and marks still set are cleared
// by the next SendAvailabilityMergeRequest that gets to build.
void SyncPeer::ForgetAvailabilityRequest() {
    if (partialAvailability_ != nullptr) partialAvailability_->ResetRequest();
}
