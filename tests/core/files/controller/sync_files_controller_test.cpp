// A folder's files controller from creation to shutdown, with the real core
// message thread, worker pool and disk pools, real temporary folders and a
// listener that records what it hears.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/files/folder/BaseEntryJob.h"
#include "core/transfer/BaseTransfer.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/InitFilesControllerJob.h"
#include "core/RunningCoreFixture.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/FolderDatabase.h"
#include "core/base/SyncMessageThread.h"
#include "core/state/SettingsFile.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "util/bencode/bencoding.h"
#include "util/threads/PosixThread.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// What one controller told its transfer, in order ('R' ready, 'E' error
// added, 'C' a local change), guarded for the test thread's reads.
class FcCoreRecorder final : public FilesControllerListenerStub {
public:
    void OnFilesControllerReady(SyncFilesController*) override { Add('R'); }
    bool OnEntryErrorAdded(SyncFileEntry*, uint32_t) override {
        Add('E');
        return true;
    }
    void OnLocalFileChanged(SyncFileEntry*) override { Add('C'); }

    std::string Heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    void Add(char c) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(c);
    }
    mutable std::mutex mutex_;
    std::string heard_;
};

// The folder errors the controller reported, by code; core thread.
class FcCoreErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (auto* e = dynamic_cast<TransferError*>(error.get())) active_.push_back(e->error);
    }
    void ResetError(ErrorScope, SYNC_ERROR code) override { std::erase(active_, code); }
    void ResetErrorsScope(ErrorScope) override { active_.clear(); }
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return active_.empty() ? 0 : active_.front(); }

    bool Has(SYNC_ERROR code) const {
        CoreLockGuard lock;
        return std::find(active_.begin(), active_.end(), code) != active_.end();
    }

private:
    std::vector<SYNC_ERROR> active_;
};

// A job whose worker step waits until the test opens the gate, then
// reports a local change through the controller's listener.
class FcCoreGatedJob final : public BaseEntryJob {
public:
    FcCoreGatedJob(std::shared_ptr<SyncFilesController> controller, std::shared_ptr<std::atomic<int>> gate)
        : BaseEntryJob(controller.get()), gate_(std::move(gate)) {}
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }
    bool Perform(SyncFilesController* /*fc*/) override {
        gate_->store(1);
        while (gate_->load() != 2) std::this_thread::yield();
        return true;
    }
    bool Complete(SyncFilesController* /*fc*/) override {
        GetController()->GetListener()->OnLocalFileChanged(nullptr);
        gate_->store(3);
        return true;
    }

private:
    std::shared_ptr<std::atomic<int>> gate_;
};

// Set up as Init does, without queueing its init job.
class FcCoreBareController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
};

class FcCoreLifecycle : public StartedCoreFixture<SyncFilesController> {
protected:
    // A controller started over the folder's stored database (dbName) while
    // its open fails: it shows the database error, tries again each second
    // and does not start; once lift takes the cause away, it starts on its
    // stored database, open and clean.
    void WaitsThenStartsOnItsDatabase(const std::string& folder, const std::string& dbName,
                                      const std::function<void()>& lift) {
        FcCoreRecorder listener;
        auto errors = std::make_shared<FcCoreErrors>();
        auto c = Make();
        BencodedDict stored;
        stored.InsertString("db_name", dbName.c_str());
        TakeNewLogTexts();
        c->LoadConfig(Params(folder), stored, 0, true, &listener, diskIo_, errors, {});
        EXPECT_TRUE(WaitTicking([&] { return errors->Has(SE_FS_DATABASE_ERROR); }));
        for (int second = 0; second < 3; ++second) {
            EXPECT_TRUE(WaitTicking([&] { return LogSaid("could not open the folder database"); }));
            EXPECT_FALSE(Initialized(c));
        }
        EXPECT_EQ(listener.Heard(), "");

        lift();
        EXPECT_TRUE(WaitTicking([&] { return Initialized(c); }));
        EXPECT_TRUE(WaitUntil([&] { return listener.Heard() == "R"; }));
        EXPECT_TRUE(WaitUntil([&] { return !errors->Has(SE_FS_DATABASE_ERROR); }));
        {
            CoreLockGuard lock;
            SyncDb* db = c->Database().Get();
            EXPECT_NE(db, nullptr);
            if (db != nullptr) {
                EXPECT_FALSE(db->BlocksFolder()) << db->GetErrorText();
            }
            EXPECT_TRUE(c->Database().IsLoaded());
            EXPECT_FALSE(c->Database().IsStartedAnew());
        }
        Release(c);
    }

