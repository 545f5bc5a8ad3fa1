// Clearing what a selective-sync folder downloaded, in a real folder: files
// with content and their partial files go, everything else stays, and a
// link planted in the folder never leads the deletion outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/files/jobs/CleanDownloadedFilesJob.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "core/FolderParams.h"

namespace {

namespace fs = std::filesystem;

// Builds matching pairs of tree entries and real files, then runs the clean-up job over them. The
// controller subclass stores the job that QueueCleanDownloadedFiles creates, and QueueAndRun takes
// it through its states in the test's own thread. Whether a file should go is decided by its
// entry: the entry needs content, and the folder must be in selective sync. Make chooses that mode
// and can replace the controller within a test.
struct CleanDownloadedQueued {
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
};

class CleanDownloadedController final : public SyncFilesController {
public:
    using SyncFilesController::QueueJob;
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        queued.push_back(CleanDownloadedQueued{std::move(job), params});
    }
    // An entry of the given kind and size under parent (null: the root).
    SyncFileEntry* Add(const std::string& name, FileType type, uint64_t size, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, parent, name, type);
        entry->SetSizeRaw(size);
        // A non-empty entry gets 1 of 1 pieces and so counts as downloaded; size 0 gets 0 of 0.
        // With size 10 the job deletes the file, with size 0 it leaves it.
        entry->SetTotalPiecesRaw(size != 0 ? 1 : 0);
        entry->SetHavePiecesRaw(size != 0 ? 1 : 0);
        // Set on every entry, so a test can tell an entry the job deselected from one it left
        // alone.
        entry->SetFlag(SyncFileEntry::selected, true);
        return entry;
    }
    std::vector<CleanDownloadedQueued> queued;
};

class CleanDownloadedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/folder";
        outside_ = dir_.path() + "/outside";
        fs::create_directories(folder_ + "/.sync");
        fs::create_directories(outside_);
        Make(true);
    }
    // SetUp calls this with true, and the non-selective test calls it again with false. It takes
    // the core lock itself, so that test calls it before its own guard.
    void Make(bool selective) {
        CoreLockGuard lock;
        // Jobs of the previous controller go while that controller is still alive, since the next
        // statement replaces it. On the first call there is none.
        if (fc_) fc_->queued.clear();
        fc_ = std::make_shared<CleanDownloadedController>(TransferSettings::CreateChild(*rootSettings_),
                                                          std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, 1);
        params.selectiveSync = selective;
        fc_->SetUp(params, nullptr, nullptr, {});
        // The strategy is set up from the same parameters as the controller, so both see the same
        // selective-sync choice. The assertion can be used here because the helper returns void;
        // on failure it leaves Make only.
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }
    void TearDown() override {
        CoreLockGuard lock;
        fc_->queued.clear();
        fc_.reset();
    }

    // Writes ten bytes, the size given to the non-empty entries. The parent folder must exist
    // already, because the stream does not create it and a failed open raises no error.
    static void Touch(const std::string& path) { std::ofstream(path) << "0123456789"; }

    // The controller's entry point, then the steps as the queue runs them.
    EntryJobState QueueAndRun() {
        // Emptied first, so a count of one proves that this call queued the job.
        fc_->queued.clear();
        fc_->QueueCleanDownloadedFiles();
        EXPECT_EQ(fc_->queued.size(), 1u);
        BaseEntryJob& job = *fc_->queued.back().job;
        EXPECT_STREQ(job.GetName(), "CleanDownloadedFilesJob");
        const EntryJobState state = job.GetNextState(fc_.get());
        // For any other state nothing more is run; the caller compares the returned state to see
        // that the job chose to skip.
        if (state == EntryJobState::PerformDisk) {
            EXPECT_TRUE(job.Perform(fc_.get()));
            EXPECT_TRUE(job.Complete(fc_.get()));
        }
        return state;
    }

    LineCapture capture_;
    // Declared before the controller, so the folder is deleted after the controller is gone.
    testsupport::TempDir dir_{"clean_downloaded"};
    std::string folder_;
    std::string outside_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<CleanDownloadedController> fc_;
};

