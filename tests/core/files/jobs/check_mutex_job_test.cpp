// The periodic mutex check over a real folder: a failing check stops the
// controller and arms the next one, a passing one starts it, and the
// start-up schedules the check.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/jobs/CheckMutexJob.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/TestFiles.h"
#include "core/FolderParams.h"

namespace {

namespace fs = std::filesystem;

// Runs the periodic check by hand instead of through a job queue. The controller subclass stores
// what CheckMutexAction queues, and the fixture walks that job through its states against files on
// disk. The tests then read the job's result, the controller's started flag and the checkMutex
// task, which show what completion did. Controller calls in the tests are made under the core
// lock, and a stored job has to be dropped before the next one is queued, because RunQueued
// expects exactly one.
struct CheckMutexQueued {
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
};

// Keeps the jobs it is given instead of running them.
class CheckMutexController final : public SyncFilesController {
public:
    using SyncFilesController::CheckMutexAction;
    using SyncFilesController::mutexFile;
    using SyncFilesController::QueueJob;
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;

    // Takes ownership of the job and copies the parameters, so a test can look at both after
    // CheckMutexAction has returned. The using declaration for the same name keeps other base
    // overloads visible; without it this override would hide them.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        queued.push_back(CheckMutexQueued{std::move(job), params});
    }
    std::vector<CheckMutexQueued> queued;
};

class CheckMutexJobTest : public ::testing::Test {
protected:
    // Takes the core lock itself and lets it go on return, so each test takes its own guard
    // afterwards. The .sync folder is made before the controller is set up on it. No mutex file
    // object exists yet: a test that needs one calls CreateMutexFile.
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/folder";
        fs::create_directories(folder_ + "/.sync");
        CoreLockGuard lock;
        fc_ = std::make_shared<CheckMutexController>(TransferSettings::CreateChild(*rootSettings_),
                                                     std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, 1);
        fc_->SetUp(params, nullptr, nullptr, {});
    }
    // Queued jobs are destroyed before the controller they were made for, and both go under the
    // core lock.
    void TearDown() override {
        CoreLockGuard lock;
        fc_->queued.clear();
        fc_.reset();
    }

    // The agent's own identity file goes: every later check fails.
    void BreakMutexFile() {
        // rfind with position 0 can match only at the start of the name, so "ID.x" is removed
        // while "ID" or "myID.x" stays. The controller's mutexFile object is left alone, so a
        // check is still queued and then fails on the disk.
        for (const auto& item : fs::directory_iterator(folder_ + "/.sync"))
            if (item.path().filename().string().rfind("ID.", 0) == 0) fs::remove(item.path());
    }

    // The queued job run as the queue would: disk step, then completion.
    CheckMutexJob& RunQueued() {
        // The returned reference points into the queue's last element, so callers read the result
        // before they clear the queue.
        EXPECT_EQ(fc_->queued.size(), 1u);
        auto& job = static_cast<CheckMutexJob&>(*fc_->queued.back().job);
        EXPECT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
        // Perform and Complete return true for a failing check as well. The outcome is carried by
        // GetResult, which is why the tests compare that and not these return values.
        EXPECT_TRUE(job.Perform(fc_.get()));
        EXPECT_TRUE(job.Complete(fc_.get()));
        return job;
    }
    ScheduledTask& CheckTask() { return *fc_->GetTasks()->checkMutex->GetTask(); }

    LineCapture capture_;
    // Members are destroyed in reverse order, so the folder outlives the settings and the
    // controller declared after it.
    TempDir dir_{"check_mutex"};
    std::string folder_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<CheckMutexController> fc_;
};

