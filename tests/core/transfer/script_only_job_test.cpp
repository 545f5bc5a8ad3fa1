// The job that only runs a script, with the real core and real /bin/sh
// children: its commit with and without a daily window, the one script the
// three command setters share, its status texts and its stored record.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/transfer/ScriptLauncher.h"
#include "settings/TransferSettingsRegistry.h"
#include "support/ScopedTimeZone.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/ScriptOnlyTransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace script_only_job_test {

namespace fs = std::filesystem;

// A day's midnight in UTC (2027-01-15).
constexpr int64_t kScriptOnlyMidnight = 1'800'000'000 - 1'800'000'000 % 86400;

BencodedDict ScriptOnlyCommand(const std::string& script) {
    BencodedDict entry;
    entry.InsertString("shell", "/bin/sh");
    entry.InsertString("ext", "sh");
    entry.InsertString("script", script.c_str());
    BencodedDict command;
    command.Insert("linux", entry);
    return command;
}

class ScriptOnlyJobTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow.store(kScriptOnlyMidnight + 12 * 3600);
        ScriptOnlyTransferJob::RegisterKind();
        StartCore();
        workDir_ = data_.File("work");
        fs::create_directories(workDir_);
        CoreLockGuard lock;
        launcher_ = std::make_shared<ScriptLauncher>(core_->GetRunContext());
    }
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        {
            CoreLockGuard lock;
            launcher_.reset();
        }
        CoreWallNow.store(savedWallNow_);
    }

    ScriptOnlyTransferJob* MakeJob() {
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = TransferJob::kScriptOnlyJob;
        params.folderKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(9));
        params.path = workDir_;
        params.scriptLauncher = launcher_;
        CoreLockGuard lock;
        auto* job = static_cast<ScriptOnlyTransferJob*>(TransferJob::Create(params));
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    bool Reaches(ScriptOnlyTransferJob* job, JobState wanted) {
        return WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return job->GetJobStateValue() == wanted;
        });
    }

    testsupport::TempDir data_{"script_only_job_"};
    std::string workDir_;
    std::shared_ptr<ScriptLauncher> launcher_;
    int64_t savedWallNow_ = 0;
};

TEST_F(ScriptOnlyJobTest, ANewJobWaitsWithoutControllerOrPeersAndMakesItsPrefsFolder) {
    ScriptOnlyTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    CoreLockGuard lock;
    EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
    EXPECT_EQ(job->GetFilesController(), nullptr);
    EXPECT_EQ(job->GetJobType(), TransferJob::kScriptOnlyJob);
    EXPECT_EQ(job->GetPath(), workDir_);
    EXPECT_EQ(job->GetStatusText(), "executing script");
    const std::string prefs = job->GetSettings()->Get<std::string>(tsid::transfer_job_prefs_folder_name);
    ASSERT_FALSE(prefs.empty());
    EXPECT_TRUE(fs::is_directory(workDir_ + "/" + prefs));
}

