// Tree merges of the transfer with its peers: admission of merge messages,
// the merge each connection carries, the requests that run as coroutines,
// the folder's exclusive merge, and the end of a state sync.
//
// A request whose coroutine yields waits in the transfer's list; the
// message loop gives each waiting request one turn per pass and never asks
// for an extra pass, so a long merge neither starves the core thread nor
// keeps it spinning.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoTask.h"
#include "core/status/CoreState.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kMergePeerMask = TransferLog::kPeerMask;
constexpr uint32_t kMergeFolderMask = TransferLog::kFolderMask;
constexpr const char* kMergeSource = QS_ASSERT_SOURCE("transfer/BaseTransfer");
constexpr int kMergeUnknownPeerLine = 3049;
// Compared as a whole value in IsInitialIndexingPrioritized, not as a bit: 0x40000001 would not
// match it and would go on to the bit tests there.
constexpr int kMergeModeHold = 0x40000000;

// The result points into the caller's storage, so that variable must live as long as the pointer
// is used. An unknown peer gives null, which turns the peer log lines into folder lines.
const PeerID* MergePeerIdOf(const std::shared_ptr<SyncPeer>& peer, PeerID& storage) {
    if (!peer) return nullptr;
    storage = peer->GetPeerID();
    return &storage;
}

// A merge the folder's error keeps from working: the peer's state sync waits
// until the folder works again instead of the next periodic sync.
void EndMergeForFolderError(BaseTransfer& transfer, PeerMessageConnection* connection,
                            const std::shared_ptr<SyncPeer>& peer, const PeerID* shortId, const char* line) {
    TransferLog::Peer(transfer, shortId, kMergePeerMask, "%s", line);
    if (peer) transfer.HoldStateSyncForBlock(peer->GetPeerID());
    transfer.FinishStateSync(connection);
}

}  // namespace

// The requests that yielded, resumed by the message loop's co-task walk.
class BaseTransfer::MergeWaitList final : public BaseTask {
public:
    // The task and its request stay together because ProcessMergeResult reads the outcome from the
    // request once the task is finished. The connection is held weakly, so a waiting request does
    // not keep a dropped connection alive.
    struct Wait {
        std::shared_ptr<CoTask::EagerTask> task;
        std::shared_ptr<SyncMergeRequest> request;
        std::weak_ptr<PeerMessageConnection> connection;
    };

    // The list holds a plain reference to the transfer and must not outlive it. Registration here
    // is paired with the removal in the destructor, so the host is not left with a pointer to a
    // destroyed list.
    explicit MergeWaitList(BaseTransfer& transfer) : transfer_(transfer) {
        if (TaskHost* host = Host()) host->AddCoTask(this);
    }
    ~MergeWaitList() override {
        if (TaskHost* host = Host()) host->RemoveCoTask(this);
    }
    void SecondsTick() override {}
    void InvokeImmediately() override {}
    // One turn each per pass. A request still unfinished after its turn
    // has work left: the loop runs its next pass at once instead of waiting
    // for a wake-up, so a long merge never idles between its slices.
    bool InvokeCoTask() override {
        if (waits.empty()) return false;
        transfer_.ResumeWaitingMerges();
        // Read after the turn: ResumeWaitingMerges empties the list and puts back the requests
        // that are still unfinished, so what is in it now is work left over.
        return !waits.empty();
    }

    std::vector<Wait> waits;

private:
    BaseTransfer& transfer_;
};

