// The controller's folder scans: when the periodic scan is due and whether it
// is hot, forced and custom scans, the end of a scan (on the core thread) and
// its history record, the throttled folder-scan queue and the unused-files
// watermarks. The folder-scan jobs are captured, not run: a scan ends when
// the test drops the last context that holds its state.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/MessageThreadFixture.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanHistory.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "errors/SyncErrors.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/util/FileInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace fc_scans_test {

// Far enough from zero that a real tick can't be mistaken for the special answers 0 (due now) and
// -1 (no scan to plan), and that ticks before it stay positive.
constexpr int64_t kT = 100000;

// What the transfer hears of periodic scans; its size counters.
class ScansListener final : public FilesControllerListenerStub {
public:
    // Returns a reference to the member, so a test changes what the controller reads by assigning
    // a new size.
    const TransferSize& GetTransferSize() override { return size; }
    TransferSize size;

    // Plain copies on purpose. A stored pointer to the scan state would be one more holder, and
    // the scan would not end when the test drops its contexts.
    struct Heard {
        std::string reason;
        bool hot;
        bool initialPending;
    };
    std::vector<Heard> started;
    std::vector<Heard> finished;

    bool OnPeriodicScanStarted(const std::shared_ptr<SharedScanState>& scan, bool initialPending) override {
        started.push_back({scan->reason, scan->hot, initialPending});
        return true;
    }
    void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>& scan, bool initialPending) override {
        finished.push_back({scan->reason, scan->hot, initialPending});
    }
};

// Keeps the folder's errors; the predicate removal applies to them.
class ScansErrors final : public ErrorHandler {
public:
    std::vector<std::shared_ptr<TransferError>> errors;
    // An error of another class fails the cast and is dropped, so the list holds TransferError
    // objects alone.
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (auto e = std::dynamic_pointer_cast<TransferError>(error)) errors.push_back(e);
    }
    // The resets do nothing, so an error leaves the list through RemoveErrorsIf and no other way
    // in this class.
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate& predicate) override {
        std::erase_if(errors, [&](const std::shared_ptr<TransferError>& e) { return predicate(e.get()); });
    }
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
};

// A read-write strategy with a fixed disk size that records clean-up
// requests and hands back a chosen entry for a disk check.
class ScansStrategy final : public ReadWriteStrategy {
public:
    using ReadWriteStrategy::ReadWriteStrategy;
    // 0 stands for an unknown disk size, which switches the watermark check off until a test sets
    // a value.
    uint64_t totalDisk = 0;
    // The room left under the strategy's own limit.
    uint64_t room = ~uint64_t{0};
    // A request is noted but frees nothing, so the size counted by the controller stays as the
    // test set it.
    std::vector<uint64_t> cleanups;
    // Null plays a strategy that keeps no entry for the checked path.
    SyncFileEntry* updated = nullptr;
    uint64_t GetTotalDiskSpace() const override { return totalDisk; }
    // The comparison is strict, so a room of 0 refuses even a request for 0 bytes, while the
    // default accepts nearly everything.
    bool HasAvailableDiskSpace(uint64_t bytes) const override { return bytes < room; }
    void OnCacheSizeExceeded(uint64_t bytesToFree) override { cleanups.push_back(bytesToFree); }
    SyncFileEntry* OnFileUpdated(NewEntryJobContext& /*context*/) override { return updated; }
};

// Captures folder scans and jobs, runs its messages when asked.
class ScansController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    // The copied ScanContext shares the scan's state, so each captured element keeps its scan
    // alive. The entry is null when the scan was queued by path alone.
    struct FolderScan {
        std::string path;
        SyncFileEntry* entry;
        ScanContext scan;
        QueueJobParams params;
    };
    std::vector<FolderScan> folderScans;
    std::vector<std::string> jobs;
    std::vector<std::unique_ptr<BaseEntryJob>> messages;
    // Grows with each captured entry scan and doesn't shrink by itself. Tests lower it by hand to
    // play jobs that have finished.
    size_t queued[kQueueClasses] = {};

    // Splits by type: messages are kept so that RunMessages() can process them, other jobs leave
    // just their name. Such a job is destroyed on return, together with any scan context it held.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        if (dynamic_cast<BaseEntryMessage*>(job.get()) != nullptr) {
            messages.push_back(std::move(job));
            return;
        }
        jobs.emplace_back(job->GetName());
    }
    // The form without an entry doesn't touch the queue counters; the one with an entry does.
    void QueueScanFolder(const std::string& fullPath, const ScanContext& scan, const QueueJobParams& params) override {
        folderScans.push_back({fullPath, nullptr, scan, params});
    }
    void QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan,
                                 const QueueJobParams& params) override {
        folderScans.push_back({fullPath, entry, scan, params});
        // Counting at once is what makes throttling testable: each folder let through fills its
        // class by one, and the next decision sees that.
        ++queued[scan.FolderJobClass()];
    }
    size_t GetQueueCounter(int32_t queueIndex) const override { return queued[queueIndex]; }

    void RunMessages() {
        while (!messages.empty()) {
            // Processing a message may queue another one into the same vector. The batch is moved
            // out first so that the loop below doesn't walk a vector that grows, and the outer
            // loop goes on until nothing new arrives.
            std::vector<std::unique_ptr<BaseEntryJob>> batch = std::move(messages);
            // A moved-from vector is valid but its content is unspecified, so it is emptied
            // explicitly.
            messages.clear();
            for (auto& m : batch) static_cast<BaseEntryMessage*>(m.get())->Process(this);
        }
    }
    // Started over a tree whose root is the folder path.
    void Ready(const std::string& folderPath) {
        // Sets the state directly instead of going through Init, so that no disk or worker is
        // involved. The path is set before the trees are created.
        path = folderPath;
        CreateTrees();
        started = true;
    }
    SyncFileEntry* AddFolder(SyncFileEntry* parent, const std::string& name) {
        BaseAllocator& alloc = tree->GetAllocator();
        // Built in memory from the tree's own allocator, so the entry must not be deleted by hand.
        auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(parent->AddChild(entry)) << name;
        entry->SetTypeRaw(FT_DIRECTORY);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetFlag(SyncFileEntry::selected, true);
        // Without this flag the release of deferred folders would pass the entry over as gone from
        // the disk.
        entry->SetFlag(SyncFileEntry::exists, true);
        return entry;
    }
    // The state of the n-th captured folder scan.
    std::shared_ptr<SharedScanState> StateOf(size_t n) const { return folderScans.at(n).scan.state; }
    // Drops every captured context: the scans whose last holder they were end.
    void EndCapturedScans() { folderScans.clear(); }

    void SetStrategy(std::shared_ptr<FilesControllerStrategy> s) { strategy = std::move(s); }
    void SetErrorSource(std::weak_ptr<ErrorHandler> e) { errorSource = std::move(e); }
    void SetStopping() { stopping.store(true); }

    using SyncFilesController::currentSize;
    using SyncFilesController::tree;
    // These members are references into the controller's own scan bookkeeping, so a test that
    // changes them changes what the controller works with.
    std::list<FolderScans::DeferredFolderScans>& deferredScans = Scans().Deferred();
    std::list<SharedScanState>& scanHistory = Scans().History();
    std::set<std::string>& streamHashes = Scans().StreamHashes();
    void WriteScanHistory(BencodeWriter& writer) const { Scans().WriteHistory(writer); }
};

