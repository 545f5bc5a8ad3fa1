// The controller's handling of file-system events over a temporary folder:
// the overflow rule and its walk, refusals of unknown parents, reposts up an
// unknown branch, the file-age window, duplicate checks and rename targets
// outside the folder. Jobs stay in the controller's queues (no dispatch) or
// are kept by the test and stepped by hand on the core thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ScanTreeForFSEventsJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"

namespace fc_events_test {

using testsupport::TempDir;

// A read-write strategy that answers as a read-only one.
class FcEventsReadOnlyStrategy final : public ReadWriteStrategy {
public:
    using ReadWriteStrategy::ReadWriteStrategy;
    int GetStrategy() const override { return 1; }
};

class FcEventsController : public SyncFilesController {
public:
    using SyncFilesController::QueueJob;
    using SyncFilesController::SyncFilesController;

    // Kept by the test when capturing; else queued without a dispatch step.
    void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        if (capture) {
            if (job && job->IsWanted()) captured.push_back(std::move(job));
            return;
        }
        QueueJobParams kept = params;
        kept.mode = QueueJobParams::kModeNoDispatch;
        SyncFilesController::QueueJob(activity, std::move(job), kept);
    }
    void QueueCalcMetadata(const FSEvent& event, FileType, const ScanContext&) override {
        metadataPaths.push_back(event.path);
    }

    void Ready(const std::string& folder) {
        SetPath(folder);
        CreateTrees();
        InitTasks();
        strategy = std::make_shared<ReadWriteStrategy>(this);
        initialized = true;
    }
    SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, FileType type) {
        BaseAllocator& alloc = tree->GetAllocator();
        auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        EXPECT_TRUE(parent->AddChild(entry)) << name;
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        return entry;
    }

    bool capture = false;
    std::vector<std::unique_ptr<BaseEntryJob>> captured;
    std::vector<std::string> metadataPaths;

    using SyncFilesController::strategy;
};

class FcEventsTest : public ::testing::Test {
protected:
    FcEventsTest() {
        SetTaskHost(nullptr);
        RegisterTransferSettings(*settings);
        fc = std::make_shared<FcEventsController>(settings);
        fc->GetShareContextShared()->entryHashLength = 20;
        fc->SetListener(&listener);
        fc->Ready(dir.path() + "/share");
        ::mkdir(fc->GetPath().c_str(), 0755);
        capture.Clear();
    }
    ~FcEventsTest() override {
        fc->RemoveAllQueuedJobs(false);
        fc->captured.clear();
        fc.reset();
        SetTaskHost(savedHost);
    }

    FSEventPostOptions LiveOptions() const {
        FSEventPostOptions options;
        options.check_on_worker = 1;
        options.from_scanner = 0;
        options.scan.from_fs_event = 1;
        options.scan.recursive = 1;
        return options;
    }
    std::string Full(const std::string& relative) const { return fc->GetPath() + "/" + relative; }
    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
    size_t Queued(FCPriority c) const { return fc->GetQueueCounter(static_cast<int32_t>(c)); }

