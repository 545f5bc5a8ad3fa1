// Selecting an entry of a selective folder: the unselected folders above it
// are selected top-most first with a file entry job each, the subtree walk
// marks created, not ignored descendants for download, and an entry removed
// while the job waited is left alone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/RunningCoreFixture.h"
#include "core/files/jobs/SelectForDownloadJob.h"
#include "core/files/strategy/StrategyFolder.h"
#include "fs/LineCapture.h"
#include "core/FolderParams.h"

namespace select_for_download_test {

using strategy_test::StrategyListenerRecorder;

// Records the file entry jobs, fix-up runs and saves the job asks for.
class SelectionController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
    bool IsSelectiveSync() const override { return true; }
    // Stands in for the real queueing: the entry becomes pending and its path is noted, in call
    // order, but no disk work follows.
    void QueueFileEntryJob(SyncFileEntry* entry) override {
        entry->SetPendingDiskOperation(true);
        fileEntryJobs.push_back(entry->GetPath());
    }
    // Joins the reason and the urgency into one string, so a single comparison checks both.
    void ScheduleFixFSErrors(const char* reason, bool now) override {
        fixRuns.push_back(std::string(reason) + (now ? " now" : ""));
    }
    // Counts the saves. The test on the real core also uses the count to tell that the job has
    // ended.
    void SaveFilesNow() override { ++saves; }

    std::vector<std::string> fileEntryJobs;
    std::vector<std::string> fixRuns;
    int saves = 0;
};