    std::shared_ptr<SyncFilesController> Make(uint8_t kind = 0) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*rootSettings_);
        auto c = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), kind);
        if (c) controllers_.push_back(c);
        return c;
    }
    AddTransferParams Params(const std::string& path, uint8_t seed = 1) const {
        AddTransferParams params = coretest::FolderParams(path, seed);
        return params;
    }
    void Init(const std::shared_ptr<SyncFilesController>& c, const std::string& path, FcCoreRecorder* listener,
              const std::shared_ptr<FcCoreErrors>& errors = nullptr) {
        c->Init(Params(path), 0, listener, diskIo_, errors, {});
    }
    static bool Initialized(const std::shared_ptr<SyncFilesController>& c) { return ControllerInitialized(c); }
    void Release(std::shared_ptr<SyncFilesController>& c) { ReleaseController(controllers_, c); }
    bool LogSaid(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    TempDir dir_{"fc_lifecycle"};
};

TEST_F(FcCoreLifecycle, CreateGivesOneClassPerKindAndNothingAboveTheMobileBackupOnes) {
    struct Case {
        uint8_t kind;
        bool made;
        bool isVirtual;
        bool mobileBackup;
    };
    const Case cases[] = {{0, true, false, false}, {1, true, false, false}, {2, true, true, false},
                          {3, true, true, false},  {4, true, false, true},  {5, true, false, true},
                          {6, false, false, false}, {255, false, false, false}};
    const std::shared_ptr<SyncFilesController> plain = Make(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const std::shared_ptr<SyncFilesController> made = Make(c.kind);
        ASSERT_EQ(made != nullptr, c.made);
        if (!made) continue;
        EXPECT_EQ(made->IsVirtual(), c.isVirtual);
        EXPECT_EQ(made->IsMobileBackup(), c.mobileBackup);
        if (!c.isVirtual && !c.mobileBackup) {
            EXPECT_EQ(typeid(*made), typeid(*plain));
        }
        EXPECT_EQ(made->GetListener(), &FilesControllerListenerStub::Get());
    }
}

TEST_F(FcCoreLifecycle, InitMakesTheFoldersAndTellsTheListenerLastThatTheFolderIsReady) {
    FcCoreRecorder listener;
    auto c = Make();
    const std::string folder = dir_ / "folder";
    Init(c, folder, &listener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    ASSERT_TRUE(WaitUntil([&] { return !listener.Heard().empty(); }));
    EXPECT_EQ(listener.Heard(), "R");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/.sync"));
    CoreLockGuard lock;
    EXPECT_TRUE(c->IsStarted());
    EXPECT_EQ(c->GetPath(), folder);
    EXPECT_NE(c->GetRootEntry(), nullptr);
}

// Removed while its first load runs: the load opened the folder's databases
// before it found the folder gone, and they go with the controller.
TEST_F(FcCoreLifecycle, RemovedWhileLoadingLeavesNoDatabases) {
    FcCoreRecorder listener;
    auto c = Make();
    AddTransferParams params = Params(dir_ / "folder", 9);
    // The databases are named by the key's id in capitals.
    std::string id = params.folderKey->GetIdHex();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
    auto databases = [&] {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(GetStoragePath()))
            if (entry.path().filename().string().rfind(id, 0) == 0) names += entry.path().filename().string() + " ";
        return names;
    };
    TakeNewLogTexts();
    {
        // The load cannot finish before the removal: its end runs here.
        CoreLockGuard lock;
        c->Init(params, 0, &listener, diskIo_, std::shared_ptr<FcCoreErrors>(), {});
        c->RemoveFolderData();
    }
    ASSERT_TRUE(WaitUntil([&] { return LogSaid("removed while loading"); }));
    EXPECT_FALSE(Initialized(c));
    Release(c);
    EXPECT_EQ(databases(), "");
}

// Counts the lifecycle calls the controller makes of its strategy: 'I'
// start, 'T' timer, 'S' shutdown.
class FcCoreStrategySpy final : public ReadWriteStrategy {
public:
    using ReadWriteStrategy::ReadWriteStrategy;
    void Init() override { heard.push_back('I'); }
    void OnTimer() override { heard.push_back('T'); }
    void OnShutdown() override { heard.push_back('S'); }
    std::string heard;
};