// Gives the new merge to the connection, which owns it; the returned pointer is good only until
// the connection's merge is taken or replaced. Null means there was no connection or no files
// controller, and then nothing was created.
SyncFolderMergeController* BaseTransfer::CreateMerge(PeerMessageConnection* connection, bool startedHere) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (connection == nullptr || !fc) return nullptr;
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    // ParseMergeAvailability stamps lastAvailabilityRequest, so the interval runs from the last
    // time availability was parsed. The comparison is strict: with an interval of 600, an age of
    // 600 does not ask yet and 601 does.
    const bool requestAvailability =
        settings->Get<bool>(tsid::merge_full_availability) && peer &&
        CoreSeconds() - peer->lastAvailabilityRequest > settings->Get<int>(tsid::request_availability_interval);
    auto merge = std::make_unique<SyncFolderMergeController>(
        settings, fc, fc->GetTree(), startedHere, fc->GetShareContextShared(), connection->GetName(),
        requestAvailability, peer ? peer->lastPiecesHash : ByteVector(), peer);
    SyncFolderMergeController* made = merge.get();
    connection->SetMerge(std::move(merge));
    // FinishStateSync stores syncedLocalHash after a merge that received entries. If the tree
    // still has that hash when the next merge with this peer is created, that merge is forced to
    // be a full one. An empty value means no such merge is on record and must not count as a
    // match.
    if (peer && !peer->syncedLocalHash.empty() && peer->syncedLocalHash == fc->GetTree()->GetTreeHash(false))
        made->SetForceFullMerge(true);
    return made;
}

size_t BaseTransfer::CountWaitingRemoteBatches() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    return fc ? fc->GetPendingRemoteBatchCount() : 0;
}

// Decides what happens to an incoming merge message: feed the merge already open, refuse, start a
// new merge, or queue. The refusals in the middle go through FinishStateSync, so the peer's sync
// bookkeeping is brought up to date along with the close.
void BaseTransfer::ProcessMergeAdmission(PeerMessageConnection* connection, const BencodedDict& message) {
    const std::shared_ptr<PeerMessageConnection> shared = connection->weak_from_this().lock();
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    const PeerID* shortId = MergePeerIdOf(peer, idStorage);
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (IsStopped()) {
        FinishStateSync(connection);
        return;
    }
    // Comes ahead of the checks below, so a merge under way is not declined when a setting changes
    // or remote files become pending halfway through. A folder error that appears meanwhile is
    // caught in ProcessMergeResult instead.
    if (connection->GetMerge() != nullptr) {
        FeedMerge(connection, message);
        return;
    }
    if (fc->GetFolderError(false) != 0) {
        EndMergeForFolderError(*this, connection, peer, shortId, "decline merge request due to an error on FC");
        return;
    }
    if (IsInitialIndexingPrioritized(peer.get())) {
        TransferLog::Peer(*this, shortId, kMergePeerMask, "decline merge request due to initial indexing policy");
        FinishStateSync(connection);
        return;
    }
    if (!GetSettings()->Get<bool>(tsid::merge_enabled)) {
        TransferLog::Peer(*this, shortId, kMergePeerMask, "decline merge request, merge is disabled");
        FinishStateSync(connection);
        return;
    }
    // Entries taken over by an earlier merge are still being worked off. This path closes the
    // connection directly and does not run FinishStateSync here, unlike the declines above.
    if (CountWaitingRemoteBatches() != 0 || fc->GetPendingRemoteFilesCount() != 0) {
        TransferLog::PeerPlain(*this, shortId, kMergeFolderMask,
                               "Got state sync request while processing previous merge, aborting");
        connection->Close();
        return;
    }
    if (mergeController->CanStartMerge()) {
        if (!peer || !shared) {
            TransferLog::PeerPlain(*this, shortId, kMergeFolderMask,
                                   "Got state sync message (%s) while peer is still unknown",
                                   message.GetString("m").c_str());
            connection->Close();
            ReportAssertFailure(kMergeSource, kMergeUnknownPeerLine, kAssertCode);
            return;
        }
        // The merge must be on the connection before FeedMerge runs, since FeedMerge returns
        // silently when it finds none.
        CreateMerge(connection, false);
        // Registered before the message is fed: a merge can finish within FeedMerge, and
        // FinishStateSync then removes the request. Registering afterwards would leave an ended
        // connection among the active ones.
        mergeController->AddActiveRequest(shared);
        TransferLog::Peer(*this, shortId, kMergePeerMask,
                          "ConcurrentMergeController has started merge request[%p] processing", connection);
        FeedMerge(connection, message);
        return;
    }
    TransferLog::Peer(*this, shortId, kMergePeerMask,
                      "ConcurrentMergeController can't start merge - adding merge request[%p] to queue", connection);
    // The message is queued together with its connection. No merge is created at this point, so
    // GetMerge on the connection still gives null.
    if (shared) mergeController->EnqueueRequest(message, shared);
}

