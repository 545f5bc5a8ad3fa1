// Moving a receiving transfer job's files from the temporary location to the
// destination on a real folder: files land at their relative places, what is
// in the way is archived or removed by size, links are never followed out of
// the destination, and a stopped move still resumes the controller and tells
// its creator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/TransferJobDiskFixture.h"
#include "fs/MutexFileRecord.h"
#include "support/InterceptorPipes.h"
#include "util/process/Interceptor.h"

namespace {

namespace fs = std::filesystem;

// The status a file that could not be put in place carries.
constexpr uint32_t kMoveTestMoveInPlaceStatus = 0x80000003u;

struct MoveTestOutcome {
    int calls = 0;
    bool succeeded = false;
};

class MoveTransferJobFilesTest : public transferjobdisk::TransferJobDiskFixture {
protected:
    // The job as the controller's queue runs it: prepared on the core thread,
    // the walk on this thread until it ends (moves on the disk pool), then
    // completed on the core thread; posted tasks run after.
    MoveTestOutcome RunMove(const std::function<void()>& afterPrepare = {}) {
        MoveTestOutcome outcome;
        auto job = Locked([&] {
            return std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(fc_.get(), [&outcome](bool ok) {
                ++outcome.calls;
                outcome.succeeded = ok;
            });
        });
        EXPECT_STREQ(job->GetName(), "MoveTransferJobFilesToOriginalDestinationJob");
        EXPECT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
        if (afterPrepare) afterPrepare();
        while (job->GetPhase() == BaseEntryCoJob::kDiskRunning) {
            job->Perform(fc_.get());
            if (job->GetPhase() == BaseEntryCoJob::kDiskRunning) std::this_thread::yield();
        }
        EXPECT_TRUE(Locked([&] { return job->Complete(fc_.get()); }));
        job.reset();
        Cycle();
        return outcome;
    }
    static bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    // The archived copies of files of size bytes below the preferences folder.
    int ArchivedOfSize(uint64_t size) const {
        int count = 0;
        const std::string archive = destination_ + "/.sync/Archive";
        if (!fs::exists(archive)) return 0;
        for (const auto& item : fs::recursive_directory_iterator(archive))
            if (item.is_regular_file() && item.file_size() == size) ++count;
        return count;
    }
};

TEST_F(MoveTransferJobFilesTest, ReceivedFilesLandInPlaceAndTheTemporaryFoldersGo) {
    StartController(true, true);
    ASSERT_EQ(Locked([&] { return fc_->GetPath(); }), Tmp());
    const std::vector<std::string> files = {"a.txt", "dir/b.txt", "dir/sub/c.txt", "empty-sibling/d.txt"};
    Locked([&] {
        fc_->Add("a.txt", FT_FILE, 5);
        fc_->Add("dir", FT_DIRECTORY);
        fc_->Add("dir/b.txt", FT_FILE, 9);
        fc_->Add("dir/sub", FT_DIRECTORY);
        fc_->Add("dir/sub/c.txt", FT_FILE, 13);
        fc_->Add("empty-sibling", FT_DIRECTORY);
        fc_->Add("empty-sibling/d.txt", FT_FILE, 19);
        fc_->TryStart();
    });
    for (const std::string& file : files) Write(Tmp() + "/" + file, file);
    // A service file without an entry goes to the preferences folder.
    Write(Tmp() + "/service.dat", "service");

    const MoveTestOutcome outcome = RunMove();

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.succeeded);
    for (const std::string& file : files) EXPECT_EQ(Read(destination_ + "/" + file), file) << file;
    EXPECT_EQ(Read(destination_ + "/.sync/service.dat"), "service");
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_EQ(Locked([&] { return fc_->GetPath(); }), destination_);
    EXPECT_TRUE(Locked([&] { return fc_->IsStarted(); }));
    const std::vector<std::string> lines = LinesStartingWith("FC[");
    EXPECT_TRUE(HasLine(lines, "[move] origin path='" + destination_ + "'"));
    EXPECT_TRUE(HasLine(lines, "[move] tmp    path='" + Tmp() + "'"));
    EXPECT_TRUE(HasLine(lines, "[move] complete - 1"));
    EXPECT_FALSE(HasLine(lines, "[move] cancelled"));
}

