// The clean-up of leftover partial download files and drive test files in
// a real preferences folder: which names go in each mode, what the tree
// keeps, and what is never touched.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/files/jobs/CleanTempFilesJob.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/FolderRemovals.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Drives the temp file clean-up one step at a time and records the path it takes as letters, D for
// a disk step and W for a worker step. Without validation a single disk step does all the work.
// With validation the job lists the leftovers, compares them with the tree on the worker and
// deletes in a second disk step, leaving out the steps that have nothing to do. Further tests
// cover deletions that pass through the service folder, and the rule that decides whether a
// finished job triggers a clean-up. Controllers are made by Make or Create and held by the fixture
// until TearDown.
constexpr int32_t kStepPerform = static_cast<int32_t>(EntryJobState::Perform);
constexpr int32_t kStepPerformDisk = static_cast<int32_t>(EntryJobState::PerformDisk);
constexpr int32_t kStepComplete = static_cast<int32_t>(EntryJobState::Complete);

class CleanTempController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;

    // A file entry of the given size under the root.
    SyncFileEntry* AddFile(const std::string& name, uint64_t size) {
        // The entry is built in memory from the tree's own allocator and handed to the root, so
        // nothing here deletes it.
        SyncFileEntry& root = tree->Root();
        BaseAllocator& allocator = tree->GetAllocator();
        auto* entry = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(&root, name, allocator);
        EXPECT_TRUE(root.AddChild(entry)) << name;
        entry->SetTypeRaw(FT_FILE);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetSizeRaw(size);
        // The have count is not set, which leaves the entry at 0 of 1 pieces, a download in
        // progress. A test makes it complete by raising that count to 1. The total is 1 even for
        // size 0.
        entry->SetTotalPiecesRaw(1);
        entry->SetFlag(SyncFileEntry::selected, true);
        return entry;
    }
};

class CleanTempFilesTest : public ::testing::Test {
protected:
    // Creates no controller, because tests make their own and one makes several. The folder has to
    // exist before Make sets a controller up on it.
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/folder";
        prefs_ = folder_ + "/.sync";
        fs::create_directories(prefs_ + "/sub");
        // A folder whose name ends like a leftover; the clean-up must pass over it because it is
        // not a file.
        fs::create_directories(prefs_ + "/z.!sync");
    }
    // The test's local pointers are already gone here, so clearing the vector releases the last
    // references, and the controllers are destroyed under the core lock.
    void TearDown() override {
        CoreLockGuard lock;
        controllers_.clear();
    }

    // Takes the core lock itself, so callers take their own guard afterwards. In the tests the
    // guard is declared after the returned pointer and is released first; the copy kept in
    // controllers_ stops the controller from being destroyed at that point, outside the lock.
    std::shared_ptr<CleanTempController> Make() {
        CoreLockGuard lock;
        auto c = std::make_shared<CleanTempController>(TransferSettings::CreateChild(*rootSettings_),
                                                       std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, 1);
        c->SetUp(params, nullptr, nullptr, {});
        controllers_.push_back(c);
        return c;
    }

    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

    // Every step in the order the queue would run them; the steps taken.
    static std::string Run(CleanTempFilesJob& job, SyncFilesController& fc) {
        std::string steps;
        // Each call returns the next step, starting with Prepare. A validated run that deletes
        // something goes disk, worker, disk and gives "DWD"; a job that is done straight after
        // Prepare gives "".
        int32_t step = job.Prepare(&fc);
        while (step != kStepComplete) {
            if (step == kStepPerformDisk) {
                steps += 'D';
                step = job.PerformDisk(&fc);
            } else if (step == kStepPerform) {
                steps += 'W';
                step = job.PerformWorker(&fc);
            } else {
                // A step this loop cannot run would never advance, so the test is failed and the
                // loop left rather than spinning forever.
                ADD_FAILURE() << "step " << step;
                break;
            }
        }
        EXPECT_TRUE(job.Complete(&fc));
        return steps;
    }

    LineCapture capture_;
    TempDir dir_{"clean_temp"};
    std::string folder_;
    std::string prefs_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    // Holds the base type, since the virtual controller comes from SyncFilesController::Create and
    // not from the subclass.
    std::vector<std::shared_ptr<SyncFilesController>> controllers_;
};

