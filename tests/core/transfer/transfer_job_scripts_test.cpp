// A job's scripts run as real /bin/sh children through the core's script
// launcher, with a private TMPDIR: their daily windows, their environment,
// the job status file they write, their failure, their output lines, and
// the commands and variables the agent refuses to run with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettingsRegistry.h"
#include "errors/SyncErrors.h"
#include "fs/DiskIO.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "support/ScopedTimeZone.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/JobTestKind.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/threads/PosixThread.h"
#include "util/time/CoreClock.h"

namespace {

using jobtest::JobHeard;
using jobtest::JobTestKind;
using testsupport::WaitUntil;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kScriptTestWallNow = 1700000000;
constexpr int64_t kScriptTestMidnight = kScriptTestWallNow - (22 * 3600 + 13 * 60 + 20);

BencodedDict ScriptCommandDict(const std::string& script, const std::string& shell = "/bin/sh") {
    BencodedDict dict;
    BencodedDict& linux = dict.InsertDict("linux");
    linux.InsertString("shell", shell.data(), int64_t(shell.size()));
    linux.InsertString("ext", "sh");
    linux.InsertString("script", script.data(), int64_t(script.size()));
    return dict;
}

size_t ScriptLinesWith(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

TEST(TransferJobWindows, AWindowAdmitsItsSecondsAndGoesOnPastMidnight) {
    struct Case {
        ScriptWindow window;
        int64_t secondsOfDay;
        bool inside;
    };
    const Case cases[] = {
        {{3600, 7200}, 3599, false},
        {{3600, 7200}, 3600, true},
        {{3600, 7200}, 10799, true},
        {{3600, 7200}, 10800, false},
        // 23:00 for two hours: on to 00:59:59 of the next day.
        {{82800, 7200}, 82799, false},
        {{82800, 7200}, 82800, true},
        {{82800, 7200}, 86399, true},
        {{82800, 7200}, 0, true},
        {{82800, 7200}, 3599, true},
        {{82800, 7200}, 3600, false},
        {{0, 86400}, 86399, true},
        {{-1, 7200}, 3600, false},
        {{3600, -1}, 3600, false},
        {{3600, 0}, 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window.start) + "+" + std::to_string(c.window.duration) + " at " +
                     std::to_string(c.secondsOfDay));
        EXPECT_EQ(TransferJob::IsInWindow(c.window, c.secondsOfDay), c.inside);
    }
}

TEST(TransferJobWindows, TheTimeOfDayIsLocalTime) {
    struct Case {
        const char* zone;
        int64_t seconds;
    };
    const Case cases[] = {
        {"UTC0", 22 * 3600 + 13 * 60 + 20},
        // Two hours east of UTC: past midnight already.
        {"XYZ-2", 13 * 60 + 20},
        {"XYZ+5", 17 * 3600 + 13 * 60 + 20},
    };
    for (const Case& c : cases) {
        testsupport::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(TransferJob::LocalSecondsOfDay(kScriptTestWallNow), c.seconds) << c.zone;
    }
}

TEST(TransferJobStatusFile, ThePathLiesInThePreferencesFolderOfTheJobPath) {
    const std::vector<std::vector<std::string>> table = {
        {"/data/job", ".sync", "/data/job/.sync/transfer_job_status.txt"},
        {"/", ".sync", "/.sync/transfer_job_status.txt"},
        {"/data/job", "", "/data/job/transfer_job_status.txt"},
        {"\\\\srv\\job", ".sync", "\\\\srv\\job\\.sync\\transfer_job_status.txt"},
        {"", ".sync", ""},
    };
    for (const auto& row : table) EXPECT_EQ(TransferJob::StatusFilePath(row[0], row[1]), row[2]) << row[0];
}

TEST(TransferJobCommands, ShellsAndEnvironmentNamesThatWouldRunOtherCodeAreRefused) {
    const std::vector<std::pair<std::string, bool>> shells = {
        {"/bin/sh", true},        {"", true},          {"sh", false},
        {"bin/sh", false},        {"/nonexistent/sh", false}, {"/etc/passwd", false},
        {"/bin/sh -c", false},    {"/tmp", false},
    };
    for (const auto& [shell, allowed] : shells) {
        ScriptCommand command{"echo hi", shell, "sh"};
        EXPECT_EQ(TransferJob::CheckCommand(command).empty(), allowed) << '"' << shell << '"';
    }
    const std::vector<std::pair<std::string, bool>> names = {
        {"LD_PRELOAD", true}, {"LD_LIBRARY_PATH", true}, {"BASH_ENV", true}, {"ENV", true},
        {"IFS", true},        {"", true},                {"A=B", true},      {"TAG_AGENT_ID", false},
        {"PATH", false},      {"LDX", false},            {"ENVIRONMENT", false},
    };
    for (const auto& [name, refused] : names) EXPECT_EQ(TransferJob::IsRefusedEnvironmentName(name), refused) << name;
}

TEST(TransferJobCommands, SetTransferCommandIsRefusedForATransferThatIsNotAJob) {
    runstate::ScopedCoreClock clock(1000, kScriptTestWallNow);
    runstate::TestTransfer folder;
    BencodedDict request;
    request.InsertString("command", "echo hi");
    request.InsertInt("commit", 1);
    const ErrorInfo refused = TransferJob::SetTransferCommand(folder, request);
    EXPECT_EQ(refused.code, SE_SM_INVALID_FOLDER_TYPE);

    JobTestKind job(jobtest::JobTestContext(), "/jobs/x");
    CoreLockGuard lock;
    request.InsertString("complete_command", "echo done");
    EXPECT_FALSE(TransferJob::SetTransferCommand(job, request).HasError());
    EXPECT_EQ(TransferJob::GetCommandForThisOS(job.GetCommands(), JobCommands::kPost).script, "echo hi");
    EXPECT_EQ(TransferJob::GetCommandForThisOS(job.GetCommands(), JobCommands::kComplete).script, "echo done");
    EXPECT_EQ(TransferJob::GetCommandForThisOS(job.GetCommands(), JobCommands::kComplete).shell, "/bin/sh");
    EXPECT_EQ(job.commits, 1);

    BencodedDict missing;
    EXPECT_EQ(TransferJob::SetTransferCommand(job, missing).code, SE_MISSING_REQUIRED_PARAMETER);
}

// Restores an environment variable at the end of the scope.
class JobScriptEnvGuard {
public:
    explicit JobScriptEnvGuard(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        had_ = value != nullptr;
        if (had_) value_ = value;
    }
    ~JobScriptEnvGuard() {
        if (had_) ::setenv(name_, value_.c_str(), 1);
        else ::unsetenv(name_);
    }
    JobScriptEnvGuard(const JobScriptEnvGuard&) = delete;
    JobScriptEnvGuard& operator=(const JobScriptEnvGuard&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

class TransferJobScriptsTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        CoreWallNow = kScriptTestWallNow;
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(jobDir_.c_str(), 0700), 0);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
        launcher_ = std::make_shared<ScriptLauncher>(context_);
        job_ = std::make_unique<JobTestKind>(jobtest::JobTestContext(), jobDir_);
        CoreLockGuard lock;
        ASSERT_TRUE(job_->Create(testsupport::TestFolderKey(21, testsupport::CountingPeer(3)), nullptr,
                                 {{&heard_, "heard"}}, true, BencodedDict(), BaseTransfer::MCInfo()));
        job_->SetLauncher(launcher_);
    }
    void TearDown() override {
        TransferJob::SetScriptOutputSink(nullptr);
        {
            CoreLockGuard lock;
            job_->Remove(false);
        }
        SyncMessageThread::Get().Stop(thread_);
        {
            CoreLockGuard lock;
            job_.reset();
            launcher_.reset();
        }
        workers_->Stop();
        diskIo_->StopServiceThreads();
        MessageThreadFixture::TearDown();
    }

