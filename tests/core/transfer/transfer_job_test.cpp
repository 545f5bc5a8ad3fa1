// The transfer job base: its state names and type names, its status texts,
// the transitions it makes itself (completion, finish, expiry), and its
// stored record written and restored without the side effects of entering
// the stored state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/discovery/NetworkState.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "support/TestFolderKey.h"
#include "core/transfer/CloudCredentials.h"
#include "core/transfer/JobTestKind.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace {

using jobtest::JobHeard;
using jobtest::JobKindRegistration;
using jobtest::JobTestKind;
using runstate::ScopedCoreClock;

constexpr int64_t kJobTestWallNow = 1700000000;

std::unique_ptr<JobTestKind> NewStartedJob(JobHeard* heard = nullptr, uint8_t seed = 7) {
    auto job = std::make_unique<JobTestKind>(jobtest::JobTestContext(), "/jobs/test");
    std::vector<Listener<SyncCoreListener*>> listeners;
    if (heard != nullptr) listeners.push_back({heard, "heard"});
    BaseTransfer::MCInfo info;
    info.jid = 5;
    EXPECT_TRUE(job->Create(testsupport::TestFolderKey(seed, testsupport::CountingPeer(1)), nullptr, listeners, true,
                            BencodedDict(), info));
    return job;
}

