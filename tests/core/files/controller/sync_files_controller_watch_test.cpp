// A files controller's folder watch with the real message thread and pools
// and a scanner holder whose notifier is a fake: registration at start,
// release at shutdown, path changes with and without the watch, and what a
// dispatched lost-events notification for the root does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/RunningCoreFixture.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/CalcMetadataJob.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "core/FolderParams.h"
#include "core/NullTransfer.h"
#include "core/RecordingFolderWatch.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/strategy/StrategyFolder.h"
#include "fs/LineCapture.h"
#include "util/time/CoreClock.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;


class WatchErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (auto* e = dynamic_cast<TransferError*>(error.get())) codes.push_back(e->error);
    }
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override {
        return scope == kErrorScopeFolderAccess ? accessError : 0;
    }
    std::vector<SYNC_ERROR> codes;
    // While set, the folder is blocked.
    SYNC_ERROR accessError = 0;
};

// Records the direct dispatches and the root scans it is asked for.
class WatchController final : public SyncFilesController {
public:
    using SyncFilesController::CheckMutexAction;
    using SyncFilesController::mutexFile;
    using SyncFilesController::SyncFilesController;

    int32_t OnPathEvent(const std::string& fullPath, bool fromFsEvent, bool eventsLost, bool announceLoss) override {
        if (recordEvents) {
            events.push_back(fullPath);
            return 0;
        }
        return SyncFilesController::OnPathEvent(fullPath, fromFsEvent, eventsLost, announceLoss);
    }
    void QueueScanFolder(const std::string& fullPath, const ScanContext& scan, const QueueJobParams& params) override {
        scans.push_back(fullPath + (params.front ? " front" : "") + (scan.state ? " tracked" : ""));
        if (runScans) {
            SyncFilesController::QueueScanFolder(fullPath, scan, params);
            return;
        }
        // The scan runs as long as its state lives.
        if (holdScans && scan.state) heldScans.push_back(scan.state);
    }

    bool recordEvents = true;
    bool holdScans = false;
    // The scans run as well as being recorded.
    bool runScans = false;
    std::vector<std::shared_ptr<SharedScanState>> heldScans;
    std::vector<std::string> events;
    std::vector<std::string> scans;
};

class FcWatchTest : public RunningCoreFixture<WatchController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        holder_ = coretest::MakeRecordingScannerHolder(*rootSettings_);
        StartCore([this](RunContext& context) {
            context.scannerHolder = holder_;
            // Files are hashed as the agent hashes them.
            context.diskLoad = std::make_shared<DiskLoadController>(*rootSettings_);
            context.indexingBuffers = buffers_.get();
        });
    }
    void TearDown() override {
        StopCore();
        {
            CoreLockGuard lock;
            holder_.reset();
        }
        MessageThreadFixture::TearDown();
    }

    // Initialised on a fresh folder; the watch starts at the end of the init.
    std::shared_ptr<WatchController> Start(const std::string& path, bool notifications = true) {
        std::shared_ptr<WatchController> c;
        {
            CoreLockGuard lock;
            auto settings = TransferSettings::CreateChild(*rootSettings_);
            if (!notifications) settings->Set<bool>(tsid::enable_file_system_notifications, false);
            c = std::make_shared<WatchController>(settings, std::make_shared<ShareContext>());
            controllers_.push_back(c);
            AddTransferParams params = coretest::FolderParams(path, 1);
            c->Init(params, 0, nullptr, diskIo_, errors_, {});
        }
        EXPECT_TRUE(WaitTicking([&] { return ControllerInitialized(c); }));
        return c;
    }
    std::vector<std::string> NotifierOps() const { return coretest::LastRecordingWatch() ? coretest::LastRecordingWatch()->Ops() : std::vector<std::string>(); }

    TempDir dir_{"fc_watch"};
    std::shared_ptr<SyncFolderScannerHolder> holder_;
    std::shared_ptr<WatchErrors> errors_ = std::make_shared<WatchErrors>();
    std::unique_ptr<IndexingBufferPool> buffers_ =
        std::make_unique<IndexingBufferPool>([] { return int64_t{64}; });
};

