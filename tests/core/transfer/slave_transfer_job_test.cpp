// The receiving job on a real destination folder with the real core: the
// commit check and its stages, the script window, the retried move, remote
// batches refused while the post script runs, late move results, and the
// clean-up that deletes only in a destination holding the job's mutex file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "core/ControllerTestRelease.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/MutexFileRecord.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ScopedTimeZone.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SlaveTransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/time/CoreClock.h"

namespace slave_transfer_job_test {

namespace fs = std::filesystem;

// A day's midnight in UTC (2027-01-15).
constexpr int64_t kMidnight = 1'800'000'000 - 1'800'000'000 % 86400;

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class SlaveJobTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow.store(kMidnight + 12 * 3600);
        SlaveTransferJob::RegisterKind();
        StartCore();
        dest_ = data_.File("dest");
        fs::create_directories(dest_ + "/d");
        std::ofstream(dest_ + "/a.txt") << "alpha";
        std::ofstream(dest_ + "/d/b.txt") << "beta";
    }
    void TearDown() override {
        // The core's end shuts the job down and deletes it.
        CoreFoldersFixture::TearDown();
        CoreWallNow.store(savedWallNow_);
    }

    // A receiving job on dest_ whose key can sign, so that a commit entry
    // it writes itself counts; waits until its files are indexed.
    // key and path: another folder than the default one.
    void MakeJob(int extra, bool deleteUnknown = false, std::shared_ptr<FolderKey> key = nullptr,
                 const std::string& path = "") {
        auto settings = std::make_shared<BencodedDict>();
        settings->InsertInt64("transfer_job_sign_files", signFiles_);
        if (deleteUnknown) settings->InsertInt64("folder_defaults.delete_unknown_files", 1);
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kSlaveJob;
        params.folderKey = key ? key : testsupport::TestFolderKey(9, testsupport::CountingPeer(9));
        params.path = path.empty() ? dest_ : path;
        params.settings = settings;
        params.extra = extra;
        {
            CoreLockGuard lock;
            job_ = static_cast<SlaveTransferJob*>(TransferJob::Create(params));
            ASSERT_NE(job_, nullptr);
            core_->AddLoadedJob(job_);
            if (deleteUnknown) job_->GetSettings()->Set<bool>(tsid::folder_defaults_delete_unknown_files, true);
            ASSERT_EQ(job_->GetJobStateValue(), JobState::WAITING_COMMIT);
            ASSERT_NE(job_->GetFilesController(), nullptr);
        }
        const bool settled = WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = job_->GetFilesController();
            if (!fc->IsInitialized() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            // A pre-move job receives into its empty temporary folder.
            return (extra & 1) != 0 || (fc->GetTree()->GetEntryCount() >= 4 && fc->GetTree()->Root().IsHashFresh());
        });
        if (!settled) {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = job_->GetFilesController();
            ADD_FAILURE() << fc->IsInitialized() << fc->IsIdle() << !fc->IsInitialScanPending() << " "
                          << fc->GetTree()->GetEntryCount() << fc->GetTree()->Root().IsHashFresh() << " " << fc->GetPath();
        }
        ASSERT_TRUE(settled);
    }

    // Writes the commit entry for the tree as it is now. Core lock held.
    void WriteCommit() {
        const std::shared_ptr<SyncFilesController> fc = job_->GetFilesController();
        ByteVector hash;
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::EagerTask run = fc->GetTree()->CalcTreeHashWithout(scheduler, nullptr, hash);
        while (run.ResumeInnermost()) {
        }
        ASSERT_FALSE(hash.empty());
        BencodedDict payload;
        const std::string text = Base32Encode(hash);
        payload.InsertString("tree_hash", text.data(), static_cast<int64_t>(text.size()));
        payload.InsertInt64("expiration", 0);
        fc->CreateServiceEntry(BencToJson(payload), SyncFilesController::kCommitEntryName, -1);
    }

    std::vector<std::string> Texts() { return TakeNewLogTexts(); }

    // Entries signed (1) or not (0).
    int signFiles_ = 1;
    testsupport::TempDir data_{"slave_job_data_"};
    std::string dest_;
    // Owned by the core once added.
    SlaveTransferJob* job_ = nullptr;
    int64_t savedWallNow_ = 0;
};