TEST_F(CheckMutexJobTest, AFailedCheckStopsTheFolderAndAPassingOneStartsIt) {
    CoreLockGuard lock;
    fc_->CreateMutexFile(1);
    ASSERT_NE(fc_->GetMutexFile(), nullptr);
    // Zero is the no-error value, the same one a passing job reports below. It is asserted first
    // so that the later stop can be put down to the removed identity file.
    ASSERT_EQ(fc_->GetMutexFileState(), 0u);
    fc_->TryStart();
    ASSERT_TRUE(fc_->IsStarted());

    BreakMutexFile();
    // Twice in a row: the folder stays stopped and each failure arms the next check.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Called directly, so the test does not wait for the task that the previous round armed.
        fc_->CheckMutexAction();
        ASSERT_EQ(fc_->queued.size(), 1u);
        EXPECT_EQ(fc_->queued.back().params.driveId, -1);
        EXPECT_EQ(fc_->GetTasks()->checkMutex->GetLiveWorkers(), 1) << "bound to its scheduled job";
        const CheckMutexJob& job = RunQueued();
        EXPECT_EQ(job.GetResult(), SE_SYNC_ID_DELETED);
        EXPECT_FALSE(fc_->IsStarted());
        EXPECT_TRUE(CheckTask().IsPending());
        EXPECT_EQ(CheckTask().GetReason(), "check failed");
        // Destroying the job releases its hold on the scheduled task, so the live worker count
        // falls from 1 to 0. It also lets the next round find a queue of exactly one.
        fc_->queued.clear();
        EXPECT_EQ(fc_->GetTasks()->checkMutex->GetLiveWorkers(), 0);
    }
    bool logged = false;
    for (const std::string& line : capture_.Take())
        logged |= line.find("CHECK_MUTEX_JOB: check failed with error : ") != std::string::npos;
    EXPECT_TRUE(logged);

    // The identity back: the next check passes and the folder runs again.
    fc_->mutexFile.reset();
    // The mutex object was dropped just above; this clears any "ID." file still on disk, so
    // CreateMutexFile starts in a folder without one.
    BreakMutexFile();
    fc_->CreateMutexFile(1);
    fc_->CheckMutexAction();
    EXPECT_EQ(RunQueued().GetResult(), 0u);
    // Nothing calls TryStart here: the completion of the passing check is what starts the folder
    // again.
    EXPECT_TRUE(fc_->IsStarted());
}

TEST_F(CheckMutexJobTest, AMutexFileGoneBeforeTheCheckCountsAsAFailure) {
    CoreLockGuard lock;
    fc_->CreateMutexFile(1);
    fc_->TryStart();
    fc_->CheckMutexAction();
    // The object goes after the job is queued but before it runs. The job still asks for its disk
    // step, then reports a general error instead of SE_SYNC_ID_DELETED, and its completion stops
    // the folder all the same.
    fc_->mutexFile.reset();
    EXPECT_EQ(RunQueued().GetResult(), SE_UNKNOWN_ERROR);
    EXPECT_FALSE(fc_->IsStarted());
}

TEST_F(CheckMutexJobTest, WithoutAMutexFileTheActionQueuesNothing) {
    CoreLockGuard lock;
    // A freshly set up controller has no mutex file, which is the state this test needs.
    ASSERT_EQ(fc_->GetMutexFile(), nullptr);
    fc_->CheckMutexAction();
    EXPECT_TRUE(fc_->queued.empty());
}

TEST_F(CheckMutexJobTest, StartUpSchedulesTheMutexCheckAndPendingDiskFixes) {
    struct Case {
        bool pendingDisk;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.pendingDisk);
        // Each case needs a controller that has not been through CompleteInit. Both calls take the
        // core lock themselves, so they come before this loop's own guard.
        TearDown();
        SetUp();
        CoreLockGuard lock;
        if (c.pendingDisk) {
            // As the load finds an entry whose disk work was cut short.
            SyncFileEntry* root = fc_->GetRootEntry();
            ASSERT_NE(root, nullptr);
            root->SetPendingDiskOperation(true);
            std::vector<SyncFileEntry*> statuses;
            fc_->EntryLoad().OnEntryLoaded(root, statuses);
            // The flag is cleared before CompleteInit, so a scheduled fix can come only from what
            // OnEntryLoaded noted, not from the root's state at start-up.
            root->SetPendingDiskOperation(false);
        }
        ASSERT_TRUE(fc_->CompleteInit(true, nullptr, false, false, {}));
        EXPECT_TRUE(CheckTask().IsPending());
        EXPECT_EQ(CheckTask().GetReason(), "init");
        ScheduledTask& fix = *fc_->GetTasks()->fixFSErrors->GetTask();
        // Without a pending entry the fix task must stay idle, so its reason is compared only in
        // the other case.
        EXPECT_EQ(fix.IsPending(), c.pendingDisk);
        if (c.pendingDisk) {
            EXPECT_EQ(fix.GetReason(), "init");
        }
    }
}

}  // namespace