// Takes the message by value so it can move into the request, which has to outlive this call when
// the coroutine yields.
void BaseTransfer::FeedMerge(PeerMessageConnection* connection, BencodedDict message) {
    SyncFolderMergeController* merge = connection->GetMerge();
    if (merge == nullptr) return;
    auto request = std::make_shared<SyncMergeRequest>();
    request->message = std::move(message);
    auto task = std::make_shared<CoTask::EagerTask>(merge->ProcessMessage(request));
    WaitMergeRequest(std::move(task), std::move(request), connection->weak_from_this());
}

// Used both for a fresh request and after each resumed turn. A finished task goes straight to
// ProcessMergeResult; an unfinished one is parked for the next pass.
void BaseTransfer::WaitMergeRequest(std::shared_ptr<CoTask::EagerTask> task, std::shared_ptr<SyncMergeRequest> request,
                                    std::weak_ptr<PeerMessageConnection> connection) {
    const std::shared_ptr<PeerMessageConnection> locked = connection.lock();
    // When the connection, its merge or the files controller is gone, nobody is left to take the
    // result. The task and request are by-value parameters, so this return lets go of them.
    if (!locked || locked->GetMerge() == nullptr || !locked->GetMerge()->IsFilesControllerAlive()) return;
    if (task->Finished()) {
        ProcessMergeResult(*request, locked.get());
        return;
    }
    // Created by the first request that yields, so a transfer whose merges finish in one go does
    // not register a co-task at all.
    if (!mergeWaits) mergeWaits = std::make_shared<MergeWaitList>(*this);
    mergeWaits->waits.push_back(MergeWaitList::Wait{std::move(task), std::move(request), std::move(connection)});
}

void BaseTransfer::ResumeWaitingMerges() {
    if (!mergeWaits || mergeWaits->waits.empty()) return;
    // Turns may end merges and add new waits: work on this pass's list.
    std::vector<MergeWaitList::Wait> turn = std::move(mergeWaits->waits);
    // From here the member list collects what is still unfinished while the loop walks its own
    // copy, so a push from WaitMergeRequest cannot invalidate the iteration. With A, B and C
    // waiting and B finishing this turn, the list ends up holding A and C.
    mergeWaits->waits.clear();
    for (MergeWaitList::Wait& wait : turn) {
        const std::shared_ptr<PeerMessageConnection> locked = wait.connection.lock();
        // Checked for each wait, not once per pass, because an earlier turn may have ended this
        // connection's merge. The coroutine came from that merge's ProcessMessage and must not be
        // resumed without it.
        if (!locked || locked->GetMerge() == nullptr || !locked->GetMerge()->IsFilesControllerAlive()) continue;
        wait.task->ResumeInnermost();
        WaitMergeRequest(std::move(wait.task), std::move(wait.request), std::move(wait.connection));
    }
}

size_t BaseTransfer::GetWaitingMergeCount() const { return mergeWaits ? mergeWaits->waits.size() : 0; }

