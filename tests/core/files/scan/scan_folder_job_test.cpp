// Folder scans, custom scans, ignored-folder walks and the archive scan on a
// real temporary folder, with the real core message thread and disk pools.
// The test controller records the items handed to the file-event handling
// and keeps every job but the scan jobs from running.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/scan/BaseScanJob.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/RealFolderFixture.h"
#include "core/RunningCoreFixture.h"
#include "core/base/RunContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/scan/ScanIgnoredFolderRecJob.h"
#include "core/files/scan/ScanTrashJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/WorkerPool.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/FileInfo.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "util/time/CoreClock.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// One item handed to the controller's file-event handling.
struct ScanJobSeen {
    std::string path;
    bool known = false;
    bool withInfo = false;
};

class ScanJobListener final : public FilesControllerListenerStub {
public:
    void OnArchivedCopyDropped(const ByteVector& hash) override {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.push_back(hash);
        onCoreThread.push_back(SyncMessageThread::Get().GetLoopThread() == CoreLock::CurrentThreadId());
    }
    std::vector<ByteVector> dropped;
    std::vector<bool> onCoreThread;

private:
    std::mutex mutex_;
};

// Stands in the queue for the indexing job of an item a scan handed on.
class HandedItemJob final : public BaseEntryJob {
public:
    HandedItemJob(SyncFilesController* fc, const PathVectorT<std::string>& path, uint32_t queueClass,
                  std::shared_ptr<std::atomic<bool>> gate)
        : BaseEntryJob(fc, path, FileEntryWeakPtr(), true), class_(queueClass), gate_(std::move(gate)) {}
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "HandedItemJob"; }
    FCPriority GetPriority() const override { return static_cast<FCPriority>(class_); }
    bool CanStartNow() override { return gate_->load(); }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::Complete; }
    bool Perform(SyncFilesController* /*fc*/) override { return true; }
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

private:
    uint32_t class_;
    std::shared_ptr<std::atomic<bool>> gate_;
};

// Runs the scan jobs; records the items they hand on and the other jobs
// they queue, which do not run. Core thread.
class ScanJobController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;

    void OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& /*second*/, bool /*renameCheck*/,
                            const std::string& /*complementPath*/, const ScanContext& scan) override {
        seen.push_back({event.relPath.GetPath(), event.entry != nullptr, event.info != nullptr});
        if (handedJobsGate)
            QueueJob(15, std::make_unique<HandedItemJob>(this, event.relPath, scan.FileJobClass(), handedJobsGate),
                     QueueJobParams{});
    }
    void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        if (!job || params.mode == QueueJobParams::kModeDeferred || !CoreLock::IsHeldByCurrentThread()) {
            SyncFilesController::QueueJob(activity, std::move(job), params);
            return;
        }
        const std::string name = job->GetName();
        if (name == "VerifyFilesRemovedJob" && onVerifyQueued) onVerifyQueued();
        const auto* co = dynamic_cast<BaseEntryCoJob*>(job.get());
        if (runs.count(name) == 0) {
            others.push_back(name);
            return;
        }
        if (co == nullptr || co->GetPhase() == BaseEntryCoJob::kNew) {
            if (++queued[name] > holdFrom && name == "ScanFolderJob") {
                held.push_back(std::move(job));
                return;
            }
        }
        SyncFilesController::QueueJob(activity, std::move(job), params);
    }
    size_t GetQueueCounter(int32_t queueIndex) const override {
        if (queueIndex == crowdedClass) return crowdedCount;
        return SyncFilesController::GetQueueCounter(queueIndex);
    }
    void ReleaseHeld() {
        holdFrom = 1 << 30;
        for (auto& job : held) SyncFilesController::QueueJob(15, std::move(job), QueueJobParams{});
        held.clear();
    }

    std::vector<ScanJobSeen> seen;
    std::vector<std::string> others;
    std::map<std::string, int> queued;
    std::vector<std::unique_ptr<BaseEntryJob>> held;
    // New scan jobs past this many are kept back.
    int holdFrom = 1 << 30;
    std::set<std::string> runs{"ScanFolderJob", "ScanIgnoredFolderRecJob", "BaseScanJob", "ScanTrashJob",
                               "HandedItemJob"};
    // Set: each item handed on becomes a job of the next class, as its
    // indexing job would, which waits in the queue until the gate opens.
    std::shared_ptr<std::atomic<bool>> handedJobsGate;
    // Run as a removals' verification is queued, before it starts.
    std::function<void()> onVerifyQueued;
    int32_t crowdedClass = -1;
    size_t crowdedCount = 0;
};

// Removes the named items just before their lookup: they vanish between
// the listing and the information query.
class ScanJobVanishingBridge final : public FSBridgeImpl {
public:
    explicit ScanJobVanishingBridge(const std::string& root) : FSBridgeImpl(root, FSBridgeParams{}) {}
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override {
        const std::string name(entry.GetName());
        if (name.rfind("gone", 0) == 0) ::unlink((folderPath + "/" + name).c_str());
        return FSBridgeImpl::GetFileInfoForEntry(folderPath, entry);
    }
};