    CoreLockGuard lock;
    TaskHost* savedHost = GetTaskHost();
    LineCapture capture;
    TempDir dir{"fc_events_"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    FilesControllerListenerStub listener;
    std::shared_ptr<FcEventsController> fc;
};

TEST(FcEventsThreshold, IsHalfAPercentOfTheEntriesButNeverBelowTenThousand) {
    const struct {
        int32_t entries;
        int32_t threshold;
    } cases[] = {{0, 10000}, {1000, 10000}, {2000199, 10000}, {2000200, 10001}, {4000000, 20000}};
    for (const auto& c : cases)
        EXPECT_EQ(FolderWatch::GetOverflowThreshold(c.entries), c.threshold) << c.entries;
}

TEST(FcEventsPaths, RenameTargetsInsideTheFolderByWholeComponents) {
    const struct {
        const char* path;
        bool inside;
    } cases[] = {{"/data/share/x", true},   {"/data/share/a/b", true}, {"/data/share2/x", false},
                 {"/data/share", false},    {"/data/share/", false},   {"/data/sh", false},
                 {"/elsewhere/x", false}};
    for (const auto& c : cases) EXPECT_EQ(IsPathStrictlyInside(c.path, "/data/share", '/'), c.inside) << c.path;
}

TEST_F(FcEventsTest, OverflowDropsLiveEventsOfKnownFilesAndSchedulesTheWalkOnce) {
    std::vector<SyncFileEntry*> files;
    char name[16];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "f%03d", i);
        files.push_back(fc->Add(fc->GetRootEntry(), name, FT_FILE));
    }
    // Three live checks and one from a scan wait in their queues.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[i], *fc), LiveOptions()));
    FSEventPostOptions scanned = LiveOptions();
    scanned.scan.from_fs_event = 0;
    ASSERT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[3], *fc), scanned));
    ASSERT_EQ(Queued(FCPriority::Normal), 3u);
    ASSERT_EQ(Queued(FCPriority::Low), 1u);
    ASSERT_EQ(fc->Watch().GetPendingChecks(), 3);

    // Exactly at the threshold a live event still queues.
    fc->Watch().SetPendingChecks(10000);
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[4], *fc), LiveOptions()));
    EXPECT_EQ(Queued(FCPriority::Normal), 4u);
    EXPECT_EQ(fc->Watch().GetPendingChecks(), 10001);

    capture.Clear();
    EXPECT_FALSE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[10], *fc), LiveOptions()));
    EXPECT_EQ(capture.Matching("FC[").size(), 2u);
    EXPECT_TRUE(capture.Saw("ignoring an fs event for \"f010\" due to an indexing queue overflow"));
    EXPECT_TRUE(files[10]->HasFlag(SyncFileEntry::forceIndex));
    // The queued live checks went, their entries marked; the scan's check stays.
    EXPECT_EQ(Queued(FCPriority::Normal), 0u);
    EXPECT_EQ(Queued(FCPriority::Low), 1u);
    for (int i : {0, 1, 2, 4}) EXPECT_TRUE(files[i]->HasFlag(SyncFileEntry::forceIndex)) << i;
    EXPECT_FALSE(files[3]->HasFlag(SyncFileEntry::forceIndex));
    EXPECT_EQ(fc->Watch().GetPendingChecks(), 9997);
    ScheduledTreeScanJob<ScanTreeForFSEventsJob>& walk = *fc->GetTasks()->manualFSEventsScan;
    EXPECT_TRUE(walk.IsPending());

    // While the walk is pending every live event of a known file is dropped
    // with one line; an unknown path and a scan's event still queue.
    fc->Watch().SetPendingChecks(0);
    EXPECT_FALSE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[11], *fc), LiveOptions()));
    const std::vector<std::string> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("due to an indexing queue overflow"), std::string::npos);
    EXPECT_TRUE(files[11]->HasFlag(SyncFileEntry::forceIndex));
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("new.txt"), *fc), LiveOptions()));
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(files[12], *fc), scanned));

    // The walk re-checks each marked entry, whatever the count, and clears
    // the mark; those checks are no live ones.
    fc->RemoveAllQueuedJobs(false);
    fc->Watch().SetPendingChecks(50000);
    fc->capture = true;
    std::vector<std::string> checked;
    walk.ForceRun("test");
    walk.InvokeImmediately();
    for (int i = 0; i < 1000 && (walk.IsActive() || !fc->captured.empty()); ++i) {
        while (!fc->captured.empty()) {
            std::unique_ptr<BaseEntryJob> job = std::move(fc->captured.front());
            fc->captured.erase(fc->captured.begin());
            if (auto* message = dynamic_cast<ScanTreeForFSEventsJob*>(job.get())) {
                EXPECT_EQ(message->GetNextState(fc.get()), EntryJobState::Skip);
            } else {
                auto* check = dynamic_cast<CheckFileOnFSEventJob*>(job.get());
                ASSERT_NE(check, nullptr);
                EXPECT_FALSE(check->IsLiveCheck());
                EXPECT_EQ(check->GetPriority(), FCPriority::Low);
                EXPECT_TRUE(check->GetOptions().repost_self && check->GetOptions().verify_removal);
                checked.push_back(check->GetEvent().path);
            }
        }
        if (walk.IsActive()) walk.InvokeCoTask();
    }
    EXPECT_FALSE(walk.IsActive());
    std::vector<std::string> expected;
    for (int i : {0, 1, 2, 4, 10, 11}) expected.push_back(Full(files[i]->GetPath()));
    EXPECT_EQ(checked, expected);
    for (SyncFileEntry* entry : files) EXPECT_FALSE(entry->HasFlag(SyncFileEntry::forceIndex));
    fc->Watch().SetPendingChecks(0);
}