TEST_F(CleanDownloadedFilesTest, RemovesDownloadedFilesAndPartialsAndKeepsTheRest) {
    CoreLockGuard lock;
    ASSERT_TRUE(fc_->IsSelectiveSync());
    const ShareContext& context = *fc_->GetShareContextShared();
    // Needed on disk before deep.bin can be written into it; adding the docs entry changes only
    // the tree.
    fs::create_directories(folder_ + "/docs");
    SyncFileEntry* docs = fc_->Add("docs", FT_DIRECTORY, 0);
    SyncFileEntry* top = fc_->Add("top.bin", FT_FILE, 10);
    SyncFileEntry* deep = fc_->Add("deep.bin", FT_FILE, 10, docs);
    SyncFileEntry* empty = fc_->Add("empty.txt", FT_FILE, 0);
    // An entry whose file is already gone is no failure.
    SyncFileEntry* gone = fc_->Add("gone.bin", FT_FILE, 10);
    // Both partial paths are taken while the entries are still as they were added, before the job
    // changes them.
    const std::string topPartial = top->GetDownloadFilePath(context);
    const std::string deepPartial = deep->GetDownloadFilePath(context);

    struct Case {
        std::string path;
        bool removed;
    };
    // empty.txt has ten bytes on disk but an entry of size 0, so its survival shows that the entry
    // decides and not the file. The other two kept files have no entry at all. gone.bin is left
    // out of the list, so it is never written.
    const std::vector<Case> cases = {
        {folder_ + "/top.bin", true},          {folder_ + "/docs/deep.bin", true},
        {topPartial, true},                    {deepPartial, true},
        {folder_ + "/empty.txt", false},       {folder_ + "/not-in-tree.bin", false},
        {folder_ + "/docs/local.txt", false},
    };
    for (const Case& c : cases) Touch(c.path);

    EXPECT_EQ(QueueAndRun(), EntryJobState::PerformDisk);
    // The two flags must differ: a removed file gives exists false against removed true, a kept
    // one true against false.
    for (const Case& c : cases) EXPECT_NE(fs::exists(c.path), c.removed) << c.path;
    EXPECT_TRUE(fs::is_directory(folder_ + "/docs"));
    // The downloaded entries went through the strategy; the rest is as it was.
    for (SyncFileEntry* entry : {top, deep, gone}) {
        EXPECT_FALSE(entry->IsSelected()) << entry->GetPath();
        EXPECT_FALSE(entry->ExistsOnDisk(false)) << entry->GetPath();
    }
    EXPECT_TRUE(empty->IsSelected());
    EXPECT_TRUE(docs->IsSelected());

    int unable = 0;
    bool queuedLine = false, completed = false;
    for (const std::string& line : capture_.Take()) {
        unable += line.find("unable to delete") != std::string::npos ? 1 : 0;
        queuedLine |= line.find("Queue clean downloaded files job") != std::string::npos;
        completed |= line.find("Clean downloaded files job completed") != std::string::npos;
    }
    // gone.bin is the entry that could raise this count: a missing file must not be logged as a
    // failed delete.
    EXPECT_EQ(unable, 0);
    EXPECT_TRUE(queuedLine);
    EXPECT_TRUE(completed);
}

TEST_F(CleanDownloadedFilesTest, AFolderThatIsNotSelectiveSyncKeepsEverything) {
    Make(false);
    CoreLockGuard lock;
    ASSERT_FALSE(fc_->IsSelectiveSync());
    SyncFileEntry* file = fc_->Add("top.bin", FT_FILE, 10);
    Touch(folder_ + "/top.bin");
    // The job is still queued and skips itself when asked for its state, so neither the file nor
    // the entry changes.
    EXPECT_EQ(QueueAndRun(), EntryJobState::Skip);
    EXPECT_TRUE(fs::exists(folder_ + "/top.bin"));
    EXPECT_TRUE(file->IsSelected());
    EXPECT_TRUE(file->ExistsOnDisk(false));
}

TEST_F(CleanDownloadedFilesTest, LinksPlantedInTheFolderNeverLeadTheDeletionOutside) {
    CoreLockGuard lock;
    ASSERT_TRUE(fc_->IsSelectiveSync());
    // A folder link and a file link, both pointing outside, each named as a
    // downloaded entry expects.
    Touch(outside_ + "/secret.bin");
    Touch(outside_ + "/target.bin");
    // The first argument is the target, the second the link. From here on folder/out/secret.bin
    // resolves to outside/secret.bin, so a delete by plain path would reach the outer file.
    fs::create_directory_symlink(outside_, folder_ + "/out");
    fs::create_symlink(outside_ + "/target.bin", folder_ + "/link.bin");
    SyncFileEntry* out = fc_->Add("out", FT_DIRECTORY, 0);
    // Complete and selected like any downloaded entry, so the link on its path is the one thing
    // that sets it apart.
    fc_->Add("secret.bin", FT_FILE, 10, out);
    fc_->Add("link.bin", FT_FILE, 10);

    // The disk step must really run; had the job skipped, the outside files would survive for the
    // wrong reason.
    EXPECT_EQ(QueueAndRun(), EntryJobState::PerformDisk);
    EXPECT_TRUE(fs::exists(outside_ + "/secret.bin"));
    EXPECT_TRUE(fs::exists(outside_ + "/target.bin"));
    // The file link itself is what lay in the folder: it goes, its target stays.
    EXPECT_FALSE(fs::is_symlink(folder_ + "/link.bin"));
    EXPECT_TRUE(fs::is_symlink(folder_ + "/out"));
}

}  // namespace
