// The core controller on a running core: its poller, its serial core queue
// and the status it publishes, read the way the menus read it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status/BaseError.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/state/SettingsFile.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "desktop/CoreController.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/core_test_loop.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "util/codec/TextForms.h"
#include "util/time/CoreClock.h"

namespace status_poller_test {

using ::testing::Each;
using ::testing::Field;

// Upper bound for the waits on the controller. A condition that never comes true fails its test
// after 30 seconds instead of hanging it.
constexpr auto kStall = std::chrono::seconds(30);

// A loaded job whose statistics the core sums into its totals.
class StatsJob final : public NullTransfer {
public:
    // Shared with the core, which reads it through GetStats(), so the fixture changes it under the
    // core lock.
    TransferStats stats;
    std::string path = "/job";
    std::string GetName() const override { return "job"; }
    const std::string& GetPath() const override { return path; }
    // Key and id can be constants because the fixture loads a single job into a core.
    uint64_t GetKey() const override { return 1; }
    uint64_t GetId() const override { return 1; }
    TransferStats GetStats() const override { return stats; }
};

// Drives a real core and a CoreController side by side. Tests change the core through the helpers,
// then read the result from controller_->Status(), which follows later, so they wait on a
// predicate instead of checking once.
class StatusPollerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        // The storage path is process-wide, so it is pointed at the temporary folder before a core
        // can be created, and TearDown puts the old one back.
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
    }
    void TearDown() override {
        // The controller goes first, while the core, loop_ and center_ are still there.
        controller_.reset();
        // Stays null in a test that never calls CreateCore(). CreateCore() sets it before Init(),
        // so a core whose Init() fails is still destroyed here.
        if (core_ != nullptr) {
            {
                // One lock covers the whole drain, so the list cannot change between the empty
                // check and front(). It is released before Destroy().
                CoreLockGuard lock;
                while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
            }
            SyncManager::Destroy();
        }
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // The core's start-up loads its state: from then on it counts as started.
    void CreateCore() {
        SyncManager::Create();
        // Borrowed from the singleton; the pointer is valid until SyncManager::Destroy() in
        // TearDown.
        core_ = SyncManager::syncManager;
        ASSERT_TRUE(core_->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(SyncManager::IsStarted());
        // Handed to the core below; the fixture keeps the pointer just to change the job's stats
        // and does not delete it.
        job_ = new StatsJob();
        CoreLockGuard lock;
        core_->AddLoadedJob(job_);
    }
    // The core loaded (started) and the controller made after it.
    void StartAll() {
        CreateCore();
        MakeController();
    }
    void MakeController() {
        controller_ = std::make_unique<CoreController>(center_, loop_.Poster());
        // Records the published statuses in order, so a test can check the whole sequence and not
        // just the latest one.
        connection_ = controller_->ObserveStatus([this](const CoreStatus& s) { published_.push_back(s); });
    }
    void SetStats(const std::function<void(TransferStats&)>& change) {
        // Held over both the change and the summing, so the core cannot total half-changed
        // numbers.
        CoreLockGuard lock;
        change(job_->stats);
        core_->CollectStatistics();
    }
    bool WaitStatus(const std::function<bool(const CoreStatus&)>& pred) {
        return testsupport::WaitUntil([&] { return pred(controller_->Status()); }, kStall);
    }
    // On the core thread, as the core's own errors come.
    void AddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& message) {
        // The lambda borrows the arguments by reference, so it has to finish before this function
        // returns.
        OnCore([&] {
            core_->GetCoreState().AddError(type, code, message, 0, 0);
            ActivateErrors();
        });
    }
    // What the core's tick does with new errors.
    void ActivateErrors() {
        CoreLockGuard lock;
        core_->GetCoreState().SecondsTick();
    }
    void RemoveError(SYNC_ERROR code) {
        OnCore([&] {
            core_->GetCoreState().RemoveError(code, 0);
            ActivateErrors();
        });
    }

    testsupport::TempDir storage_{"status-poller-storage-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
    StatsJob* job_ = nullptr;
    TestLoop loop_;
    // Has to be declared after loop_, because its initializer takes a poster from it.
    CoreEventCenter center_{loop_.Poster()};
    std::unique_ptr<CoreController> controller_;
    boost::signals2::scoped_connection connection_;
    std::vector<CoreStatus> published_;
};

TEST(CoreErrorStringTest, CountsOfErrorsAndWarnings) {
    struct Case {
        size_t errors, warnings;
        const char* text;
    };
    // A zero count drops its part of the text along with the comma, and two zeros give an empty
    // string. "warning" stays singular, so three of them read "3 warning".
    for (const Case& c : {Case{2, 1, "2 errors, 1 warning"}, Case{0, 3, "3 warning"}, Case{2, 0, "2 errors"},
                          Case{0, 0, ""}})
        EXPECT_EQ(CoreErrorString(c.errors, c.warnings), c.text) << c.errors << "/" << c.warnings;
}

TEST_F(StatusPollerTest, PausedByAdministratorOrByUser) {
    StartAll();
    core_->Pause(SuspendState::kLocalApi, 0);
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.activityState == "Paused by administrator"; }));
    EXPECT_FALSE(controller_->Status().pausedFromUI);
    // The administrator's pause is lifted first, so the user's pause is the one source left to
    // name in the text.
    core_->Resume(SuspendState::kLocalApi);
    core_->Pause(SuspendState::kUserPause, 0);
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.activityState == "Paused by user"; }));
    EXPECT_TRUE(controller_->Status().paused);
    EXPECT_TRUE(controller_->Status().pausedFromUI);
}