// Files moved by several disk workers at once get their entries' times; the
// entries, and the folder above them that each change marks, are written by
// the walk alone and under the core lock, while the core thread reads the
// tree (ThreadSanitizer tells).
TEST_F(MoveTransferJobFilesTest, FilesMovedOnTheDiskPoolGetTheirEntriesTimes) {
    StartController(true, true, 4);
    constexpr int kFiles = 300;
    constexpr int64_t kMTime = 1600000000;
    std::vector<SyncFileEntry*> entries;
    Locked([&] {
        fc_->Add("many", FT_DIRECTORY);
        for (int i = 0; i < kFiles; ++i) {
            SyncFileEntry* entry = fc_->Add("many/f" + std::to_string(i), FT_FILE, 1);
            entry->SetMTime(kMTime + i);
            // A time the storage kept: writing the entry's own forgets it.
            entry->SetRCTime(kMTime - 1);
            entries.push_back(entry);
        }
        // As after a save: the first change marks the folders above.
        for (SyncFileEntry* entry : entries) entry->SetFlag(SyncFileEntry::modified, false);
        for (SyncFileEntry* folder = entries.front()->GetParent(); folder != nullptr; folder = folder->GetParent()) {
            folder->SetFlag(SyncFileEntry::modified, false);
            folder->SetFlag(SyncFileEntry::childrenModified, false);
        }
        fc_->TryStart();
    });
    for (int i = 0; i < kFiles; ++i) Write(Tmp() + "/many/f" + std::to_string(i), "x");

    // The core thread's walks of the tree, as the archive's restore search.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            CoreLockGuard lock;
            size_t marked = 0;
            for (const SyncFileEntry* entry : entries) marked += entry->HasFlag(SyncFileEntry::modified) ? 1 : 0;
            marked += entries.front()->GetParent()->HasFlag(SyncFileEntry::childrenModified) ? 1 : 0;
            EXPECT_LE(marked, entries.size() + 1);
        }
    });
    const MoveTestOutcome outcome = RunMove();
    done = true;
    reader.join();

    EXPECT_TRUE(outcome.succeeded);
    for (int i = 0; i < kFiles; ++i) {
        struct stat st {};
        ASSERT_EQ(::stat((destination_ + "/many/f" + std::to_string(i)).c_str(), &st), 0) << i;
        EXPECT_EQ(st.st_mtime, kMTime + i) << i;
        EXPECT_EQ(Locked([&] { return entries[i]->GetRCTime(); }), -1) << i;
    }
    EXPECT_TRUE(Locked([&] { return entries.front()->GetParent()->HasFlag(SyncFileEntry::childrenModified); }));
}

// A move that had finished when the agent was killed, before the job's
// state was saved, runs again at the restart and finds no staging folder:
// nothing is left to move, and the files already in place stay.
TEST_F(MoveTransferJobFilesTest, AMoveRunAgainAfterItsStagingFolderWentSucceedsWithNothingToMove) {
    StartController(true, true);
    Locked([&] {
        fc_->Add("a.txt", FT_FILE, 5);
        fc_->TryStart();
    });
    Write(destination_ + "/a.txt", "moved");
    fs::remove_all(Tmp());

    const MoveTestOutcome outcome = RunMove();

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(Read(destination_ + "/a.txt"), "moved");
    for (const std::string& heard : errors_->heard) EXPECT_NE(heard.rfind("add:", 0), 0u) << heard;
}

