// The core keeps transfer jobs in sync.dat: a record becomes the job of its
// "job_type", which the next save writes back with its job keys; a record
// that cannot be restored stays as it was read, through saves and restarts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/state/CoreStateFile.h"
#include "core/status/TransferError.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/JobTestKind.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace {

using jobtest::JobKindRegistration;
using jobtest::JobTestKind;

// The job keys a restart must give back unchanged.
constexpr const char* kStoredJobKeys[] = {
    "finish_time",      "job_type",        "job_state",
    "job_state_version", "expiration",     "master_command",
    "pre_move_command", "command",         "complete_command",
    "script_execution_window_start",       "script_execution_window_duration",
    "pre_move_script_execution_window_start", "pre_move_script_execution_window_duration",
    "path",
};

class TransferJobStoreTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
        const char* old = std::getenv("TMPDIR");
        hadTmp_ = old != nullptr;
        if (hadTmp_) oldTmp_ = old;
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ASSERT_EQ(::mkdir(jobDir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // A job the running core holds, as the console would leave it; the
    // core's own writer stores it at the exit.
    void AddJob(JobState state, uint8_t seed, const std::string& completeScript = std::string()) {
        Locked([&] {
            auto job = std::make_unique<JobTestKind>(core_->GetRunContext(), jobDir_);
            EXPECT_TRUE(job->Create(testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed)), nullptr, {},
                                    true, BencodedDict(), BaseTransfer::MCInfo()));
            job->state = state;
            job->SetScriptWindow(JobCommands::kPost, {3600, 7200});
            if (!completeScript.empty()) {
                BencodedDict command;
                BencodedDict& linux = command.InsertDict("linux");
                linux.InsertString("shell", "/bin/sh");
                linux.InsertString("ext", "sh");
                linux.InsertString("script", completeScript.data(), int64_t(completeScript.size()));
                EXPECT_TRUE(job->SetCompleteCommand(command));
            }
            core_->AddLoadedJob(job.release());
        });
    }
    // sync.dat as the core wrote it, with these job records in its list.
    void WriteStateWithJobs(const std::vector<BencodedDict>& jobs) {
        BencodedDict state;
        ASSERT_EQ(LoadGuardedDictFile(storage_.path() + "/" + kStateFileName, &state), kGuardedLoaded);
        state.Erase("transfer_jobs");
        BencodedList& list = state.InsertList("transfer_jobs");
        for (const BencodedDict& job : jobs) list.Append(BencodedDict(job));
        const ByteVector bytes = state.SerializeToByteVector();
        ASSERT_TRUE(WriteGuardedFileBytes(storage_.path() + "/" + kStateFileName, bytes.data(), bytes.size(), false));
    }
    std::vector<BencodedDict> SavedJobs() {
        BencodedDict saved;
        EXPECT_EQ(LoadGuardedDictFile(storage_.path() + "/" + kStateFileName, &saved), kGuardedLoaded);
        std::vector<BencodedDict> out;
        const auto* list = static_cast<const BencodedList*>(saved.Get("transfer_jobs"));
        if (list == nullptr) return out;
        for (size_t i = 0; i < list->GetCount(); ++i)
            if (const BencodedDict* dict = list->GetDict(i)) out.emplace_back(*dict);
        return out;
    }
    TransferJob* JobInState(JobState state) {
        for (BaseTransfer* transfer : core_->GetJobs()) {
            auto* job = static_cast<TransferJob*>(transfer);
            if (job->GetJobStateValue() == state) return job;
        }
        return nullptr;
    }
    static std::string JobKeysText(const BencodedDict& record) {
        BencodedDict keys;
        for (const char* key : kStoredJobKeys)
            if (const BencEntity* value = record.Get(key)) keys.Set(key, *value);
        return BencToSafeJson(keys);
    }

    JobKindRegistration kind_{TransferJob::kContinuousMasterJob};
    testsupport::TempDir data_{"transfer_job_store_"};
    const std::string tmp_ = data_.path() + "/tmp";
    const std::string jobDir_ = data_.path() + "/job";
    bool hadTmp_ = false;
    std::string oldTmp_;
};

TEST_F(TransferJobStoreTest, JobsLoadByTypeAndRecordsThatCannotAreKeptThroughASaveAndARestart) {
    StartCore();
    AddJob(JobState::SEEDING, 11);
    AddJob(JobState::EXECUTING_COMPLETE_SCRIPT, 12, "echo done > '" + jobDir_ + "/complete.txt'");
    StopCore();
    std::vector<BencodedDict> written = SavedJobs();
    ASSERT_EQ(written.size(), 2u);
    const BencodedDict seeding = written[0].GetInt64("job_state") == 10 ? written[0] : written[1];
    const BencodedDict completing = written[0].GetInt64("job_state") == 10 ? written[1] : written[0];

    BencodedDict wrongType(seeding);
    wrongType.Erase("job_state");
    wrongType.InsertString("job_state", "10");
    BencodedDict noKey(seeding);
    noKey.Erase("key");
    BencodedDict unknownType(seeding);
    unknownType.Erase("job_type");
    unknownType.InsertInt64("job_type", 7);
    const std::vector<BencodedDict> kept = {wrongType, noKey, unknownType};
    WriteStateWithJobs({seeding, wrongType, completing, noKey, unknownType});

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "restart");
        StartCore();
        ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return JobInState(JobState::COMPLETED) != nullptr; }); }))
            << "the complete script stored as running runs again";
        Locked([&] {
            ASSERT_EQ(core_->GetJobs().size(), 2u);
            TransferJob* loaded = JobInState(JobState::SEEDING);
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(GetTransferPathText(*loaded), jobDir_);
            EXPECT_EQ(loaded->GetScriptWindow(JobCommands::kPost), (ScriptWindow{3600, 7200}));
        });
        if (run == 0) {
            EXPECT_EQ(testsupport::ReadFile(jobDir_ + "/complete.txt"), "done\n");
        }
        ASSERT_TRUE(Locked([&] { return core_->SaveState(); }));
        const std::vector<BencodedDict> saved = SavedJobs();
        ASSERT_EQ(saved.size(), 5u);
        // The jobs first, in their order, then the kept records as read.
        EXPECT_EQ(JobKeysText(saved[0]), JobKeysText(seeding));
        EXPECT_EQ(saved[1].GetInt64("job_state"), 14) << "completed " << BencToSafeJson(saved[1]).substr(0, 600);
        EXPECT_GT(saved[1].GetInt64("finish_time"), 0);
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(saved[2 + i].Equals(kept[i])) << i;
        StopCore();
        ::unlink((jobDir_ + "/complete.txt").c_str());
    }
}

}  // namespace
