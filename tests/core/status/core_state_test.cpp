/*
 * Exercises the core state that holds the agent's errors and warnings: entries are added hidden,
 * are shown by an update once their delay has passed, and leave at once, at a removal deadline or
 * when they turn invalid. The first fixture drives a standalone state directly and listens through
 * a core listener and the changed signal. The second runs the core object's per-second tick over
 * fake folders, jobs and stuck activities, and the third starts a whole core and makes its files
 * fail to save. Time is moved by hand, so tests set the clock, act, update and then compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/WarningFakes.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/CoreError.h"
#include "core/status/CoreState.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "logging/DebugOptions.h"
#include "net/Network.h"
#include "net/ServiceConnection.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/time/CoreClock.h"

namespace core_state_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Start values of the two clocks. Delays and removal deadlines count on the steady one, from
// kStart; last_updated and the tracker offset use the wall clock, at kWall.
constexpr int64_t kStart = 5000;
constexpr int64_t kWall = 1700000000;
constexpr SYNC_ERROR kCode = SE_NO_NETWORK;

std::string Code(SYNC_ERROR code) { return std::to_string(code); }

// What core listeners and the signal hear.
class CoreErrorRecorder : public SyncCoreListener {
public:
    // Codes in the order of their announcement, repeats included, so that an entry announced twice
    // would show up here.
    std::vector<SYNC_ERROR> shown;
    void OnCoreError(const std::shared_ptr<BaseCoreError>& error) override { shown.push_back(error->code); }
};

// A standalone core state; each test body runs as the core thread (see
// OnCore), so every operation runs at once. The core clocks are the test's.
class CoreStateTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The clocks are set before the state exists, because an error object stamped with a wall
        // time of 0 would count as invalid. The old value goes back in TearDown, as the clock is
        // shared with other tests.
        savedWall_ = CoreWallNow.load();
        CoreWallNow = kWall;
        SetSecond(kStart);
        state_ = std::make_unique<CoreState>();
        state_->changed.Connect([this](CoreState::Event event) { events_.push_back(event); });
        ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener_, "recorder"}));
        // Drops whatever the setup logged, so the tests compare only lines they caused themselves.
        TakeNewLogTexts();
    }
    void TearDown() override {
        // The listener was registered by address and is a member of this fixture, so it has to be
        // taken out before the fixture goes.
        SyncManager::RemoveListener(&listener_);
        state_.reset();
        CoreWallNow = savedWall_;
        MessageThreadFixture::TearDown();
    }

    // The clock at kStart + seconds, then an update.
    void UpdateAt(int64_t seconds) {
        SetSecond(kStart + seconds);
        state_->Update();
    }
    // Reading takes the lines: a second call gives only what was logged since the first. Tests
    // rely on this when they compare one step after another.
    static std::vector<std::string> CoreStateLines() { return LinesStartingWith("CoreState: "); }
    std::vector<SYNC_ERROR> ShownCodes() {
        std::vector<SYNC_ERROR> codes;
        // Lists shown entries only. A pending entry is missing here although FindError and
        // GetError already see it.
        for (const CoreState::ErrorEntry& entry : state_->GetErrors(false)) codes.push_back(entry.code);
        return codes;
    }
    std::string MessageOf(SYNC_ERROR code) const {
        const std::shared_ptr<BaseCoreError> error = state_->GetError(code);
        // The placeholder turns a missing entry into a readable text mismatch instead of a null
        // dereference.
        return error ? error->GetMessage() : "<none>";
    }

    // Held for the fixture's whole life, so test bodies need not take the core lock. As the first
    // member it is destroyed last, after the state and the recorder.
    CoreLockGuard lock_;
    std::unique_ptr<CoreState> state_;
    CoreErrorRecorder listener_;
    std::vector<CoreState::Event> events_;
    int64_t savedWall_ = 0;
};

TEST_F(CoreStateTest, TwoAddsWithinTheDelayLeaveOneEntryShownOnceItsDelayPassed) {
    OnCore([&] {
        state_->AddError(BaseError::kError, kCode, "first", 5, 7);
        // The delay counts from the first add at second 0: still hidden at 4, shown at 5. If this
        // add restarted it, the entry would stay hidden until 7.
        SetSecond(kStart + 2);
        state_->AddError(BaseError::kError, kCode, "second", 5, 0);
        // Only one line for two adds, and it quotes the general text of the code, not the message
        // passed in. The activation line further down quotes "first".
        EXPECT_THAT(CoreStateLines(),
                    ElementsAre("CoreState: added pending error - code: " + Code(kCode) + ", message: \"" +
                                SyncErrorMessage(kCode) + "\", delay: 5 sec"));

        UpdateAt(4);
        EXPECT_THAT(ShownCodes(), IsEmpty());
        EXPECT_EQ(state_->GetErrorCount(), 0);

        UpdateAt(5);
        const CoreState::ErrorList shown = state_->GetErrors(false);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].type, BaseError::kError);
        EXPECT_EQ(shown[0].message, "first") << "the second add is dropped";
        // The priority also stays that of the first add, 7 and not 0.
        EXPECT_EQ(shown[0].priority, 7);
        EXPECT_EQ(shown[0].last_updated, kWall);
        EXPECT_EQ(shown[0].extra, nullptr);
        EXPECT_THAT(CoreStateLines(),
                    ElementsAre("CoreState: activated error - code: " + Code(kCode) + ", message: \"first\""));
        EXPECT_THAT(listener_.shown, ElementsAre(kCode));
        // A single event, sent for the activation. Neither the pending add nor the update at
        // second 4 changed what is shown, so they sent none.
        EXPECT_THAT(events_, ElementsAre(CoreState::ErrorsChanged));
        EXPECT_EQ(state_->GetErrorCount(), 1);
        EXPECT_EQ(state_->GetWarningCount(), 0);

        // Shown entries are announced once.
        UpdateAt(6);
        EXPECT_THAT(listener_.shown, ElementsAre(kCode));
    });
}

TEST_F(CoreStateTest, WarningsAreCountedApartAndExtraDataIsListed) {
    OnCore([&] {
        state_->AddError(BaseError::kWarning, SE_SETTINGS_NO_ACCESS, "w", 0, 0);
        state_->AddError(std::make_shared<NoPriorityPeersOnlineError>(false));
        // Both entries are due by now: the warning had a delay of 0, the peers error brings its
        // own of 5.
        UpdateAt(5);
        EXPECT_EQ(state_->GetWarningCount(), 1);
        EXPECT_EQ(state_->GetErrorCount(), 1);
        const CoreState::ErrorList shown = state_->GetErrors(false);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].type, BaseError::kWarning);
        ASSERT_NE(shown[1].extra, nullptr);
        EXPECT_EQ(shown[1].extra->GetString("url"), "https://help.orvanti.com/error_SE_NO_PRIORITY_PEERS_ONLINE");
        EXPECT_EQ(shown[1].priority, NoPriorityPeersOnlineError::kPriority);
    });
}

// Removes entries from inside the announcement of another.
class RemovingListener : public SyncCoreListener {
public:
    // Has to be set before the listener is registered, since OnCoreError uses it unchecked.
    CoreState* state = nullptr;
    std::vector<SYNC_ERROR> shown;
    void OnCoreError(const std::shared_ptr<BaseCoreError>& error) override {
        shown.push_back(error->code);
        // Runs inside the state's update, so both removals change the entries while the update is
        // still working through them. One of the two is the very entry being announced.
        state->RemoveError(SE_NO_NETWORK, 0);
        state->RemoveError(SE_NOT_ENOUGH_MEMORY, 0);
    }
};

TEST_F(CoreStateTest, AListenerMayRemoveEntriesWhileAnUpdateAnnouncesOne) {
    OnCore([&] {
        RemovingListener remover;
        remover.state = state_.get();
        ASSERT_TRUE(SyncManager::AddListener(CoreListener{&remover, "remover"}));
        // Both entries have delay 0 and become due in the same update. The announcement of the
        // first removes both, so the second is already gone when its turn would come and must not
        // be touched or announced.
        state_->AddError(BaseError::kError, SE_NO_NETWORK, "", 0, 0);
        state_->AddError(BaseError::kError, SE_NOT_ENOUGH_MEMORY, "", 0, 0);
        state_->Update();
        // The remover lives in this lambda, so it must be unregistered before the lambda returns.
        SyncManager::RemoveListener(&remover);
        EXPECT_THAT(remover.shown, ElementsAre(SE_NO_NETWORK)) << "the removed entry is not announced";
        EXPECT_THAT(state_->GetErrors(false), IsEmpty());
    });
}

TEST_F(CoreStateTest, AnUnknownTypeIsReportedAndAddsNothing) {
    OnCore([&] {
        state_->AddError(static_cast<BaseError::ErrorType>(3), kCode, "", 0, 0);
        // FindError also sees pending entries, so a false here means that nothing was stored at
        // all, not merely that nothing is shown yet.
        EXPECT_FALSE(state_->FindError(kCode, false));
    });
}

// The seconds count from the start of the case: the entry is added at 0, shown at 1, and its
// removals are asked for at 10.
struct RemovalCase {
    const char* what;
    std::vector<int64_t> delays;  // RemoveError calls, all at second 10
    bool addAgain;                // AddError of the code at second 12
    int64_t goneAt;               // 0: stays
};

TEST_F(CoreStateTest, DelayedRemovalsKeepTheirFirstDeadlineAndAnAddCancelsThem) {
    OnCore([&] {
        // With delays 30 and 5, both given at second 10, the first sets the deadline to 40. The
        // second would mean 15 but does not bring it forward.
        const RemovalCase cases[] = {
            {"one delay", {5}, false, 15},
            {"30 then 5 keeps the first deadline", {30, 5}, false, 40},
            {"an add within the delay keeps it shown", {5}, true, 0},
        };
        int64_t base = 0;
        for (const RemovalCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Each case gets its own stretch of 100 seconds, longer than the latest look at second
            // 60, so the clock only moves forward although the cases share one state.
            base += 100;
            SetSecond(kStart + base);
            state_->AddError(BaseError::kError, kCode, "m", 0, 0);
            UpdateAt(base + 1);
            ASSERT_THAT(ShownCodes(), ElementsAre(kCode));
            SetSecond(kStart + base + 10);
            for (int64_t delay : c.delays) state_->RemoveError(kCode, delay);
            if (c.addAgain) {
                // Second 12 lies before the deadline at 15, so this add cancels the removal. Its
                // message "other" is dropped, since the entry still exists, and "m" is expected
                // below.
                SetSecond(kStart + base + 12);
                state_->AddError(BaseError::kError, kCode, "other", 0, 0);
            }
            events_.clear();
            TakeNewLogTexts();
            // The last second at which the entry must still be shown: 14 for a deadline of 15, 39
            // for 40. An entry that stays is looked at in second 60, long after the cancelled
            // deadline.
            const int64_t last = c.goneAt != 0 ? c.goneAt - 1 : 60;
            UpdateAt(base + last);
            EXPECT_THAT(ShownCodes(), ElementsAre(kCode));
            EXPECT_EQ(MessageOf(kCode), "m");
            if (c.goneAt == 0) {
                // Nothing else would remove this entry, and a leftover would swallow the add of a
                // following case.
                state_->RemoveError(kCode, 0);
                continue;
            }
            UpdateAt(base + c.goneAt);
            EXPECT_FALSE(state_->FindError(kCode, false));
            EXPECT_THAT(CoreStateLines(),
                        ElementsAre("CoreState: removed error - code: " + Code(kCode) + ", message: \"m\""));
            // The list was cleared after the removals were asked for, so this one event belongs to
            // the deadline being reached.
            EXPECT_THAT(events_, ElementsAre(CoreState::ErrorsChanged));
            EXPECT_EQ(state_->GetErrorCount(), 0);
        }
    });
}

TEST_F(CoreStateTest, APendingEntryIsFoundButNotListedAndGoesSilently) {
    OnCore([&] {
        state_->AddError(BaseError::kError, kCode, "", 5, 0);
        EXPECT_THAT(state_->GetErrors(false), IsEmpty());
        EXPECT_TRUE(state_->FindError(kCode, false));
        TakeNewLogTexts();

        // A delay of 0 removes the entry at once, without an update. As it was never shown, there
        // is neither a log line nor an event for it.
        state_->RemoveError(kCode, 0);
        EXPECT_FALSE(state_->FindError(kCode, false));
        EXPECT_THAT(CoreStateLines(), IsEmpty());
        EXPECT_THAT(events_, IsEmpty());

        // Reaching a removal's deadline while still pending is silent too.
        state_->AddError(BaseError::kError, kCode, "", 5, 0);
        // The removal is due at second 2, the showing at second 5, so the entry leaves without
        // ever having been announced.
        state_->RemoveError(kCode, 2);
        // Takes away the line about the pending add, so that the empty result below speaks for the
        // removal alone.
        TakeNewLogTexts();
        UpdateAt(2);
        EXPECT_FALSE(state_->FindError(kCode, false));
        EXPECT_THAT(CoreStateLines(), IsEmpty());
        EXPECT_THAT(events_, IsEmpty());
        EXPECT_THAT(listener_.shown, IsEmpty());
    });
}

TEST_F(CoreStateTest, DelayZeroShowsAtTheNextUpdateNotAtOnce) {
    OnCore([&] {
        state_->AddError(BaseError::kError, kCode, "", 0, 0);
        EXPECT_THAT(ShownCodes(), IsEmpty());
        EXPECT_EQ(state_->GetErrorCount(), 0);
        // The clock has not moved since the add. It is the update that shows an entry, also when
        // there is no delay to wait for.
        state_->Update();
        EXPECT_THAT(ShownCodes(), ElementsAre(kCode));
        EXPECT_EQ(state_->GetErrorCount(), 1);
    });
}

TEST_F(CoreStateTest, AnObjectShownBeforeItIsHandedOverIsAnnouncedAtOnce) {
    OnCore([&] {
        auto error = std::make_shared<CoreError>(kCode, "", 5);
        // An object that arrives already active skips the pending stage. No update runs in this
        // test, so the announcement comes from AddError itself.
        error->active = true;
        state_->AddError(error);
        EXPECT_THAT(listener_.shown, ElementsAre(kCode));
    });
}

// The results are fed in the given order. files is compared only when the error is expected to be
// there.
struct SettingsFileCase {
    const char* what;
    std::vector<std::pair<std::string, bool>> results;
    bool present;
    std::set<std::string> files;
};

TEST_F(CoreStateTest, SettingsFileResultsKeepTheErrorWhileAFileFails) {
    OnCore([&] {
        // The error lives as long as its set of failed files is not empty: a failure puts the name
        // in, a success takes it out. The third row therefore ends with sync.dat still listed,
        // while the fourth, with one more success, ends with no error at all.
        const SettingsFileCase cases[] = {
            {"other files are ignored", {{"debug.txt", false}, {"sync.dat.new", false}}, false, {}},
            {"a success alone adds nothing", {{"sync.dat", true}}, false, {}},
            {"sync.dat fails, settings.dat succeeds",
             {{"sync.dat", false}, {"settings.dat", true}},
             true,
             {"sync.dat"}},
            {"then sync.dat succeeds", {{"sync.dat", false}, {"settings.dat", true}, {"sync.dat", true}}, false, {}},
            {"both fail, one recovers",
             {{"sync.dat", false}, {"settings.dat", false}, {"sync.dat", true}},
             true,
             {"settings.dat"}},
        };
        for (const SettingsFileCase& c : cases) {
            SCOPED_TRACE(c.what);
            for (const auto& [name, ok] : c.results) state_->OnSettingsFileResult(name, ok);
            // GetError gives null when nothing is held and the cast passes it on, so the check for
            // presence covers both.
            auto error = CastCoreError<SettingsFilesError>(state_->GetError(SE_SETTINGS_NO_ACCESS));
            EXPECT_EQ(error != nullptr, c.present);
            if (error) {
                EXPECT_EQ(error->GetFiles(), c.files);
            }
            // The cases share one state. Without this, names left from one row would still be in
            // the set during the next.
            state_->RemoveError(SE_SETTINGS_NO_ACCESS, 0);
        }
    });
}

TEST_F(CoreStateTest, ASettingsFileFailureNamesTheSystemError) {
    OnCore([&] {
        // The state takes the cause from errno, so it is set right before the call; another call
        // in between could overwrite it.
        errno = EACCES;
        state_->OnSettingsFileResult("sync.dat", false);
        EXPECT_EQ(MessageOf(SE_SETTINGS_NO_ACCESS),
                  "Can't load/save the settings file. Restart required. " + PlatformApi::ErrnoToString(EACCES) + "(" +
                      std::to_string(EACCES) + ")");
        state_->OnSettingsFileResult("sync.dat", true);
        ASSERT_EQ(state_->GetError(SE_SETTINGS_NO_ACCESS), nullptr);
        // A file read from a copy is no system call's failure.
        errno = 0;
        state_->OnSettingsFileResult("sync.dat", false);
        // With errno at 0 the message stops after the fixed sentence and carries neither a system
        // text nor a number.
        EXPECT_EQ(MessageOf(SE_SETTINGS_NO_ACCESS), "Can't load/save the settings file. Restart required");
    });
}

TEST_F(CoreStateTest, ReorderedStuckJobsReplaceTheErrorWhichHidesForItsDelay) {
    OnCore([&] {
        // The detail begins with a line break and lists one job per line, in the order given.
        const std::string ab =
            SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nHashing file: a\nLoading: b");
        state_->SetStuckJobs({"Hashing file: a", "Loading: b"});
        UpdateAt(5);
        ASSERT_THAT(ShownCodes(), ElementsAre(SE_STUCK_JOBS_ACTIVITY_ERROR));
        EXPECT_EQ(MessageOf(SE_STUCK_JOBS_ACTIVITY_ERROR), ab);

        // The same texts change nothing.
        state_->SetStuckJobs({"Hashing file: a", "Loading: b"});
        EXPECT_THAT(ShownCodes(), ElementsAre(SE_STUCK_JOBS_ACTIVITY_ERROR));

        // The same jobs in another order make another message, so a new object replaces the old
        // one at second 10. With its delay of 5 it is hidden at 14 and shown again at 15.
        SetSecond(kStart + 10);
        state_->SetStuckJobs({"Loading: b", "Hashing file: a"});
        EXPECT_EQ(MessageOf(SE_STUCK_JOBS_ACTIVITY_ERROR),
                  SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nLoading: b\nHashing file: a"));
        UpdateAt(14);
        EXPECT_THAT(ShownCodes(), IsEmpty()) << "hidden for the new object's delay";
        UpdateAt(15);
        EXPECT_THAT(ShownCodes(), ElementsAre(SE_STUCK_JOBS_ACTIVITY_ERROR));

        // An empty list removes the error at once, without an update.
        state_->SetStuckJobs({});
        EXPECT_FALSE(state_->FindError(SE_STUCK_JOBS_ACTIVITY_ERROR, false));
    });
}

struct ManagementCase {
    const char* what;
    std::function<void(CoreState&)> steps;
    std::vector<SYNC_ERROR> present;
};

TEST_F(CoreStateTest, ManagementStatesAndConnectionErrors) {
    OnCore([&] {
        const std::vector<ManagementCase> cases = {
            {"CONNECTING adds the connection error",
             [](CoreState& s) { s.OnManagementClientStateChanged(3, "ignored"); },
             {SE_NO_MANAGEMENT_SERVER_CONNECTION}},
            {"after an invalid fingerprint CONNECTING adds nothing",
             [](CoreState& s) {
                 // The fingerprint error takes precedence: while it is held, the CONNECTING that
                 // follows does not add the general connection error beside it.
                 s.OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "certificate differs");
                 s.OnManagementClientStateChanged(3, "");
             },
             {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT}},
            {"the fingerprint error drops the connection error",
             [](CoreState& s) {
                 s.OnManagementClientStateChanged(1, "");
                 s.OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "x");
             },
             {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT}},
            {"code 0 only removes the fingerprint error",
             [](CoreState& s) {
                 s.OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "x");
                 // Put in by hand so that both errors are held at once. Code 0 must then take out
                 // the fingerprint error and leave this one alone.
                 s.AddError(BaseError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, "", 10, 64);
                 s.OnManagementConnectionError(0, "");
             },
             {SE_NO_MANAGEMENT_SERVER_CONNECTION}},
            {"another code raises the connection error",
             [](CoreState& s) { s.OnManagementConnectionError(SE_NO_NETWORK, "refused"); },
             {SE_NO_MANAGEMENT_SERVER_CONNECTION}},
        };
        for (const ManagementCase& c : cases) {
            SCOPED_TRACE(c.what);
            c.steps(*state_);
            std::vector<SYNC_ERROR> present;
            // The clock does not move in this test, so the entries are still pending and FindError
            // is the way to see them. The codes are tried in this fixed order, which the expected
            // lists have to follow.
            for (SYNC_ERROR code : {SE_NO_MANAGEMENT_SERVER_CONNECTION, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT})
                if (state_->FindError(code, false)) present.push_back(code);
            EXPECT_EQ(present, c.present);
            for (SYNC_ERROR code : {SE_NO_MANAGEMENT_SERVER_CONNECTION, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT})
                state_->RemoveError(code, 0);
        }
    });
}

TEST_F(CoreStateTest, ManagementErrorTextsAndTheRemovalsOfAConnection) {
    OnCore([&] {
        state_->OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "certificate differs");
        EXPECT_EQ(MessageOf(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT),
                  SyncErrorMessageWithDetail(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, "certificate differs"));
        EXPECT_EQ(state_->GetError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)->priority, 64);

        // A new text replaces the connection error; the same one keeps it.
        state_->OnManagementConnectionError(SE_NO_NETWORK, "refused");
        const std::shared_ptr<BaseCoreError> first = state_->GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION);
        state_->OnManagementConnectionError(SE_NO_NETWORK, "refused");
        // Compares the objects, not their texts: the same text must keep the very object, and with
        // it the time from which its delay counts.
        EXPECT_EQ(state_->GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION), first);
        state_->OnManagementConnectionError(SE_NO_NETWORK, "timed out");
        EXPECT_EQ(MessageOf(SE_NO_MANAGEMENT_SERVER_CONNECTION),
                  SyncErrorMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, "timed out"));

        // The fingerprint error drops the connection error, which is why that one is added again
        // by hand below. Both have to be present to see what CONNECTED does to them.
        state_->OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "again");
        UpdateAt(5);
        // CONNECTED removes both after 5 seconds.
        SetSecond(kStart + 20);
        state_->AddError(BaseError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, "", 0, 0);
        state_->OnManagementClientStateChanged(CoreState::kManagementConnected, "");
        for (SYNC_ERROR code : {SE_NO_MANAGEMENT_SERVER_CONNECTION, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT}) {
            const std::shared_ptr<BaseCoreError> error = state_->GetError(code);
            ASSERT_NE(error, nullptr) << code;
            // The removal is only marked here: the entries stay in place until their deadline, 20
            // + 5 = 25 seconds after kStart.
            EXPECT_TRUE(error->expiring);
            EXPECT_EQ(error->expires_at, kStart + 25);
        }
    });
}

TEST_F(CoreStateTest, MemoryAboveNinetyPercentRaisesTheError) {
    OnCore([&] {
        struct Case {
            uint64_t physical, resident;
            bool raised;
            bool logged;
        };
        // The limit is exclusive: 900 of 1000 is exactly 90 percent and raises nothing, 901 does.
        // A zero for either value skips the check altogether, with no error and no log line.
        const Case cases[] = {
            {1000, 900, false, true},
            {1000, 901, true, true},
            {0, 900, false, false},
            {1000, 0, false, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.physical) + "/" + std::to_string(c.resident));
            state_->CheckMemory(c.physical, c.resident);
            EXPECT_EQ(state_->FindError(SE_NOT_ENOUGH_MEMORY, false), c.raised);
            const std::vector<std::string> lines = CoreStateLines();
            // Looks at the first line only, because in the 901 row the newly added error logs a
            // line of its own after the memory line.
            EXPECT_EQ(!lines.empty() && lines[0].rfind("CoreState: Total memory: ", 0) == 0, c.logged);
            state_->RemoveError(SE_NOT_ENOUGH_MEMORY, 0);
        }
        state_->CheckMemory(1000, 900);
        EXPECT_THAT(CoreStateLines(),
                    ElementsAre("CoreState: Total memory: 1000, used by Rezo: 900, percentage used: 90.00"));
    });
}

TEST_F(CoreStateTest, TheTickChecksMemoryEveryFiveMinutes) {
    OnCore([&] {
        // Counts the memory lines logged since the last call and takes them. The figures depend on
        // the machine, so only the start of the line is matched.
        const auto memoryLines = [] {
            size_t n = 0;
            for (const std::string& line : LinesStartingWith("CoreState: Total memory: ")) n += !line.empty();
            return n;
        };
        state_->SecondsTick();
        EXPECT_EQ(memoryLines(), 1u) << "the first tick checks";
        // One second short of 300 since the first check, so this tick must stay quiet; the next
        // one, at 300, checks again.
        SetSecond(kStart + 299);
        state_->SecondsTick();
        EXPECT_EQ(memoryLines(), 0u);
        SetSecond(kStart + 300);
        state_->SecondsTick();
        EXPECT_EQ(memoryLines(), 1u);
    });
}

TEST_F(CoreStateTest, FreeSpaceScopeKeepsTheFirstMessage) {
    OnCore([&] {
        state_->SetFreeSpaceScope(4, "first disk");
        auto error = CastCoreError<CoreErrorFreeSpace>(state_->GetError(SE_RUNNING_OUT_OF_FREE_SPACE));
        ASSERT_NE(error, nullptr);
        // Changes the held object in place: the scope goes from 4 to 5 and the new text is
        // dropped. Replacing the object would hide the entry for another delay, as happens with
        // reordered stuck jobs.
        state_->SetFreeSpaceScope(5, "second disk");
        EXPECT_EQ(state_->GetError(SE_RUNNING_OUT_OF_FREE_SPACE), error);
        EXPECT_EQ(error->GetScope(), 5);
        EXPECT_EQ(error->GetMessage(), "first disk");
        // Scope 0 takes the entry out at once; no update is needed.
        state_->SetFreeSpaceScope(0, "");
        EXPECT_FALSE(state_->FindError(SE_RUNNING_OUT_OF_FREE_SPACE, false));
    });
}

TEST_F(CoreStateTest, AgentTagConditionsLeaveSilentlyWithTheLastOne) {
    OnCore([&] {
        state_->SetAgentTagsCondition("pause_if", "bad expression");
        state_->SetAgentTagsCondition("other", "also bad");
        UpdateAt(5);
        // The texts are joined by name, other before pause_if, although pause_if was set first.
        EXPECT_EQ(MessageOf(SE_SM_TAGS_CONDITION), "also bad\nbad expression");
        // An empty text removes the condition. With the second one gone no text is left, which
        // makes the object invalid.
        state_->SetAgentTagsCondition("pause_if", "");
        state_->SetAgentTagsCondition("other", "");
        events_.clear();
        TakeNewLogTexts();
        UpdateAt(6);
        EXPECT_FALSE(state_->FindError(SE_SM_TAGS_CONDITION, false));
        // The entry was shown, yet an entry dropped for being invalid leaves without the log line
        // and the event that a removal at its deadline brings.
        EXPECT_THAT(CoreStateLines(), IsEmpty());
        EXPECT_THAT(events_, IsEmpty());
    });
}

TEST_F(CoreStateTest, NetworkAndTrackerTime) {
    OnCore([&] {
        state_->SetNetworkAvailable(false);
        const std::shared_ptr<BaseCoreError> error = state_->GetError(SE_NO_NETWORK);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->delay, 5);
        state_->SetNetworkAvailable(true);
        EXPECT_FALSE(state_->FindError(SE_NO_NETWORK, false));

        // The offset is the own wall time minus the tracker's: kWall - (kWall - 100) = 100.
        state_->SetTrackerTime(static_cast<uint32_t>(kWall - 100));
        EXPECT_EQ(state_->GetTrackerTimeOffset(), 100);
        // The largest value is not taken as a time, so the offset from the last real answer stays.
        state_->SetTrackerTime(UINT32_MAX);
        EXPECT_EQ(state_->GetTrackerTimeOffset(), 100);
    });
}

TEST_F(CoreStateTest, TheSecretsStoreReportsOnlyBetweenInitAndStop) {
    OnCore([&] {
        AppSecrets secrets;  // a fresh store counts as failed until it loads
        secrets.UpdateCoreError();
        EXPECT_FALSE(state_->FindError(SE_CONFIG_DECRYPT_FAILED, false));

        // From here on the store's reports reach this state; the same call before Init left no
        // trace.
        state_->Init(true);
        secrets.UpdateCoreError();
        // Added with delay 0 and updated at once: shown without a tick.
        EXPECT_THAT(ShownCodes(), ElementsAre(SE_CONFIG_DECRYPT_FAILED));
        EXPECT_EQ(MessageOf(SE_CONFIG_DECRYPT_FAILED), "The Agent cannot decrypt its settings files.");
        // The approval clears the error directly, again without a tick.
        secrets.OnConsoleApproved();
        EXPECT_FALSE(state_->FindError(SE_CONFIG_DECRYPT_FAILED, false));

        state_->Stop();
        // A second, fresh store that still counts as failed. Using the approved one would not show
        // whether the silence comes from Stop or from the approval.
        AppSecrets failing;
        failing.UpdateCoreError();
        EXPECT_FALSE(state_->FindError(SE_CONFIG_DECRYPT_FAILED, false));
    });
}

TEST_F(CoreStateTest, ASlotMayDisconnectItselfWhileTheSignalIsEmitted) {
    OnCore([&] {
        int calls = 0;
        // Declared before the connection because the slot reads it by reference; the id is known
        // only once Connect has returned, which is before anything is emitted.
        uint64_t id = 0;
        id = state_->changed.Connect([&](CoreState::Event) {
            ++calls;
            // Removes the slot from the list that is being worked through at this moment. The
            // second Emit shows that the slot is really gone.
            state_->changed.Disconnect(id);
        });
        state_->changed.Emit(CoreState::ErrorsChanged);
        state_->changed.Emit(CoreState::ErrorsChanged);
        EXPECT_EQ(calls, 1);
    });
}

// ---- Through the core object's tick

// A folder or job of a kind and job state; NullTransfer answers the peer
// counts, files controller and settings from its fields.
class KindTransfer final : public NullTransfer {
public:
    KindTransfer(Kind kind, int jobState) : kind_(kind), jobState_(jobState) {}
    Kind GetTransferKind() const override { return kind_; }
    int GetJobState() const override { return jobState_; }

private:
    Kind kind_;
    int jobState_;
};

// A started controller whose strategy has a shared-lock client.
class LockClientController final : public warning_fakes::FakeFilesController {
public:
    explicit LockClientController(SyncFileEntry& root) : FakeFilesController(root) {}
    // The lock server check counts only folders with such a client. A folder without one raises
    // nothing, however many lock servers it lacks.
    bool HasSharedLockClient() const override { return true; }
};

// A hashing job whose stuck state the test decides.
class StuckHashingJob final : public Worker::Job {
public:
    // Activity 6 is what the stuck message words as "Hashing file"; GetActivityInfo supplies the
    // part after the colon.
    explicit StuckHashingJob(std::shared_ptr<JobActivityMonitor> monitor) { SetActivity(6, std::move(monitor)); }
    bool Perform() override { return true; }
    bool Complete() override { return true; }
    std::string GetActivityInfo() const override { return "big.iso"; }
};

class CoreStateTickTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        savedWall_ = CoreWallNow.load();
        // Objects need a wall-clock time to be valid.
        CoreWallNow = kWall;
        // The core is created but not initialized, so the tests run its per-second steps
        // themselves.
        SyncManager::Create();
        core_ = SyncManager::syncManager;
    }
    void TearDown() override {
        {
            // The lock has its own block so that it is released before Destroy. The transfers are
            // taken out one by one from the front, as each deactivation shortens the list.
            CoreLockGuard lock;
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        // The core goes before the storage path and the clock are put back, so it never runs with
        // the restored values.
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        CoreWallNow = savedWall_;
        MessageThreadFixture::TearDown();
    }
    // The core thread's per-second steps.
    void Ticks(int count) {
        OnCore([&] {
            for (int i = 0; i < count; ++i) {
                // The clock moves one second before each tick, so Ticks(6) runs every check six
                // times. A single jump would leave out the steps in between.
                SetSecond(CoreNow.load() + 1);
                core_->SecondsTick();
            }
        });
    }
    KindTransfer* Add(BaseTransfer::Kind kind, int jobState, uint32_t configured, uint32_t connected) {
        auto* transfer = new KindTransfer(kind, jobState);
        // The counts are set before the transfer is added, so that a tick finds them in place.
        // Tests use the returned pointer to change them later.
        transfer->peerCounts.priorityPeersConfigured = configured;
        transfer->peerCounts.priorityPeersConnected = connected;
        CoreLockGuard lock;
        if (kind == BaseTransfer::kSyncFolderKind)
            core_->AddLoadedFolder(transfer);
        else
            core_->AddLoadedJob(transfer);
        return transfer;
    }
    std::string ShownMessage(SYNC_ERROR code) {
        CoreLockGuard lock;
        for (const CoreState::ErrorEntry& entry : core_->GetCoreState().GetErrors(false))
            if (entry.code == code) return entry.message;
        // Also the answer for an entry that is held but still pending.
        return "<not shown>";
    }

    TempDir storage_{"core-state-tick-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
    int64_t savedWall_ = 0;
};

TEST_F(CoreStateTickTest, PriorityPeersOfflineInSomeFolderShowAfterFiveSeconds) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> folders;  // configured, connected
        bool expiredJobOffline;
        std::string shown;
    };
    const std::string singular = "The Agent cannot reach the configured main server";
    // A folder counts only when none of its main servers is connected. In the first row just the
    // folder with one server does, hence the singular, although three are configured in all. With
    // {2, 0} beside it the text turns plural, and in {2, 1} one connected server is enough.
    const Case cases[] = {
        {"one folder of one offline, the other connected", {{1, 0}, {2, 2}}, false, singular},
        {"two configured, none connected", {{1, 0}, {2, 0}}, false, singular + "s"},
        {"some connected everywhere", {{2, 1}}, false, "<not shown>"},
        {"an expired job is left out", {{2, 1}}, true, "<not shown>"},
        {"an expired job alone", {}, true, "<not shown>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [configured, connected] : c.folders)
            Add(BaseTransfer::kSyncFolderKind, 0, configured, connected);
        // If the expired job were counted, its three unreachable servers would raise the plural
        // text.
        if (c.expiredJobOffline) Add(BaseTransfer::kTransferJobKind, BaseTransfer::kJobStateExpired, 3, 0);
        // The first tick adds the error with its delay of 5, so the five ticks after it are just
        // enough to show it.
        Ticks(1);
        EXPECT_EQ(ShownMessage(SE_NO_PRIORITY_PEERS_ONLINE), "<not shown>") << "pending for 5 seconds";
        Ticks(5);
        EXPECT_EQ(ShownMessage(SE_NO_PRIORITY_PEERS_ONLINE), c.shown);
        CoreLockGuard lock;
        while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        // With no transfer left, one tick removes the error at once, and the next case starts
        // without it.
        core_->SecondsTick();
        EXPECT_FALSE(core_->GetCoreState().FindError(SE_NO_PRIORITY_PEERS_ONLINE, false));
    }
}

TEST_F(CoreStateTickTest, AMissingLockServerShowsTheAccessTheFolderAllows) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    std::shared_ptr<TransferSettings> layer = TransferSettings::CreateChild(*root);
    // The layer's value decides the access named in the message: 2 reads as read-write, 4 further
    // down as full access.
    ASSERT_TRUE(layer->Set<int>(tsid::shared_locks_allowed_access_when_no_server, 2));

    KindTransfer* plain = Add(BaseTransfer::kSyncFolderKind, 0, 0, 0);
    plain->peerCounts.lockServersConfigured = 1;
    Ticks(6);
    EXPECT_EQ(ShownMessage(SE_SL_SERVER_CONNECTION_LOST), "<not shown>") << "no shared-lock client";

    KindTransfer* locking = Add(BaseTransfer::kSyncFolderKind, 0, 0, 0);
    locking->peerCounts.lockServersConfigured = 2;
    // One of two lock servers missing is already enough for the error, whereas one connected main
    // server is enough to avoid the peers error.
    locking->peerCounts.lockServersConnected = 1;
    warning_fakes::Folder folder;
    locking->controller = std::make_shared<LockClientController>(folder.root());
    locking->settings = layer;
    Ticks(6);
    EXPECT_EQ(ShownMessage(SE_SL_SERVER_CONNECTION_LOST),
              "The Agent cannot reach the file lock server, access to files: read-write. Notify your IT team");

    // Other access flags replace the object, which waits for its delay again.
    ASSERT_TRUE(layer->Set<int>(tsid::shared_locks_allowed_access_when_no_server, 4));
    // This tick notices the new value and puts a new object in place, which is hidden again; the
    // five ticks after it cover its delay.
    Ticks(1);
    EXPECT_EQ(ShownMessage(SE_SL_SERVER_CONNECTION_LOST), "<not shown>");
    Ticks(5);
    EXPECT_EQ(ShownMessage(SE_SL_SERVER_CONNECTION_LOST),
              "The Agent cannot reach the file lock server, access to files: full access. Notify your IT team");

    // Both ways of being satisfied: all configured lock servers connected, or none configured.
    locking->peerCounts.lockServersConnected = 2;
    plain->peerCounts.lockServersConfigured = 0;
    Ticks(1);
    CoreLockGuard lock;
    EXPECT_FALSE(core_->GetCoreState().FindError(SE_SL_SERVER_CONNECTION_LOST, false));
}

TEST_F(CoreStateTickTest, StuckJobsReachTheCoreStateWhenTheMonitorMarksAChange) {
    core_->CreateJobActivityMonitor();
    const std::shared_ptr<JobActivityMonitor> monitor = core_->GetJobActivityMonitor();
    ASSERT_NE(monitor, nullptr);
    StuckHashingJob job(monitor);
    monitor->OnJobStuck(&job, CoreNow.load());
    // Taking the mark here uses it up. The ticks that follow find a stuck job but no change, and
    // so publish nothing.
    ASSERT_TRUE(monitor->TakeChanged());
    Ticks(6);
    EXPECT_EQ(ShownMessage(SE_STUCK_JOBS_ACTIVITY_ERROR), "<not shown>") << "no change marked";

    // The job is stuck again after these two calls, as before, but reporting it anew sets the mark
    // that the next tick looks for.
    monitor->OnJobNoLongerStuck(&job);
    monitor->OnJobStuck(&job, CoreNow.load());
    Ticks(1);
    Ticks(5);
    EXPECT_EQ(ShownMessage(SE_STUCK_JOBS_ACTIVITY_ERROR),
              SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nHashing file: big.iso"));

    // The job is a local object known to the monitor by its address, so it is withdrawn before it
    // goes out of scope. The tick after it passes the empty list on to the core state.
    monitor->OnJobNoLongerStuck(&job);
    Ticks(1);
    CoreLockGuard lock;
    EXPECT_FALSE(core_->GetCoreState().FindError(SE_STUCK_JOBS_ACTIVITY_ERROR, false));
}

TEST_F(CoreStateTickTest, AScopeJudgedStuckByTheTickRaisesTheCoreErrorUntilItEnds) {
    core_->CreateJobActivityMonitor();
    const std::shared_ptr<JobActivityMonitor> monitor = core_->GetJobActivityMonitor();
    monitor->SetStuckTimeout(3);
    auto scope = std::make_unique<ActivityScope>(6, monitor, "big.iso");
    // Three ticks bring the scope's age to the timeout of 3 seconds, which is enough to be judged
    // stuck.
    Ticks(3);
    ASSERT_TRUE(monitor->HasStuckJobs()) << "judged by the tick's scope check";
    Ticks(1 + 5);  // published on the next tick, shown after its delay
    EXPECT_EQ(ShownMessage(SE_STUCK_JOBS_ACTIVITY_ERROR),
              SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nHashing file: big.iso"));
    OnCore([&] { scope.reset(); });  // ended on the core thread: undone at once
    EXPECT_FALSE(monitor->HasStuckJobs());
    // The monitor knows of the end at once, the core state only after the next tick has passed the
    // change on.
    Ticks(1);
    CoreLockGuard lock;
    EXPECT_FALSE(core_->GetCoreState().FindError(SE_STUCK_JOBS_ACTIVITY_ERROR, false));
}

// ---- A running core

class CoreStateRunningTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        // Set before the core starts, so that a state file that cannot be read shows up as a test
        // failure through FailOnExit.
        CoreStateFile::SetExitHook(&FailOnExit);
        // Before the message thread reads the tables.
        InitGlobalSettingsTable();
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(SyncManager::IsStarted());
    }
    void TearDown() override {
        // The core is stopped first, while the storage folder and the exit hook it may still use
        // are in place.
        SyncManager::Destroy();
        ResetSettingsFileForTesting();
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    static CoreState& State() { return SyncManager::syncManager->GetCoreState(); }
    // Takes the lock itself, because it is polled from the test's thread while the core runs on
    // its own. With listedOnly false a pending entry counts too.
    static bool HoldsSettingsError(bool listedOnly) {
        CoreLockGuard lock;
        if (!listedOnly) return State().FindError(SE_SETTINGS_NO_ACCESS, false);
        for (const CoreState::ErrorEntry& entry : State().GetErrors(false))
            if (entry.code == SE_SETTINGS_NO_ACCESS) return true;
        return false;
    }
    // True once the settings error is shown: it arrives (the report may be
    // queued for the message thread), then the thread's clock passes its delay.
    static bool WaitForSettingsErrorShown() {
        // The delay starts when the error arrives, so the clock may move only after that; moved
        // earlier, the 6 seconds would not count towards the 5 the entry has to wait.
        if (!WaitUntil([] { return HoldsSettingsError(false); })) return false;
        g_testSteadySeconds = g_testSteadySeconds.load() + 6;
        // Lets the message thread look at the new time now instead of after its current sleep.
        SyncMessageThread::Get().Wake();
        return WaitUntil([] { return HoldsSettingsError(true); });
    }
    static bool WaitForSettingsErrorGone() {
        // A successful save removes the entry without a delay, so the clock need not move here.
        return WaitUntil([] { return !HoldsSettingsError(false); });
    }
    // A folder where the file's temporary companion goes makes saves fail.
    void BlockSaves(const std::string& name) {
        ASSERT_EQ(::mkdir((storage_ / (name + ".new")).c_str(), 0700), 0);
        // The file inside keeps the folder from being removed as an empty one.
        ASSERT_TRUE(testsupport::WriteFile(storage_ / (name + ".new/keep"), "x"));
    }
    void UnblockSaves(const std::string& name) {
        // The file goes first, since rmdir takes only an empty folder.
        ASSERT_EQ(::unlink((storage_ / (name + ".new/keep")).c_str()), 0);
        ASSERT_EQ(::rmdir((storage_ / (name + ".new")).c_str()), 0);
    }

    TempDir storage_{"core-state-running-"};
    std::string previousStorage_;
};

TEST_F(CoreStateRunningTest, TheNetworkIsUpWhileTheCoreRuns) {
    EXPECT_TRUE(Net::IsStarted());
    EXPECT_EQ(Net::CopyPools(Net::PoolList::Tcp).size(), 1u);
    EXPECT_NE(Net::GetUdp4Manager(), nullptr);
    // TearDown calls Destroy once more, so a second call has to cope with a core that is already
    // gone.
    SyncManager::Destroy();
    EXPECT_FALSE(Net::IsStarted());
    EXPECT_EQ(Net::GetUdp4Manager(), nullptr);
}

TEST_F(CoreStateRunningTest, AFailingStateFileSaveShowsTheSettingsErrorUntilASaveSucceeds) {
    BlockSaves("sync.dat");
    {
        // The lock covers the save only. It must be free again before the wait, which takes it for
        // each look and needs the message thread to get on with its work.
        CoreLockGuard lock;
        EXPECT_FALSE(SyncManager::syncManager->SaveState());
    }
    ASSERT_TRUE(WaitForSettingsErrorShown());
    {
        CoreLockGuard lock;
        auto error = CastCoreError<SettingsFilesError>(State().GetError(SE_SETTINGS_NO_ACCESS));
        ASSERT_NE(error, nullptr);
        // Only the file that failed is named; settings.dat must not appear.
        EXPECT_EQ(error->GetFiles(), std::set<std::string>{"sync.dat"});
    }

    UnblockSaves("sync.dat");
    {
        CoreLockGuard lock;
        EXPECT_TRUE(SyncManager::syncManager->SaveState());
    }
    EXPECT_TRUE(WaitForSettingsErrorGone());
}

TEST_F(CoreStateRunningTest, ASettingsFileFailureFromAnotherThreadNamesItsOwnSystemError) {
    AllowSettingsSave();
    BlockSaves("settings.dat");
    // Saved on this thread, reported on the message thread. The save fails
    // because the name of its companion is taken.
    EXPECT_FALSE(SaveSettingsFile());
    ASSERT_TRUE(WaitForSettingsErrorShown());
    {
        CoreLockGuard lock;
        // errno belongs to one thread, so the cause has to travel with the report from the saving
        // thread. Reading it on the message thread would give an unrelated value instead of
        // EEXIST.
        EXPECT_EQ(State().GetError(SE_SETTINGS_NO_ACCESS)->GetMessage(),
                  "Can't load/save the settings file. Restart required. " + ErrorInfo(EEXIST).ToString());
    }
    UnblockSaves("settings.dat");
    EXPECT_TRUE(SaveSettingsFile());
    // The success is also reported through the message thread, so the error may still be there
    // when the save returns.
    EXPECT_TRUE(WaitForSettingsErrorGone());
}

}  // namespace core_state_test
