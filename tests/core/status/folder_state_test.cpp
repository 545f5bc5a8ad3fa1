/*
 * Tests FolderState as a whole: merging reports, deciding on transfers, rechecking on ticks,
 * answering queries, listing, saving and loading. Entries go in by AddError, which merges or drops
 * repeats, or by AddErrorEntry, which the tests use to place entries side by side that AddError
 * would combine. Time stands still unless a test moves CoreNow or CoreWallNow, so a delay is
 * tested by setting the clock and then ticking. Scripted entries return a chosen recheck answer,
 * which decides whether they stay, are announced as updated or are removed. States built inside a
 * test use the fixture's transfer, so their events reach the same recorder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferListenerRecorder.h"
#include "core/ErrorTestSupport.h"
#include "core/state/FolderConfig.h"
#include "core/status/FolderState.h"
#include "core/state/SettingsFile.h"
#include "events/SyncCoreListener.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningTrackerError.h"
#include "core/WarningFakes.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "logging/DebugOptions.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace folder_state_test {

using testsupport::Heard;
using Recorder = testsupport::TransferListenerRecorder;

// An error whose recheck answers what the test says, noting each call.
class ScriptedError : public TransferError {
public:
    ScriptedError(ErrorScope scope, SYNC_ERROR code, std::string text = "scripted")
        : TransferError(scope, code, std::move(text)) {}

    // The full flag tells the callers apart: OnSecondsTick passes false and RecheckAllErrors
    // passes true.
    int Recheck(BaseTransfer&, bool full) override {
        rechecks.push_back({CoreNow.load(), full});
        return answer;
    }

    struct Call {
        int64_t at;
        bool full;
        // Lets EXPECT_EQ compare whole vectors of calls, so a missing, extra or mistimed recheck
        // fails the test.
        bool operator==(const Call& o) const { return at == o.at && full == o.full; }
    };
    // 1 keeps the entry silently, 2 keeps it and makes the state announce an update, 0 makes the
    // state remove it.
    int answer = 1;
    std::vector<Call> rechecks;
};

class ScriptedWarning : public TransferWarning {
public:
    // The kind must differ between warnings handed to AddError in one test, because a second
    // warning of a kind may be dropped as a repeat.
    explicit ScriptedWarning(int32_t kind) { warning_type = kind; }

    int Recheck(BaseTransfer&, bool) override { return answer; }
    uint64_t GetSize() const override { return 1; }
    void SerializeData(BencodedDict&, BaseTransfer*, uint64_t) const override {}

    int answer = 1;
};

// A cloud storage: every operation fails, but it says it is cloud storage.
class CloudBridge final : public FSBridgeImplFaulty {
public:
    // This answer is the sole difference from the plain faulty bridge, so the shutdown test can
    // blame any change in behaviour on it.
    bool IsCloud() const override { return true; }
};

// Carries a chosen storage bridge to the state by way of transfer.controller. It knows no entries
// and no scan history, so nothing but the bridge can influence a test.
class BridgeController final : public SyncFilesController {
public:
    explicit BridgeController(std::shared_ptr<FSBridgeImplBase> b) : bridge(std::move(b)) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }
    std::string GetRootPath() const override { return {}; }

    std::shared_ptr<FSBridgeImplBase> bridge;
};

// Each call makes a new object with its own id, while equal paths give equal content. The repeat
// test needs exactly that: the same report in another object.
std::shared_ptr<TransferWarningFileLocked> FileLocked(std::initializer_list<const char*> paths) {
    auto w = std::make_shared<TransferWarningFileLocked>();
    for (const char* p : paths) w->AddFile(PathVectorT<std::string>(std::string(p), '/'), ErrorInfo(EBUSY));
    return w;
}

SockAddr TrackerAddr(const char* literal) {
    bool ok = false;
    SockAddr a = SockAddr::Parse(literal, &ok);
    EXPECT_TRUE(ok) << literal;
    a.port = 3000;
    return a;
}

const TrackerKey kTracker{TrackerAddr("10.0.0.1"), SockAddr::MakeAny(true)};

std::shared_ptr<TransferWarningTrackerError> TrackerWarning() {
    return std::make_shared<TransferWarningTrackerError>(
        kTracker, TrackerFailures{TrackerFailure{0, ErrorInfo(ECONNREFUSED, "refused")}});
}

std::vector<std::string> Lines(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

}  // namespace folder_state_test

using namespace folder_state_test;

class FolderStateTest : public ErrorObjectFixture {
protected:
    void SetUp() override {
        ErrorObjectFixture::SetUp();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        InitGlobalSettingsTable();
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        // Tests change settings on this child, as the recheck test does with its interval. The
        // root is rebuilt for each test, so such changes do not carry over.
        transfer.settings = TransferSettings::CreateChild(*root);
        transfer.config = std::make_shared<FolderConfig>();
        transfer.AddListener(&recorder, "recorder");
        TakeNewLogTexts();
    }
    void TearDown() override {
        // The shutdown flag and tracker_mode are not part of the fixture, so they outlive a test.
        // Left set, they would change how later tests behave.
        SetShuttingDown(false);
        EXPECT_TRUE(SetSettingFromText(FindSettingId("tracker_mode"), "lb"));
        ErrorObjectFixture::TearDown();
    }

    std::shared_ptr<BaseTransferError> Only(const FolderState::Entries& entries) {
        // Does not stop the test on a wrong count. An empty list yields null, so callers that
        // dereference the result check it first.
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? nullptr : entries.front();
    }

    warning_fakes::Transfer transfer;
    Recorder recorder;
    FolderState state{&transfer};
};

// ---- Taking reports in

TEST_F(FolderStateTest, ReportsOfOneScopeMergeAndListenersHearTheKeptEntry) {
    auto first = std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NO_FOLDER, "gone");
    auto second = std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NOT_ENOUGH_FREE_SPACE, "full");
    // Moves the wall clock on so the two reports carry different times, and the check below can
    // tell that the kept entry took the later one.
    CoreWallNow = kWallStart + 60;
    second->last_updated = CoreWallNow;

    state.AddError(first);
    state.AddError(second);

    const auto held = std::dynamic_pointer_cast<TransferError>(Only(state.GetShownErrors()));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->error, SE_FS_NOT_ENOUGH_FREE_SPACE);
    EXPECT_EQ(held->description, "full");
    EXPECT_EQ(held->last_updated, kWallStart + 60);
    // Every id a listener hears is one the listings and removals know.
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', first->id}, {'a', first->id}}));
    EXPECT_EQ(state.FindErrorById(first->id), held);
    // The second object's content went into the first entry, so its id was never announced and
    // cannot be found.
    EXPECT_EQ(state.FindErrorById(second->id), nullptr);
    // Two 'a' events but a single Added line: the merge is announced to listeners without being
    // logged as a new entry.
    EXPECT_EQ(Lines(TakeNewLogTexts(), "FolderState[null]: Added").size(), 1u);

    state.ResetErrorsScope(ErrorScope{3});
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', first->id}}));
}

TEST_F(FolderStateTest, RepeatsAreDropped) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<BaseTransferError>()> make;
    } rows[] = {
        {"the same error", [] { return std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad"); }},
        {"a second warning of a kind", [] { return FileLocked({"a"}); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh state for each row, so the previous row's entry cannot be what makes the report
        // a repeat.
        FolderState folder(&transfer);
        const std::shared_ptr<BaseTransferError> first = r.make();
        folder.AddError(first);
        recorder.Take();
        folder.AddError(r.make());
        EXPECT_TRUE(recorder.Take().empty());
        EXPECT_EQ(folder.FindErrorById(first->id), first);
        // The two sizes are summed because one row holds an error and the other a warning; either
        // way exactly one entry may remain.
        EXPECT_EQ(folder.GetShownErrors().size() + folder.GetAllWarnings().size(), 1u);
    }
}

TEST_F(FolderStateTest, DuringShutdownOnlyCloudFoldersDropReports) {
    const struct {
        const char* name;
        std::shared_ptr<FSBridgeImplBase> bridge;
        bool kept;
    } rows[] = {
        {"cloud", std::make_shared<CloudBridge>(), false},
        {"local", std::make_shared<FSBridgeImplFaulty>(), true},
    };
    // The flag is global and affects both rows; TearDown clears it.
    SetShuttingDown(true);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        transfer.controller = std::make_shared<BridgeController>(r.bridge);
        FolderState folder(&transfer);
        folder.AddError(std::make_shared<TransferError>(ErrorScope{6}, SE_FS_NO_PERMISSIONS, "denied"));
        EXPECT_EQ(folder.HasErrorCode(SE_FS_NO_PERMISSIONS), r.kept);
        // The drop leaves a log line, so the line must appear exactly in the row where the error
        // is not kept.
        EXPECT_EQ(HasLine(TakeNewLogTexts(), "FolderState[null]: Error ignored during shutdown"), !r.kept);
    }
}

TEST_F(FolderStateTest, ClusterVersionErrorGetsTheGroupTextAndAFreshIdentity) {
    transfer.clusterName = "east wing";
    auto reported = std::make_shared<TransferCriticalError>(ErrorScope{13}, SE_CLUSTER_VERSION_IS_OLD, "old");
    const uint64_t reportedId = reported->id;
    // An old time and an inactive state are planted here. The held entry has the current wall time
    // and is shown, so neither was carried over.
    reported->last_updated = 5;
    reported->active = false;
    CoreWallNow = kWallStart + 7;

    state.AddError(reported);

    const auto held = std::dynamic_pointer_cast<TransferError>(Only(state.GetShownErrors()));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->description,
              "Changing the size of High availability group east wing was not processed properly for this Agent. "
              "Please restart the Agent.");
    // The entry is announced under a new id, so a caller that remembers the id of its own report
    // will not find the entry by it.
    EXPECT_NE(held->id, reportedId);
    EXPECT_EQ(held->last_updated, kWallStart + 7);
    EXPECT_EQ(held->error_scope, 13);
    EXPECT_TRUE(held->IsCritical()) << "keeps its class";
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', held->id}}));
}

TEST_F(FolderStateTest, ResettingAScopeLeavesOtherScopesAndWarnings) {
    auto location = std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NO_FOLDER, "gone");
    auto whole = std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad");
    auto pending = std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NOT_ENOUGH_FREE_SPACE, "full");
    pending->active = false;
    auto warning = FileLocked({"a"});
    state.AddError(location);
    state.AddError(whole);
    state.AddError(warning);
    // AddErrorEntry keeps pending as an entry of its own. AddError merges reports of one scope,
    // and this one shares scope 3 with location.
    state.AddErrorEntry(pending);
    recorder.Take();
    TakeNewLogTexts();

    state.ResetErrorsScope(ErrorScope{3});

    EXPECT_EQ(Only(state.GetShownErrors()), whole);
    EXPECT_EQ(Only(state.GetAllWarnings()), warning);
    // The pending entry was never announced, so its removal is only logged.
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', location->id}}));
    // Two lines against one event: location is both logged and announced, pending is only logged.
    EXPECT_EQ(Lines(TakeNewLogTexts(), "FolderState[null]: Removed").size(), 2u);
}

TEST_F(FolderStateTest, ResetErrorRemovesOnlyThatCode) {
    state.AddError(std::make_shared<TransferError>(ErrorScope{6}, SE_FS_NO_PERMISSIONS, "denied"));
    // The scope matches but the code does not, so the error stays. Both have to match for a
    // removal.
    state.ResetError(ErrorScope{6}, SE_FS_NO_FOLDER);
    EXPECT_EQ(state.GetScopeErrorCode(ErrorScope{6}), SE_FS_NO_PERMISSIONS);
    state.ResetError(ErrorScope{6}, SE_FS_NO_PERMISSIONS);
    // 0 is the answer for a scope that holds no error.
    EXPECT_EQ(state.GetScopeErrorCode(ErrorScope{6}), 0);
}

// ---- Decisions

TEST_F(FolderStateTest, DownloadAndUploadDecisions) {
    // Builds critical errors, the class that can block transfers; the plain error row below shows
    // the contrast.
    const auto critical = [](int32_t scope, SYNC_ERROR code) {
        return std::make_shared<TransferCriticalError>(ErrorScope{scope}, code, "");
    };
    const struct {
        const char* name;
        std::function<void(FolderState&)> setup;
        bool download;
        bool upload;
    } rows[] = {
        {"nothing", [](FolderState&) {}, true, true},
        {"full disk plus another critical error",
         [&](FolderState& s) {
             // A full disk blocks downloads alone and takes precedence: uploads stay allowed
             // although the second error, by itself in the next row, blocks both directions.
             s.AddError(critical(3, SE_FS_NOT_ENOUGH_FREE_SPACE));
             s.AddError(critical(1, SE_SM_INVALID_SECRET));
         },
         false, true},
        {"a critical error", [&](FolderState& s) { s.AddError(critical(1, SE_SM_INVALID_SECRET)); }, false, false},
        {"a critical error of scope 14", [&](FolderState& s) { s.AddError(critical(14, SE_FS_NO_FOLDER)); }, true,
         true},
        {"a plain error", [](FolderState& s) {
             // Same scope and code as the blocking critical error above. Only the class differs,
             // so it is being critical that blocks, not the code.
             s.AddError(std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, ""));
         }, true, true},
        {"paused by a tag", [](FolderState& s) { s.AddPauseSources(FolderState::kPauseTag); }, false, false},
        {"stopped globally", [](FolderState& s) { s.AddStopSources(FolderState::kStopGlobal); }, false, false},
        {"uploads not allowed", [](FolderState& s) { s.SetUploadPaused(true); }, true, false},
        {"downloads not allowed", [](FolderState& s) { s.SetDownloadPaused(true); }, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Sources and errors add up within a state, so each row starts from an empty one.
        FolderState folder(&transfer);
        r.setup(folder);
        EXPECT_EQ(folder.CanDownload(), r.download);
        EXPECT_EQ(folder.CanUpload(), r.upload);
    }
}

TEST_F(FolderStateTest, PauseAndStopSourcesAreAskedByMask) {
    state.AddPauseSources(FolderState::kPauseGlobal);
    // The answer covers just the sources named in the mask: a global pause is invisible to a
    // question about the user's pause but is found by kAnySource.
    EXPECT_FALSE(state.IsPaused(FolderState::kPauseUser));
    EXPECT_TRUE(state.IsPaused(FolderState::kAnySource));
    state.RemovePauseSources(FolderState::kPauseGlobal);
    EXPECT_FALSE(state.IsPaused(FolderState::kAnySource));

    // The two arguments differ in kind: the first is a yes or no for the global pause, the second
    // a mask of stop sources.
    state.SetInitialSources(true, FolderState::kStopUser);
    EXPECT_TRUE(state.IsPaused(FolderState::kPauseGlobal));
    EXPECT_TRUE(state.IsStopped(FolderState::kStopUser));
    EXPECT_FALSE(state.IsStopped(FolderState::kStopGlobal));
}

// ---- Ticks

TEST_F(FolderStateTest, PendingTrackerWarningShowsAfterItsDelayOrGoesWithoutTrace) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId("tracker_mode"), "ha"));
    const struct {
        const char* name;
        bool trackerInUse;
    } rows[] = {{"still failing", true}, {"tracker no longer used", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The previous row left the clock at the end of the delay, so it is set back before the
        // new warning is made.
        CoreNow = kSteadyStart;
        transfer.config = std::make_shared<FolderConfig>();
        transfer.config->Assign({{r.trackerInUse ? "10.0.0.1:3000" : "10.0.0.9:3000"}}, {}, {});
        FolderState folder(&transfer);
        const auto warning = TrackerWarning();
        folder.AddError(warning);
        EXPECT_TRUE(recorder.Take().empty()) << "pending";

        // One step short of the delay nothing may happen; at exactly kActivationDelay the warning
        // is settled, so the boundary belongs to the active side.
        CoreNow = kSteadyStart + TransferWarningTrackerError::kActivationDelay - 1;
        folder.OnSecondsTick();
        EXPECT_TRUE(recorder.Take().empty());

        TakeNewLogTexts();
        CoreNow = kSteadyStart + TransferWarningTrackerError::kActivationDelay;
        folder.OnSecondsTick();
        if (r.trackerInUse) {
            EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', warning->id}}));
            EXPECT_EQ(Only(folder.GetAllWarnings()), warning);
        } else {
            EXPECT_TRUE(recorder.Take().empty());
            EXPECT_TRUE(folder.GetAllWarnings().empty());
            // A warning that was never shown leaves without an event and without a Removed line,
            // unlike a pending entry taken out by ResetErrorsScope, which is logged.
            EXPECT_FALSE(HasLine(TakeNewLogTexts(), "FolderState[null]: Removed"));
        }
    }
}

TEST_F(FolderStateTest, ActiveEntriesAreRecheckedAtMostEveryInterval) {
    // With an interval of 10, a recheck is due once 10 or more has passed since the last one.
    ASSERT_TRUE(transfer.settings->Set<int>(tsid::recheck_errors_interval, 10));
    CoreNow = kSteadyStart;
    state.OnSecondsTick();  // nothing held: the interval does not start
    auto error = std::make_shared<ScriptedError>(ErrorScope{6}, SE_FS_NO_PERMISSIONS);
    state.AddError(error);
    recorder.Take();

    // The tick at 1 rechecks. Those at 5 and 10 come 4 and 9 later and are skipped, 11 is exactly
    // 10 later and rechecks, and 20 is again 9 short of due. That leaves two calls and makes 21
    // the next due time.
    for (const int64_t at : {1, 5, 10, 11, 20}) {
        CoreNow = kSteadyStart + at;
        state.OnSecondsTick();
    }
    using Call = ScriptedError::Call;
    EXPECT_EQ(error->rechecks,
              (std::vector<Call>{{kSteadyStart + 1, false}, {kSteadyStart + 11, false}}));

    error->answer = 2;
    CoreNow = kSteadyStart + 21;
    state.OnSecondsTick();
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'u', error->id}}));

    // Runs at the same moment as the tick before it, so it does not wait for the interval, and it
    // asks for a full recheck.
    state.RecheckAllErrors();
    EXPECT_EQ(error->rechecks.back(), (Call{kSteadyStart + 21, true}));
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'u', error->id}}));

    // 31 is 10 after the recheck at 21, so this tick is due, and the answer 0 removes the error
    // with an 'r' event.
    error->answer = 0;
    CoreNow = kSteadyStart + 31;
    state.OnSecondsTick();
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', error->id}}));
    EXPECT_FALSE(state.HasShownError());
}

TEST_F(FolderStateTest, EntriesLimitIsLoggedAndReachesEveryEntry) {
    auto before = FileLocked({"a"});
    state.AddError(before);
    TakeNewLogTexts();

    state.SetEntriesLimit(5);

    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "FolderState[null]: updated the limit of entries in errors 100 -> 5"));
    EXPECT_EQ(before->limit, 5u);
    auto after = std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad");
    state.AddError(after);
    // The limit is remembered, so an error added after the change gets it too, not just those held
    // at the time.
    EXPECT_EQ(after->limit, 5u);
}

// ---- Queries

TEST_F(FolderStateTest, QueriesSeeVisibleAndHiddenEntriesAsTheyShould) {
    auto ignorable = std::make_shared<FileEntryError>(FileEntryErrorCode::Ignorable, ErrorInfo());
    auto hidden = std::make_shared<TransferErrorFileEntry>(ignorable);
    // With no flag set the entry is not visible. The rest of the test relies on this to separate
    // queries that count hidden entries from those that do not.
    ASSERT_EQ(hidden->flags, 0u);
    auto older = std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad secret");
    auto newer = std::make_shared<TransferError>(ErrorScope{6}, SE_FS_NO_PERMISSIONS, "denied");
    state.AddErrorEntry(older);
    state.AddErrorEntry(newer);
    // Added last on purpose: GetErrorInfo and GetLastShownError must pass over the newest entry
    // and return the one before it.
    state.AddErrorEntry(hidden);

    const ErrorInfo info = state.GetErrorInfo();
    EXPECT_EQ(info.code, SE_FS_NO_PERMISSIONS);
    EXPECT_EQ(info.message, "denied");
    EXPECT_EQ(info.http_status, 200);
    EXPECT_EQ(state.GetLastShownError(), newer);
    EXPECT_EQ(state.GetShownErrors(), (FolderState::Entries{older, newer}));
    EXPECT_TRUE(state.GetFileEntryErrors(false).empty());
    EXPECT_EQ(state.GetFileEntryErrors(true), (FolderState::Entries{hidden}));
    EXPECT_EQ(state.FindFileEntryError(FileEntryErrorCode::Ignorable), ignorable);
    EXPECT_EQ(state.FindFileEntryError(FileEntryErrorCode::SourceHasProblem), nullptr);
    // HasErrorCode also counts hidden entries, whereas FindShownError below gives null for the
    // same code.
    EXPECT_TRUE(state.HasErrorCode(hidden->error));
    EXPECT_EQ(state.FindShownError(ErrorScope{8}, hidden->error), nullptr);
    EXPECT_EQ(state.FindShownError(ErrorScope{6}, SE_FS_NO_PERMISSIONS), newer);
    EXPECT_FALSE(state.HasShownWarning());

    FolderState empty(&transfer);
    // Without errors the result is code 0 and an empty message, so callers can ask without first
    // checking that an error exists.
    EXPECT_EQ(empty.GetErrorInfo().code, 0);
    EXPECT_TRUE(empty.GetErrorInfo().message.empty());
}

TEST_F(FolderStateTest, WithoutATransferNothingIsTakenOrListed) {
    FolderState orphan(nullptr);
    // The constructor reports a null transfer but still finishes, so the object can be used below.
    // Taking the asserts here keeps this one out of the next check.
    EXPECT_EQ(TakeAsserts(), (std::vector<std::string>{"assert failed sync/core/FolderState:20"}));

    // Dropped quietly: the next list of asserts holds three texts, which belong to the three
    // listing calls.
    orphan.AddError(std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad"));
    EXPECT_FALSE(orphan.HasShownError());

    BencodedList list;
    BencodedDict dict;
    orphan.GetWarnings(list, true, true, 0);
    orphan.GetWarningInfo(dict, 1, true, 0);
    orphan.GetErrors(list);
    EXPECT_EQ(TakeAsserts(), (std::vector<std::string>{"assert failed sync/core/FolderState:528",
                                                       "assert failed sync/core/FolderState:561",
                                                       "assert failed sync/core/FolderState:606"}));
    // The calls left the list empty, so a caller gets no entries rather than partial ones.
    EXPECT_EQ(list.GetCount(), 0u);
}

// ---- Listings

TEST_F(FolderStateTest, GetWarningsDropsWarningsThatAreGoneAndHidesIgnoredOnes) {
    auto gone = std::make_shared<ScriptedWarning>(kWarningFileModified);
    // The warning will report at its next recheck that its cause is gone; until then it stays in
    // the queue.
    gone->answer = 0;
    auto shown = std::make_shared<ScriptedWarning>(kWarningConflict);
    auto ignored = std::make_shared<ScriptedWarning>(kWarningWriteACL);
    ignored->SetFlags(BaseTransferError::kShownFlag, false);
    state.AddError(gone);
    state.AddError(shown);
    state.AddError(ignored);
    TakeNewLogTexts();

    // Calls GetWarnings afresh each time, so a later call shows what an earlier one did to the
    // queue.
    const auto listedIds = [&](bool includeIgnored) {
        BencodedList list;
        state.GetWarnings(list, includeIgnored, false, 0);
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < list.GetCount(); ++i) ids.push_back(list.GetDict(i)->GetInt64("id"));
        return ids;
    };
    // Listing is not a pure read. It rechecks the warnings first, so gone is removed and logged
    // here, and ignored is left out because it was not asked for.
    EXPECT_EQ(listedIds(false), (std::vector<uint64_t>{shown->id}));
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "FolderState[null]: Removed"));
    EXPECT_EQ(state.FindErrorById(gone->id), nullptr);
    EXPECT_EQ(listedIds(true), (std::vector<uint64_t>{shown->id, ignored->id}));
}

TEST_F(FolderStateTest, GetErrorsListsShownErrorsAndGetWarningInfoOnlyWarnings) {
    auto shown = std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad");
    auto hidden = std::make_shared<TransferErrorFileEntry>(
        std::make_shared<FileEntryError>(FileEntryErrorCode::Ignorable, ErrorInfo()));
    auto warning = FileLocked({"a"});
    state.AddError(shown);
    state.AddError(hidden);
    state.AddError(warning);

    BencodedList errors;
    state.GetErrors(errors);
    // Two errors are held but one is hidden, and GetErrors lists just the shown one.
    ASSERT_EQ(errors.GetCount(), 1u);
    EXPECT_EQ(errors.GetDict(0)->GetInt64("id"), static_cast<int64_t>(shown->id));
    EXPECT_NE(errors.GetDict(0)->Get("data"), nullptr);

    BencodedDict info;
    // The id exists but belongs to an error, so the dictionary stays without an "id" and can be
    // reused for the warning below.
    state.GetWarningInfo(info, shown->id, false, 0);
    EXPECT_EQ(info.Get("id"), nullptr) << "an error is not a warning";
    state.GetWarningInfo(info, warning->id, false, 0);
    EXPECT_EQ(info.GetInt64("id"), static_cast<int64_t>(warning->id));
}

TEST_F(FolderStateTest, IgnoringMergesIgnoredWarningsOfConsolidatedKindsOnly) {
    // Kind 2 (file locked) is consolidated; kind 8 (trackers) is not.
    auto first = FileLocked({"a"});
    auto second = FileLocked({"b"});
    auto third = FileLocked({"c"});
    auto trackerOne = TrackerWarning();
    auto trackerTwo = TrackerWarning();
    // Placed with AddErrorEntry because AddError would not keep several file-locked warnings as
    // separate entries.
    for (const auto& e : std::initializer_list<std::shared_ptr<BaseTransferError>>{first, second, third, trackerOne,
                                                                                    trackerTwo})
        state.AddErrorEntry(e);
    // No ignored warning of this kind exists yet, so the first one is simply flagged and becomes
    // the one that later ones merge into. Its events are dropped to leave those of the merge.
    state.IgnoreWarning(first->id);
    recorder.Take();

    state.IgnoreWarning(second->id);
    state.IgnoreWarning(trackerOne->id);
    state.IgnoreWarning(trackerTwo->id);

    // The second warning is gone: its file b moved into first, which now lists a and b. The third,
    // still shown, took no part, and both tracker warnings remain as separate entries.
    EXPECT_EQ(state.GetAllWarnings(), (FolderState::Entries{first, third, trackerOne, trackerTwo}));
    EXPECT_TRUE(first->IsIgnored());
    EXPECT_TRUE(first->HasFile(PathVectorT<std::string>(std::string("a"), '/')));
    EXPECT_TRUE(first->HasFile(PathVectorT<std::string>(std::string("b"), '/')));
    EXPECT_FALSE(third->IsIgnored());
    EXPECT_EQ(third->files.size(), 1u);
    EXPECT_TRUE(trackerOne->IsIgnored());
    EXPECT_TRUE(trackerTwo->IsIgnored());
    // Merging removes second and says so; flagging the two tracker warnings sends no event.
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', second->id}}));
}

TEST_F(FolderStateTest, IgnoringAnErrorOrAnUnknownIdChangesNothing) {
    auto error = std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad");
    state.AddError(error);
    state.IgnoreWarning(error->id);
    // One past the sole entry's id, so it matches nothing.
    state.IgnoreWarning(error->id + 1);
    // All bits are still set, as they were at creation, so the attempt on an error did not touch
    // its flags.
    EXPECT_EQ(error->flags, ~0u);
    EXPECT_TRUE(TakeAsserts().empty());
}

// ---- Saved record and status

namespace {

BencodedDict Saved(const FolderState& state) {
    BencodeWriter writer;
    // Save writes bare keys and values with no enclosing dictionary, so the markers are added here
    // to make the bytes parse as one.
    writer.WriteRaw("d");
    state.Save(writer);
    writer.WriteRaw("e");
    return BencodedDict(writer.Bytes());
}

}  // namespace

TEST_F(FolderStateTest, SaveWritesUserSourcesAndPersistentEntriesOnly) {
    state.AddPauseSources(FolderState::kPauseGlobal);
    state.AddStopSources(FolderState::kStopUser);
    state.SetMergeWhilePaused(true);
    auto jobs = std::make_shared<TransferError>(ErrorScope{7}, SE_CLEANUP_FAILED, "clean-up");
    auto location = std::make_shared<TransferError>(ErrorScope{3}, SE_FS_NO_FOLDER, "gone");
    auto ignored = FileLocked({"a"});
    // Being ignored is what gets this warning saved; the shown one below is of the same kind and
    // is not written.
    ignored->SetFlags(BaseTransferError::kShownFlag, false);
    auto shown = FileLocked({"b"});
    for (const auto& e : std::initializer_list<std::shared_ptr<BaseTransferError>>{jobs, location, ignored, shown})
        state.AddErrorEntry(e);

    // The keys come in their fixed order, not sorted.
    BencodeWriter writer;
    state.Save(writer);
    const std::string text(writer.Bytes().begin(), writer.Bytes().end());
    // Only the user's sources are written: the global pause gives "paused" 0 and the user's stop
    // gives "stopped" 1. A result of 0 from rfind starting at 0 means the text begins with this
    // prefix.
    EXPECT_EQ(text.rfind("6:pausedi0e7:stoppedi1e16:mergeWhilePausedi1e6:errorsl", 0), 0u) << text;

    const BencodedDict saved = Saved(state);
    const BencEntity* errors = saved.Get("errors");
    ASSERT_NE(errors, nullptr);
    ASSERT_EQ(errors->GetType(), BENC_LIST);
    const auto& list = static_cast<const BencodedList&>(*errors);
    // Of four entries two are written, jobs and the ignored warning, in the order they were added.
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.GetDict(0)->GetInt64("id"), static_cast<int64_t>(jobs->id));
    EXPECT_EQ(list.GetDict(1)->GetInt64("id"), static_cast<int64_t>(ignored->id));

    FolderState restored(&transfer);
    restored.Load(saved);
    // The global pause set before saving does not come back, since it was never in the record.
    EXPECT_FALSE(restored.IsPaused(FolderState::kAnySource));
    EXPECT_TRUE(restored.IsStopped(FolderState::kStopUser));
    EXPECT_TRUE(restored.GetMergeWhilePaused());
    ASSERT_NE(restored.FindErrorById(jobs->id), nullptr);
    ASSERT_NE(restored.FindErrorById(ignored->id), nullptr);
    // The cleared flag survives the round trip, so a warning that was ignored is still ignored
    // after loading.
    EXPECT_EQ(restored.FindErrorById(ignored->id)->flags & BaseTransferError::kShownFlag, 0u);
}

TEST_F(FolderStateTest, LoadReadsTheRecordsKeysByTheirRules) {
    const auto dict = [](const std::function<void(BencodedDict&)>& fill) {
        BencodedDict d;
        fill(d);
        return d;
    };
    const struct {
        const char* name;
        BencodedDict stored;
        bool pausedByUser;
        bool stoppedByUser;
        bool mergeWhilePaused;
    } rows[] = {
        {"empty", BencodedDict(), false, false, false},
        {"stopped_by_user wins over paused",
         dict([](BencodedDict& d) {
             // The old key decides the user's pause, not the stop: 1 here pauses the folder
             // although "paused" says 0, and stoppedByUser stays false.
             d.InsertInt("stopped_by_user", 1);
             d.InsertInt("paused", 0);
         }),
         true, false, false},
        {"stopped_by_user 0 wins too",
         dict([](BencodedDict& d) {
             // Its presence counts, not its value: 0 overrides a "paused" of 1, so the folder is
             // not paused.
             d.InsertInt("stopped_by_user", 0);
             d.InsertInt("paused", 1);
         }),
         false, false, false},
        {"integers", dict([](BencodedDict& d) {
             d.InsertInt("paused", 1);
             d.InsertInt("stopped", 1);
             d.InsertInt("mergeWhilePaused", 1);
         }),
         true, true, true},
        {"boolean tags read as false", dict([](BencodedDict& d) {
             // The values are true but stored with a boolean tag, and these keys accept integers,
             // so they load as false.
             d.InsertBool("stopped", true);
             d.InsertBool("mergeWhilePaused", true);
         }),
         false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FolderState folder(&transfer);
        folder.Load(r.stored);
        EXPECT_EQ(folder.IsPaused(FolderState::kPauseUser), r.pausedByUser);
        EXPECT_EQ(folder.IsStopped(FolderState::kStopUser), r.stoppedByUser);
        EXPECT_EQ(folder.GetMergeWhilePaused(), r.mergeWhilePaused);
    }
}

TEST_F(FolderStateTest, LoadSkipsElementsNoKindAcceptsAndKeepsSourcesAlreadySet) {
    BencodedDict stored;
    BencodedList& errors = stored.InsertList("errors");
    // An element that is not a dictionary is passed over, and loading goes on with the next one.
    errors.AppendInt(7);
    errors.AppendDict().InsertInt("type", 1);  // no scope: no kind takes it
    BencodedDict& jobs = errors.AppendDict();
    jobs.InsertInt64("id", 77);
    jobs.InsertInt("type", 1);
    jobs.InsertInt64("last_updated", kWallStart);
    jobs.InsertInt("error_scope", 7);
    // The error is stored by its name, and the check below shows that Load turns the name back
    // into its code.
    jobs.InsertCString("error", SyncErrorName(SE_CLEANUP_FAILED).c_str());
    jobs.InsertCString("description", "clean-up");
    // The record has no "paused" key. Load must leave this source set, so a missing key does not
    // clear what is already there.
    state.AddPauseSources(FolderState::kPauseUser);

    state.Load(stored);

    EXPECT_TRUE(state.IsPaused(FolderState::kPauseUser));
    const auto held = std::dynamic_pointer_cast<TransferError>(Only(state.GetShownErrors()));
    ASSERT_NE(held, nullptr);
    // The stored id is kept rather than replaced by a new one, so an id known before saving still
    // finds the entry.
    EXPECT_EQ(held->id, 77u);
    EXPECT_EQ(held->error, SE_CLEANUP_FAILED);
}

TEST_F(FolderStateTest, StatusListsErrorsOnlyWhenOneIsVisible) {
    const auto hiddenError = [] {
        return std::make_shared<TransferErrorFileEntry>(
            std::make_shared<FileEntryError>(FileEntryErrorCode::Ignorable, ErrorInfo()));
    };
    {
        // A hidden error alone must not create the "errors" key, so its absence here means that
        // nothing is visible.
        FolderState folder(&transfer);
        folder.AddErrorEntry(hiddenError());
        BencodedDict status;
        folder.GetStatus(status);
        EXPECT_EQ(status.Get("errors"), nullptr);
    }

    auto hidden = hiddenError();
    state.AddErrorEntry(std::make_shared<TransferError>(ErrorScope{1}, SE_SM_INVALID_SECRET, "bad"));
    // With a visible error beside it the hidden one is listed as well, which is why the list below
    // has 2 elements.
    state.AddErrorEntry(hidden);
    // Two sources in one mask. The status reports each under its own key, and "paused" stays 0
    // because the user's source is not among them.
    state.AddPauseSources(FolderState::kPauseGlobal | FolderState::kPauseTag);
    state.AddStopSources(FolderState::kStopGlobal);
    state.SetDownloadPaused(true);
    BencodedDict status;
    status.InsertInt("stopped", 9);  // a key already there keeps its value

    state.GetStatus(status);

    const struct {
        const char* key;
        int32_t value;
    } keys[] = {{"paused", 0},       {"pausedGlobal", 1},   {"pausedTag", 1}, {"uploadPaused", 0},
                {"downloadPaused", 1}, {"stopped", 9}, {"stoppedGlobal", 1}, {"mergeWhilePaused", 0}};
    // The fallback -1 is no expected value, so a missing key fails instead of passing as 0.
    for (const auto& k : keys) EXPECT_EQ(status.GetInt(k.key, -1), k.value) << k.key;
    const BencEntity* errors = status.Get("errors");
    ASSERT_NE(errors, nullptr);
    const auto& list = static_cast<const BencodedList&>(*errors);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.GetDict(0)->GetInt("scope"), 1);
    EXPECT_EQ(list.GetDict(0)->GetInt64("error"), SE_SM_INVALID_SECRET);
    EXPECT_EQ(list.GetDict(1)->GetInt("scope"), 8);
    EXPECT_EQ(list.GetDict(1)->GetInt64("error"), hidden->error);
}