class FcScansTest : public ::testing::Test {
protected:
    FcScansTest() {
        // The task host is global. It is put aside for the test and put back in the destructor, so
        // that other tests find it unchanged.
        savedHost_ = GetTaskHost();
        SetTaskHost(nullptr);
        // Settings are registered on the root before the controller is made from the child, whose
        // values the tests then change.
        RegisterTransferSettings(*root_);
        // Two clocks are fixed. Ticks drive the schedule and the durations, wall time dates the
        // scan against the errors' last_updated.
        CoreNow = kT;
        CoreWallNow = 1700000000;
        fc_ = std::make_shared<ScansController>(settings_);
        fc_->SetListener(&listener_);
        fc_->Ready("/data/share");
        // Switches periodic scans on; without this no scan would be allowed and the next scan time
        // would be -1.
        fc_->UpdatePeriodicScanEnabled(true);
    }
    ~FcScansTest() override {
        // The controller is destroyed while the host is still null, and the saved host comes back
        // after that.
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    // A periodic request as the core makes it; its message runs at once.
    void RequestScan(bool user = false, const std::string& reason = std::string()) {
        // Starting queues a message and doesn't scan yet. RunMessages() processes it, and the
        // folder scan lands in folderScans, all while this thread counts as the core thread.
        RunAsCoreThread([&] {
            fc_->StartPeriodicScanNoContext(user, reason);
            fc_->RunMessages();
        });
    }
    // Ends every scan at tick `at`, on the core thread.
    void EndScansAt(int64_t at) {
        // The clock moves first, because the end time and the duration are taken from it when the
        // last context goes.
        CoreNow = at;
        RunAsCoreThread([&] {
            fc_->EndCapturedScans();
            fc_->RunMessages();
        });
    }

    // The first member, so it is taken before the others are built and released after they are
    // gone. Tests in this fixture therefore call the controller without locking.
    CoreLockGuard lock_;
    TaskHost* savedHost_ = nullptr;
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_ = TransferSettings::CreateChild(*root_);
    ScansListener listener_;
    std::shared_ptr<ScansController> fc_;
};

TEST_F(FcScansTest, AfterAFullScanTheNextIsHotWithinTheHourAndFullAfterADay) {
    // Fixes the meaning of 0: due at once.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), 0) << "no full scan yet";
    RequestScan();
    ASSERT_EQ(fc_->folderScans.size(), 1u);
    // A new controller has its restart pending, and that gives the reason when the request names
    // none.
    EXPECT_EQ(fc_->StateOf(0)->reason, "Agent restart");
    EXPECT_FALSE(fc_->StateOf(0)->hot);
    EXPECT_EQ(fc_->folderScans[0].path, "/data/share");
    EXPECT_EQ(fc_->folderScans[0].scan.recursive, 1);
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), -1) << "one runs";
    EXPECT_EQ(fc_->jobs, std::vector<std::string>{"ScanRootACLJob"}) << "the root's ACLs are scanned at the start";
    fc_->jobs.clear();
    EndScansAt(kT);
    ASSERT_EQ(listener_.finished.size(), 1u);
    EXPECT_EQ(fc_->jobs, std::vector<std::string>{"ScanTrashJob"}) << "a full scan is followed by the trash scan";
    // The earlier of two dates: a hot scan is due at kT + 3600, a full one at kT + 86400.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), kT + 3600);

    // Hot scans every hour, each ending at once, until the day is over.
    for (int64_t at = kT + 3600; at < kT + 86400; at += 3600) {
        SCOPED_TRACE(at - kT);
        CoreNow = at;
        // The loop runs from kT + 3600 to kT + 82800, which makes 23 hot scans. Each ends at its
        // start tick, so the next is due exactly one hour later.
        ASSERT_EQ(fc_->GetNextPeriodicScanTime(), at);
        // Planted before each scan to show that a hot scan leaves the set empty at its end.
        fc_->streamHashes.insert("hash");
        RequestScan();
        ASSERT_EQ(fc_->folderScans.size(), 1u);
        EXPECT_TRUE(fc_->StateOf(0)->hot);
        EXPECT_EQ(fc_->StateOf(0)->reason, "By schedule (hot)");
        EndScansAt(at);
        EXPECT_TRUE(fc_->streamHashes.empty()) << "a hot scan does not see every stream";
        // A hot scan must not move this value. If it did, the daily full scan would be put off for
        // ever.
        EXPECT_EQ(fc_->Scans().GetLastFullEnd(), kT);
    }
    // The last hot scan ended at kT + 82800, so both the hourly and the daily date now fall on kT
    // + 86400. The full scan wins, as the next check shows.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), kT + 86400);
    CoreNow = kT + 86400;
    RequestScan();
    EXPECT_FALSE(fc_->StateOf(0)->hot);
    EXPECT_EQ(fc_->StateOf(0)->reason, "By schedule");
    // Ends 5 ticks after its start, which gives the end kT + 86405 and the duration 5.
    EndScansAt(kT + 86400 + 5);
    EXPECT_EQ(fc_->Scans().GetLastFullEnd(), kT + 86405);
    EXPECT_EQ(fc_->scanHistory.front().duration, 5);
}

TEST_F(FcScansTest, AHotIntervalOfZeroMakesEveryScanFull) {
    // With a hot interval of 0 the hourly date drops out and the full interval alone counts.
    ASSERT_TRUE(settings_->Set<int>(tsid::folder_rescan_interval_hot, 0));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RequestScan();
        ASSERT_EQ(fc_->folderScans.size(), 1u);
        EXPECT_FALSE(fc_->StateOf(0)->hot);
        // The rounds end at kT, kT + 10 and kT + 20, and each next scan is due 86400 after that
        // end.
        EndScansAt(kT + round * 10);
        EXPECT_EQ(fc_->GetNextPeriodicScanTime(), kT + round * 10 + 86400);
    }
}

