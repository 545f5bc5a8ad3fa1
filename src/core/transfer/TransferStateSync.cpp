/*
 * Keeps a folder's state in step with its peers through a scheduled task held by the peer.
 * ScheduleStateUpdate picks the task's operation by comparing the two ids: SyncStateWithPeer opens
 * a merge request, SendStateNotifyToPeer opens a notice. Both pass a row of gates before
 * connecting. A peer stopped by a folder error is parked by HoldStateSyncForBlock until
 * RunStateSyncsHeldByBlock, called from the seconds tick, forces its task to run. MergeNow
 * rebuilds the task and forces it at once.
 */
#include "core/transfer/BaseTransfer.h"

#include <utility>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kStateSyncFolderMask = TransferLog::kFolderMask;
constexpr uint32_t kStateSyncPeerMask = TransferLog::kPeerMask;
// The same text labels the connection and fills the "m" field of the message, so changing it
// changes what the peer receives.
constexpr const char* kStateSyncGreeting = "greeting during initial indexing";

// The callback of a peer's state task: one of the transfer's two state
// operations, for a peer that may go meanwhile. Nothing runs once the
// transfer is gone.
class StateTaskCallback final : public ScheduledTaskCallbackBase {
public:
    using Operation = bool (BaseTransfer::*)(const std::weak_ptr<SyncPeer>&);

    StateTaskCallback(BaseTransfer& transfer, std::weak_ptr<SyncPeer> peer, Operation operation)
        : token_(transfer.GetSelfToken()), peer_(std::move(peer)), operation_(operation) {}

    bool Invoke() override {
        // The token owns just a pointer to the transfer, hence the double dereference below;
        // holding it does not extend the transfer's life.
        const std::shared_ptr<BaseTransfer*> transfer = token_.lock();
        if (!transfer) return true;
        return ((*transfer)->*operation_)(peer_);
    }

private:
    std::weak_ptr<BaseTransfer*> token_;
    std::weak_ptr<SyncPeer> peer_;
    Operation operation_;
};

}  // namespace

// Types 0 and 1 pass whatever this side's role is; a higher type passes unless this side is a
// follower.
bool BaseTransfer::CanSyncStateWith(const SyncPeer& peer) const {
    return int(peer.GetType()) <= 1 || GetClusterRole() != ClusterRole::kFollower;
}

// A follower keeps no task for peers of type 1 or above. Otherwise an existing task is reused, so
// its operation stays the one chosen when it was created.
void BaseTransfer::ScheduleStateUpdate(const std::shared_ptr<SyncPeer>& peer) {
    const bool follower = ClusterRole::IsFollower(GetClusterRole());
    const int type = int(peer->GetType());
    if (type == 1 && follower) {
        peer->stateTask.reset();
        const PeerID id = peer->GetPeerID();
        TransferLog::FolderPlain(*this, kStateSyncFolderMask, "reset state update for sibling %04X",
                                 id.ShortId());
        return;
    }
    if (follower && type >= 2) {
        // With no task there is nothing to reset, and the log line is skipped as well.
        if (!peer->stateTask) return;
        peer->stateTask.reset();
        TransferLog::FolderPlain(*this, kStateSyncFolderMask, "HA follower resets state update for %04X",
                                 peer->GetPeerID().ShortId());
        return;
    }
    if (peer->stateTask) {
        peer->stateTask->Schedule("OnPeerFound");
        return;
    }
    // The interval is read at each scheduling, so a change applies to the next run.
    std::shared_ptr<TransferSettings> settings = runContext->settings;
    // The lambda holds its own share of the settings object, so reading the interval does not go
    // through the transfer.
    const std::function<int()> interval = [settings] { return settings->Get<int>(tsid::state_notify_interval); };
    // The greater (or equal) id pulls; the other side only notifies.
    if (!(GetOwnPeerId() < peer->GetPeerID())) {
        // With own id 7 and peer id 5 this side pulls; the peer, comparing 5 with 7, takes the
        // other branch.
        peer->stateTask = std::make_shared<ScheduledTask>(
            interval, new StateTaskCallback(*this, peer, &BaseTransfer::SyncStateWithPeer), "SyncState");
        peer->stateTask->Schedule("OnPeerFound");
    } else {
        // Unlike the pulling task, this one gets no Schedule call when it is created.
        peer->stateTask = std::make_shared<ScheduledTask>(
            interval, new StateTaskCallback(*this, peer, &BaseTransfer::SendStateNotifyToPeer), "StateNotify");
    }
}