// The temporary location has service files of its own while the folder
// works there (identity files, lists, possibly archived versions). They
// never reach the destination, whose service folder has its own; the
// temporary location goes with them unless its archive holds something,
// which then stays where it is, or the folder's database lives there. A
// service file of the temporary root still moves into the destination's
// service folder.
TEST_F(MoveTransferJobFilesTest, TheTemporaryLocationsOwnServiceFolderNeverReachesTheDestination) {
    enum class Left { Nothing, Archive, Everything };
    struct Case {
        const char* label;
        bool archived;
        bool databaseThere;
        Left left;
    };
    const std::vector<Case> cases = {
        {"identity files and lists only", false, false, Left::Nothing},
        {"an archived version", true, false, Left::Archive},
        {"the database in the service folder", false, true, Left::Everything},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        destination_ = dir_.path() + "/dest-" + std::to_string(run++);
        StartController(true, true, 2, [&](TransferSettings& s) {
            s.Set<bool>(tsid::db_locate_in_prefs_folder, c.databaseThere);
        });
        // What the folder writes for itself where it works, as its start
        // does.
        fs::create_directories(Tmp() + "/.sync");
        Locked([&] {
            fc_->Add("a.txt", FT_FILE, 5);
            fc_->CreateMutexFile(0);
            ASSERT_NE(fc_->GetMutexFile(), nullptr);
            fc_->GetMutexFile()->Check(*fc_, true);
            fc_->InitIgnoreList();
            fc_->InitStreamWhiteList();
            fc_->TryStart();
        });
        ASSERT_TRUE(fs::exists(Tmp() + "/.sync/ID"));
        Write(Tmp() + "/a.txt", "a.txt");
        Write(Tmp() + "/service.dat", "service");
        if (c.archived) Write(Tmp() + "/.sync/Archive/a.txt", "old");
        const std::vector<std::string> own = Listing(Tmp() + "/.sync");

        const MoveTestOutcome outcome = RunMove();

        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(Read(destination_ + "/a.txt"), "a.txt");
        EXPECT_EQ(Read(destination_ + "/.sync/service.dat"), "service");
        EXPECT_FALSE(fs::exists(destination_ + "/.sync/.sync"));
        EXPECT_TRUE(fs::exists(destination_ + "/.sync/ID"));
        switch (c.left) {
            case Left::Nothing:
                EXPECT_FALSE(fs::exists(Tmp())) << ::testing::PrintToString(Listing(Tmp()));
                break;
            case Left::Archive:
                EXPECT_EQ(Listing(Tmp()), (std::vector<std::string>{".sync", ".sync/Archive", ".sync/Archive/a.txt"}));
                EXPECT_EQ(Read(Tmp() + "/.sync/Archive/a.txt"), "old");
                break;
            case Left::Everything:
                EXPECT_EQ(Listing(Tmp() + "/.sync"), own);
                break;
        }
        TearDown();
        SetUp();
    }
}

// Entries the temporary location stores under names of their own on disk
// (a folder and a file in it) land under those names and keep them: the
// temporary location lies on the destination's storage, so a name it needed
// is needed there too, while the entries' own names stay what peers know.
// Neither is taken for a service item of the temporary root.
TEST_F(MoveTransferJobFilesTest, EntriesStoredUnderNamesOfTheirOwnOnDiskLandUnderThemAndKeepThem) {
    StartController(true, true);
    Locked([&] {
        SyncFileEntry* folder = fc_->Add("dir", FT_DIRECTORY);
        SyncFileEntry* file = fc_->Add("dir/a:b", FT_FILE, 5);
        fc_->Add("plain.txt", FT_FILE, 5);
        file->SetNameOnDisk("a_b");
        folder->SetNameOnDisk("dir_1");
        fc_->TryStart();
    });
    Write(Tmp() + "/dir_1/a_b", "a_b..");
    Write(Tmp() + "/plain.txt", "plain");

    const MoveTestOutcome outcome = RunMove();

    EXPECT_TRUE(outcome.succeeded);
    std::vector<std::string> placed = Listing(destination_);
    std::erase_if(placed, [](const std::string& path) { return path.rfind(".sync", 0) == 0; });
    EXPECT_EQ(placed, (std::vector<std::string>{"dir_1", "dir_1/a_b", "plain.txt"}));
    EXPECT_EQ(Read(destination_ + "/dir_1/a_b"), "a_b..");
    EXPECT_FALSE(fs::exists(Tmp()));
    Locked([&] {
        SyncFileEntry* root = fc_->GetRootEntry();
        SyncFileEntry* folder = root->FindChildByDiskName("dir_1");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->GetName(), "dir");
        SyncFileEntry* file = folder->FindChildByDiskName("a_b");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetName(), "a:b");
        EXPECT_EQ(file->GetFullPath(), destination_ + "/dir_1/a_b");
    });
    EXPECT_TRUE(listener_.heard.empty()) << ::testing::PrintToString(listener_.heard);
}