// Takes over what one processed message produced: received entries go into the folder first, then
// the reply is sent or held back, and last the sync is ended if nothing more is to follow.
void BaseTransfer::ProcessMergeResult(SyncMergeRequest& request, PeerMessageConnection* connection) {
    const std::shared_ptr<PeerMessageConnection> shared = connection->weak_from_this().lock();
    SyncFolderMergeController* merge = connection->GetMerge();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (merge == nullptr || !fc) return;
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    const PeerID* shortId = MergePeerIdOf(peer, idStorage);
    // A merge admitted before the folder's error reads the tree as it is
    // now: its reply may carry a local change whose rows the journal refused
    // and no save stored yet, a version a kill would cost this agent and not
    // the peer. It ends as a declined merge does, entries received and all.
    if (fc->GetFolderError(false) != 0) {
        EndMergeForFolderError(*this, connection, peer, shortId, "stop merge due to an error on FC");
        return;
    }
    // Noted now because the reply may be moved away further down. A reply counts as present when
    // it carries an "m" key.
    const bool hasReply = request.reply.Get("m") != nullptr;
    std::vector<SyncFileEntry>& received = merge->GetReceivedEntries();
    if (!received.empty()) {
        // One merge at a time puts entries into the folder.
        if (!shared || !mergeController->TryStartExclusiveMerge(shared)) {
            TransferLog::PeerPlain(*this, shortId, kMergeFolderMask,
                                   "got '%s' message when already doing exclusive merge with another peer",
                                   request.message.GetString("m").c_str());
            FinishStateSync(connection);
            return;
        }
        AddFilesFromRemote(std::move(received), peer);
        // This is the merge's own vector, so emptying it keeps the next message of the same merge
        // from adding these entries a second time.
        received.clear();
        const SyncFileEntryTree* waiting = fc->GetMergeTree();
        // With a limit of 1000, a count of 1001 passes and 1002 aborts. The cast makes the
        // subtraction signed, so a count of 0 gives -1 and not a huge number.
        if (waiting != nullptr && int64_t(waiting->GetEntryCount()) - 1 >
                                      GetSettings()->Get<int>(tsid::merge_max_cache_tree_entries)) {
            TransferLog::PeerPlain(*this, shortId, kMergeFolderMask,
                                   "fast merge cache tree limit reached, abort current merge to restart in full merge "
                                   "mode");
            FinishStateSync(connection);
            return;
        }
        // Holding the reply back slows the peer down while the folder works off its batches. The
        // merge stays open and keeps the exclusive slot; ResumeExclusiveMerge sends the reply once
        // the backlog has shrunk. A message that produced no reply is not held and goes on to the
        // end below.
        if (hasReply && CountWaitingRemoteBatches() >= kExclusiveMergeBacklog) {
            // Only one reply can wait: a peer that speaks out of turn ends
            // its sync instead.
            if (mergeController->HasSuspendedMessage()) {
                TransferLog::PeerPlain(*this, shortId, 1, "error: a reply of the exclusive merge already waits");
                FinishStateSync(connection);
                return;
            }
            TransferLog::PeerPlain(*this, shortId, kMergeFolderMask, "suspended exclusive merge");
            mergeController->SuspendExclusiveMessage(std::move(request.reply));
            return;
        }
    }
    if (hasReply) connection->SendMessage(request.reply);
    if (request.result && !hasReply) merge->MarkSyncCompleted();
    // A true result with a reply keeps the merge open for the peer's next message. A true result
    // without one marks the sync completed and ends it. A false result ends it uncompleted, after
    // sending the reply if there is one.
    if (!request.result || !hasReply) FinishStateSync(connection);
}

void BaseTransfer::FinishExclusiveMerge() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnExclusiveMergeFinished(this); });
    // Asked after the listeners have run: while some connection holds the exclusive merge, the
    // peers are not prompted to download.
    if (mergeController->GetExclusiveConnection() != nullptr) return;
    TransferLog::Folder(*this, kMergeFolderMask, "finished exclusive merge, notifying peers");
    // A copy, so the loop stays valid if ProcessDownloadQueue leads to a change in the peer list,
    // and the shared pointers keep each peer alive meanwhile.
    const PeerList current = peers;
    for (const std::shared_ptr<SyncPeer>& peer : current)
        if (peer->IsOnline()) peer->ProcessDownloadQueue();
}