    // Runs the command of index in stage on the core thread and waits for its end.
    bool RunStage(JobState stage, int index) {
        RunAsCoreThread([&] { job_->RunStage(stage, index); });
        return WaitScriptEnd();
    }
    bool WaitScriptEnd() {
        return WaitUntil([&] {
            CoreLockGuard lock;
            return !job_->IsScriptRunning();
        });
    }
    std::vector<std::string> Heard() {
        CoreLockGuard lock;
        return heard_.Take();
    }

    testsupport::TempDir dir_{"transfer_job_scripts_"};
    JobScriptEnvGuard tmpdirGuard_{"TMPDIR"};
    const std::string tmp_ = dir_.path() + "/tmp";
    const std::string jobDir_ = dir_.path() + "/job";
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::shared_ptr<ScriptLauncher> launcher_;
    JobHeard heard_;
    std::unique_ptr<JobTestKind> job_;
};

TEST_F(TransferJobScriptsTest, AWaitingScriptStartsInsideItsWindowAcrossMidnight) {
    testsupport::ScopedTimeZone zone("UTC0");
    {
        CoreLockGuard lock;
        job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("echo ran >> ran.txt"));
        job_->SetScriptWindow(JobCommands::kPost, {82800, 7200});
        job_->SetState(JobState::WAITING_SCRIPT_EXECUTION);
    }
    struct Step {
        int64_t secondsOfDay;
        int runs;
    };
    // 22:59:59 waits; 00:30 of the next day lies inside 23:00 + 2 h.
    const Step steps[] = {{82799, 0}, {86400 + 1800, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.secondsOfDay);
        {
            CoreLockGuard lock;
            CoreWallNow = kScriptTestMidnight + step.secondsOfDay;
            job_->CheckScriptWindow();
            EXPECT_EQ(job_->waitingScriptRuns, step.runs);
        }
        ASSERT_TRUE(WaitScriptEnd());
    }
    CoreLockGuard lock;
    EXPECT_EQ(job_->GetJobStateValue(), JobState::EXECUTING_POST_SCRIPT);
    EXPECT_EQ(testsupport::ReadFile(jobDir_ + "/ran.txt"), "ran\n");
}

