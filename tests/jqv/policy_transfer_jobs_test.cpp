// Transfer, script and remote-function jobs from the console policy, made by
// a real core on folders of the test's own: the kind and role of each job,
// its script environment, windows and commands, the refusals, the reports
// of a failure, a change of access and a second policy with the same ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/RunContext.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/PolicyFolders.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyStartIds.h"
#include "jqv/PolicyTransferJobs.h"
#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"
#include "logging/LogTestLines.h"
#include "net/ConnectionPool.h"
#include "net/TunnelledSocket.h"
#include "support/ParsedAddress.h"
#include "support/StreamOfferer.h"
#include "support/TestFiles.h"
#include "support/TestCluster.h"
#include "support/TestFolderKey.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/QuorbelCpuJob.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "core/scale/ClusterTransferT.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

using Environment = PolicyTransferJobs::Environment;

// Builds a command the way a policy nests it: an inner "linux" dictionary with shell, ext and
// script. LinuxScript reads the same path back, so a test can compare a command that a job kept by
// its script text.
BencodedDict ShellCommandDict(const std::string& script) {
    BencodedDict command;
    BencodedDict& linux = command.InsertDict("linux");
    linux.InsertString("shell", "/bin/sh");
    linux.InsertString("ext", "sh");
    linux.InsertString("script", script.c_str());
    return command;
}

// Gives an empty string when the command has no "linux" dictionary. An empty script in the case
// tables therefore means that the job kept no such command.
std::string LinuxScript(const JobCommands& commands, int index) {
    const BencEntity* linux = commands.At(index).Get("linux");
    if (linux == nullptr || linux->GetType() != BENC_DICT) return std::string();
    return static_cast<const BencodedDict*>(linux)->GetString("script");
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

class CollectedHistory final : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        events.emplace_back(event, transferId);
    }
    std::vector<std::pair<std::shared_ptr<const HistoryEvent>, uint64_t>> events;
};

// The client's side of the job list for the test: log values, the history
// reporter, and the dispatch into the real folder and transfer-job code.
class TransferJobsHost final : public PolicyJobHost {
public:
    const char* JobLogState() const override { return "CONNECTED"; }
    int64_t JobLogPolicyId() const override { return 2; }
    HistoryReporter* JobHistoryReporter() const override { return reporter; }
    int ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) override {
        return folders->ProcessSyncFolder(entry, folderClass);
    }
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts) override {
        return transferJobs->ProcessTransferJob(entry, scripts);
    }
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) override {
        return transferJobs->ProcessWorkflowJob(key, job);
    }
    bool ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) override {
        return QuorbelCpu::IRequestDispatcher::Instance()->OnTransferPolicy(key, job);
    }
    void ReportJobError(const std::shared_ptr<FolderKey>&, SYNC_ERROR code, const std::string&) override {
        errorReports.push_back(code);
    }
    void ReportJobStatus(const std::shared_ptr<FolderKey>&, const std::string& status) override {
        statusReports.push_back(status);
    }

    std::vector<SYNC_ERROR> errorReports;
    std::vector<std::string> statusReports;

    // These three belong to the fixture and are set only after the objects exist: PolicyFolders
    // and PolicyTransferJobs take the host in their constructors, so the host cannot have them
    // from the start.
    HistoryReporter* reporter = nullptr;
    PolicyFolders* folders = nullptr;
    PolicyTransferJobs* transferJobs = nullptr;
};