TEST_F(FcScansTest, TheReasonOfAScanFollowsItsPreference) {
    // The order of preference is the given reason, then the pending one, then a restart, then the
    // schedule. Row two has the pending reason beat the restart, row three the given one beat
    // both. A request by the user is full even though its reason reads "By schedule".
    struct Case {
        const char* given;
        const char* pending;
        bool restart;
        bool user;
        const char* reason;
        bool hot;
    };
    const Case cases[] = {
        {"", "", true, false, "Agent restart", false},
        {"", "IgnoreList change", true, false, "IgnoreList change", false},
        {"Initial scan", "IgnoreList change", true, false, "Initial scan", false},
        {"", "", false, false, "By schedule (hot)", true},
        {"", "", false, true, "By schedule", false},
        {"", "StreamsList change", false, false, "StreamsList change", false},
    };
    // One full scan first: afterwards a scan may be hot.
    RequestScan();
    EndScansAt(kT);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + "/" + c.pending);
        // Set by hand for each row, because an announced scan clears it at its end.
        fc_->Scans().SetRestartPending(c.restart);
        if (*c.pending != '\0') fc_->ForceNextPeriodicScan(c.pending);
        RequestScan(c.user, c.given);
        ASSERT_EQ(fc_->folderScans.size(), 1u);
        EXPECT_EQ(fc_->StateOf(0)->reason, c.reason);
        EXPECT_EQ(fc_->StateOf(0)->hot, c.hot);
        EXPECT_EQ(fc_->StateOf(0)->user, c.user);
        // The pending reason is used up even when a given one was preferred; it doesn't come back
        // for the next scan.
        EXPECT_TRUE(fc_->Scans().GetPendingReason().empty());
        // Ending each scan at the same tick keeps the last full end at kT, so the next row starts
        // from the same schedule.
        EndScansAt(kT);
    }
}

TEST_F(FcScansTest, NothingStartsBeforeTheControllerHasStartedOrInAClusterRoleWithoutScans) {
    // Ready() is not called, so this controller counts as not started. The requests must then
    // leave no message behind, not just no scan.
    auto idle = std::make_shared<ScansController>(settings_);
    idle->StartPeriodicScanNoContext(true, "x");
    idle->ForceScan("sub", "x");
    EXPECT_TRUE(idle->messages.empty());
    EXPECT_TRUE(idle->folderScans.empty());

    fc_->GetShareContextShared()->clusterRole = ClusterRole::kFollowerNoScans;
    EXPECT_FALSE(fc_->IsPeriodicScanAllowed());
    // Even a request by the user with its own reason gives way to the cluster role.
    RequestScan(true, "forced");
    EXPECT_TRUE(fc_->folderScans.empty());
}

TEST_F(FcScansTest, PeriodicScansAreAllowedByRoleSwitchAndSettings) {
    // The first and the last row are allowed. Each of the others takes away one condition: the
    // role, the switch, the interval or the setting.
    struct Case {
        uint8_t role;
        bool enabled;
        int interval;
        bool rescan;
        bool allowed;
    };
    const Case cases[] = {
        {0, true, 86400, true, true}, {6, true, 86400, true, false}, {0, false, 86400, true, false},
        {0, true, 0, true, false},    {0, true, 86400, false, false}, {5, true, 60, true, true},
    };
    for (const Case& c : cases) {
        fc_->GetShareContextShared()->clusterRole = c.role;
        fc_->Scans().SetPeriodicEnabled(c.enabled);
        ASSERT_TRUE(settings_->Set<int>(tsid::folder_rescan_interval, c.interval));
        ASSERT_TRUE(settings_->Set<bool>(tsid::transfer_job_rescan_enabled, c.rescan));
        EXPECT_EQ(fc_->IsPeriodicScanAllowed(), c.allowed) << int(c.role) << c.enabled << c.interval << c.rescan;
        // No scan runs in this test, so -1 can't mean a running scan here and must come from the
        // refusal.
        EXPECT_EQ(fc_->GetNextPeriodicScanTime() == -1, !c.allowed);
    }
    // Puts all four conditions back first, so that the refusal below is due to
    // DisablePeriodicScan() alone.
    fc_->GetShareContextShared()->clusterRole = ClusterRole::kNone;
    ASSERT_TRUE(settings_->Set<int>(tsid::folder_rescan_interval, 86400));
    ASSERT_TRUE(settings_->Set<bool>(tsid::transfer_job_rescan_enabled, true));
    fc_->Scans().SetPeriodicEnabled(true);
    fc_->DisablePeriodicScan();
    EXPECT_FALSE(fc_->IsPeriodicScanAllowed());
    // Disabling also drops the pending initial scan and restart, so neither can bring a scan about
    // later.
    EXPECT_FALSE(fc_->Scans().IsInitialPending());
    EXPECT_FALSE(fc_->Scans().IsRestartPending());
}

TEST_F(FcScansTest, AForcedWholeFolderScanAbortsTheRunningOneWhichEndsUnannounced) {
    RequestScan();
    // Held raw: the captured context alone keeps the scan alive.
    SharedScanState* running = fc_->StateOf(0).get();
    // An empty path means the whole folder, which is handled as a periodic scan and so has to push
    // the running one aside.
    fc_->ForceScan("", "user asked");
    fc_->RunMessages();
    // Aborting marks the old scan but can't end it while its context is captured, so both are
    // listed: the old one at 0, the new one at 1.
    ASSERT_EQ(fc_->folderScans.size(), 2u);
    EXPECT_EQ(running->GetStatus(), SharedScanState::kAborted);
    EXPECT_EQ(running->abort_reason, "Aborted manually: user asked");
    EXPECT_EQ(fc_->StateOf(1)->reason, "user asked");
    EXPECT_TRUE(fc_->StateOf(1)->user);
    EXPECT_EQ(fc_->folderScans[1].scan.forced, 1);
    EXPECT_TRUE(fc_->Scans().GetPendingReason().empty());
    // Emptied so that the later check sees just the jobs that the end of the aborted scan queued.
    fc_->jobs.clear();

    // The aborted scan ends first (on the core thread): into the history,
    // not announced.
    RunAsCoreThread([&] {
        // Removes the last holder of the aborted state, which ends that scan. The raw pointer
        // taken above must not be used from here on.
        fc_->folderScans.erase(fc_->folderScans.begin());
        fc_->RunMessages();
    });
    EXPECT_TRUE(listener_.finished.empty());
    EXPECT_TRUE(fc_->jobs.empty()) << "no trash scan after an aborted scan";
    ASSERT_EQ(fc_->scanHistory.size(), 1u);
    EXPECT_EQ(fc_->scanHistory.front().GetStatus(), SharedScanState::kAborted);
    // The end of the aborted scan must not clear the record of the forced one that replaced it.
    EXPECT_TRUE(fc_->IsPeriodicScanRunning());
    EXPECT_TRUE(fc_->Scans().IsRestartPending()) << "only an announced scan clears it";
    EndScansAt(kT + 1);
    EXPECT_EQ(listener_.finished.size(), 1u);
    EXPECT_FALSE(fc_->Scans().IsRestartPending());
}

