#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/transfer/ExecuteScriptJob.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Far above any run here; only there to end a hang.
constexpr auto kScriptWait = std::chrono::seconds(60);

// What one job reported through its signals, from whichever thread.
struct ScriptRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> lines;
    std::string out;
    std::string err;
    std::vector<std::pair<std::string, bool>> chunks;
    IScriptControl* control = nullptr;
    int64_t poolId = -1;
    // The script file as it was when the process was about to start.
    std::string path;
    mode_t mode = 0;
    uid_t owner = 0;
    bool finished = false;
    int32_t code = -1;

    bool WaitFinished() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kScriptWait, [&] { return finished; });
    }
    bool WaitLine(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kScriptWait, [&] {
            return std::find(lines.begin(), lines.end(), std::make_pair(line, false)) != lines.end();
        });
    }
    bool HasLines() {
        std::lock_guard<std::mutex> lock(mutex);
        return !lines.empty();
    }
    std::vector<std::string> Lines(bool fromStderr) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& [text, stream] : lines)
            if (stream == fromStderr) out.push_back(text);
        return out;
    }
};

void ScriptRecordSignals(ExecuteScriptJob& job, ScriptRecord& record) {
    ExecuteScriptJob* raw = &job;
    job.SigLine.connect([&record](const std::string& line, bool fromStderr) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.lines.emplace_back(line, fromStderr);
        record.changed.notify_all();
    });
    job.SigData.connect([&record](const uint8_t* bytes, uint64_t length, bool fromStderr) {
        std::lock_guard<std::mutex> lock(record.mutex);
        const std::string chunk(reinterpret_cast<const char*>(bytes), length);
        (fromStderr ? record.err : record.out) += chunk;
        record.chunks.emplace_back(chunk, fromStderr);
    });
    job.SigControl.connect([&record, raw](IScriptControl* control) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.control = control;
        record.poolId = raw->GetPoolId();
        record.changed.notify_all();
    });
    job.SigFinished.connect([&record](int32_t code) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.finished = true;
        record.code = code;
        record.changed.notify_all();
    });
}

// Notes where and how the script file was written before running it.
class ScriptProbeJob : public ExecuteScriptJob {
public:
    ScriptProbeJob(ScriptRecord& record, const ScriptDescriptor& script, EnvPairs env)
        : ExecuteScriptJob(script, std::string(), false, "test script", std::move(env)), record_(record) {}
    int32_t ExecuteScript(const std::string& path) override {
        struct stat st {};
        const bool found = ::lstat(path.c_str(), &st) == 0;
        {
            std::lock_guard<std::mutex> lock(record_.mutex);
            record_.path = path;
            record_.mode = found ? st.st_mode : 0;
            record_.owner = st.st_uid;
        }
        return ExecuteScriptJob::ExecuteScript(path);
    }

private:
    ScriptRecord& record_;
};

std::unique_ptr<ScriptProbeJob> ScriptJob(ScriptRecord& record, ScriptDescriptor script,
                                          ExecuteScriptJob::EnvPairs env = {}) {
    auto job = std::make_unique<ScriptProbeJob>(record, script, std::move(env));
    ScriptRecordSignals(*job, record);
    return job;
}

// Tells whether it was deleted.
class ScriptDropProbeJob : public ExecuteScriptJob {
public:
    explicit ScriptDropProbeJob(bool* deleted) : deleted_(deleted) {}
    ~ScriptDropProbeJob() override { *deleted_ = true; }

private:
    bool* deleted_;
};

ScriptDescriptor PlainScript(const std::string& body) { return ScriptDescriptor{body, "/bin/sh", "sh"}; }