TEST_F(FcEventsTest, UnknownParentsAreRefusedOrClimbed) {
    // A read-only folder drops a child of an unknown parent.
    fc->strategy = std::make_shared<FcEventsReadOnlyStrategy>(fc.get());
    EXPECT_FALSE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("a/b.txt"), *fc), LiveOptions()));
    EXPECT_TRUE(capture.Saw("ignoring an fs event for \"a/b.txt\", no parent (R/O)"));
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("top.txt"), *fc), LiveOptions()));

    // A read-write folder drops it only below a folder not yet scanned.
    fc->strategy = std::make_shared<ReadWriteStrategy>(fc.get());
    SyncFileEntry* pending = fc->Add(fc->GetRootEntry(), "pending", FT_DIRECTORY);
    pending->SetFlag(SyncFileEntry::scanNotCompleted, true);
    capture.Clear();
    EXPECT_FALSE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("pending/x/y.txt"), *fc), LiveOptions()));
    EXPECT_TRUE(capture.Saw("ignoring an fs event for \"pending/x/y.txt\", parent folder was not yet scanned"));
    fc->Add(fc->GetRootEntry(), "done", FT_DIRECTORY);
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("done/x/y.txt"), *fc), LiveOptions()));
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(Full("unknown/y.txt"), *fc), LiveOptions()));
}

TEST_F(FcEventsTest, RepostSelfThreeLevelsDownRepostsEveryLevelAfterItsParent) {
    fc->capture = true;
    FSEventPostOptions options = LiveOptions();
    options.repost_self = 1;
    options.scan.from_fs_event = 0;
    const FSEvent deep(Full("a/b/c/f.txt"), *fc);
    ASSERT_EQ(deep.parent, nullptr);
    EXPECT_FALSE(fc->Watch().CheckParentForFSEvent(deep, options.scan, true));

    // The climbing checks are started in turn: each posts its unknown parent
    // again before itself, until the level below the root is accepted.
    std::vector<std::pair<std::string, bool>> posted;
    for (size_t i = 0; i < fc->captured.size(); ++i) {
        auto* check = dynamic_cast<CheckFileOnFSEventJob*>(fc->captured[i].get());
        ASSERT_NE(check, nullptr);
        posted.emplace_back(check->GetEvent().relPath.GetPath(), check->GetOptions().repost_self != 0);
        EXPECT_TRUE(check->GetOptions().verify_removal);
        if (check->GetOptions().repost_self == 0) continue;
        const bool topLevel = check->GetEvent().relPath.Size() == 1;
        EXPECT_EQ(check->GetNextState(fc.get()), topLevel ? EntryJobState::PerformDisk : EntryJobState::Skip);
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"a/b/c", true}, {"a/b/c/f.txt", false}, {"a/b", true}, {"a/b/c", false}, {"a", true}, {"a/b", false}};
    EXPECT_EQ(posted, expected);

    // A reposted event whose parent is still unknown posts only its parent.
    const size_t before = fc->captured.size();
    auto* self = dynamic_cast<CheckFileOnFSEventJob*>(fc->captured[1].get());
    EXPECT_EQ(self->GetNextState(fc.get()), EntryJobState::Skip);
    ASSERT_EQ(fc->captured.size(), before + 1);
    auto* parent = dynamic_cast<CheckFileOnFSEventJob*>(fc->captured.back().get());
    EXPECT_EQ(parent->GetEvent().relPath.GetPath(), "a/b/c");
    EXPECT_TRUE(parent->GetOptions().repost_self);
}