// Finishes the pending disk step of the named folder's entry while the
// folder's parent is listed, as a step replayed at start-up does while the
// first scan runs: the entry changes after the scan took its snapshot.
class ScanJobSettlingBridge final : public FSBridgeImpl {
public:
    ScanJobSettlingBridge(const std::string& root, SyncFileEntry* settled, std::string name)
        : FSBridgeImpl(root, FSBridgeParams{}), settled_(settled), name_(std::move(name)) {}
    SyncFileInfo GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const override {
        if (entry.GetName() == name_) {
            CoreLockGuard lock;
            settled_->SetPendingDiskOperation(false);
        }
        return FSBridgeImpl::GetFileInfoForEntry(folderPath, entry);
    }

private:
    SyncFileEntry* settled_;
    std::string name_;
};

class ScanJobTest : public RunningCoreFixture<ScanJobController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        StartCore();
    }
    void TearDown() override {
        if (fc_) controllers_.push_back(std::move(fc_));
        StopCore();
        MessageThreadFixture::TearDown();
    }

    void Start(const std::string& ignored = std::string()) {
        CoreLockGuard lock;
        fc_ = std::make_shared<ScanJobController>(TransferSettings::CreateChild(*rootSettings_),
                                                  std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(dir_.path(), 7);
        params.ignoreListText = ignored;
        fc_->SetUp(params, &listener_, diskIo_, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }
    std::string Root() const { return fc_->GetRootPath(); }
    void Write(const std::string& rel, size_t bytes) {
        ASSERT_TRUE(testsupport::WriteFile(dir_.path() + "/" + rel, std::string(bytes, 'x')));
    }
    void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((dir_.path() + "/" + rel).c_str(), 0755), 0); }
    // A known file of the tree that exists on disk.
    SyncFileEntry* Known(const std::string& rel, uint64_t size) {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry copy(ctx, PathVectorT<std::string>(rel, '/'), ByteVector(std::string(20, 'h')), 1, size,
                           FT_FILE);
        copy.SetExists(true, 0, ctx);
        return fc_->InsertEntry(copy);
    }
    std::shared_ptr<SharedScanState> NewState() {
        auto state = std::make_shared<SharedScanState>();
        state->root = Root();
        state->SetStatus(SharedScanState::kRunning);
        return state;
    }
    // Queues the root's scan and waits until every job of it is gone.
    void RunRootScan(const ScanContext& scan) {
        {
            CoreLockGuard lock;
            fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, Root(), scan), QueueJobParams{});
        }
        WaitScanJobsGone(scan);
    }
    // A periodic scan, which gives way to entry jobs and torrent work.
    ScanContext NewPeriodicScan() {
        ScanContext scan;
        scan.state = NewState();
        scan.state->periodic = true;
        return scan;
    }
    // Once the work it gave way to is over, the scan lists every file.
    void ExpectListedOnceFree(const ScanContext& scan, size_t files) {
        WaitScanJobsGone(scan);
        CoreLockGuard lock;
        EXPECT_EQ(fc_->seen.size(), files);
        EXPECT_EQ(scan.state->files.Get(), static_cast<int64_t>(files));
    }
    void WaitScanJobsGone(const ScanContext& scan) {
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return scan.state->live_folder_jobs.load() == 0 && fc_->IsIdle();
        }));
    }
    // The names of the root in the order the listing gives them.
    std::vector<std::string> ListingOrder() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.path().c_str());
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        return names;
    }

    TempDir dir_{"scan_job"};
    ScanJobListener listener_;
    std::shared_ptr<ScanJobController> fc_;
};

TEST_F(ScanJobTest, AFolderLargerThanOnePassIsListedInSeveralPassesInListingOrder) {
    Start();
    for (int i = 0; i < 25; ++i) Write("f" + std::to_string(i), 1);
    ScanContext scan;
    scan.state = NewState();
    {
        CoreLockGuard lock;
        // 9995 jobs wait in the next class: each pass takes the least, 10 items.
        fc_->crowdedClass = static_cast<int32_t>(scan.FileJobClass());
        fc_->crowdedCount = 9995;
    }
    RunRootScan(scan);
    CoreLockGuard lock;
    EXPECT_GE(fc_->queued["ScanFolderJob"], 3) << "the first job and at least two continuations";
    std::vector<std::string> handed;
    for (const ScanJobSeen& s : fc_->seen) handed.push_back(s.path);
    EXPECT_EQ(handed, ListingOrder());
    EXPECT_EQ(scan.state->files.Get(), 25);
    EXPECT_EQ(scan.state->size.Get(), 25);
    EXPECT_EQ(scan.state->running_folder_jobs.load(), 0u);
}