// A controller with its trees but no running core or job queue: the tests step the job by hand, so
// they can look at it, or change the tree, between two steps.
struct SelectiveFolder {
    testsupport::TempDir dir{"qselect"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<SelectionController> fc;
    StrategyListenerRecorder listener;

    SelectiveFolder() {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        fc = std::make_shared<SelectionController>(settings, ctx);
        fc->SetPath(dir.path());
        // Must come before the next lines, which reach into the tree for its root entry.
        fc->CreateTrees();
        const std::string& root = dir.path();
        FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        fc->SetListener(&listener);
    }
    // Members are destroyed in reverse order, the listener before fc, so the controller has to
    // drop its pointer first.
    ~SelectiveFolder() { fc->SetListener(nullptr); }

    // selected: the entry is selected; pending: its disk operation is pending.
    SyncFileEntry* Add(const std::string& path, FileType type, bool selected, bool pending = false) {
        const PathVectorT<std::string> vector(path, '/');
        SyncFileEntry built(*ctx, vector, type);
        built.SetMTime(1000);
        built.SetSelected(selected);
        SyncFileEntry* e = fc->InsertEntry(built);
        // Set on the entry that InsertEntry returned, and written for false too, so the flag is as
        // the test asked whatever the insertion left there.
        e->SetFlag(SyncFileEntry::pendingDiskOperation, pending);
        return e;
    }
    SyncFileEntry* Find(const std::string& path) { return fc->FindEntryByName(path); }

    // Prepares and completes the job as the controller does.
    void Run(SelectForDownloadJob& job) {
        // The job goes straight to Complete, with no disk step in between. Any other state ends
        // this helper before Complete is called.
        ASSERT_EQ(job.GetNextState(fc.get()), EntryJobState::Complete);
        EXPECT_TRUE(job.Complete(fc.get()));
    }
};

// The job climbs from the file and starts at the highest folder that is unselected or still
// pending. With top/a settled and top/a/b unselected it starts at top/a/b; with top/a selected but
// pending it starts at top/a, although nothing about its selection changes. From there it goes
// down again, so a folder gets its job before what lies in it.
TEST(SelectForDownloadJob, UnselectedFoldersAboveAreSelectedTopMostFirst) {
    struct Case {
        const char* name;
        bool aSelected;
        bool aPending;
        bool bSelected;
        std::vector<std::string> jobs;
        // The folder the chain begins with, or null when the file is the only entry that needs a
        // job.
        const char* startsFrom;
    } cases[] = {
        {"parents settled", true, false, true, {"top/a/b/f.txt"}, nullptr},
        {"three levels below", false, false, false, {"top/a", "top/a/b", "top/a/b/f.txt"}, "top/a"},
        {"selected but pending", true, true, false, {"top/a", "top/a/b", "top/a/b/f.txt"}, "top/a"},
        {"only the parent", true, false, false, {"top/a/b", "top/a/b/f.txt"}, "top/a/b"},
    };
    for (const Case& c : cases) {
        SelectiveFolder s;
        s.Add("top", FT_DIRECTORY, true);
        s.Add("top/a", FT_DIRECTORY, c.aSelected, c.aPending);
        s.Add("top/a/b", FT_DIRECTORY, c.bSelected);
        SyncFileEntry* file = s.Add("top/a/b/f.txt", FT_FILE, false);
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        // Drops the lines logged while the folder was built. The job writes its line in the
        // constructor, so the lines are read before it runs.
        lines.Clear();

        SelectForDownloadJob job(s.fc.get(), file, false, nullptr);
        const std::vector<std::string> logged = lines.Matching("SelectForDownloadJob[");
        ASSERT_EQ(logged.size(), 1u) << c.name;
        const std::string expected = "\"" + file->GetFullPath() + "\" will be selected for download, asfd=0" +
                                     (c.startsFrom ? ", starts from \"" + s.fc->GetFullPath(c.startsFrom) + "\"" : "");
        EXPECT_NE(logged[0].find(expected), std::string::npos) << logged[0];
        // The search above would also accept a line with more text after the expected part; this
        // check makes sure that "starts from" is missing when no folder has to be selected.
        EXPECT_EQ(logged[0].find("starts from") != std::string::npos, c.startsFrom != nullptr) << logged[0];
        // The job's path covers the whole chain.
        EXPECT_EQ(job.GetEffectivePath().GetPath(), c.startsFrom ? c.startsFrom : "top/a/b/f.txt") << c.name;

        // Throws away what the listener heard during the set-up, so that only the run is compared.
        s.listener.Take();
        s.Run(job);
        EXPECT_EQ(s.fc->fileEntryJobs, c.jobs) << c.name;
        // A job does not always mean a selection event: in the "selected but pending" case top/a
        // gets a job again but was selected before, so the listener hears of top/a/b and the file
        // only.
        std::vector<std::string> heard;
        for (const std::string& path : c.jobs)
            if (path != "top/a" || !c.aSelected) heard.push_back("selection:" + path);
        EXPECT_EQ(s.listener.Take(), heard) << c.name;
        for (const std::string& path : c.jobs) EXPECT_TRUE(s.Find(path)->IsSelected()) << c.name << " " << path;
        // A file has no descendants: nothing to fix up, the folder is saved.
        EXPECT_TRUE(s.fc->fixRuns.empty()) << c.name;
        EXPECT_EQ(s.fc->saves, 1) << c.name;
    }
}

// Each kind of descendant is in the tree once: new, already chosen, below a subfolder, ignored and
// deleted. The always-selected mark and the fix-up run are separate results: with the option set
// and nothing new, the marks are still made but no run is asked for.
TEST(SelectForDownloadJob, WalkMarksCreatedDescendantsThatAreNotIgnored) {
    struct Case {
        const char* name;
        bool alwaysSelected;
        // Whether fresh and deep start out selected, which leaves the walk nothing new to select.
        // The folder "d" itself is unselected in all cases, so its own selection does not call for
        // a fix-up run.
        bool allSelected;
        std::vector<std::string> fixRuns;
    } cases[] = {
        {"new selections", false, false, {"SelectForDownloadJob now"}},
        {"with the option", true, false, {"SelectForDownloadJob now"}},
        {"nothing new", false, true, {}},
        {"nothing new, with the option", true, true, {}},
    };
    for (const Case& c : cases) {
        SelectiveFolder s;
        SyncFileEntry* folder = s.Add("d", FT_DIRECTORY, false);
        SyncFileEntry* fresh = s.Add("d/fresh", FT_FILE, c.allSelected);
        SyncFileEntry* chosen = s.Add("d/chosen", FT_FILE, true);
        // Selected already, but the walk still has to go through it to reach deep.
        s.Add("d/sub", FT_DIRECTORY, true);
        SyncFileEntry* deep = s.Add("d/sub/deep", FT_FILE, c.allSelected);
        SyncFileEntry* ignored = s.Add("d/ignored", FT_FILE, false);
        ignored->SetFlag(SyncFileEntry::ignored, true);
        SyncFileEntry* deleted = s.Add("d/deleted", FT_FILE, false);
        // A deleted entry stays in the tree, so the walk meets it and has to pass over it by its
        // state.
        deleted->SetStateRaw(SyncFileEntry::kDeleted);

        SelectForDownloadJob job(s.fc.get(), folder, c.alwaysSelected, nullptr);
        s.Run(job);
        // Only the chosen folder gets a file entry job; its descendants are marked in place.
        EXPECT_EQ(s.fc->fileEntryJobs, std::vector<std::string>{"d"}) << c.name;
        for (SyncFileEntry* e : {fresh, deep}) {
            EXPECT_TRUE(e->IsSelected()) << c.name << " " << e->GetPath();
            // The recorder made just "d" pending, so this flag comes from the walk. Entries that
            // were selected before must not become pending again, as chosen shows below in every
            // case.
            EXPECT_EQ(e->HasFlag(SyncFileEntry::pendingDiskOperation), !c.allSelected) << c.name << " " << e->GetPath();
        }
        EXPECT_FALSE(chosen->HasFlag(SyncFileEntry::pendingDiskOperation)) << c.name;
        for (SyncFileEntry* e : {ignored, deleted}) {
            EXPECT_FALSE(e->IsSelected()) << c.name << " " << e->GetPath();
            EXPECT_FALSE(e->HasFlag(SyncFileEntry::alwaysSelected)) << c.name << " " << e->GetPath();
        }
        // The option reaches entries that were selected earlier too, so chosen carries the mark
        // although it is not pending.
        for (SyncFileEntry* e : {folder, fresh, chosen, deep})
            EXPECT_EQ(e->HasFlag(SyncFileEntry::alwaysSelected), c.alwaysSelected) << c.name << " " << e->GetPath();
        EXPECT_EQ(s.fc->fixRuns, c.fixRuns) << c.name;
        EXPECT_EQ(s.fc->saves, 1) << c.name;
    }
}

TEST(SelectForDownloadJob, EntryRemovedWhileTheJobWaitedIsLeftAlone) {
    SelectiveFolder s;
    s.Add("top", FT_DIRECTORY, true);
    SyncFileEntry* folder = s.Add("top/a", FT_DIRECTORY, false);
    SyncFileEntry* file = s.Add("top/a/f.txt", FT_FILE, false);
    // The constructor sees the file while it is still in the tree; removing it before GetNextState
    // plays the part of the wait in the queue. From then on the test looks the file up by path and
    // leaves the old pointer alone.
    SelectForDownloadJob job(s.fc.get(), file, false, nullptr);
    // The job's own reference now names the folder; the file goes away.
    s.fc->RemoveEntryFromTree(file);
    ASSERT_EQ(s.Find("top/a/f.txt"), nullptr);

    EXPECT_EQ(job.GetNextState(s.fc.get()), EntryJobState::Skip);
    EXPECT_TRUE(s.fc->fileEntryJobs.empty());
    // The folder above was due to be selected for the file's sake. With the file gone it has to
    // stay as it was.
    EXPECT_FALSE(folder->IsSelected());
}

// The job on the real core's queue, for a walk long enough to pause.
class SelectOnCore : public RunningCoreFixture<SelectionController> {
protected:
    // The message thread comes up before the core, and TearDown takes them down in the opposite
    // order.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        StartCore();
    }
    void TearDown() override {
        // Hands the reference over to the fixture's list before the core stops, which leaves fc_
        // empty. The check covers a test that ended before it made a controller.
        if (fc_) controllers_.push_back(std::move(fc_));
        StopCore();
        MessageThreadFixture::TearDown();
    }

