// The clean-up of a distributing run on a real folder: a file goes (into the
// run's archive folder, or deleted) only when every recorded reference peer
// holds its version and the disk still shows that version; emptied folders
// go, the root stays; links are taken out as links; the archive folder is
// registered provisionally, then finally; a shutdown stops everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/services/ArchiveCleanupController.h"
#include "core/ArchiveCleanupTestHost.h"
#include "core/files/jobs/CleanupMasterTransferJob.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/TransferJobDiskFixture.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/util/FileInfo.h"
#include "util/time/CoreClock.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCleanupMasterTestStatus = 16;
constexpr int kCleanupMasterTestTtl = 100;

struct CleanupMasterOutcome {
    int completions = 0;
    // Told to the listener before the job went.
    size_t toldDuringRun = 0;
    // The archive schedule once the walk ended, and after completion.
    std::vector<StoredArchiveEntry> provisional;
    std::vector<StoredArchiveEntry> final;
    // Folder errors heard before the core thread ran the posted tasks.
    size_t errorsBeforeCoreThread = 0;
    // The controller's idle test once the job completed, and once its state
    // was released.
    bool idleWhileJobLived = true;
    bool idleAfterRelease = false;
};

class CleanupMasterTransferJobTest : public transferjobdisk::TransferJobDiskFixture {
protected:
    void SetUp() override {
        TransferJobDiskFixture::SetUp();
        // Each case of a table runs in a folder of its own.
        destination_ = dir_.path() + "/dest-" + std::to_string(++cases_);
        listener_ = transferjobdisk::TransferJobDiskListener();
        errors_->heard.clear();
        lines_.clear();
        host_ = std::make_shared<ArchiveCleanupTestHost>();
        archives_ = std::make_shared<ArchiveCleanupController>(host_);
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow.store(host_->wallNow);
    }
    void TearDown() override {
        CoreWallNow.store(savedWallNow_);
        TransferJobDiskFixture::TearDown();
    }

    void Start(bool archive, bool followLinks = false, const std::string& archiveTo = {}, int poolSize = 2) {
        StartController(false, poolSize > 0, poolSize, [&](TransferSettings& s) {
            s.Set<bool>(tsid::delete_synced_files_use_archive, archive);
            s.Set<int>(tsid::delete_synced_files_ttl, kCleanupMasterTestTtl);
            s.Set<bool>(tsid::follow_symlinks, followLinks);
            if (!archiveTo.empty()) s.Set<std::string>(tsid::delete_synced_files_to, archiveTo);
        });
    }
    // A file written to disk and indexed as it is there, with the times the
    // folder's own file information reads: the entry's creation time is the
    // birth time, which on a loaded machine may lie a second before the
    // change time the write leaves.
    SyncFileEntry* AddFile(const std::string& relative, const std::string& content) {
        Write(destination_ + "/" + relative, content);
        return Locked([&] {
            SyncFileEntry* entry = fc_->Add(relative, FT_FILE, content.size());
            const SyncFileInfo info = fc_->GetFSBridge()->GetFileInfo(destination_ + "/" + relative, 0);
            EXPECT_FALSE(info.GetError().HasError()) << relative;
            entry->SetMTime(info.GetModificationTime());
            entry->SetCTime(info.GetCreationTime());
            return entry;
        });
    }
    SyncFileEntry* AddFolder(const std::string& relative) {
        fs::create_directories(destination_ + "/" + relative);
        return Locked([&] { return fc_->Add(relative, FT_DIRECTORY); });
    }
    static ByteVector Peer(uint8_t tail) {
        const uint8_t id[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, tail};
        return ByteVector(id, sizeof id);
    }
    // What the peer holds: every given entry whole.
    std::unique_ptr<FullFilesAvailability> Holds(const std::vector<SyncFileEntry*>& entries) {
        return Locked([&] {
            auto table = std::make_unique<FullFilesAvailability>(fc_->GetShareContextShared());
            for (SyncFileEntry* entry : entries) table->SetAvailability(*entry, entry->GetTotalPieces(), {}, 0);
            return table;
        });
    }
    std::string ArchiveName(uint64_t run) {
        return CleanupArchiveFolderName(Locked([&] { return fc_->GetShareContextShared()->folderKey->GetIdHex(); }), run);
    }