TEST_F(FcScansTest, ARequestDroppedWhileAScanRunsKeepsItsOwnReasonForTheNextScan) {
    // This scan stays captured through all the cases, so each request below meets a running scan.
    RequestScan(false, "Initial scan");
    ASSERT_EQ(fc_->folderScans.size(), 1u);
    // What is kept is the pending reason, or else the given one, unless the running scan already
    // has that reason.
    struct Case {
        const char* pending;
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        {"IgnoreList change", "", "IgnoreList change"},
        {"", "Job path change", "Job path change"},
        // The running scan already serves that reason.
        {"", "Initial scan", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pending) + "/" + c.given);
        // Called even with an empty reason, which wipes what the previous case left pending.
        fc_->ForceNextPeriodicScan(c.pending);
        RequestScan(false, c.given);
        // Still the one scan from the start, so the request brought no second one.
        EXPECT_EQ(fc_->folderScans.size(), 1u) << "dropped";
        EXPECT_EQ(fc_->Scans().GetPendingReason(), c.kept);
    }
    fc_->ForceNextPeriodicScan("IgnoreList change");
    RequestScan();
    EndScansAt(kT + 10);
    // A scan has just ended at kT + 10, so without a pending reason the answer would lie in the
    // future.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), 0) << "the kept reason is due at once";
    RequestScan();
    ASSERT_EQ(fc_->folderScans.size(), 1u);
    EXPECT_EQ(fc_->StateOf(0)->reason, "IgnoreList change");
}

TEST_F(FcScansTest, PathAndCustomScansLeaveTheLastFullScanEndAlone) {
    RequestScan();
    EndScansAt(kT);
    // The folder has to be in the tree, because the path is resolved to its entry and the captured
    // scan must carry that entry.
    SyncFileEntry* sub = fc_->AddFolder(&fc_->tree->Root(), "sub");

    CoreNow = kT + 50;
    fc_->ForceScan("sub", "check sub");
    ASSERT_EQ(fc_->folderScans.size(), 1u);
    // A reference into the vector, valid until the captured scans change; the checks that use it
    // come before EndScansAt().
    const ScanContext& pathScan = fc_->folderScans[0].scan;
    EXPECT_EQ(fc_->folderScans[0].entry, sub);
    EXPECT_EQ(fc_->folderScans[0].path, "/data/share/sub");
    EXPECT_EQ(pathScan.forced, 1);
    EXPECT_EQ(pathScan.FolderJobClass(), 4u);
    EXPECT_FALSE(pathScan.state->periodic);
    EXPECT_TRUE(pathScan.state->user);
    // A scan of one path doesn't count as the periodic one, though it was started by force and by
    // the user.
    EXPECT_FALSE(fc_->IsPeriodicScanRunning());
    EndScansAt(kT + 60);
    // Two ends are kept apart. A path scan covers one part of the folder, so it moves the last
    // scan end to kT + 60 but leaves the full end at kT.
    EXPECT_EQ(fc_->Scans().GetLastFullEnd(), kT);
    EXPECT_EQ(fc_->GetLastScanEnd(), kT + 60);

    int previousRuns = 0;
    ScanContext custom;
    custom.state = std::make_shared<SharedScanState>();
    custom.state->root = "/data/share";
    // A callback set by the caller must still run when the controller starts the scan. It sees the
    // status as running, so it is called before the scan is marked finished.
    custom.state->on_finished = [&](SharedScanState* s) {
        ++previousRuns;
        EXPECT_EQ(s->GetStatus(), SharedScanState::kRunning);
    };
    CoreNow = kT + 70;
    fc_->StartCustomScan(custom);
    // StartCustomScan changes the caller's context in place, so the forced mark can be read here.
    EXPECT_EQ(custom.forced, 1);
    EXPECT_EQ(fc_->jobs.back(), "BaseScanJob");
    RunAsCoreThread([&] {
        // The capturing QueueJob has already destroyed the scan job, so this context is the last
        // holder and replacing it ends the scan.
        custom = ScanContext();
        fc_->RunMessages();
    });
    EXPECT_EQ(previousRuns, 1);
    EXPECT_EQ(fc_->Scans().GetLastFullEnd(), kT);
    // The periodic, the path and the custom scan each leave a record, with the newest at the
    // front.
    ASSERT_EQ(fc_->scanHistory.size(), 3u);
    EXPECT_EQ(fc_->scanHistory.front().GetStatus(), SharedScanState::kFinished);
    EXPECT_EQ(listener_.finished.size(), 1u) << "only the periodic scan is announced";
}

TEST_F(FcScansTest, TheEndOfAPeriodicScanDropsOnlyOlderLostNotificationErrors) {
    auto errors = std::make_shared<ScansErrors>();
    fc_->SetErrorSource(errors);
    // Makes an error in the scope of lost notifications with a chosen code and wall time.
    auto lost = [](SYNC_ERROR code, int64_t at) {
        auto e = std::make_shared<TransferError>(kErrorScopeFsNotifications, code, "");
        e->last_updated = at;
        return e;
    };
    // The scan starts at wall time 1700000000. The first error is one second older and goes. The
    // second is one second newer, so the scan may have missed what it reports, and it stays. The
    // third is far older but has another code and stays too.
    errors->errors = {lost(SE_FS_NOTIFICATIONS_LOST, 1699999999), lost(SE_FS_NOTIFICATIONS_LOST, 1700000001),
                      lost(SE_INVALID_PARAMETER_VALUE, 1)};
    RequestScan();
    EndScansAt(kT);
    ASSERT_EQ(errors->errors.size(), 2u);
    EXPECT_EQ(errors->errors[0]->last_updated, 1700000001);
    EXPECT_EQ(errors->errors[1]->error, SE_INVALID_PARAMETER_VALUE);
}