// Folder scans start together while the next class is empty, each pass
// limited by that class's queue as it started; what each lists is queued
// there at its completion. Together they keep the queue to the limit, each
// pass past it by its least items at most.
TEST_F(ScanJobTest, FoldersScannedTogetherKeepTheNextClassToItsLimit) {
    constexpr int kFolders = 12;
    constexpr int kFiles = 1000;
    constexpr int kLimit = 10000;
    constexpr int kLeastPerPass = 10;
    Start();
    for (int d = 0; d < kFolders; ++d) {
        Mkdir("d" + std::to_string(d));
        for (int f = 0; f < kFiles; ++f) Write("d" + std::to_string(d) + "/f" + std::to_string(f), 1);
    }
    ScanContext scan;
    scan.recursive = 1;
    scan.state = NewState();
    const auto next = static_cast<int32_t>(scan.FileJobClass());
    auto gate = std::make_shared<std::atomic<bool>>(false);
    {
        CoreLockGuard lock;
        // Known folders: the scan walks into them.
        const ShareContext& ctx = *fc_->GetShareContextShared();
        for (int d = 0; d < kFolders; ++d) {
            SyncFileEntry copy(ctx, PathVectorT<std::string>("d" + std::to_string(d), '/'), FT_DIRECTORY);
            copy.SetExists(true, 0, ctx);
            copy.SetSelected(true);
            ASSERT_NE(fc_->InsertEntry(copy), nullptr);
        }
        fc_->handedJobsGate = gate;
        // The root's scan runs; the folders' wait to start together.
        fc_->holdFrom = 1;
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, Root(), scan), QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->held.size() == static_cast<size_t>(kFolders) && fc_->JobQueue().InfoTree().GetRunningCount() == 0;
    }));
    {
        CoreLockGuard lock;
        // The root's own folders wait in the next class too: out of the way.
        gate->store(true);
        fc_->QueueJob(15, nullptr, QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->GetQueueCounter(next) == 0 && fc_->JobQueue().InfoTree().GetRunningCount() == 0;
    }));
    size_t queued = 0;
    {
        CoreLockGuard lock;
        gate->store(false);
        fc_->ReleaseHeld();
    }
    // The passes end: the scan then waits for the next class, whose jobs wait for the gate.
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->JobQueue().InfoTree().GetRunningCount() == 0;
    }));
    {
        CoreLockGuard lock;
        queued = fc_->GetQueueCounter(next);
        gate->store(true);
        fc_->QueueJob(15, nullptr, QueueJobParams{});
    }
    EXPECT_GE(queued, static_cast<size_t>(kLimit - kFolders * kLeastPerPass));
    EXPECT_LE(queued, static_cast<size_t>(kLimit + kFolders * (kLeastPerPass + 1)));
    WaitScanJobsGone(scan);
    CoreLockGuard lock;
    const auto files = std::count_if(fc_->seen.begin(), fc_->seen.end(),
                                     [](const ScanJobSeen& s) { return s.path.find("/f") != std::string::npos; });
    EXPECT_EQ(files, kFolders * kFiles) << "every file handed on";
    EXPECT_EQ(scan.state->listed_in_flight.load(), 0u);
}

TEST_F(ScanJobTest, UnchangedKnownFilesAreSettledOnTheDiskAndNewOnesHandedOn) {
    Start();
    Write("new.txt", 3);
    Write("same.txt", 4);
    // Known with the time and mode on disk but another size, or with
    // another mode alone (changed while the agent was stopped): each differs
    // from the lookup, so it is handed on as a known entry.
    Write("grown.txt", 5);
    Write("private.txt", 4);
    ASSERT_EQ(::chmod((dir_.path() + "/private.txt").c_str(), 0600), 0);
    {
        CoreLockGuard lock;
        for (const char* name : {"same.txt", "grown.txt", "private.txt"}) {
            SyncFileEntry* known = Known(name, 4);
            ASSERT_NE(known, nullptr);
            const SyncFileInfo info(dir_.path() + "/" + name, 0u);
            known->SetMTime(static_cast<int64_t>(info.GetModificationTime()));
            known->SetPermRaw(std::string(name) == "private.txt" ? 0644 : info.GetPermissions());
        }
    }
    ScanContext scan;
    scan.state = NewState();
    RunRootScan(scan);
    CoreLockGuard lock;
    std::map<std::string, ScanJobSeen> byPath;
    for (const ScanJobSeen& s : fc_->seen) byPath.emplace(s.path, s);
    ASSERT_EQ(byPath.size(), 3u);
    ASSERT_EQ(fc_->seen.size(), 3u);
    ASSERT_TRUE(byPath.count("new.txt"));
    EXPECT_FALSE(byPath["new.txt"].known);
    EXPECT_TRUE(byPath["new.txt"].withInfo);
    for (const char* name : {"grown.txt", "private.txt"}) {
        ASSERT_TRUE(byPath.count(name)) << name;
        EXPECT_TRUE(byPath[name].known) << name;
        EXPECT_TRUE(byPath[name].withInfo) << name;
    }
    EXPECT_EQ(scan.state->files.Get(), 4);
}