std::string JobRecordBytes(TransferJob& job) {
    BencodeWriter writer;
    job.Serialize(writer);
    const ByteVector& bytes = writer.Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

BencodedDict JobRecord(TransferJob& job) {
    const std::string bytes = JobRecordBytes(job);
    // Decoded with its strings copied: the bytes go with this scope.
    BencodedDict dict;
    EXPECT_TRUE(Bencoding::DecodeAll(bytes.data(), bytes.size(), dict));
    return dict;
}

size_t JobLinesWith(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

TEST(TransferJobNames, TheEighteenStatesKeepTheirNamesAndStoredValues) {
    const std::vector<std::pair<const char*, int>> table = {
        {"INVALID", 0},
        {"WAITING_COMMIT", 1},
        {"EXECUTING_PRE_SCRIPT", 2},
        {"WORKING", 3},
        {"WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION", 4},
        {"EXECUTING_PRE_MOVE_SCRIPT", 5},
        {"MOVING", 6},
        {"CLEANING_UP_DST", 7},
        {"WAITING_SCRIPT_EXECUTION", 8},
        {"EXECUTING_POST_SCRIPT", 9},
        {"SEEDING", 10},
        {"EXECUTING_COMPLETE_SCRIPT", 11},
        {"CLEANING_UP_SRC", 12},
        {"ARCHIVING_LOGS", 13},
        {"COMPLETED", 14},
        {"EXPIRED", 15},
        {"CRITICAL_ERROR", 16},
        {"SCRIPT_ABORTED_ON_SHUTDOWN", 17},
    };
    ASSERT_EQ(table.size(), size_t(kJobStateCount));
    for (const auto& [name, value] : table) {
        SCOPED_TRACE(name);
        const auto state = static_cast<JobState>(value);
        EXPECT_STREQ(TransferJob::GetStateName(state), name);
        EXPECT_EQ(TransferJob::StateFromName(name), state);
        EXPECT_EQ(TransferJob::IsTerminalState(state), value >= 14);
        EXPECT_EQ(TransferJob::IsExecutingScriptState(state), value == 2 || value == 5 || value == 9 || value == 11);
    }
    // Script names name their state; anything else is an error state.
    const std::vector<std::pair<const char*, JobState>> scripts = {
        {"Pre-indexing script", JobState::EXECUTING_PRE_SCRIPT},
        {"Pre-move script", JobState::EXECUTING_PRE_MOVE_SCRIPT},
        {"Post-download script", JobState::EXECUTING_POST_SCRIPT},
        {"Complete script", JobState::EXECUTING_COMPLETE_SCRIPT},
        {"seeding", JobState::CRITICAL_ERROR},
        {"", JobState::CRITICAL_ERROR},
    };
    for (const auto& [name, state] : scripts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TransferJob::StateFromScriptName(name), state);
        EXPECT_EQ(TransferJob::StateFromName(name), state);
    }
}

TEST(TransferJobNames, TypeNamesCallTheScriptOnlyKindSlave) {
    const std::vector<std::pair<int, const char*>> table = {
        {0, "master"}, {1, "master_continuous"}, {2, "slave"}, {3, "slave"}, {4, "invalid"}, {-1, "invalid"},
    };
    for (const auto& [type, name] : table) EXPECT_STREQ(TransferJob::GetJobTypeName(type), name) << type;
}

TEST(TransferJobStatus, EachStateHasItsTextAndTheExplicitStatusWinsWhereAllowed) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    auto job = NewStartedJob();
    struct Case {
        JobState state;
        bool source;
        const char* text;
    };
    const Case cases[] = {
        {JobState::INVALID, true, "invalid state"},
        {JobState::WAITING_COMMIT, true, "no peers"},
        {JobState::EXECUTING_PRE_SCRIPT, true, "executing pre-indexing script"},
        {JobState::WORKING, true, "seeding"},
        {JobState::WORKING, false, "downloading"},
        {JobState::WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION, true, "waiting for pre-move script execution"},
        {JobState::EXECUTING_PRE_MOVE_SCRIPT, true, "executing pre-move script"},
        {JobState::MOVING, true, "moving files"},
        {JobState::CLEANING_UP_DST, true, "cleaning up destination folder"},
        {JobState::WAITING_SCRIPT_EXECUTION, true, "waiting for scheduled script"},
        {JobState::EXECUTING_POST_SCRIPT, true, "executing post-download script"},
        {JobState::SEEDING, true, "seeding"},
        {JobState::EXECUTING_COMPLETE_SCRIPT, true, "executing complete script"},
        {JobState::ARCHIVING_LOGS, true, "archiving script logs"},
        {JobState::COMPLETED, true, "successfully finished"},
        {JobState::EXPIRED, true, "expired"},
        {JobState::CRITICAL_ERROR, true, "error"},
        {JobState::SCRIPT_ABORTED_ON_SHUTDOWN, true, "script aborted on agent shutdown"},
    };
    CoreLockGuard lock;
    for (const Case& c : cases) {
        SCOPED_TRACE(TransferJob::GetStateName(c.state));
        job->state = c.state;
        job->source = c.source;
        EXPECT_EQ(job->GetStatusText(), c.text);
    }
    // A status the job's script wrote shows where the base text may win.
    job->UpdateTransferStatus("50%\n");
    const std::vector<std::pair<JobState, const char*>> explicitCases = {
        {JobState::WAITING_COMMIT, "50%\n"}, {JobState::WORKING, "50%\n"},  {JobState::SEEDING, "50%\n"},
        {JobState::MOVING, "moving files"},  {JobState::COMPLETED, "successfully finished"},
    };
    for (const auto& [state, text] : explicitCases) {
        SCOPED_TRACE(TransferJob::GetStateName(state));
        job->state = state;
        EXPECT_EQ(job->GetStatusText(), text);
    }
    job->Remove(false);
}

TEST(TransferJobStatus, TheControllerIsBusyWhileAScriptStageRunsHere) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    auto job = NewStartedJob();
    CoreLockGuard lock;
    for (int value = 0; value < kJobStateCount; ++value) {
        const auto state = static_cast<JobState>(value);
        SCOPED_TRACE(TransferJob::GetStateName(state));
        job->state = state;
        const bool busy = TransferJob::IsExecutingScriptState(state) || state == JobState::ARCHIVING_LOGS;
        EXPECT_EQ(job->IsFilesControllerIdle(), !busy);
    }
    job->Remove(false);
}

TEST(TransferJobStates, SettingTheCurrentStateAgainDoesNothing) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobHeard heard;
    auto job = NewStartedJob(&heard);
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    CoreLockGuard lock;
    job->SetState(JobState::WAITING_COMMIT);
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"state:WAITING_COMMIT"});
    EXPECT_EQ(JobLinesWith(log.Take(), "change state from \"INVALID\" to \"WAITING_COMMIT\""), 1u);

    job->SetState(JobState::WAITING_COMMIT);
    EXPECT_THAT(heard.Take(), ::testing::IsEmpty());
    EXPECT_EQ(JobLinesWith(log.Take(), "change state"), 0u);
    job->Remove(false);
}