TEST(CleanTempFilesNames, OnlyTheDriveChecksOwnFileNamesAreDriveTestFiles) {
    struct Case {
        const char* name;
        bool driveTest;
    };
    // A name must be "drive_test_", digits, one underscore, digits and nothing more.
    // "drive_test_12_3.txt" fails on its tail, "drive_test__3" on the empty first number,
    // "drive_test_1_2_3" on the third one and "my_drive_test_1_2" on its prefix.
    const Case cases[] = {
        {"drive_test_1700000000_42", true},
        {"drive_test_0_0", true},
        {"drive_test", false},
        {"drive_tes", false},
        {"drive_test.txt", false},
        {"drive_test_", false},
        {"drive_test_12", false},
        {"drive_test_12_", false},
        {"drive_test_12_ab", false},
        {"drive_test_12_3.txt", false},
        {"drive_test__3", false},
        {"drive_test_1_2_3", false},
        {"my_drive_test_1_2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanTempFilesJob::IsDriveTestName(c.name), c.driveTest) << c.name;
}

TEST_F(CleanTempFilesTest, UnvalidatedRemovesEveryLeftoverAndNothingElse) {
    struct Case {
        const char* name;
        bool removed;
    };
    // The suffix counts only at the very end: ".!sync" alone goes, while "notes.!sync.txt" stays.
    const Case cases[] = {
        {"4A2F.!sync", true},
        {".!sync", true},
        {"drive_test_1700000000_42", true},
        {"drive_tes", false},
        {"drive_test.txt", false},
        {"drive_test_12_ab", false},
        {"notes.!sync.txt", false},
        {"ID", false},
    };
    for (const Case& c : cases) Touch(prefs_ + "/" + c.name);
    // Sub-folders and the folder's own files are never looked at.
    const std::vector<std::string> untouched = {prefs_ + "/sub/y.!sync", prefs_ + "/sub/drive_test_1_2",
                                                folder_ + "/a.!sync", folder_ + "/drive_test_1_2"};
    for (const std::string& path : untouched) Touch(path);

    auto fc = Make();
    CoreLockGuard lock;
    CleanTempFilesJob job(*fc, false);
    // One disk step both finds and deletes; the tree is not consulted in this mode.
    EXPECT_EQ(Run(job, *fc), "D");
    // Exists and removed must be opposites, so each row passes with exactly one of them true.
    for (const Case& c : cases) EXPECT_NE(fs::exists(prefs_ + "/" + c.name), c.removed) << c.name;
    for (const std::string& path : untouched) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(prefs_ + "/z.!sync"));
}

TEST_F(CleanTempFilesTest, ValidatedKeepsThePartialFilesOfDownloadsInProgress) {
    auto fc = Make();
    CoreLockGuard lock;
    const ShareContext& context = *fc->GetShareContextShared();
    SyncFileEntry* downloading = fc->AddFile("big.bin", 10);
    SyncFileEntry* complete = fc->AddFile("done.bin", 10);
    complete->SetHavePiecesRaw(1);
    SyncFileEntry* ignored = fc->AddFile("skip.bin", 10);
    ignored->SetFlag(SyncFileEntry::ignored, true);
    SyncFileEntry* unselected = fc->AddFile("later.bin", 10);
    unselected->SetFlag(SyncFileEntry::selected, false);
    // Also at 0 of 1 pieces, like big.bin, yet its partial file goes: an entry without content has
    // nothing to download.
    SyncFileEntry* empty = fc->AddFile("empty.bin", 0);

    struct Case {
        const char* name;
        std::string path;
        bool kept;
    };
    // Only the first row is a partial file that must stay. The last is kept for another reason, as
    // its name is not one of the drive check's own.
    std::vector<Case> cases = {
        {"downloading", downloading->GetDownloadFilePath(context), true},
        {"complete", complete->GetDownloadFilePath(context), false},
        {"ignored", ignored->GetDownloadFilePath(context), false},
        {"unselected", unselected->GetDownloadFilePath(context), false},
        {"empty", empty->GetDownloadFilePath(context), false},
        {"of no entry", prefs_ + "/0000000000000000000000000000000000000000.!sync", false},
        {"drive test", prefs_ + "/drive_test_1_2", false},
        {"user file", prefs_ + "/drive_test.txt", true},
    };
    for (const Case& c : cases) {
        // The job looks directly in the preferences folder and no deeper. A partial path anywhere
        // else would survive unseen, and the kept rows would prove nothing.
        ASSERT_EQ(fs::path(c.path).parent_path().string(), prefs_) << c.name;
        Touch(c.path);
    }
    // Reuses the name of the complete entry's partial file, which is removed one level up, so its
    // survival depends on the sub-folder alone.
    Touch(prefs_ + "/sub/" + fs::path(cases[1].path).filename().string());

    CleanTempFilesJob job(*fc, true);
    EXPECT_EQ(Run(job, *fc), "DWD");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(prefs_ + "/sub/" + fs::path(cases[1].path).filename().string()));
}

