// Removal and rename jobs in a real folder: nothing outside the folder is
// ever deleted or written through a link planted in it, a rename never
// replaces an existing item, and a moved branch keeps its identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/services/EntryController.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/services/RenameFileJob.h"
#include "core/files/scan/VerifyJobs.h"
#include "core/files/folder/FSEvent.h"
#include "fs/PVInfo.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "core/FolderParams.h"

namespace {

namespace fs = std::filesystem;

// What the controller's listener heard: 'n' renamed (new path), 'l' local
// removal, 'p' path removed.
class RemovePathListener final : public FilesControllerListenerStub {
public:
    // The path is copied into the string at the time of the call, so what happens to the entry
    // later does not change what was heard. The second entry is ignored.
    void OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry*) override { heard.push_back("n:" + entry->GetPath()); }
    void OnLocalFileRemoved(SyncFileEntry* entry) override { heard.push_back("l:" + entry->GetPath()); }
    void OnPathRemoved(const std::string& path, int32_t, bool) override { heard.push_back("p:" + path); }
    // Grows for the whole test. A test that looks at it clears it after building its entries, so
    // only the step under test is left.
    std::vector<std::string> heard;
};

// Splits the outcome of a rename job by key: OnTransferLookup means it was not renamed,
// OnRenameFinished that it was. Each job in the tests gets a fresh callback, so the list sizes
// show what that one job reported.
class RemovePathRenameCallback final : public RenameFileJobCallback {
public:
    void OnTransferLookup(const std::string& key, int64_t) override { notRenamed.push_back(key); }
    // A null entry is stored as an empty path, so a test that compares paths fails instead of
    // crashing.
    void OnRenameFinished(const std::string& key, SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override {
        renamed.push_back(key);
        oldPath = oldEntry != nullptr ? oldEntry->GetPath() : std::string();
        newPath = newEntry != nullptr ? newEntry->GetPath() : std::string();
    }
    std::vector<std::string> notRenamed, renamed;
    std::string oldPath, newPath;
};

// Owns the job, which stays alive here until the list is cleared.
struct RemovePathQueued {
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
};

// Controller that collects queued jobs instead of running them, so a test decides which job runs
// and when. The using lines make the setup methods callable from the fixture.
class RemovePathController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    // Nothing is started here. An empty list after a call therefore proves that the call asked for
    // no job.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        queued.push_back(RemovePathQueued{std::move(job), params});
    }
    // Changes only the tree; a test that needs the file on disk creates it itself. A size of 10
    // gives 1 of 1 pieces, a complete file, while size 0 gives 0 of 0. Tests that need an entry
    // without data reset the have count afterwards. OnEntryInserted comes last, when size, pieces
    // and flags are already set.
    SyncFileEntry* Add(const std::string& name, FileType type, uint64_t size, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, parent, name, type);
        entry->SetSizeRaw(size);
        entry->SetTotalPiecesRaw(size != 0 ? 1 : 0);
        entry->SetHavePiecesRaw(size != 0 ? 1 : 0);
        entry->SetFlag(SyncFileEntry::selected, true);
        entry->SetFlag(SyncFileEntry::exists, true);
        OnEntryInserted(entry);
        return entry;
    }
    // Takes a path relative to the folder, such as "docs/a.txt", and gives null when the tree has
    // no such entry. Deleted entries are still found.
    SyncFileEntry* At(const std::string& path) const { return tree->FindByPath(path); }
    std::vector<RemovePathQueued> queued;
};

// Each test gets a fresh temporary directory holding the synced folder "share" and, beside it,
// "outside", where the files that must survive are put.
class RemovePathJobTest : public ::testing::Test {
protected:
    // The settings are registered before the child settings are made from them, and the folder
    // exists before the controller is set up on it. The lock is released when this returns, so
    // each test body takes it again.
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/share";
        outside_ = dir_.path() + "/outside";
        fs::create_directories(folder_ + "/.sync");
        fs::create_directories(outside_);
        CoreLockGuard lock;
        fc_ = std::make_shared<RemovePathController>(TransferSettings::CreateChild(*rootSettings_),
                                                     std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, 1);
        fc_->SetUp(params, &listener_, nullptr, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }
    // The held jobs are destroyed before the fixture lets go of the controller they were queued
    // on, and both happen under the core lock.
    void TearDown() override {
        CoreLockGuard lock;
        fc_->queued.clear();
        fc_.reset();
    }