TEST_F(TransferJobScriptsTest, TheScriptSeesTheJobEnvironment) {
    {
        CoreLockGuard lock;
        ASSERT_TRUE(job_->SetEnvironment({{"TAG_AGENT_ID", "agent-7"}, {"TAG_AGENT_NAME", "laptop"}}));
        job_->SetCommandAt(JobCommands::kPost,
                           ScriptCommandDict("printf '%s|%s|%s' \"$TAG_AGENT_ID\" \"$TAG_AGENT_NAME\" \"$PWD\" > env.txt"));
    }
    ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
    EXPECT_EQ(testsupport::ReadFile(jobDir_ + "/env.txt"), "agent-7|laptop|" + jobDir_);
    EXPECT_EQ(Heard(), (std::vector<std::string>{"state:EXECUTING_POST_SCRIPT", "started", "finished:0"}));
}

TEST_F(TransferJobScriptsTest, WithoutStoredVariablesTheEnvironmentStaysEmptyAndIsNotWritten) {
    CoreLockGuard lock;
    BencodeWriter writer;
    job_->Serialize(writer);
    BencodedDict record;
    ASSERT_TRUE(Bencoding::DecodeAll(writer.Bytes().data(), writer.Bytes().size(), record));
    EXPECT_EQ(record.Get("env_vars"), nullptr);
    jobtest::JobKindRegistration kind(TransferJob::kContinuousMasterJob);
    std::unique_ptr<TransferJob> loaded(
        TransferJob::CreateFromRecord(record, jobtest::JobTestContext(), true, nullptr, nullptr));
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->GetCommands().environment.empty());
    BencodeWriter again;
    loaded->Serialize(again);
    EXPECT_EQ(again.Bytes(), writer.Bytes());
    loaded->Remove(false);
}