// A commit whose hash is the local tree's moves the job to WORKING and, every
// file being there, through the stages without scripts to SEEDING in the
// same check; without a commit it keeps waiting.
TEST_F(SlaveJobTest, ACommitEqualToTheTreeRunsTheStagesInOneCheck) {
    MakeJob(0);
    CoreLockGuard lock;
    job_->CheckCompletion();
    EXPECT_EQ(job_->GetJobStateValue(), JobState::WAITING_COMMIT);
    WriteCommit();
    Texts();
    job_->CheckCompletion();
    EXPECT_EQ(job_->GetJobStateValue(), JobState::SEEDING);
    const std::vector<std::string> lines = Texts();
    for (const char* step : {"to \"WORKING\"", "to \"EXECUTING_POST_SCRIPT\"", "to \"SEEDING\""})
        EXPECT_TRUE(Logged(lines, step)) << step;
    EXPECT_FALSE(job_->GetDesiredTreeHash().empty());
}

// The master's commit counts with signing on and with signing off (the
// default): only whose it is matters then.
class SlaveJobSigning : public SlaveJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(SlaveJobSigning, TheMastersCommitCountsWhetherEntriesAreSignedOrNot) {
    signFiles_ = GetParam();
    MakeJob(0);
    CoreLockGuard lock;
    WriteCommit();
    job_->CheckCompletion();
    EXPECT_EQ(job_->GetJobStateValue(), JobState::SEEDING);
    EXPECT_FALSE(Logged(Texts(), "ignoring commit entry"));
}

INSTANTIATE_TEST_SUITE_P(SignFiles, SlaveJobSigning, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param != 0 ? "On" : "Off");
                         });

// A receiving job fetches from plain peers when it holds the read-only form
// of the folder secret, as receivers do; with the read-write form only from
// its own cluster's agents, like a synchronised folder.
TEST_F(SlaveJobTest, AReceiverWithTheReadOnlySecretMayFetchFromPlainPeers) {
    struct Case {
        bool readOnlyKey;
        SyncPeerType peer;
        bool may;
    };
    const std::vector<Case> cases = {{true, kPeerPlain, true},
                                     {true, kPeerOtherClusterLeader, true},
                                     {true, kPeerOwnCluster, true},
                                     {false, kPeerPlain, false},
                                     {false, kPeerOtherClusterLeader, false},
                                     {false, kPeerOwnCluster, true}};
    std::map<bool, SlaveTransferJob*> jobs;
    for (const bool readOnly : {true, false}) {
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(readOnly ? 21 : 23, testsupport::CountingPeer(9));
        ASSERT_TRUE(key);
        if (readOnly) key = key->CreateReadOnlyCopy();
        const std::string path = data_.File(readOnly ? "dest-ro" : "dest-rw");
        fs::create_directories(path);
        // Receiving into the staging folder: nothing to index first.
        MakeJob(1, false, key, path);
        jobs[readOnly] = job_;
    }
    CoreLockGuard lock;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.readOnlyKey ? "read-only" : "read-write") + " key, peer type " +
                     std::to_string(c.peer));
        EXPECT_EQ(jobs[c.readOnlyKey]->CanDownloadNow(c.peer), c.may);
    }
}

// The post-download window 22:00 for an hour, local time: the waiting
// script starts at the first check inside it and never outside.
TEST_F(SlaveJobTest, PostScriptWaitsForItsWindow) {
    testsupport::ScopedTimeZone zone("UTC");
    MakeJob(0);
    struct Case {
        int64_t secondOfDay;
        JobState after;
    };
    const std::vector<Case> cases = {{21 * 3600, JobState::WAITING_SCRIPT_EXECUTION},
                                     {22 * 3600 - 1, JobState::WAITING_SCRIPT_EXECUTION},
                                     {22 * 3600, JobState::SEEDING},
                                     {23 * 3600 - 1, JobState::SEEDING},
                                     {23 * 3600, JobState::WAITING_SCRIPT_EXECUTION},
                                     {0, JobState::WAITING_SCRIPT_EXECUTION}};
    CoreLockGuard lock;
    job_->SetScriptWindow(JobCommands::kPost, ScriptWindow{22 * 3600, 3600});
    WriteCommit();
    CoreWallNow.store(kMidnight + 21 * 3600);
    job_->CheckCompletion();
    ASSERT_EQ(job_->GetJobStateValue(), JobState::WAITING_SCRIPT_EXECUTION);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondOfDay);
        job_->SetState(JobState::WAITING_SCRIPT_EXECUTION);
        CoreWallNow.store(kMidnight + 86400 + c.secondOfDay);
        job_->CheckScriptWindow();
        EXPECT_EQ(job_->GetJobStateValue(), c.after);
    }
}

