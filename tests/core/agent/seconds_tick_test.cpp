/*
 * Drives the core's once-a-second work by hand and checks what it does to transfers, holds, the
 * state file, totals, listeners, retired controllers and folder scans. Most tests call Tick(),
 * which moves the core's clock by one and runs the tick under the core lock; one goes through the
 * message thread instead, to show when the loop itself ticks. Fake jobs, folders and controllers
 * record the calls they get, and the tests change their public fields between ticks. The scan
 * tests add folders with chosen due times and switch parallel indexing on or off before the first
 * tick.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/BareCoreFixture.h"
#include "core/NullTransfer.h"
#include "core/transfer/BaseTransfer.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"

using testsupport::TempDir;

namespace {

// A job that counts its ticks and reports a fixed rate.
class TickingJob final : public NullTransfer {
public:
    int ticks = 0;
    int jobState = 0;
    TransferStats stats;
    std::string path = "/job";

    std::string GetName() const override { return "job"; }
    const std::string& GetPath() const override { return path; }
    uint64_t GetKey() const override { return 1; }
    TransferStats GetStats() const override { return stats; }
    int GetJobState() const override { return jobState; }
    void SecondsTick() override { ++ticks; }

    uint64_t GetId() const override { return 1; }
};

// A started controller whose scans only record their reasons; its next scan
// time comes from its scan ends as the controller computes it.
class TickScanController final : public SyncFilesController {
public:
    // Marked as started without a real start, so that the core treats it as a running controller.
    TickScanController() { started = true; }

    bool scanning = false;
    std::vector<std::string> startedScans;

    bool IsPeriodicScanRunning() const override { return scanning; }
    // Stands in for a scan's start: it records the reason, counts as running from now on and no
    // longer owes its initial scan. Without the last two steps the next tick would start the same
    // scan again. The scan goes on until a test sets scanning to false.
    void StartPeriodicScanNoContext(bool /*user*/, const std::string& reason) override {
        startedScans.push_back(reason);
        scanning = true;
        Scans().SetInitialPending(false);
    }
    // With the default intervals the next scan is due at tick `next`.
    void SetNextScan(int64_t next) {
        // Works backwards from the wanted tick: SetNextScan(800) records the ends -85600 and
        // -2800, and adding 86400 and 3600 again gives 800 for both. The tests take 800 and 900 as
        // due and 5000 as not due, so they need a tick count of at least 900 and below 5000.
        Scans().SetLastEnds(next - 86400, next - 3600);
    }
    void OweInitialScan() { Scans().SetInitialPending(true); }
};

// A folder whose files controller answers the core's scan questions.
class ScanningFolder final : public NullTransfer {
public:
    explicit ScanningFolder(std::string folderName) : name(std::move(folderName)) {}

    std::string name;
    std::string path = "/folder";
    bool wantsInitial = false;
    std::shared_ptr<TickScanController> controller = std::make_shared<TickScanController>();

    const std::vector<std::string>& started() const { return controller->startedScans; }

    // BaseTransfer
    std::shared_ptr<SyncFilesController> GetFilesController() const override { return controller; }
    // Goes false as soon as the scan runs, so a folder that wants its initial scan is not asked to
    // start it twice.
    bool WantsInitialScan() const override { return wantsInitial && !controller->scanning; }
    std::string GetName() const override { return name; }
    const std::string& GetPath() const override { return path; }
    uint64_t GetKey() const override { return 2; }
    bool HasFilesController() const override { return true; }
    uint64_t GetId() const override { return 2; }

    // What a transfer tells its listeners once its controller has loaded.
    void AnnounceControllerLoaded() {
        // The tests call this with the core lock held, as the listeners reached from here include
        // the core.
        ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferFilesControllerLoaded(this); });
    }
};

// Follows a controller through its retirement: stopped at once, then waited for until idle is set
// by the test, then saved. The count of saves shows a second save as well as a missing one.
class RetiredController final : public SyncFilesController {
public:
    bool idle = false;
    bool stopped = false;
    int saves = 0;