TEST_F(FcScansTest, TheHistoryLimitKeepsTheNewestRecords) {
    struct Case {
        int limit;
        size_t kept;
    };
    // Four scans run against each limit: 0 keeps none, 1 and 2 keep that many of the newest, and a
    // negative limit keeps all four.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{-1, 4}}) {
        SCOPED_TRACE(c.limit);
        // Starts each limit from an empty history, so the count comes from this round alone.
        fc_->scanHistory.clear();
        ASSERT_TRUE(settings_->Set<int>(tsid::transfer_job_rescan_history_limit, c.limit));
        for (int i = 0; i < 4; ++i) {
            RequestScan(true, "scan " + std::to_string(i));
            EndScansAt(kT + i);
        }
        ASSERT_EQ(fc_->scanHistory.size(), c.kept);
        if (c.kept != 0) {
            // The scans are numbered 0 to 3 in order, so a limit that dropped the newest record
            // would show here.
            EXPECT_EQ(fc_->scanHistory.front().reason, "scan 3");
        }
    }
}

TEST_F(FcScansTest, LiveScansReadBackRunningWaitingOrAbortedAfterTheHistory) {
    RequestScan();
    EndScansAt(kT);
    CoreNow = kT + 100;
    // A request by the user makes this a full scan; the clock then moves on 30 ticks while it
    // runs.
    RequestScan(true, "periodic");
    CoreNow = kT + 130;
    // The result is a snapshot by value, so it has to be fetched again after each change below.
    std::vector<SharedScanState> history = fc_->GetScanHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].GetStatus(), SharedScanState::kFinished);
    EXPECT_EQ(history[1].reason, "periodic");
    EXPECT_EQ(history[1].GetStatus(), SharedScanState::kRunning) << "class 1, and nothing above it runs";

    // A scan of class 4 beside it makes the periodic one wait.
    ScanContext custom;
    custom.priority = 4;
    // The priority is given together with its has_priority mark, so that the scan counts in class
    // 4 and not in one worked out from its kind.
    custom.has_priority = 1;
    custom.state = std::make_shared<SharedScanState>();
    fc_->StartCustomScan(custom);
    history = fc_->GetScanHistory();
    ASSERT_EQ(history.back().priority, 4u);
    EXPECT_EQ(history.back().GetStatus(), SharedScanState::kRunning);
    // Waiting is worked out when the history is read: a live scan of a higher class is running, so
    // the lower one shows as waiting.
    EXPECT_EQ(history[1].GetStatus(), SharedScanState::kWaiting);
    // Started at kT + 100 and read at kT + 130. A live scan's duration runs up to the present,
    // waiting or not.
    EXPECT_EQ(history[1].duration, 30);

    // Neither scan has ended, yet a stopping controller reports its live scans as aborted, since
    // they won't be finished.
    fc_->SetStopping();
    history = fc_->GetScanHistory();
    EXPECT_EQ(history[1].GetStatus(), SharedScanState::kAborted);
    EXPECT_EQ(history.back().GetStatus(), SharedScanState::kAborted);
    custom = ScanContext();
}

TEST_F(FcScansTest, TheScanRecordKeepsCountersOnlyForScansThatRan) {
    SharedScanState state;
    state.root = "/data/share/sub";
    state.reason = "r";
    state.start_time = 1700000000;
    // The start tick lies 40 before the present, and the stored duration is 7, so the record shows
    // which of the two was used.
    state.start_tick = kT - 40;
    state.duration = 7;
    state.files = 3;
    state.size = 60;
    state.ignored_size = 9;
    struct Case {
        int32_t status;
        bool counters;
        int64_t duration;
    };
    // Statuses 1 and 4 are live, so their duration is the time since the start, 40. Status 2 has
    // ended and keeps its stored 7. Statuses 0 and 3 get no counters at all, and the default 0 is
    // read.
    for (const Case& c : {Case{0, false, 0}, Case{1, true, 40}, Case{2, true, 7}, Case{3, false, 0},
                          Case{4, true, 40}}) {
        SCOPED_TRACE(c.status);
        state.SetStatus(c.status);
        BencodedDict record;
        // The base path turns the root into "sub" in the record; reading with the same base makes
        // it absolute again.
        WriteScanRecord(state, record, "/data/share");
        EXPECT_EQ(record.GetString("root"), "sub");
        EXPECT_EQ(record.Get("duration") != nullptr, c.counters);
        EXPECT_EQ(record.Get("files") != nullptr, c.counters);
        EXPECT_EQ(record.Get("size_indexed") != nullptr, c.counters);
        EXPECT_EQ(record.GetInt64("duration", 0), c.duration);
        const SharedScanState back = ReadScanRecord(record, "/data/share");
        EXPECT_EQ(back.root, "/data/share/sub");
        EXPECT_EQ(back.files.Get(), c.counters ? 3 : 0);
        EXPECT_EQ(back.ignored_size.Get(), c.counters ? 9 : 0);
        EXPECT_EQ(back.id, state.id);
        // A scan stored as running can't be running any more once it is read back, so it turns
        // into an aborted one with a reason of its own.
        if (c.status == SharedScanState::kRunning) {
            EXPECT_EQ(back.GetStatus(), SharedScanState::kAborted);
            EXPECT_EQ(back.abort_reason, "shutdown");
        } else {
            EXPECT_EQ(back.GetStatus(), c.status);
        }
    }
}