TEST_F(TransferJobScriptsTest, TheStatusFileIsTheStatusAsWrittenAndAnUnchangedOneLogsNothing) {
    ASSERT_EQ(::mkdir((jobDir_ + "/.sync").c_str(), 0700), 0);
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    {
        CoreLockGuard lock;
        job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("printf '50%%\\n' > .sync/transfer_job_status.txt"));
    }
    ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
    // The end of the script has the job read what it wrote last.
    std::vector<std::string> heard;
    ASSERT_TRUE(WaitUntil([&] {
        for (std::string& line : Heard()) heard.push_back(std::move(line));
        return !heard.empty() && heard.back() == "status";
    }));
    EXPECT_EQ(heard, (std::vector<std::string>{"state:EXECUTING_POST_SCRIPT", "started", "finished:0", "status"}));
    EXPECT_EQ(ScriptLinesWith(log.Take(), "Update transfer status from '' to '50%"), 1u);

    CoreLockGuard lock;
    EXPECT_EQ(job_->GetStatusFilePath(), jobDir_ + "/.sync/transfer_job_status.txt");
    EXPECT_EQ(job_->GetStatusText(), "executing post-download script") << "a script state shows its own text";
    job_->SetState(JobState::SEEDING);
    EXPECT_EQ(job_->GetStatusText(), "50%\n") << "the line break is part of the status";
    heard_.Take();

    EXPECT_TRUE(job_->ReadStatus());
    EXPECT_THAT(heard_.Take(), ::testing::IsEmpty());
    EXPECT_EQ(ScriptLinesWith(log.Take(), "Update transfer status"), 0u);

    // An empty file and a missing one leave the status as it is.
    ASSERT_TRUE(testsupport::WriteFile(jobDir_ + "/.sync/transfer_job_status.txt", ""));
    EXPECT_TRUE(job_->ReadStatus());
    ASSERT_EQ(::unlink((jobDir_ + "/.sync/transfer_job_status.txt").c_str()), 0);
    EXPECT_TRUE(job_->ReadStatus());
    EXPECT_EQ(job_->GetStatusText(), "50%\n");
}

TEST_F(TransferJobScriptsTest, AFailingPreIndexingScriptEndsTheJobInCriticalError) {
    {
        CoreLockGuard lock;
        job_->SetCommandAt(JobCommands::kMaster, ScriptCommandDict("exit 3"));
    }
    ASSERT_TRUE(RunStage(JobState::EXECUTING_PRE_SCRIPT, JobCommands::kMaster));
    CoreLockGuard lock;
    EXPECT_EQ(job_->GetJobStateValue(), JobState::CRITICAL_ERROR);
    EXPECT_EQ(job_->GetFinishTime(), kScriptTestWallNow);
    const ErrorInfo error = job_->folderState->GetErrorInfo();
    EXPECT_EQ(error.code, SE_PRE_COMMAND_FAILED);
    EXPECT_EQ(error.message, "Pre-indexing script failed with error code 3");
    EXPECT_EQ(heard_.Take(), (std::vector<std::string>{"state:EXECUTING_PRE_SCRIPT", "started", "finished:3",
                                                       "state:CRITICAL_ERROR"}));
}