    void StopForShutdown() override { stopped = true; }
    bool IsIdle() const override { return idle; }
    void SaveAndClose() override { ++saves; }
    std::string GetLogTag() const override { return "photos"; }
    std::string GetJobCountsText() const override { return "2 jobs"; }
};

class TickListener : public SyncCoreListener {
public:
    std::vector<int64_t> ticks;
    void OnSecondsTick(int64_t wallSeconds) override { ticks.push_back(wallSeconds); }
};

// Offers two ways to pass a second: NextSecond() moves the steady test clock and lets the message
// thread notice it, while Tick() calls the core directly.
class SecondsTickTest : public BareCoreFixture {
protected:
    SecondsTickTest() : BareCoreFixture("tick-storage-") {}
    void TearDown() override {
        {
            // Transfers are taken off from the front until none is left. The inner block ends the
            // lock before the base class tears the core down.
            CoreLockGuard lock;
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        BareCoreFixture::TearDown();
    }

    // A new second for the message thread, and one cycle.
    void NextSecond() {
        g_testSteadySeconds = g_testSteadySeconds.load() + 1;
        Cycle();
    }
    // Exactly one tick for each call, whatever the message thread does, which is what lets the
    // tests below count in seconds.
    void Tick() {
        CoreLockGuard lock;
        CoreNow = CoreNow.load() + 1;
        core_->SecondsTick();
    }
    // The core takes the new job over. The returned pointer is for reading counters and setting
    // rates, and is good only until TearDown deactivates the job.
    TickingJob* AddJob() {
        auto* job = new TickingJob();
        CoreLockGuard lock;
        core_->AddLoadedJob(job);
        return job;
    }
    static size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        size_t count = 0;
        // Adds 0 or 1 for a line, so a line that holds the text twice still counts once.
        for (const std::string& line : lines) count += line.find(text) != std::string::npos;
        return count;
    }

};

TEST_F(SecondsTickTest, TheTickJudgesActivityScopes) {
    // Timeout 3: stuck at the third tick without progress.
    auto monitor = std::make_shared<JobActivityMonitor>(3, false);
    ActivityScope scope(3, monitor, "merging");
    Tick();
    Tick();
    EXPECT_FALSE(monitor->HasStuckJobs());
    Tick();
    EXPECT_THAT(monitor->GetStuckJobDescriptions(), ::testing::ElementsAre("Merging folder tree: merging"));
}

// Uses cycles of the message thread instead of Tick(), since the rule under test is the loop's
// own: a cycle ticks the transfers only if the second has changed since the last tick.
TEST_F(SecondsTickTest, TheMessageThreadTicksTransfersOncePerNewSecond) {
    TickingJob* job = AddJob();
    Cycle();
    EXPECT_EQ(job->ticks, 0) << "no new second yet";
    NextSecond();
    EXPECT_EQ(job->ticks, 1);
    Cycle();
    Cycle();
    EXPECT_EQ(job->ticks, 1) << "cycles within the same second";
    NextSecond();
    EXPECT_EQ(job->ticks, 2);
}

TEST_F(SecondsTickTest, StopSourceOrNetworkChangeHoldsTransfersButHoldsStillCountDown) {
    TickingJob* job = AddJob();
    // With a duration of 0 the stop has no countdown: it is still in force at the tick and ends
    // with Start().
    core_->Stop(SuspendState::kLocalApi, 0);
    Tick();
    EXPECT_EQ(job->ticks, 0);
    core_->Start(SuspendState::kLocalApi);

    core_->SetNetworkChangeRunning(true);
    // The pause of 2 drops to 1 at the first tick and is removed at the second, although the
    // network change keeps the job from being ticked in both.
    core_->Pause(SuspendState::kLocalApi, 2);
    Tick();
    EXPECT_EQ(job->ticks, 0);
    EXPECT_EQ(core_->GetPauseState().GetValue(SuspendState::kLocalApi), 1);
    Tick();
    EXPECT_TRUE(core_->GetPauseState().Empty());
    core_->SetNetworkChangeRunning(false);
    Tick();
    // One tick in all: the three held seconds are not made up for later.
    EXPECT_EQ(job->ticks, 1);
}