// A failed move: with no retry interval the job ends in CRITICAL_ERROR;
// with 60 seconds it stays MOVING and queues the move again once they passed.
TEST_F(SlaveJobTest, AFailedMoveIsRetriedOrEndsTheJob) {
    struct Case {
        int interval;
        JobState after;
        int64_t retryIn;
    };
    MakeJob(1);
    for (const Case& c : std::vector<Case>{{0, JobState::CRITICAL_ERROR, 0}, {60, JobState::MOVING, 60}}) {
        SCOPED_TRACE(c.interval);
        {
            CoreLockGuard lock;
            job_->GetSettings()->Set<int>(tsid::transfer_pre_move_retry_interval, c.interval);
            job_->SetState(JobState::MOVING);
            const int64_t now = CoreWallNow.load();
            job_->OnMoveFilesFinished(false);
            EXPECT_EQ(job_->GetJobStateValue(), c.after);
            EXPECT_EQ(job_->GetMoveRetryTime(), c.retryIn == 0 ? 0 : now + c.retryIn);
            if (c.retryIn == 0) continue;
            Texts();
            CoreWallNow.store(now + c.retryIn - 1);
            job_->SecondsTick();
            EXPECT_EQ(job_->GetMoveRetryTime(), now + c.retryIn);
            CoreWallNow.store(now + c.retryIn);
            job_->SecondsTick();
            EXPECT_EQ(job_->GetMoveRetryTime(), 0);
        }
        // The move job queued again runs.
        bool moved = false;
        EXPECT_TRUE(WaitWhileCoreTicks([&] {
            moved = moved || Logged(Texts(), "[move] origin path=");
            return moved;
        }));
    }
}

// A move the controller's shutdown cancelled is no failed move: with no
// retry interval the job still stays MOVING, for the next start to move.
TEST_F(SlaveJobTest, AMoveCancelledByShutdownKeepsTheJobMoving) {
    MakeJob(1);
    CoreLockGuard lock;
    job_->GetSettings()->Set<int>(tsid::transfer_pre_move_retry_interval, 0);
    job_->SetState(JobState::MOVING);
    job_->GetFilesController()->Shutdown();
    Texts();
    job_->OnMoveFilesFinished(false);
    EXPECT_EQ(job_->GetJobStateValue(), JobState::MOVING);
    EXPECT_EQ(job_->GetMoveRetryTime(), 0);
    EXPECT_TRUE(Logged(Texts(), "move cancelled by shutdown"));
}

// Batches from a peer are refused while the post-download or complete
// script runs; in other states they reach the files controller.
TEST_F(SlaveJobTest, RemoteFilesAreRefusedWhileThePostScriptRuns) {
    MakeJob(0);
    struct Case {
        JobState state;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{{JobState::EXECUTING_POST_SCRIPT, true},
                                           {JobState::EXECUTING_COMPLETE_SCRIPT, true},
                                           {JobState::WAITING_COMMIT, false},
                                           {JobState::SEEDING, false}}) {
        SCOPED_TRACE(TransferJob::GetStateName(c.state));
        CoreLockGuard lock;
        job_->SetState(c.state);
        Texts();
        std::vector<SyncFileEntry> batch;
        const bool taken = job_->AddFilesFromRemote(std::move(batch), nullptr);
        EXPECT_EQ(Logged(Texts(), "won't accept files from remote in state"), c.refused);
        if (c.refused) {
            EXPECT_FALSE(taken);
        }
    }
}

// A move result that comes once the job ended, or left its MOVING state,
// changes nothing.
TEST_F(SlaveJobTest, ALateMoveResultIsIgnored) {
    MakeJob(1);
    for (JobState state : {JobState::COMPLETED, JobState::EXPIRED, JobState::WAITING_COMMIT}) {
        SCOPED_TRACE(TransferJob::GetStateName(state));
        CoreLockGuard lock;
        job_->SetState(state);
        Texts();
        job_->OnMoveFilesFinished(true);
        job_->OnMoveFilesFinished(false);
        EXPECT_EQ(job_->GetJobStateValue(), state);
        EXPECT_EQ(job_->GetMoveRetryTime(), 0);
        EXPECT_TRUE(Logged(Texts(), "move result ignored"));
    }
}