// A known file flagged to be indexed anew (its content found changed, the
// event that was to index it dropped while the folder was blocked) is handed
// on though its size, times and mode match the disk: the scan is what is
// left to take it there. One without the flag is settled on the disk.
TEST_F(ScanJobTest, AKnownFileFlaggedToBeIndexedAnewIsHandedOnThoughItLooksUnchanged) {
    Start();
    const struct {
        const char* name;
        bool flagged;
    } rows[] = {{"flagged.bin", true}, {"settled.bin", false}};
    {
        CoreLockGuard lock;
        for (const auto& row : rows) {
            Write(row.name, 4);
            SyncFileEntry* known = Known(row.name, 4);
            ASSERT_NE(known, nullptr);
            const SyncFileInfo info(dir_.path() + "/" + row.name, 0u);
            known->SetMTime(static_cast<int64_t>(info.GetModificationTime()));
            known->SetPermRaw(info.GetPermissions());
            known->SetFlag(SyncFileEntry::forceUpdate, row.flagged);
        }
    }
    ScanContext scan;
    scan.state = NewState();
    RunRootScan(scan);
    CoreLockGuard lock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto it = std::find_if(fc_->seen.begin(), fc_->seen.end(),
                                     [&](const ScanJobSeen& s) { return s.path == row.name; });
        ASSERT_EQ(it != fc_->seen.end(), row.flagged);
        if (row.flagged) {
            EXPECT_TRUE(it->known);
            EXPECT_TRUE(it->withInfo);
        }
    }
}

TEST_F(ScanJobTest, AFileVanishingBetweenListingAndLookupIsNotHandedOn) {
    Start();
    Write("gone_known", 5);
    Write("gone_new", 5);
    Write("stays", 5);
    {
        CoreLockGuard lock;
        fc_->GetShareContextShared()->bridge = std::make_shared<ScanJobVanishingBridge>(Root());
        ASSERT_NE(Known("gone_known", 5), nullptr);
    }
    ScanContext scan;
    scan.state = NewState();
    RunRootScan(scan);
    CoreLockGuard lock;
    ASSERT_EQ(fc_->seen.size(), 1u);
    EXPECT_EQ(fc_->seen[0].path, "stays");
    // The known one lost its seen mark: its removal waits for the drive check.
    EXPECT_EQ(std::count(fc_->others.begin(), fc_->others.end(), "VerifyFilesRemovedJob"), 1);
    EXPECT_EQ(scan.state->files.Get(), 1);
}

TEST_F(ScanJobTest, APeriodicPassGivesWayWhileEntryJobsWait) {
    Start();
    Write("a", 1);
    Write("b", 1);
    ScanContext scan = NewPeriodicScan();
    {
        CoreLockGuard lock;
        fc_->JobQueue().BeginExternalWork();
        fc_->holdFrom = 1;
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, Root(), scan), QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->held.size() == 1;
    }));
    {
        CoreLockGuard lock;
        EXPECT_TRUE(fc_->seen.empty()) << "nothing listed while entry jobs wait";
        EXPECT_EQ(scan.state->files.Get(), 0);
        fc_->JobQueue().EndExternalWork();
        fc_->ReleaseHeld();
    }
    ExpectListedOnceFree(scan, 2);
}

// A torrent job of the folder that lasts (a write to a stalled disk, a slow
// store's answer): the periodic pass that gave way to it waits for its end
// instead of queueing its next pass again and again, and lists once it ends.
TEST_F(ScanJobTest, APeriodicPassWaitsForTheEndOfTorrentWorkWithoutRequeueing) {
    Start();
    Write("a", 1);
    Write("b", 1);
    ScanContext scan = NewPeriodicScan();
    {
        CoreLockGuard lock;
        fc_->OnTorrentJobCreated();
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, Root(), scan), QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->queued["ScanFolderJob"] >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        CoreLockGuard lock;
        EXPECT_LE(fc_->queued["ScanFolderJob"], 3) << "passes queued in one second while the torrent job lives";
        EXPECT_TRUE(fc_->seen.empty()) << "nothing listed while the torrent job lives";
        EXPECT_FALSE(fc_->IsIdle());
        fc_->OnTorrentJobDestroyed();
    }
    ExpectListedOnceFree(scan, 2);
}

// A user's request aborts the periodic scan that waits for torrent work: the
// scan ends now, not once the work is over.
TEST_F(ScanJobTest, AnAbortedScanWaitingForTorrentWorkEndsAtOnce) {
    Start();
    Write("a", 1);
    ScanContext scan = NewPeriodicScan();
    std::weak_ptr<SharedScanState> weak = scan.state;
    {
        CoreLockGuard lock;
        fc_->OnTorrentJobCreated();
        fc_->Scans().Track(scan.state);
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, Root(), scan), QueueJobParams{});
    }
    scan.state.reset();
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->queued["ScanFolderJob"] >= 2;
    }));
    {
        CoreLockGuard lock;
        fc_->Scans().AbortAll("test");
    }
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "the aborted scan's jobs outlived the abort";
    CoreLockGuard lock;
    EXPECT_TRUE(fc_->seen.empty());
    fc_->OnTorrentJobDestroyed();
}

