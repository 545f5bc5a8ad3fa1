/*
 * Checks an index that maps file hashes to a folder and path in an SQLite database. Events from
 * folders and jobs queue work for service threads, and the completions come back when the test
 * thread processes its DiskIO queue. Writes collect in an open batch that is committed by a tick,
 * by the number of writes or by CommitNow, and the tests read the result over a second connection.
 * A test must therefore drain the queue before it looks at anything, and commit before it expects
 * rows there. The clock, the storage path and the SyncManager are process-wide, so the fixture
 * sets them up and puts them back around each test.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/services/GlobalFileStorage.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/WarningFakes.h"
#include "events/PeerID.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/RawDbTest.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/time/CachedClock.h"

namespace global_file_storage_test {

// The extra field in which an entry carries its hash. A lookup compares it with the row's hash, so
// the helpers and tests must write to this field.
constexpr uint32_t kHashField = 3;
constexpr uint64_t kPieceSize = 65536;
// The clock value each test starts from. Tests make time pass by assigning a later value, so
// nothing here waits for a real interval.
constexpr int64_t kStartSecond = 5000;

// A folder or job with its own settings layer and the folder tree of the
// warning fakes behind its controller.
class IndexFolder final : public NullTransfer {
public:
    // The setting goes into a child layer created for this folder, so switching deduplication on
    // or off in one folder leaves the others alone.
    IndexFolder(uint64_t key, bool deduplication, Kind kind = kSyncFolderKind)
        : controllerImpl(std::make_shared<warning_fakes::FakeFilesController>(tree.root())), key_(key), kind_(kind) {
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        settings = TransferSettings::CreateChild(*root);
        settings->Set<bool>(tsid::file_deduplication, deduplication);
        // The base class member and controllerImpl share one object; the second pointer keeps the
        // fake's own type within reach.
        controller = controllerImpl;
    }
    uint64_t GetKey() const override { return key_; }
    Kind GetTransferKind() const override { return kind_; }

    // A file present on disk with the hash.
    SyncFileEntry* File(const std::string& path, const ByteVector& hash) {
        SyncFileEntry* e = tree.At(path, FT_FILE);
        e->SetSizeRaw(1000);
        // One piece in total and one held make the file complete. Setting the held count to 0
        // later turns it into a partial file.
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(1);
        EXPECT_TRUE(FileEntryExtra(e).Set(kHashField, hash.data(), hash.size(), hash.size()));
        return e;
    }

    // Must stay declared before controllerImpl: members are built in declaration order, and the
    // controller is constructed from this tree's root.
    warning_fakes::Folder tree;
    std::shared_ptr<warning_fakes::FakeFilesController> controllerImpl;

private:
    uint64_t key_;
    Kind kind_;
};

// Makes a hash of 20 equal bytes, so a single character identifies it: Hash('a') is 61 in hex,
// twenty times.
ByteVector Hash(char fill) { return ByteVector(std::string(20, fill)); }

// What a lookup answered.
struct Answer {
    // Both outcomes are counted instead of flagged, so a test can show that exactly one of them
    // happened, and once.
    int notFound = 0;
    int found = 0;
    std::string source;
    uint64_t pieceSize = 0;
    bool onCallerThread = false;
};

}  // namespace global_file_storage_test

using namespace global_file_storage_test;

class GlobalFileStorageTest : public testsupport::RawDbTest {
protected:
    GlobalFileStorageTest() : RawDbTest("gfs_") {}

    void SetUp() override {
        RawDbTest::SetUp();
        CreateDebugOptions();
        // Every log category is switched on because several tests look for "GS:" lines. The call
        // after it discards what was logged earlier.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
        // The old path and clock are read before either is changed, so TearDown can restore them.
        previousStorage_ = GetStoragePath();
        savedClock_ = CachedSteadyClock.load();
        CachedSteadyClock = kStartSecond;
        // Has to happen before the first Storage() call, since that is when the index is created
        // under the current storage path.
        ASSERT_TRUE(SetStoragePath(dir_.path()));
        SyncManager::Create();
        // The lambda reads queueId_ when it is called, not now. That is what allows the queue to
        // be registered on the object one line later.
        diskIo_ = std::make_shared<DiskIO>(nullptr, false, [this] { return queueId_; });
        queueId_ = static_cast<int32_t>(diskIo_->RegisterQueue([] {}));
        // Several service threads: the index must keep its own order.
        int64_t service = DiskIO::kServicePoolId;
        diskIo_->EnsurePool(StorageType::Posix, service, std::string(), 4, false);
        // The thread that will call ProcessQueue. Answers are compared with it to show that they
        // arrive here and not on a service thread.
        thread_ = pthread_self();
    }
    void TearDown() override {
        // The order matters: the index stops first, then the service threads it queues work on,
        // and then the completions they left are processed while diskIo_ still exists. The
        // SyncManager goes after the index, which was created with a pointer to it.
        if (storage_) storage_->Stop();
        storage_.reset();
        diskIo_->StopServiceThreads();
        diskIo_->ProcessQueue(queueId_);
        diskIo_.reset();
        // The core deletes the folders it still holds only at shutdown.
        SyncManager& core = *SyncManager::syncManager;
        while (!core.GetTransfers().empty()) core.DeactivateTransfer(core.GetTransfers().front(), false);
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        CachedSteadyClock = savedClock_;
        RawDbTest::TearDown();
    }

    GlobalFileStorage& Storage() {
        // Created on first use, so a test can change the path or damage the file beforehand. After
        // storage_.reset() the next call opens the same path again as a new object; after Stop()
        // alone it returns the stopped one.
        if (!storage_) storage_ = GlobalFileStorage::Create(SyncManager::syncManager, diskIo_);
        return *storage_;
    }
    // Every job queued so far has run and completed here, on the core thread.
    void Drain() {
        // A plain bool is enough because the completion runs inside ProcessQueue on this same
        // thread. The index completes jobs in the order they were queued, so this last one implies
        // all earlier ones.
        bool done = false;
        Storage().QueueJob(nullptr, [&done] { done = true; });
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            diskIo_->ProcessQueue(queueId_);
            return done;
        }));
    }
    void Commit() {
        // Writes still waiting in the queue are not part of the batch yet, so without the drain
        // CommitNow would miss them.
        Drain();
        ASSERT_TRUE(Storage().CommitNow());
    }
    // The committed rows as another connection sees them.
    std::string CommittedRows() {
        // A separate connection sees committed data only, which is how the tests tell a written
        // row from a committed one. Sorting by path gives expected strings with several rows a
        // fixed order.
        Open(Storage().GetPath());
        std::string rows = Rows("SELECT hex(hash), folder_id, path FROM files ORDER BY path");
        Close();
        return rows;
    }
    // Builds a row in the format of Rows: columns split by "|" and a closing ";". Row('a', 7,
    // "docs/a.txt") is 61 twenty times, then "|7|docs/a.txt;".
    static std::string Row(char fill, uint64_t folder, const std::string& path) {
        std::string hex;
        for (int i = 0; i < 20; ++i) hex += StrHex(fill);
        return hex + "|" + std::to_string(folder) + "|" + path + ";";
    }
    static std::string StrHex(char c) {
        char text[3];
        // The cast stops a negative char from being sign-extended: byte C3 prints as C3 instead of
        // the start of FFFFFFC3.
        std::snprintf(text, sizeof(text), "%02X", static_cast<unsigned char>(c));
        return text;
    }
    // A folder the core knows; the core deletes it when it is removed.
    IndexFolder* Register(uint64_t key, bool deduplication) {
        // The core owns the folder once it is registered, so a test must not delete it. One still
        // registered at the end is removed in TearDown.
        auto* folder = new IndexFolder(key, deduplication);
        EXPECT_TRUE(SyncManager::syncManager->RegisterTransfer(folder));
        return folder;
    }
    Answer Lookup(const ByteVector& hash) {
        // Shared with both callbacks, so the answer outlives this function if one of them is kept
        // longer.
        auto answer = std::make_shared<Answer>();
        const pthread_t caller = thread_;
        Storage().LookupFile(
            hash, kPieceSize,
            [answer, caller](uint64_t offset, const std::shared_ptr<DiskBuffer>& data, const ErrorInfo& error,
                             const ByteVector& digest) {
                ++answer->notFound;
                answer->onCallerThread = pthread_equal(pthread_self(), caller) != 0;
                // Not found is reported as an ordinary empty reply and not as an error: offset 0,
                // no data, no digest, status 200.
                EXPECT_EQ(offset, 0u);
                EXPECT_EQ(data, nullptr);
                EXPECT_FALSE(error.HasError());
                EXPECT_EQ(error.http_status, 200);
                EXPECT_TRUE(digest.empty());
                return false;
            },
            [answer, caller](const std::string& source, uint64_t pieceSize, GlobalFileStorage::LookupCallback callback,
                             const std::shared_ptr<TorrentFolder>& controller) {
                ++answer->found;
                answer->source = source;
                answer->pieceSize = pieceSize;
                answer->onCallerThread = pthread_equal(pthread_self(), caller) != 0;
                EXPECT_TRUE(callback);
                EXPECT_NE(controller, nullptr);
            });
        // The lookup was queued before the drain's own job, so its answer has arrived by the time
        // this returns.
        Drain();
        return *answer;
    }

    std::shared_ptr<DiskIO> diskIo_;
    int32_t queueId_ = -1;
    std::shared_ptr<GlobalFileStorage> storage_;
    std::string previousStorage_;
    int64_t savedClock_ = 0;
    pthread_t thread_{};
};

TEST_F(GlobalFileStorageTest, ARowIsWrittenOnlyWithDeduplicationAndReadableOnceCommitted) {
    IndexFolder on(7, true);
    IndexFolder off(8, false);
    Storage().OnLocalFileAdded(on.File("docs/a.txt", Hash('a')), &on);
    Storage().OnLocalFileAdded(off.File("b.txt", Hash('b')), &off);
    Drain();
    // The row for a.txt has been written but its batch is still open, so the other connection sees
    // nothing.
    EXPECT_EQ(CommittedRows(), "");

    // Exactly kCommitSeconds is enough, so the end of the interval counts as over. The clock
    // decides this and not the tick's argument, which is 0 in ticks that commit and in ticks that
    // do not.
    CachedSteadyClock = kStartSecond + GlobalFileStorage::kCommitSeconds;
    Storage().OnSecondsTick(0);
    Drain();
    EXPECT_EQ(CommittedRows(), Row('a', 7, "docs/a.txt"));
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "GS: Added file \"docs/a.txt\" with hash " + StrHex('a')));

    // The sqlite3 shell reads the same row.
    FILE* shell = ::popen(("sqlite3 -readonly '" + Storage().GetPath() +
                           "' 'SELECT hex(hash), folder_id, path FROM files' 2>/dev/null")
                              .c_str(),
                          "r");
    ASSERT_NE(shell, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), shell) != nullptr) out += buffer;
    // A machine without the shell skips only this last part, as the checks above have run. A shell
    // that fails after printing something is still compared.
    if (::pclose(shell) != 0 && out.empty()) GTEST_SKIP() << "no sqlite3 shell";
    std::string expected = Row('a', 7, "docs/a.txt");
    // The shell separates columns with "|" as Rows does but ends a row with a newline, so only the
    // last character differs.
    expected.back() = '\n';
    EXPECT_EQ(out, expected);
}

TEST_F(GlobalFileStorageTest, TheThousandthWriteSinceTheLastCommitCommitsBeforeItsOwnRow) {
    IndexFolder folder(3, true);
    // The first write finds the interval over: it commits the empty batch
    // and is the first of the next one.
    Storage().OnFileAdded(&folder, "first", Hash('x'), 0);
    // Runs from 2 to 999, which is 998 writes. With "first" that makes 999, one short of the
    // commit.
    for (int i = 2; i < GlobalFileStorage::kCommitWrites; ++i) {
        // Sixteen fixed bytes and the four of the counter give a distinct 20-byte hash per write.
        // Equal hashes would replace each other's row and spoil the count.
        ByteVector hash(std::string(16, 'h') + std::string(reinterpret_cast<const char*>(&i), sizeof(i)));
        Storage().OnFileAdded(&folder, "f" + std::to_string(i), hash, 0);
    }
    // Ticks within the interval leave the batch open.
    Storage().OnSecondsTick(0);
    Drain();
    Open(Storage().GetPath());
    EXPECT_EQ(Rows("SELECT count(*) FROM files"), "0;");
    Close();

    Storage().OnFileAdded(&folder, "last", Hash('y'), 0);
    Drain();
    Open(Storage().GetPath());
    // The thousandth write commits the 999 rows before it and then opens the next batch with its
    // own row, which is why "last" is not visible yet.
    EXPECT_EQ(Rows("SELECT count(*) FROM files"), "999;");
    EXPECT_EQ(Rows("SELECT count(*) FROM files WHERE path='last'"), "0;");
    Close();

    // The row of the write that committed is not left behind: the first
    // tick after the interval commits it.
    CachedSteadyClock = kStartSecond + GlobalFileStorage::kCommitSeconds;
    Storage().OnSecondsTick(0);
    Drain();
    Open(Storage().GetPath());
    EXPECT_EQ(Rows("SELECT count(*) FROM files WHERE path='last'"), "1;");
    Close();
}

TEST_F(GlobalFileStorageTest, EventsAddAndRemoveRowsByFolderKind) {
    using Event = std::function<void(GlobalFileStorage&, SyncFileEntry*, BaseTransfer*)>;
    const PeerID peer{};
    struct Case {
        const char* name;
        Event event;
        bool adds;        // else it removes the entry's hash
        bool forJobs;     // also for the job family and remote-function jobs
    };
    // Method names do not tell the direction: OnLocalFileChanged adds a row, while
    // OnLocalFileUpdated and OnRemoteFileChanged remove one.
    const std::vector<Case> cases = {
        {"downloading complete", [](auto& s, auto* e, auto* t) { s.OnFileDownloadingComplete(e, t, true); }, true, true},
        {"local file added", [](auto& s, auto* e, auto* t) { s.OnLocalFileAdded(e, t); }, true, false},
        {"local file changed", [](auto& s, auto* e, auto* t) { s.OnLocalFileChanged(e, t); }, true, false},
        {"entry inserted", [](auto& s, auto* e, auto* t) { s.OnFileEntryInserted(e, t); }, true, false},
        {"file added", [](auto& s, auto* e, auto* t) { s.OnFileAdded(t, e->GetPath(), e->GetHash(), 9); }, true, true},
        {"local file removed", [](auto& s, auto* e, auto* t) { s.OnLocalFileRemoved(e, t); }, false, false},
        {"local file deleted", [](auto& s, auto* e, auto* t) { s.OnLocalFileDeleted(e, t); }, false, false},
        {"remote file removed", [&](auto& s, auto* e, auto* t) { s.OnRemoteFileRemoved(e, t, peer); }, false, false},
        {"local file updated", [](auto& s, auto* e, auto* t) { s.OnLocalFileUpdated(e, t); }, false, true},
        {"remote file changed", [&](auto& s, auto* e, auto* t) { s.OnRemoteFileChanged(e, nullptr, t, peer); }, false,
         true},
        {"file removed", [](auto& s, auto* e, auto* t) { s.OnFileRemoved(t, e->GetHash()); }, false, true},
    };
    // Raised for every combination, so the folder id in a row shows that it was written in this
    // round and not left over from an earlier one.
    uint64_t key = 100;
    for (const Case& c : cases) {
        for (BaseTransfer::Kind kind :
             {BaseTransfer::kSyncFolderKind, BaseTransfer::kTransferJobKind, BaseTransfer::kRemoteFunctionJobKind}) {
            SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(kind));
            IndexFolder folder(++key, true, kind);
            SyncFileEntry* entry = folder.File("f.bin", Hash('e'));
            // A removal needs a row to remove, written as a folder's file.
            if (!c.adds) Storage().OnFileAdded(&folder, "f.bin", Hash('e'), 0);
            c.event(Storage(), entry, &folder);
            Commit();
            // A sync folder reacts to every event in the table; the two job kinds react only where
            // forJobs is set.
            const bool acts = kind == BaseTransfer::kSyncFolderKind || c.forJobs;
            // For "local file removed" on a job, adds and acts are both false, so the row written
            // beforehand must survive. For "local file added" on a job no row may appear.
            const bool rowThere = c.adds ? acts : !acts;
            EXPECT_EQ(CommittedRows(), rowThere ? Row('e', key, "f.bin") : "");
            // Clears the table for the next round, which would otherwise find this row where it
            // expects none. The commit also drains the queue while the folder still exists.
            Storage().OnTransferRemoved(&folder);
            Commit();
        }
    }
}

TEST_F(GlobalFileStorageTest, EntriesThatAreNoFilePresentOnDiskAndDisabledFeatureWriteNothing) {
    IndexFolder folder(5, true);
    // Each entry misses one condition: this one has a hash but is a directory, the next holds 0 of
    // its 1 piece, the third is complete but has no hash, and the last is null.
    SyncFileEntry* dir = folder.tree.At("dir", FT_DIRECTORY);
    ASSERT_TRUE(FileEntryExtra(dir).Set(kHashField, Hash('d').data(), 20, 20));
    SyncFileEntry* partial = folder.File("partial.bin", Hash('p'));
    partial->SetHavePiecesRaw(0);
    SyncFileEntry* noHash = folder.tree.At("nohash.bin", FT_FILE);
    noHash->SetSizeRaw(10);
    noHash->SetTotalPiecesRaw(1);
    noHash->SetHavePiecesRaw(1);
    for (SyncFileEntry* e : {dir, partial, noHash, static_cast<SyncFileEntry*>(nullptr)})
        Storage().OnLocalFileAdded(e, &folder);
    Storage().OnFileAdded(nullptr, "no folder", Hash('n'), 0);

    SyncFeatures off;
    off.globalFileIndex = false;
    // The feature set is replaced as a whole through a shared pointer to const. This comes last
    // because it disables the index for everything after it, which would hide the earlier cases.
    SyncManager::syncManager->GetRunContext()->features = std::make_shared<const SyncFeatures>(off);
    Storage().OnLocalFileAdded(folder.File("switched.bin", Hash('s')), &folder);
    Commit();
    // One check is enough for all of them, since any entry wrongly accepted would leave a row.
    EXPECT_EQ(CommittedRows(), "");
}

TEST_F(GlobalFileStorageTest, OneRowPerHashAndFolderRemovalIgnoresTheSetting) {
    IndexFolder first(1, true);
    IndexFolder second(2, true);
    Storage().OnFileAdded(&first, "one", Hash('s'), 0);
    Storage().OnFileAdded(&second, "two", Hash('s'), 0);
    Storage().OnFileAdded(&second, "other", Hash('o'), 0);
    Commit();
    // The second folder's write with the same hash replaced the first folder's row, so "one" is
    // gone. "other" sorts before "two".
    EXPECT_EQ(CommittedRows(), Row('o', 2, "other") + Row('s', 2, "two"));

    // Keyed by hash alone: the first folder's removal takes the second's row.
    Storage().OnFileRemoved(&first, Hash('s'));
    Commit();
    EXPECT_EQ(CommittedRows(), Row('o', 2, "other"));

    // Turning deduplication off stops new rows, but a removed folder's existing ones must still be
    // deleted.
    second.settings->Set<bool>(tsid::file_deduplication, false);
    Storage().OnTransferRemoved(&second);
    Commit();
    EXPECT_EQ(CommittedRows(), "");
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "GS: Removed records with folder_id == 2"));
}

// The old entry's hash goes before the new entry's row is written: a rename
// keeps its content, so a swapped pair would leave no row.
TEST_F(GlobalFileStorageTest, RenamesRemoveTheOldHashBeforeAddingTheNewPath) {
    IndexFolder folder(4, true);
    // Many renames in a row make it likely that jobs running out of order on the four service
    // threads would show as a missing or old row.
    constexpr int kRenames = 200;
    std::string expected;
    for (int i = 0; i < kRenames; ++i) {
        // The counter gives each rename its own hash, while the old and new entry of a pair share
        // one, so each pair competes for a single row.
        ByteVector hash(std::string(16, 'r') + std::string(reinterpret_cast<const char*>(&i), sizeof(i)));
        const std::string name = "r" + std::to_string(1000 + i);
        SyncFileEntry* before = folder.File("old/" + name, hash);
        SyncFileEntry* after = folder.File("new/" + name, hash);
        Storage().OnLocalFileAdded(before, &folder);
        Storage().OnLocalFileRenamed(after, before, &folder);
    }
    Commit();
    Open(Storage().GetPath());
    EXPECT_EQ(Rows("SELECT count(*) FROM files WHERE path LIKE 'new/%'"), std::to_string(kRenames) + ";");
    EXPECT_EQ(Rows("SELECT count(*) FROM files WHERE path LIKE 'old/%'"), "0;");
    Close();
}

TEST_F(GlobalFileStorageTest, LookupsFindTheFileOrAnswerNotFoundOnTheCoreThread) {
    // Registered with the core because a row stores only the folder id, and the lookup has to get
    // from that id to a live folder.
    IndexFolder* folder = Register(10, true);
    folder->File("a.txt", Hash('a'));
    SyncFileEntry* changed = folder->File("changed.txt", Hash('c'));
    Storage().OnFileAdded(folder, "a.txt", Hash('a'), 0);
    Storage().OnFileAdded(folder, "changed.txt", Hash('c'), 0);
    // A row is written without adding the file to the tree, so the lookup finds a row that leads
    // to no entry.
    Storage().OnFileAdded(folder, "missing.txt", Hash('m'), 0);
    // Changes the entry after its row was written: the row still says 'c' and the entry now says
    // 'C', so the lookup must reject it.
    ASSERT_TRUE(FileEntryExtra(changed).Set(kHashField, Hash('C').data(), 20, 20));

    struct Case {
        const char* name;
        char hash;
        const char* source;  // null: not found
    };
    const Case cases[] = {
        {"file in the tree with the hash", 'a', "/srv/f/a.txt"},
        {"file whose hash changed", 'c', nullptr},
        {"row without an entry", 'm', nullptr},
        {"no row", 'z', nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Lookup(Hash(c.hash));
        EXPECT_TRUE(answer.onCallerThread);
        EXPECT_EQ(answer.found, c.source ? 1 : 0);
        EXPECT_EQ(answer.notFound, c.source ? 0 : 1);
        if (c.source) {
            // The source is an absolute path, made of the fake folder's root and the path stored
            // in the row.
            EXPECT_EQ(answer.source, c.source);
            EXPECT_EQ(answer.pieceSize, kPieceSize);
        }
    }

    // The folder goes; its row is still there until its removal job runs.
    ASSERT_TRUE(SyncManager::syncManager->DeactivateTransfer(folder, false));
    // The core has deleted the folder by now, so the pointer must not be used again. The lookup
    // has to cope with a row whose folder id leads nowhere.
    const Answer gone = Lookup(Hash('a'));
    EXPECT_EQ(gone.found, 0);
    EXPECT_EQ(gone.notFound, 1);
    EXPECT_TRUE(gone.onCallerThread);
}

TEST_F(GlobalFileStorageTest, ArchivePathsAreServedOnlyInsideTheArchiveFolder) {
    IndexFolder* folder = Register(11, true);
    struct Case {
        const char* path;
        const char* source;  // null: not found
    };
    // The archive files have no entry in the tree, so the path text alone decides. Accepted paths
    // name a file through plain components; "..", ".", an empty component or a missing file name
    // gives not found. For example, sub/../../x would end up in .sync, outside the archive.
    const Case cases[] = {
        {".sync/Archive/a.txt", "/srv/f/.sync/Archive/a.txt"},
        {".sync/Archive/sub/b.txt", "/srv/f/.sync/Archive/sub/b.txt"},
        {".sync/Archive/../../../etc/passwd", nullptr},
        {".sync/Archive/sub/../../x", nullptr},
        {".sync/Archive//etc/passwd", nullptr},
        {".sync/Archive/./a.txt", nullptr},
        {".sync/Archive/", nullptr},
        {".sync/Archive/a.txt/", nullptr},
    };
    char fill = 'A';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new hash for each case, 'A' to 'H', so a lookup cannot answer from another case's row.
        // No commit is needed because the index sees its own open batch.
        const ByteVector hash = Hash(fill++);
        Storage().OnFileAdded(folder, c.path, hash, 0);
        const Answer answer = Lookup(hash);
        EXPECT_EQ(answer.found, c.source ? 1 : 0);
        EXPECT_EQ(answer.notFound, c.source ? 0 : 1);
        if (c.source) {
            EXPECT_EQ(answer.source, c.source);
        }
    }
}

TEST_F(GlobalFileStorageTest, AnUnopenableDatabaseLeavesTheIndexInertAndCallersAnswered) {
    // The directory does not exist and must be set before the first Storage() call, which tries to
    // open the database there.
    ASSERT_TRUE(SetStoragePath(dir_ / "missing"));
    IndexFolder folder(12, true);
    EXPECT_TRUE(Storage().HasError());
    Storage().OnLocalFileAdded(folder.File("a.txt", Hash('a')), &folder);
    Storage().OnFileRemoved(nullptr, Hash('a'));
    Storage().OnTransferRemoved(&folder);
    // The clock goes through 5000, 5100 and 5200, so ticks at different times must all pass
    // without a database.
    for (int i = 0; i < 3; ++i) {
        CachedSteadyClock = kStartSecond + 100 * i;
        Storage().OnSecondsTick(0);
        Drain();
    }
    // CommitNow reports the failure, so the Commit helper, which asserts success, cannot be used
    // in this test.
    EXPECT_FALSE(Storage().CommitNow());
    // Queued jobs still run and complete without a database; otherwise the drain inside Lookup
    // would time out.
    const Answer answer = Lookup(Hash('a'));
    EXPECT_EQ(answer.notFound, 1);
    EXPECT_TRUE(answer.onCallerThread);
    EXPECT_FALSE(testsupport::Exists(dir_ / "missing"));
    EXPECT_FALSE(HasLine(TakeNewLogTexts(), "GS: Added file"));
}

TEST_F(GlobalFileStorageTest, AStoppedIndexAnswersLookupsAndKeepsItsRowsToTheEnd) {
    IndexFolder folder(13, true);
    Storage().OnFileAdded(&folder, "kept", Hash('k'), 0);
    Drain();
    // Read before the reset, because calling Storage() afterwards would open a new index on the
    // same file.
    const std::string path = Storage().GetPath();
    Storage().Stop();
    const Answer answer = Lookup(Hash('k'));
    // The row exists, but a stopped index no longer searches for it. The caller still gets an
    // answer instead of waiting for one.
    EXPECT_EQ(answer.notFound, 1);
    // Nothing has asked for a commit so far. Releasing the index must commit the open batch, or
    // "kept" would be missing below.
    storage_.reset();
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "GS: shutdown"));
    Open(path);
    EXPECT_EQ(Rows("SELECT path FROM files"), "kept;");
    Close();
}

// Another connection holds the write lock: the INSERT fails, is not
// announced, and the index writes nothing more.
TEST_F(GlobalFileStorageTest, AFailedInsertIsNotAnnouncedAndLeavesTheIndexInert) {
    IndexFolder folder(14, true);
    const std::string path = Storage().GetPath();
    Open(path);
    // Takes the write lock at once instead of at the first write. The index was opened before
    // this, so only its INSERT runs into the lock.
    Exec("BEGIN IMMEDIATE");
    Storage().OnFileAdded(&folder, "blocked", Hash('b'), 0);
    Drain();
    Exec("ROLLBACK");
    Close();
    EXPECT_TRUE(Storage().HasError());
    // The lock is free again by now, so only the remembered error can keep this row out.
    Storage().OnFileAdded(&folder, "later", Hash('l'), 0);
    Drain();
    EXPECT_FALSE(HasLine(TakeNewLogTexts(), "GS: Added file"));
    storage_->Stop();
    storage_.reset();
    Open(path);
    EXPECT_EQ(Rows("SELECT count(*) FROM files"), "0;");
    Close();
}

// A damaged index (no database at all, cut after its first page, or random
// bytes over one page that no start-up statement reads) is found as the
// index opens, kept aside as it was, logged once, and a new index works.
TEST_F(GlobalFileStorageTest, ADamagedIndexIsKeptAsideAndANewOneBegins) {
    enum class Damage { kRandomBytes, kTruncated, kOnePage };
    for (const Damage damage : {Damage::kRandomBytes, Damage::kTruncated, Damage::kOnePage}) {
        SCOPED_TRACE(static_cast<int>(damage));
        // Each kind of damage starts from an empty directory. A file set aside in the previous
        // round would break the count of exactly one below.
        for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(item.path());
        IndexFolder folder(21, true);
        for (int i = 0; i < 200; ++i)
            Storage().OnFileAdded(&folder, "old/" + std::to_string(i), Hash(char(i)), 0);
        Commit();
        const std::string path = Storage().GetPath();
        // The index has to be closed before its file is read and rewritten, so that the bytes are
        // complete and no open connection writes over them.
        storage_->Stop();
        storage_.reset();

        std::string bytes = testsupport::ReadFile(path);
        // SQLite stores its page size big-endian in bytes 16 and 17 of the header: 10 00 in hex
        // gives 4096. The casts keep a high byte from becoming negative.
        const size_t page = (size_t(uint8_t(bytes[16])) << 8) | uint8_t(bytes[17]);
        // Makes sure that cutting the file after one page really loses data, and that there are
        // pages beyond the first to damage.
        ASSERT_GT(bytes.size(), 2 * page);
        // The fixed seed writes the same noise on each run, so a failure can be repeated.
        std::mt19937 random(9);
        const auto noise = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(random() & 0xff);
        };
        if (damage == Damage::kRandomBytes) noise(0, bytes.size());
        if (damage == Damage::kTruncated) bytes.resize(page);
        if (damage == Damage::kOnePage) {
            Open(path);
            // The file on disk is still intact here, as the damage so far exists only in bytes, so
            // the schema can be asked where the index begins.
            const std::string root = Rows("SELECT rootpage FROM sqlite_master WHERE name='folder_id_idx'");
            Close();
            const size_t index = std::stoul(root);
            // Pages are numbered from 1, so page n covers bytes (n - 1) * page up to n * page.
            // With 4096-byte pages, page 3 is bytes 8192 to 12287.
            noise((index - 1) * page, index * page);
        }
        ASSERT_TRUE(testsupport::WriteFile(path, bytes, 0600));
        TakeNewLogTexts();

        // This call reopens the path. No error means that the damage was found and a new database
        // took its place during opening.
        EXPECT_FALSE(Storage().HasError());
        std::vector<std::string> aside;
        for (const auto& item : std::filesystem::directory_iterator(dir_.path()))
            if (item.path().filename().string().rfind("storage.db.damaged-", 0) == 0) aside.push_back(item.path());
        ASSERT_EQ(aside.size(), 1u);
        // The file set aside must match the damaged bytes exactly, which shows it was moved away
        // without any attempt to repair it in place.
        EXPECT_EQ(testsupport::ReadFile(aside[0]), bytes);
        const std::vector<std::string> log = TakeNewLogTexts();
        // Counts lines that name both the index and the file set aside, so a missing or repeated
        // message fails as well.
        const auto said = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find("GS: file index \"" + path + "\" is damaged (") != std::string::npos &&
                   line.find(aside[0]) != std::string::npos;
        });
        EXPECT_EQ(said, 1) << ::testing::PrintToString(log);

        Storage().OnFileAdded(&folder, "new.txt", Hash('n'), 0);
        Commit();
        // The 200 old rows are not carried over; the new index holds just what was added after it
        // was opened.
        EXPECT_EQ(CommittedRows(), Row('n', 21, "new.txt"));
        storage_->Stop();
        storage_.reset();
    }
}