TEST_F(FcWatchTest, StartRegistersTheFolderAndShutdownReleasesIt) {
    const std::string root = dir_.path();
    std::shared_ptr<WatchController> c = Start(root);
    {
        CoreLockGuard lock;
        EXPECT_TRUE(c->IsStarted());
        EXPECT_TRUE(c->Watch().IsRunning());
        EXPECT_TRUE(c->GetFolderScanner()->IsPathWatched(root + "/x"));
    }
    // Periodic scans run: the notifier need not watch recursively.
    EXPECT_EQ(NotifierOps(), std::vector<std::string>{"+" + root});
    {
        CoreLockGuard lock;
        c->Shutdown();
        EXPECT_FALSE(c->Watch().IsRunning());
        EXPECT_FALSE(c->GetFolderScanner()->IsPathWatched(root + "/x"));
    }
    EXPECT_EQ(NotifierOps(), (std::vector<std::string>{"+" + root, "-" + root}));
}

TEST_F(FcWatchTest, PathChangesGoThroughTheScannerOnlyWhileTheFolderIsWatched) {
    const std::string root = dir_.path();
    ASSERT_TRUE(std::filesystem::create_directory(root + "/inner"));
    std::shared_ptr<WatchController> watched = Start(root);
    std::shared_ptr<WatchController> unwatched = Start(root + "/inner", false);
    CoreLockGuard lock;
    EXPECT_FALSE(unwatched->Watch().IsRunning());
    // Without the watch, at once.
    unwatched->PostPathChange(root + "/inner/a", false);
    EXPECT_EQ(unwatched->events, std::vector<std::string>{root + "/inner/a"});
    // With it, merged and delayed by the scanner.
    watched->PostPathChange(root + "/b", false);
    EXPECT_TRUE(watched->events.empty());
    const std::optional<PendingFSEvent> record = watched->GetFolderScanner()->FindEvent(root + "/b");
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->Has(PendingFSEvent::kLive));
}

// A change the scanner still holds back keeps the folder's scan pending, for
// the folder and the subfolder it lies in, not for a folder beside it whose
// name merely begins the same; once dispatched it is pending no more.
TEST_F(FcWatchTest, AChangeTheScannerHoldsKeepsTheScanPendingUntilItIsDispatched) {
    const std::string root = dir_ / "pending";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/sub"));
    const std::string besideRoot = dir_ / "pend";
    ASSERT_TRUE(std::filesystem::create_directories(besideRoot));
    std::shared_ptr<WatchController> c = Start(root);
    std::shared_ptr<WatchController> beside = Start(besideRoot);
    {
        CoreLockGuard lock;
        EXPECT_FALSE(c->IsScanPendingUnder(c->GetRootEntry()));
        c->PostPathChange(root + "/sub/a", false);
        EXPECT_TRUE(c->IsScanPendingUnder(c->GetRootEntry()));
        EXPECT_TRUE(c->IsScanPendingUnder(nullptr));
        EXPECT_FALSE(beside->IsScanPendingUnder(beside->GetRootEntry()));
        EXPECT_TRUE(c->events.empty()) << "held back, not dispatched yet";
    }
    // The core's second tick does this in the agent.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        c->GetFolderScanner()->Tick();
        return !c->events.empty();
    }));
    CoreLockGuard lock;
    EXPECT_FALSE(c->IsScanPendingUnder(c->GetRootEntry()));
    c->Shutdown();
    beside->Shutdown();
}