// Restores an environment variable at the end of the scope.
class ScriptEnvGuard {
public:
    explicit ScriptEnvGuard(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        had_ = value != nullptr;
        if (had_) value_ = value;
    }
    ~ScriptEnvGuard() {
        if (had_)
            ::setenv(name_, value_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScriptEnvGuard(const ScriptEnvGuard&) = delete;
    ScriptEnvGuard& operator=(const ScriptEnvGuard&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

// Files in a folder, without "." and "..".
std::vector<std::string> ScriptFolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

bool ScriptLogShows(const std::string& text) {
    return WaitUntil(
        [&] {
            for (const std::string& line : TakeNewLogTexts())
                if (line.find(text) != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(10));
}

TEST(ScriptArgumentsTest, ShellTextsGiveTheirArgumentVectors) {
    struct Case {
        const char* shell;
        const char* path;
        std::vector<std::string> arguments;
    } cases[] = {
        {"/bin/sh", "/tmp/s.sh", {"/bin/sh", "/tmp/s.sh"}},
        {"", "/tmp/s.sh", {"/tmp/s.sh"}},
        {"/bin/bash -e", "/tmp/s.sh", {"/bin/sh", "-c", "/bin/bash -e '/tmp/s.sh'"}},
        // The path stays one word whatever it holds.
        {"python3", "/tmp/a b/it's $x;`y`.py", {"/bin/sh", "-c", "python3 '/tmp/a b/it'\\''s $x;`y`.py'"}},
        // Only the exact text is the plain shell.
        {"/bin/sh ", "/tmp/s", {"/bin/sh", "-c", "/bin/sh  '/tmp/s'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        EXPECT_EQ(ExecuteScriptJob::BuildArguments(c.shell, c.path), c.arguments);
    }
}

TEST(ScriptEnvironmentTest, SortedByNameWithPairsReplacingAndWithoutTheKey) {
    const char* inherited[] = {"PATH=/bin", "B=2", "ORVANTI_KEY=secret", "A1=x", "NOVALUE", "A=first", "X=a=b",
                               nullptr};
    const ExecuteScriptJob::EnvPairs pairs = {{"A", "second"}, {"ZZ", ""}, {"B", "3"}};
    EXPECT_THAT(ExecuteScriptJob::BuildEnvironment(inherited, pairs),
                ElementsAre("A=second", "A1=x", "B=3", "NOVALUE=", "PATH=/bin", "X=a=b", "ZZ="));
    EXPECT_THAT(ExecuteScriptJob::BuildEnvironment(nullptr, {}), IsEmpty());
}

class ScriptLauncherTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedLimit_ = g_coreSettings.max_running_scripts;
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
        launcher_ = std::make_shared<ScriptLauncher>(context_);
    }
    void TearDown() override {
        SyncMessageThread::Get().Stop(thread_);
        {
            CoreLockGuard lock;
            launcher_.reset();
        }
        workers_->Stop();
        diskIo_->StopServiceThreads();
        SetLimit(savedLimit_);
        MessageThreadFixture::TearDown();
    }

    static void SetLimit(int32_t limit) {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_running_scripts = limit;
    }
    void Launch(std::unique_ptr<ExecuteScriptJob> job) {
        CoreLockGuard lock;
        launcher_->Launch(std::move(job));
    }
    std::pair<int32_t, size_t> Counts() {
        CoreLockGuard lock;
        return {launcher_->GetRunningCount(), launcher_->GetPendingCount()};
    }
    // A script that says "started" and waits until the gate file exists.
    ScriptDescriptor Gated(const std::string& gate) const {
        return PlainScript("echo started; while [ ! -e '" + (dir_ / gate) + "' ]; do sleep 0.02; done");
    }
    void Open(const std::string& gate) { ASSERT_TRUE(testsupport::WriteFile(dir_ / gate, "")); }

    TempDir dir_{"script_launcher"};
    ScriptEnvGuard tmpdirGuard_{"TMPDIR"};
    std::string tmp_ = dir_ / "tmp";
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::shared_ptr<ScriptLauncher> launcher_;
    int32_t savedLimit_ = 0;
    bool waitingDeleted_ = false;
};

TEST_F(ScriptLauncherTest, TwoRunAtOnceAndTheThirdTakesThePoolOfTheFirstToFinish) {
    SetLimit(2);
    ScriptRecord first, second, third;
    Launch(ScriptJob(first, Gated("g1")));
    Launch(ScriptJob(second, Gated("g2")));
    Launch(ScriptJob(third, Gated("g3")));
    ASSERT_TRUE(first.WaitLine("started"));
    ASSERT_TRUE(second.WaitLine("started"));
    EXPECT_EQ(Counts(), std::make_pair(2, size_t{1}));
    EXPECT_FALSE(third.HasLines());
    const int64_t firstPool = first.poolId;
    const int64_t secondPool = second.poolId;
    EXPECT_NE(firstPool, secondPool);

    Open("g1");
    ASSERT_TRUE(first.WaitFinished());
    ASSERT_TRUE(third.WaitLine("started"));
    EXPECT_EQ(third.poolId, firstPool);
    EXPECT_EQ(diskIo_->GetPoolSize(firstPool), 1u);
    EXPECT_EQ(Counts(), std::make_pair(2, size_t{0}));

    // With nobody waiting, a finished script's pool goes.
    Open("g2");
    ASSERT_TRUE(second.WaitFinished());
    EXPECT_TRUE(WaitUntil([&] { return diskIo_->GetPoolSize(secondPool) == 0; }));
    EXPECT_EQ(diskIo_->GetPoolSize(firstPool), 1u);
    Open("g3");
    ASSERT_TRUE(third.WaitFinished());
    EXPECT_TRUE(WaitUntil([&] { return diskIo_->GetPoolSize(firstPool) == 0; }));
    EXPECT_EQ(Counts(), std::make_pair(0, size_t{0}));
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(third.code, 0);
}

TEST_F(ScriptLauncherTest, WithoutALimitEveryScriptStartsAtOnce) {
    SetLimit(0);
    ScriptRecord records[3];
    for (int i = 0; i < 3; ++i) Launch(ScriptJob(records[i], Gated("gate")));
    for (ScriptRecord& record : records) ASSERT_TRUE(record.WaitLine("started"));
    EXPECT_EQ(Counts(), std::make_pair(3, size_t{0}));
    Open("gate");
    for (ScriptRecord& record : records) ASSERT_TRUE(record.WaitFinished());
}

TEST_F(ScriptLauncherTest, ALauncherLetGoDropsTheWaitingScriptsAndTheRunningOneStillCompletes) {
    SetLimit(1);
    ScriptRecord running, waiting;
    Launch(ScriptJob(running, Gated("gate")));
    auto job = std::make_unique<ScriptDropProbeJob>(&waitingDeleted_);
    ScriptRecordSignals(*job, waiting);
    Launch(std::move(job));
    ASSERT_TRUE(running.WaitLine("started"));
    {
        CoreLockGuard lock;
        launcher_.reset();
    }
    EXPECT_TRUE(waitingDeleted_);
    Open("gate");
    ASSERT_TRUE(running.WaitFinished());
    EXPECT_EQ(running.code, 0);
    EXPECT_FALSE(waiting.finished);
}

TEST_F(ScriptLauncherTest, OutputComesAsLinesAndAsRawChunksEachStreamEndedByALineEnd) {
    ScriptRecord record;
    Launch(ScriptJob(record, PlainScript("printf 'a\\r\\nb'; printf 'e1\\n\\ne2' >&2; exit 3")));
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 3);
    EXPECT_THAT(record.Lines(false), ElementsAre("a", "b"));
    EXPECT_THAT(record.Lines(true), ElementsAre("e1", "e2"));
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.out, "a\r\nb\n");
    EXPECT_EQ(record.err, "e1\n\ne2\n");
    ASSERT_GE(record.chunks.size(), 2u);
    EXPECT_EQ(record.chunks[record.chunks.size() - 2], std::make_pair(std::string("\n"), true));
    EXPECT_EQ(record.chunks.back(), std::make_pair(std::string("\n"), false));
}

TEST_F(ScriptLauncherTest, WithoutAShellThePrivateFileRunsItselfWithTheSortedEnvironment) {
    ScriptEnvGuard key("ORVANTI_KEY"), replaced("SCRIPT_TEST_REPLACED");
    ::setenv("ORVANTI_KEY", "do-not-leak", 1);
    ::setenv("SCRIPT_TEST_REPLACED", "old", 1);
    ScriptRecord record;
    // The interpreter line makes the kernel run cat on the process's own
    // environment (as it was handed over), then on the file.
    auto job = ScriptJob(record, ScriptDescriptor{"#!/bin/cat /proc/self/environ\n", "", "sh"},
                         {{"SCRIPT_TEST_REPLACED", "new"}, {"SCRIPT_TEST_ADDED", "1"}});
    Launch(std::move(job));
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 0);
    EXPECT_EQ(record.mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(record.mode));
    EXPECT_EQ(record.path.substr(0, tmp_.size() + 1), tmp_ + "/");
    EXPECT_EQ(record.path.substr(record.path.size() - 3), ".sh");
    EXPECT_THAT(ScriptFolderEntries(tmp_), IsEmpty());

    std::string out;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        out = record.out;
    }
    const std::string tail = "#!/bin/cat /proc/self/environ\n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    out.resize(out.size() - tail.size());
    std::vector<std::string> names, entries;
    for (size_t begin = 0; begin < out.size();) {
        const size_t end = std::min(out.find('\0', begin), out.size());
        entries.push_back(out.substr(begin, end - begin));
        names.push_back(entries.back().substr(0, entries.back().find('=')));
        begin = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_THAT(entries, ::testing::Contains("SCRIPT_TEST_REPLACED=new"));
    EXPECT_THAT(entries, ::testing::Contains("SCRIPT_TEST_ADDED=1"));
    EXPECT_THAT(entries, ::testing::Contains("TMPDIR=" + tmp_));
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("ORVANTI_KEY")));
}

TEST_F(ScriptLauncherTest, WithAShellTheFileIsOwnerOnlyAndItsPathOneWord) {
    // An odd temporary folder, and a mask that would let anyone read.
    const std::string odd = dir_ / "it's a $dir;`x`";
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    ::setenv("TMPDIR", (odd + "/").c_str(), 1);
    const mode_t savedMask = ::umask(0);
    for (const char* shell : {"/bin/sh", "/bin/sh -e", "exec /bin/sh"}) {
        SCOPED_TRACE(shell);
        ScriptRecord record;
        auto job = ScriptJob(record, ScriptDescriptor{"printf '%s' \"$0\"", shell, ""});
        Launch(std::move(job));
        ASSERT_TRUE(record.WaitFinished());
        EXPECT_EQ(record.code, 0);
        std::lock_guard<std::mutex> lock(record.mutex);
        EXPECT_EQ(record.mode & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(record.mode));
        EXPECT_EQ(record.owner, ::geteuid());
        EXPECT_EQ(record.path.rfind(odd + "/com.orvanti.QuorbelAgent.", 0), 0u) << record.path;
        EXPECT_EQ(record.out, record.path + "\n");
    }
    ::umask(savedMask);
    EXPECT_THAT(ScriptFolderEntries(odd), IsEmpty());
}

TEST_F(ScriptLauncherTest, AbortWithoutDelayKillsTheScript) {
    ScriptRecord record;
    Launch(ScriptJob(record, PlainScript("echo started; sleep 600")));
    ASSERT_TRUE(record.WaitLine("started"));
    IScriptControl* control = nullptr;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        control = record.control;
    }
    ASSERT_NE(control, nullptr);
    control->Abort(0);
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 1);  // ended by a signal
    EXPECT_TRUE(ScriptLogShows("PlatformApi: abort pipe signal received, terminating immidiately"));
}