TEST_F(FcScansTest, TheRecordRootIsRelativeOnlyUnderItsBase) {
    struct Case {
        const char* root;
        const char* base;
        const char* written;
        const char* readBack;
    };
    // The base itself is written as an empty root. "/data/share2/x" begins with the same letters
    // as the base but lies outside it, so the match must stop at a path separator, and the root
    // stays absolute.
    const Case cases[] = {
        {"/data/share", "/data/share", "", "/data/share"},
        {"/data/share/a/b", "/data/share", "a/b", "/data/share/a/b"},
        {"/data/share2/x", "/data/share", "/data/share2/x", "/data/share2/x"},
        {"/data/share/a", "", "/data/share/a", "/data/share/a"},
        {"/elsewhere", "/data/share", "/elsewhere", "/elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        SharedScanState state;
        state.root = c.root;
        BencodedDict record;
        WriteScanRecord(state, record, c.base);
        EXPECT_EQ(record.GetString("root"), c.written);
        // Read with a fixed base, whatever base was used for writing. An empty root gives the
        // base, a relative one is joined to it, and an absolute one is left alone.
        EXPECT_EQ(ReadScanRecord(record, "/data/share").root, c.readBack);
    }
    BencodedDict windows;
    windows.InsertString("root", "a");
    // The separator follows the base: a path with backslashes is joined with a backslash.
    EXPECT_EQ(ReadScanRecord(windows, "\\\\srv\\share").root, "\\\\srv\\share\\a");
    BencodedDict flags;
    // A flag may be stored as an integer or as a boolean. One that is absent, like periodic here,
    // reads as false.
    flags.InsertInt("user", 1);
    flags.InsertBool("hot", true);
    const SharedScanState read = ReadScanRecord(flags, "/data/share");
    EXPECT_TRUE(read.user);
    EXPECT_FALSE(read.periodic);
}

TEST_F(FcScansTest, TheStoredHistoryComesBackSortedByEndWithRunningScansAborted) {
    for (int i = 0; i < 3; ++i) {
        RequestScan(true, "scan " + std::to_string(i));
        EndScansAt(kT + i);
    }
    // Left running, so the stored list gets a fourth record whose status has to change on loading.
    RequestScan(true, "running");
    BencodeWriter writer;
    // WriteHistory writes a key with its value but no dictionary around it, so the bencode marks
    // "d" and "e" are added by hand to make the bytes parse.
    writer.WriteRaw("d");
    fc_->WriteScanHistory(writer);
    writer.WriteRaw("e");
    const BencodedDict stored(writer.Bytes());
    const BencEntity* value = stored.Get("scan_history");
    ASSERT_TRUE(value != nullptr && value->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(value);
    ASSERT_EQ(list->GetCount(), 4u);
    EXPECT_EQ(list->GetDict(0)->GetString("root"), "/data/share") << "absolute in the stored form";

    // Equal ends keep their stored order; later ends come first.
    BencodedDict edited;
    BencodedList& records = edited.InsertList("scan_history");
    // Pairs of start and duration. The ends are 105, 110, 110 and 50, so the second and third tie.
    const int64_t ends[][2] = {{100, 5}, {90, 20}, {100, 10}, {50, 0}};
    for (const auto& end : ends) {
        BencodedDict& r = records.AppendDict();
        r.InsertInt("status", 2);
        r.InsertInt64("start_time", end[0]);
        r.InsertInt64("duration", end[1]);
        // Names each record by start * 100 + duration, so {90, 20} becomes "9020" and the order
        // can be read off the reasons.
        r.InsertString("reason", std::to_string(end[0] * 100 + end[1]).c_str());
    }
    // An item that isn't a dictionary is skipped, and the four records around it still load.
    records.AppendInt(7);
    auto loaded = std::make_shared<ScansController>(settings_);
    loaded->Ready("/data/share");
    loaded->LoadScanHistory(edited);
    std::vector<std::string> order;
    for (const SharedScanState& s : loaded->scanHistory) order.push_back(s.reason);
    // The two ends at 110 keep their stored order, 9020 before 10010, followed by 105 and then 50.
    EXPECT_EQ(order, (std::vector<std::string>{"9020", "10010", "10005", "5000"}));

    auto restored = std::make_shared<ScansController>(settings_);
    restored->Ready("/data/share");
    restored->LoadScanHistory(stored);
    ASSERT_EQ(restored->scanHistory.size(), 4u);
    size_t aborted = 0;
    for (const SharedScanState& s : restored->scanHistory) {
        // The other records ended normally; just the one left running is of interest here.
        if (s.reason != "running") continue;
        ++aborted;
        EXPECT_EQ(s.GetStatus(), SharedScanState::kAborted);
        EXPECT_EQ(s.abort_reason, "shutdown");
    }
    EXPECT_EQ(aborted, 1u);

    BencodedDict notAList;
    notAList.InsertInt("scan_history", 3);
    // A value that isn't a list is ignored and must not wipe the history already loaded.
    restored->LoadScanHistory(notAList);
    EXPECT_EQ(restored->scanHistory.size(), 4u);
}

TEST_F(FcScansTest, TheLocalApiAnswersWithRelativeRootsOrAnError) {
    RequestScan();
    EndScansAt(kT);
    // No controller gives an error code and no list at all, so a reader can't mistake it for an
    // empty history.
    const BencodedDict missing = AnswerFolderScansRequest(nullptr);
    EXPECT_EQ(missing.GetInt64("error", 0), SE_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(missing.Get("scans"), nullptr);
    const BencodedDict answer = AnswerFolderScansRequest(fc_.get());
    EXPECT_EQ(answer.GetInt64("error", -1), 0);
    const BencEntity* value = answer.Get("scans");
    ASSERT_TRUE(value != nullptr && value->GetType() == BENC_LIST);
    const auto* scans = static_cast<const BencodedList*>(value);
    ASSERT_EQ(scans->GetCount(), 1u);
    // The root of the whole folder is empty in this answer, whereas the stored history keeps it
    // absolute.
    EXPECT_EQ(scans->GetDict(0)->GetString("root"), "");
    EXPECT_EQ(scans->GetDict(0)->GetInt("status"), SharedScanState::kFinished);

    EXPECT_FALSE(AnswerLazyIndexingRequest(nullptr, false));
    // Makes sure the setting starts out true, so that the change to false below means something.
    ASSERT_TRUE(settings_->Get<bool>(tsid::lazy_indexing));
    EXPECT_TRUE(AnswerLazyIndexingRequest(fc_.get(), false));
    EXPECT_FALSE(settings_->Get<bool>(tsid::lazy_indexing));
    // The third argument locks the value, and the attempt to turn it on must then leave it at
    // false.
    ASSERT_TRUE(settings_->Set<bool>(tsid::lazy_indexing, false, true));
    TakeNewLogTexts();
    fc_->SetLazyIndexing(true);
    EXPECT_FALSE(settings_->Get<bool>(tsid::lazy_indexing)) << "read-only";
}

TEST_F(FcScansTest, ThrottledFolderScansWaitWhileTheClassIsFullAndLeaveAsJobsFinish) {
    RequestScan();
    // A copy of the context, taken before the captured ones are dropped. It keeps the scan alive,
    // so the test can go on queueing for it.
    ScanContext scan = fc_->folderScans[0].scan;
    fc_->folderScans.clear();
    std::vector<SyncFileEntry*> folders;
    for (int i = 0; i < 5; ++i) folders.push_back(fc_->AddFolder(&fc_->tree->Root(), "f" + std::to_string(i)));

    // One below the limit of 10000, so exactly one more folder may go.
    fc_->queued[1] = 9999;
    fc_->QueueFolderScanThrottled(folders[0], "/data/share/f0", scan);
    ASSERT_EQ(fc_->folderScans.size(), 1u) << "at most 9999 queued: at once";
    fc_->folderScans.clear();
    ASSERT_EQ(fc_->queued[1], 10000u);
    // The class is now full, so these four wait and carry the pending flag.
    for (int i = 1; i < 5; ++i) fc_->QueueFolderScanThrottled(folders[i], "/data/share/f" + std::to_string(i), scan);
    EXPECT_TRUE(fc_->folderScans.empty());
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(folders[i]->HasFlag(SyncFileEntry::pendingFolderScan));

    // Full while the scan has live folder jobs: nothing moves.
    scan.state->live_folder_jobs = 1;
    fc_->Scans().CheckDeferred(scan);
    EXPECT_TRUE(fc_->folderScans.empty());

    // Two jobs finished: two folders go, in their order; the rest wait.
    fc_->queued[1] = 9998;
    // At 9998 there is room for two. Letting both go fills the class to 10000 again, which stops
    // the release.
    fc_->Scans().CheckDeferred(scan);
    ASSERT_EQ(fc_->folderScans.size(), 2u);
    EXPECT_EQ(fc_->folderScans[0].entry, folders[1]);
    EXPECT_EQ(fc_->folderScans[1].path, "/data/share/f2");
    // The folder is queued in a mode of its own when it leaves the waiting list.
    EXPECT_EQ(fc_->folderScans[0].params.mode, QueueJobParams::kModeNoNestingDeferral);
    EXPECT_FALSE(folders[1]->HasFlag(SyncFileEntry::pendingFolderScan));
    EXPECT_TRUE(folders[3]->HasFlag(SyncFileEntry::pendingFolderScan));

    // A folder gone from the disk is passed over; with no live folder job
    // one more goes even into a full class.
    folders[3]->SetFlag(SyncFileEntry::exists, false);
    // With no live folder job there is nothing left whose end would trigger another release, so
    // the waiting folders would be stuck if a full class still held them back.
    scan.state->live_folder_jobs = 0;
    fc_->Scans().CheckDeferred(scan);
    ASSERT_EQ(fc_->folderScans.size(), 3u);
    EXPECT_EQ(fc_->folderScans[2].entry, folders[4]);
    // The pending flag is cleared for the skipped folder too; otherwise it would stay marked while
    // no list holds it.
    EXPECT_FALSE(folders[3]->HasFlag(SyncFileEntry::pendingFolderScan));
    EXPECT_TRUE(fc_->deferredScans.empty());

    // An untracked scan is never deferred.
    fc_->QueueFolderScanThrottled(folders[0], "/data/share/f0", ScanContext());
    EXPECT_EQ(fc_->folderScans.size(), 4u);

    // A stopping controller queues no more: the waiting folders go.
    fc_->QueueFolderScanThrottled(folders[1], "/data/share/f1", scan);
    ASSERT_EQ(fc_->deferredScans.size(), 1u);
    fc_->SetStopping();
    // Makes plenty of room, so that the folder's absence from the queue can be put down to the
    // stop.
    fc_->queued[1] = 0;
    fc_->Scans().CheckDeferred(scan);
    EXPECT_TRUE(fc_->deferredScans.empty());
    EXPECT_EQ(fc_->folderScans.size(), 4u);
}

TEST_F(FcScansTest, TenThousandQueuedKeepDeferringUntilJobsFinish) {
    RequestScan();
    ScanContext scan = fc_->folderScans[0].scan;
    fc_->folderScans.clear();
    // A live job keeps the exception for scans without one out of play, so the limit alone
    // decides.
    scan.state->live_folder_jobs = 1;
    constexpr int kFolders = 12000;
    for (int i = 0; i < kFolders; ++i) {
        const std::string name = "f" + std::to_string(i);
        fc_->QueueFolderScanThrottled(fc_->AddFolder(&fc_->tree->Root(), name), "/data/share/" + name, scan);
    }
    // The first 10000 folders go at once and the other 2000 wait.
    EXPECT_EQ(fc_->folderScans.size(), 10000u);
    EXPECT_EQ(fc_->queued[1], 10000u);
    // Jobs finish a hundred at a time; each release refills to the limit.
    size_t released = fc_->folderScans.size();
    while (released < kFolders) {
        // Twenty rounds of 100 empty the waiting list. Each round must release exactly what was
        // freed, neither less nor beyond the limit.
        fc_->queued[1] -= 100;
        fc_->Scans().CheckDeferred(scan);
        ASSERT_EQ(fc_->folderScans.size(), released + 100);
        ASSERT_EQ(fc_->queued[1], 10000u);
        released += 100;
    }
    // The folder queued last also leaves last, so the order held across all the rounds.
    EXPECT_EQ(fc_->folderScans.back().path, "/data/share/f11999");
    EXPECT_TRUE(fc_->deferredScans.empty());
}

TEST_F(FcScansTest, TheWatermarksAskForACleanupOnlyWhenSaneAndExceeded) {
    auto strategy = std::make_shared<ScansStrategy>(fc_.get());
    fc_->SetStrategy(strategy);
    SharedScanState newest;
    // The size ignored by the newest scan counts as used space, so 50 is added to each current
    // size below.
    newest.ignored_size = 50;
    fc_->scanHistory.push_front(newest);
    struct Case {
        int high;
        int low;
        uint64_t total;
        uint64_t current;
        std::vector<uint64_t> cleanups;
    };
    // With 90 and 70 on a disk of 1000 the marks are 900 and 700. A size of 850 plus 50 reaches
    // 900 and asks for 200. The row with 100 and 100 reaches 1000 and asks for 0 bytes, which is
    // still a request.
    const Case cases[] = {
        {90, 70, 1000, 849, {}},           // 899 used, under 900
        {90, 70, 1000, 850, {200}},        // 900 used: down to 700
        {90, 70, 1000, 950, {300}},
        {0, 0, 1000, 5000, {}},            // high 0: off
        {50, 60, 1000, 5000, {}},          // low above high
        {101, 70, 1000, 5000, {}},
        {90, -1, 1000, 5000, {}},
        {90, 70, 0, 5000, {}},             // no disk size
        {100, 100, 1000, 950, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.high) + "/" + std::to_string(c.low) + "/" + std::to_string(c.current));
        strategy->cleanups.clear();
        strategy->totalDisk = c.total;
        ASSERT_TRUE(settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent, c.high));
        ASSERT_TRUE(settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_low_watermark_percent, c.low));
        // The current size is stored in each row, including those where the watermarks are
        // refused.
        fc_->UpdateCurrentSize(c.current);
        EXPECT_EQ(fc_->currentSize, c.current);
        EXPECT_EQ(strategy->cleanups, c.cleanups);
    }
}