TEST_F(SecondsTickTest, ATimedStopEndsAfterItsSecondsAndReopensThePacketIntake) {
    const SockAddr source{};
    const SockAddr local{};
    const char packet[] = "DUVRA";  // a sync packet's magic
    core_->Stop(SuspendState::kLocalApi, 10);
    // Length 5 leaves out the array's closing zero byte.
    EXPECT_FALSE(core_->OnPacketReceived(source, local, 1, packet, 5));
    // Nine ticks bring the count from 10 to 1, and the intake is still shut. The tenth removes the
    // entry and opens it.
    for (int i = 0; i < 9; ++i) Tick();
    EXPECT_EQ(core_->GetStopState().GetValue(SuspendState::kLocalApi), 1);
    EXPECT_FALSE(core_->OnPacketReceived(source, local, 1, packet, 5));
    Tick();
    EXPECT_TRUE(core_->GetStopState().Empty());
    EXPECT_TRUE(core_->OnPacketReceived(source, local, 1, packet, 5));
    // Drops what is still queued for the message thread, so that work from the accepted packet
    // does not run during the teardown.
    mt.DiscardQueuedTasks();
}

TEST_F(SecondsTickTest, TheStateFileIsWrittenOnlyWhenItChanged) {
    Tick();
    EXPECT_FALSE(testsupport::Exists(storage_.path() + "/" + kStateFileName)) << "nothing saved before the load";

    core_->LoadState();
    // The first tick takes the first periodic look; the next one is an
    // interval away.
    Tick();
    // Taking the lines and ignoring them empties the buffer, so the counts below cover only what
    // is logged from here on.
    TakeNewLogTexts();
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "Saving config"), 0u);

    // A changed name is enough to make the state differ from the saved one: the next tick writes
    // it once, and the tick after that finds nothing new.
    core_->SetDeviceName("renamed device");
    Tick();
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "Saving config"), 1u);
    Tick();
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "Saving config"), 0u);
}

TEST_F(SecondsTickTest, IdleSecondsGrowWhilePausedAndTrafficResetsThem) {
    TickingJob* job = AddJob();
    core_->Pause(SuspendState::kUserPause, 0);
    job->stats.downRate = 500;
    Tick();
    EXPECT_FALSE(core_->IsActive()) << "paused, whatever the rates";
    Tick();
    Tick();
    // Three ticks give 2, because the tick that first finds the core inactive starts the count at
    // 0 and the later ones add to it.
    EXPECT_EQ(core_->GetIdleSeconds(), 2);

    core_->Resume(SuspendState::kUserPause);
    Tick();
    EXPECT_TRUE(core_->IsActive());
    EXPECT_EQ(core_->GetIdleSeconds(), 0);
    EXPECT_EQ(core_->GetTotals().transfers.downRate, 500u);

    job->stats.downRate = 0;
    Tick();
    Tick();
    EXPECT_FALSE(core_->IsActive());
    // Same counting as above: the first tick without traffic gives 0, the second 1.
    EXPECT_EQ(core_->GetIdleSeconds(), 1);
}

TEST_F(SecondsTickTest, ExpiredJobRunsAreLeftOutOfTheTotals) {
    TickingJob* running = AddJob();
    running->stats.upRate = 7;
    TickingJob* expired = AddJob();
    expired->stats.upRate = 1000;
    // With this state the job's 1000 is skipped and the total stays at 7, not 1007.
    expired->jobState = BaseTransfer::kJobStateExpired;
    Tick();
    EXPECT_EQ(core_->GetTotals().transfers.upRate, 7u);
}