// False comes back when the peer is gone, a request or merge is in the way, the files controller
// is not ready or the connection cannot start. True covers a started request and the other
// refusals, such as an offline peer, a folder error or disabled merging.
bool BaseTransfer::SyncStateWithPeer(const std::weak_ptr<SyncPeer>& weakPeer) {
    if (!discovery) {
        TransferLog::Folder(*this, kStateSyncFolderMask, "%s - discovery is disabled", "SyncStateWithPeer");
        return true;
    }
    if (!filesController) return true;
    const std::shared_ptr<SyncPeer> peer = weakPeer.lock();
    if (!peer) return false;
    const PeerID id = peer->GetPeerID();
    auto log = [&](const char* text) { TransferLog::Peer(*this, &id, kStateSyncPeerMask, "SyncStateWithPeer - %s", text); };
    if (peer->stateSyncConnection) {
        TransferLog::Peer(*this, &id, kStateSyncPeerMask, "SyncStateWithPeer - already pending request [%p]",
                          static_cast<const void*>(peer->stateSyncConnection.get()));
        return false;
    }
    if (!peer->IsOnline()) {
        log("no valid addr");
        return true;
    }
    if (!mergeController->CanStartMerge()) {
        log("waiting concurrent merge");
        return false;
    }
    if (!filesController->IsReady()) {
        log("waiting for fc to load");
        return false;
    }
    if (filesController->IsMerging() || filesController->GetPendingRemoteFilesCount() != 0) {
        log("waiting for previous merge to complete");
        return false;
    }
    {
        // The lock covers the error check and the parking; the braces release it before a
        // connection is opened.
        CoreLockGuard lock;
        if (filesController->GetFolderError(false) != 0) {
            log("blocked by an error on FC");
            HoldStateSyncForBlock(id);
            return true;
        }
    }
    if (IsInitialIndexingPrioritized(peer.get())) {
        // One greeting per peer: its id stays in the map until a later run finds the policy
        // lifted.
        if (pendingGreetings.find(id) == pendingGreetings.end()) {
            auto greeting = std::make_shared<PeerMessageConnection>(peer, this, kStateSyncGreeting);
            const bool started = greeting->Connect([](PeerMessageConnection* connected) {
                BencodedDict message;
                message.InsertCString("m", kStateSyncGreeting);
                connected->SendMessage(message);
            });
            if (started) {
                // The greeting takes the slot a merge request uses, so the pending check above
                // sees either kind. A greeting that failed to start is not recorded and can be
                // tried again.
                peer->stateSyncConnection = greeting;
                peer->activeRequests.push_back(greeting);
                pendingGreetings.emplace(id, std::move(greeting));
            }
        }
        log("blocked by initial indexing policy");
        return true;
    }
    if (auto greeting = pendingGreetings.find(id); greeting != pendingGreetings.end()) {
        // OnRequestFinished gets a raw pointer out of the map entry, so the entry is erased after
        // the call, not before.
        peer->OnRequestFinished(greeting->second.get());
        pendingGreetings.erase(greeting);
    }
    // Read after the greeting step, so switching merges off does not stop greetings.
    if (!runContext->settings->Get<bool>(tsid::merge_enabled)) {
        log("merge is disabled");
        return true;
    }
    const SockAddr address = peer->GetEndpoint();
    TransferLog::Peer(*this, &id, kStateSyncPeerMask, "Going to sync state with peer %A", &address);
    auto request = std::make_shared<PeerMessageConnection>(peer, this, "outgoing merge");
    // This method registers the request after Connect succeeds, so a failure leaves the peer's
    // slot and the merge controller as they were.
    if (!request->Connect({})) {
        log("can't create outgoing req");
        return false;
    }
    peer->stateSyncConnection = request;
    peer->lastMergeStart = ::CoreNow;
    peer->activeRequests.push_back(request);
    mergeController->AddActiveRequest(request);
    TransferLog::Peer(*this, &id, kStateSyncPeerMask, "ConcurrentMergeController has started request[%p] processing",
                      static_cast<const void*>(request.get()));
    return true;
}