// The transfer's question, which holds a download whose path another torrent
// still uses and keeps a folder reported as indexing, is the scanner's
// answer for its controller's root.
TEST_F(FcWatchTest, TheTransferSeesTheScanPendingWhileTheScannerHoldsAChange) {
    const std::string root = dir_ / "transfer";
    ASSERT_TRUE(std::filesystem::create_directories(root));
    std::shared_ptr<WatchController> c = Start(root);
    NullTransfer transfer;
    {
        CoreLockGuard lock;
        EXPECT_FALSE(transfer.IsScanPending()) << "no files controller";
        transfer.controller = c;
        EXPECT_FALSE(transfer.IsScanPending());
        c->PostPathChange(root + "/a", false);
        EXPECT_TRUE(transfer.IsScanPending());
    }
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        c->GetFolderScanner()->Tick();
        return !c->events.empty();
    }));
    CoreLockGuard lock;
    EXPECT_FALSE(transfer.IsScanPending());
    transfer.controller.reset();
    c->Shutdown();
}

TEST_F(FcWatchTest, LostEventsOnTheRootScanItOrForceTheNextPeriodicScan) {
    struct Case {
        const char* name;
        bool subtree;
        bool forceRescan;
        const char* scan;  // the root scan queued, "" for none
        const char* reason;
        const char* line;
    };
    const Case cases[] = {
        {"own-subtree", false, false, " front", "", "will scan root folder, events lost"},
        {"system-subtree-forced", true, true, "", "lost fs events", "will force next periodic scan, events lost"},
        {"system-subtree", true, false, "", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Inside the fixture's folder: the controller stays with the fixture
        // until the core stops, and its disk work may still write there.
        const std::string root = dir_ / k.name;
        ASSERT_TRUE(std::filesystem::create_directory(root));
        std::shared_ptr<WatchController> c = Start(root);
        CoreLockGuard lock;
        c->recordEvents = false;
        c->GetSettings()->Set<bool>(tsid::file_system_notifications_use_system_watch_subtree, k.subtree);
        c->GetSettings()->Set<bool>(tsid::force_full_rescan_on_lost_file_events, k.forceRescan);
        errors_->codes.clear();
        TakeNewLogTexts();
        EXPECT_EQ(c->OnPathEvent(root, true, true, true), 0);
        EXPECT_EQ(c->scans, k.scan[0] == '\0' ? std::vector<std::string>{}
                                              : std::vector<std::string>{root + k.scan});
        EXPECT_EQ(c->Scans().GetPendingReason(), k.reason);
        EXPECT_EQ(errors_->codes, std::vector<SYNC_ERROR>{SE_FS_NOTIFICATIONS_LOST});
        bool logged = false;
        for (const std::string& line : TakeNewLogTexts()) logged |= line.find("events lost") != std::string::npos &&
                                                                    line.find(k.line) != std::string::npos;
        EXPECT_EQ(logged, k.line[0] != '\0');
        // Without lost events the root itself is never processed.
        EXPECT_EQ(c->OnPathEvent(root, true, false, true), 0);
        EXPECT_EQ(c->scans.size(), k.scan[0] == '\0' ? 0u : 1u);
        // Lost to the watcher's own restart: handled alike, nothing for the user.
        errors_->codes.clear();
        EXPECT_EQ(c->OnPathEvent(root, true, true, false), 0);
        EXPECT_EQ(c->scans.size(), k.scan[0] == '\0' ? 0u : 2u);
        EXPECT_TRUE(errors_->codes.empty());
        c->Shutdown();
    }
}

// A blocked folder takes no event, so the change it tells of must be found
// by a scan: one periodic scan is owed (the tick starts it once the folder
// works again), told once for a burst of events. A folder that works owes
// none for its events.
TEST_F(FcWatchTest, EventsDroppedWhileTheFolderIsBlockedOweAPeriodicScan) {
    const std::string root = dir_ / "blocked";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    std::shared_ptr<WatchController> c = Start(root);
    CoreLockGuard lock;
    c->recordEvents = false;
    c->Scans().SetPendingReason(std::string());
    c->Scans().SetLastEnds(CoreNow.load(), CoreNow.load());
    ASSERT_NE(c->GetNextPeriodicScanTime(), 0) << "no scan owed to begin with";
    c->OnPathEvent(root + "/a", true, false, true);
    EXPECT_EQ(c->Scans().GetPendingReason(), "");

    errors_->accessError = SE_FS_NOT_MOUNTED_FOLDER;
    TakeNewLogTexts();
    for (const char* name : {"/b", "/c", "/b"}) EXPECT_EQ(c->OnPathEvent(root + name, true, false, true), 0) << name;
    EXPECT_EQ(c->Scans().GetPendingReason(), "fs events while blocked");
    EXPECT_EQ(c->GetNextPeriodicScanTime(), 0);
    int told = 0;
    for (const std::string& line : TakeNewLogTexts()) told += line.find("while the folder is blocked") != std::string::npos;
    EXPECT_EQ(told, 1);
    errors_->accessError = 0;
    c->Shutdown();
}

// A block that begins and ends between two ticks (a check of the mutex file
// refused on a full volume, the next one passing within the second) owes its
// scan too: the tick that finds the folder working starts it though no tick
// saw the block. Else the change the dropped events told of waited for the
// next periodic scan, minutes away.
TEST_F(FcWatchTest, AScanOwedByABlockNoTickSawStartsAtTheNextTick) {
    const std::string root = dir_ / "briefly-blocked";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    std::shared_ptr<WatchController> c = Start(root);
    {
        CoreLockGuard lock;
        c->Watch().OnStarted();
        c->recordEvents = false;
        c->Scans().SetPendingReason(std::string());
        c->Scans().SetLastEnds(CoreNow.load(), CoreNow.load());
        c->OnStateSyncTick();
        errors_->accessError = SE_FS_NOT_MOUNTED_FOLDER;
        EXPECT_EQ(c->OnPathEvent(root + "/removed", true, false, true), 0);
        ASSERT_EQ(c->Scans().GetPendingReason(), "fs events while blocked");
        errors_->accessError = 0;
        c->scans.clear();
        c->OnStateSyncTick();
    }
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return !c->scans.empty();
    })) << "the owed scan did not start";
    CoreLockGuard lock;
    EXPECT_EQ(c->Scans().GetPendingReason(), "");
    c->Shutdown();
}

