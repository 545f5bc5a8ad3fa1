// The continuous distributing job on a real source folder with the real
// core: the tree check that commits again whenever the folder's tree hash
// differs from the committed one, the states it leaves alone, and restores
// from stored records (two sources, WORKING, a finished job).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/CommitInfo.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/ContinuousMasterTransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace continuous_master_job_test {

namespace fs = std::filesystem;

size_t ContinuousLinesWith(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

class ContinuousMasterJobTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ContinuousMasterTransferJob::RegisterKind();
        StartCore();
        source_ = data_.File("source");
        fs::create_directories(source_ + "/d");
        std::ofstream(source_ + "/a.txt") << "alpha";
        std::ofstream(source_ + "/d/b.txt") << "beta";
    }

    ContinuousMasterTransferJob* MakeJob() {
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kContinuousMasterJob;
        params.folderKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(9));
        params.path = source_;
        CoreLockGuard lock;
        auto* job = static_cast<ContinuousMasterTransferJob*>(TransferJob::Create(params));
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    ContinuousMasterTransferJob* Restore(const BencodedDict& record) {
        CoreLockGuard lock;
        auto* job = static_cast<ContinuousMasterTransferJob*>(
            TransferJob::CreateFromRecord(record, core_->GetRunContext(), false, nullptr, nullptr));
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    static BencodedDict Record(ContinuousMasterTransferJob* job) {
        CoreLockGuard lock;
        BencodeWriter writer;
        writer.WriteRaw("d");
        job->SerializeFields(writer);
        writer.WriteRaw("e");
        return BencodedDict(writer.Bytes());
    }
    bool Indexed(ContinuousMasterTransferJob* job) {
        return WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = job->GetFilesController();
            return fc && fc->IsInitialized() && fc->IsIdle() && !fc->IsInitialScanPending() &&
                   fc->GetTree()->GetEntryCount() >= 4;
        });
    }
    bool Seeding(ContinuousMasterTransferJob* job) {
        return WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return job->GetJobStateValue() == JobState::SEEDING;
        });
    }
    static ByteVector TreeHash(ContinuousMasterTransferJob* job) {
        CoreLockGuard lock;
        return job->GetFilesController()->GetTree()->GetTreeHash(true);
    }

    testsupport::TempDir data_{"continuous_master_job_"};
    std::string source_;
};

// A new job has committed nothing: its first check sees a change, commits
// once the folder is indexed and seeds; an unchanged tree goes back to
// waiting, a new file commits again.
TEST_F(ContinuousMasterJobTest, TheFirstCheckCommitsTheIndexedFolderAndAChangeCommitsAgain) {
    TakeNewLogTexts();
    ContinuousMasterTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    {
        CoreLockGuard lock;
        EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
        EXPECT_TRUE(job->GetCommittedTreeHash().empty());
        EXPECT_EQ(job->GetSourcePath(), source_);
        ASSERT_EQ(job->GetPathList().Pairs().size(), 1u);
        EXPECT_EQ(job->GetPathList().First().path, source_);
        EXPECT_EQ(job->GetPathList().First().treePath, "");
        // The console's commit does nothing for this kind.
        job->Commit();
        EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
    }
    // The indexing changes the tree: the job's own check commits.
    ASSERT_TRUE(Indexed(job));
    ASSERT_TRUE(Seeding(job));
    EXPECT_GE(ContinuousLinesWith(TakeNewLogTexts(), "Tree hash has been changed"), 1u);
    const ByteVector first = TreeHash(job);
    {
        CoreLockGuard lock;
        EXPECT_EQ(job->GetCommittedTreeHash(), first);
        // No commit entry: the plain controller writes none.
        EXPECT_FALSE(job->GetFilesController()->GetCommitInfo().has_value());
        // Pieces changed, the tree did not: back to waiting at the check.
        job->OnTreeOrPiecesChanged();
        EXPECT_TRUE(job->CheckTree());
        EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
    }
    std::ofstream(source_ + "/c.txt") << "gamma";
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return job->GetJobStateValue() == JobState::SEEDING && job->GetCommittedTreeHash() != first;
    }));
    EXPECT_GE(ContinuousLinesWith(TakeNewLogTexts(), "Tree hash has been changed"), 1u);
    CoreLockGuard lock;
    EXPECT_EQ(job->GetFilesController()->GetTree()->GetEntryCount(), 5u);
    EXPECT_EQ(job->GetCommittedTreeHash(), job->GetFilesController()->GetTree()->GetTreeHash(true));
}