// A file policy's check of its cache measures what the transfer counts on
// disk against the watermarks of the policy's size limit.
TEST_F(FcScansTest, TheCacheCheckFreesDownToTheLowWatermarkOnceTheHighOneIsReached) {
    auto strategy = std::make_shared<ScansStrategy>(fc_.get());
    fc_->SetStrategy(strategy);
    strategy->totalDisk = 1000;
    ASSERT_TRUE(settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent, 90));
    ASSERT_TRUE(settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_low_watermark_percent, 70));
    // No scan is in the history here, so nothing is added to the size: 899 stays below 900, 900
    // asks for 900 - 700 = 200, and 960 for 260.
    const struct {
        int64_t onDisk;
        std::vector<uint64_t> cleanups;
    } cases[] = {{899, {}}, {900, {200}}, {960, {260}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onDisk);
        strategy->cleanups.clear();
        BencodedDict counters;
        counters.InsertInt64("currentSizeOnDisk_size", c.onDisk);
        // The check takes its size from the transfer's counters, so the listener gets new ones
        // before each call.
        listener_.size = TransferSize(counters);
        fc_->CheckCacheCleanup();
        EXPECT_EQ(fc_->currentSize, uint64_t(c.onDisk));
        EXPECT_EQ(strategy->cleanups, c.cleanups);
    }
}