TEST_F(ScanJobTest, AnIgnoredFolderCountsItsFilesFoldersAndBytesWithoutFollowingLinks) {
    Start();
    Mkdir("ign");
    Write("ign/a", 10);
    Write("ign/b", 20);
    Mkdir("ign/empty");
    Write("ign/c", 30);
    TempDir outside{"scan_job_outside"};
    ASSERT_TRUE(testsupport::WriteFile(outside.path() + "/sentinel", std::string(1000, 's')));
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir_.path() + "/ign/link").c_str()), 0);
    ScanContext scan;
    scan.state = NewState();
    {
        CoreLockGuard lock;
        fc_->QueueJob(15, std::make_unique<ScanIgnoredFolderRecJob>(fc_.get(), dir_.path() + "/ign", scan),
                      QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->IsIdle() && fc_->GetLiveIndexingJobs() == 0;
    }));
    EXPECT_EQ(scan.state->ignored_files.Get(), 3);
    EXPECT_EQ(scan.state->folders.Get(), 1);
    EXPECT_EQ(scan.state->ignored_size.Get(), 60);
    EXPECT_TRUE(testsupport::Exists(outside.path() + "/sentinel"));
}

// The walk of an ignored folder in a periodic scan gives way to a lasting
// torrent job until it ends, rather than coming back for one item at a time.
TEST_F(ScanJobTest, AnIgnoredFolderWalkWaitsForTheEndOfTorrentWork) {
    Start();
    Mkdir("ign");
    for (int i = 0; i < 50; ++i) Write("ign/f" + std::to_string(i), 1);
    ScanContext scan = NewPeriodicScan();
    {
        CoreLockGuard lock;
        fc_->OnTorrentJobCreated();
        fc_->QueueJob(15, std::make_unique<ScanIgnoredFolderRecJob>(fc_.get(), dir_.path() + "/ign", scan),
                      QueueJobParams{});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        CoreLockGuard lock;
        EXPECT_EQ(scan.state->ignored_files.Get(), 0) << "files walked while the torrent job lives";
        fc_->OnTorrentJobDestroyed();
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->IsIdle() && fc_->GetLiveIndexingJobs() == 0;
    }));
    EXPECT_EQ(scan.state->ignored_files.Get(), 50);
}

TEST_F(ScanJobTest, ARecursiveScanWalksIgnoredSubFoldersButNotThePreferencesFolder) {
    Start("ign\n.sync");
    Mkdir("ign");
    Write("ign/a", 7);
    Write("plain", 2);
    ScanContext scan;
    scan.recursive = 1;
    scan.scan_ignored = 1;
    scan.state = NewState();
    RunRootScan(scan);
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->IsIdle() && fc_->GetLiveIndexingJobs() == 0;
    }));
    CoreLockGuard lock;
    EXPECT_EQ(fc_->queued["ScanIgnoredFolderRecJob"], 1);
    EXPECT_EQ(scan.state->ignored_files.Get(), 1);
    EXPECT_EQ(scan.state->ignored_size.Get(), 7);
    ASSERT_EQ(fc_->seen.size(), 1u);
    EXPECT_EQ(fc_->seen[0].path, "plain");
}

TEST_F(ScanJobTest, ARecursiveScanEntersASubFolderWhoseEntryChangedWhileItsParentWasListed) {
    Start();
    Mkdir("sub");
    Write("sub/new.txt", 3);
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry copy(ctx, PathVectorT<std::string>("sub", '/'), FT_DIRECTORY);
        copy.SetExists(true, 0, ctx);
        copy.SetSelected(true);
        SyncFileEntry* sub = fc_->InsertEntry(copy);
        ASSERT_NE(sub, nullptr);
        sub->SetPendingDiskOperation(true);
        fc_->GetShareContextShared()->bridge = std::make_shared<ScanJobSettlingBridge>(Root(), sub, "sub");
    }
    ScanContext scan;
    scan.recursive = 1;
    scan.state = NewState();
    RunRootScan(scan);
    CoreLockGuard lock;
    EXPECT_EQ(fc_->queued["ScanFolderJob"], 2) << "the root's scan and the sub-folder's";
    std::vector<std::string> handed;
    for (const ScanJobSeen& s : fc_->seen) handed.push_back(s.path);
    EXPECT_NE(std::find(handed.begin(), handed.end(), "sub/new.txt"), handed.end());
}

