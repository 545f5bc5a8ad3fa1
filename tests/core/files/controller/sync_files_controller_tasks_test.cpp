// The files controller's tasks and saving over a real folder database in a
// temporary folder: the save walk's batches and their jobs, failures that
// keep entries modified, the synchronous save, the saves a refusal for want
// of room sends, the tree-hash task and the clearing of invalidated
// entries. The tasks are driven by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ForceFullIndexingJob.h"
#include "core/files/db/SaveFileJobs.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/db/UpdatePartialMetadataIdentJob.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/posix/ChildProcess.h"

namespace fc_tasks_test {

using testsupport::TempDir;

struct QueuedJob {
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
};

// Hears what the tasks tell the transfer.
class FcTasksListener final : public FilesControllerListenerStub {
public:
    int treeHashChanges = 0;
    std::vector<SyncFileEntry*> validated;
    std::vector<uint32_t> invalidatedCounts;
    int piecesChanges = 0;

    void OnTreeHashChanged() override { ++treeHashChanges; }
    void OnEntryValidated(SyncFileEntry* entry) override { validated.push_back(entry); }
    void OnInvalidatedCountChanged(uint32_t count, int32_t) override { invalidatedCounts.push_back(count); }
    void OnEntryPiecesChanged(SyncFileEntry*, uint32_t) override { ++piecesChanges; }
};

// Keeps the jobs it is given instead of running them.
class FcTasksController : public SyncFilesController {
public:
    using SyncFilesController::QueueJob;
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        queued.push_back(QueuedJob{std::move(job), params});
    }
    void ForceNextPeriodicScan(const char* reason) override { scanReasons.emplace_back(reason); }
    void QueueCheckForFullIndexing(SyncFileEntry* entry) override { fullIndexChecks.push_back(entry->GetPath()); }

    // Trees and tasks as the set-up makes them; started, with a new
    // database at dbPath (the stored path taken as given), read when read.
    void Ready(const std::string& dbPath, bool read = true) {
        CreateTrees();
        InitTasks();
        BencodedDict stored;
        stored.InsertString("db_path", dbPath.c_str());
        Database().TrustStoredPath();
        Database().LoadConfig(stored);
        if (read) {
            std::vector<SyncFileEntry*> statuses;
            EXPECT_TRUE(Database().Read(*tree, statuses));
            EXPECT_EQ(Database().Get()->GetErrorCode(), 0) << Database().Get()->GetErrorText();
        }
        initialized = true;
    }
    SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, FileType type) {
        BaseAllocator& alloc = tree->GetAllocator();
        auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        EXPECT_TRUE(parent->AddChild(entry)) << name;
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        // New records are born modified; their folders learn of it here.
        entry->SetModified(true, true);
        return entry;
    }

    std::vector<QueuedJob> queued;
    std::vector<std::string> scanReasons;
    std::vector<std::string> fullIndexChecks;

    using SyncFilesController::initialized;
    using SyncFilesController::strategy;
    using SyncFilesController::tree;
};

// A read-write strategy that turns read-only after a number of questions.
class FcTasksFlipStrategy final : public ReadWriteStrategy {
public:
    FcTasksFlipStrategy(SyncFilesController* fc, int readWriteAnswers)
        : ReadWriteStrategy(fc), left_(readWriteAnswers) {}
    int GetStrategy() const override { return left_-- > 0 ? 0 : 1; }

private:
    mutable int left_;
};

class FcTasksTest : public ::testing::Test {
protected:
    FcTasksTest() {
        SetTaskHost(nullptr);
        RegisterTransferSettings(*settings);
        Make(true);
    }
    void Make(bool read) {
        if (fc) DropJobs();
        fc.reset();
        fc = std::make_shared<FcTasksController>(settings);
        fc->GetShareContextShared()->entryHashLength = 20;
        fc->SetListener(&listener);
        fc->Ready(DbPath(), read);
        capture.Clear();
    }
    ~FcTasksTest() override {
        DropJobs();
        fc.reset();
        SetTaskHost(savedHost);
    }

