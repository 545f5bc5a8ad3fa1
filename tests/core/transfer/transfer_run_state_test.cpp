/*
 * Drives a TestTransfer through pause, stop and start calls, then checks which sources still hold
 * it, what a listener heard and which log lines appeared. The fixture owns the transfer and the
 * listener, while further fixtures add a file tree with errors or a folder key. A pause stops the
 * transfer unless merging while paused is on, and most later checks follow from whether that stop
 * was made. Listener records and log lines pile up until they are taken or cleared, so tests drain
 * them before the step they measure. The rest covers error resets, key changes, allowed networks,
 * scheduler blocks and a pause loaded from storage.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/MessageThreadFixture.h"
#include "core/status/FolderState.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "core/TreeFilesController.h"
#include "errors/SyncErrors.h"
#include "core/discovery/NetworkState.h"
#include "fs/LineCapture.h"
#include "support/TestFolderKey.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

using runstate::Heard;
using runstate::TestTransfer;

constexpr uint32_t kUser = FolderState::kPauseUser;
// The source that OnPauseConditionChanged sets and clears, kept apart from kUser so that the
// condition ending can't lift a user's pause.
constexpr uint32_t kCondition = FolderState::kPauseTag;
constexpr uint32_t kAny = FolderState::kAnySource;

class TransferRunStateTest : public ::testing::Test {
protected:
    // Registers the listener with the fixture's first transfer alone; a test that replaces the
    // transfer has to add it again to hear the new one.
    void SetUp() override { transfer->AddListener(&heard, "heard"); }
    // Lines of the capture that contain text.
    int CountLines(const std::string& text) {
        int n = 0;
        // Each matching line adds 1 however often the text occurs in it, so the result counts
        // lines, not occurrences.
        for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // Lines logged while a test prepares its state count too, so clear the log before the step
    // whose lines are to be counted.
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    std::unique_ptr<TestTransfer> transfer = std::make_unique<TestTransfer>();
    Heard heard;
};

// One row of UnpauseRules: the pauses and settings that lead up to a single Unpause call, then
// what must hold after it.
struct UnpauseCase {
    const char* name;
    std::vector<int> pausedBy;  // in this order, with mergeBefore in force
    bool mergeBefore;
    bool mergeNow;  // the setting when Unpause runs
    int unpaused;
    bool stillPaused;
    bool stoppedByPause;
    // Can be true together with stillPaused: listeners hear a resume when the stop ends, even if
    // another source still holds the pause. Also decides whether "unpaused: done" is logged.
    bool toldResumed;
    bool started;  // Start ran ("Start synchronization")
};

// The stop a pause made ends when the last source goes, or when merging is allowed by the time
// Unpause runs. Start runs just in the rows where there was such a stop to end.
TEST_F(TransferRunStateTest, UnpauseRules) {
    // Third row traced: sources 2 and 4 pause with merging off, so the transfer is stopped. The
    // setting turns on and Unpause(4) leaves source 2, so IsPaused stays true, yet the stop is
    // lifted, Start runs and "resumed:0" is heard. In the seventh row merging was on, so nothing
    // was stopped, and turning the setting off before Unpause(4) does not stop it either.
    const UnpauseCase cases[] = {
        {"last pause, not merging", {2}, false, false, 2, false, false, true, true},
        {"one of two, not merging", {2, 4}, false, false, 4, true, true, false, false},
        {"one of two, may merge now", {2, 4}, false, true, 4, true, false, true, true},
        {"last pause, merging", {2}, true, true, 2, false, false, true, false},
        {"one of two, merging", {2, 4}, true, true, 4, true, false, false, false},
        {"last pause, merging, setting turned off", {2}, true, false, 2, false, false, true, false},
        {"one of two, merging, setting turned off", {2, 4}, true, false, 4, true, false, false, false},
        {"not paused", {}, false, false, 2, false, false, false, false},
        {"source that holds nothing", {2}, false, false, 4, true, true, false, false},
    };
    for (const UnpauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh transfer per row keeps pause sources of one row out of the next. The listener is
        // shared by the rows, hence the new registration and the Take below.
        transfer = std::make_unique<TestTransfer>();
        transfer->AddListener(&heard, "heard");
        transfer->SetMerge(c.mergeBefore);
        for (int source : c.pausedBy) transfer->Pause(source, "test");
        heard.Take();
        log.Clear();
        // Changed after the pauses and without ApplyMergeWhilePaused, so Unpause is the first step
        // that can act on the new setting.
        transfer->SetMerge(c.mergeNow);

        transfer->Unpause(c.unpaused, "done");

        EXPECT_EQ(transfer->IsPaused(), c.stillPaused);
        EXPECT_EQ(transfer->StoppedBy(FolderState::kStopPause), c.stoppedByPause);
        EXPECT_EQ(heard.Take(), c.toldResumed ? std::vector<std::string>{"resumed:0"} : std::vector<std::string>{});
        EXPECT_EQ(CountLines("Start synchronization"), c.started ? 1 : 0);
        EXPECT_EQ(CountLines("unpaused: done"), c.toldResumed ? 1 : 0);
    }
}

TEST_F(TransferRunStateTest, SecondPauseSourceWithoutMergingStaysPausedAndQuiet) {
    transfer->SetMerge(false);
    transfer->Pause(kUser, "user");
    transfer->Pause(kCondition, "condition");
    // Two Pause calls give one notification and one stop: the second source is added to a pause
    // already in force.
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"paused:0"});
    EXPECT_EQ(CountLines("Stop synchronization"), 1);

    // The user's source remains, so the stop stays and no listener is told; the resume comes with
    // the last source below.
    transfer->Unpause(kCondition, "condition");
    EXPECT_TRUE(transfer->PausedBy(kUser));
    EXPECT_TRUE(transfer->IsStopped());
    EXPECT_TRUE(heard.Take().empty());

    transfer->Unpause(kUser, "user");
    EXPECT_FALSE(transfer->IsPaused());
    EXPECT_FALSE(transfer->IsStopped());
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"resumed:0"});
}

TEST_F(TransferRunStateTest, PauseWhileMergingKeepsPeersAndStopsNothing) {
    // The peer is made for this transfer but has to be put in its list by hand. The test keeps its
    // own reference to check afterwards that the peer was not detached.
    auto peer = std::make_shared<runstate::OfferedPeer>(*transfer, testsupport::CountingPeer(40));
    transfer->peers.push_back(peer);
    transfer->SetMerge(true);

    transfer->Pause(FolderState::kPauseGlobal, "core");
    // The number is 1 here with one peer in the list; the merging rows of UnpauseRules, without
    // peers, hear 0.
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"paused:1"});
    EXPECT_TRUE(transfer->State().GetMergeWhilePaused());
    EXPECT_FALSE(transfer->IsStopped());
    EXPECT_EQ(CountLines("Stop synchronization"), 0);
    ASSERT_EQ(transfer->peers.size(), 1u);
    EXPECT_EQ(peer->GetTransfer(), transfer.get());

    transfer->Unpause(FolderState::kPauseGlobal, "core");
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"resumed:1"});
    // Nothing was stopped by the pause, so the resume has nothing to start.
    EXPECT_EQ(CountLines("Start synchronization"), 0);
    EXPECT_EQ(transfer->peers.size(), 1u);
}

TEST_F(TransferRunStateTest, PauseConditionRoundTripLeavesUserPauseAndStop) {
    // A user's stop.
    transfer->Stop(FolderState::kStopUser, false, false);
    // The folder is already stopped by the user when the condition pauses it, so two independent
    // holds exist from here on.
    transfer->OnPauseConditionChanged(true);
    EXPECT_TRUE(transfer->PausedBy(kCondition));
    EXPECT_TRUE(log.Contains("paused: "));
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"paused:0"});
    transfer->OnPauseConditionChanged(false);
    EXPECT_FALSE(transfer->IsPaused());
    // Ending the pause lifts at most the pause's own stop; a resume that cleared every stop source
    // would restart a folder the user had stopped.
    EXPECT_TRUE(transfer->StoppedBy(FolderState::kStopUser));
    EXPECT_FALSE(transfer->StoppedBy(FolderState::kStopPause));

    // A user's pause.
    transfer = std::make_unique<TestTransfer>();
    // This second transfer has no listener, so this half checks flags alone.
    transfer->Pause(kUser, "user");
    transfer->OnPauseConditionChanged(true);
    transfer->OnPauseConditionChanged(false);
    EXPECT_TRUE(transfer->PausedBy(kUser));
    EXPECT_FALSE(transfer->PausedBy(kCondition));
    EXPECT_TRUE(transfer->StoppedBy(FolderState::kStopPause));
}

TEST_F(TransferRunStateTest, MergeWhilePausedChangeKeepsUserPause) {
    transfer->SetMerge(false);
    transfer->Pause(kUser, "user");
    heard.Take();

    transfer->SetMerge(true);
    // Changing the setting does not touch a pause in force; this call does, lifting the pause's
    // stop while the pause source stays.
    transfer->ApplyMergeWhilePaused();
    EXPECT_TRUE(transfer->PausedBy(kUser));
    EXPECT_FALSE(transfer->IsStopped()) << "a paused folder that may merge is not stopped";
    EXPECT_TRUE(transfer->State().GetMergeWhilePaused());

    transfer->SetMerge(false);
    // The reverse direction: the folder is still paused and may no longer merge, so the pause's
    // stop comes back.
    transfer->ApplyMergeWhilePaused();
    EXPECT_TRUE(transfer->PausedBy(kUser));
    EXPECT_TRUE(transfer->StoppedBy(FolderState::kStopPause));
    EXPECT_TRUE(heard.Take().empty()) << "the pause itself did not change";

    transfer->Unpause(kUser, "user");
    EXPECT_FALSE(transfer->IsPaused());
    EXPECT_FALSE(transfer->IsStopped());

    // A running folder only notes the setting.
    transfer->SetMerge(true);
    transfer->ApplyMergeWhilePaused();
    EXPECT_FALSE(transfer->IsStopped());
    EXPECT_TRUE(transfer->State().GetMergeWhilePaused());
    // The one entry comes from the Unpause above; noting the setting on a running folder adds
    // none.
    EXPECT_TRUE(heard.Take() == std::vector<std::string>{"resumed:0"});
}

TEST_F(TransferRunStateTest, StartClearsItsSourceAndStartsDiscoveryWhenReady) {
    transfer->Start(FolderState::kStopUser, false);
    EXPECT_TRUE(log.Lines().empty()) << "a running folder logs nothing";

    transfer->Stop(FolderState::kStopUser, false, false);
    // Clears a source that does not hold the folder: the start is logged, but the user's stop
    // remains, so discovery must not begin.
    transfer->Start(FolderState::kStopGlobal, true);
    EXPECT_EQ(CountLines("Start synchronization"), 1);
    EXPECT_TRUE(transfer->StoppedBy(FolderState::kStopUser));
    EXPECT_EQ(transfer->discoveryStarts, 0);

    tree_fixture::Tree tree;
    // Discovery waits for a files controller that reports ready, so this one says so without
    // loading anything.
    struct Ready : testsupport::TreeFilesController {
        using TreeFilesController::TreeFilesController;
        bool IsReady() const override { return true; }
    };
    transfer->filesController = std::make_shared<Ready>(tree);
    // Removes the last stop source with a ready controller in place, and both together bring the
    // single discovery start.
    transfer->Start(FolderState::kStopUser, false);
    EXPECT_FALSE(transfer->IsStopped());
    EXPECT_EQ(transfer->discoveryStarts, 1);
}

// Adds a files controller, one peer and two files, so that a reset error can be followed to the
// offer made to the peer.
class TransferResetFileErrorTest : public TransferRunStateTest {
protected:
    struct ReadyFiles : testsupport::TreeFilesController {
        using TreeFilesController::TreeFilesController;
        bool IsReady() const override { return ready; }
        // Switched off by a test to show that ResetFileError then leaves everything as it is.
        bool ready = true;
    };

    void SetUp() override {
        TransferRunStateTest::SetUp();
        files = std::make_shared<ReadyFiles>(tree);
        transfer->filesController = files;
        transfer->CreatePeriodicTasks();
        peer = std::make_shared<runstate::OfferedPeer>(*transfer, testsupport::CountingPeer(60));
        transfer->peers.push_back(peer);
        recent = tree.Add(&tree.root(), "recent", FT_FILE);
        old = tree.Add(&tree.root(), "old", FT_FILE);
    }
    // The transfer belongs to the base class and would outlive the tree, files and clock declared
    // here, since derived members are destroyed first. Resetting it now lets it go while they
    // still exist.
    void TearDown() override { transfer.reset(); }

    tree_fixture::Tree tree;
    std::shared_ptr<ReadyFiles> files;
    std::shared_ptr<runstate::OfferedPeer> peer;
    // Borrowed from the tree, which is a member too; neither pointer is to be deleted here.
    SyncFileEntry* recent = nullptr;
    SyncFileEntry* old = nullptr;
    runstate::ScopedCoreClock clock{100000, 1700000000};
};

TEST_F(TransferResetFileErrorTest, ErrorOlderThanTheIntervalIsResetAndOffered) {
    // The ages lie on both sides of the interval: at 59 the error stays, at 61 it is reset.
    transfer->downloadErrors[recent] = CoreNow - 59;
    transfer->downloadErrors[old] = CoreNow - 61;

    transfer->ResetFileError();
    EXPECT_EQ(transfer->downloadErrors.count(recent), 1u);
    EXPECT_EQ(transfer->downloadErrors.count(old), 0u);
    // A reset entry is offered to the peers again at once; the one still in error must not be
    // among them.
    EXPECT_EQ(peer->offered, std::vector<SyncFileEntry*>{old});
    EXPECT_EQ(CountLines("reset dl error for \"old\""), 1) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(transfer->resetFileErrorTask->IsPending()) << "an error is left";

    // Brings the age of the remaining error from 59 to 61. The pending task is cancelled next, so
    // that a task pending after the second run could come from that run alone.
    CoreNow = CoreNow + 2;
    transfer->resetFileErrorTask->Cancel();
    transfer->ResetFileError();
    EXPECT_TRUE(transfer->downloadErrors.empty());
    EXPECT_FALSE(transfer->resetFileErrorTask->IsPending()) << "nothing left to reset";
}

TEST_F(TransferResetFileErrorTest, NothingWithoutAReadyFilesController) {
    // Far past the interval, so the controller not being ready is the one thing that can keep this
    // error.
    transfer->downloadErrors[old] = CoreNow - 1000;
    files->ready = false;
    transfer->ResetFileError();
    EXPECT_EQ(transfer->downloadErrors.size(), 1u);
    EXPECT_TRUE(peer->offered.empty());
    EXPECT_FALSE(transfer->resetFileErrorTask->IsPending());
}

class TransferKeyChangeTest : public TransferRunStateTest {
protected:
    void SetUp() override {
        TransferRunStateTest::SetUp();
        transfer->SetKey(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)));
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
        // the key without checking it.
        ASSERT_NE(transfer->GetFolderKey(), nullptr);
    }
};

TEST_F(TransferKeyChangeTest, KeyOfAnotherFolderIsRefusedWithAnError) {
    const std::shared_ptr<FolderKey> before = transfer->GetFolderKey();
    runstate::ScopedCoreClock clock(1000, 1700000000);
    // On the core thread the error reaches the folder state at once.
    RunAsCoreThread([&] {
        // The peer id equals that of the current key and just the folder differs, so the refusal
        // rests on the folder.
        EXPECT_FALSE(transfer->ChangeKey(testsupport::TestFolderKey(9, testsupport::CountingPeer(1))));
        EXPECT_FALSE(transfer->ChangeKey(nullptr));
    });
    CoreLockGuard lock;
    EXPECT_EQ(transfer->GetFolderKey(), before);
    // Both refusals end in the same code, so this check does not tell which of them set it.
    EXPECT_TRUE(transfer->State().HasErrorCode(SE_SM_INVALID_SECRET));
    EXPECT_TRUE(heard.Take().empty());
}

TEST_F(TransferKeyChangeTest, SameSecretChangesNothingOtherAccessIsTold) {
    const std::shared_ptr<FolderKey> before = transfer->GetFolderKey();
    EXPECT_TRUE(transfer->ChangeKey(testsupport::TestFolderKey(7, testsupport::CountingPeer(1))));
    // Compares pointers: an equal secret is accepted, yet the existing key object stays in place
    // and no listener is told.
    EXPECT_EQ(transfer->GetFolderKey(), before);
    EXPECT_TRUE(heard.Take().empty());
    EXPECT_EQ(transfer->discoveryStarts, 0);

    const std::shared_ptr<FolderKey> readOnly = before->CreateReadOnlyCopy();
    ASSERT_NE(readOnly, nullptr);
    EXPECT_TRUE(transfer->ChangeKey(readOnly));
    EXPECT_EQ(transfer->GetFolderKey(), readOnly);
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"property:3"});
}

// The local API makes the new key from the secret alone: the folder stays
// the peer it was. A key that names its own peer keeps it.
TEST_F(TransferKeyChangeTest, ReadOnlySecretFromTextKeepsTheFolderPeer) {
    const std::shared_ptr<FolderKey> before = transfer->GetFolderKey();
    ASSERT_FALSE(before->GetPeerID().IsEmpty());
    const std::shared_ptr<FolderKey> fromText =
        FolderKey::Create(*before, CreateSyncSecret(before->secret->GetReadOnlyFullString()));
    ASSERT_NE(fromText, nullptr);
    // Precondition for the check below: the key made from text brings no peer id of its own.
    ASSERT_TRUE(fromText->GetPeerID().IsEmpty());
    EXPECT_TRUE(transfer->ChangeKey(fromText));
    ASSERT_EQ(transfer->GetFolderKey(), fromText);
    // The transfer holds the very object passed in, whose id was empty before, so ChangeKey filled
    // the folder's peer id into that key.
    EXPECT_EQ(transfer->GetFolderKey()->GetPeerID(), before->GetPeerID());

    const std::shared_ptr<FolderKey> own = testsupport::TestFolderKey(7, testsupport::CountingPeer(2));
    EXPECT_TRUE(transfer->ChangeKey(own));
    EXPECT_EQ(transfer->GetFolderKey()->GetPeerID(), testsupport::CountingPeer(2));
}

TEST_F(TransferKeyChangeTest, KeyFollowsTheConsoleTokenPolicy) {
    EXPECT_FALSE(transfer->GetFolderKey()->allowOlderKex);
    transfer->GetRunContext()->settings->Set<bool>(tsid::net_tls_require_mc_tokens, false);
    // The policy is applied while a key is being set, so a new key is needed after the setting
    // changed.
    transfer->SetKey(testsupport::TestFolderKey(8, testsupport::CountingPeer(1)));
    EXPECT_TRUE(transfer->GetFolderKey()->allowOlderKex);
}

TEST_F(TransferRunStateTest, AllowedInNetworkByInterfaceOrNetworkName) {
    struct Case {
        int minimum;
        std::vector<std::string> names;
        int type;
        std::string name;
        bool allowed;
    };
    // With a minimum of wired, Wi-Fi fails on its type, but a listed name such as "office" lets it
    // through. An empty name matches nothing, even an empty entry in the list.
    const Case cases[] = {
        {0, {}, NetworkState::NO_NETWORK, "", true},
        {NetworkState::WIRED_NETWORK, {}, NetworkState::WIFI_NETWORK, "", false},
        {NetworkState::WIRED_NETWORK, {}, NetworkState::WIRED_NETWORK, "", true},
        {NetworkState::WIRED_NETWORK, {"office"}, NetworkState::WIFI_NETWORK, "office", true},
        // No Wi-Fi name is known here: a list of names never matches.
        {NetworkState::WIRED_NETWORK, {"office"}, NetworkState::WIFI_NETWORK, "", false},
        {NetworkState::WIRED_NETWORK, {""}, NetworkState::WIFI_NETWORK, "", false},
    };
    // Makes the two members reachable from the test, which sets them directly instead of going
    // through settings.
    struct Open : TestTransfer {
        using TestTransfer::allowedSsids;
        using TestTransfer::minAllowedInterface;
    };
    for (const Case& c : cases) {
        Open open;
        open.minAllowedInterface = c.minimum;
        open.allowedSsids.insert(c.names.begin(), c.names.end());
        EXPECT_EQ(open.IsNetworkAllowed(c.type, c.name), c.allowed) << c.minimum << " " << c.type << " " << c.name;
    }
}

TEST_F(TransferRunStateTest, SchedulerBlocksReachTheFolderState) {
    transfer->SetUploadBlocked(true);
    EXPECT_FALSE(transfer->State().CanUpload());
    EXPECT_TRUE(transfer->State().CanDownload());
    // Both blocks overlap for a moment before the upload one is lifted, showing that neither call
    // resets the other.
    transfer->SetDownloadBlocked(true);
    transfer->SetUploadBlocked(false);
    EXPECT_TRUE(transfer->State().CanUpload());
    EXPECT_FALSE(transfer->State().CanDownload());
}

TEST_F(TransferRunStateTest, StoredPauseWithoutMergingComesBackStopped) {
    BencodedDict stored;
    stored.InsertInt("paused", 1);
    stored.InsertInt("stopped", 0);
    stored.InsertInt("mergeWhilePaused", 0);
    // The stored data says paused but not stopped; the stop is derived while loading, because
    // merging while paused is off.
    transfer->State().Load(stored);
    EXPECT_TRUE(transfer->StoppedBy(FolderState::kStopPause));
    // Clears the loaded pause completely, so the stored 1 came back as a source that kUser covers.
    transfer->Unpause(kUser, "user");
    EXPECT_FALSE(transfer->IsPaused());
    EXPECT_FALSE(transfer->IsStopped());
    EXPECT_TRUE(transfer->State().IsStopped(kAny) == transfer->IsStopped());
}

}  // namespace