// Each setter stores the one script: the last one set is what runs.
TEST_F(ScriptOnlyJobTest, EverySetterChangesTheOneScriptAndTheCommitRunsIt) {
    struct Case {
        const char* name;
        bool (*set)(ScriptOnlyTransferJob&, const BencodedDict&);
    };
    const std::vector<Case> cases = {
        {"command", [](ScriptOnlyTransferJob& j, const BencodedDict& c) { return j.SetCommand(c); }},
        {"master", [](ScriptOnlyTransferJob& j, const BencodedDict& c) { return j.SetMasterCommand(c); }},
        {"complete", [](ScriptOnlyTransferJob& j, const BencodedDict& c) { return j.SetCompleteCommand(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = workDir_ + "/" + c.name + ".txt";
        ScriptOnlyTransferJob* job = MakeJob();
        ASSERT_NE(job, nullptr);
        {
            CoreLockGuard lock;
            ASSERT_TRUE(c.set(*job, ScriptOnlyCommand("echo ran > '" + out + "'")));
            EXPECT_EQ(job->GetCommands().completeCommand.Get("linux") != nullptr, true);
            EXPECT_EQ(job->GetCommands().command.Get("linux"), nullptr);
            EXPECT_EQ(job->GetCommands().masterCommand.Get("linux"), nullptr);
            job->Commit();
        }
        ASSERT_TRUE(Reaches(job, JobState::COMPLETED));
        EXPECT_EQ(testsupport::ReadFile(out), "ran\n");
        CoreLockGuard lock;
        EXPECT_EQ(job->GetStatusText(), "successfully finished");
    }
}

TEST_F(ScriptOnlyJobTest, AnEmptyScriptCompletesAtCommitAndAFailingOneIsACriticalError) {
    ScriptOnlyTransferJob* empty = MakeJob();
    ASSERT_NE(empty, nullptr);
    {
        CoreLockGuard lock;
        empty->Commit();
        EXPECT_EQ(empty->GetJobStateValue(), JobState::COMPLETED);
    }
    ScriptOnlyTransferJob* failing = MakeJob();
    ASSERT_NE(failing, nullptr);
    TakeNewLogTexts();
    {
        CoreLockGuard lock;
        ASSERT_TRUE(failing->SetCommand(ScriptOnlyCommand("exit 3")));
        failing->Commit();
    }
    ASSERT_TRUE(Reaches(failing, JobState::CRITICAL_ERROR));
    bool named = false;
    for (const std::string& line : TakeNewLogTexts())
        named = named || line.find("Script failed with error code 3") != std::string::npos;
    EXPECT_TRUE(named);
}

// The window 02:00 for 1800 s, local time: the commit outside it waits; the
// script starts at the first window check inside 02:00 to 02:30 only.
TEST_F(ScriptOnlyJobTest, ACommitWithAWindowWaitsForIt) {
    testsupport::ScopedTimeZone zone("UTC");
    ScriptOnlyTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    struct Case {
        int64_t secondOfDay;
        JobState after;
    };
    const std::vector<Case> cases = {{2 * 3600 - 1, JobState::WAITING_SCRIPT_EXECUTION},
                                     {2 * 3600 + 1800, JobState::WAITING_SCRIPT_EXECUTION},
                                     {12 * 3600, JobState::WAITING_SCRIPT_EXECUTION},
                                     {2 * 3600 + 1799, JobState::COMPLETED}};
    CoreLockGuard lock;
    job->SetScriptWindow(JobCommands::kPost, ScriptWindow{2 * 3600, 1800});
    job->Commit();
    ASSERT_EQ(job->GetJobStateValue(), JobState::WAITING_SCRIPT_EXECUTION);
    EXPECT_EQ(job->GetStatusText(), "executing script");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondOfDay);
        CoreWallNow.store(kScriptOnlyMidnight + 86400 + c.secondOfDay);
        job->CheckScriptWindow();
        EXPECT_EQ(job->GetJobStateValue(), c.after);
    }
}

TEST_F(ScriptOnlyJobTest, TheStoredJobComesBackWithItsPathAndScript) {
    ScriptOnlyTransferJob* job = MakeJob();
    ASSERT_NE(job, nullptr);
    BencodedDict record;
    {
        CoreLockGuard lock;
        ASSERT_TRUE(job->SetCommand(ScriptOnlyCommand("true")));
        BencodeWriter writer;
        writer.WriteRaw("d");
        job->SerializeFields(writer);
        writer.WriteRaw("e");
        record = BencodedDict(writer.Bytes());
    }
    EXPECT_EQ(record.GetString("path"), workDir_);
    EXPECT_EQ(record.GetInt("job_type"), 3);
    CoreLockGuard lock;
    std::unique_ptr<TransferJob> again(
        TransferJob::CreateFromRecord(record, core_->GetRunContext(), false, nullptr, launcher_));
    ASSERT_NE(again, nullptr);
    auto* restored = dynamic_cast<ScriptOnlyTransferJob*>(again.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->GetPath(), workDir_);
    EXPECT_EQ(restored->GetJobStateValue(), JobState::WAITING_COMMIT);
    EXPECT_EQ(restored->GetFilesController(), nullptr);
    EXPECT_TRUE(restored->GetCommands().completeCommand.Equals(job->GetCommands().completeCommand));
    again.release()->Remove(false);
}

}  // namespace script_only_job_test