TEST_F(TransferJobScriptsTest, OutputLinesBecomeHistoryEventsMarkedByTheirStream) {
    std::mutex mutex;
    std::vector<JobScriptOutputEvent> events;
    TransferJob::SetScriptOutputSink([&](const JobScriptOutputEvent& event) {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(event);
    });
    {
        CoreLockGuard lock;
        job_->SetMetadata("meta");
        job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("echo out; echo err >&2"));
    }
    ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(mutex);
        return events.size() == 2;
    }));
    std::lock_guard<std::mutex> hold(mutex);
    // The two streams are read apart, so their lines may come in either order.
    if (events[0].text != "out") std::swap(events[0], events[1]);
    const std::vector<std::pair<std::string, std::string>> expected = {{"out", "{\"isError\": false}"},
                                                                       {"err", "{\"isError\": true}"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(JobScriptOutputEvent::kType, 31);
        EXPECT_EQ(events[i].text, expected[i].first);
        EXPECT_EQ(events[i].data, expected[i].second);
        EXPECT_EQ(events[i].scriptName, "Post-download script");
        EXPECT_EQ(events[i].metadata, "meta");
        EXPECT_EQ(events[i].time, kScriptTestWallNow);
    }
}

TEST_F(TransferJobScriptsTest, ARefusedShellOrVariableChangesNothingAndAStoredOneNeverRuns) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    {
        CoreLockGuard lock;
        ErrorInfo error;
        EXPECT_FALSE(job_->SetCommand(ScriptCommandDict("echo x > relative.txt", "sh"), &error));
        EXPECT_TRUE(error.HasError());
        EXPECT_EQ(TransferJob::GetCommandForThisOS(job_->GetCommands(), JobCommands::kPost).script, "");
        EXPECT_FALSE(job_->SetEnvironment({{"X", "1"}, {"LD_PRELOAD", "/tmp/evil.so"}}, &error));
        EXPECT_TRUE(job_->GetCommands().environment.empty());

        // A command that reached the record some other way does not start.
        job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("echo x > relative.txt", "sh"));
    }
    ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
    CoreLockGuard lock;
    EXPECT_EQ(job_->GetJobStateValue(), JobState::CRITICAL_ERROR);
    EXPECT_EQ(job_->folderState->GetErrorInfo().code, SE_POST_COMMAND_FAILED);
    EXPECT_FALSE(testsupport::Exists(jobDir_ + "/relative.txt"));
    EXPECT_GE(ScriptLinesWith(log.Take(), "is not an absolute path"), 1u);
}

TEST_F(TransferJobScriptsTest, AScriptTextIsLoggedInFullOnlyUnderTheDebugMask) {
    const std::string script = "echo secret-token-4711 > /dev/null";
    struct Case {
        uint32_t mask;
        bool full;
    };
    const Case cases[] = {{LOG_GENERAL, false}, {LOG_GENERAL | LOG_DETAIL, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        GetDebugOptions()->logMask.store(c.mask);
        LineCapture log(c.mask);
        {
            CoreLockGuard lock;
            job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict(script));
        }
        ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
        {
            CoreLockGuard lock;
            job_->SetState(JobState::WORKING);
        }
        const std::vector<std::string> lines = log.Take();
        EXPECT_EQ(ScriptLinesWith(lines, "will execute command: " + std::to_string(script.size()) + " bytes, sha256 "),
                  1u);
        EXPECT_EQ(ScriptLinesWith(lines, "secret-token-4711") != 0, c.full);
    }
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
}

}  // namespace

namespace {

TEST_F(TransferJobScriptsTest, AClusterFollowerDefersItsScriptUntilTheLeaderIsDone) {
    auto share = std::make_shared<ShareContext>();
    struct Case {
        uint8_t role;
        bool deferred;
    };
    const Case cases[] = {{1, false}, {5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.role));
        share->clusterRole = c.role;
        ::unlink((jobDir_ + "/ran.txt").c_str());
        {
            CoreLockGuard lock;
            job_->filesController = SyncFilesController::Create(job_->GetSettings(), share, 0);
            job_->SetState(JobState::WORKING);
            job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("echo ran > ran.txt"));
            heard_.Take();
        }
        ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
        CoreLockGuard lock;
        EXPECT_EQ(job_->HasDeferredCommand(), c.deferred);
        EXPECT_EQ(testsupport::Exists(jobDir_ + "/ran.txt"), !c.deferred);
        if (c.deferred) {
            EXPECT_EQ(heard_.Take(), std::vector<std::string>{"state:EXECUTING_POST_SCRIPT"});
            job_->OnLeaderPassedTransferState();
            EXPECT_FALSE(job_->HasDeferredCommand());
        } else {
            EXPECT_EQ(heard_.Take(),
                      (std::vector<std::string>{"state:EXECUTING_POST_SCRIPT", "started", "finished:0"}));
        }
        EXPECT_EQ(job_->GetJobStateValue(), JobState::EXECUTING_POST_SCRIPT) << "ended with 0";
        job_->filesController.reset();
    }
}