// A file gone from a sub-folder waits for the drive check, which then posts
// its removal's check; a peer's newer version of the folder taken in
// between (a merge after a lost database) changes the folder, not what the
// scan found missing in it.
TEST_F(ScanJobTest, AFileGoneFromAFolderIsCheckedThoughAPeerUpdatedTheFolderBeforeTheDriveCheck) {
    const struct {
        const char* what;
        const char* folder;
        bool peerUpdatesFolder;
    } cases[] = {
        {"the folder as the scan listed it", "listed", false},
        {"the folder updated by a peer before the drive check", "updated", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start();
        const std::string folder = c.folder;
        Mkdir(folder);
        {
            CoreLockGuard lock;
            fc_->GetSettings()->Set(tsid::scanner_min_file_age, 0);
            const ShareContext& ctx = *fc_->GetShareContextShared();
            SyncFileEntry copy(ctx, PathVectorT<std::string>(folder, '/'), FT_DIRECTORY);
            copy.SetExists(true, 0, ctx);
            copy.SetSelected(true);
            SyncFileEntry* sub = fc_->InsertEntry(copy);
            ASSERT_NE(sub, nullptr);
            ASSERT_NE(Known(folder + "/gone.txt", 5), nullptr);
            fc_->runs.insert("VerifyFilesRemovedJob");
            if (c.peerUpdatesFolder) {
                fc_->onVerifyQueued = [sub] {
                    sub->SetTime(sub->GetTime() + 60);
                    sub->IncrementOTime();
                };
            }
        }
        TakeNewLogTexts();
        ScanContext scan;
        scan.recursive = 1;
        scan.state = NewState();
        RunRootScan(scan);
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return fc_->IsIdle();
        }));
        CoreLockGuard lock;
        EXPECT_EQ(std::count(fc_->others.begin(), fc_->others.end(), "CheckFileOnFSEventJob"), 1)
            << "the removal of the gone file is checked";
        for (const std::string& line : TakeNewLogTexts())
            EXPECT_EQ(line.find("\"VerifyFilesRemovedJob\" for path \"" + folder + "\" is outdated"), std::string::npos)
                << line;
    }
}

TEST_F(ScanJobTest, AScanQueuedForAFolderUnderAnOldSpellingOfItsNameScansItWhereItIs) {
    Start();
    // The disk held the folder decomposed when the scan was queued; it is
    // composed now, as the tree's name, which keeps no name on disk.
    const std::string composed = "d\xc3\xa9j\xc3\xa0", decomposed = "de\xcc\x81ja\xcc\x80";
    Mkdir(composed);
    Write(composed + "/x", 3);
    SyncFileEntry* folder = nullptr;
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry copy(ctx, PathVectorT<std::string>(composed, '/'), FT_DIRECTORY);
        copy.SetExists(true, 0, ctx);
        copy.SetSelected(true);
        folder = fc_->InsertEntry(copy);
        ASSERT_NE(folder, nullptr);
    }
    ScanContext scan;
    scan.state = NewState();
    {
        CoreLockGuard lock;
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), folder, dir_.path() + "/" + decomposed, scan),
                      QueueJobParams{});
    }
    // Each restart of an outdated scan is queued again: a handful, not a loop.
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return (scan.state->live_folder_jobs.load() == 0 && fc_->IsIdle()) || fc_->queued["ScanFolderJob"] > 50;
    }));
    CoreLockGuard lock;
    EXPECT_LE(fc_->queued["ScanFolderJob"], 2);
    std::vector<std::string> handed;
    for (const ScanJobSeen& s : fc_->seen) handed.push_back(s.path);
    EXPECT_NE(std::find(handed.begin(), handed.end(), composed + "/x"), handed.end());
}

TEST_F(ScanJobTest, AListingErrorMarksTheFolderAndCountsAFailedFolder) {
    Start();
    Mkdir("sub");
    SyncFileEntry* sub = nullptr;
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry copy(ctx, PathVectorT<std::string>("sub", '/'), FT_DIRECTORY);
        copy.SetExists(true, 0, ctx);
        sub = fc_->InsertEntry(copy);
        ASSERT_NE(sub, nullptr);
    }
    ASSERT_EQ(::rmdir((dir_.path() + "/sub").c_str()), 0);
    ASSERT_TRUE(testsupport::WriteFile(dir_.path() + "/sub", "not a folder"));
    ScanContext scan;
    scan.state = NewState();
    {
        CoreLockGuard lock;
        fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), sub, dir_.path() + "/sub", scan),
                      QueueJobParams{});
    }
    WaitScanJobsGone(scan);
    CoreLockGuard lock;
    EXPECT_EQ(scan.state->failed_folders.Get(), 1);
    EXPECT_TRUE(sub->HasErrorStatus(12));
}