// A removal whose event a block dropped is found by a later check, seconds
// on: the removal keeps the second the watcher saw it (a peer's change made
// meanwhile is newer and must win). A path found again after the block has
// that note spent: its later removal is seen when it is checked.
TEST_F(FcWatchTest, ARemovalWhoseEventABlockDroppedKeepsTheSecondItWasSeen) {
    struct Row {
        const char* name;
        bool foundAgainBeforeRemoval;
    };
    const Row rows[] = {
        {"removed-while-blocked", false},
        {"made-again-after-the-block", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string root = dir_ / row.name;
        ASSERT_TRUE(std::filesystem::create_directory(root));
        const std::string file = root + "/f.bin";
        ASSERT_TRUE(testsupport::WriteFile(file, "first"));
        std::shared_ptr<WatchController> c = Start(root);
        const auto entryState = [&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = c->FindEntryByName("f.bin");
            return e == nullptr ? 0 : e->IsCreated(false) ? 1 : 2;
        };
        {
            CoreLockGuard lock;
            c->recordEvents = false;
            c->OnPathEvent(file, true, false, true);
        }
        ASSERT_TRUE(WaitTicking([&] { return entryState() == 1; }));

        int64_t seen = 0;
        {
            CoreLockGuard lock;
            errors_->accessError = SE_FS_NOT_MOUNTED_FOLDER;
            ASSERT_TRUE(std::filesystem::remove(file));
            seen = CoreWallNow.load();
            EXPECT_EQ(c->OnPathEvent(file, true, false, true), 0);
        }
        ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() >= seen + 2; }));
        {
            CoreLockGuard lock;
            errors_->accessError = 0;
        }
        if (row.foundAgainBeforeRemoval) {
            ASSERT_TRUE(testsupport::WriteFile(file, "second, longer"));
            {
                CoreLockGuard lock;
                c->OnPathEvent(file, false, false, true);
            }
            ASSERT_TRUE(WaitTicking([&] {
                CoreLockGuard lock;
                const SyncFileEntry* e = c->FindEntryByName("f.bin");
                return e != nullptr && e->IsCreated(false) && e->GetSize() == 14;
            }));
            ASSERT_TRUE(std::filesystem::remove(file));
        }
        const int64_t checked = CoreWallNow.load();
        {
            CoreLockGuard lock;
            // Not the watcher's: a later check, as a failed download's is.
            c->OnPathEvent(file, false, false, true);
        }
        ASSERT_TRUE(WaitTicking([&] { return entryState() == 2; }));
        CoreLockGuard lock;
        const int64_t time = c->FindEntryByName("f.bin")->GetTime();
        if (row.foundAgainBeforeRemoval) EXPECT_GE(time, checked);
        else EXPECT_EQ(time, seen);
        c->Shutdown();
    }
}