TEST_F(TransferJobScriptsTest, ShutdownAbortsARunningScriptWhenTheSettingSaysSo) {
    {
        CoreLockGuard lock;
        job_->GetSettings()->Set<bool>(tsid::transfer_job_terminate_script_on_shutdown, true);
        job_->GetSettings()->Set<int>(tsid::transfer_job_script_timeout_on_termination, 0);
        job_->SetCommandAt(JobCommands::kPost, ScriptCommandDict("echo started > started.txt; sleep 600"));
        job_->RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost);
    }
    ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(jobDir_ + "/started.txt"); }));
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return job_->HasRunningScriptControl();
    }));
    RunAsCoreThread([&] {
        heard_.Take();
        job_->Shutdown();
        EXPECT_EQ(job_->GetJobStateValue(), JobState::SCRIPT_ABORTED_ON_SHUTDOWN);
        EXPECT_EQ(job_->GetFinishTime(), kScriptTestWallNow);
        EXPECT_TRUE(job_->folderState->HasErrorCode(SE_SCRIPT_ABORTED_DURING_SHUTDOWN));
    });
    // The killed script's end changes nothing more.
    ASSERT_TRUE(WaitScriptEnd());
    CoreLockGuard lock;
    EXPECT_EQ(job_->GetJobStateValue(), JobState::SCRIPT_ABORTED_ON_SHUTDOWN);
    const std::vector<std::string> heard = heard_.Take();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "state:SCRIPT_ABORTED_ON_SHUTDOWN");
    EXPECT_NE(heard.back(), "finished:0");
}

// A cluster of the job's own agent (its key's peer id).
BencodedDict ScriptClusterConfig() {
    BencodedDict config;
    config.InsertStringChecked("secret", testsupport::TestSecretText(0x33));
    config.InsertCString("type", "ha");
    config.InsertInt64("v", 1);
    config.InsertCString("name", "east");
    BencodedList& agents = *static_cast<BencodedList*>(&config.InsertList("agents"));
    const PeerID own = testsupport::CountingPeer(3);
    const std::string hex = HexEncode(own.bytes.data(), own.bytes.size());
    agents.AppendString(hex.data(), hex.size());
    return config;
}