// A deletion cut off between its rename and its delete (here: a service
// folder that lets nothing go; in the field, a kill) leaves the old bytes
// where the start's clean-up clears them, never under a hidden name among
// the user's files, which the scan ignores.
TEST_F(CleanTempFilesTest, ADeletionCutOffBeforeItsDeleteIsClearedAtTheNextStart) {
    auto fc = Make();
    // The append-only flag below is put on prefs_, so this has to be the folder that deletions are
    // renamed into.
    ASSERT_EQ(fc->GetShareContextShared()->syncFolderPath, prefs_);
    fs::create_directories(folder_ + "/from-c");
    Touch(folder_ + "/from-c/old.txt");
    const auto temporaries = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // Both ends of the name are needed: the prefix marks a renamed deletion, the suffix is
            // what lets the clean-up recognise it.
            if (name.starts_with(".deleted.") && name.ends_with(".!sync")) names.push_back(name);
        }
        return names;
    };
    {
        // Such a folder accepts new names but refuses to drop any, so the rename into it works and
        // the delete fails. The inner block ends the restriction before the clean-up runs.
        const testsupport::ScopedAppendOnly cutOff(prefs_);
        if (!cutOff.Set()) GTEST_SKIP() << "append-only flag not available here";
        ErrorInfo error;
        // False although the file has already left its place: the rename succeeded, and EPERM
        // comes from the delete that followed.
        EXPECT_FALSE(fc->Removals().DeleteFileByRename(folder_ + "/from-c/old.txt", &error));
        EXPECT_EQ(error.system_error, EPERM);
    }
    EXPECT_FALSE(fs::exists(folder_ + "/from-c/old.txt"));
    EXPECT_TRUE(temporaries(folder_ + "/from-c").empty());
    // Exactly one leftover must exist before the job runs, or the empty result at the end would
    // say nothing.
    ASSERT_EQ(temporaries(prefs_).size(), 1u);

    CoreLockGuard lock;
    // Validation does not save the leftover, since no entry in the tree is downloading to that
    // name.
    CleanTempFilesJob job(*fc, true);
    EXPECT_EQ(Run(job, *fc), "DWD");
    EXPECT_TRUE(temporaries(prefs_).empty());
}

// The core thread resolves the service folder again when the folder moves
// while the folder's disk steps delete through it: a deletion takes the
// place of the folder under the core lock (a thread sanitizer build reports
// a read without it).
TEST_F(CleanTempFilesTest, DeletionsOnADiskStepReadThePlaceTheCoreThreadSetsAgain) {
    auto fc = Make();
    constexpr int kFiles = 40;
    fs::create_directories(folder_ + "/gone");
    for (int i = 0; i < kFiles; ++i) Touch(folder_ + "/gone/" + std::to_string(i));
    BencodedDict stored;
    // The same name the folder already uses, so each reload sets the place again without changing
    // where it points.
    stored.InsertString("prefs_folder_name", ".sync");
    std::atomic<bool> deleting{true};
    // The lock is taken anew in every pass, which lets the deletions on the test's thread get in
    // between. That thread must not hold the lock itself during the loop below.
    std::thread core([&] {
        while (deleting.load()) {
            CoreLockGuard lock;
            fc->LoadPrefsFolderName(stored);
        }
    });
    // Uses EXPECT and not ASSERT on purpose: an early return would destroy a thread that is still
    // joinable, and that ends the whole program.
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(fc->Removals().DeleteFileByRename(folder_ + "/gone/" + std::to_string(i), nullptr)) << i;
    // Has to come before the join, because the thread leaves its loop only when it reads false.
    deleting.store(false);
    core.join();
    EXPECT_TRUE(fs::is_empty(folder_ + "/gone"));
    // Each deletion must also have finished its second half, leaving no renamed file in the
    // service folder.
    for (const fs::directory_entry& e : fs::directory_iterator(prefs_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".deleted.")) << e.path();
}