    // The job as the controller's queue runs it: prepared on the core thread,
    // the walk on this thread until it ends, then completed on the core
    // thread and released there.
    // awaitTold: the number of files the run tells in full batches; the
    // batch is posted to the core thread, which may need more than one cycle
    // for it on a loaded machine.
    CleanupMasterOutcome RunCleanup(CleanupMasterTransferJob::AvailabilityMap map, uint64_t run,
                                    const std::function<void()>& afterPrepare = {}, size_t awaitTold = 0) {
        CleanupMasterOutcome outcome;
        auto job = Locked([&] {
            return std::make_unique<CleanupMasterTransferJob>(fc_.get(), std::move(map),
                                                              [&outcome] { ++outcome.completions; }, run, archives_);
        });
        EXPECT_STREQ(job->GetName(), "CleanupMasterTransferJob");
        EXPECT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
        if (afterPrepare) afterPrepare();
        while (job->GetPhase() == BaseEntryCoJob::kDiskRunning) {
            job->Perform(fc_.get());
            if (job->GetPhase() == BaseEntryCoJob::kDiskRunning) std::this_thread::yield();
        }
        outcome.errorsBeforeCoreThread = errors_->heard.size();
        Cycle();
        if (awaitTold > 0)
            CycleUntil([&] { return listener_.archived.size() + listener_.removed.size() >= awaitTold; },
                       std::chrono::seconds(30));
        outcome.toldDuringRun = listener_.archived.size() + listener_.removed.size();
        outcome.provisional = StoredArchiveEntries(*archives_);
        Locked([&] { job->Complete(fc_.get()); });
        outcome.final = StoredArchiveEntries(*archives_);
        outcome.idleWhileJobLived = Locked([&] { return fc_->IsIdle(); });
        job.reset();
        Cycle();
        outcome.idleAfterRelease = Locked([&] { return fc_->IsIdle(); });
        return outcome;
    }
    // Lines are taken from the log once; later calls look at all so far.
    bool HasLine(const std::string& part) {
        for (std::string& line : LinesStartingWith("CLEANUP_JOB[")) lines_.push_back(std::move(line));
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    std::shared_ptr<ArchiveCleanupTestHost> host_ = std::make_shared<ArchiveCleanupTestHost>();
    std::shared_ptr<ArchiveCleanupController> archives_ = std::make_shared<ArchiveCleanupController>(host_);
    int64_t savedWallNow_ = 0;
    std::vector<std::string> lines_;
    int cases_ = 0;
};

TEST(CleanupArchiveFolderNameTest, TheLastTwoIdentifierBytesAndTheRunNameTheFolder) {
    struct Case {
        const char* idHex;
        uint64_t run;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"00112233445566778899AABBCCDDEEFF00111A2B", 7, "Archive.1A2B-run.7"},
        {"0102031a2b", 7, "Archive.1A2B-run.7"},
        {"FFFF", 3, "Archive.0000-run.3"},
        {"", 0, "Archive.0000-run.0"},
        {"0000ABCD", 18446744073709551615ull, "Archive.ABCD-run.18446744073709551615"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanupArchiveFolderName(c.idHex, c.run), c.name) << c.idHex;
}

TEST_F(CleanupMasterTransferJobTest, OnlyFilesEveryPeerHoldsUnchangedAreArchivedOrDeleted) {
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archive" : "delete");
        Start(archive);
        SyncFileEntry* a = AddFile("a.txt", "aaa");
        AddFolder("dir");
        SyncFileEntry* b = AddFile("dir/b.txt", "bbbb");
        SyncFileEntry* c = AddFile("dir/c.txt", "ccccc");
        AddFolder("gone");
        SyncFileEntry* d = AddFile("gone/d.txt", "dd");
        SyncFileEntry* changed = AddFile("changed.txt", "before");
        Write(destination_ + "/changed.txt", "after, longer");
        Write(destination_ + "/untracked.txt", "mine");
        CleanupMasterTransferJob::AvailabilityMap map;
        map.emplace(Peer(1), Holds({a, b, c, d, changed}));
        // The second peer lacks c.
        map.emplace(Peer(2), Holds({a, b, d, changed}));

        const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 7);