// The API and UI threads read the totals without the core lock while the
// tick writes them: each read is one tick's whole totals.
TEST_F(SecondsTickTest, TotalsReadOffTheCoreThreadAreThoseOfOneTick) {
    TickingJob* job = AddJob();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            // One copy is taken and its two fields compared. Two separate calls could fall on
            // either side of a tick and differ without any torn read.
            const SyncManager::Totals totals = core_->GetTotals();
            if (totals.transfers.downRate != totals.transfers.upRate) ++torn;
        }
    });
    for (uint64_t rate = 1; rate <= 2000; ++rate) {
        // Both rates get the same value before the tick, so totals with unequal rates must mix two
        // ticks. The job's own fields are touched by this thread alone; the reader sees just the
        // totals.
        job->stats.downRate = rate;
        job->stats.upRate = rate;
        Tick();
    }
    done = true;
    // Joined before the result is read, so that no mismatch can be counted after the check.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(core_->GetTotals().transfers.upRate, 2000u);
}

TEST_F(SecondsTickTest, ListenersHearTheWallClockEverySecond) {
    TickListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "tick"}));
    // Tick() does not move the wall clock, so the test sets it before each tick.
    CoreWallNow = 1700000000;
    Tick();
    CoreWallNow = 1700000001;
    Tick();
    EXPECT_EQ(listener.ticks, (std::vector<int64_t>{1700000000, 1700000001}));
    // The listener lives on the stack and was registered by pointer, so it has to leave the list
    // before the test returns.
    SyncManager::RemoveListener(&listener);
}

TEST_F(SecondsTickTest, RetiredControllersAreSavedOnceIdleAndWaitingIsLoggedOncePerSecond) {
    auto controller = std::make_shared<RetiredController>();
    // Retiring stops the controller at once. Saving it is left to the ticks, which poll IsIdle().
    core_->RetireFilesController(controller);
    EXPECT_TRUE(controller->stopped);
    TakeNewLogTexts();

    Tick();
    {
        // Called directly and without moving the clock, under the same lock that Tick() takes.
        CoreLockGuard lock;
        core_->ReapDeadControllers();  // same second: no second line
    }
    std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "Waiting for FC[photos] to become idle before unload, status: 2 jobs"), 1u);
    EXPECT_EQ(controller->saves, 0);

    controller->idle = true;
    Tick();
    lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "Saving dbs for FC[photos] before exiting"), 1u);
    EXPECT_EQ(controller->saves, 1);
    // Once saved, the controller leaves the list, so later ticks can't save it again.
    EXPECT_EQ(core_->GetDeadControllerCount(), 0u);
}

class ScanPolicyTest : public SecondsTickTest {
protected:
    ScanningFolder* AddFolder(const std::string& name, int64_t nextScan) {
        auto* folder = new ScanningFolder(name);
        // The due time is set before the core gets the folder, so the core does not see the
        // controller without one.
        folder->controller->SetNextScan(nextScan);
        CoreLockGuard lock;
        core_->AddLoadedFolder(folder);
        return folder;
    }
    void UseParallelIndexing(bool on) {
        // The setting is registered in a parent layer and set in a child, and the core is given
        // the child. The fixture keeps a reference to it in layer_.
        auto registry = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*registry);
        layer_ = TransferSettings::CreateChild(*registry);
        ASSERT_TRUE(layer_->Set<bool>(tsid::parallel_indexing, on));
        core_->SetSettingsLayer(layer_);
    }
    std::shared_ptr<TransferSettings> layer_;
};

TEST_F(ScanPolicyTest, SequentialStartsOnlyTheEarliestDueFolderAndNoneWhileOneScans) {
    UseParallelIndexing(false);
    ScanningFolder* later = AddFolder("later", 900);
    // Added second but due first, at 800 against 900, so the order in which folders were added
    // can't explain the choice.
    ScanningFolder* earlier = AddFolder("earlier", 800);
    Tick();
    // A scan that starts because it is due has an empty reason; an initial scan is started with
    // "Initial scan".
    EXPECT_EQ(earlier->started(), std::vector<std::string>{""});
    EXPECT_TRUE(later->started().empty());
    Tick();
    EXPECT_TRUE(later->started().empty()) << "another folder is scanning";
    earlier->controller->scanning = false;
    // Moved out of reach, or this folder would be due again at 800 and win over the other one once
    // more.
    earlier->controller->SetNextScan(5000);
    Tick();
    EXPECT_EQ(later->started(), std::vector<std::string>{""});
}