TEST_F(FcEventsTest, FileAgeWindow) {
    const int64_t now = 1'800'000'000;
    const int64_t savedNow = CoreWallNow.load();
    CoreWallNow.store(now);
    const struct {
        int minAge;
        int maxAge;
        int64_t age;
        bool accepted;
    } cases[] = {
        {0, 0, 0, true},        {0, 0, 100000, true},   {0, 0, -50, true},     {10, 0, 9, false},
        {10, 0, 10, true},      {10, 0, 100000, true},  {0, 60, 59, true},     {0, 60, 60, false},
        {0, 60, -5, true},      {10, 60, 5, false},     {10, 60, 30, true},    {10, 60, 60, false},
    };
    for (const auto& c : cases) {
        settings->Set<int>(tsid::scanner_min_file_age, c.minAge);
        settings->Set<int>(tsid::scanner_max_file_age, c.maxAge);
        EXPECT_EQ(fc->Watch().IsFileAgeAccepted(now - c.age), c.accepted)
            << "min " << c.minAge << " max " << c.maxAge << " age " << c.age;
    }
    CoreWallNow.store(savedNow);
}

TEST_F(FcEventsTest, TwoNotificationsForOnePathQueueOneCheck) {
    SyncFileEntry* file = fc->Add(fc->GetRootEntry(), "f.txt", FT_FILE);
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(file, *fc), LiveOptions()));
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(file, *fc), LiveOptions()));
    EXPECT_EQ(Queued(FCPriority::Normal), 1u);
    EXPECT_EQ(fc->Watch().GetPendingChecks(), 1);
    fc->RemoveAllQueuedJobs(false);
    EXPECT_EQ(fc->Watch().GetPendingChecks(), 0);
    // Once the first is gone a new notification queues again.
    EXPECT_TRUE(fc->Watch().QueueCheckFileOnFSEvent(FSEvent(file, *fc), LiveOptions()));
    EXPECT_EQ(Queued(FCPriority::Normal), 1u);
}

TEST_F(FcEventsTest, RenameTargetsOutsideTheFolderAreNotFollowed) {
    Touch(Full("f.txt"));
    ::mkdir((dir.path() + "/share2").c_str(), 0755);
    Touch(dir.path() + "/share2/g.txt");
    Touch(dir.path() + "/outside.txt");
    fc->capture = true;
    for (const std::string& target : {dir.path() + "/share2/g.txt", dir.path() + "/outside.txt"}) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        auto second = std::make_shared<SyncFileInfo>(bridge->GetFileInfo(target, 4));
        ASSERT_TRUE(second->Exists()) << target;
        // The old path is gone: a rename candidate with a target elsewhere.
        CheckFileOnFSEventJob job(fc.get(), FSEvent(Full("gone.txt"), *fc), second, LiveOptions());
        capture.Clear();
        ASSERT_EQ(job.GetNextState(fc.get()), EntryJobState::PerformDisk);
        ASSERT_TRUE(job.Perform(fc.get()));
        ASSERT_TRUE(job.Complete(fc.get()));
        EXPECT_TRUE(capture.Saw("Will ignore rename outside of shared folder for file \"" + Full("gone.txt") + "\""))
            << target;
        EXPECT_TRUE(fc->captured.empty()) << "no rename verification for " << target;
    }
}

}  // namespace fc_events_test