    std::string DbPath() const { return dir / "folder.db"; }
    SyncDb& Db() { return *fc->Database().Get(); }
    // The stock shell on the files database.
    std::string Shell(const std::string& sql) {
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", SyncDb::MakeFilesDbPath(DbPath()), sql};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }
    std::string RowCount() { return Shell("SELECT count(*) FROM files;"); }

    // Folders d0.. each holding `files` files, all modified.
    std::vector<SyncFileEntry*> Populate(int folders, int files) {
        std::vector<SyncFileEntry*> out;
        char name[32];
        for (int d = 0; d < folders; ++d) {
            std::snprintf(name, sizeof name, "d%d", d);
            SyncFileEntry* folder = fc->Add(fc->GetRootEntry(), name, FT_DIRECTORY);
            out.push_back(folder);
            for (int f = 0; f < files; ++f) {
                std::snprintf(name, sizeof name, "f%05d", f);
                out.push_back(fc->Add(folder, name, FT_EMPTY_FILE));
            }
        }
        return out;
    }

    // Jobs go on the core thread, as the controller's queue drops them.
    void DropJobs() {
        CoreLockGuard lock;
        fc->queued.clear();
    }
    template <class Task>
    static void ForceRun(Task& task) {
        task.ForceRun("test");
        task.InvokeImmediately();
    }
    // Resumes a walk until it ends or waits for its jobs.
    template <class Task>
    static void Drive(Task& task) {
        for (int i = 0; i < 100000 && task.IsActive() && !task.IsSuspended(); ++i) task.InvokeCoTask();
    }
    // Starts the queued save job and runs it through, as the queue would.
    void RunJob(QueuedJob& queuedJob) {
        BaseEntryJob* job = queuedJob.job.get();
        EXPECT_EQ(job->GetNextState(fc.get()), EntryJobState::PerformDisk);
        EXPECT_TRUE(job->Perform(fc.get()));
        EXPECT_TRUE(job->Complete(fc.get()));
    }
    size_t Rows(const QueuedJob& queuedJob) {
        return static_cast<SaveFileEntriesJob*>(queuedJob.job.get())->GetRowCount();
    }
    int CountModified() {
        int modified = 0;
        for (SyncFileEntry::d_iterator it(fc->GetRootEntry()); it != SyncFileEntry::d_end(); ++it)
            if ((*it)->IsModified()) ++modified;
        return modified;
    }
    SYNC_ERROR FolderError() {
        CoreLockGuard lock;
        return fc->GetFolderError(false);
    }
    ScheduledTreeScanJob<SaveFileEntriesJob>& SaveWalk() { return *fc->GetTasks()->saveFileEntries; }

    TaskHost* savedHost = GetTaskHost();
    LineCapture capture;
    testsupport::TempDir dir{"fc_tasks_"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    FcTasksListener listener;
    std::shared_ptr<FcTasksController> fc;
};

TEST_F(FcTasksTest, SaveWalkQueuesFullBatchesOneAtATimeThenTheRest) {
    settings->Set<int>(tsid::db_save_files_count_limit, 10000);
    Populate(5, 4999);  // 5 folders + 24,995 files: 25,000 entries
    ScheduledTreeScanJob<SaveFileEntriesJob>& walk = SaveWalk();
    ForceRun(walk);

    std::vector<size_t> sizes;
    while (walk.IsActive()) {
        Drive(walk);
        ASSERT_EQ(fc->queued.size(), 1u) << "one job at a time";
        EXPECT_TRUE(fc->queued.front().params.untracked);
        sizes.push_back(Rows(fc->queued.front()));
        RunJob(fc->queued.front());
        DropJobs();  // destroyed: the walk may go on
        EXPECT_EQ(walk.GetOutstanding(), 0u);
        Drive(walk);
        if (!walk.IsActive() && !fc->queued.empty()) {
            sizes.push_back(Rows(fc->queued.front()));
            RunJob(fc->queued.front());
            DropJobs();
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10000, 10000, 5000}));
    EXPECT_EQ(CountModified(), 0);
    EXPECT_EQ(RowCount(), "25000\n");
    EXPECT_EQ(Shell("PRAGMA integrity_check;"), "ok\n");

    // Nothing changed since: the walk enters nothing and queues nothing.
    ForceRun(walk);
    Drive(walk);
    EXPECT_FALSE(walk.IsActive());
    EXPECT_TRUE(fc->queued.empty());
}

TEST_F(FcTasksTest, OneDeepChangeWritesOneRow) {
    SyncFileEntry* folder = fc->GetRootEntry();
    for (const char* name : {"a", "b", "c", "d"}) folder = fc->Add(folder, name, FT_DIRECTORY);
    SyncFileEntry* deep = fc->Add(folder, "deep.txt", FT_EMPTY_FILE);
    Populate(3, 50);
    ASSERT_EQ(fc->SaveFiles(false, false), 0);
    ASSERT_EQ(CountModified(), 0);

    deep->SetModified(true, false);
    ForceRun(SaveWalk());
    Drive(SaveWalk());
    ASSERT_EQ(fc->queued.size(), 1u);
    EXPECT_EQ(Rows(fc->queued.front()), 1u);
    RunJob(fc->queued.front());
    DropJobs();
    EXPECT_EQ(Shell("SELECT count(*) FROM files WHERE CAST(path AS TEXT) = 'a/b/c/d/deep.txt';"), "1\n");
    EXPECT_FALSE(fc->GetRootEntry()->AreChildrenModified());
}

// Every way a save can fail leaves the entries modified, so the next save
// writes them, and says so in the log.
TEST_F(FcTasksTest, FailedSaveKeepsEntriesModifiedForTheNextSave) {
    struct Case {
        const char* name;
        const char* breakSql;  // on the files connection, or the main one
        bool onMain;
        bool dropJob;
    };
    const Case cases[] = {
        {"failing row", "CREATE TRIGGER fc_tasks_fail BEFORE INSERT ON files WHEN CAST(NEW.path AS TEXT) LIKE 'd1/%' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         false, false},
        {"failing key/value flush", "CREATE TRIGGER fc_tasks_fail BEFORE INSERT ON meta "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         true, false},
        {"job dropped before it wrote", nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DropJobs();
        fc->tree->Root();
        fc->RemoveChildrenFromTree(fc->GetRootEntry());
        Populate(3, 20);
        SqliteDb& conn = c.onMain ? Db().GetMainDb() : Db().GetFilesDb();
        if (c.breakSql != nullptr) {
            ASSERT_TRUE(conn.Exec(c.breakSql));
        }
        Db().SetValue(SyncDb::kMeta, ByteVector("k"), ByteVector("v"));
        capture.Clear();

        ForceRun(SaveWalk());
        Drive(SaveWalk());
        ASSERT_EQ(fc->queued.size(), 1u);
        ASSERT_EQ(CountModified(), 0);
        if (c.dropJob) {
            ASSERT_EQ(fc->queued.front().job->GetNextState(fc.get()), EntryJobState::PerformDisk);
        } else {
            RunJob(fc->queued.front());
        }
        DropJobs();
        EXPECT_EQ(CountModified(), 63);
        EXPECT_TRUE(fc->GetRootEntry()->AreChildrenModified());
        EXPECT_EQ(capture.Matching("SaveFileEntriesJob[").size() >= 2, true);
        bool failed = false;
        for (const std::string& line : capture.Lines()) failed |= line.find("failed to save 63 files") != std::string::npos;
        EXPECT_TRUE(failed);
        EXPECT_EQ(RowCount(), "0\n") << "nothing of the batch is left behind";

        // Mended: the next save writes every entry.
        if (c.breakSql != nullptr) {
            conn.ClearError();
            ASSERT_TRUE(conn.Exec("DROP TRIGGER fc_tasks_fail;"));
        }
        ForceRun(SaveWalk());
        Drive(SaveWalk());
        ASSERT_EQ(fc->queued.size(), 1u);
        RunJob(fc->queued.front());
        DropJobs();
        EXPECT_EQ(CountModified(), 0);
        EXPECT_EQ(RowCount(), "63\n");
        ASSERT_TRUE(Db().GetFilesDb().Exec("DELETE FROM files;"));
    }
}

TEST_F(FcTasksTest, SynchronousSaveWritesEveryModifiedEntryAndKeepsThemOnFailure) {
    Populate(2, 10);
    ASSERT_TRUE(Db().GetFilesDb().Exec("CREATE TRIGGER fc_tasks_fail BEFORE INSERT ON files WHEN CAST(NEW.path AS TEXT) = "
                                       "'d1/f00009' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    fc->SaveFiles(true, false);
    EXPECT_EQ(CountModified(), 22);
    EXPECT_TRUE(capture.Saw("failed to save 22 file entries"));
    EXPECT_EQ(RowCount(), "0\n");

    Db().GetFilesDb().ClearError();
    ASSERT_TRUE(Db().GetFilesDb().Exec("DROP TRIGGER fc_tasks_fail;"));
    fc->SaveFiles(false, false);
    EXPECT_EQ(CountModified(), 0);
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_TRUE(capture.Has("FC[]: saving DB synchronously...")) << lines.size();
    EXPECT_TRUE(capture.Has("FC[]: saved files metadata, saved archive DB"));
    EXPECT_TRUE(capture.Has("FC[]: saved 22 file entries"));
    EXPECT_EQ(RowCount(), "22\n");
}

// The connection is shared: while a database job holds it (on a disk thread),
// a synchronous save must not open a transaction beside it.
TEST_F(FcTasksTest, ASynchronousSaveWaitsWhileADatabaseJobHoldsTheConnection) {
    Populate(1, 3);
    std::unique_ptr<BaseEntryJob> running =
        std::make_unique<UpdatePartialMetadataIdentJob>(fc.get(), ByteVector("k"), ByteVector("a"), ByteVector("b"));
    const BaseEntryJob* holder = running.get();
    ASSERT_TRUE(fc->Database().TakeTurn(15, running, fc->GetDatabaseQueueParams()));
    fc->SaveFiles(false, false);
    EXPECT_FALSE(capture.Saw("saving DB synchronously"));
    EXPECT_EQ(RowCount(), "0\n");
    // The save of every table is scheduled to take its turn instead.
    EXPECT_TRUE(SaveWalk().IsPending() || SaveWalk().IsActive());
    fc->Database().PassTurn(holder);
    CoreLockGuard lock;
    running.reset();
}

// A local change whose rows the journal refused (its volume full) while a
// database job holds the connection: the save it asks for waits its turn, and
// until that save stored the rows the folder is not offered to its peers,
// else a kill before the save costs the version they were told of.
TEST_F(FcTasksTest, ALocalChangeTheJournalRefusedBlocksTheFolderUntilItsSaveStoredIt) {
    Populate(1, 2);
    fc->SaveFiles(false, false);
    ASSERT_EQ(CountModified(), 0);
    ASSERT_EQ(RowCount(), "3\n");
    // What stands at the journal's path refuses every record.
    const std::string journal = AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(DbPath()));
    ASSERT_FALSE(testsupport::Exists(journal));
    ASSERT_TRUE(std::filesystem::create_directory(journal));

    std::unique_ptr<BaseEntryJob> running =
        std::make_unique<UpdatePartialMetadataIdentJob>(fc.get(), ByteVector("k"), ByteVector("a"), ByteVector("b"));
    const BaseEntryJob* holder = running.get();
    ASSERT_TRUE(fc->Database().TakeTurn(15, running, fc->GetDatabaseQueueParams()));
    SyncFileEntry* changed = fc->Add(fc->FindEntryByRelativePath("d0"), "new", FT_EMPTY_FILE);
    fc->RecordLocalChange(*changed);
    EXPECT_TRUE(capture.Saw("AppliedJournal: cannot write"));
    EXPECT_FALSE(capture.Saw("saving DB synchronously"));
    EXPECT_EQ(FolderError(), SE_FS_DATABASE_ERROR);

    // The holder done, the save it waited for runs and stores the row.
    fc->Database().PassTurn(holder);
    {
        CoreLockGuard lock;
        running.reset();
    }
    EXPECT_EQ(FolderError(), SE_FS_DATABASE_ERROR) << "the row is not stored yet";
    SaveWalk().InvokeImmediately();
    Drive(SaveWalk());
    ASSERT_EQ(fc->queued.size(), 1u);
    RunJob(fc->queued.front());
    DropJobs();
    EXPECT_EQ(RowCount(), "4\n");
    EXPECT_EQ(FolderError(), 0);
}

// Saved rows name their owner by peer number: the agent's own row must be in
// the database with them, or a reader without the folder key drops them all.
TEST_F(FcTasksTest, SavesStoreTheAgentsOwnPeerRowWithTheFileRows) {
    const std::shared_ptr<ShareContext>& context = fc->GetShareContextShared();
    context->SetKeyAndSettings(testsupport::TestFolderKey(3, testsupport::CountingPeer(3)), settings);
    context->peerIds->SetDb(fc->Database().Get());
    Populate(1, 2);
    fc->SaveFiles(false, false);
    EXPECT_EQ(RowCount(), "3\n");
    ProcessRequest request;
    request.arguments = {"/usr/bin/sqlite3", DbPath(), "SELECT count(*) FROM peer_id;"};
    request.timeoutSeconds = 30;
    EXPECT_EQ(PlatformApi::RunProcess(request).output, "1\n");
}

TEST_F(FcTasksTest, SaveFilesDoesNothingBeforeStartUpCompletedEvenWhenForced) {
    // Started but its database not read yet; then read but not started.
    Make(false);
    Populate(1, 3);
    auto tryAll = [&] {
        for (const bool forced : {false, true}) {
            for (const bool async : {false, true}) {
                fc->SaveFiles(forced, async);
                SaveWalk().InvokeImmediately();
                EXPECT_FALSE(SaveWalk().IsActive());
                EXPECT_FALSE(SaveWalk().IsPending());
            }
        }
    };
    tryAll();
    std::vector<SyncFileEntry*> statuses;
    ASSERT_TRUE(fc->Database().Read(*fc->tree, statuses));
    fc->initialized = false;
    tryAll();
    EXPECT_EQ(CountModified(), 4);
    EXPECT_EQ(RowCount(), "0\n");
    EXPECT_FALSE(capture.Saw("saving DB synchronously"));

    // Started: the forced asynchronous form runs the walk at once.
    fc->initialized = true;
    fc->SaveFiles(true, true);
    SaveWalk().InvokeImmediately();
    EXPECT_TRUE(SaveWalk().IsActive());
    EXPECT_EQ(SaveWalk().GetReason(), "SyncFilesController::SaveFiles - forced");
}

// A walk that yields parks on names: an entry removed while it sleeps is
// skipped, and the rest of the tree is still saved.
TEST_F(FcTasksTest, SaveWalkSkipsAnEntryRemovedWhileItYields) {
    settings->Set<int>(tsid::db_save_files_count_limit, 20000);
    Populate(1, 9999);  // 10,000 entries: one yield after 8192
    ScheduledTreeScanJob<SaveFileEntriesJob>& walk = SaveWalk();
    ForceRun(walk);
    walk.InvokeCoTask();  // runs until the first yield
    ASSERT_TRUE(walk.IsActive());
    // The 8192nd step parked on the 8193rd entry: d0/f08191.
    SyncFileEntry* parked = fc->FindEntryByRelativePath("d0/f08191");
    ASSERT_NE(parked, nullptr);
    ASSERT_TRUE(parked->IsModified());
    fc->RemoveEntryFromTree(parked);
    Drive(walk);
    ASSERT_EQ(fc->queued.size(), 1u);
    EXPECT_EQ(Rows(fc->queued.front()), 9999u);
    RunJob(fc->queued.front());
    DropJobs();
    EXPECT_EQ(Shell("SELECT count(*) FROM files WHERE CAST(path AS TEXT) = 'd0/f08191';"), "0\n");
    EXPECT_EQ(Shell("SELECT count(*) FROM files WHERE CAST(path AS TEXT) = 'd0/f08192';"), "1\n");
}

// A save walk that goes while it sleeps (its tasks replaced) leaves the
// folders it had not finished marked: the next walk saves the rest.
TEST_F(FcTasksTest, SaveWalkGoneMidwayLeavesTheRestForTheNextWalk) {
    settings->Set<int>(tsid::db_save_files_count_limit, 10000);
    Populate(2, 12499);  // 25,000 entries
    ForceRun(SaveWalk());
    Drive(SaveWalk());
    ASSERT_EQ(fc->queued.size(), 1u);
    RunJob(fc->queued.front());
    fc->InitTasks();  // the sleeping walk is destroyed
    DropJobs();
    EXPECT_EQ(CountModified(), 15000);
    EXPECT_TRUE(fc->GetRootEntry()->AreChildrenModified());

    ForceRun(SaveWalk());
    while (SaveWalk().IsActive() || !fc->queued.empty()) {
        Drive(SaveWalk());
        for (QueuedJob& job : fc->queued) RunJob(job);
        DropJobs();
    }
    EXPECT_EQ(CountModified(), 0);
    EXPECT_EQ(RowCount(), "25000\n");
}

TEST_F(FcTasksTest, ScheduledJobStartsNoSecondJobWhileOneIsAlive) {
    int calls = 0;
    ScheduledJob scheduled([] { return 30; }, [&calls] { ++calls; }, "FcTasksJob");
    auto worker = std::make_unique<SaveCacheJob>(fc.get());
    worker->BindScheduledJob(&scheduled);
    ScheduledTask& task = *scheduled.GetTask();
    task.ForceRun("test");
    task.InvokeImmediately();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(task.IsPending()) << "retried a second later";
    worker.reset();
    task.ForceRun("test");
    task.InvokeImmediately();
    EXPECT_EQ(calls, 1);
}

TEST_F(FcTasksTest, TreeHashTaskPostponesWhileRemoteWorkOrTheInitialScanIsPending) {
    struct Case {
        const char* name;
        int liveJobs;
        bool mergeEntry;
        bool initialScan;
        const char* reason;
    };
    const Case cases[] = {
        {"file-entry job alive", 1, false, false, "postponed, processing remote files"},
        {"merge tree not empty", 0, true, false, "postponed, processing remote files"},
        {"both", 1, false, true, "postponed, processing remote files"},
        {"initial scan only", 0, false, true, "postponed, initial scan"},
    };
    Populate(1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& task = *fc->GetTasks()->calcTreeHash;
        for (int i = 0; i < c.liveJobs; ++i) fc->OnFileEntryJobCreated();
        fc->Scans().SetInitialPending(c.initialScan);
        if (c.mergeEntry) {
            SyncFileEntryTree& merge = *fc->GetMergeTree();
            BaseAllocator& alloc = merge.GetAllocator();
            auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(&merge.Root(), "m", alloc);
            ASSERT_TRUE(merge.Root().AddChild(entry));
        }
        ForceRun(task);
        Drive(task);
        EXPECT_FALSE(task.IsActive());
        EXPECT_TRUE(task.IsPending());
        EXPECT_EQ(task.GetReason(), c.reason);
        EXPECT_FALSE(capture.Saw("start calculating tree hash"));
        fc->Intake().Reset();
        while (fc->GetLiveFileEntryJobs() > 0) fc->OnFileEntryJobFinished();
        fc->Saving().RecreateCalcTreeHashTask();
    }
    EXPECT_EQ(listener.treeHashChanges, 0);

    // Free to run: a new hash is heard once; the same hash again is not.
    fc->Scans().SetInitialPending(false);
    for (const int expected : {1, 1}) {
        auto& task = *fc->GetTasks()->calcTreeHash;
        ForceRun(task);
        Drive(task);
        EXPECT_FALSE(task.IsActive());
        EXPECT_TRUE(capture.Saw("end calculating tree hash"));
        EXPECT_EQ(listener.treeHashChanges, expected);
    }
}

TEST_F(FcTasksTest, MergeFullAvailabilityRemovesTheTreeHashTask) {
    fc->Saving().SetMergeFullAvailability(true);
    EXPECT_EQ(fc->GetTasks()->calcTreeHash, nullptr);
    Populate(1, 1);
    fc->SaveFiles(false, true);  // skips the "new files" request silently
    fc->Saving().SetMergeFullAvailability(false);
    ASSERT_NE(fc->GetTasks()->calcTreeHash, nullptr);
    fc->Saving().ScheduleTreeHashForNewFiles();
    EXPECT_TRUE(fc->GetTasks()->calcTreeHash->IsPending());
    EXPECT_EQ(fc->GetTasks()->calcTreeHash->GetReason(), "new files");

    settings->Set<bool>(tsid::merge_full_availability, true);
    fc->InitTasks();
    EXPECT_EQ(fc->GetTasks()->calcTreeHash, nullptr);
}

TEST_F(FcTasksTest, UncheckInvalidatedFilesClearsMarksAndRequestsAScan) {
    SyncFileEntry* invalid = fc->Add(fc->GetRootEntry(), "invalid.txt", FT_EMPTY_FILE);
    invalid->SetFlag(SyncFileEntry::invalidated, true);
    SyncFileEntry* empty = fc->Add(fc->GetRootEntry(), "empty", FT_EMPTY_FILE);
    SyncFileEntry* content = fc->Add(fc->GetRootEntry(), "content.bin", FT_FILE);
    content->SetSizeRaw(100);
    content->SetTotalPiecesRaw(1);
    auto& task = *fc->GetTasks()->uncheckInvalidatedFiles;
    ForceRun(task);
    Drive(task);
    EXPECT_FALSE(task.IsActive());
    EXPECT_FALSE(invalid->HasFlag(SyncFileEntry::invalidated));
    EXPECT_EQ(listener.validated, std::vector<SyncFileEntry*>{invalid});
    EXPECT_TRUE(empty->HasFlag(SyncFileEntry::exists));
    EXPECT_EQ(content->GetHavePieces(), 0u) << "a file with content still has to come";
    EXPECT_EQ(listener.invalidatedCounts, std::vector<uint32_t>{0});
    EXPECT_EQ(fc->scanReasons, std::vector<std::string>{"Profile parameter change: overwrite_changes"});
}

TEST_F(FcTasksTest, UncheckInvalidatedFilesStopsWhenTheStrategyTurnsReadOnly) {
    Populate(1, 5);
    for (SyncFileEntry::d_iterator it(fc->GetRootEntry()); it != SyncFileEntry::d_end(); ++it)
        (*it)->SetFlag(SyncFileEntry::invalidated, true);
    fc->strategy = std::make_shared<FcTasksFlipStrategy>(fc.get(), 3);
    auto& task = *fc->GetTasks()->uncheckInvalidatedFiles;
    ForceRun(task);
    Drive(task);
    EXPECT_FALSE(task.IsActive());
    EXPECT_EQ(listener.validated.size(), 3u);
    EXPECT_TRUE(capture.Saw("abort unckecking invalidated files due to strategy change"));
    EXPECT_TRUE(listener.invalidatedCounts.empty());
    EXPECT_TRUE(fc->scanReasons.empty());
    fc->strategy.reset();
}

// A per-entry job of the walk template: entries with a pending disk
// operation, at most 10 x disk_worker_pool_size alive.
class FcTasksProbeJob final : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
public:
    FcTasksProbeJob(SyncFilesController* fc, SyncFileEntry* entry) : BaseEntryJob(fc, entry) {}
    static bool ShouldScan(SyncFileEntry* entry) { return entry->HasFlag(SyncFileEntry::pendingDiskOperation); }
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController* fc) {
        return outstanding < 10 * static_cast<uint64_t>(fc->GetSettings()->Get<int>(tsid::disk_worker_pool_size));
    }
    static QueueJobParams GetQueueParams(SyncFilesController*) { return QueueJobParams(); }
    EntryJobState GetNextState(SyncFilesController*) override { return EntryJobState::Skip; }
    bool Perform(SyncFilesController*) override { return true; }
    bool Complete(SyncFilesController*) override { return true; }
};

TEST_F(FcTasksTest, PerEntryWalkKeepsItsJobsUnderTheLimitAndYieldsEvery8192Entries) {
    settings->Set<int>(tsid::disk_worker_pool_size, 4);
    std::vector<SyncFileEntry*> entries = Populate(1, 19999);  // 20,000 entries
    for (size_t i = 1; i <= 100; ++i) entries[i]->SetFlag(SyncFileEntry::pendingDiskOperation, true);
    ScheduledTreeScanJob<FcTasksProbeJob> walk(fc.get(), nullptr, "FcTasksProbeWalk");
    ForceRun(walk);
    Drive(walk);
    ASSERT_EQ(fc->queued.size(), 40u);
    EXPECT_TRUE(walk.IsSuspended());
    Drive(walk);
    EXPECT_EQ(fc->queued.size(), 40u) << "asleep until a job goes";
    {
        CoreLockGuard lock;
        fc->queued.erase(fc->queued.begin());
    }
    EXPECT_FALSE(walk.IsSuspended());
    Drive(walk);
    EXPECT_EQ(fc->queued.size(), 40u) << "one more, then asleep again";
    EXPECT_EQ(walk.GetOutstanding(), 40u);
    DropJobs();  // 40 go at once
    int slices = 0;
    while (walk.IsActive()) {
        ++slices;
        walk.InvokeCoTask();
        if (walk.IsSuspended()) DropJobs();
    }
    EXPECT_EQ(walk.GetOutstanding(), 100u - 81u);
    DropJobs();
    EXPECT_EQ(walk.GetOutstanding(), 0u);
    // After the 8192nd and the 16384th step, and the end.
    EXPECT_GE(slices, 3);
}

TEST_F(FcTasksTest, ForceFullIndexingWalkAsksForOneCheckPerMarkedFile) {
    std::vector<SyncFileEntry*> entries = Populate(2, 3);
    entries[1]->SetFlag(SyncFileEntry::forceUpdate, true);
    entries[6]->SetFlag(SyncFileEntry::forceUpdate, true);
    auto& walk = *fc->GetTasks()->forceFullIndexing;
    ForceRun(walk);
    Drive(walk);
    ASSERT_EQ(fc->queued.size(), 2u);
    for (QueuedJob& queued : fc->queued) {
        EXPECT_EQ(queued.params.driveId, -1);
        EXPECT_EQ(queued.job->GetNextState(fc.get()), EntryJobState::Skip);
    }
    EXPECT_EQ(walk.GetOutstanding(), 2u);
    DropJobs();
    EXPECT_EQ(walk.GetOutstanding(), 0u);
    EXPECT_EQ(fc->fullIndexChecks, (std::vector<std::string>{"d0/f00000", "d1/f00001"}));
}

// Another process that holds a folder database's write lock for a moment (a
// backup, the stock shell) has a save refused as busy: the folder is blocked
// while the lock is held, a save tried meanwhile is refused the same way, and
// the first save once the lock is gone writes everything and ends the block
// (a busy refusal stayed held, blocking the folder until a restart). Either
// database.
TEST_F(FcTasksTest, AWriteLockOfAnotherProcessBlocksTheFolderOnlyWhileItIsHeld) {
    const struct {
        const char* name;
        bool filesDb;
    } cases[] = {{"files database", true}, {"main database", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fc->RemoveChildrenFromTree(fc->GetRootEntry());
        ASSERT_TRUE(Db().GetFilesDb().Exec("DELETE FROM files;"));
        Populate(1, 3);
        Db().SetValue(SyncDb::kMeta, ByteVector("k"), ByteVector(c.name));
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open((c.filesDb ? SyncDb::MakeFilesDbPath(DbPath()) : DbPath()).c_str(), &holder),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int save = 0; save < 2; ++save) {
            SCOPED_TRACE(save);
            fc->SaveFiles(true, false);
            EXPECT_EQ(Db().GetErrorCode() & 0xFF, SQLITE_BUSY) << Db().GetErrorText();
            EXPECT_EQ(FolderError(), SE_FS_DATABASE_ERROR);
            EXPECT_EQ(CountModified(), 4);
        }
        ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);

        capture.Clear();
        fc->SaveFiles(false, false);
        EXPECT_TRUE(capture.Saw("saved 4 file entries"));
        EXPECT_EQ(Db().GetErrorCode(), 0) << Db().GetErrorText();
        EXPECT_EQ(FolderError(), 0);
        EXPECT_EQ(CountModified(), 0);
        EXPECT_EQ(RowCount(), "4\n");
        const ByteVector stored = Db().GetValue(ByteVector("k"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()), stored.size()), c.name);
    }
}