void BaseTransfer::ResumeExclusiveMerge() {
    // Mirrors the test that suspends the reply: held at the limit or above, released below it. If
    // the limit were 4, a reply held at 4 batches would go out at 3.
    if (CountWaitingRemoteBatches() >= kExclusiveMergeBacklog || !mergeController->HasSuspendedMessage()) return;
    if (mergeController->SendSuspendedMessage())
        TransferLog::Folder(*this, kMergeFolderMask, "resumed exclusive merge");
}

// Reads the peer's availability records in step with a walk over the local tree, one record per
// entry, so the tree must still be the one the merge started with. FinishStateSync makes sure of
// that by comparing hashes before it calls this.
void BaseTransfer::ParseMergeAvailability(SyncFolderMergeController& merge, SyncPeer& peer,
                                          bool& availabilityInvalid) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    SyncFileEntryTree& tree = *fc->GetTree();
    const PeerID id = peer.GetPeerID();
    // Stamped before anything is read, so data that turns out unreadable also counts as an attempt
    // and CreateMerge waits the full interval before it asks again.
    peer.lastAvailabilityRequest = CoreSeconds();
    const int format = GetAvailabilityInfoVersion(merge.GetRemoteVersion());
    const ByteVector treeHash = tree.GetTreeHash(false);
    const ShareContext& context = tree.GetShareContext();
    std::unique_ptr<AvailabilityInfo> reader =
        CreateAvailabilityInfoReader(format, treeHash, merge.GetRemoteHavePieces(), FolderHashes(context));
    if (!reader) {
        availabilityInvalid = true;
        return;
    }
    const std::string typeName = "AvailabilityInfo_v" + std::to_string(format);
    TransferLog::Peer(*this, &id, kMergePeerMask, "Parsing availability info %s", typeName.c_str());
    FilesAvailability* availability = peer.GetAvailability();
    bool noted = false;
    for (SyncFileEntry::d_iterator it(&tree.Root()); it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* entry = *it;
        // Read for each entry, including those the filter below skips. Moving this call behind the
        // filter would shift the later records onto the wrong entries.
        const AvailabilityRecord record = reader->Next();
        if (!record.valid) {
            const std::unique_ptr<StringSerializable> path = entry->GetPathFmt();
            TransferLog::PeerPlain(*this, &id, kMergeFolderMask, "Invalid have_pieces info for entry %O", path.get());
            TransferLog::Folder(*this, kMergeFolderMask, "[%04X] Invalid have_pieces info for entry %O",
                                id.ShortId(), path.get());
            // The walk stops here, since the records after a bad one cannot be matched to entries.
            // What earlier entries received stays set, but the hashes below are not updated.
            availabilityInvalid = true;
            return;
        }
        // Stands before the filter, so the request for a full index also takes effect when the
        // peer has no availability object or the entry is not a created file with content.
        if (record.needsFullIndex) fc->Torrents().ForceFullIndexing(entry);
        if (availability == nullptr || !entry->IsFileWithContent() || !entry->IsCreated(true)) continue;
        if (record.complete) {
            availability->SetAvailability(*entry, entry->GetTotalPieces(), {}, record.piecesHash);
        } else if (record.notSelected) {
            availability->SetNotHeld(*entry, true);
        } else {
            availability->SetAvailability(*entry, record.havePieces, {}, record.piecesHash);
            if (entry->GetHavePieces() != entry->GetTotalPieces()) noted = true;
        }
    }
    // Reached only after a complete walk. CreateMerge passes this hash to the next merge with the
    // peer, so it must not describe records that were applied halfway.
    peer.lastPiecesHash = reader->GetHash();
    peer.lastPiecesTreeHash = treeHash;
    TransferLog::Peer(*this, &id, kMergePeerMask, "Last pieces hash is %O", &peer.lastPiecesHash);
    if (noted) peer.OnAvailabilityUpdated();
}