    // The default text is 10 bytes long, matching the size of 10 that most tests give the entry.
    static void Touch(const std::string& path, const std::string& text = "0123456789") { std::ofstream(path) << text; }
    // A missing file reads as an empty string, so comparing with non-empty text also proves that
    // the file is there.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The steps as the queue runs them; the first state.
    EntryJobState Run(BaseEntryJob& job) {
        // PerformDisk leads to Perform and then Complete; a first state of Complete skips Perform.
        // With any other state neither is called, and the caller sees this only in the returned
        // state. Both steps must return true even when a rename is refused, so a refusal has to be
        // read from the job or its callback.
        const EntryJobState state = job.GetNextState(fc_.get());
        if (state == EntryJobState::PerformDisk) {
            EXPECT_TRUE(job.Perform(fc_.get()));
        }
        if (state == EntryJobState::PerformDisk || state == EntryJobState::Complete) {
            EXPECT_TRUE(job.Complete(fc_.get()));
        }
        return state;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    LineCapture capture_;
    testsupport::TempDir dir_{"remove_path"};
    std::string folder_;
    std::string outside_;
    // The controller gets a plain pointer to this, so it is declared before fc_ and outlives the
    // fixture's reference to it.
    RemovePathListener listener_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<RemovePathController> fc_;
};

// The refused rows share the source a.txt, which works only because a refusal leaves the file and
// its entry in place for the next row.
TEST_F(RemovePathJobTest, RenameNeverReplacesAndNeverLeavesTheFolder) {
    CoreLockGuard lock;
    struct Case {
        const char* label;
        std::string from;
        std::string to;
        bool renamed;
    };
    Touch(folder_ + "/a.txt", "a");
    Touch(folder_ + "/b.txt", "b");
    Touch(folder_ + "/c.txt", "c");
    // The path of share2 starts with the whole text of the folder's path, so a bare prefix
    // comparison would take "share2/x" for a path inside. The directory exists, so a missing
    // parent cannot be the cause of the refusal.
    fs::create_directories(dir_.path() + "/share2");
    fc_->Add("a.txt", FT_FILE, 1);
    fc_->Add("c.txt", FT_FILE, 1);
    const std::vector<Case> cases = {
        {"onto an existing file", "a.txt", "b.txt", false},
        {"out by ..", "a.txt", "../x", false},
        {"out by an absolute path", "a.txt", outside_ + "/x", false},
        {"into a sibling with the folder's name as prefix", "a.txt", dir_.path() + "/share2/x", false},
        {"from outside", outside_ + "/a.txt", "d.txt", false},
        {"inside, by full paths", folder_ + "/c.txt", folder_ + "/d.txt", true},
    };
    // The source of the "from outside" row really exists, so that row is not refused merely
    // because there is nothing to move.
    Touch(outside_ + "/a.txt", "outside");
    for (const Case& c : cases) {
        RemovePathRenameCallback callback;
        RenameFileJob job(fc_.get(), "key", c.from, c.to, &callback);
        Run(job);
        // Exactly one of the two callbacks must come, and only once, for each job.
        EXPECT_EQ(callback.renamed.size(), c.renamed ? 1u : 0u) << c.label;
        EXPECT_EQ(callback.notRenamed.size(), c.renamed ? 0u : 1u) << c.label;
    }
    // Nothing was replaced or written outside.
    EXPECT_EQ(Read(folder_ + "/a.txt"), "a");
    EXPECT_EQ(Read(folder_ + "/b.txt"), "b");
    EXPECT_EQ(Read(outside_ + "/a.txt"), "outside");
    // "../x" taken from the folder would land here, right beside it.
    EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
    EXPECT_FALSE(fs::exists(outside_ + "/x"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/share2/x"));
    // The one rename inside moved the file and its entry.
    EXPECT_EQ(Read(folder_ + "/d.txt"), "c");
    EXPECT_FALSE(fs::exists(folder_ + "/c.txt"));
    // Stops the test before the next line would use a null entry.
    ASSERT_NE(fc_->At("d.txt"), nullptr);
    EXPECT_TRUE(fc_->At("d.txt")->IsCreated(false));
    // The old path is not dropped from the tree: c.txt stays as a deleted entry next to the new
    // d.txt.
    EXPECT_EQ(fc_->At("c.txt")->GetState(false), SyncFileEntry::kDeleted);
}

TEST_F(RemovePathJobTest, RenameThroughALinkedFolderIsRefusedOnDisk) {
    CoreLockGuard lock;
    fs::create_directory_symlink(outside_, folder_ + "/out");
    Touch(folder_ + "/a.txt", "a");
    fc_->Add("a.txt", FT_FILE, 1);
    RemovePathRenameCallback callback;
    RenameFileJob job(fc_.get(), "key", "a.txt", "out/a.txt", &callback);
    // "out/a.txt" has no ".." and looks like a path inside the folder, so the job gets as far as
    // the disk step. Only there can the link be noticed.
    EXPECT_EQ(Run(job), EntryJobState::PerformDisk);
    // Run has already required Perform and Complete to return true, so the refusal shows here and
    // in the callback.
    EXPECT_FALSE(job.IsRenamed());
    EXPECT_EQ(callback.notRenamed.size(), 1u);
    EXPECT_FALSE(fs::exists(outside_ + "/a.txt"));
    EXPECT_EQ(Read(folder_ + "/a.txt"), "a");
}

TEST_F(RemovePathJobTest, RenameOfAnEntryWithNothingOnDiskUpdatesTheTree) {
    CoreLockGuard lock;
    SyncFileEntry* ghost = fc_->Add("ghost.txt", FT_FILE, 5);
    // No file is created for this entry, and it is deselected too. The job still passes through
    // the disk step and counts as renamed.
    ghost->SetFlag(SyncFileEntry::selected, false);
    RemovePathRenameCallback callback;
    RenameFileJob job(fc_.get(), "key", "ghost.txt", "spirit.txt", &callback);
    EXPECT_EQ(Run(job), EntryJobState::PerformDisk);
    EXPECT_TRUE(job.IsRenamed());
    // One call is required before the paths are compared, as they would otherwise just be empty.
    ASSERT_EQ(callback.renamed.size(), 1u);
    EXPECT_EQ(callback.oldPath, "ghost.txt");
    EXPECT_EQ(callback.newPath, "spirit.txt");
}

TEST_F(RemovePathJobTest, RemovalsDeleteNothingOutsideThroughPlantedLinks) {
    CoreLockGuard lock;
    Touch(outside_ + "/sentinel");
    Touch(outside_ + "/secret.bin");
    // A folder link standing where a folder entry was, a file link where a
    // file entry was, and a real folder holding a link to the outside.
    fs::create_directory_symlink(outside_, folder_ + "/out");
    fs::create_symlink(outside_ + "/sentinel", folder_ + "/link.bin");
    fs::create_directories(folder_ + "/dir");
    // Deleting "dir" with its contents has to remove this link itself and not go down into its
    // target.
    fs::create_directory_symlink(outside_, folder_ + "/dir/escape");
    Touch(folder_ + "/dir/own.txt");
    // In the tree "out" is an ordinary folder with a child, while on disk it is a link. The
    // entry's path "out/secret.bin" therefore leads to the real file outside.
    SyncFileEntry* out = fc_->Add("out", FT_DIRECTORY, 0);
    SyncFileEntry* secret = fc_->Add("secret.bin", FT_FILE, 10, out);
    SyncFileEntry* link = fc_->Add("link.bin", FT_FILE, 10);
    SyncFileEntry* dir = fc_->Add("dir", FT_DIRECTORY, 0);

    for (SyncFileEntry* entry : {secret, link, dir}) {
        RemovePathJob job(fc_.get(), entry, false);
        Run(job);
    }
    // This job is given a full path and a type instead of an entry, so the link is tried again
    // without the tree's help.
    RemoveUnknownPathJob unknown(fc_.get(), folder_ + "/out", FT_DIRECTORY);
    Run(unknown);
    // Its Perform takes no controller, so it is called directly and not through Run.
    RemovePrefsFolderJob prefs(folder_ + "/out");
    EXPECT_TRUE(prefs.Perform());

    EXPECT_EQ(Read(outside_ + "/sentinel"), "0123456789");
    EXPECT_TRUE(fs::exists(outside_ + "/secret.bin"));
    // What lay in the folder went: the file link itself and the real folder.
    EXPECT_FALSE(fs::is_symlink(folder_ + "/link.bin"));
    // The folder goes together with own.txt and the link in it, while the link's target keeps its
    // files, as checked above.
    EXPECT_FALSE(fs::exists(folder_ + "/dir"));
    EXPECT_FALSE(link->ExistsOnDisk(false));
}

TEST_F(RemovePathJobTest, RemovePathWithAndWithoutMarkRemoved) {
    CoreLockGuard lock;
    struct Case {
        const char* name;
        bool onDisk;
        bool markRemoved;
        EntryJobState first;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"never.bin", false, true, EntryJobState::Complete, "nothing to delete, will mark entry as removed"},
        {"gone.bin", false, false, EntryJobState::PerformDisk, "entry does not exists anymore"},
        {"here.bin", true, false, EntryJobState::PerformDisk, "Removed entry"},
    };
    // never.bin and gone.bin start out alike, with no file and no pieces; only markRemoved
    // differs. With it the job begins at Complete and never reaches Perform, without it the job
    // goes through the disk step and finds nothing there. here.bin has a real file to delete.
    for (const Case& c : cases) {
        SyncFileEntry* entry = fc_->Add(c.name, FT_FILE, 10);
        if (c.onDisk) {
            Touch(folder_ + "/" + c.name);
        } else {
            // Turns the complete entry from Add into one that was never downloaded: 0 of 1 pieces
            // and not selected.
            entry->SetHavePiecesRaw(0);
            entry->SetFlag(SyncFileEntry::selected, false);
        }
        // Throws away lines logged by Add or by the previous row, so the search below sees only
        // this job's output.
        capture_.Take();
        RemovePathJob job(fc_.get(), entry, c.markRemoved);
        EXPECT_EQ(Run(job), c.first) << c.name;
        EXPECT_TRUE(job.IsDone()) << c.name;
        EXPECT_FALSE(fs::exists(folder_ + "/" + c.name)) << c.name;
        bool logged = false;
        std::string lines;
        for (const std::string& line : capture_.Take()) {
            // Once a line matches, the flag stays set. All lines are gathered as well, to be
            // printed if none matches.
            logged |= line.find(c.line) != std::string::npos;
            lines += line + "\n";
        }
        EXPECT_TRUE(logged) << c.name << "\n" << lines;
        // Marked removed: a deleted entry; else only gone from this device.
        EXPECT_FALSE(fc_->At(c.name)->ExistsOnDisk(false)) << c.name;
        // Compares two truth values, so it checks both directions: never.bin must be deleted, and
        // the other two must not be.
        EXPECT_EQ(fc_->At(c.name)->GetState(false) == SyncFileEntry::kDeleted, c.markRemoved) << c.name;
    }
}

// No file is created on disk here, so the test covers what MoveBranch does to the tree and which
// events the listener gets.
TEST_F(RemovePathJobTest, AFolderMovesWholeAndKeepsItsFileIds) {
    CoreLockGuard lock;
    SyncFileEntry* docs = fc_->Add("docs", FT_DIRECTORY, 0);
    SyncFileEntry* sub = fc_->Add("sub", FT_DIRECTORY, 0, docs);
    SyncFileEntry* a = fc_->Add("a.txt", FT_FILE, 10, docs);
    SyncFileEntry* b = fc_->Add("b.txt", FT_FILE, 10, sub);
    // Selected but never downloaded: not copied, reported removed.
    SyncFileEntry* pending = fc_->Add("pending.txt", FT_FILE, 10, docs);
    // Only the have count is reset, so the entry stays selected with 0 of 1 pieces.
    pending->SetHavePiecesRaw(0);
    // Two different ids show that each file keeps its own and that they are not swapped or shared.
    a->SetFileID(FileID{7, 1});
    b->SetFileID(FileID{7, 2});
    const ByteVector hash = a->GetHash();
    // Drops whatever was heard while the entries were added.
    listener_.heard.clear();

    // Called directly, without a job. It takes full paths, whereas the entry it returns gives its
    // path relative to the folder.
    SyncFileEntry* moved = fc_->Renames().MoveBranch(folder_ + "/docs", folder_ + "/papers", std::string(),
                                                     ScanContext(), FolderRenames::EntryCallback());
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetPath(), "papers");
    struct Expect {
        const char* path;
        uint32_t state;
        FileID id;
    };
    // An id moves and is not duplicated: {7, 1} ends up on "papers/a.txt", while the deleted
    // "docs/a.txt" is back to a default FileID. The old entries all remain, marked deleted.
    const std::vector<Expect> expected = {
        {"papers", SyncFileEntry::kCreated, FileID{}},
        {"papers/a.txt", SyncFileEntry::kCreated, FileID{7, 1}},
        {"papers/sub/b.txt", SyncFileEntry::kCreated, FileID{7, 2}},
        {"docs", SyncFileEntry::kDeleted, FileID{}},
        {"docs/a.txt", SyncFileEntry::kDeleted, FileID{}},
        {"docs/sub/b.txt", SyncFileEntry::kDeleted, FileID{}},
        {"docs/pending.txt", SyncFileEntry::kDeleted, FileID{}},
    };
    for (const Expect& e : expected) {
        SyncFileEntry* entry = fc_->At(e.path);
        ASSERT_NE(entry, nullptr) << e.path;
        EXPECT_EQ(entry->GetState(false), e.state) << e.path;
        EXPECT_EQ(entry->GetFileID(), e.id) << e.path;
    }
    // The file without data gets no entry at the new place, not even a deleted one.
    EXPECT_EQ(fc_->At("papers/pending.txt"), nullptr);
    EXPECT_EQ(fc_->At("papers/a.txt")->GetHash(), hash);
    const std::vector<std::string> heard = listener_.heard;
    // Looks only for presence, so the order of the events and any further ones do not matter.
    auto has = [&heard](const std::string& what) {
        return std::find(heard.begin(), heard.end(), what) != heard.end();
    };
    EXPECT_TRUE(has("n:papers"));
    EXPECT_TRUE(has("n:papers/sub/b.txt"));
    EXPECT_TRUE(has("l:docs/pending.txt"));
}

TEST_F(RemovePathJobTest, MoveWithoutParentOrSourceChangesNothing) {
    CoreLockGuard lock;
    fc_->Add("a.txt", FT_FILE, 10);
    struct Case {
        std::string from, to;
        const char* line;
    };
    // The first row has a source but no entry "nowhere" to hold the target. In the second the
    // target's parent is the folder itself and the source is unknown. The return value is null for
    // both, so the log line tells the reasons apart.
    const std::vector<Case> cases = {
        {folder_ + "/a.txt", folder_ + "/nowhere/a.txt", "unable to find parent entry \"nowhere\""},
        {folder_ + "/missing.txt", folder_ + "/b.txt", "unable to find rename source entry"},
    };
    for (const Case& c : cases) {
        capture_.Take();
        EXPECT_EQ(fc_->Renames().MoveBranch(c.from, c.to, std::string(), ScanContext(), FolderRenames::EntryCallback()),
                  nullptr);
        bool logged = false;
        for (const std::string& line : capture_.Take()) logged |= line.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged) << c.line;
    }
    // The first row's source must still be a live entry, not one already marked deleted when the
    // parent was found missing.
    EXPECT_TRUE(fc_->At("a.txt")->IsCreated(false));
}

}  // namespace