TEST_F(FcCoreLifecycle, TheStrategyIsStartedTickedAndStoppedOnce) {
    FcCoreRecorder listener;
    auto c = Make();
    Init(c, dir_ / "spy", &listener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    CoreLockGuard lock;
    auto spy = std::make_shared<FcCoreStrategySpy>(c.get());
    c->InstallStrategy(spy);
    ASSERT_TRUE(c->CompleteInit(true, nullptr, false, false, {}));
    c->OnStateSyncTick();
    c->Shutdown();
    c->Shutdown();
    // A completion after the stop no longer starts the strategy.
    EXPECT_FALSE(c->CompleteInit(true, nullptr, false, false, {}));
    EXPECT_EQ(spy->heard, "ITS");
}

TEST_F(FcCoreLifecycle, ShutdownTwiceDoesItsWorkOnceAndSilencesTheListener) {
    FcCoreRecorder listener;
    auto c = Make();
    Init(c, dir_ / "twice", &listener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    TakeNewLogTexts();
    {
        CoreLockGuard lock;
        c->Shutdown();
        c->Shutdown();
        EXPECT_FALSE(c->IsStarted());
        EXPECT_EQ(c->GetListener(), &FilesControllerListenerStub::Get());
    }
    int removals = 0;
    for (const std::string& line : TakeNewLogTexts())
        if (line.find("removing all queued jobs") != std::string::npos) ++removals;
    EXPECT_EQ(removals, 1);
}

TEST_F(FcCoreLifecycle, AJobStillRunningAtShutdownReachesOnlyTheStub) {
    FcCoreRecorder listener;
    auto c = Make();
    Init(c, dir_ / "late", &listener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(c); }));
    auto gate = std::make_shared<std::atomic<int>>(0);
    {
        CoreLockGuard lock;
        c->QueueDefaultJob(std::make_unique<FcCoreGatedJob>(c, gate), QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] { return gate->load() == 1; }));
    {
        CoreLockGuard lock;
        c->Shutdown();
    }
    gate->store(2);
    ASSERT_TRUE(WaitUntil([&] { return gate->load() == 3; }));
    EXPECT_EQ(listener.Heard(), "R");
}

TEST_F(FcCoreLifecycle, ASecondControllerOfTheFolderWaitsForTheFirstToGo) {
    FcCoreRecorder firstListener;
    FcCoreRecorder secondListener;
    FcCoreRecorder virtualListener;
    auto errors = std::make_shared<FcCoreErrors>();
    const std::string folder = dir_ / "shared";
    auto first = Make();
    Init(first, folder, &firstListener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));

    auto second = Make();
    Init(second, folder, &secondListener, errors);
    // A virtual controller never waits for another one.
    auto virtualOne = Make(2);
    Init(virtualOne, folder, &virtualListener);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(virtualOne); }));

    ASSERT_TRUE(WaitTicking([&] { return errors->Has(SE_SM_DUPLICATE_FOLDER); }));
    EXPECT_TRUE(LogSaid("old fc still alive, folder=" + folder));
    EXPECT_FALSE(Initialized(second));
    EXPECT_EQ(secondListener.Heard(), "");

    // The virtual one counts as alive for others of its folder.
    Release(virtualOne);
    Release(first);
    ASSERT_TRUE(WaitTicking([&] { return Initialized(second); }));
    ASSERT_TRUE(WaitUntil([&] { return secondListener.Heard() == "R"; }));
    EXPECT_FALSE(errors->Has(SE_SM_DUPLICATE_FOLDER));
}

TEST_F(FcCoreLifecycle, TheDiskStepWaitsQuietlyTenTimesThenReportsEveryTime) {
    auto errors = std::make_shared<FcCoreErrors>();
    const std::string folder = dir_ / "retries";
    auto first = Make();
    Init(first, folder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));
    auto second = std::make_shared<FcCoreBareController>(TransferSettings::CreateChild(*rootSettings_));
    {
        CoreLockGuard lock;
        second->SetUp(Params(folder), nullptr, nullptr, errors);
    }
    InitFilesControllerJob job(second, BencEntity(), 0);
    TakeNewLogTexts();
    for (int run = 1; run <= 12; ++run) {
        SCOPED_TRACE(run);
        EXPECT_FALSE(job.PerformDisk());
        const bool reported = LogSaid("old fc still alive");
        EXPECT_EQ(reported, run > SyncFilesController::kQuietDuplicateRetries);
        EXPECT_EQ(errors->Has(SE_SM_DUPLICATE_FOLDER), run > SyncFilesController::kQuietDuplicateRetries);
        EXPECT_EQ(job.WakesDiskWorker(), run < SyncFilesController::kQuietDuplicateRetries);
    }
    {
        CoreLockGuard lock;
        second->Shutdown();
    }
    EXPECT_TRUE(job.PerformDisk()) << "a stopping controller stops waiting";
}