// What a block held back runs on the first tick that finds the folder
// working again, once per block: the scan owed for dropped events (also with
// periodic scans off, where no schedule would start it) and the retry of
// failed disk steps (not at its interval, minutes away). Ticks that find the
// folder still blocked start neither. A periodic scan that runs at the
// unblock began before the dropped events: the owed scan follows its end.
TEST_F(FcWatchTest, TheFirstTickThatFindsTheFolderWorkingRunsWhatTheBlockHeldBack) {
    struct Row {
        const char* name;
        bool scanRunsAtUnblock;
    };
    const Row rows[] = {
        {"no-scan-running", false},
        {"scan-running", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string root = dir_ / row.name;
        ASSERT_TRUE(std::filesystem::create_directory(root));
        std::shared_ptr<WatchController> c = Start(root);
        const auto scansOfRoot = [&] {
            CoreLockGuard lock;
            return std::count(c->scans.begin(), c->scans.end(), root + " tracked");
        };
        const auto fixRuns = [](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("\"FixFSErrors\" invoked: immediately, reason:folder works again") != std::string::npos;
            });
        };
        {
            CoreLockGuard lock;
            // The notifier watches the root: a scan need not wait for it.
            c->Watch().OnStarted();
            c->GetSettings()->Set<int>(tsid::folder_rescan_interval, 0);
            ASSERT_FALSE(c->IsPeriodicScanAllowed());
            c->recordEvents = false;
            c->scans.clear();
            // Held until the row lets it end.
            c->holdScans = row.scanRunsAtUnblock;
            if (row.scanRunsAtUnblock) c->StartPeriodicScanNoContext(false, "started before the block");
        }
        if (row.scanRunsAtUnblock) {
            ASSERT_TRUE(WaitTicking([&] { return scansOfRoot() == 1; }));
        }
        const long before = row.scanRunsAtUnblock ? 1 : 0;
        {
            CoreLockGuard lock;
            errors_->accessError = SE_FS_NOT_MOUNTED_FOLDER;
            c->OnStateSyncTick();
            EXPECT_EQ(c->OnPathEvent(root + "/b", true, false, true), 0);
            c->Errors().RunFixFSErrors();
            c->OnStateSyncTick();
        }
        // Still blocked: a few seconds pass, nothing starts.
        TakeNewLogTexts();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(WaitTicking([] { return true; }));
            CoreLockGuard lock;
            c->OnStateSyncTick();
        }
        EXPECT_EQ(scansOfRoot(), before);
        EXPECT_EQ(fixRuns(TakeNewLogTexts()), 0);

        std::vector<std::string> lines;
        {
            CoreLockGuard lock;
            errors_->accessError = 0;
            c->OnStateSyncTick();
        }
        const long afterUnblock = row.scanRunsAtUnblock ? before : before + 1;
        EXPECT_TRUE(WaitTicking([&] {
            for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
            return scansOfRoot() == afterUnblock && fixRuns(lines) == 1;
        })) << scansOfRoot() << " scans, " << fixRuns(lines) << " retries";
        if (row.scanRunsAtUnblock) {
            // The running scan ends: the owed one starts after it.
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitTicking([] { return true; }));
            EXPECT_EQ(scansOfRoot(), before) << "the owed scan waits for the running one";
            {
                CoreLockGuard lock;
                c->holdScans = false;
                c->heldScans.clear();
            }
            EXPECT_TRUE(WaitTicking([&] { return scansOfRoot() == before + 1; })) << scansOfRoot() << " scans";
        }
        // Once per block: later ticks of the working folder start no more.
        for (int i = 0; i < 3; ++i) {
            CoreLockGuard lock;
            c->OnStateSyncTick();
        }
        ASSERT_TRUE(WaitTicking([] { return true; }));
        for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
        EXPECT_EQ(scansOfRoot(), before + 1);
        EXPECT_EQ(fixRuns(lines), 1);
        CoreLockGuard lock;
        c->Shutdown();
    }
}