    testsupport::TempDir dir_{"qselect_core"};
    std::shared_ptr<SelectionController> fc_;
    StrategyListenerRecorder listener_;
};

TEST_F(SelectOnCore, WalkOverTenThousandDescendantsPausesAndResumesToTheEnd) {
    constexpr int kFiles = 10'000;
    SyncFileEntry* folder = nullptr;
    {
        // One lock covers the whole build-up, so the job is queued only when the tree is complete.
        // The block must end before the wait below, whose condition takes the lock again.
        CoreLockGuard lock;
        fc_ = std::make_shared<SelectionController>(NewSettings(), std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(dir_.path(), 7);
        fc_->SetUp(params, &listener_, diskIo_, {});
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry built(ctx, PathVectorT<std::string>("big", '/'), FT_DIRECTORY);
        built.SetSelected(false);
        folder = fc_->InsertEntry(built);
        for (int i = 0; i < kFiles; ++i) {
            SyncFileEntry file(ctx, PathVectorT<std::string>("big/f" + std::to_string(i), '/'), FT_FILE);
            file.SetSelected(false);
            ASSERT_NE(fc_->InsertEntry(file), nullptr);
        }
        fc_->QueueDefaultJob(std::make_unique<SelectForDownloadJob>(fc_.get(), folder, false, nullptr),
                             QueueJobParams());
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        // The save is the sign that the job completed. A pause in the walk must not save, or the
        // count below could come from a half-done walk.
        return fc_->saves == 1;
    }));
    CoreLockGuard lock;
    int marked = 0;
    for (int i = 0; i < kFiles; ++i) {
        const SyncFileEntry* e = fc_->FindEntryByName("big/f" + std::to_string(i));
        // An entry that is missing or lacks either flag is left out, so a part of the tree lost at
        // a pause shows up as a total below 10,000.
        if (e != nullptr && e->IsSelected() && e->HasFlag(SyncFileEntry::pendingDiskOperation)) ++marked;
    }
    EXPECT_EQ(marked, kFiles);
    // One run for the whole walk, not one for each stretch between pauses.
    EXPECT_EQ(fc_->fixRuns, std::vector<std::string>{"SelectForDownloadJob now"});
}

}  // namespace select_for_download_test