// Once moved, the controller checks its identity files in the destination at
// once: a destination without one gets the folder's shared file, one holding
// another folder's keeps it and the controller reports the clash, so that
// nothing there is cleaned up as this folder's.
TEST_F(MoveTransferJobFilesTest, TheDestinationGetsTheFoldersIdentityFileOrReportsAnotherOne) {
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "another folder's file" : "no file");
        const std::string idFile = destination_ + "/.sync/ID";
        std::filesystem::remove_all(destination_);
        if (foreign) Write(idFile, std::string(32, 'x'));
        StartController(true, true);
        Locked([&] { fc_->TryStart(); });
        const MoveTestOutcome outcome = RunMove();
        EXPECT_TRUE(outcome.succeeded);
        const std::shared_ptr<SyncMutexFile> mutex = Locked([&] { return fc_->GetMutexFile(); });
        ASSERT_NE(mutex, nullptr);
        ASSERT_NE(mutex->GetSharedRecord(), nullptr);
        EXPECT_EQ(mutex->GetSharedRecord()->GetPath(), idFile);
        ASSERT_TRUE(std::filesystem::exists(idFile));
        if (foreign) {
            EXPECT_EQ(Read(idFile), std::string(32, 'x'));
            EXPECT_NE(mutex->GetState(), 0);
        } else {
            EXPECT_EQ(mutex->GetState(), 0);
        }
        Locked([&] {
            fc_->queued.clear();
            fc_.reset();
        });
        Cycle();
        if (diskIO_) diskIO_->DestroyPool(driveId_);
        diskIO_.reset();
    }
}

TEST_F(MoveTransferJobFilesTest, AFileInTheWayIsArchivedUpToTheVersioningLimitElseDeleted) {
    constexpr uint64_t kInTheWay = 5 * 1048576;
    struct Case {
        int maxMiB;
        bool archived;
    };
    for (const Case& c : std::vector<Case>{{1, false}, {1000, true}}) {
        SCOPED_TRACE(c.maxMiB);
        destination_ = dir_.path() + "/dest-" + std::to_string(c.maxMiB);
        StartController(true, true, 2,
                        [&](TransferSettings& s) { s.Set<int>(tsid::max_file_size_for_versioning, c.maxMiB); });
        Locked([&] { fc_->Add("big.bin", FT_FILE, 3); });
        Write(Tmp() + "/big.bin", "new");
        Write(destination_ + "/big.bin", std::string(kInTheWay, 'o'));

        const MoveTestOutcome outcome = RunMove();

        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(Read(destination_ + "/big.bin"), "new");
        EXPECT_EQ(ArchivedOfSize(kInTheWay), c.archived ? 1 : 0);
        const std::vector<std::string> lines = LinesStartingWith("FC[");
        EXPECT_EQ(HasLine(lines, "[move] archived file"), c.archived);
        EXPECT_EQ(HasLine(lines, "[move] removed file"), !c.archived);
        TearDown();
        SetUp();
    }
}

