/*
 * Starts a real core on a temporary storage folder, shuts it down and checks the order of the
 * stages, what is saved and what is waited for. The log is the main witness: tests empty the
 * recent lines, act, then collect new ones until an expected text appears and compare positions.
 * Fake transfers and controllers report deletion, blocking and saving through atomics, because
 * shutdown work runs on other threads. The rest covers the wait for fuse volumes, which the
 * message loop repeats cycle by cycle, and the request that asks the agent to quit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/transfer/BaseTransfer.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/GlobalFileStorage.h"
#include "core/base/RunContext.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/storage/SqliteDb.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "core/agent/TorrentSession.h"
#include "util/process/ProcessState.h"
#include "util/memory/ByteVector.h"
#include "util/time/CachedClock.h"
#include "util/threads/PosixThread.h"
#include "util/SyncPlatformApi.h"

using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

class ShutdownListener : public SyncCoreListener {
public:
    std::atomic<int> shuttingDownCalls{0};
    void OnShuttingDown() override { ++shuttingDownCalls; }
};

// Counts the fakes alive. After a shutdown the test's pointer may be dangling, so deletion is read
// from here instead.
std::atomic<int> g_liveTransfers{0};

class FakeTransfer final : public NullTransfer {
public:
    FakeTransfer() { ++g_liveTransfers; }
    ~FakeTransfer() override { --g_liveTransfers; }

    // Point to variables of the test, so the result can still be read once the transfer is
    // deleted. Both must be set before the core blocks it, as the setters write through them
    // unchecked.
    std::atomic<bool>* uploadBlocked = nullptr;
    std::atomic<bool>* downloadBlocked = nullptr;
    std::string path = "/nowhere";

    std::string GetName() const override { return "fake"; }
    const std::string& GetPath() const override { return path; }
    uint64_t GetKey() const override { return 77; }
    uint64_t GetId() const override { return 77; }
    void SetUploadBlocked(bool blocked) override { *uploadBlocked = blocked; }
    void SetDownloadBlocked(bool blocked) override { *downloadBlocked = blocked; }
};

// Stays busy until the test sets idle from its own thread, which holds up the shutdown for as long
// as the test wants.
class BusyController final : public SyncFilesController {
public:
    std::atomic<bool> idle{false};
    std::atomic<int> saved{0};
    void StopForShutdown() override {}
    bool IsIdle() const override { return idle.load(); }
    void SaveAndClose() override { ++saved; }
    std::string GetLogTag() const override { return "busy-folder"; }
    std::string GetJobCountsText() const override { return "1 job"; }
};

class AddedCounter : public SyncCoreListener {
public:
    std::atomic<int> added{0};
    void OnTransferAdded(BaseTransfer*) override { ++added; }
};

std::atomic<uint32_t> g_shutdownPostedCode{0};
// The poster is a plain function and can capture nothing, so the code goes into a global.
void RecordAgentMessage(uint32_t code, void*) { g_shutdownPostedCode = code; }

class ShutdownTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        CoreStateFile::SetExitHook(&FailOnExit);
    }
    void TearDown() override {
        SyncManager::Destroy();
        // Reset here as well, so that a test that ends early does not leave a live volume behind
        // for the next one.
        SyncManager::liveFuseVolumes = 0;
        PlatformApi::SetAgentMessagePoster(nullptr);
        SetExitStatus(0, "", false);
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    // Returns once the loop thread is running, so tests can post to it right away. The checks are
    // EXPECT because ASSERT needs a function that returns void.
    SyncManager& StartCore() {
        SyncManager::Create();
        EXPECT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        EXPECT_TRUE(WaitUntil([&] { return mt.GetLoopThread() != 0; }));
        return *SyncManager::syncManager;
    }
    std::string StatePath() const { return storage_.path() + "/sync.dat"; }

    // Index of the first line holding text at or after `from`; lines.size() when none.
    static size_t Find(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    }

    // Log lines reach the recent-lines buffer from the writer: collect until
    // the text shows up or the deadline passes.
    static std::vector<std::string> LinesUntil(const std::string& text) {
        std::vector<std::string> lines;
        // Taking lines removes them from the buffer, so they are gathered across polls. On a
        // timeout the lines found so far are returned, and the caller has to check with Find()
        // whether the text is among them.
        WaitUntil([&] {
            for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
            return Find(lines, text) < lines.size();
        }, std::chrono::seconds(10));
        return lines;
    }

    TempDir storage_{"shutdown-storage-"};
    std::string previousStorage_;
};

TEST_F(ShutdownTest, RunsTheStagesInOrderSavesTheStateAndStopsTheMessageThread) {
    SyncManager& core = StartCore();
    ShutdownListener listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "test"}));
    core.SetDeviceName("shutdown-box-7");
    TakeNewLogTexts();
    // The global file index came with the disk pool and listens to the core.
    ASSERT_NE(core.GetGlobalFileStorage(), nullptr);
    EXPECT_TRUE(testsupport::Exists(storage_.path() + "/storage.db"));
    EXPECT_TRUE(GetCoreListenerList().Contains(core.GetGlobalFileStorage().get()));

    core.Shutdown();
    EXPECT_EQ(core.GetGlobalFileStorage(), nullptr);

    EXPECT_TRUE(mt.IsStopped());
    EXPECT_EQ(mt.GetLoopThread(), 0u);
    EXPECT_TRUE(core.IsShutdownStarted());
    EXPECT_EQ(listener.shuttingDownCalls.load(), 1);
    EXPECT_NE(testsupport::ReadFile(StatePath()).find("shutdown-box-7"), std::string::npos);

    const std::vector<std::string> lines = LinesUntil("Shutdown");
    // Each search starts at the line where the last stage was found, so a stage logged too early
    // is not found and gives lines.size(). The search minds case: the final "Shutdown" is not
    // matched by lines such as "shutdown: waiting for dead FC".
    size_t at = 0;
    for (const char* stage : {"Saving config to sync.dat", "shutdown: waiting for dead FC", "shutdown: all FC are gone",
                              "Torrent session shutdown: done waiting", "shutdown: waiting for connection pools",
                              "shutdown: connection pool empty", "Shutdown"}) {
        at = Find(lines, stage, at);
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << stage;
    }
    EXPECT_EQ(TorrentSession::GetState(), TorrentSession::kStopped);
    // Nothing is claimed of parts this build does not have.
    for (const std::string& line : lines) EXPECT_EQ(line.find("fuse"), std::string::npos) << line;

    // A second call (the destruction after a failed start, say) does nothing more.
    core.Shutdown();
    const std::vector<std::string> again = TakeNewLogTexts();
    // Find() gives the size when the text is absent, so this says that nothing was logged.
    EXPECT_EQ(Find(again, "Shutdown"), again.size());
    EXPECT_EQ(listener.shuttingDownCalls.load(), 1);
    SyncManager::RemoveListener(&listener);
}

TEST_F(ShutdownTest, TransfersAreBlockedThenDeletedAndAHeldCollectorAnnouncesNothing) {
    SyncManager& core = StartCore();
    AddedCounter listener;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&listener, "added"}));
    std::atomic<bool> up{false}, down{false};
    auto* transfer = new FakeTransfer();
    transfer->uploadBlocked = &up;
    transfer->downloadBlocked = &down;
    std::shared_ptr<PendingTransferEvents> pending;
    {
        // The collector is joined before the job is added, in one hold of the lock, so it holds
        // back the announcement of this very job.
        CoreLockGuard lock;
        pending = core.JoinNewJobsEntriesEvents();
        core.AddLoadedJob(transfer);
    }
    ASSERT_EQ(g_liveTransfers.load(), 1);

    core.Shutdown();

    EXPECT_TRUE(up.load());
    EXPECT_TRUE(down.load());
    EXPECT_EQ(g_liveTransfers.load(), 0);
    EXPECT_TRUE(core.GetTransfers().empty());
    EXPECT_TRUE(core.GetJobs().empty());
    // Letting go of the collector would normally announce the job. By now the job is deleted, and
    // the listener must hear nothing.
    pending.reset();
    EXPECT_EQ(listener.added.load(), 0);
    SyncManager::RemoveListener(&listener);
}

TEST_F(ShutdownTest, ABusyRetiredControllerDelaysTheEndUntilItIsIdleAndSaved) {
    SyncManager& core = StartCore();
    auto controller = std::make_shared<BusyController>();
    {
        CoreLockGuard lock;
        core.RetireFilesController(controller);
    }
    TakeNewLogTexts();

    std::atomic<bool> finished{false};
    // Shutdown blocks until the controller is idle, and this test is what makes it idle, so it has
    // to run on a thread of its own.
    std::thread destroying([&] {
        core.Shutdown();
        finished = true;
    });
    std::vector<std::string> lines = LinesUntil("shutdown: waiting for dead FC");
    ASSERT_LT(Find(lines, "shutdown: waiting for dead FC"), lines.size());
    // A few loop cycles with the controller still busy.
    for (int i = 0; i < 3; ++i) {
        // A task that has run shows that the loop went through another cycle. If the loop takes no
        // more tasks, the checks below decide.
        std::atomic<bool> ran{false};
        if (!mt.PostTask([&] { ran = true; })) break;
        WaitUntil([&] { return ran.load(); }, std::chrono::seconds(10));
    }
    for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
    // Collects what the extra cycles logged and makes sure the wait has not been declared over.
    EXPECT_EQ(Find(lines, "shutdown: all FC are gone"), lines.size());
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(controller->saved.load(), 0);

    controller->idle = true;
    destroying.join();
    EXPECT_EQ(controller->saved.load(), 1);
    const std::vector<std::string> rest = LinesUntil("Shutdown");
    // Found first, then used as the start of the next search: the controller is saved before the
    // wait is declared over.
    const size_t saved = Find(rest, "Saving dbs for FC[busy-folder] before exiting");
    ASSERT_LT(saved, rest.size());
    EXPECT_LT(Find(rest, "shutdown: all FC are gone", saved), rest.size());
}

// A forced save commits the index's open batch on the calling thread.
TEST_F(ShutdownTest, AForcedSaveCommitsTheGlobalFileIndex) {
    // Within the first interval: no write or tick commits by itself.
    const int64_t savedClock = CachedSteadyClock.exchange(GlobalFileStorage::kCommitSeconds - 1);
    SyncManager& core = StartCore();
    const std::shared_ptr<GlobalFileStorage> storage = core.GetGlobalFileStorage();
    ASSERT_NE(storage, nullptr);
    NullTransfer folder;
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    folder.settings = TransferSettings::CreateChild(*root);
    folder.settings->Set<bool>(tsid::file_deduplication, true);
    std::atomic<bool> written{false};
    // wait() covers only the call on the message thread. The job queued behind the added file sets
    // the flag, so the write itself is done when the flag is seen.
    mt.RunAsync<void>([&] {
          storage->OnFileAdded(&folder, "saved.txt", ByteVector(std::string(20, 's')), 0);
          storage->QueueJob(nullptr, [&written] { written = true; });
      }).wait();
    ASSERT_TRUE(WaitUntil([&] { return written.load(); }));

    // Reads through a second connection, which sees committed rows only; that is why the written
    // row counts as 0 before the save and 1 after. Starting from -1 keeps a failed read from
    // passing as an empty table.
    auto count = [&] {
        SqliteDb reader(storage_.path() + "/storage.db");
        EXPECT_TRUE(reader.Open());
        SqliteStatement select(reader, "SELECT count(*) FROM files");
        int64_t rows = -1;
        if (SqliteRow row = select.Step()) row.ReadInt64(rows);
        return rows;
    };
    EXPECT_EQ(count(), 0);
    core.ForceSaveState("test", false);
    EXPECT_EQ(count(), 1);
    core.Shutdown();
    CachedSteadyClock = savedClock;
}

TEST_F(ShutdownTest, ACoreThatNeverLoadedItsStateWritesNoStateFile) {
    // Created but not given Init(), so no state was loaded. Saving now would write an empty state
    // where a good one might be.
    SyncManager::Create();
    TakeNewLogTexts();
    SyncManager::syncManager->Shutdown();
    EXPECT_NE(::access(StatePath().c_str(), F_OK), 0);
    const std::vector<std::string> lines = LinesUntil("Shutdown");
    EXPECT_LT(Find(lines, "Shutdown"), lines.size());
}

TEST_F(ShutdownTest, FuseWaitEndsOnlyAfterTheLastVolumeIsGone) {
    StartCore();
    SyncManager::liveFuseVolumes = 1;
    std::atomic<bool> done{false};
    // Returns at once; the check is repeated on the message loop, so done is set from that thread.
    SyncManager::WaitForFuseRequestsDone([&] { done = true; });

    // Several loop cycles pass while a volume is alive.
    for (int i = 0; i < 3; ++i) {
        // Waiting for a posted task makes sure that the loop really passed, which a plain sleep
        // would not.
        std::atomic<bool> ran{false};
        ASSERT_TRUE(mt.PostTask([&] { ran = true; }));
        ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    }
    EXPECT_FALSE(done.load());

    SyncManager::liveFuseVolumes = 0;
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
}

// The wait holds its callback only while it waits: once it called back, and
// once the loop refused a check, nothing the callback captured stays alive.
TEST_F(ShutdownTest, FuseWaitReleasesItsCallbackAtEitherEnd) {
    std::atomic<bool> done{false};
    std::weak_ptr<int> watch;
    // Builds a callback holding the only lasting reference to a counted value. The local one ends
    // with this call, so the weak pointer expires exactly when the last copy of the callback is
    // destroyed.
    auto callback = [&] {
        auto held = std::make_shared<int>(0);
        watch = held;
        return [&done, held] { done = true; };
    };

    // Cycles run on this thread; the loop thread is not started.
    SyncManager::liveFuseVolumes = 1;
    SyncManager::WaitForFuseRequestsDone(callback());
    // Two cycles with a live volume: the check has to queue itself again and keep the callback, so
    // the watch must not have expired.
    mt.ProcessPending();
    mt.ProcessPending();
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(watch.expired());
    SyncManager::liveFuseVolumes = 0;
    // The cycle that finds no volume both calls back and lets go of the callback.
    mt.ProcessPending();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(watch.expired());

    // A loop that has stopped takes no check at all.
    done = false;
    SyncManager::liveFuseVolumes = 1;
    {
        PosixThread loop;
        // Started and stopped straight away, to leave the loop in the state where it refuses new
        // tasks.
        ASSERT_TRUE(mt.Start(loop, std::make_shared<RunContext>()));
        mt.Stop(loop);
    }
    // The refused check drops the callback without calling it: done stays false and the watch
    // expires.
    SyncManager::WaitForFuseRequestsDone(callback());
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(watch.expired());
    // Clears the stopped state, so that it does not carry over into what uses the loop next.
    mt.ClearStop();
}

TEST_F(ShutdownTest, PostShutdownLogsTheReasonAndAsksTheAgentLoopToQuit) {
    StartCore();
    // The global may still hold the code from earlier, which would end the wait below before
    // anything was posted.
    g_shutdownPostedCode = 0;
    PlatformApi::SetAgentMessagePoster(&RecordAgentMessage);
    TakeNewLogTexts();

    EXPECT_TRUE(SyncManager::PostShutdown(7, "console asked", false));

    // The call only asks; the message arrives from elsewhere, so it is polled for. The exit code
    // given, 7, must be in place for the process to end with, and TearDown sets it back to 0.
    EXPECT_TRUE(WaitUntil([] { return g_shutdownPostedCode.load() == PlatformApi::kAgentMessageShutdown; }));
    EXPECT_EQ(GetExitCode(), 7);
    const std::vector<std::string> lines = LinesUntil("Quit reason: console asked");
    EXPECT_LT(Find(lines, "Quit reason: console asked"), lines.size());
}

TEST_F(ShutdownTest, PostShutdownIsRefusedOnceTheMessageThreadHasStopped) {
    SyncManager& core = StartCore();
    core.Shutdown();
    // With the loop stopped there is nobody to carry out the request, and the caller learns it
    // from the return value.
    EXPECT_FALSE(SyncManager::PostShutdown(0, "too late", false));
}

}  // namespace