// Feeds one policy job at a time to PolicyTransferJobs on a running core. Apply wraps the
// dictionary and key in an entry and calls ProcessTransferJob under the core lock; on success the
// job is found in jobMap under its id (Bound) and in the core's job list (CoreJobCount). A failure
// shows in the entry, in the report lists of host_, in the log and in history_. The time that
// spaces the history events comes from steadyNow_, which a test moves by hand.
class PolicyTransferJobsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        CoreLockGuard lock;
        clientSettings_ = TransferSettings::CreateChild(*core_->GetRunContext()->settings);
        // The switch is global: saved here, turned on so that failures reach history_, and put
        // back in TearDown.
        savedReporterSwitch_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 1;
        reporter_ = std::make_unique<HistoryReporter>(nullptr);
        ASSERT_TRUE(reporter_->AddHandler(&history_));
        // The clock is a callback that reads steadyNow_, so a minute passes when a test adds to it
        // and not by waiting.
        jobs_ = std::make_unique<PolicyJobs>(host_, [this] { return steadyNow_; });
        startIds_ = std::make_unique<PolicyStartIds>(
            *jobs_, this, [] { return static_cast<const BencodedDict*>(nullptr); }, [](const BencodedDict&) {});
        folders_ = std::make_unique<PolicyFolders>(*jobs_, host_, startIds_.get(), clientSettings_,
                                                   context_.customPathCache);
        // The order of construction follows the arguments: jobs_, startIds_ and folders_ go into
        // this one. TearDown resets them the other way round, so none is destroyed while one built
        // on it remains.
        transferJobs_ = std::make_unique<PolicyTransferJobs>(host_, *jobs_, *startIds_, *folders_, context_);
        host_.reporter = reporter_.get();
        host_.folders = folders_.get();
        host_.transferJobs = transferJobs_.get();
        TakeNewLogTexts();
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            reporter_->RemoveHandler(&history_);
        }
        // Stops the core while the objects below still exist; resetting them first would let it
        // run on without them.
        StopCore();
        transferJobs_.reset();
        folders_.reset();
        startIds_.reset();
        jobs_.reset();
        reporter_.reset();
        g_coreSettings.enable_history_reporter = savedReporterSwitch_;
        CoreFoldersFixture::TearDown();
    }

    // A job dictionary with an id, a name and a path; the caller adds more.
    static BencodedDict Job(const std::string& id, const std::string& name, const std::string& path) {
        BencodedDict job;
        job.InsertString("id", id.c_str());
        job.InsertString("name", name.c_str());
        job.InsertString("path", path.c_str());
        // Derived from the id: "g" gives "meta-g", which tests compare with the job's metadata and
        // with a history event. jid and jrid, by contrast, are the same for all jobs made here.
        job.InsertString("eventMeta", ("meta-" + id).c_str());
        job.InsertInt64("jid", 7);
        job.InsertInt64("jrid", 9);
        return job;
    }
    // Each call makes a new secret and so a different folder. A test that needs the read-only side
    // of the same folder keeps the key and calls CreateReadOnlyCopy on it.
    static std::shared_ptr<FolderKey> ReadWriteKey() { return FolderKey::Create(GenerateSyncSecret(), 2); }
    std::string Folder(const std::string& name) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // One pass of an entry as the job list runs it.
    int Apply(const std::string& type, const BencodedDict& job, std::shared_ptr<FolderKey> key,
              const BencodedDict* scripts = nullptr, std::shared_ptr<PolicyJobEntry>* out = nullptr) {
        // The entry receives errorCode and errorMessage when the pass fails; out hands it to the
        // caller before the pass runs, so that it can be read afterwards.
        auto entry = std::make_shared<PolicyJobEntry>(type, job, std::move(key));
        if (out != nullptr) *out = entry;
        CoreLockGuard lock;
        return transferJobs_->ProcessTransferJob(entry, scripts);
    }
    // Null means either that the id is not in jobMap or that its entry is no TransferJob. The lock
    // covers the lookup alone; a caller that looks into the job takes it again.
    TransferJob* Bound(const std::string& id) {
        CoreLockGuard lock;
        auto found = jobs_->jobMap.find(id);
        return found == jobs_->jobMap.end() ? nullptr : dynamic_cast<TransferJob*>(found->second);
    }
    size_t CoreJobCount() {
        CoreLockGuard lock;
        return core_->GetJobs().size();
    }
    void SetTagVariables(Environment tags) { context_.tagMacros = std::move(tags); }

    testsupport::TempDir data_{"policy_transfer_jobs_"};
    std::shared_ptr<TransferSettings> clientSettings_;
    ManagedClientContext context_;
    CollectedHistory history_;
    std::unique_ptr<HistoryReporter> reporter_;
    decltype(g_coreSettings.enable_history_reporter) savedReporterSwitch_{};
    TransferJobsHost host_;
    int64_t steadyNow_ = 5000;
    std::unique_ptr<PolicyJobs> jobs_;
    std::unique_ptr<PolicyStartIds> startIds_;
    std::unique_ptr<PolicyFolders> folders_;
    std::unique_ptr<PolicyTransferJobs> transferJobs_;
};