// Common end of a state sync, with or without a merge. The order matters: take the merge off the
// connection, record its outcome on the peer, drop the peer's references to the connection, close
// it, and at the end release the folder if this was the exclusive merge. A null connection does
// nothing.
void BaseTransfer::FinishStateSync(PeerMessageConnection* connection) {
    if (connection == nullptr) return;
    // Keeps the connection alive to the end of this method. The resets and removals below may drop
    // the other references while the raw pointer is still in use.
    const std::shared_ptr<PeerMessageConnection> self = connection->weak_from_this().lock();
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    const PeerID* shortId = MergePeerIdOf(peer, idStorage);
    TransferLog::Peer(*this, shortId, kMergePeerMask, "State sync finished");
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const std::shared_ptr<TransferSettings> settings = GetSettings();

    // Deleted when this returns, after the connection is closed.
    std::unique_ptr<SyncFolderMergeController> merge = connection->TakeMerge();
    if (merge && merge->IsFilesControllerAlive() && peer) {
        if (merge->IsMaster()) {
            // Kept just for the master side. If a notice arrived during a pull that then did not
            // complete, the state task is forced to run instead of being scheduled; the notice
            // flag is cleared in both cases.
            peer->lastPullUnfinished = !merge->IsSyncCompleted();
            if (peer->lastPullUnfinished && peer->noticeDuringPull && peer->stateTask)
                peer->stateTask->ForceRun("FinishStateSync - notified while pulling");
            peer->noticeDuringPull = false;
        }
        // If the tree changed during the merge, the peer's records no longer line up with it and
        // the hashes would describe a state that is gone, so nothing in this block is recorded or
        // scheduled.
        if (fc && fc->GetTree()->GetTreeHash(false) == merge->GetStartHash()) {
            bool availabilityInvalid = false;
            if (!merge->GetRemoteHavePieces().empty()) ParseMergeAvailability(*merge, *peer, availabilityInvalid);
            peer->syncedRemoteState = merge->GetRemoteHash();
            // Stored only when entries came in; CreateMerge compares it with the tree later to
            // decide on a full merge.
            if (merge->GetReceivedCount() > 0) peer->syncedLocalHash = fc->GetTree()->GetTreeHash(false);
            const bool fullAvailability = settings->Get<bool>(tsid::merge_full_availability);
            if (merge->IsMaster() && peer->stateTask) {
                // The master tries again if the sync did not complete or if wanted availability is
                // missing or invalid. With full availability switched off, a completed sync with
                // invalid availability schedules neither a retry nor the stat.
                if (!merge->IsSyncCompleted() ||
                    (fullAvailability && (availabilityInvalid || !merge->IsHavePiecesReceived()))) {
                    peer->stateTask->Schedule("FinishStateSync - sync not completed");
                } else if (!availabilityInvalid) {
                    SchedulePeersStat("FinishStateSync");
                }
            } else if (!availabilityInvalid) {
                SchedulePeersStat("FinishStateSync");
            }
        }
        // Saved before it is overwritten, so listeners hear of changes only: the same error in two
        // syncs running is notified once, while the text is refreshed each time.
        const SYNC_ERROR oldCode = peer->syncErrorCode;
        const SYNC_ERROR newCode = merge->GetErrorCode();
        peer->syncErrorCode = newCode;
        peer->syncErrorText = merge->GetErrorMessage();
        if (newCode != oldCode) {
            TransferLog::Peer(*this, shortId, kMergePeerMask,
                              "New sync peer error found (code:%Ld, msg:%s, oldCode:%Ld)", int64_t(newCode),
                              peer->syncErrorText.c_str(), int64_t(oldCode));
            NotifyPeerError(peer);
        }
        // Also entered when the error has just gone away, so the folder's warning is updated then
        // too. The update is skipped only while the peer reports the time difference and the core
        // already holds the same error.
        if (oldCode == SE_MC_EXCESSIVE_TIME_DIFF || newCode == SE_MC_EXCESSIVE_TIME_DIFF) {
            const bool coreHolds = newCode == SE_MC_EXCESSIVE_TIME_DIFF && syncManager != nullptr &&
                                   syncManager->GetCoreState().FindError(SE_MC_EXCESSIVE_TIME_DIFF, false);
            if (!coreHolds) folderState->UpdatePeerTimeDiffWarning(peer);
        }
    } else if (!merge && peer && peer->stateTask) {
        // The sync ended before a merge was created, for example through a decline in
        // ProcessMergeAdmission, so the next attempt is scheduled here.
        peer->stateTask->Schedule("FinishStateSync - failed (no MC)");
    }
    if (peer) {
        // Cleared only if the slot still refers to this connection; by now it may hold a newer
        // one, which must stay.
        if (peer->stateSyncConnection.get() == connection) peer->stateSyncConnection.reset();
        if (peer->stateNotifyConnection.get() == connection) peer->stateNotifyConnection.reset();
        std::erase_if(peer->activeRequests, [connection](const std::shared_ptr<PeerMessageConnection>& active) {
            return active.get() == connection;
        });
        peer->lastStateSyncFinish = CoreSeconds();
    }
    merge.reset();

    // Asked before Close and RemoveRequest, because removing the request may give up the exclusive
    // slot and the answer would be lost.
    const bool exclusive = mergeController->GetExclusiveConnection() == connection;
    connection->Close();
    mergeController->RemoveRequest(connection);
    // Merges that did not hold the exclusive slot put no entries into the folder, so there is
    // nothing to complete for them.
    if (!exclusive || !fc) return;
    fc->OnMergeCompleted();
    if (!fc->CanStartDownloads()) return;
    TransferLog::Folder(*this, kMergeFolderMask, "finished exclusive merge, notifying peers");
    const PeerList current = peers;
    for (const std::shared_ptr<SyncPeer>& each : current)
        if (each->IsOnline()) each->ProcessDownloadQueue();
}