// A folder whose identity check fails is stopped and its watch with it: what
// its user does until a check passes again (a volume too full to write the
// identity file: a new file, a file rewritten and its mode changed) no event
// tells of, and the scan that the first tick finding the folder working
// starts finds it. A check that fails once more starts nothing: the scan
// waits for the folder to run.
TEST_F(FcWatchTest, AFolderStartedAgainAfterAFailedIdentityCheckScansWhatChangedWhileItWasStopped) {
    const std::string root = dir_ / "stopped";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    const std::string kept = root + "/kept.bin";
    ASSERT_TRUE(testsupport::WriteFile(kept, ""));
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    std::shared_ptr<WatchController> c = Start(root);
    const auto breakIdentity = [&] {
        for (const auto& item : std::filesystem::directory_iterator(root + "/.sync"))
            if (item.path().filename().string().rfind("ID.", 0) == 0) std::filesystem::remove(item.path());
    };
    // The check queued as the task runs it; true once it has run.
    const auto check = [&](bool startedAfter) {
        {
            CoreLockGuard lock;
            c->CheckMutexAction();
        }
        return WaitTicking([&] {
            CoreLockGuard lock;
            return c->IsStarted() == startedAfter;
        });
    };
    const auto entryPerm = [&](const char* name) -> int {
        CoreLockGuard lock;
        const SyncFileEntry* e = c->FindEntryByName(name);
        return e == nullptr || !e->IsCreated(false) ? -1 : static_cast<int>(e->GetPerm() & 0777);
    };
    {
        CoreLockGuard lock;
        c->Watch().OnStarted();
        c->recordEvents = false;
        c->runScans = true;
        c->OnPathEvent(kept, true, false, true);
    }
    ASSERT_TRUE(WaitTicking([&] { return entryPerm("kept.bin") == 0644; }));
    {
        CoreLockGuard lock;
        c->Scans().SetPendingReason(std::string());
        c->Scans().SetLastEnds(CoreNow.load(), CoreNow.load());
        ASSERT_NE(c->GetNextPeriodicScanTime(), 0) << "no scan owed to begin with";
        c->scans.clear();
    }

    breakIdentity();
    ASSERT_TRUE(check(false));
    ASSERT_TRUE(testsupport::WriteFile(root + "/new.bin", ""));
    ASSERT_TRUE(testsupport::WriteFile(kept, ""));
    ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
    ASSERT_TRUE(check(false)) << "failing again";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitTicking([] { return true; }));
        CoreLockGuard lock;
        c->OnStateSyncTick();
    }
    {
        CoreLockGuard lock;
        EXPECT_TRUE(c->scans.empty()) << "no scan while the folder is stopped";
        // The identity file can be written again.
        c->mutexFile.reset();
        breakIdentity();
        c->CreateMutexFile(1);
    }
    ASSERT_TRUE(check(true));
    {
        CoreLockGuard lock;
        c->Watch().OnStarted();
        c->OnStateSyncTick();
    }
    EXPECT_TRUE(WaitTicking([&] { return entryPerm("new.bin") >= 0 && entryPerm("kept.bin") == 0755; }))
        << "new.bin " << entryPerm("new.bin") << ", kept.bin " << std::oct << entryPerm("kept.bin");
    CoreLockGuard lock;
    c->Shutdown();
}