namespace {

// Reads the state of the disk at the moment of the call. It is also used for a path whose file has
// already been moved away.
std::shared_ptr<SyncFileInfo> RemovePathLookup(SyncFilesController& fc, const std::string& path) {
    return std::make_shared<SyncFileInfo>(fc.GetFSBridge()->GetFileInfo(path, 1));
}

TEST_F(RemovePathJobTest, ARenamePairMovesTheEntryWithoutIndexing) {
    CoreLockGuard lock;
    const ShareContext& ctx = *fc_->GetShareContextShared();
    Touch(folder_ + "/a.txt", "0123456789");
    SyncFileEntry* a = fc_->Add("a.txt", FT_FILE, 10);
    // Must be read before the rename, since afterwards there is no file at this path to take the
    // values from.
    const std::shared_ptr<SyncFileInfo> before = RemovePathLookup(*fc_, folder_ + "/a.txt");
    // Time, PVInfo, file id and mode are copied from the disk to the entry, leaving the path as
    // the only difference once the file is renamed.
    a->SetMTime(static_cast<int64_t>(before->GetModificationTime()));
    a->SetPVInfo(PVInfo(*before, ctx), ctx);
    a->SetFileID(before->GetFileID());
    // Its mode as the disk holds it: a mode changed with the rename is a change.
    a->SetPermRaw(before->GetPermissions());
    fs::rename(folder_ + "/a.txt", folder_ + "/b.txt");

    // Built after the rename on disk, so this lookup describes a path that is now empty, and the
    // complement describes the file at its new path.
    FSEvent event(RemovePathLookup(*fc_, folder_ + "/a.txt"), *fc_);
    const std::shared_ptr<SyncFileInfo> second = RemovePathLookup(*fc_, folder_ + "/b.txt");
    FSEvent complement(second, *fc_);
    // The event has to find the existing entry by the old path; without it there would be nothing
    // to move.
    ASSERT_EQ(event.entry, a);
    // Jobs queued by earlier steps are dropped, so the check for an empty list at the end speaks
    // for this call alone.
    fc_->queued.clear();
    fc_->Renames().ProcessRenameByComplement(event, complement, second, ScanContext());

    SyncFileEntry* b = fc_->At("b.txt");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->IsCreated(false));
    EXPECT_EQ(b->GetFileID(), before->GetFileID());
    EXPECT_EQ(fc_->At("a.txt")->GetState(false), SyncFileEntry::kDeleted);
    // Nothing is read again: no job was queued for the new path.
    EXPECT_TRUE(fc_->queued.empty());
}

