/*
 * Checks how a transfer comes into being: what Create sets up with a key and refuses without one,
 * which pause and stop state it takes over, and what its queries answer before that. Most tests
 * make a TestTransfer, pass it through CreateWith and read the counters, tasks and settings that
 * the test class exposes. The network type and the sync manager are shared by the whole process,
 * so a test that changes them puts them back before it ends. Reads and reports of folder errors
 * run on the core thread or under the core lock where their timing matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/MessageThreadFixture.h"
#include "core/status/ErrorHandler.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/discovery/NetworkState.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "support/TestFolderKey.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

using runstate::Heard;
using runstate::TestTransfer;

// Sets the process network state for one test and puts it back.
class CreationNetwork {
public:
    // The initialiser list reads the old type before the body replaces it. The tests declare the
    // guard ahead of the transfer, so the transfer is destroyed first, while the chosen type still
    // holds.
    explicit CreationNetwork(NetworkState::ConnectionType type)
        : saved_(NetworkState::Instance()->GetConnectionType()) {
        NetworkState::Instance()->OnNetworkChangeEvent(type, std::string());
    }
    ~CreationNetwork() { NetworkState::Instance()->OnNetworkChangeEvent(saved_, std::string()); }

private:
    NetworkState::ConnectionType saved_;
};

// The peer is the same CountingPeer(1) each time, so the seed alone tells two keys apart. Tests
// that need different keys pass different seeds, as with 5 and 6 below.
std::shared_ptr<FolderKey> CreationKey(uint8_t seed) {
    return testsupport::TestFolderKey(seed, testsupport::CountingPeer(1));
}

// Fixes the arguments that the tests don't vary and hands back Create's own answer, which is false
// for a null key. The jid of 17 is read back later through GetJid.
bool CreateWith(TestTransfer& transfer, std::shared_ptr<FolderKey> key,
                const std::vector<Listener<SyncCoreListener*>>& listeners = {}) {
    BaseTransfer::MCInfo info;
    info.jid = 17;
    return transfer.Create(std::move(key), nullptr, listeners, true, BencodedDict(), info);
}

// The missing key ends Create before initialisation: the error is recorded, but there is no
// transfer size and no controller.
TEST(TransferCreation, CreateWithoutSecretReportsInvalidSecretAndStops) {
    runstate::ScopedCoreClock clock(1000, 1700000000);
    TestTransfer transfer;
    // On the core thread the report reaches the folder state at once.
    RunAsCoreThread([&] { EXPECT_FALSE(CreateWith(transfer, nullptr)); });
    EXPECT_TRUE(transfer.State().HasErrorCode(SE_SM_INVALID_SECRET));
    EXPECT_EQ(transfer.GetTransferSizeOrNull(), nullptr) << "no initialisation";
    EXPECT_EQ(transfer.controllersMade, 0);
}

TEST(TransferCreation, CreateWithKeyInitialisesTheTransfer) {
    // With no network a new transfer starts out stopped, and the IsStopped check below would fail.
    CreationNetwork wired(NetworkState::WIRED_NETWORK);
    TestTransfer transfer;
    Heard heard;
    ASSERT_TRUE(CreateWith(transfer, CreationKey(3), {{&heard, "heard"}}));
    EXPECT_EQ(transfer.controllersMade, 1);
    EXPECT_NE(transfer.GetTransferSizeOrNull(), nullptr);
    EXPECT_EQ(transfer.GetJid(), 17);
    ASSERT_NE(transfer.updatePeersStatTask, nullptr);
    ASSERT_NE(transfer.resetFileErrorTask, nullptr);
    EXPECT_STREQ(transfer.updatePeersStatTask->GetName(), "UpdatePeersStat");
    EXPECT_STREQ(transfer.resetFileErrorTask->GetName(), "ResetFileError");
    EXPECT_FALSE(transfer.IsPaused());
    EXPECT_FALSE(transfer.IsStopped());

    // Its own settings layer now reaches it.
    transfer.appliedSettings.clear();
    // Settings applied during creation were cleared just above, so a list of exactly one entry
    // shows that this Set reached the transfer.
    transfer.GetRunContext()->settings->Set<int>(tsid::reset_file_error_interval, 120);
    EXPECT_EQ(transfer.appliedSettings, std::vector<uint64_t>{tsid::reset_file_error_interval});
    // The listener given to Create hears the transfer.
    transfer.Remove(false);
    // A single entry also means that creation left nothing in the listener's record.
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"removed"});
}

TEST(TransferCreation, ResetFileErrorIntervalIsReadAtEachScheduling) {
    CreationNetwork wired(NetworkState::WIRED_NETWORK);
    TestTransfer transfer;
    ASSERT_TRUE(CreateWith(transfer, CreationKey(3)));
    transfer.GetRunContext()->settings->Set<int>(tsid::reset_file_error_interval, 1000000);
    transfer.resetFileErrorTask->Schedule("test");
    const int64_t due = transfer.resetFileErrorTask->GetNextDue();
    // Cancelled so that the next due time comes from a fresh Schedule and not from the pending
    // one.
    transfer.resetFileErrorTask->Cancel();
    transfer.GetRunContext()->settings->Set<int>(tsid::reset_file_error_interval, 10);
    transfer.resetFileErrorTask->Schedule("test");
    // The start time t cancels out: (t + 1000000) - (t + 10) = 999990. An interval read once, when
    // the task was made, would give 0.
    EXPECT_EQ(due - transfer.resetFileErrorTask->GetNextDue(), 1000000 - 10);
}

TEST(TransferCreation, KeyIdTextIsTheInfoHashInLowerCaseHexAndStays) {
    TestTransfer transfer;
    EXPECT_EQ(transfer.GetKeyIdText(), "");

    const std::shared_ptr<FolderKey> key = CreationKey(5);
    transfer.SetKey(key);
    const std::string text = transfer.GetKeyIdText();
    EXPECT_EQ(text, key->GetIdHex());
    // Two digits per byte make 40 characters for a hash of 20 bytes.
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The first key settles the text. A second key with another id must leave it alone.
    transfer.SetKey(CreationKey(6));
    EXPECT_EQ(transfer.GetKeyIdText(), text);

    TestTransfer named;
    // A job id present before the key arrives is used in place of the hash.
    named.mcInfo.jobId = "job-1";
    named.SetKey(key);
    EXPECT_EQ(named.GetKeyIdText(), "job-1");
}

TEST(TransferCreation, AddListenersAddsEachListenerOnce) {
    TestTransfer transfer;
    Heard a, b;
    transfer.AddListener(&a, "a");
    // Listeners are told apart by pointer, not by name: "again" is the a already held, the second
    // b is dropped and null is skipped. A double entry would show as two "removed" events.
    transfer.AddListeners({{&a, "again"}, {&b, "b"}, {&b, "b twice"}, {nullptr, "none"}});
    transfer.Remove(false);
    EXPECT_EQ(a.Take(), std::vector<std::string>{"removed"});
    EXPECT_EQ(b.Take(), std::vector<std::string>{"removed"});

    // Remove(false) leaves the listeners registered, so a is still found once, and then no more.
    EXPECT_TRUE(transfer.RemoveListener(&a));
    EXPECT_FALSE(transfer.RemoveListener(&a));
}

// The two source lists are put on the core before the transfer is made; paused and stopped are
// what the transfer must show after Create.
struct InitialStateCase {
    const char* name;
    std::vector<int> corePausedBy;
    std::vector<int> coreStoppedBy;
    NetworkState::ConnectionType network;
    // Such a folder ignores the core's pause and also a stop held by source 2 alone. With {2, 4}
    // source 4 still counts, so it is stopped, and a missing network stops it too.
    bool ignoresGlobalPause;
    bool paused;
    bool stopped;
};

TEST(TransferCreation, InitialRunStateFollowsTheCoreAndTheNetwork) {
    const InitialStateCase cases[] = {
        {"core running", {}, {}, NetworkState::WIRED_NETWORK, false, false, false},
        {"core paused", {1}, {}, NetworkState::WIRED_NETWORK, false, true, false},
        {"core paused, service folder", {1}, {}, NetworkState::WIRED_NETWORK, true, false, false},
        {"core stopped", {5}, {5}, NetworkState::WIRED_NETWORK, false, true, true},
        {"core stopped, service folder", {}, {3}, NetworkState::WIRED_NETWORK, true, false, true},
        {"core stopped by source 2 alone", {}, {2}, NetworkState::WIRED_NETWORK, false, false, true},
        {"core stopped by source 2 alone, service folder", {}, {2}, NetworkState::WIRED_NETWORK, true, false, false},
        {"core stopped by source 2 and another, service folder", {}, {2, 4}, NetworkState::WIRED_NETWORK, true, false,
         true},
        {"no network", {}, {}, NetworkState::NO_NETWORK, false, false, true},
        {"no network, service folder", {}, {}, NetworkState::NO_NETWORK, true, false, true},
    };
    // The core's pause and stop states belong to this manager, and one instance serves all rows.
    SyncManager::Create();
    SyncManager& core = *SyncManager::syncManager;
    for (const InitialStateCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int source : c.corePausedBy) core.GetPauseState().Add(source, 0);
        for (int source : c.coreStoppedBy) core.GetStopState().Add(source, 0);
        {
            // The network changes before the transfer exists, so the transfer must pick the state
            // up during Create and not from an event.
            CreationNetwork network(c.network);
            TestTransfer transfer;
            transfer.ignoresGlobalPause = c.ignoresGlobalPause;
            ASSERT_TRUE(CreateWith(transfer, CreationKey(9)));
            EXPECT_EQ(transfer.PausedBy(FolderState::kPauseGlobal), c.paused);
            // Where a row expects false, the overall state also rules out sources other than the
            // global one.
            EXPECT_EQ(transfer.IsPaused(), c.paused);
            EXPECT_EQ(transfer.StoppedBy(FolderState::kStopGlobal), c.stopped);
            EXPECT_EQ(transfer.IsStopped(), c.stopped);
        }
        // The sources come off after the transfer is gone. One left behind would pause or stop the
        // rows that follow.
        for (int source : c.corePausedBy) core.GetPauseState().Remove(source);
        for (int source : c.coreStoppedBy) core.GetStopState().Remove(source);
    }
    SyncManager::Destroy();
}

TEST(TransferCreation, APeersPolicyConflictBeforeInitOnlyLogsAndShowsAtTheNextReport) {
    runstate::ScopedCoreClock clock(1000, 1700000000);
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    TestTransfer transfer;
    BencodedDict network;
    const std::string peer = std::string(40, 'B');
    network.InsertList("priority").AppendList().AppendString(peer.data(), peer.size());
    // A is allowed locally while the network's priority list names B, and that makes the conflict.
    transfer.peersPolicy->SetAllowedPeers({std::string(40, 'A')});
    transfer.peersPolicy->UpdateNetworkPolicy(&network);
    EXPECT_TRUE(log.Has("PeersPolicyErrorsHandler: Failed to report error. folderState initialized = 0"));
    EXPECT_FALSE(transfer.State().HasErrorCode(SE_PEERS_POLICY_INVALID_USE));

    ASSERT_TRUE(CreateWith(transfer, CreationKey(5)));
    CoreLockGuard lock;
    // Create doesn't replay the earlier report, which went to the log alone.
    EXPECT_FALSE(transfer.State().HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    // Withdrawing the network policy and giving it again raises the conflict anew, this time with
    // an initialised folder state to record it.
    transfer.peersPolicy->UpdateNetworkPolicy(nullptr);
    transfer.peersPolicy->UpdateNetworkPolicy(&network);
    EXPECT_TRUE(transfer.State().HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    transfer.Remove(false);
}

TEST(TransferCreation, DestroyLogsOnlyWithAKey) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    { TestTransfer transfer; }
    EXPECT_TRUE(log.Take().empty());

    auto transfer = std::make_unique<TestTransfer>();
    transfer->SetKey(CreationKey(4));
    // Formatted while the object lives, since get() returns null after the reset.
    const std::string address = StrFormat("%p", static_cast<void*>(transfer.get()));
    transfer.reset();
    const std::vector<std::string> lines = log.Take();
    // One line for the whole life of the keyed transfer, so SetKey adds none of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]: [" + address + "] destroy"), std::string::npos) << lines[0];
    // rfind from position 0 can match at the very start alone, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind("SF[", 0), 0u) << lines[0];
}

TEST(TransferCreation, ClearErrorScope8SaysWhetherThereWereAny) {
    runstate::ScopedCoreClock clock(1000, 1700000000);
    TestTransfer transfer;
    CoreLockGuard lock;
    EXPECT_FALSE(transfer.ClearErrorScope8());
    transfer.State().AddErrorEntry(std::make_shared<TransferError>(kErrorScopeFileEntries, SE_SM_INVALID_SECRET, ""));
    // An error of another scope, which must survive the clearing.
    transfer.State().AddErrorEntry(std::make_shared<TransferError>(kErrorScopeDatabase, SE_SM_NO_IDENTITY, ""));
    EXPECT_TRUE(transfer.ClearErrorScope8());
    EXPECT_FALSE(transfer.ClearErrorScope8());
    EXPECT_FALSE(transfer.State().HasErrorCode(SE_SM_INVALID_SECRET));
    EXPECT_TRUE(transfer.State().HasErrorCode(SE_SM_NO_IDENTITY));
}

TEST(TransferCreation, RepeatedReportsAllReachTheHandler) {
    // Counts additions and ignores the rest. GetScopeErrorCode answers 0 even after an addition,
    // so a caller that asks is told that no error stands.
    class Counting final : public ErrorHandler {
    public:
        void AddError(const std::shared_ptr<BaseTransferError>&) override { ++added; }
        void ResetError(ErrorScope, SYNC_ERROR) override {}
        void ResetErrorsScope(ErrorScope) override {}
        void RemoveErrorsIf(const ErrorPredicate&) override {}
        SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
        int added = 0;
    };
    runstate::ScopedCoreClock clock(1000, 1700000000);
    TestTransfer transfer;
    auto handler = std::make_shared<Counting>();
    transfer.SetErrorHandler(handler);
    RunAsCoreThread([&] {
        // Scope, code and text are the same in both calls, so any merging of equal reports ahead
        // of the handler would leave the count at 1.
        transfer.ReportError(kErrorScopeFirst, SE_SM_INVALID_SECRET, false, "");
        transfer.ReportError(kErrorScopeFirst, SE_SM_INVALID_SECRET, false, "");
    });
    EXPECT_EQ(handler->added, 2);
}

TEST(TransferCreationDeathTest, TransferSizeBeforeInitialisationEndsTheProcess) {
    // This style runs the dying statement in a freshly started process rather than a plain fork,
    // which is more reliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestTransfer transfer;
    EXPECT_DEATH(transfer.GetTransferSize(), "");
}

// Create was not called, so each query has to answer without a controller: fixed values for the
// two getters, a refusal for the files.
TEST(TransferCreation, ClusterQueriesWithoutFilesController) {
    TestTransfer transfer;
    EXPECT_EQ(transfer.GetFilesState(), 7);
    EXPECT_EQ(transfer.GetClusterType(), 0);
    std::vector<SyncFileEntry> none;
    EXPECT_FALSE(transfer.AddFilesFromRemote(std::move(none), nullptr));
}

}  // namespace