TEST_F(ScanJobTest, ASecondScanOfAWaitingFolderIsDroppedUnlessForced) {
    Start();
    CoreLockGuard lock;
    ScanContext scan;
    ScanFolderJob first(fc_.get(), nullptr, Root(), scan);
    EXPECT_TRUE(first.IsWanted());
    ScanFolderJob second(fc_.get(), nullptr, Root(), scan);
    EXPECT_FALSE(second.IsWanted()) << "a scan of the same folder waits already";
    ScanContext other = scan;
    other.from_fs_event = 1;
    ScanFolderJob otherKind(fc_.get(), nullptr, Root(), other);
    EXPECT_TRUE(otherKind.IsWanted()) << "another kind has its own mark";
    ScanContext forced = scan;
    forced.forced = 1;
    ScanFolderJob third(fc_.get(), nullptr, Root(), forced);
    EXPECT_TRUE(third.IsWanted());
}

// A listener of a custom scan: the items of each finished pass.
class ScanJobCustomListener final : public BaseScanJobListener {
public:
    void OnItemsListed(std::vector<SyncFileInfo>& items) override {
        for (const SyncFileInfo& info : items) paths.push_back(info.GetPath());
    }
    std::vector<std::string> paths;
};

TEST_F(ScanJobTest, ACustomScanListsTheTreeDepthFirstWithoutTouchingEntries) {
    Start();
    Mkdir("d");
    Write("d/x", 3);
    Mkdir("d/e");
    Write("d/e/y", 4);
    Write("top", 5);
    auto custom = std::make_shared<ScanJobCustomListener>();
    ScanContext scan;
    scan.state = NewState();
    {
        CoreLockGuard lock;
        fc_->QueueJob(15, std::make_unique<BaseScanJob>(fc_.get(), Root(), scan, custom), QueueJobParams{});
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return fc_->IsIdle() && fc_->GetLiveIndexingJobs() == 0;
    }));
    CoreLockGuard lock;
    EXPECT_EQ(custom->paths.size(), 5u);
    EXPECT_EQ(scan.state->files.Get(), 3);
    EXPECT_EQ(scan.state->size.Get(), 12);
    EXPECT_EQ(scan.state->folders.Get(), 2);
    EXPECT_TRUE(fc_->seen.empty());
    // Depth first: the deepest folder's items come before its parent's.
    const auto at = [&](const std::string& rel) {
        return std::find(custom->paths.begin(), custom->paths.end(), dir_.path() + "/" + rel) - custom->paths.begin();
    };
    EXPECT_LT(at("d/e/y"), at("d/x"));
}

TEST_F(ScanJobTest, TheArchiveScanTellsTheListenerOnTheCoreThreadAndClearsItsFlag) {
    Start();
    {
        CoreLockGuard lock;
        SyncTrashFolder* trash = fc_->GetTrashFolder();
        ASSERT_NE(trash, nullptr);
        ASSERT_FALSE(trash->GetArchivePath().empty());
        std::filesystem::create_directories(trash->GetArchivePath());
        // A record whose archived file is gone: the scan drops it.
        trash->AddDeletedFile("lost.txt", "lost.txt", SyncTrashFolderKey(ByteVector(std::string(20, 'q'))), 1, 1, 4,
                              0);
        fc_->Scans().StartTrash();
        EXPECT_TRUE(fc_->IsTrashScanRunning());
    }
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return !fc_->IsTrashScanRunning();
    }));
    CoreLockGuard lock;
    ASSERT_EQ(listener_.dropped.size(), 1u);
    EXPECT_EQ(listener_.dropped[0], ByteVector(std::string(20, 'q')));
    EXPECT_TRUE(listener_.onCoreThread[0]);
}

TEST_F(ScanJobTest, AnArchiveScanDroppedBeforeItRanStillClearsTheFlag) {
    Start();
    {
        CoreLockGuard lock;
        fc_->runs.erase("ScanTrashJob");
        TakeNewLogTexts();
        fc_->Scans().StartTrash();
    }
    // Dropped on this thread, the job hands its release to "mt".
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return !fc_->IsTrashScanRunning();
    }));
    bool finishedLine = false;
    for (const std::string& line : TakeNewLogTexts())
        finishedLine |= line.find("finished trash scan in") != std::string::npos;
    EXPECT_TRUE(finishedLine);
}

// The settling of a scanned folder's children, run to its end on the test
// thread; jobs it queues are recorded, not run.
class ScannedEntriesTest : public ScanJobTest {
protected:
    struct Child {
        const char* name;
        FileType type;
        bool seen;
        // Flag bits set on the entry after insertion.
        uint32_t flags;
    };
    void Settle(const std::vector<Child>& kids, bool verified) {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        children_.clear();
        for (const Child& k : kids) {
            SyncFileEntry copy(ctx, PathVectorT<std::string>(k.name, '/'), ByteVector(std::string(20, k.name[0])), 1, 5,
                               k.type);
            copy.SetExists(true, 0, ctx);
            copy.SetMTime(CoreWallNow.load() + 100);
            SyncFileEntry* entry = fc_->InsertEntry(copy);
            ASSERT_NE(entry, nullptr);
            for (uint32_t bit = 0; bit < 32; ++bit)
                if (k.flags >> bit & 1) entry->SetFlag(static_cast<SyncFileEntry::FlagBit>(bit), true);
            ScannedChild& child = children_[k.name];
            child.entry = FileEntryWeakPtr(entry);
            if (k.seen) child.flags |= ScannedChild::kSeenOnDisk;
        }
        ScanContext scan;
        CoUtil::Scheduler scheduler{0, 1};
        CoTask::LazyTask task = fc_->ProcessScannedEntries(scan, nullptr, children_, verified, scheduler);
        for (int i = 0; i < 1000 && !task.Finished(); ++i) task.ResumeInnermost();
        ASSERT_TRUE(task.Finished());
    }
    size_t Queued(const std::string& name) const {
        return static_cast<size_t>(std::count(fc_->others.begin(), fc_->others.end(), name));
    }
    ScannedChildren children_;
};