TEST_F(MoveTransferJobFilesTest, LinksInTheDestinationAreNeverFollowedOut) {
    StartController(true, true);
    Write(outside_ + "/target.txt", "outside");
    // A file link where a tree file goes, and a folder link where a tree
    // folder goes.
    fs::create_symlink(outside_ + "/target.txt", destination_ + "/a.txt");
    fs::create_directory_symlink(outside_, destination_ + "/dir");
    Locked([&] {
        fc_->Add("a.txt", FT_FILE, 3);
        fc_->Add("dir", FT_DIRECTORY);
        fc_->Add("dir/b.txt", FT_FILE, 3);
    });
    Write(Tmp() + "/a.txt", "new");
    Write(Tmp() + "/dir/b.txt", "bbb");

    const MoveTestOutcome outcome = RunMove();

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.succeeded);
    // The file link went as a link; the file took its place.
    EXPECT_FALSE(fs::is_symlink(destination_ + "/a.txt"));
    EXPECT_EQ(Read(destination_ + "/a.txt"), "new");
    // Nothing reached the outside through the folder link: the file stays in
    // the temporary location and the folder error says why.
    EXPECT_EQ(Read(outside_ + "/target.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside_ + "/b.txt"));
    EXPECT_EQ(Read(Tmp() + "/dir/b.txt"), "bbb");
    ASSERT_FALSE(errors_->heard.empty());
    EXPECT_EQ(errors_->heard.front().rfind("add:7:Failed to create directory at \"" + destination_ + "/dir\"", 0),
              0u)
        << errors_->heard.front();
}

TEST_F(MoveTransferJobFilesTest, AFailedMoveMarksTheEntryAndALaterMoveClearsIt) {
    StartController(true, true);
    Locked([&] { fc_->Add("a.txt", FT_FILE, 3); });
    Write(Tmp() + "/a.txt", "new");
    // A folder with content stands where the file goes: it is not removed.
    Write(destination_ + "/a.txt/keep.txt", "keep");

    MoveTestOutcome first = RunMove();
    EXPECT_FALSE(first.succeeded);
    EXPECT_EQ(Read(destination_ + "/a.txt/keep.txt"), "keep");
    EXPECT_EQ(Read(Tmp() + "/a.txt"), "new");
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"+" + std::to_string(kMoveTestMoveInPlaceStatus) + ":a.txt"});
    EXPECT_TRUE(HasLine(LinesStartingWith("FC["), "[move] failed to delete file"));

    // The way cleared, the next run (the controller is on the destination
    // now) takes the file from where it stayed.
    fs::remove_all(destination_ + "/a.txt");
    listener_.heard.clear();
    errors_->heard.clear();
    MoveTestOutcome second = RunMove();
    EXPECT_TRUE(second.succeeded);
    EXPECT_EQ(Read(destination_ + "/a.txt"), "new");
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"-" + std::to_string(kMoveTestMoveInPlaceStatus) + ":a.txt"});
}

TEST_F(MoveTransferJobFilesTest, AStoppedMoveResumesTheControllerAndReportsFailure) {
    struct Case {
        const char* label;
        bool shutdown;
        const char* line;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"interceptor abort", false, "[move] aborting", true},
        {"shutdown", true, "[move] cancel move due to shutdown", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        destination_ = dir_.path() + "/dest-" + std::string(c.shutdown ? "shutdown" : "abort");
        // Moves run in the walk, so the order below is fixed.
        StartController(true, false);
        Locked([&] {
            fc_->Add("a.txt", FT_FILE, 1);
            fc_->Add("b.txt", FT_FILE, 1);
            fc_->TryStart();
        });
        Write(Tmp() + "/a.txt", "a");
        Write(Tmp() + "/b.txt", "b");
        testsupport::TempDir pipes("move_interceptor");
        std::unique_ptr<testsupport::InterceptorPipes> harness;
        if (!c.shutdown) {
            harness = std::make_unique<testsupport::InterceptorPipes>(pipes.path(), "mv");
            ASSERT_TRUE(harness->Connect());
            ASSERT_TRUE(harness->Reply("{\"abort\":true}"));
        }

        const MoveTestOutcome outcome = RunMove([&] {
            if (c.shutdown) Locked([&] { fc_->Shutdown(); });
        });

        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(Locked([&] { return fc_->IsStarted(); }), c.resumed);
        // Nothing was moved, and the temporary location stays.
        EXPECT_EQ(Read(Tmp() + "/a.txt"), "a");
        EXPECT_EQ(Read(Tmp() + "/b.txt"), "b");
        const std::vector<std::string> lines = LinesStartingWith("FC[");
        EXPECT_TRUE(HasLine(lines, c.line));
        EXPECT_TRUE(HasLine(lines, "[move] cancelled"));
        harness.reset();
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// A queue that stops drops its jobs unrun: the creator still hears once.
TEST_F(MoveTransferJobFilesTest, AMoveDroppedUnrunReportsFailureOnce) {
    StartController(true, true);
    MoveTestOutcome outcome;
    Locked([&] {
        auto job = std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(fc_.get(), [&outcome](bool ok) {
            ++outcome.calls;
            outcome.succeeded = ok;
        });
    });
    Cycle();
    Cycle();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.succeeded);
}

}  // namespace