bool BaseTransfer::WantsInitialScan() const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    // Only a scan still owed: the policy that holds merges whatever the
    // indexing state would otherwise ask for a new scan every second.
    return fc && fc->IsInitialScanPending() && IsInitialIndexingPrioritized(nullptr);
}

// Tells whether merges have to wait for the folder's first indexing. The tests run from the
// strongest reason to the weakest, and the first that applies decides.
bool BaseTransfer::IsInitialIndexingPrioritized(const SyncPeer* peer) const {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!fc) return false;
    // A folder without its path yet waits; a distributing job's virtual
    // tree never has one, its sources are indexed by their own paths.
    if (fc->GetRootPath().empty() && !fc->IsVirtual()) return true;
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    if (!settings->Get<bool>(tsid::prioritize_initial_indexing)) return false;
    const int mode = settings->Get<int>(tsid::prioritize_initial_indexing_mode);
    if (mode == 0) return false;
    // Stands before the pending-scan test, so this mode holds merges even after the initial scan
    // is done.
    if (mode == kMergeModeHold) return true;
    // The remaining modes hold merges only as long as the initial scan is owed.
    if (!fc->IsInitialScanPending()) return false;
    // In a follower cluster role, peers with a type value below 2 are let through in spite of the
    // pending scan.
    if (peer != nullptr && ClusterRole::IsFollower(GetClusterRole()) && peer->GetType() < SyncPeerType(2)) return false;
    // Bit 4 lifts the need for lazy indexing. Mode 1 holds only a lazily indexing folder, and mode
    // 5 holds either kind. Mode 6 holds while a periodic scan runs, and mode 2 needs lazy indexing
    // as well. Mode 4 alone gets past this line but matches neither test below, so it holds
    // nothing.
    if ((mode & 4) == 0 && !fc->IsLazyIndexing()) return false;
    if ((mode & 1) != 0) return true;
    return (mode & 2) != 0 && fc->IsPeriodicScanRunning();
}