// A content check that finds a file rewritten in place (same size, same
// times) flags its entry and posts the path; a block drops that event. The
// scan owed for it, once the folder works again, indexes the file anew: the
// user's version is recorded and the flag cleared.
TEST_F(FcWatchTest, ARewriteFoundByAContentCheckWhileTheFolderIsBlockedIsIndexedByTheScanAfter) {
    const std::string root = dir_ / "recheck";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    const std::string file = root + "/f.bin";
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_TRUE(testsupport::WriteFile(file, std::string(64 * 1024, 'a')));
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    std::shared_ptr<WatchController> c = Start(root);
    const auto recorded = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = c->FindEntryByName("f.bin");
        return e == nullptr || !e->IsCreated(false) ? ByteVector() : e->GetHash();
    };
    {
        CoreLockGuard lock;
        c->GetSettings()->Set<bool>(tsid::lazy_indexing, false);
        c->Watch().OnStarted();
        c->recordEvents = false;
        c->runScans = true;
        c->OnPathEvent(file, true, false, true);
    }
    ASSERT_TRUE(WaitTicking([&] { return !recorded().empty(); }));
    const ByteVector first = recorded();
    ASSERT_TRUE(testsupport::WriteFile(file, std::string(64 * 1024, 'b')));
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    {
        CoreLockGuard lock;
        c->Scans().SetPendingReason(std::string());
        c->Scans().SetLastEnds(CoreNow.load(), CoreNow.load());
        errors_->accessError = SE_FS_NOT_MOUNTED_FOLDER;
        c->OnStateSyncTick();
        c->QueueJob(15, std::make_unique<CalcMetadataJob>(c.get(), c->FindEntryByName("f.bin")), QueueJobParams());
    }
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return c->FindEntryByName("f.bin")->HasFlag(SyncFileEntry::forceUpdate) && c->IsIdle();
    }));
    {
        CoreLockGuard lock;
        // The scanner hands the posted path on while the folder is blocked.
        EXPECT_EQ(c->OnPathEvent(file, false, false, true), 0);
        EXPECT_EQ(c->Scans().GetPendingReason(), "fs events while blocked");
    }
    {
        CoreLockGuard lock;
        errors_->accessError = 0;
        c->OnStateSyncTick();
    }
    EXPECT_TRUE(WaitTicking(
        [&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = c->FindEntryByName("f.bin");
            return !e->HasFlag(SyncFileEntry::forceUpdate) && !e->HasNoHash() && e->GetHash() != first;
        },
        std::chrono::seconds(20)))
        << "the rewrite was never indexed";
    CoreLockGuard lock;
    c->Shutdown();
}