TEST(TransferJobStates, CompleteWithoutClusterOnlyActsInSeedingAndAnEmptyCommandFinishesAtOnce) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobHeard heard;
    auto job = NewStartedJob(&heard);
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    CoreLockGuard lock;
    job->SetState(JobState::WAITING_COMMIT);
    heard.Take();
    job->Complete();
    EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
    EXPECT_FALSE(job->IsCompleteRequested());
    EXPECT_EQ(JobLinesWith(log.Take(), "Can't complete transfer in state WAITING_COMMIT"), 1u);

    job->SetState(JobState::SEEDING);
    heard.Take();
    job->Complete();
    EXPECT_EQ(job->GetJobStateValue(), JobState::COMPLETED);
    EXPECT_EQ(job->GetFinishTime(), kJobTestWallNow);
    EXPECT_EQ(heard.Take(), (std::vector<std::string>{"state:EXECUTING_COMPLETE_SCRIPT", "state:COMPLETED"}));
    EXPECT_TRUE(job->IsStopped()) << "the complete stage stops the job";
    EXPECT_EQ(JobRecord(*job).GetInt64("finish_time"), kJobTestWallNow);
    // A terminal job ignores a start.
    job->Start(BaseTransfer::kStopUser, false);
    EXPECT_TRUE(job->IsStopped());
    job->Remove(false);
}

TEST(TransferJobStates, CompleteOnAClusterWaitsForWorkingThenCompletes) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobHeard heard;
    auto job = NewStartedJob(&heard);
    auto share = std::make_shared<ShareContext>();
    share->clusterRole = ClusterRole::kLeader;
    CoreLockGuard lock;
    job->filesController = SyncFilesController::Create(job->GetSettings(), share, 0);
    ASSERT_NE(job->filesController, nullptr);
    job->SetState(JobState::WAITING_COMMIT);
    heard.Take();

    job->Complete();
    EXPECT_EQ(job->GetJobStateValue(), JobState::WAITING_COMMIT);
    EXPECT_TRUE(job->IsCompleteRequested());
    EXPECT_THAT(heard.Take(), ::testing::IsEmpty());

    job->SetState(JobState::WORKING);
    EXPECT_EQ(job->GetJobStateValue(), JobState::COMPLETED);
    EXPECT_EQ(heard.Take(), (std::vector<std::string>{"state:WORKING", "state:SEEDING", "state:EXECUTING_COMPLETE_SCRIPT",
                                                      "state:COMPLETED"}));
    EXPECT_EQ(job->filesController, nullptr) << "the complete stage releases the files controller";
    job->Remove(false);
}

TEST(TransferJobStates, FinishKeepsATerminalStateAndSetsTheFinishTime) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    auto job = NewStartedJob();
    CoreLockGuard lock;
    const std::vector<std::pair<JobState, JobState>> table = {
        {JobState::WORKING, JobState::COMPLETED},
        {JobState::ARCHIVING_LOGS, JobState::COMPLETED},
        {JobState::CRITICAL_ERROR, JobState::CRITICAL_ERROR},
        {JobState::EXPIRED, JobState::EXPIRED},
        {JobState::SCRIPT_ABORTED_ON_SHUTDOWN, JobState::SCRIPT_ABORTED_ON_SHUTDOWN},
    };
    for (const auto& [from, to] : table) {
        SCOPED_TRACE(TransferJob::GetStateName(from));
        job->state = from;
        CoreWallNow = kJobTestWallNow + static_cast<int>(from);
        job->Finish();
        EXPECT_EQ(job->GetJobStateValue(), to);
        EXPECT_EQ(job->GetFinishTime(), kJobTestWallNow + static_cast<int>(from));
    }
    job->Remove(false);
}