// Outside the seeding cycle a changed tree leaves the job as it is: the
// complete script, the source clean-up and the end states keep theirs.
TEST_F(ContinuousMasterJobTest, TheCheckActsOnlyInTheSeedingCycle) {
    ContinuousMasterTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(Indexed(job));
    ASSERT_TRUE(Seeding(job));
    const ByteVector committed = TreeHash(job);
    const std::vector<JobState> states = {JobState::EXECUTING_PRE_SCRIPT, JobState::EXECUTING_COMPLETE_SCRIPT,
                                          JobState::CLEANING_UP_SRC};
    size_t entries = 4;
    for (JobState state : states) {
        SCOPED_TRACE(TransferJob::GetStateName(state));
        Locked([&] { job->SetState(state); });
        // A real change of the tree while the job is in that state.
        std::ofstream(source_ + "/new" + std::to_string(entries) + ".txt") << "x";
        ++entries;
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return job->GetFilesController()->GetTree()->GetEntryCount() >= entries &&
                   job->GetFilesController()->IsIdle();
        }));
        TakeNewLogTexts();
        CoreLockGuard lock;
        EXPECT_TRUE(job->CheckTree());
        EXPECT_EQ(job->GetJobStateValue(), state);
        EXPECT_EQ(job->GetCommittedTreeHash(), committed);
        EXPECT_EQ(ContinuousLinesWith(TakeNewLogTexts(), "Tree hash has been changed"), 0u);
    }
}

// No member of the job's cluster writes a commit entry, so a following
// member has none to wait for: a change commits and seeds as on the leader.
TEST_F(ContinuousMasterJobTest, AChangeCommitsOnALeadingAndOnAFollowingMember) {
    ContinuousMasterTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(Indexed(job));
    ASSERT_TRUE(Seeding(job));
    int added = 0;
    for (const int role : {1, 5}) {
        SCOPED_TRACE(role);
        const ByteVector before = TreeHash(job);
        Locked([&] { job->GetFilesController()->GetShareContextShared()->clusterRole = role; });
        std::ofstream(source_ + "/member" + std::to_string(++added) + ".txt") << role;
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return job->GetJobStateValue() == JobState::SEEDING && job->GetCommittedTreeHash() != before;
        })) << TransferJob::GetStateName(Locked([&] { return job->GetJobStateValue(); }));
        CoreLockGuard lock;
        EXPECT_FALSE(job->GetFilesController()->GetCommitInfo().has_value());
    }
}

TEST_F(ContinuousMasterJobTest, TheStoredJobKeepsItsHashAndGoesOnFromWhereItWas) {
    ContinuousMasterTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(Indexed(job));
    ASSERT_TRUE(Seeding(job));
    BencodedDict record = Record(job);
    EXPECT_EQ(record.GetInt("job_type"), 1);
    {
        CoreLockGuard lock;
        ASSERT_EQ(record.GetString("tree_hash").size(), job->GetCommittedTreeHash().size());
    }
    const ByteVector committed = [&] {
        CoreLockGuard lock;
        return job->GetCommittedTreeHash();
    }();
    DropTransfers();

    struct Case {
        const char* name;
        JobState state;
        bool twoSources;
        bool controller;
    };
    const std::vector<Case> cases = {
        {"working", JobState::WORKING, false, true},
        {"two sources", JobState::SEEDING, true, true},
        {"completed", JobState::COMPLETED, false, false},
    };
    const std::string other = data_.File("other");
    fs::create_directories(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict stored(record);
        stored.Erase("job_state");
        stored.InsertInt64("job_state", static_cast<int64_t>(c.state));
        if (c.twoSources) {
            stored.Erase("path_list");
            BencodedList& list = stored.InsertList("path_list");
            for (const auto& [path, treePath] : {std::pair{source_, ""}, std::pair{other, "other"}}) {
                BencodedDict& pair = list.AppendDict();
                pair.InsertString("path", path.c_str());
                pair.InsertString("tree_path", treePath);
            }
        }
        // The assertion is a log line only, written when the log has an output.
        LogOutputSpec toFile;
        toFile.mode = kLogOutputFile;
        toFile.directory = data_.File("log");
        toFile.fileName = "restore.log";
        fs::create_directories(toFile.directory);
        ASSERT_TRUE(OpenLogOutput(toFile));
        TakeNewLogTexts();
        ContinuousMasterTransferJob* again = Restore(stored);
        const size_t asserted = ContinuousLinesWith(TakeNewLogTexts(), "assert failed sync/transfer/TransferJob:1910");
        CloseLogOutput();
        EXPECT_EQ(asserted, c.twoSources ? 1u : 0u);
        ASSERT_NE(again, nullptr);
        {
            CoreLockGuard lock;
            // Two sources are a fault of the record: the first one is used.
            EXPECT_EQ(again->GetPathList().Pairs().size(), c.twoSources ? 2u : 1u);
            EXPECT_EQ(again->GetSourcePath(), source_);
            EXPECT_EQ(again->GetCommittedTreeHash(), committed);
            EXPECT_EQ(again->GetFilesController() != nullptr, c.controller);
            ASSERT_NE(again->GetCheckTreeTask(), nullptr);
            EXPECT_EQ(again->GetCheckTreeTask()->GetReason(), "initialize");
            ASSERT_NE(again->GetApplyCommitTask(), nullptr);
            EXPECT_EQ(again->GetApplyCommitTask()->GetReason(), c.state == JobState::WORKING ? "initialize" : "");
            if (!c.controller) {
                // The check scheduled on restore answers done and changes nothing.
                EXPECT_TRUE(again->CheckTree());
                EXPECT_EQ(again->GetJobStateValue(), c.state);
            }
        }
        DropTransfers();
    }
}

}  // namespace continuous_master_job_test