// ---- Rules without a core

TEST(PolicyTransferJobRules, EnvironmentHasPortableTagNamesFirstThenTheJobVariables) {
    // After TAG_ a name needs at least one character, here from capitals, digits and underscore:
    // TAG_C_9 passes, while a lower-case letter, a dash, "=" and an empty rest do not. The value
    // is not judged, so "two words" passes.
    const Environment tags = {{"TAG_A", "1"}, {"TAG_B", "two words"}, {"TAG_lower", "x"},
                              {"TAG_DASH-ED", "x"}, {"TAG_", "x"}, {"TAG_A=B", "x"}, {"TAG_C_9", "3"}};
    const Environment expected = {{"TAG_A", "1"},       {"TAG_B", "two words"}, {"TAG_C_9", "3"},
                                  {"JOB_ROLE", "RO"},   {"JOB_NAME", "Docs"},   {"JOB_PATH", "/data/docs"},
                                  {"JOB_START_TIME", "1700000000"}};
    std::vector<std::string> skipped;
    EXPECT_EQ(PolicyTransferJobs::BuildEnvironment(tags, "RO", "Docs", "/data/docs", 1700000000, &skipped), expected);
    const std::vector<std::string> left = {"TAG_lower", "TAG_DASH-ED", "TAG_", "TAG_A=B"};
    EXPECT_EQ(skipped, left);
}

TEST(PolicyTransferJobRules, ScriptsAndPreMoveCommandsFromTheJobOrItsScriptSet) {
    BencodedDict scripts;
    scripts.InsertDict("withPreMove").Insert("pre_move_command", ShellCommandDict("echo"));
    scripts.InsertDict("empty");
    scripts.InsertString("notADict", "x");
    struct Case {
        const char* what;
        const char* commandKey;  // put into the job; null for none
        const char* setName;     // the job's "scripts"; null for none
        bool hasScripts;
        bool hasPreMove;
    };
    // A pre-move command counts as a script as well, so no row has hasPreMove without hasScripts.
    // The set rows show that naming a set is not enough: it has to exist, be a dictionary and
    // contain a command.
    const Case cases[] = {
        {"nothing", nullptr, nullptr, false, false},
        {"own post command", "post_command", nullptr, true, false},
        {"own pre-move command", "pre_move_command", nullptr, true, true},
        {"set with a pre-move command", nullptr, "withPreMove", true, true},
        {"empty set", nullptr, "empty", false, false},
        {"set that is no dictionary", nullptr, "notADict", false, false},
        {"missing set", nullptr, "missing", false, false},
    };
    for (const Case& c : cases) {
        BencodedDict job;
        if (c.commandKey != nullptr) job.Insert(c.commandKey, ShellCommandDict("echo"));
        if (c.setName != nullptr) job.InsertString("scripts", c.setName);
        EXPECT_EQ(PolicyTransferJobs::JobHasScripts(job, &scripts), c.hasScripts) << c.what;
        EXPECT_EQ(PolicyTransferJobs::JobHasPreMoveCommand(job, &scripts), c.hasPreMove) << c.what;
        // Without any script sets, a set's name counts for nothing, so just the rows with a
        // command of their own remain true.
        EXPECT_EQ(PolicyTransferJobs::JobHasScripts(job, nullptr), c.commandKey != nullptr) << c.what;
    }
}

// ---- Jobs made by the core