TEST(TransferJobStates, AnExpiryInThePastActsAtTheNextTickNotAtOnce) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobHeard heard;
    auto job = NewStartedJob(&heard);
    CoreLockGuard lock;
    job->SetExpiration(60);
    EXPECT_EQ(job->GetExpiration(), kJobTestWallNow + 60);
    job->SetExpiration(0);
    EXPECT_EQ(job->GetExpiration(), 0);

    job->SetState(JobState::WORKING);
    job->SetExpiration(60);
    job->SecondsTick();
    EXPECT_EQ(job->GetJobStateValue(), JobState::WORKING) << "not yet due";

    heard.Take();
    CoreWallNow = kJobTestWallNow + 61;
    EXPECT_EQ(job->GetJobStateValue(), JobState::WORKING) << "nothing happens between ticks";
    job->SecondsTick();
    EXPECT_EQ(job->GetJobStateValue(), JobState::EXPIRED);
    EXPECT_EQ(job->GetExpiration(), kJobTestWallNow + 61) << "the expiration becomes the moment it expired";
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"state:EXPIRED"});
    CoreWallNow = kJobTestWallNow + 62;
    job->SecondsTick();
    EXPECT_THAT(heard.Take(), ::testing::IsEmpty()) << "an expired job does not expire again";
    job->Remove(false);
}