TEST_F(FcCoreLifecycle, AnInlineInitThatMustWaitIsQueuedAndCompletesLater) {
    FcCoreRecorder listener;
    const std::string folder = dir_ / "inline";
    auto first = Make();
    Init(first, folder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));

    auto second = Make();
    BencodedDict stored;
    stored.InsertString("db_name", "stored.db");
    // Returns at once although the older controller is alive.
    second->LoadConfig(Params(folder), stored, 0, false, &listener, diskIo_, {}, {});
    EXPECT_FALSE(Initialized(second));
    Release(first);
    ASSERT_TRUE(WaitTicking([&] { return Initialized(second); }));
    ASSERT_TRUE(WaitUntil([&] { return listener.Heard() == "R"; }));
}

TEST_F(FcCoreLifecycle, ShutdownWhileTheInitJobWaitsEndsStartUpWithoutTheListener) {
    FcCoreRecorder listener;
    const std::string folder = dir_ / "stopped";
    auto first = Make();
    Init(first, folder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));
    auto second = Make();
    TakeNewLogTexts();
    Init(second, folder, &listener);
    {
        CoreLockGuard lock;
        second->Shutdown();
    }
    Release(first);
    ASSERT_TRUE(
        WaitTicking([&] { return LogSaid("not initialized, removed while loading / shut down while first run"); }));
    EXPECT_FALSE(Initialized(second));
    EXPECT_EQ(listener.Heard(), "");
}

// Started on a full volume, a folder whose database was closed cleanly
// cannot open it (its log's index cannot grow): the folder does not start on
// a database it could not read, shows the database error, and starts within
// a second or two of the room's return with the database open and clean.
TEST_F(FcCoreLifecycle, AFolderWhoseDatabaseCouldNotOpenOnAFullVolumeStartsOnceThereIsRoom) {
    const std::string storage = dir_ / "storage";
    ASSERT_TRUE(std::filesystem::create_directories(storage));
    ASSERT_TRUE(testsupport::MountTmpfs(storage, 2u << 20, false));
    // Undone however the test ends; the controllers go before, at their release.
    struct Volume {
        std::string at;
        std::string previousStorage = GetStoragePath();
        int filler = -1;
        ~Volume() {
            if (filler >= 0) ::close(filler);
            SetStoragePath(previousStorage);
            ::umount2(at.c_str(), MNT_DETACH);
        }
    } volume{storage};
    ASSERT_TRUE(SetStoragePath(storage));
    const std::string folder = dir_ / "folder";
    auto first = Make();
    Init(first, folder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));
    std::string dbName;
    {
        CoreLockGuard lock;
        dbName = first->Database().GetFileName();
    }
    Release(first);
    ASSERT_FALSE(std::filesystem::exists(storage + "/" + dbName + "-shm"));
    volume.filler = testsupport::FillVolume(storage + "/filler");
    ASSERT_GE(volume.filler, 0);

    // Tried again each second while full, it never starts.
    WaitsThenStartsOnItsDatabase(folder, dbName, [&] { ASSERT_EQ(::ftruncate(volume.filler, 0), 0); });
}

// Another process holds the folder's database locked as the folder starts:
// the folder does not start on a database it could not read, shows the
// database error, and starts on the next try once the lock goes, its stored
// database open and clean.
TEST_F(FcCoreLifecycle, AFolderWhoseDatabaseIsLockedStartsOnceTheLockGoes) {
    const std::string folder = dir_ / "folder";
    auto first = Make();
    Init(first, folder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Initialized(first); }));
    std::string dbName;
    std::string mainPath;
    {
        CoreLockGuard lock;
        dbName = first->Database().GetFileName();
        mainPath = first->Database().Get()->GetMainPath();
    }
    Release(first);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(mainPath.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "INSERT OR REPLACE INTO fs_error(key, value) VALUES(x'00', x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    WaitsThenStartsOnItsDatabase(folder, dbName, [&] {
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    });
}

}  // namespace