TEST_F(StatusPollerTest, LastSyncedUnlessBytesAreLeft) {
    SetSecond(1'800'000'000);
    // Three hours are 10,800 seconds: with the clock at 1,800,000,000 this is 1,799,989,200.
    const int64_t synced = CoreNow.load() - 3 * 3600;
    // StartAll() is split up here so that the stats are in place before the controller exists.
    CreateCore();
    SetStats([&](TransferStats& s) { s.lastSyncCompleted = synced; });
    MakeController();
    const std::string expected =
        "Last synced " + StringFriendlyLastActionDate(synced, kDateStyleMedium, kDateStyleNone);
    EXPECT_TRUE(WaitStatus([&](const CoreStatus& s) { return s.activityState == expected; }))
        << controller_->Status().activityState;

    // lastSyncCompleted keeps its value, so the text has to vanish because of the pending bytes.
    // The numbers agree with each other: 4096 bytes at 1024 a second take 4 seconds.
    SetStats([](TransferStats& s) {
        s.pendingDownloadBytes = 4096;
        s.downRate = 1024;
        s.downloadEta = 4;
    });
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.activityState.empty() && s.recvSpeed != 0; }));
    // One snapshot, so the checks below judge the same status even if another is published
    // meanwhile.
    const CoreStatus s = controller_->Status();
    // The expected texts are built with the same unit setting the core holds, so the test passes
    // with bits or bytes.
    const bool bits = g_coreSettings.gui_use_bits != 0;
    EXPECT_EQ(s.recvSpeed, 1024u);
    EXPECT_EQ(s.activityDown, ProgressStringForSpeed(1024, 4096, 4, "\u2193", bits));
    EXPECT_EQ(s.activityUp, "");
    EXPECT_EQ(s.speedString, StringForSpeed(0, 1024, bits));
}

TEST_F(StatusPollerTest, ErrorTextFollowsTheCoreErrors) {
    StartAll();
    AddError(BaseError::kError, 11, "first");
    AddError(BaseError::kError, 12, "second");
    AddError(BaseError::kWarning, 21, "low");
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.errorString == "2 errors, 1 warning"; }))
        << controller_->Status().errorString;
    EXPECT_EQ(controller_->Status().errors.size(), 2u);
    EXPECT_EQ(controller_->Status().warnings.size(), 1u);

    RemoveError(21);
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.errorString == "2 errors"; }));

    // Takes the errors from two to none; the three warnings that follow must then show without an
    // error part.
    RemoveError(11);
    RemoveError(12);
    AddError(BaseError::kWarning, 31, "a");
    AddError(BaseError::kWarning, 32, "b");
    AddError(BaseError::kWarning, 33, "c");
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.errorString == "3 warning"; }));
}

// The same number of other errors is still news for the menus.
TEST_F(StatusPollerTest, EqualCountsWithOtherEntriesUpdateTheLists) {
    StartAll();
    AddError(BaseError::kError, 11, "first");
    AddError(BaseError::kWarning, 21, "low");
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.errorString == "1 errors, 1 warning"; }));
    // The swap is made in one go with a single activation at the end, so the counts are 1 and 1
    // both before and after it.
    OnCore([&] {
        core_->GetCoreState().RemoveError(11, 0);
        core_->GetCoreState().RemoveError(21, 0);
        core_->GetCoreState().AddError(BaseError::kError, 12, "other", 0, 0);
        core_->GetCoreState().AddError(BaseError::kWarning, 22, "other low", 0, 0);
        ActivateErrors();
    });
    // Waits on the codes, because the text "1 errors, 1 warning" already holds before the swap and
    // would end the wait at once.
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) {
        return s.errors.size() == 1 && s.errors[0].code == 12 && s.warnings.size() == 1 && s.warnings[0].code == 22;
    }));
    EXPECT_EQ(controller_->Status().errorString, "1 errors, 1 warning");
    EXPECT_EQ(controller_->Status().errors[0].description, "other");
}