// With delete_unknown_files an item the job does not know is deleted only
// while the destination holds this job's mutex file; without it the item
// stays and the job goes on to its post script.
class SlaveJobCleanUp : public SlaveJobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlaveJobCleanUp, UnknownFilesAreDeletedOnlyBesideTheJobsMutexFile) {
    const bool withMutexFile = GetParam();
    MakeJob(0, true);
    {
        CoreLockGuard lock;
        const std::shared_ptr<SyncMutexFile>& mutex = job_->GetFilesController()->GetMutexFile();
        ASSERT_NE(mutex, nullptr);
        ASSERT_NE(mutex->GetSharedRecord(), nullptr);
        if (!withMutexFile) {
            ASSERT_EQ(::unlink(mutex->GetSharedRecord()->GetPath().c_str()), 0);
        }
        WriteCommit();
        fs::create_directories(dest_ + "/junk/inner");
        std::ofstream(dest_ + "/junk/inner/x.bin") << "unknown";
        Texts();
        job_->CheckCompletion();
    }
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return job_->GetJobStateValue() == JobState::SEEDING;
    }));
    EXPECT_EQ(fs::exists(dest_ + "/junk"), !withMutexFile);
    EXPECT_TRUE(fs::exists(dest_ + "/a.txt"));
    EXPECT_TRUE(fs::exists(dest_ + "/d/b.txt"));
    EXPECT_EQ(Logged(Texts(), "won't delete unknown files"), !withMutexFile);
}

INSTANTIATE_TEST_SUITE_P(MutexFile, SlaveJobCleanUp, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Held" : "Missing");
                         });

// The stored record keeps the receiving job's keys, and a restart goes on
// from the stored stage: a script stage runs its script again.
struct RestoreCase {
    const char* name;
    int extra;
    JobState stored;
    JobState after;
    bool hasController;
};

class SlaveJobRestore : public SlaveJobTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SlaveJobRestore, TheStoredStageGoesOn) {
    const RestoreCase& c = GetParam();
    MakeJob(c.extra);
    BencodedDict record;
    {
        CoreLockGuard lock;
        // A pre-move job's temporary folder is empty: no tree to commit.
        if (c.extra == 0) {
            WriteCommit();
            job_->CheckCompletion();
        }
        job_->SetState(c.stored);
        BencodeWriter writer;
        job_->Serialize(writer);
        record = BencodedDict(writer.Bytes());
        EXPECT_EQ(record.GetStringCopy("path"), dest_);
        EXPECT_EQ(record.GetInt64("pre_move", -1), c.extra & 1);
        EXPECT_EQ(record.GetStringCopy("desired_tree_hash").size(), job_->GetDesiredTreeHash().size());
        EXPECT_TRUE(core_->DeactivateTransfer(job_, false));
        job_ = nullptr;
    }
    ASSERT_TRUE(WaitForRetiredControllers());
    CoreLockGuard lock;
    job_ = static_cast<SlaveTransferJob*>(
        TransferJob::CreateFromRecord(record, core_->GetRunContext(), true, nullptr, nullptr));
    ASSERT_NE(job_, nullptr);
    core_->AddLoadedJob(job_);
    EXPECT_EQ(job_->GetPath(), dest_);
    EXPECT_EQ(job_->IsPreMove(), (c.extra & 1) != 0);
    EXPECT_EQ(job_->GetDesiredTreeHash().empty(), c.extra != 0);
    EXPECT_EQ(job_->GetJobStateValue(), c.after);
    EXPECT_EQ(job_->GetFilesController() != nullptr, c.hasController);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SlaveJobRestore,
    ::testing::Values(RestoreCase{"PostScript", 0, JobState::EXECUTING_POST_SCRIPT, JobState::SEEDING, true},
                      RestoreCase{"PreMoveScript", 1, JobState::EXECUTING_PRE_MOVE_SCRIPT, JobState::MOVING, true},
                      RestoreCase{"Seeding", 0, JobState::SEEDING, JobState::SEEDING, true},
                      RestoreCase{"Completed", 0, JobState::COMPLETED, JobState::COMPLETED, false}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// Tree names are checked before anything is placed.
TEST(SlaveJobNames, OnlyNamesThatStayInsideTheDestination) {
    struct Case {
        const char* name;
        bool safe;
    };
    for (const Case& c : std::vector<Case>{{"a.txt", true}, {"..a", true}, {".sync", true}, {"", false},
                                           {".", false}, {"..", false}, {"a/b", false}, {"/abs", false}})
        EXPECT_EQ(SlaveTransferJob::IsSafeEntryName(c.name), c.safe) << c.name;
}

}  // namespace slave_transfer_job_test