// A database refused writes for want of room sends its saves at the first
// reading of its volume that finds room, also when the room came back before
// that reading (started on a full volume whose room returned within the
// second, the folder stayed blocked until the save interval); a save refused
// again while the volume reads roomy waits for its interval.
TEST_F(FcTasksTest, ARefusalForWantOfRoomSavesAtTheFirstReadingWithRoom) {
    SqliteDb& files = Db().GetFilesDb();
    // The volume full: rows that need new pages are refused.
    const auto refuse = [&] {
        int64_t pages = 0;
        {
            SqliteStatement count(files, "PRAGMA page_count");
            count.Step().ReadInt64(pages);
        }
        ASSERT_TRUE(files.Exec(("PRAGMA max_page_count = " + std::to_string(pages)).c_str()));
        SqliteTransaction transaction(&files);
        SqliteStatement statement;
        for (int i = 0; i < 50; ++i)
            if (!Db().WriteFileRow("full/" + std::to_string(i), ByteVector(std::string(500, 'r')), statement)) break;
    };
    const auto giveRoom = [&] {
        ASSERT_EQ(sqlite3_exec(files.GetHandle(), "PRAGMA max_page_count = 100000", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    };
    // One reading of the volume, run as the queue would.
    const auto read = [&] {
        DropJobs();
        capture.Clear();
        fc->RoomProbe().Tick();
        ASSERT_EQ(fc->queued.size(), 1u);
        BaseEntryJob& job = *fc->queued.front().job;
        job.Perform(fc.get());
        job.Complete(fc.get());
    };

    ASSERT_NO_FATAL_FAILURE(refuse());
    ASSERT_TRUE(Db().WaitsForRoom()) << Db().GetErrorText();
    ASSERT_NO_FATAL_FAILURE(giveRoom());
    ASSERT_NO_FATAL_FAILURE(read());
    EXPECT_TRUE(capture.Saw("room for the database again"));
    SaveWalk().InvokeImmediately();
    EXPECT_TRUE(SaveWalk().IsActive());
    EXPECT_EQ(SaveWalk().GetReason(), "SyncFilesController::SaveFiles - forced");

    {
        const SyncDb::SaveRun save = Db().BeginSave();
        ASSERT_NO_FATAL_FAILURE(refuse());
    }
    ASSERT_TRUE(Db().WaitsForRoom());
    ASSERT_NO_FATAL_FAILURE(giveRoom());
    ASSERT_NO_FATAL_FAILURE(read());
    EXPECT_FALSE(capture.Saw("room for the database again")) << "once per end of the block";
    EXPECT_TRUE(Db().BlocksFolder());
    DropJobs();
}

}  // namespace fc_tasks_test