        EXPECT_EQ(outcome.completions, 1);
        EXPECT_FALSE(outcome.idleWhileJobLived);
        EXPECT_TRUE(outcome.idleAfterRelease);
        const std::string archivePath = destination_ + "/.sync/" + ArchiveName(7);
        const std::vector<std::string> taken = {"a.txt", "dir/b.txt", "gone/d.txt"};
        for (const std::string& file : taken) {
            EXPECT_FALSE(fs::exists(destination_ + "/" + file)) << file;
            EXPECT_EQ(fs::exists(archivePath + "/" + file), archive) << file;
        }
        if (archive) {
            EXPECT_EQ(Read(archivePath + "/dir/b.txt"), "bbbb");
        }
        EXPECT_EQ(fs::exists(archivePath), archive);
        EXPECT_EQ(Read(destination_ + "/dir/c.txt"), "ccccc");
        EXPECT_EQ(Read(destination_ + "/changed.txt"), "after, longer");
        EXPECT_EQ(Read(destination_ + "/untracked.txt"), "mine");
        // The emptied folder went; the one still holding a file stays.
        EXPECT_FALSE(fs::exists(destination_ + "/gone"));
        EXPECT_TRUE(fs::is_directory(destination_ + "/dir"));
        std::vector<std::string> told = archive ? listener_.archived : listener_.removed;
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, taken);
        EXPECT_TRUE((archive ? listener_.removed : listener_.archived).empty());
        EXPECT_EQ(listener_.heard, std::vector<std::string>{"+" + std::to_string(kCleanupMasterTestStatus) +
                                                            ":changed.txt"});
        EXPECT_TRUE(HasLine("skip file \"" + destination_ + "/dir/c.txt\", not available on peer [0002]"));
        EXPECT_TRUE(HasLine("skip file \"" + destination_ + "/changed.txt\", updated on disk"));
        EXPECT_TRUE(errors_->heard.empty());
        if (archive) {
            // Kept at least thirty days while the run lasts, then for the ttl.
            ASSERT_EQ(outcome.provisional.size(), 1u);
            EXPECT_EQ(outcome.provisional[0].path, archivePath);
            EXPECT_GE(outcome.provisional[0].time, host_->wallNow + ArchiveCleanupController::kMinimumDelaySeconds);
            ASSERT_EQ(outcome.final.size(), 1u);
            EXPECT_EQ(outcome.final[0].path, archivePath);
            EXPECT_EQ(outcome.final[0].time, host_->wallNow + kCleanupMasterTestTtl);
            EXPECT_EQ(outcome.final[0].workerCount, 2);
            EXPECT_TRUE(HasLine("calculated archive path is \"" + archivePath + "\""));
        } else {
            EXPECT_TRUE(outcome.provisional.empty());
            EXPECT_TRUE(outcome.final.empty());
        }
        TearDown();
        SetUp();
    }
}

TEST_F(CleanupMasterTransferJobTest, WithoutARecordedPeerNothingIsRemoved) {
    struct Case {
        const char* label;
        bool emptyMap;
    };
    for (const Case& c : std::vector<Case>{{"empty map", true}, {"peer without a table", false}}) {
        SCOPED_TRACE(c.label);
        Start(false);
        AddFolder("dir");
        AddFile("dir/a.txt", "aaa");
        CleanupMasterTransferJob::AvailabilityMap map;
        if (!c.emptyMap) map.emplace(Peer(5), nullptr);

        const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 1);

        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(Read(destination_ + "/dir/a.txt"), "aaa");
        EXPECT_TRUE(listener_.removed.empty());
        EXPECT_TRUE(outcome.final.empty());
        if (!c.emptyMap) {
            EXPECT_TRUE(HasLine("not available on peer [0005]"));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(CleanupMasterTransferJobTest, AThousandAndOneFilesAreToldInOneBatchDuringTheRun) {
    struct Case {
        int files;
        size_t toldDuringRun;
    };
    for (const Case& c : std::vector<Case>{{1001, 1001}, {1000, 0}}) {
        SCOPED_TRACE(c.files);
        Start(true);
        std::vector<SyncFileEntry*> entries;
        for (int i = 0; i < c.files; ++i) entries.push_back(AddFile("f" + std::to_string(i), "x"));
        CleanupMasterTransferJob::AvailabilityMap map;
        map.emplace(Peer(1), Holds(entries));

        const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 2, {}, c.toldDuringRun);

        EXPECT_EQ(outcome.toldDuringRun, c.toldDuringRun);
        // The rest is told when the state goes, on the core thread: a loaded
        // machine may need more than one cycle for it.
        const auto told = [&] { return Locked([&] { return listener_.archived.size(); }); };
        CycleUntil([&] { return told() >= static_cast<size_t>(c.files); }, std::chrono::seconds(30));
        EXPECT_EQ(told(), static_cast<size_t>(c.files));
        TearDown();
        SetUp();
    }
}

TEST_F(CleanupMasterTransferJobTest, AShutdownDuringTheWalkRemovesNothingAndCallsNothing) {
    Start(false);
    AddFolder("empty");
    SyncFileEntry* a = AddFile("a.txt", "aaa");
    CleanupMasterTransferJob::AvailabilityMap map;
    map.emplace(Peer(1), Holds({a}));

    const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 3, [&] { Locked([&] { fc_->Shutdown(); }); });

    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(Read(destination_ + "/a.txt"), "aaa");
    EXPECT_TRUE(fs::is_directory(destination_ + "/empty"));
    EXPECT_TRUE(listener_.removed.empty());
    EXPECT_TRUE(HasLine("cancel cleanup due to shutdown"));
}