TEST_F(PolicyTransferJobsTest, RoleDecidesKindEnvironmentAndCommands) {
    SetTagVariables({{"TAG_B", "b"}, {"TAG_A", "a"}, {"TAG_not valid", "x"}});
    // The environment keeps the order of the tags, so they are sorted to give TAG_A before TAG_B
    // as expected below. "TAG_not valid" is left out of it because of the space.
    std::sort(context_.tagMacros.begin(), context_.tagMacros.end());
    const std::shared_ptr<FolderKey> writer = ReadWriteKey();
    ASSERT_NE(writer, nullptr);
    struct Case {
        const char* type;
        bool readOnly;
        int jobType;
        const char* role;
        // The pre-command (master script) and pre-move command that the job keeps.
        const char* masterScript;
        const char* preMoveScript;
        bool pathAdded;
    };
    // All three jobs get the same three commands, and the role picks: the sender keeps the pre
    // command, the receiver the pre-move command, and both keep the post command. A transfer
    // becomes a sender or a receiver by its key alone; a script job has a writing key and yet the
    // role SCRIPT.
    const Case cases[] = {
        {"transfer", false, TransferJob::kMasterJob, "RW", "echo pre", "", true},
        {"transfer", true, TransferJob::kSlaveJob, "RO", "", "echo move", false},
        {"script", false, TransferJob::kScriptOnlyJob, "SCRIPT", "echo pre", "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "job" + std::to_string(++n);
        const std::string path = Folder(id);
        BencodedDict job = Job(id, "Name " + id, path);
        job.Insert("pre_command", ShellCommandDict("echo pre"));
        job.Insert("post_command", ShellCommandDict("echo post"));
        job.Insert("pre_move_command", ShellCommandDict("echo move"));
        const std::shared_ptr<FolderKey> key = c.readOnly ? writer->CreateReadOnlyCopy() : ReadWriteKey();
        // JOB_START_TIME cannot be known beforehand. The wall clock read before and after the pass
        // gives the range it must fall in, ends included.
        const int64_t before = CoreWallNow.load();
        ASSERT_EQ(Apply(c.type, job, key), kJobUpToDate) << id;
        const int64_t after = CoreWallNow.load();
        TransferJob* made = Bound(id);
        ASSERT_NE(made, nullptr) << id;
        CoreLockGuard lock;
        EXPECT_EQ(made->GetJobType(), c.jobType) << id;
        EXPECT_EQ(made->GetName(), "Name " + id) << id;
        EXPECT_EQ(made->GetMetadata(), "meta-" + id) << id;
        const JobCommands& commands = made->GetCommands();
        const Environment expected = {
            {"TAG_A", "a"}, {"TAG_B", "b"}, {"JOB_ROLE", c.role}, {"JOB_NAME", "Name " + id}, {"JOB_PATH", path}};
        // Five known variables and the start time make six. This check stops the test on a wrong
        // count, because end() - 1 and back() below need a list that is not empty.
        ASSERT_EQ(commands.environment.size(), expected.size() + 1) << id;
        EXPECT_EQ(Environment(commands.environment.begin(), commands.environment.end() - 1), expected) << id;
        EXPECT_EQ(commands.environment.back().first, "JOB_START_TIME") << id;
        const int64_t started = std::stoll(commands.environment.back().second);
        EXPECT_TRUE(started >= before && started <= after) << id;
        // A script-only job is left out: its post command is stored under kComplete, as the test
        // of named script sets shows.
        if (c.jobType != TransferJob::kScriptOnlyJob) {
            EXPECT_EQ(LinuxScript(commands, JobCommands::kMaster), c.masterScript) << id;
            EXPECT_EQ(LinuxScript(commands, JobCommands::kPost), "echo post") << id;
        }
        EXPECT_EQ(LinuxScript(commands, JobCommands::kPreMove), c.preMoveScript) << id;
        // In the sender's row the folder is in the path list and the list is committed; the
        // %GETFILES% job of the next test starts with neither.
        if (auto* master = dynamic_cast<MasterTransferJob*>(made)) {
            EXPECT_EQ(master->GetPathList().IsEmpty(), !c.pathAdded) << id;
            EXPECT_NE(master->GetJobStateValue(), JobState::WAITING_COMMIT) << "committed: " << id;
        }
    }
    EXPECT_EQ(CoreJobCount(), 3u);
}

TEST_F(PolicyTransferJobsTest, GetFilesJobIsMadeWithoutAPathAndWaitsForItsFiles) {
    // The path is a keyword, not a directory: the pass succeeds, and the job stays at
    // WAITING_COMMIT with an empty path list, where a sender with a real path has already left
    // that state.
    ASSERT_EQ(Apply("transfer", Job("g", "Get", "%GETFILES%"), ReadWriteKey()), kJobUpToDate);
    auto* master = dynamic_cast<MasterTransferJob*>(Bound("g"));
    ASSERT_NE(master, nullptr);
    CoreLockGuard lock;
    EXPECT_TRUE(master->GetPathList().IsEmpty());
    EXPECT_EQ(master->GetJobStateValue(), JobState::WAITING_COMMIT);
}

TEST_F(PolicyTransferJobsTest, PathsThatMakeNoJob) {
    struct Case {
        const char* what;
        std::string path;
        std::string name;
        int result;
        std::vector<SYNC_ERROR> errors;
        std::vector<std::string> statuses;
    };
    // The rows differ in how the refusal is told: a path still to be chosen by the user postpones
    // the job and sends a status, while a bad name fails it and sends an error code. None of them
    // leaves a job in the core or in jobMap.
    const Case cases[] = {
        {"the user chooses", "%USERDEFINED%", "U", kJobPostponed, {}, {"path not selected"}},
        // Without a path the name is joined to the default folder: one component only.
        {"name climbs out", "", "..", kJobFailed, {SE_FS_NO_FOLDER}, {}},
        {"name with a separator", "", "a/b", kJobFailed, {SE_FS_NO_FOLDER}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "p" + std::to_string(++n);
        host_.errorReports.clear();
        host_.statusReports.clear();
        EXPECT_EQ(Apply("transfer", Job(id, c.name, c.path), ReadWriteKey()), c.result) << c.what;
        EXPECT_EQ(host_.errorReports, c.errors) << c.what;
        EXPECT_EQ(host_.statusReports, c.statuses) << c.what;
        EXPECT_EQ(Bound(id), nullptr) << c.what;
    }
    EXPECT_EQ(CoreJobCount(), 0u);
}

TEST_F(PolicyTransferJobsTest, ScriptWindowNeedsBothOfItsKeys) {
    const std::shared_ptr<FolderKey> writer = ReadWriteKey();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> prefs;
        ScriptWindow post;
        ScriptWindow preMove;
    };
    // The second row gives just a start for one window and just a duration for the other. Half a
    // window counts as none and reads back as {-1, -1}, so 3600 without its duration has no
    // effect.
    const Case cases[] = {
        {"both windows", {{"script_execution_window_start", 3600}, {"script_execution_window_duration", 600},
                          {"pre_move_script_execution_window_start", 7200},
                          {"pre_move_script_execution_window_duration", 60}},
         {3600, 600}, {7200, 60}},
        {"only a start", {{"script_execution_window_start", 3600}, {"pre_move_script_execution_window_duration", 60}},
         {-1, -1}, {-1, -1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "w" + std::to_string(++n);
        BencodedDict job = Job(id, id, Folder(id));
        BencodedDict& prefs = job.InsertDict("preferences");
        for (const auto& [key, value] : c.prefs) prefs.InsertInt(key, value);
        // A receiver, because that is the kind of transfer that keeps a pre-move command, and both
        // windows are checked.
        ASSERT_EQ(Apply("transfer", job, writer->CreateReadOnlyCopy()), kJobUpToDate) << c.what;
        TransferJob* made = Bound(id);
        ASSERT_NE(made, nullptr) << c.what;
        CoreLockGuard lock;
        EXPECT_EQ(made->GetScriptWindow(JobCommands::kPost), c.post) << c.what;
        EXPECT_EQ(made->GetScriptWindow(JobCommands::kPreMove), c.preMove) << c.what;
    }
}

TEST_F(PolicyTransferJobsTest, NamedScriptSetGivesTheCommandsAndAMissingOneIsOnlyLogged) {
    BencodedDict scripts;
    scripts.InsertDict("nightly").Insert("post_command", ShellCommandDict("echo from set"));
    struct Case {
        const char* id;
        const char* setName;
        const char* postScript;
        size_t missingLines;
    };
    // Both jobs bring a post command of their own. With an existing set, the set's command wins
    // ("echo from set"); with a missing one, the job falls back to "echo own" and is still made,
    // with one log line.
    const Case cases[] = {{"s1", "nightly", "echo from set", 0}, {"s2", "gone", "echo own", 1}};
    for (const Case& c : cases) {
        BencodedDict job = Job(c.id, c.id, Folder(c.id));
        job.InsertString("scripts", c.setName);
        job.Insert("post_command", ShellCommandDict("echo own"));
        TakeNewLogTexts();
        ASSERT_EQ(Apply("script", job, ReadWriteKey(), &scripts), kJobUpToDate) << c.id;
        EXPECT_EQ(CountContaining(TakeNewLogTexts(), "Could not find script with id"), c.missingLines) << c.id;
        TransferJob* made = Bound(c.id);
        ASSERT_NE(made, nullptr) << c.id;
        CoreLockGuard lock;
        EXPECT_EQ(LinuxScript(made->GetCommands(), JobCommands::kComplete), c.postScript) << c.id;
    }
}

TEST_F(PolicyTransferJobsTest, RestrictedAccessRefusesScriptsBeforeThePath) {
    ASSERT_TRUE(clientSettings_->Set<bool>(tsid::mc_restricted_access, true));
    struct Case {
        const char* type;
        bool withCommand;
        SYNC_ERROR code;
    };
    // All three paths lie in the test's temporary directory, and the last row shows that such a
    // path is refused. That the first two rows answer with the scripts code proves the order: the
    // script check comes before the path check.
    const Case cases[] = {
        {"script", true, SE_SM_SCRIPTS_ARE_FORBIDDEN},
        {"transfer", true, SE_SM_SCRIPTS_ARE_FORBIDDEN},
        // No script: the path check speaks, the path lies outside the folders storage.
        {"transfer", false, SE_FS_RESTRICTED_AREA},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(++n);
        BencodedDict job = Job(id, id, Folder(id));
        if (c.withCommand) job.Insert("post_command", ShellCommandDict("echo post"));
        std::shared_ptr<PolicyJobEntry> entry;
        EXPECT_EQ(Apply(c.type, job, ReadWriteKey(), nullptr, &entry), kJobFailed) << id;
        EXPECT_EQ(entry->errorCode, c.code) << id;
        EXPECT_FALSE(entry->errorMessage.empty()) << id;
        EXPECT_EQ(Bound(id), nullptr) << id;
    }
    EXPECT_EQ(CoreJobCount(), 0u);
}

TEST_F(PolicyTransferJobsTest, FailureIsReportedOnceAndToldToTheHistoryOncePerMinute) {
    // A receiving job whose preferences folder is another job's path, and a
    // cloud location without its bucket.
    const std::string shared = Folder("shared");
    // Occupies shared/.sync. The receiver on shared wants that directory for its preferences and
    // fails as a duplicate.
    ASSERT_EQ(Apply("script", Job("taken", "Taken", shared + "/.sync"), ReadWriteKey()), kJobUpToDate);
    const std::shared_ptr<FolderKey> writer = ReadWriteKey();
    struct Case {
        const char* id;
        std::string path;
        SYNC_ERROR code;
    };
    const Case cases[] = {{"dup", shared, SE_SM_DUPLICATE_FOLDER},
                          {"cloud", "cloud:/s3", SE_FS_MALFORMED_CLOUD_PATH}};
    for (const Case& c : cases) {
        history_.events.clear();
        host_.errorReports.clear();
        const BencodedDict job = Job(c.id, c.id, c.path);
        // Two passes 30 seconds apart. Each logs one line and reports one code to the host, but
        // the history gets a single event for both, since the second falls within the same minute.
        for (int pass = 0; pass < 2; ++pass) {
            TakeNewLogTexts();
            std::shared_ptr<PolicyJobEntry> entry;
            EXPECT_EQ(Apply("transfer", job, writer->CreateReadOnlyCopy(), nullptr, &entry), kJobFailed) << c.id;
            EXPECT_EQ(entry->errorCode, c.code) << c.id;
            const std::vector<std::string> lines = TakeNewLogTexts();
            EXPECT_EQ(CountContaining(lines, "can't add job"), 1u) << c.id;
            EXPECT_EQ(host_.errorReports, std::vector<SYNC_ERROR>{c.code}) << "one report per pass: " << c.id;
            host_.errorReports.clear();
            steadyNow_ += 30;
        }
        ASSERT_EQ(history_.events.size(), 1u) << c.id;
        const HistoryEvent& event = *history_.events[0].first;
        // The transfer id is 0 because no transfer was made; the event names the job by its id in
        // source instead.
        EXPECT_EQ(history_.events[0].second, 0u) << c.id;
        EXPECT_EQ(event.kind, 9u) << c.id;
        EXPECT_EQ(event.type, kHistoryError) << c.id;
        EXPECT_EQ(event.code, c.code) << c.id;
        EXPECT_EQ(event.text, "Failed to create transfer: " + SyncErrorMessage(c.code)) << c.id;
        EXPECT_EQ(event.source, c.id) << c.id;
        EXPECT_EQ(event.meta, std::string("meta-") + c.id) << c.id;

        // Counted for the first case: passes at 5000 and 5030, the clock at 5060 after them, now
        // 5121. That is more than a minute after either pass, so pruning forgets the failure and
        // the next pass tells the history again.
        steadyNow_ += 61;
        {
            CoreLockGuard lock;
            jobs_->PruneReportedFailures();
        }
        EXPECT_EQ(Apply("transfer", job, writer->CreateReadOnlyCopy()), kJobFailed) << c.id;
        EXPECT_EQ(history_.events.size(), 2u) << "again after a quiet minute: " << c.id;
    }
}

// A network thread hands a member's stream to the transfer its cluster lists
// for the stream's folder. A job whose creation fails was listed from its
// set-up on: it leaves the list before it is destroyed (a thread sanitizer
// build reports the call into the destroyed job otherwise).
TEST_F(PolicyTransferJobsTest, AJobThatFailsToBeMadeLeavesItsClusterBeforeItIsDestroyed) {
    const BencodedDict cluster = testsupport::TestHaCluster(9, "north");
    // Puts the cluster into the job's preferences. With prefsFolder set, the job also gets a
    // preferences folder that it will refuse, which makes the creation fail after the cluster has
    // come to know the job.
    const auto inCluster = [&](const std::string& id, const std::string& path, const char* prefsFolder = nullptr) {
        BencodedDict job = Job(id, id, path);
        BencodedDict& prefs = job.InsertDict("preferences");
        prefs.Insert("cluster_info", cluster);
        if (prefsFolder != nullptr) prefs.InsertCString("transfer_job_prefs_folder_name", prefsFolder);
        return job;
    };
    // This job stays for the whole test and gives access to the cluster object; the refused jobs
    // carry the same cluster_info and are listed there too.
    ASSERT_EQ(Apply("script", inCluster("member", Folder("member")), ReadWriteKey()), kJobUpToDate);
    // The coordinator may be missing; then null is returned and the check below ends the test. The
    // shared pointer keeps the cluster alive for the callback of the offerer.
    std::shared_ptr<BaseTransfer::ClusterCoordinator::Cluster> listing = Locked([&] {
        const BaseTransfer::ClusterCoordinator* coordinator = Bound("member")->GetClusterCoordinator();
        return coordinator != nullptr ? coordinator->GetCluster() : nullptr;
    });
    ASSERT_NE(listing, nullptr);

    // The refused job's folder: a stream of a kind no transfer takes, which
    // the job refuses and keeps nothing of. Each pass has a key of its own,
    // as each policy brings one.
    const std::shared_ptr<FolderKey> writer = ReadWriteKey();
    const PeerID peer = testsupport::CountingPeer(0x50);
    // Streams are offered for the share id of writer, whose read-only copies the refused jobs use.
    // The offerer must be stopped before listing is let go, because its callback goes through it.
    testsupport::StreamOfferer offerer(peer, writer->secret->GetShareID(), [&](TunnelledSocket* stream) {
        listing->OnTunnelSocketAcceptedNT(peer, testsupport::StreamOfferer::kPeerVersion, stream, 2);
    });
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        std::shared_ptr<PolicyJobEntry> entry;
        EXPECT_EQ(Apply("transfer", inCluster("refused", Folder("refused"), "/proc/elsewhere"),
                        writer->CreateReadOnlyCopy(), nullptr, &entry),
                  kJobFailed);
        // The code alone is not enough, since a refused job path gives the same one; the path
        // named in the message shows which of the two it was.
        EXPECT_EQ(entry->errorCode, SE_FS_RESTRICTED_AREA);
        // The made job refused its preferences folder.
        EXPECT_NE(entry->errorMessage.find("/proc/elsewhere"), std::string::npos) << entry->errorMessage;
    }
    offerer.Stop();
    EXPECT_EQ(Bound("refused"), nullptr);
    EXPECT_EQ(CoreJobCount(), 1u);
    Locked([&] { listing.reset(); });
}

TEST_F(PolicyTransferJobsTest, SecondPolicyUpdatesTheJobAndAChangeOfAccessMakesItAgain) {
    const std::shared_ptr<FolderKey> writer = ReadWriteKey();
    const std::string path = Folder("access");
    BencodedDict job = Job("a", "Access", path);
    ASSERT_EQ(Apply("transfer", job, writer), kJobUpToDate);
    TransferJob* first = Bound("a");
    ASSERT_NE(first, nullptr);

    BencodedDict again = Job("a", "Access", path);
    again.Erase("eventMeta");
    again.InsertString("eventMeta", "meta-new");
    ASSERT_EQ(Apply("transfer", again, writer), kJobUpToDate);
    // The same object, updated in place: the key and the access are unchanged.
    EXPECT_EQ(Bound("a"), first);
    EXPECT_EQ(CoreJobCount(), 1u);
    {
        CoreLockGuard lock;
        EXPECT_EQ(first->GetMetadata(), "meta-new");
        EXPECT_EQ(first->GetJobType(), TransferJob::kMasterJob);
    }

    // Same folder, read-only secret: the sender goes, a receiver takes its place.
    ASSERT_EQ(Apply("transfer", again, writer->CreateReadOnlyCopy()), kJobUpToDate);
    // From here on first is not used any more; the count of 1 shows that its job left the core.
    // The kind, not the address, proves the change, since a new object may get the old address.
    TransferJob* second = Bound("a");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CoreJobCount(), 1u);
    CoreLockGuard lock;
    EXPECT_EQ(second->GetJobType(), TransferJob::kSlaveJob);
    EXPECT_EQ(core_->GetJobs().front(), second);
}

TEST_F(PolicyTransferJobsTest, WorkflowJobIsMadeOnceAcrossPolicies) {
    BencodedDict job;
    job.InsertString("id", "wf");
    job.InsertString("workflowRunId", "run-1");
    job.InsertString("eventMeta", "first");
    const std::shared_ptr<FolderKey> key = ReadWriteKey();
    {
        CoreLockGuard lock;
        // kJobNothing is the answer both when the job is made and when it is found again; the
        // difference shows in the lists of the dispatcher and the core.
        EXPECT_EQ(transferJobs_->ProcessWorkflowJob(key, job), kJobNothing);
        job.Erase("eventMeta");
        job.InsertString("eventMeta", "second");
        EXPECT_EQ(transferJobs_->ProcessWorkflowJob(key, job), kJobNothing);
    }
    CoreLockGuard lock;
    const std::vector<QuorbelCpu::Job*> registered =
        std::static_pointer_cast<QuorbelCpu::DispatcherImpl>(QuorbelCpu::IRequestDispatcher::Instance())->GetJobs();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0]->GetRunId(), "run-1");
    EXPECT_EQ(registered[0]->GetMetadata(), "second");
    EXPECT_EQ(jobs_->jobMap.at("wf"), registered[0]);
    // The dispatcher and the core keep lists of their own; a second job made for the same id could
    // be missing from the one and show in the other.
    size_t inCore = 0;
    for (BaseTransfer* transfer : core_->GetTransfers())
        inCore += dynamic_cast<QuorbelCpu::Job*>(transfer) != nullptr ? 1 : 0;
    EXPECT_EQ(inCore, 1u);
}

TEST_F(PolicyTransferJobsTest, WorkflowJobBoundToATransferJobIsRefused) {
    // Binds the id "same" to a transfer job in jobMap, which the workflow job with that id then
    // runs into.
    ASSERT_EQ(Apply("transfer", Job("same", "Same", Folder("same")), ReadWriteKey()), kJobUpToDate);
    BencodedDict job;
    job.InsertString("id", "same");
    job.InsertString("workflowRunId", "run-2");
    TakeNewLogTexts();
    CoreLockGuard lock;
    EXPECT_EQ(transferJobs_->ProcessWorkflowJob(ReadWriteKey(), job), kJobFailed);
    EXPECT_EQ(CountContaining(TakeNewLogTexts(), "Transfer id=same has type=1, expected type=2"), 1u);
}

}  // namespace