// A file that gained a remote copy can be freed: the policy asks for the
// cache check when the strategy has no room left under its limit, though the
// device has plenty.
TEST_F(FcScansTest, AFileWithARemoteCopyStartsTheCacheCheckWhenTheStrategyHasNoRoom) {
    auto strategy = std::make_shared<ScansStrategy>(fc_.get());
    fc_->SetStrategy(strategy);
    strategy->totalDisk = 1000;
    BencodedDict counters;
    // 960 lies above the high mark of 900, so what holds the clean-up back at first is the room
    // left and not the size.
    counters.InsertInt64("currentSizeOnDisk_size", 960);
    listener_.size = TransferSize(counters);
    // The policy's watermarks become the folder's.
    const BencEntity policy = BencJson::FromJson(
        R"({"pinning": [], "hydration": [], "exclusion": [], "sizeLimit": {"type": "absolute", "value": 1000},)"
        R"( "clearCache": {"when": 90, "until": 70}})");
    ASSERT_EQ(policy.GetType(), BENC_DICT);
    // The policy's "when" and "until" take the place of the folder settings, which this test
    // doesn't touch.
    FilePolicyCacheController cache(fc_, static_cast<const BencodedDict&>(policy));
    ASSERT_TRUE(cache.HasPolicy());
    SyncFileEntry* file = fc_->AddFolder(&fc_->tree->Root(), "copied.bin");
    // AddFolder() makes a directory entry; type, size and flag turn it into a file that has a
    // remote copy.
    file->SetTypeRaw(FT_FILE);
    file->SetSizeRaw(100);
    file->SetFlag(SyncFileEntry::hasRemoteCopy, true);

    cache.OnEntryHasRemoteCopy(file);
    EXPECT_TRUE(strategy->cleanups.empty()) << "room left under the limit";
    // With no room the strategy refuses any request, and the same call now starts the cache check.
    strategy->room = 0;
    cache.OnEntryHasRemoteCopy(file);
    EXPECT_EQ(fc_->currentSize, 960u);
    // Measured as 960 against the low mark of 700.
    EXPECT_EQ(strategy->cleanups, std::vector<uint64_t>{260});
}

TEST_F(FcScansTest, ANewFolderCheckedOnDiskIsScannedThrottled) {
    auto strategy = std::make_shared<ScansStrategy>(fc_.get());
    fc_->SetStrategy(strategy);
    SyncFileEntry* folder = fc_->AddFolder(&fc_->tree->Root(), "new");
    // The strategy hands back the tree's entry, and that entry is what the controller then scans.
    strategy->updated = folder;
    NewEntryJobContext context;
    context.entryKind = FT_DIRECTORY;
    context.fileInfo = std::make_shared<SyncFileInfo>("/data/share/new", 0u);
    // The origin of the check decides the class of the scan that follows, here 2.
    context.scan.from_fs_event = 1;
    CoreNow = kT + 9;
    CreateDebugOptions();
    // Lets every kind of line through the log, and the next call discards the lines written so
    // far.
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    TakeNewLogTexts();
    fc_->OnEntryCheckedOnDisk(context);
    ASSERT_EQ(fc_->folderScans.size(), 1u);
    EXPECT_EQ(fc_->folderScans[0].entry, folder);
    EXPECT_EQ(fc_->folderScans[0].path, "/data/share/new");
    EXPECT_EQ(fc_->folderScans[0].scan.FolderJobClass(), 2u);
    // The check counts as a local change, dated by the tick set above.
    EXPECT_EQ(fc_->Scans().GetLastLocalChangeTick(), kT + 9);
    // A folder scan is enough for this; no periodic scan was requested in the test.
    EXPECT_TRUE(fc_->HasScanEverStarted());
    bool logged = false;
    for (const std::string& line : TakeNewLogTexts())
        logged = logged || line.find("will scan newly created folder \"/data/share/new\"") != std::string::npos;
    EXPECT_TRUE(logged);

    // A file is taken without a scan; nothing at all when the strategy
    // keeps no entry.
    context.entryKind = FT_FILE;
    fc_->OnEntryCheckedOnDisk(context);
    strategy->updated = nullptr;
    context.entryKind = FT_DIRECTORY;
    fc_->OnEntryCheckedOnDisk(context);
    // Neither the file nor the folder without an entry added a scan to the first one.
    EXPECT_EQ(fc_->folderScans.size(), 1u);
}

// The end of a scan whose last holder lets go on another thread.
class FcScansThreadTest : public MessageThreadFixture {};

TEST_F(FcScansThreadTest, AScanEndedOffTheCoreThreadFinishesOnIt) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto fc = std::make_shared<ScansController>(TransferSettings::CreateChild(*root));
    ScanContext scan;
    {
        CoreLockGuard lock;
        fc->Ready("/data/share");
        scan.state = std::make_shared<SharedScanState>();
        // The job made here is destroyed in the capturing QueueJob, which leaves this context as
        // the only holder of the state.
        fc->StartCustomScan(scan);
    }
    // The pointer is moved and not copied, so the worker holds the last reference and its reset()
    // ends the scan there. The lambda is mutable because reset() changes the capture.
    std::thread worker([state = std::move(scan.state)]() mutable { state.reset(); });
    scan = ScanContext();
    // After the join the scan has surely lost its last holder, so an empty history means the end
    // is still to be processed.
    worker.join();
    {
        CoreLockGuard lock;
        EXPECT_TRUE(fc->scanHistory.empty()) << "not on the worker";
    }
    // Lets the message thread run through its queue. The lock was released with the block above,
    // as that thread needs it to finish the scan.
    Cycle();
    CoreLockGuard lock;
    ASSERT_EQ(fc->scanHistory.size(), 1u);
    EXPECT_EQ(fc->scanHistory.front().GetStatus(), SharedScanState::kFinished);
}

}  // namespace fc_scans_test