// The notifying side's counterpart of the sync. It has its own slot, stateNotifyConnection, does
// not ask the merge controller, and answers true for a vanished peer where the sync answers false.
bool BaseTransfer::SendStateNotifyToPeer(const std::weak_ptr<SyncPeer>& weakPeer) {
    if (!discovery || !filesController || !filesController->IsReady()) return true;
    const std::shared_ptr<SyncPeer> peer = weakPeer.lock();
    if (!peer) return true;
    const PeerID id = peer->GetPeerID();
    auto log = [&](const char* text) {
        TransferLog::Peer(*this, &id, kStateSyncPeerMask, "SendStateNotifyToPeer - %s", text);
    };
    if (peer->stateNotifyConnection) {
        TransferLog::Peer(*this, &id, kStateSyncPeerMask, "SendStateNotifyToPeer - already pending request [%p]",
                          static_cast<const void*>(peer->stateNotifyConnection.get()));
        return false;
    }
    if (!peer->IsOnline()) return true;
    {
        CoreLockGuard lock;
        if (filesController->GetFolderError(false) != 0) {
            log("blocked by an error on FC");
            HoldStateSyncForBlock(id);
            return true;
        }
    }
    if (IsInitialIndexingPrioritized(peer.get())) {
        log("blocked by initial indexing policy");
        return true;
    }
    if (!runContext->settings->Get<bool>(tsid::merge_enabled)) {
        log("merge is disabled");
        return true;
    }
    // The hashes serve the log line alone, so they are not computed while the mask is off.
    if (IsLogMaskEnabled(kStateSyncPeerMask)) {
        SyncFileEntryTree* tree = filesController->GetTree();
        const ByteVector root = tree != nullptr ? tree->GetTreeHash(false) : ByteVector();
        const ByteVector pieces = tree != nullptr && runContext->settings->Get<bool>(tsid::merge_full_availability)
                                      ? tree->GetHavePiecesHash(peer->GetVersion())
                                      : ByteVector();
        const SockAddr address = peer->GetEndpoint();
        TransferLog::Peer(*this, &id, kStateSyncPeerMask, "Going to send state notify to peer %A - root:%B pieces:%B",
                          &address, &root, &pieces);
    }
    auto request = std::make_shared<PeerMessageConnection>(peer, this, "state notify");
    if (!request->Connect({})) {
        log("can't create outgoing req");
        return false;
    }
    peer->stateNotifyConnection = std::move(request);
    return true;
}

void BaseTransfer::HoldStateSyncForBlock(const PeerID& id) { stateSyncsHeldByBlock.insert(id); }

void BaseTransfer::RunStateSyncsHeldByBlock(SyncFilesController& fc) {
    if (stateSyncsHeldByBlock.empty()) return;
    {
        CoreLockGuard lock;
        // While the error lasts the parked ids stay in place for the next tick.
        if (fc.GetFolderError(false) != 0) return;
    }
    // Whichever side pulls, the peer's task starts it: this side's sync, or
    // the notice after which the peer pulls.
    for (const PeerID& id : std::exchange(stateSyncsHeldByBlock, {})) {
        // The set was emptied before the loop, so a peer blocked again during its run lands in the
        // fresh set. Peers that are gone, offline or without a task are dropped, not kept for
        // another try.
        const std::shared_ptr<SyncPeer> peer = FindPeer(id);
        if (peer && peer->IsOnline() && peer->stateTask) peer->stateTask->ForceRun("folder works again");
    }
}

void BaseTransfer::StartDownloadsHeldByStart() {
    if (!downloadsHeldByStart || !CanProcessFiles()) return;
    downloadsHeldByStart = false;
    // Walks a copy of the list, so a change to peers during these calls does not disturb the loop.
    // The flag is already cleared, so a peer skipped here gets no second pass from this method.
    for (const std::shared_ptr<SyncPeer>& peer : PeerList(peers))
        if (peer->IsOnline() && !peer->IsChoked()) peer->StartDownloadTasksIfReady();
}

void BaseTransfer::MergeNow(const PeerID& id) {
    // Only the pulling side merges.
    if (GetOwnPeerId() < id) return;
    const std::shared_ptr<SyncPeer> peer = FindPeer(id);
    if (!peer) {
        TransferLog::FolderPlain(*this, kStateSyncFolderMask, "PeerMessageConnection for unknown peer");
        return;
    }
    // Dropping the old task makes ScheduleStateUpdate build a new one with the pulling operation
    // instead of reusing what was there.
    peer->stateTask.reset();
    ScheduleStateUpdate(peer);
    // On a follower the call above can leave the peer without a task.
    if (peer->stateTask) peer->stateTask->ForceRun("test - merge now");
}