// On a cluster a script sees the cluster's id and name under the agent's
// names, and the member's own under the cluster names; elsewhere the list
// stays as given.
TEST_F(TransferJobScriptsTest, AClusterJobsScriptSeesTheClusterAsTheAgent) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    const Vars given = {{"TAG_AGENT_ID", "agent-7"}, {"X", "1"}, {"TAG_AGENT_NAME", "laptop"}};
    std::string clusterText;
    {
        CoreLockGuard lock;
        job_->ResetCluster(ScriptClusterConfig(), false);
        const Scaleout::RemoteClusterID id = job_->GetClusterRemoteId();
        ASSERT_EQ(id.size(), 20u);
        clusterText = Base32Encode(id.data(), id.size());
    }
    auto share = std::make_shared<ShareContext>();
    share->clusterRole = ClusterRole::kLeader;
    struct Case {
        const char* name;
        bool withCluster;
        Vars stored;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"outside a cluster", false, given, "agent-7||laptop||1"},
        {"a cluster",
         true,
         {{"TAG_AGENT_ID", clusterText},
          {"TAG_CLUSTER_AGENT_ID", "agent-7"},
          {"X", "1"},
          {"TAG_AGENT_NAME", "east"},
          {"TAG_CLUSTER_AGENT_NAME", "laptop"}},
         clusterText + "|agent-7|east|laptop|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((jobDir_ + "/env.txt").c_str());
        {
            CoreLockGuard lock;
            job_->ResetCluster(c.withCluster ? ScriptClusterConfig() : BencodedDict(), false);
            // The leader runs its scripts itself.
            job_->filesController = SyncFilesController::Create(job_->GetSettings(), share, 0);
            job_->SetState(JobState::WORKING);
            ASSERT_TRUE(job_->SetEnvironment(given));
            EXPECT_EQ(job_->GetCommands().environment, c.stored);
            job_->SetCommandAt(JobCommands::kPost,
                               ScriptCommandDict("printf '%s|%s|%s|%s|%s' \"$TAG_AGENT_ID\" \"$TAG_CLUSTER_AGENT_ID\" "
                                                 "\"$TAG_AGENT_NAME\" \"$TAG_CLUSTER_AGENT_NAME\" \"$X\" > env.txt"));
        }
        ASSERT_TRUE(RunStage(JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost));
        EXPECT_EQ(testsupport::ReadFile(jobDir_ + "/env.txt"), c.seen);
        CoreLockGuard lock;
        job_->filesController.reset();
    }
}

// Once the files controller went with the job's run, the coordinator tells
// whether this member runs the complete script or leaves it to the leader.
TEST_F(TransferJobScriptsTest, WithoutAFilesControllerTheCoordinatorDecidesWhoRunsTheScript) {
    struct Case {
        const char* name;
        bool withCluster;
        JobState stage;
        int index;
        bool deferred;
        // Only the complete script can meet a cluster without a controller.
        size_t asserts;
    };
    const Case cases[] = {
        {"no cluster", false, JobState::EXECUTING_COMPLETE_SCRIPT, JobCommands::kComplete, false, 0},
        // A cluster that elected nobody yet: this member does not lead.
        {"a follower", true, JobState::EXECUTING_COMPLETE_SCRIPT, JobCommands::kComplete, true, 0},
        {"a follower's post script", true, JobState::EXECUTING_POST_SCRIPT, JobCommands::kPost, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((jobDir_ + "/ran.txt").c_str());
        LineCapture log(LOG_GENERAL);
        {
            CoreLockGuard lock;
            job_->ResetCluster(c.withCluster ? ScriptClusterConfig() : BencodedDict(), false);
            ASSERT_EQ(job_->filesController, nullptr);
            job_->SetState(JobState::WORKING);
            job_->SetCommandAt(c.index, ScriptCommandDict("echo ran > ran.txt"));
            heard_.Take();
        }
        ASSERT_TRUE(RunStage(c.stage, c.index));
        CoreLockGuard lock;
        EXPECT_EQ(job_->HasDeferredCommand(), c.deferred);
        EXPECT_EQ(testsupport::Exists(jobDir_ + "/ran.txt"), !c.deferred);
        size_t asserts = 0;
        for (const std::string& line : log.Take())
            if (line.find("assert failed") != std::string::npos &&
                line.find("transfer/TransferJob:503") != std::string::npos)
                ++asserts;
        EXPECT_EQ(asserts, c.asserts);
        // The follower's stage ends when the leader reports it done.
        if (c.deferred) job_->OnLeaderPassedTransferState();
        EXPECT_FALSE(job_->HasDeferredCommand());
        EXPECT_EQ(job_->GetJobStateValue(),
                  c.stage == JobState::EXECUTING_COMPLETE_SCRIPT ? JobState::COMPLETED : c.stage);
    }
}

}  // namespace