// An own file without a hash (lazily indexed), its mtime within the previous
// run's last seconds, met unchanged by the restart's scan. Recorded by the
// run before, the hash it was sent with may have gone with the stop: its
// content is compared and the file indexed anew. Taken in by this run (a copy
// placed just before a kill and found anew after its rows went), its record
// lost nothing then: it stays the version it is. Forced anew, it would take
// the time of that moment, over the peer's version written after it.
TEST_F(FcWatchTest, AnOwnFileWithoutAHashIsForcedAnewByTheRestartsContentCheckOnlyWhenThePreviousRunRecordedIt) {
    struct Case {
        const char* what;
        bool previousRun;
    };
    for (const Case& k : {Case{"recorded this run", false}, Case{"recorded by the run before", true}}) {
        SCOPED_TRACE(k.what);
        const std::string root = dir_ / (k.previousRun ? "before" : "this");
        ASSERT_TRUE(std::filesystem::create_directory(root));
        const std::string file = root + "/f.bin";
        const int64_t mtime = ::time(nullptr) - 3600;
        const timespec old[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_TRUE(testsupport::WriteFile(file, std::string(64 * 1024, 'a')));
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        std::shared_ptr<WatchController> c = Start(root);
        const auto recorded = [&]() -> SyncFileEntry* {
            SyncFileEntry* e = c->FindEntryByName("f.bin");
            return e == nullptr || !e->IsCreated(false) ? nullptr : e;
        };
        {
            CoreLockGuard lock;
            c->Watch().OnStarted();
            c->recordEvents = false;
            c->runScans = true;
            c->OnPathEvent(file, true, false, true);
        }
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return recorded() != nullptr && c->IsIdle();
        }));
        {
            CoreLockGuard lock;
            SyncFileEntry* e = recorded();
            ASSERT_TRUE(e->HasNoHash());
            ASSERT_TRUE(e->CheckOwner(*c->GetShareContextShared()));
            // No later than the own records the folder's load read.
            if (k.previousRun) e->SetOwnerTimeRaw(static_cast<uint64_t>(c->EntryLoad().GetMaxOwnOTime()));
            c->Watch().SetPreviousRunEnd(mtime);
            c->ForceScan("", "test");
        }
        // The folder's per-second work: the content check runs there.
        int ticks = 0;
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            if (c->Scans().IsPeriodicRunning() || !c->IsIdle()) return false;
            c->OnStateSyncTick();
            return ++ticks > 5;
        }));
        CoreLockGuard lock;
        const SyncFileEntry* e = recorded();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::forceUpdate), k.previousRun);
        c->Shutdown();
    }
}

// A file recorded within its modification second is hashed again once that
// second is over and compared with its entry's hash. An entry without a hash
// (a new file here not hashed yet, a download its owner sent before hashing
// it) has nothing to compare with and is left alone, unless it is this
// device's own file recorded in the previous run's last seconds: the hash it
// was sent to peers with may not have been saved before the stop.
TEST(RacilyCleanRecheckTest, AnEntryWithoutAHashIsComparedOnlyWhenItsRecordMayBeLost) {
    struct Row {
        const char* what;
        bool hashed;
        bool ownedHere;
        bool previousRun;
        bool compared;
    };
    const Row rows[] = {
        {"hashed, noted while running", true, true, false, true},
        {"hashed download, from the previous run", true, false, true, true},
        {"own file without a hash, noted while running", false, true, false, false},
        {"own file without a hash, from the previous run", false, true, true, true},
        {"download without a hash, from the previous run", false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        strategy_test::StrategyFolder f;
        ASSERT_TRUE(testsupport::WriteFile(f.dir.path() + "/placed.bin", std::string(4096, 'p')));
        const int64_t now = ::time(nullptr);
        auto built = std::make_shared<SyncFileEntry>(*f.ctx, PathVectorT<std::string>("placed.bin", '/'),
                                                     row.hashed ? ByteVector(std::string(20, 'h')) : ByteVector(), 1,
                                                     4096, FT_FILE);
        built->SetMTime(now);
        built->SetSelected(true);
        built->SetExists(true, 0, *f.ctx);
        if (!row.ownedHere) built->SetOwnerIDRaw(7);
        SyncFileEntry* entry = f.fc->InsertEntry(*built);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->HasNoHash(), !row.hashed);
        ASSERT_EQ(entry->IsOwnerKnown(*f.ctx), row.ownedHere);
        if (row.previousRun) f.fc->Watch().NoteForContentCheck(entry, true);
        else f.fc->Watch().NoteIfRacilyClean(entry, now);

        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();
        const int64_t saved = CoreWallNow.load();
        CoreWallNow.store(now + 2);
        f.fc->Watch().RecheckRacilyCleanFiles();
        CoreWallNow.store(saved);
        EXPECT_EQ(lines.Contains("placed.bin\" was recorded within its mtime second, comparing its content"),
                  row.compared)
            << testing::PrintToString(lines.Lines());
        EXPECT_EQ(f.fc->JobQueue().InfoTree().Has(entry->GetPathVector(), JobInfoTree::kMetadata), row.compared);
    }
}

}  // namespace