TEST_F(ScannedEntriesTest, WhatHappensToEachChild) {
    constexpr uint32_t kPending = 1u << SyncFileEntry::pendingDiskOperation;
    constexpr uint32_t kStreamInFile = 1u << SyncFileEntry::streamInFile;
    const struct {
        const char* what;
        std::vector<Child> kids;
        bool verified;
        bool youngFilesRejected;
        size_t verifyJobs;
        size_t checks;
        size_t streamHashes;
    } cases[] = {
        {"found on disk", {{"a", FT_FILE, true, 0}}, false, false, 0, 0, 0},
        {"the first missing child waits for the drive check", {{"a", FT_FILE, false, 0}, {"b", FT_FILE, false, 0}},
         false, false, 1, 0, 0},
        {"verified removals are posted", {{"a", FT_FILE, false, 0}, {"b", FT_FILE, false, 0}}, true, false, 0, 2, 0},
        {"a pending disk operation is never removed", {{"a", FT_FILE, false, kPending}}, true, false, 0, 0, 0},
        {"outside the file-age window", {{"a", FT_FILE, false, 0}}, true, true, 0, 0, 0},
        {"a stream kept in its file", {{"s", FT_STREAM, true, kStreamInFile}}, false, false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start();
        CoreLockGuard lock;
        fc_->GetSettings()->Set(tsid::scanner_min_file_age, c.youngFilesRejected ? 10 : 0);
        fc_->Scans().StreamHashes().clear();
        TakeNewLogTexts();
        Settle(c.kids, c.verified);
        EXPECT_EQ(Queued("VerifyFilesRemovedJob"), c.verifyJobs);
        EXPECT_EQ(Queued("CheckFileOnFSEventJob"), c.checks);
        EXPECT_EQ(fc_->Scans().StreamHashes().size(), c.streamHashes);
        bool skippedLine = false;
        for (const std::string& line : TakeNewLogTexts())
            skippedLine |= line.find("- error creating on disk") != std::string::npos;
        EXPECT_EQ(skippedLine, c.kids[0].flags == kPending);
    }
}

// A forced scan of one folder on the real core, notifications off so that
// only the scan finds what is new: each item lands below the folder the
// scan listed, whichever folder the scan began in, never at the top.
class ForcedFolderScanTest : public realfolder::RealFolderFixture<> {
protected:
    bool Quiet() {
        CoreLockGuard lock;
        return fc_ && fc_->IsInitialized() && !fc_->IsInitialScanPending() && !fc_->IsPeriodicScanRunning() &&
               fc_->IsIdle();
    }
};

TEST_F(ForcedFolderScanTest, WhatItFindsIsPlacedBelowTheFolderItLists) {
    std::filesystem::create_directories(Full("dir/sub"));
    Write(Full("dir/a.txt"), "known");
    Write(Full("dir/sub/b.txt"), "known");
    Start([](TransferSettings& settings) { settings.Set<bool>(tsid::enable_file_system_notifications, false); });
    ASSERT_TRUE(WaitTicking([&] { return State("dir/sub/b.txt") == 1 && Quiet(); }));

    const struct {
        const char* forced;
        std::vector<std::string> written;
        const char* rows;
    } kCases[] = {
        {"dir/sub", {"dir/sub/deep.txt"}, "dir\ndir/a.txt\ndir/sub\ndir/sub/b.txt\ndir/sub/deep.txt\n"},
        // A new folder is scanned in the same forced scan.
        {"dir",
         {"dir/new.txt", "dir/fresh/x.txt"},
         "dir\ndir/a.txt\ndir/fresh\ndir/fresh/x.txt\ndir/new.txt\ndir/sub\ndir/sub/b.txt\ndir/sub/deep.txt\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.forced);
        for (const std::string& path : c.written) {
            std::filesystem::create_directories(std::filesystem::path(Full(path)).parent_path());
            Write(Full(path), "new to the tree");
        }
        Locked([&] {
            fc_->ForceScan(c.forced, "test");
            return 0;
        });
        EXPECT_TRUE(WaitTicking(
            [&] {
                for (const std::string& path : c.written)
                    if (State(path) != 1) return false;
                return Quiet();
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(Rows(), c.rows);
    }
}

}  // namespace