TEST(TransferJobRecord, CheckRecordNamesTheFirstFault) {
    const auto base = [] {
        BencodedDict record;
        record.InsertDict("key");
        record.InsertInt64("job_type", 1);
        record.InsertInt64("job_state", 3);
        return record;
    };
    struct Case {
        const char* name;
        std::function<void(BencodedDict&)> change;
        const char* fault;  // null: accepted
    };
    const std::vector<Case> cases = {
        {"complete", [](BencodedDict&) {}, nullptr},
        {"no key", [](BencodedDict& r) { r.Erase("key"); }, "\"key\" is missing"},
        {"key text", [](BencodedDict& r) { r.Erase("key"); r.InsertString("key", "k"); }, "\"key\" is not a dictionary"},
        {"state text", [](BencodedDict& r) { r.Erase("job_state"); r.InsertString("job_state", "3"); },
         "\"job_state\" is not an integer"},
        {"no state", [](BencodedDict& r) { r.Erase("job_state"); }, "\"job_state\" is missing"},
        {"state out of range", [](BencodedDict& r) { r.Erase("job_state"); r.InsertInt64("job_state", 18); },
         "\"job_state\" is out of range"},
        {"type list", [](BencodedDict& r) { r.Erase("job_type"); r.InsertList("job_type"); },
         "\"job_type\" is not an integer"},
        {"expiration text", [](BencodedDict& r) { r.InsertString("expiration", "soon"); },
         "\"expiration\" is not an integer"},
        {"window text", [](BencodedDict& r) { r.InsertString("script_execution_window_start", "1"); },
         "\"script_execution_window_start\" is not an integer"},
        {"complete command list", [](BencodedDict& r) { r.InsertList("complete_command"); },
         "\"complete_command\" is not a dictionary"},
        {"old plain command", [](BencodedDict& r) { r.InsertString("command", "echo hi"); }, nullptr},
        {"env_vars dict", [](BencodedDict& r) { r.InsertDict("env_vars"); }, "\"env_vars\" is not a list"},
        // An old record says its state through other keys.
        {"old record", [](BencodedDict& r) { r.Erase("job_type"); r.Erase("job_state"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict record = base();
        c.change(record);
        std::string why;
        EXPECT_EQ(TransferJob::CheckRecord(record, &why), c.fault == nullptr);
        EXPECT_EQ(why, c.fault == nullptr ? "" : c.fault);
    }
}

TEST(TransferJobRecord, ARecordWrittenAndRestoredIsTheSame) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobKindRegistration kind(TransferJob::kContinuousMasterJob);
    auto job = NewStartedJob();
    std::string written;
    {
        CoreLockGuard lock;
        job->SetState(JobState::WORKING);
        job->SetExpiration(3600);
        BencodedDict post;
        BencodedDict& linux = post.InsertDict("linux");
        linux.InsertString("shell", "/bin/sh");
        linux.InsertString("ext", "sh");
        linux.InsertString("script", "echo post > post.txt");
        ASSERT_TRUE(job->SetCommand(post));
        job->SetScriptWindow(JobCommands::kPost, {3600, 7200});
        ASSERT_TRUE(job->SetEnvironment({{"TAG_AGENT_ID", "agent-1"}, {"X", "1"}}));
        written = JobRecordBytes(*job);
    }
    const BencodedDict record = JobRecord(*job);
    EXPECT_EQ(record.GetInt64("job_state"), 3);
    EXPECT_EQ(record.GetInt64("job_state_version"), 18);
    EXPECT_EQ(record.GetInt64("job_type"), 1);
    EXPECT_EQ(record.GetInt64("expiration"), kJobTestWallNow + 3600);
    EXPECT_EQ(record.GetInt64("pre_move_script_execution_window_start"), 4294967295) << "-1 as unsigned 32-bit";
    ASSERT_NE(record.Get("env_vars"), nullptr);

    std::unique_ptr<TransferJob> loaded;
    {
        CoreLockGuard lock;
        loaded.reset(TransferJob::CreateFromRecord(record, jobtest::JobTestContext(), true, nullptr, nullptr));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetJobStateValue(), JobState::WORKING);
        EXPECT_EQ(loaded->GetScriptWindow(JobCommands::kPost), (ScriptWindow{3600, 7200}));
        EXPECT_EQ(loaded->GetScriptWindow(JobCommands::kPreMove), (ScriptWindow{-1, -1}));
        EXPECT_EQ(loaded->GetCommands().environment,
                  (std::vector<std::pair<std::string, std::string>>{{"TAG_AGENT_ID", "agent-1"}, {"X", "1"}}));
        EXPECT_EQ(JobRecordBytes(*loaded), written);
        loaded->Remove(false);
        job->Remove(false);
    }
}

TEST(TransferJobRecord, RestoringAStateRunsNoneOfTheSideEffectsOfEnteringIt) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobKindRegistration kind(TransferJob::kContinuousMasterJob);
    struct Case {
        JobState stored;
        JobState after;
        int64_t finishTime;
    };
    // A complete script stored as running runs again; its empty command
    // ends at once. The other states stay as stored.
    const Case cases[] = {
        {JobState::SEEDING, JobState::SEEDING, 0},
        {JobState::MOVING, JobState::MOVING, 0},
        {JobState::EXECUTING_COMPLETE_SCRIPT, JobState::COMPLETED, kJobTestWallNow},
        {JobState::COMPLETED, JobState::COMPLETED, 0},
        {JobState::EXPIRED, JobState::EXPIRED, 0},
        {JobState::CRITICAL_ERROR, JobState::CRITICAL_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TransferJob::GetStateName(c.stored));
        auto job = NewStartedJob();
        BencodedDict record;
        {
            CoreLockGuard lock;
            job->state = c.stored;
            record = JobRecord(*job);
            job->Remove(false);
        }
        LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
        log.Take();
        CoreLockGuard lock;
        std::unique_ptr<TransferJob> loaded(
            TransferJob::CreateFromRecord(record, jobtest::JobTestContext(), true, nullptr, nullptr));
        ASSERT_NE(loaded, nullptr);
        auto* restored = static_cast<JobTestKind*>(loaded.get());
        EXPECT_EQ(restored->GetJobStateValue(), c.after);
        EXPECT_EQ(restored->GetFinishTime(), c.finishTime);
        EXPECT_NE(restored->readStatusTask, nullptr);
        EXPECT_NE(restored->updatePeersStatTask, nullptr);
        const std::vector<std::string> lines = log.Take();
        const size_t changes = JobLinesWith(lines, "change state from \"INVALID\"");
        EXPECT_EQ(changes, 0u) << "the stored state is restored, not entered";
        EXPECT_EQ(JobLinesWith(lines, "Transfer finished"), 0u);
        loaded->Remove(false);
    }
}