TEST_F(CleanTempFilesTest, ValidatedWithNothingToRemoveSkipsTheDeletionStep) {
    auto fc = Make();
    CoreLockGuard lock;
    SyncFileEntry* downloading = fc->AddFile("big.bin", 10);
    const std::string partial = downloading->GetDownloadFilePath(*fc->GetShareContextShared());
    Touch(partial);
    {
        CleanTempFilesJob job(*fc, true);
        // The worker finds that the one listed file belongs to a running download, so the list of
        // deletions is empty and the second disk step is left out.
        EXPECT_EQ(Run(job, *fc), "DW");
    }
    EXPECT_TRUE(fs::exists(partial));
    // No leftover at all: the listing is the only step.
    fs::remove(partial);
    // A new job, because the first one has already run to completion.
    CleanTempFilesJob job(*fc, true);
    EXPECT_EQ(Run(job, *fc), "D");
}

TEST_F(CleanTempFilesTest, AVirtualControllerHasNoTempFilesToClean) {
    Touch(prefs_ + "/x.!sync");
    std::shared_ptr<SyncFilesController> fc;
    {
        CoreLockGuard lock;
        fc = SyncFilesController::Create(TransferSettings::CreateChild(*rootSettings_),
                                         std::make_shared<ShareContext>(), 2);
        controllers_.push_back(fc);
    }
    ASSERT_TRUE(fc->IsVirtual());
    CoreLockGuard lock;
    // Throws away the lines logged so far, so the message found below comes from the job.
    capture_.Take();
    CleanTempFilesJob job(*fc, false);
    // Prepare ends the job at once. Validation is off, so x.!sync would have been deleted had any
    // step run on this folder.
    EXPECT_EQ(Run(job, *fc), "");
    EXPECT_TRUE(fs::exists(prefs_ + "/x.!sync"));
    bool said = false;
    for (const std::string& line : capture_.Take()) said |= line.find("no temp files") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(CleanTempFilesTest, AFolderThatCannotBeListedEndsTheJobWithOneLine) {
    auto fc = Make();
    CoreLockGuard lock;
    // Removed after Make, so the controller is set up normally and the folder is missing only when
    // the job lists it.
    fs::remove_all(prefs_);
    capture_.Take();
    CleanTempFilesJob job(*fc, true);
    // The failed listing goes straight to completion, without a worker or deletion step.
    EXPECT_EQ(Run(job, *fc), "D");
    // A count rather than a flag, so a second error line would fail the test too.
    int errors = 0;
    for (const std::string& line : capture_.Take())
        errors += line.find("error while walking folder") != std::string::npos ? 1 : 0;
    EXPECT_EQ(errors, 1);
}

TEST_F(CleanTempFilesTest, OnlyAFailedJobEndOfARunningFolderCleansUnlessSuffixesAreKept) {
    struct Case {
        int32_t state;
        bool started;
        bool keepSuffixes;
        bool cleans;
    };
    // States 15 to 17 clean up; 14 and 18 check both edges of that range, and 6 lies well outside
    // it. The last two rows take the accepted state 16 and change one condition each: the folder
    // is not started, or suffixes are kept.
    const Case cases[] = {
        {15, true, false, true},  {16, true, false, true},   {17, true, false, true},
        {14, true, false, false}, {6, true, false, false},   {18, true, false, false},
        {16, false, false, false}, {16, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " started " << c.started << " keep "
                                        << c.keepSuffixes);
        // A new controller for each row, so neither a started folder nor the suffix setting
        // carries over to the next one.
        auto fc = Make();
        CoreLockGuard lock;
        fc->GetSettings()->Set<bool>(tsid::transfer_job_keep_suffixes, c.keepSuffixes);
        if (c.started) fc->TryStart();
        EXPECT_EQ(fc->ShouldCleanTempFilesAtJobEnd(c.state), c.cleans);
    }
}

}  // namespace