// The menu shows the pause at once; a refresh that runs before the command
// reaches the core leaves it alone.
TEST_F(StatusPollerTest, MenuPauseShowsAtOnceAndIsNotUndoneWhileLocked) {
    StartAll();
    ASSERT_TRUE(WaitStatus([](const CoreStatus& s) { return s.activityState.empty(); }));
    {
        CoreLockGuard lock;  // the core queue is busy until this goes
        // Queued ahead of the pause, so it runs while the core itself is not yet paused, which is
        // the moment that could undo the menu's state.
        controller_->RecheckStatus();
        controller_->PauseSyncing();
        // Read with the core lock still held, so these values come from the controller's own
        // immediate update and not from the core.
        const CoreStatus now = controller_->Status();
        EXPECT_TRUE(now.paused);
        EXPECT_TRUE(now.pausedFromUI);
        EXPECT_TRUE(now.locked);
    }
    // locked clears once the command has been carried out, so the core's pause state can be
    // checked after this.
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return !s.locked; }));
    EXPECT_TRUE(core_->GetPauseState().Has(SuspendState::kUserPause));
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return s.activityState == "Paused by user"; }));
    // Delivers what is still posted to the loop, so published_ is complete before it is searched.
    loop_.Run();
    // From the first status showing the pause on, no status shows it undone.
    auto first = std::find_if(published_.begin(), published_.end(), [](const CoreStatus& s) { return s.paused; });
    // Must stop the test here: with no paused status the range below would be empty and Each would
    // pass without checking anything.
    ASSERT_NE(first, published_.end());
    EXPECT_THAT(std::vector<CoreStatus>(first, published_.end()), Each(Field(&CoreStatus::paused, true)));

    controller_->ResumeSyncing();
    // Checked without a wait, since resuming has to show as promptly as pausing did.
    EXPECT_FALSE(controller_->Status().paused);
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return !s.locked; }));
    EXPECT_FALSE(core_->GetPauseState().Has(SuspendState::kAnySource));
}

// A refresh waiting in the queue when the core shuts down never runs, and
// the queue does not come back for a core that appears afterwards.
TEST_F(StatusPollerTest, ShuttingDownCancelsAWaitingRefresh) {
    MakeController();  // no core yet: the queue is suspended
    EXPECT_FALSE(controller_->IsCoreStarted());
    controller_->RecheckStatus();
    CoreEventNotifier notifier(center_);
    notifier.OnShuttingDown();
    // The notification travels through the loop, so its effect is visible after this run.
    loop_.Run();
    EXPECT_TRUE(controller_->Status().shuttingDown);
    EXPECT_FALSE(controller_->Status().activeTransfer);

    CreateCore();
    // Gives the core something to report: a refresh that did run would make errorString "1
    // errors".
    AddError(BaseError::kError, 11, "first");
    controller_->RecheckStatus();
    // The same notification that opens the queue in CommandsWaitForTheCore; after a shutdown it
    // must have no effect.
    notifier.OnConfigLoaded();
    loop_.Run();
    EXPECT_FALSE(controller_->IsCoreStarted());
    EXPECT_EQ(controller_->Status().errorString, "");
}

TEST_F(StatusPollerTest, CanPauseFollowsTheSetting) {
    StartAll();
    EXPECT_FALSE(controller_->CanPause());
    {
        CoreLockGuard lock;  // as a console policy sets it
        core_->GetCoreSettings()->Set<bool>(tsid::allow_pause_from_ui, true);
    }
    // No refresh is requested here, so the new setting has to arrive through the controller's own
    // polling.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return controller_->CanPause(); }, kStall));
}

// Before the core has started the queue holds every command; the config
// notification lets them through.
TEST_F(StatusPollerTest, CommandsWaitForTheCore) {
    MakeController();
    EXPECT_FALSE(controller_->IsCoreStarted());
    controller_->PauseSyncing();
    // The menu state changes even though there is no core to take the command yet.
    EXPECT_TRUE(controller_->Status().paused);
    CreateCore();
    // Creating the core is not enough: the held pause must not reach it before the config
    // notification.
    EXPECT_FALSE(core_->GetPauseState().Has(SuspendState::kUserPause));
    CoreEventNotifier notifier(center_);
    notifier.OnConfigLoaded();
    loop_.Run();
    EXPECT_TRUE(controller_->IsCoreStarted());
    // Waits for the held command to finish before looking for its effect in the core.
    EXPECT_TRUE(WaitStatus([](const CoreStatus& s) { return !s.locked; }));
    EXPECT_TRUE(core_->GetPauseState().Has(SuspendState::kUserPause));
}

}  // namespace status_poller_test