TEST_F(CleanupMasterTransferJobTest, AShutdownLeavesTheArchiveRegisteredProvisionally) {
    Start(true);
    SyncFileEntry* a = AddFile("a.txt", "aaa");
    CleanupMasterTransferJob::AvailabilityMap map;
    map.emplace(Peer(1), Holds({a}));

    const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 4, [&] { Locked([&] { fc_->Shutdown(); }); });

    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(Read(destination_ + "/a.txt"), "aaa");
    ASSERT_EQ(outcome.final.size(), 1u);
    EXPECT_GE(outcome.final[0].time, host_->wallNow + ArchiveCleanupController::kMinimumDelaySeconds);
}

TEST_F(CleanupMasterTransferJobTest, LinksAreTakenOutAsLinksAndNeverFollowed) {
    struct Case {
        const char* label;
        bool archive;
        bool followLinks;
        bool linkTaken;
    };
    const std::vector<Case> cases = {
        {"archive, links followed", true, true, true},
        {"delete, links followed", false, true, true},
        {"delete, links not followed", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Start(c.archive, c.followLinks);
        Write(outside_ + "/target.txt", "outside");
        Write(outside_ + "/inner/b.txt", "inner");
        // A file entry whose place now holds a link out of the folder, and
        // a folder entry whose place holds a link to an outside folder.
        SyncFileEntry* link = AddFile("link.txt", "outside");
        fs::remove(destination_ + "/link.txt");
        fs::create_symlink(outside_ + "/target.txt", destination_ + "/link.txt");
        AddFolder("sub");
        SyncFileEntry* b = AddFile("sub/b.txt", "inner");
        fs::remove_all(destination_ + "/sub");
        fs::create_directory_symlink(outside_ + "/inner", destination_ + "/sub");
        CleanupMasterTransferJob::AvailabilityMap map;
        map.emplace(Peer(1), Holds({link, b}));

        const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 9);

        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(Read(outside_ + "/target.txt"), "outside");
        EXPECT_EQ(Read(outside_ + "/inner/b.txt"), "inner");
        EXPECT_TRUE(fs::is_symlink(destination_ + "/sub"));
        EXPECT_EQ(fs::is_symlink(destination_ + "/link.txt"), !c.linkTaken);
        if (c.archive) {
            const std::string archived = destination_ + "/.sync/" + ArchiveName(9) + "/link.txt";
            EXPECT_TRUE(fs::is_symlink(archived));
            EXPECT_FALSE(fs::exists(destination_ + "/.sync/" + ArchiveName(9) + "/sub/b.txt"));
        }
        // The file below the folder link could not be reached.
        const std::string status = "+" + std::to_string(kCleanupMasterTestStatus) + ":";
        EXPECT_NE(std::find(listener_.heard.begin(), listener_.heard.end(), status + "sub/b.txt"),
                  listener_.heard.end());
        EXPECT_EQ(std::find(listener_.heard.begin(), listener_.heard.end(), status + "link.txt") !=
                      listener_.heard.end(),
                  !c.linkTaken);
        TearDown();
        SetUp();
    }
}

TEST_F(CleanupMasterTransferJobTest, AnArchiveFolderThatCannotBeMadeIsAFolderErrorOnTheCoreThread) {
    // The base has no service folder to hold the archive.
    const std::string base = outside_ + "/elsewhere";
    fs::create_directories(base);
    Start(true, false, base);
    SyncFileEntry* a = AddFile("a.txt", "aaa");
    CleanupMasterTransferJob::AvailabilityMap map;
    map.emplace(Peer(1), Holds({a}));

    const CleanupMasterOutcome outcome = RunCleanup(std::move(map), 5);

    EXPECT_EQ(outcome.errorsBeforeCoreThread, 0u);
    ASSERT_EQ(errors_->heard.size(), 1u);
    const std::string archivePath = base + "/.sync/" + ArchiveName(5);
    EXPECT_EQ(errors_->heard[0].rfind("add:", 0), 0u);
    EXPECT_NE(errors_->heard[0].find("Failed to create archive directory \"" + archivePath + "\""), std::string::npos)
        << errors_->heard[0];
    EXPECT_EQ(Read(destination_ + "/a.txt"), "aaa");
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_TRUE(outcome.final.empty());
}

}  // namespace
