// Which side of a pair pulls the other's state, the per-peer task that
// drives it, what holds a merge request or a state notify back, and the
// requests it opens over message connections joined in-process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/FolderState.h"
#include "core/status/TransferErrorKinds.h"
#include "errors/SyncErrors.h"
#include "core/transfer/PeerTransferFixture.h"

namespace transfer_state_sync_test {

using peer_transfer_fixture::PeerTransfer;

// The transfers made here share the base fixture's files controller and its record of accepted
// connections, so a count in accepted covers all transfers of a test.
class TransferStateSync : public peer_transfer_fixture::PeerTransferTest {
protected:
    // The order of the two ids matters: the side with the greater id pulls, so swapping them would
    // swap the roles in nearly every test below.
    const PeerID low = testsupport::CountingPeer(0x10);
    const PeerID high = testsupport::CountingPeer(0x20);

    // The transfer of high with an online peer for low: the pulling side.
    std::shared_ptr<SyncPeer> Puller(PeerTransfer*& transfer) {
        // Hands the transfer back through the parameter as a borrowed pointer, because the peer is
        // already the return value.
        transfer = &Make(high);
        return Found(*transfer, low, kPeerPlain);
    }
};

TEST_F(TransferStateSync, TheGreaterIdPulls) {
    struct Case {
        PeerID own;
        PeerID other;
        const char* task;
        bool pending;
    };
    // The last row fixes the boundary: with equal ids this side pulls as well, so the notifying
    // role needs an id strictly below the other's.
    const Case cases[] = {
        {low, high, "StateNotify", false},
        {high, low, "SyncState", true},
        {high, high, "SyncState", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        PeerTransfer& transfer = Make(c.own);
        const std::shared_ptr<SyncPeer> peer = Found(transfer, c.other, kPeerPlain);
        ASSERT_TRUE(peer->stateTask);
        EXPECT_STREQ(peer->stateTask->GetName(), c.task);
        // The puller's task is due at once when the peer is found, while the notifier's exists but
        // waits for a reason to run.
        EXPECT_EQ(peer->stateTask->IsPending(), c.pending);
        EXPECT_EQ(peer->stateTask->IsImmediate(), c.pending);
        // Found again, the task is only scheduled.
        const ScheduledTask* task = peer->stateTask.get();
        Found(transfer, c.other, kPeerPlain);
        // The same task object must survive the second find. By then it is pending on the
        // notifying side too, which the first find had left idle.
        EXPECT_EQ(peer->stateTask.get(), task);
        EXPECT_TRUE(peer->stateTask->IsPending());
    }
}

TEST_F(TransferStateSync, PullingOpensOneMergeRequestAndWaitsForIt) {
    PeerTransfer* transfer = nullptr;
    const std::shared_ptr<SyncPeer> peer = Puller(transfer);
    // Sets the time that the new request must record as the peer's lastMergeStart.
    SetSecond(1234);
    TakeNewLogTexts();
    // The result tells the task whether it is done: true needs no further try, false asks for
    // another run later.
    EXPECT_TRUE(transfer->SyncStateWithPeer(peer));
    ASSERT_TRUE(peer->stateSyncConnection);
    EXPECT_EQ(peer->stateSyncConnection->GetName(), "outgoing merge");
    // One connection is held in two places, as the peer's current pull and among its active
    // requests; finishing it has to clear both.
    EXPECT_EQ(peer->activeRequests, std::vector<std::shared_ptr<PeerMessageConnection>>{peer->stateSyncConnection});
    EXPECT_EQ(peer->lastMergeStart, 1234);
    EXPECT_EQ(transfer->GetMergeController().GetActiveCount(), 1u);
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(Count(lines, "Going to sync state with peer 10.1.2.3:4000"), 1u);
    EXPECT_EQ(Count(lines, "ConcurrentMergeController has started request"), 1u);

    // Each later run waits for the pending request, logging it.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(transfer->SyncStateWithPeer(peer));
    EXPECT_EQ(Lines("SyncStateWithPeer - already pending request").size(), 2u);
    // Still the one connection from the first call, so the refused runs opened nothing.
    EXPECT_EQ(accepted.size(), 1u);

    // Once the request finished the peer may be pulled again.
    peer->OnRequestFinished(peer->stateSyncConnection.get());
    EXPECT_FALSE(peer->stateSyncConnection);
    EXPECT_TRUE(peer->activeRequests.empty());
}

TEST_F(TransferStateSync, TheSixthPullWaitsForAConcurrentMerge) {
    // An id above all six peers, 0x10 to 0x15, makes this transfer the pulling side for each of
    // them.
    PeerTransfer& transfer = Make(testsupport::CountingPeer(0xF0));
    Settings(transfer).Set<int>(tsid::merge_max_concurrent, 5);
    std::vector<std::shared_ptr<SyncPeer>> pulled;
    for (uint8_t i = 0; i < 6; ++i) pulled.push_back(Found(transfer, testsupport::CountingPeer(0x10 + i), kPeerPlain));
    TakeNewLogTexts();
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(transfer.SyncStateWithPeer(pulled[i])) << i;
    // Five active merges fill the limit of 5, so the sixth peer gets no connection and false keeps
    // its pull alive for a later run.
    EXPECT_FALSE(transfer.SyncStateWithPeer(pulled[5]));
    EXPECT_FALSE(pulled[5]->stateSyncConnection);
    EXPECT_EQ(Lines("SyncStateWithPeer - waiting concurrent merge").size(), 1u);
    EXPECT_EQ(transfer.GetMergeController().GetActiveCount(), 5u);
    EXPECT_EQ(accepted.size(), 5u);
}

TEST_F(TransferStateSync, WhatHoldsAPullBack) {
    PeerTransfer* transfer = nullptr;
    const std::shared_ptr<SyncPeer> peer = Puller(transfer);
    // One obstacle: the line it logs, the result it gives, and how to set it up and take it away
    // again.
    struct Case {
        const char* line;
        bool result;
        std::function<void()> set;
        std::function<void()> undo;
    };
    // The order of rows matters. The last two have no undo, so they stay in force and must come
    // after the others. In the last row the peer is still offline, yet the discovery line is
    // expected, so that check comes before the address check. Just the loading controller gives
    // false, since that state passes by itself.
    const std::vector<Case> cases = {
        {"SyncStateWithPeer - waiting for fc to load", false, [&] { controller->ready = false; },
         [&] { controller->ready = true; }},
        {"SyncStateWithPeer - merge is disabled", true,
         [&] { Settings(*transfer).Set<bool>(tsid::merge_enabled, false); },
         [&] { Settings(*transfer).Set<bool>(tsid::merge_enabled, true); }},
        {"SyncStateWithPeer - no valid addr", true, [&] { peer->OnDisconnected(); }, [] {}},
        {"SyncStateWithPeer - discovery is disabled", true, [&] { transfer->DisableDiscovery(false); }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        c.set();
        TakeNewLogTexts();
        EXPECT_EQ(transfer->SyncStateWithPeer(peer), c.result);
        EXPECT_EQ(Lines(c.line).size(), 1u);
        EXPECT_FALSE(peer->stateSyncConnection);
        c.undo();
    }
    EXPECT_TRUE(accepted.empty());
}

TEST_F(TransferStateSync, DisabledMergesStopBothSidesWithoutRetry) {
    PeerTransfer& notifier = Make(low);
    PeerTransfer& puller = Make(high);
    const std::shared_ptr<SyncPeer> toHigh = Found(notifier, high, kPeerPlain);
    const std::shared_ptr<SyncPeer> toLow = Found(puller, low, kPeerPlain);
    // Turned off after the peers were found, so both tasks already exist and can be forced to run.
    for (PeerTransfer* transfer : {&notifier, &puller}) Settings(*transfer).Set<bool>(tsid::merge_enabled, false);
    TakeNewLogTexts();

    toHigh->stateTask->ForceRun("test");
    toLow->stateTask->ForceRun("test");
    Cycle();
    // The text leaves out the method name, so it matches one line from the pulling side and one
    // from the notifying side.
    EXPECT_EQ(Lines("- merge is disabled").size(), 2u);
    // A disabled merge counts as done, so neither task schedules itself again.
    EXPECT_FALSE(toHigh->stateTask->IsPending());
    EXPECT_FALSE(toLow->stateTask->IsPending());
    EXPECT_TRUE(accepted.empty());
}

// A pull or a notice that a folder error held back goes as soon as the
// folder works again, not on the periodic sync minutes away, and only once;
// while the folder is still blocked nothing is started.
TEST_F(TransferStateSync, WhatAFolderErrorHeldBackGoesOnceTheFolderWorksAgain) {
    PeerTransfer& notifier = Make(low);
    PeerTransfer& puller = Make(high);
    // Both transfers use one controller, and the controller is pointed at this state. An error
    // added to the notifier's folder therefore blocks the puller as well.
    const std::shared_ptr<FolderState> state = notifier.folderState;
    controller->initialized = true;
    controller->errorSource = state;
    state->AddError(std::make_shared<TransferCriticalError>(kErrorScopeFolderAccess, SE_FS_NOT_MOUNTED_FOLDER, ""));
    const std::shared_ptr<SyncPeer> toHigh = Found(notifier, high, kPeerPlain);
    const std::shared_ptr<SyncPeer> toLow = Found(puller, low, kPeerPlain);
    TakeNewLogTexts();
    toHigh->stateTask->ForceRun("test");
    toLow->stateTask->ForceRun("test");
    Cycle();
    EXPECT_EQ(Lines("- blocked by an error on FC").size(), 2u);
    // The error still stands, so this call must start nothing and must not forget what was held
    // back.
    for (PeerTransfer* transfer : {&notifier, &puller}) transfer->RunStateSyncsHeldByBlock(*controller);
    for (const std::shared_ptr<SyncPeer>& peer : {toHigh, toLow}) EXPECT_FALSE(peer->stateTask->IsPending());

    state->ResetErrorsScope(kErrorScopeFolderAccess);
    for (PeerTransfer* transfer : {&notifier, &puller}) transfer->RunStateSyncsHeldByBlock(*controller);
    for (const std::shared_ptr<SyncPeer>& peer : {toHigh, toLow}) {
        SCOPED_TRACE(peer->stateTask->GetName());
        EXPECT_TRUE(peer->stateTask->IsImmediate());
        EXPECT_EQ(peer->stateTask->GetReason(), "folder works again");
        // Cancelled so that a task found pending after the next call could have been scheduled by
        // that call alone.
        peer->stateTask->Cancel();
    }
    // What was held back has been released once already, so a repeated call has nothing left to
    // schedule.
    for (PeerTransfer* transfer : {&notifier, &puller}) transfer->RunStateSyncsHeldByBlock(*controller);
    for (const std::shared_ptr<SyncPeer>& peer : {toHigh, toLow}) EXPECT_FALSE(peer->stateTask->IsPending());
    controller->initialized = false;
}

TEST_F(TransferStateSync, NotifyingOpensOneStateNotify) {
    PeerTransfer& transfer = Make(low);
    const std::shared_ptr<SyncPeer> peer = Found(transfer, high, kPeerPlain);
    TakeNewLogTexts();
    EXPECT_TRUE(transfer.SendStateNotifyToPeer(peer));
    ASSERT_TRUE(peer->stateNotifyConnection);
    EXPECT_EQ(peer->stateNotifyConnection->GetName(), "state notify");
    EXPECT_EQ(Lines("Going to send state notify to peer 10.1.2.3:4000 - root:").size(), 1u);

    // A second notice while the first is open is refused with false, in the same way as a second
    // pull.
    EXPECT_FALSE(transfer.SendStateNotifyToPeer(peer));
    EXPECT_EQ(Lines("SendStateNotifyToPeer - already pending request").size(), 1u);
    peer->OnRequestFinished(peer->stateNotifyConnection.get());
    EXPECT_FALSE(peer->stateNotifyConnection);

    // Offline, gone, or a files controller not ready: done, nothing opened.
    controller->ready = false;
    // Unlike a pull, which gives false while the controller loads, a notice counts as done here
    // and is not tried again.
    EXPECT_TRUE(transfer.SendStateNotifyToPeer(peer));
    controller->ready = true;
    peer->OnDisconnected();
    EXPECT_TRUE(transfer.SendStateNotifyToPeer(peer));
    // An empty weak pointer stands in for a peer that went away before its task ran.
    EXPECT_TRUE(transfer.SendStateNotifyToPeer(std::weak_ptr<SyncPeer>()));
    // The one connection is from the first notice; none of the later calls opened another.
    EXPECT_EQ(accepted.size(), 1u);
}

TEST_F(TransferStateSync, AFailedOpenIsRetried) {
    PeerTransfer* transfer = nullptr;
    const std::shared_ptr<SyncPeer> peer = Puller(transfer);
    // Without a link no connection can be created, although the peer itself is online and may be
    // pulled.
    transfer->link = nullptr;
    TakeNewLogTexts();
    EXPECT_FALSE(transfer->SyncStateWithPeer(peer));
    EXPECT_EQ(Lines("SyncStateWithPeer - can't create outgoing req").size(), 1u);
    EXPECT_FALSE(peer->stateSyncConnection);
    // A failed open must leave no active merge behind, or repeated failures would use up the limit
    // and block other peers.
    EXPECT_EQ(transfer->GetMergeController().GetActiveCount(), 0u);
}

TEST_F(TransferStateSync, ClusterFollowersSyncOnlyWithSiblings) {
    PeerTransfer& transfer = Make(high);
    const std::shared_ptr<SyncPeer> plain = Found(transfer, low, kPeerPlain);
    const std::shared_ptr<SyncPeer> leader = Found(transfer, testsupport::CountingPeer(0x11), kPeerOwnClusterLeader);
    const std::shared_ptr<SyncPeer> sibling =
        Found(transfer, testsupport::CountingPeer(0x12), kPeerOwnClusterFollower);
    // All three peers have a task before the role changes, so a missing task later was removed by
    // the rescheduling.
    ASSERT_TRUE(plain->stateTask && leader->stateTask && sibling->stateTask);
    EXPECT_TRUE(transfer.CanSyncStateWith(*plain));

    // The role changes after the peers were found, so each peer has to be scheduled again for the
    // new rules to reach its task.
    tree.ctx->clusterRole = ClusterRole::kFollower;
    TakeNewLogTexts();
    for (const std::shared_ptr<SyncPeer>& peer : {plain, leader, sibling}) transfer.ScheduleStateUpdate(peer);
    EXPECT_FALSE(plain->stateTask);
    EXPECT_TRUE(leader->stateTask);
    // The sibling loses its scheduled task, yet CanSyncStateWith still allows it below: having no
    // task does not mean that syncing is forbidden.
    EXPECT_FALSE(sibling->stateTask);
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(Count(lines, "HA follower resets state update for"), 1u);
    EXPECT_EQ(Count(lines, "reset state update for sibling"), 1u);
    EXPECT_FALSE(transfer.CanSyncStateWith(*plain));
    EXPECT_TRUE(transfer.CanSyncStateWith(*leader));
    EXPECT_TRUE(transfer.CanSyncStateWith(*sibling));
}

TEST_F(TransferStateSync, MergeNowRunsAFreshPullAtOnce) {
    PeerTransfer* transfer = nullptr;
    const std::shared_ptr<SyncPeer> peer = Puller(transfer);
    TakeNewLogTexts();
    // This id is below the agent's own 0x20, so the pull would be ours and the missing peer is
    // reported.
    transfer->MergeNow(testsupport::CountingPeer(0x05));
    EXPECT_EQ(Lines("PeerMessageConnection for unknown peer").size(), 1u);
    // An id above this agent's is the other side's to pull.
    transfer->MergeNow(testsupport::CountingPeer(0x30));
    // With 0x30 the call ends before the peer is looked up, so nothing is logged about it being
    // unknown.
    EXPECT_TRUE(Lines("PeerMessageConnection for unknown peer").empty());

    transfer->MergeNow(low);
    ASSERT_TRUE(peer->stateTask);
    EXPECT_TRUE(peer->stateTask->IsImmediate());
    // Finding the peer had already scheduled an immediate pull, so it is the reason that shows
    // MergeNow renewed the task.
    EXPECT_EQ(peer->stateTask->GetReason(), "test - merge now");
    Cycle();
    EXPECT_TRUE(peer->stateSyncConnection);
}

}  // namespace transfer_state_sync_test