TEST_F(ScriptLauncherTest, AnAbortBeforeTheStartStopsTheProcessAsSoonAsItStarts) {
    const std::string marker = dir_ / "ran-on";
    ScriptRecord record;
    auto job = ScriptJob(record, PlainScript("sleep 600; touch '" + marker + "'"));
    TakeNewLogTexts();
    job->GetControl().Abort(0);
    EXPECT_TRUE(ScriptLogShows("SCRIPT: Unable to abort the script: abortPipeFd == -1"));
    Launch(std::move(job));
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 1);
    EXPECT_FALSE(testsupport::Exists(marker));
}

TEST_F(ScriptLauncherTest, AScriptFileThatCannotBeWrittenEndsTheJobWithTheErrorNumber) {
    const std::string file = dir_ / "plain-file";
    ASSERT_TRUE(testsupport::WriteFile(file, "x"));
    struct Case {
        std::string tmpdir;
        int error;
        const char* line;
    } cases[] = {
        {dir_ / "missing", ENOENT, "SCRIPT: Unable to create script file "},
        {file, ENOTDIR, "SCRIPT: Unable to create script file "},
        {"/", ENOENT, "SCRIPT: Unable to create script file, GetTempPath failed"},
        {"/" + std::string(1100, 'x'), ENAMETOOLONG, "SCRIPT: Unable to create script file, GetTempPath failed"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The owner's missing write permission binds only those without privileges.
    const std::string locked = dir_ / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    if (::geteuid() != 0) all.push_back({locked, EACCES, "SCRIPT: Unable to create script file "});
    const std::string marker = dir_ / "ran";
    for (const Case& c : all) {
        SCOPED_TRACE(c.tmpdir);
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        TakeNewLogTexts();
        ScriptRecord record;
        Launch(ScriptJob(record, PlainScript("touch '" + marker + "'")));
        ASSERT_TRUE(record.WaitFinished());
        EXPECT_EQ(record.code, c.error);
        EXPECT_TRUE(ScriptLogShows(c.line));
        EXPECT_FALSE(testsupport::Exists(marker));
    }
}

TEST_F(ScriptLauncherTest, TheWorkingFolderIsBuiltOnRequestOrTheJobEndsWithTheError) {
    const std::string built = dir_ / "new/deeper/work";
    ScriptRecord record;
    auto job = ScriptJob(record, PlainScript("pwd"));
    job->SetWorkingDir(built).SetBuildWorkingDir(true);
    Launch(std::move(job));
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 0);
    EXPECT_THAT(record.Lines(false), ElementsAre(built));

    const std::string file = dir_ / "plain-file";
    ASSERT_TRUE(testsupport::WriteFile(file, "x"));
    TakeNewLogTexts();
    ScriptRecord failed;
    auto refused = ScriptJob(failed, PlainScript("echo ran"));
    refused->SetWorkingDir(file + "/work").SetBuildWorkingDir(true);
    Launch(std::move(refused));
    ASSERT_TRUE(failed.WaitFinished());
    EXPECT_EQ(failed.code, ENOTDIR);
    EXPECT_FALSE(failed.HasLines());
    EXPECT_TRUE(ScriptLogShows("SCRIPT: Unable to build script working dir \"" + file + "/work\", error = " +
                               std::to_string(ENOTDIR)));
    EXPECT_THAT(ScriptFolderEntries(tmp_), IsEmpty());
}

// ---- Through the core object

class ScriptCoreTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        CoreStateFile::SetExitHook(&FailOnExit);
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        SyncManager::Destroy();
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    TempDir storage_{"script-core-storage-"};
    ScriptEnvGuard tmpdirGuard_{"TMPDIR"};
    std::string tmp_ = storage_ / "tmp";
    std::string previousStorage_;
};

TEST_F(ScriptCoreTest, TheCoreRunsScriptsFromStartUpAndDropsThemAfterTheTeardown) {
    SyncManager::Create();
    SyncManager& core = *SyncManager::syncManager;
    ASSERT_TRUE(core.Init(std::make_shared<SyncConfig>()));
    TakeNewLogTexts();

    ScriptRecord record;
    auto job = ScriptJob(record, PlainScript("echo hello"));
    job->SetName("greeting");
    {
        CoreLockGuard lock;
        core.LaunchScript(std::move(job));
    }
    ASSERT_TRUE(record.WaitFinished());
    EXPECT_EQ(record.code, 0);
    EXPECT_THAT(record.Lines(false), ElementsAre("hello"));
    EXPECT_TRUE(ScriptLogShows("SyncManager::LaunchScript executing script greeting"));

    core.Shutdown();
    bool deleted = false;
    ScriptRecord late;
    auto dropped = std::make_unique<ScriptDropProbeJob>(&deleted);
    ScriptRecordSignals(*dropped, late);
    core.LaunchScript(std::move(dropped));
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(late.finished);
}

}  // namespace