TEST(TransferJobCreation, CreateMakesTheKindOfTheTypeWithItsSettingsAndIdentity) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    JobKindRegistration kind(TransferJob::kContinuousMasterJob);
    BaseTransfer::MCInfo info;
    info.jid = 41;
    info.jrid = 42;
    JobCreationParams params;
    params.runContext = jobtest::JobTestContext();
    params.jobType = TransferJob::kContinuousMasterJob;
    params.folderKey = testsupport::TestFolderKey(9, testsupport::CountingPeer(2));
    params.path = "/jobs/new";
    params.mcInfo = &info;
    params.settings = std::make_shared<BencodedDict>();
    params.settings->InsertInt("reset_file_error_interval", 120);
    params.settings->InsertDict("cluster_info").InsertString("name", "c1");
    CoreLockGuard lock;
    std::unique_ptr<TransferJob> job(TransferJob::Create(params));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetJobType(), TransferJob::kContinuousMasterJob);
    EXPECT_EQ(job->GetJobPath(), std::optional<std::string>("/jobs/new"));
    EXPECT_EQ(job->GetJid(), 41);
    EXPECT_EQ(job->GetMCInfo().jrid, 42);
    EXPECT_EQ(job->GetSettings()->Get<int>(tsid::reset_file_error_interval), 120);
    EXPECT_EQ(job->GetSettings()->Get<int>(tsid::overwrite_changes), 1) << "a job overwrites changes";
    EXPECT_EQ(job->GetTransferKind(), BaseTransfer::kTransferJobKind);
    EXPECT_EQ(job->GetJobKind(), TransferJob::kContinuousMasterJob);
    const BencodedDict record = JobRecord(*job);
    const BencEntity* cluster = record.Get("cluster_info");
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(static_cast<const BencodedDict*>(cluster)->GetStringCopy("name"), "c1");
    job->Remove(false);

    // A type without a kind in this build makes no job.
    params.jobType = 7;
    EXPECT_EQ(TransferJob::Create(params), nullptr);
}

TEST(TransferJobFiles, AddingFilesIsRefusedOutsideWaitingCommitAndOnReceivingKinds) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    auto job = NewStartedJob();
    CoreLockGuard lock;
    struct Case {
        JobState state;
        bool source;
        std::string path;
        SYNC_ERROR code;
        const char* text;
    };
    const Case cases[] = {
        {JobState::WORKING, true, "/a", SE_SM_INVALID_FOLDER_TYPE, "Adding files to committed transfer is not possible"},
        {JobState::WAITING_COMMIT, false, "/a", SE_SM_INVALID_FOLDER_TYPE,
         "Adding files to slave transfer is not possible"},
        {JobState::WAITING_COMMIT, true, "cloud:/s3/bucket/x", SE_MISSING_REQUIRED_PARAMETER,
         "Missing credentials for path cloud:/s3/bucket/x"},
        // The base kind selects no files.
        {JobState::WAITING_COMMIT, true, "/a", SE_SM_INVALID_FOLDER_TYPE, "transfer does not support files selection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        job->state = c.state;
        job->source = c.source;
        ErrorInfo error;
        EXPECT_FALSE(job->AddFiles({{c.path, "x"}}, &error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.text);
    }
    job->Remove(false);
}

TEST(TransferJobFiles, ACloudPathPassesOnlyWithCredentialsForIt) {
    ScopedCoreClock clock(1000, kJobTestWallNow);
    auto job = NewStartedJob();
    CoreLockGuard lock;
    job->state = JobState::WAITING_COMMIT;
    job->source = true;
    // A key of this test's own: the process's stores outlive it.
    const std::string path = "cloud:/gs/project-x/bucket-job-files/dir";
    ErrorInfo error;
    EXPECT_FALSE(job->AddFiles({{"/a", "x"}, {path, "y"}}, &error));
    EXPECT_EQ(error.code, SE_MISSING_REQUIRED_PARAMETER);
    EXPECT_EQ(error.message, "Missing credentials for path " + path);

    GSCredentials credentials;
    credentials.bucket = "bucket-job-files";
    credentials.project = "project-x";
    credentials.authType = CloudAuthType::kAccessKey;
    credentials.accessId = Secrets::String("id");
    credentials.accessSecret = Secrets::String("secret");
    CloudCredentialStores::Instance().GS().Set(credentials, true);
    // Past the credentials the kind's own selection answers.
    error = ErrorInfo();
    EXPECT_FALSE(job->AddFiles({{"/a", "x"}, {path, "y"}}, &error));
    EXPECT_EQ(error.code, SE_SM_INVALID_FOLDER_TYPE);
    EXPECT_EQ(error.message, "transfer does not support files selection");
    job->Remove(false);
}

}  // namespace