TEST_F(RemovePathJobTest, AnUnconfirmedRenameIsCancelled) {
    CoreLockGuard lock;
    Touch(folder_ + "/new.txt");
    Touch(folder_ + "/both-old.txt");
    Touch(folder_ + "/both-new.txt");
    // The true id of new.txt. The first row adds 1 to its low part, which is enough for a mismatch
    // although both the path and the file exist.
    const FileID actual = RemovePathLookup(*fc_, folder_ + "/new.txt")->GetFileID();
    struct Case {
        const char* from;
        const char* to;
        FileID id;
        const char* line;
    };
    // In the first two rows the source is missing, and the target is either the wrong file or
    // absent. In the last row both files exist, and a source that is still there means nothing was
    // renamed.
    const std::vector<Case> cases = {
        {"gone.txt", "new.txt", FileID{actual.high, actual.low + 1}, "dst has unexpected file_id"},
        {"gone.txt", "absent.txt", actual, "dst not exists on disk"},
        {"both-old.txt", "both-new.txt", actual, "src exists on disk"},
    };
    for (const Case& c : cases) {
        capture_.Take();
        // The steps are called one by one and Complete is left out, as the decision falls in
        // Perform. Perform returns true even then; the cancelled flag carries the result.
        VerifyRenameJob job(fc_.get(), folder_ + "/" + c.from, folder_ + "/" + c.to, c.id, ScanContext());
        EXPECT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
        EXPECT_TRUE(job.Perform(fc_.get()));
        EXPECT_TRUE(job.IsCancelled()) << c.line;
        bool logged = false;
        for (const std::string& line : capture_.Take()) logged |= line.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged) << c.line;
    }
}

TEST_F(RemovePathJobTest, ARecheckOfAFileThatOpensClearsItsLockStatuses) {
    CoreLockGuard lock;
    Touch(folder_ + "/locked.txt");
    SyncFileEntry* entry = fc_->Add("locked.txt", FT_FILE, 10);
    entry->AddErrorStatus(SyncFileEntry::ErrorStatus(1));
    entry->AddErrorStatus(SyncFileEntry::ErrorStatus(2));
    // Asked before the job runs, while both statuses are set; the same question must get the
    // opposite answer at the end.
    EXPECT_TRUE(RecheckLockedFilesJob::ShouldScan(entry));
    RecheckLockedFilesJob job(fc_.get(), entry);
    Run(job);
    // The file exists and is not held open by the test, so the check must end without a system
    // error. Both statuses then have to go, not just one.
    EXPECT_EQ(job.GetResult().system_error, 0);
    EXPECT_FALSE(entry->HasErrorStatus(1));
    EXPECT_FALSE(entry->HasErrorStatus(2));
    EXPECT_FALSE(RecheckLockedFilesJob::ShouldScan(entry));
}

}  // namespace