TEST_F(ScanPolicyTest, AnOwedInitialScanStartsEvenWhileAnotherFolderScans) {
    UseParallelIndexing(false);
    ScanningFolder* busy = AddFolder("busy", 5000);
    busy->controller->scanning = true;
    ScanningFolder* fresh = AddFolder("fresh", 5000);
    // A folder can owe its first scan in two ways: the transfer says it wants one, or its
    // controller has it marked as pending. Both are started in the same tick, past the busy folder
    // and past each other.
    fresh->wantsInitial = true;
    ScanningFolder* owing = AddFolder("owing", 5000);
    owing->controller->OweInitialScan();
    Tick();
    EXPECT_EQ(fresh->started(), std::vector<std::string>{"Initial scan"});
    EXPECT_EQ(owing->started(), std::vector<std::string>{"Initial scan"});
    EXPECT_TRUE(busy->started().empty());
}

TEST_F(ScanPolicyTest, ParallelStartsEveryDueFolderInTheSameSecond) {
    UseParallelIndexing(true);
    ScanningFolder* first = AddFolder("first", 800);
    ScanningFolder* second = AddFolder("second", 900);
    ScanningFolder* notDue = AddFolder("not due", 5000);
    Tick();
    EXPECT_EQ(first->started().size(), 1u);
    EXPECT_EQ(second->started().size(), 1u);
    EXPECT_TRUE(notDue->started().empty());
}

TEST_F(ScanPolicyTest, AFolderWhoseControllerLoadsStartsTheScanItOwesWithoutWaitingForTheTick) {
    // Each row sets up one folder, announces its controller as loaded and compares the reasons of
    // the scans started. No tick runs in between, so a started scan comes from the announcement
    // alone.
    struct Case {
        const char* name;
        bool parallel;
        bool wantsInitial;
        bool owesInitial;
        bool scanning;
        int64_t nextScan;
        std::vector<std::string> started;
    };
    // Under sequential indexing a folder that is merely due, at 800, is not started by the
    // announcement, since picking the earliest is left to the tick. Under parallel indexing the
    // same due time starts it at once, with an empty reason.
    const Case cases[] = {
        {"wants its initial scan", false, true, false, false, 5000, {"Initial scan"}},
        {"owes its initial scan", false, false, true, false, 5000, {"Initial scan"}},
        {"owes nothing", false, false, false, false, 800, {}},
        {"already scanning", false, true, true, true, 5000, {}},
        {"parallel, due", true, false, false, false, 800, {""}},
        {"parallel, not due", true, false, false, false, 5000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseParallelIndexing(c.parallel);
        ScanningFolder* folder = AddFolder(c.name, c.nextScan);
        folder->wantsInitial = c.wantsInitial;
        if (c.owesInitial) folder->controller->OweInitialScan();
        folder->controller->scanning = c.scanning;
        {
            CoreLockGuard lock;
            folder->AnnounceControllerLoaded();
        }
        EXPECT_EQ(folder->started(), c.started);
        CoreLockGuard lock;
        // Removed before the next row, so that a folder left scanning here has no say in what
        // follows.
        core_->DeactivateTransfer(folder, false);
    }
}

TEST_F(SecondsTickTest, NothingHappensOnceShutdownHasBegun) {
    TickingJob* job = AddJob();
    TickListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "tick"}));
    core_->Pause(SuspendState::kLocalApi, 1);
    core_->SetShuttingDown(true);
    Tick();
    EXPECT_EQ(job->ticks, 0);
    EXPECT_TRUE(listener.ticks.empty());
    // The countdown stands still too: a pause of 1 would have been gone after a normal tick.
    EXPECT_EQ(core_->GetPauseState().GetValue(SuspendState::kLocalApi), 1);
    // Taken back so that the teardown works on a core that is not marked as shutting down.
    core_->SetShuttingDown(false);
    SyncManager::RemoveListener(&listener);
}

}  // namespace
