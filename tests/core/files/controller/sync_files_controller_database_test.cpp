// A folder's database: where it lies, what it is called, what a stored
// record may name, and reading it back through the load pipeline, on real
// temporary folders; the stock sqlite3 shell checks what was written.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/db/FilesLoadPipeline.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/TestDbTool.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FailingReads.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/posix/ChildProcess.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using FcDbPath = PathVectorT<std::string>;

// The cast to unsigned char comes first because std::toupper is undefined for negative values,
// which a plain char can hold. The tests need the upper-case form since the database file name
// carries the folder id in capitals.
std::string FcDbUpper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// The controller with the set-up Init does, without its init job.
class FcDbController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
    // Raises the same flag a shutdown would. The tests use it in two places: from inside a running
    // load, through the destination's insertion callback, and before a load starts at all.
    void StopNow() { stopping.store(true); }
    // Holds the highest entry number in use, not a free one: after a load whose entries are
    // numbered 1 to 6 the tests expect 6 here, not 7.
    uint64_t NextEntryNumber() const { return nextEntryNumber; }
};

// Inserts into a tree like the folder's own load, and stops the controller
// after a number of insertions when asked.
class FcDbTestDst final : public FolderEntryLoad::Destination {
public:
    // With the default arguments the controller pointer is null and the destination never stops
    // anything, whatever the insertion count.
    FcDbTestDst(SyncFileEntryTree& tree, FcDbController* stopAfterOf = nullptr, uint64_t stopAfter = 0)
        : tree_(tree), controller_(stopAfterOf), stopAfter_(stopAfter) {}
    // Uses the static insertion without a folder hint, so the path is walked from the root for
    // each record. A false result is what the pipeline counts as a dropped record.
    bool Insert(SyncFileEntry* entry, const FcDbPath& path) override {
        return InsertEntryByPath(tree_, entry, path);
    }
    // Compares just the last path component, so a record of that name is passed over in whatever
    // folder it lies. A skipped record counts neither as inserted nor as dropped.
    bool ShouldSkip(const FcDbPath& path) override { return path.GetFileName() == "skipped"; }
    void Prepare(SyncFileEntry*) override {}
    // The equality test makes the stop fire once, exactly at the requested insertion. Without a
    // controller the short circuit leaves the counter untouched.
    void OnInserted(SyncFileEntry*) override {
        if (controller_ != nullptr && ++inserted_ == stopAfter_) controller_->StopNow();
    }
    // Entries must be built in the allocator of the tree that receives them, since the tree takes
    // them over by pointer without copying.
    BaseAllocator& GetAllocator() override { return tree_.GetAllocator(); }

private:
    SyncFileEntryTree& tree_;
    FcDbController* controller_;
    uint64_t stopAfter_;
    uint64_t inserted_ = 0;
};

// Gives the tests one folder identity over real directories. A typical test writes a database with
// WriteDatabase, makes a second controller with the same key, points it at the file through
// LoadConfig, and reads into a fresh tree. Since the key stays the same, the folder id in the file
// names stays the same too.
class FcDbTest : public MessageThreadFixture {
protected:
    // The transfer settings are registered before any test calls Make, which sets one of them on a
    // child. The old storage path is remembered before it is replaced, because TearDown has to put
    // the process-wide value back for later tests.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings_);
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_));
        std::filesystem::create_directories(folder_ + "/.sync");
        std::filesystem::create_directories(storage_);
    }
    // Controllers a test did not drop itself are released here, under the core lock and while the
    // storage path still points at the test's folder. Only then is the old path restored and the
    // base fixture taken down.
    void TearDown() override {
        {
            CoreLockGuard lock;
            controllers_.clear();
        }
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // An empty path argument stands for the fixture's folder, so this cannot make a controller
    // without a path; a test that wants one clears the path afterwards with SetPath.
    std::shared_ptr<FcDbController> Make(bool dbInPrefs = false, const std::string& path = std::string()) {
        CoreLockGuard lock;
        // A child of the root settings per controller keeps the preferences-folder choice of one
        // controller from leaking into the next.
        auto settings = TransferSettings::CreateChild(*rootSettings_);
        settings->Set(tsid::db_locate_in_prefs_folder, dbInPrefs);
        auto c = std::make_shared<FcDbController>(settings, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(path.empty() ? folder_ : path, key_);
        c->SetUp(params, nullptr, nullptr, {});
        c->SetUpStrategy(params, nullptr);
        // The fixture keeps a second reference. A test that resets its own pointer therefore does
        // not end the controller; it has to go through Drop.
        controllers_.push_back(c);
        return c;
    }
    // Takes the caller's pointer by reference and clears both it and the fixture's copy under the
    // core lock. With no other holder left the controller ends here, which closes its database, so
    // tests read the files with the shell or reopen them after this call. The argument is null
    // afterwards.
    void Drop(std::shared_ptr<FcDbController>& c) {
        CoreLockGuard lock;
        std::erase(controllers_, c);
        c.reset();
    }
    // The stored form of an entry of that path, kind and state.
    static ByteVector StoredForm(const std::string& path, FileType type, SyncFileEntry::SyncFileState state) {
        // The entry lives on the stack and belongs to no tree, so its path is set through its own
        // root record. The raw setters put type and state in directly, without a tree or
        // controller taking part.
        SyncFileEntry copy;
        const FcDbPath p(path, '/');
        copy.GetRootRecord()->relativePath = p;
        copy.SetName(p.GetFileName());
        copy.SetTypeRaw(type);
        copy.SetStateRaw(state);
        ByteVector data;
        copy.WriteBinary(data);
        return data;
    }
    // An entry read from its stored form into the tree's allocator, as the
    // pipeline builds one.
    static SyncFileEntry* BuiltEntry(const FcDbController& c, SyncFileEntryTree& tree, const std::string& path,
                                     FileType type) {
        // The same allocator serves the object and whatever it loads from the bytes. Such an entry
        // is not deleted by the caller: it is either taken by the tree or, when refused, emptied
        // with ReleaseLoadedExtra.
        BaseAllocator& allocator = tree.GetAllocator();
        const ByteVector data = StoredForm(path, type, SyncFileEntry::kCreated);
        // The sum is computed from the stored bytes together with the path and its separator, so
        // the path given here has to be the one the entry was written for.
        const uint64_t sum = SyncFileEntry::ComputeBinaryChecksum(data.data(), data.size(), path, '/');
        auto* e = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(data.data(), data.size(), &allocator, sum);
        EXPECT_TRUE(e->CheckConsistency(*c.GetShareContextShared()));
        return e;
    }

    // The tree shares the controller's ShareContext and settings, so owners and peer ids resolved
    // while loading are those of that controller.
    std::unique_ptr<SyncFileEntryTree> NewTree(const FcDbController& c) const {
        return std::make_unique<SyncFileEntryTree>(c.GetShareContextShared(), c.GetSettings(), '/');
    }

    // Entries at the paths (folders end in "/") put into the tree with
    // inode numbers from 1 up, 0 for the paths named in noInode.
    static void Fill(SyncFileEntryTree& tree, const std::vector<std::string>& paths,
                     const std::vector<std::string>& noInode = {},
                     const std::function<void(SyncFileEntry&)>& tweak = nullptr) {
        // Counts every entry, including those that end up without a number. For "a/", "a/x", "b",
        // "c" with the first two named in noInode, "b" still gets 3 and "c" gets 4.
        uint64_t inode = 0;
        for (std::string path : paths) {
            const bool folder = path.back() == '/';
            // The slash goes before noInode is searched, so a folder is named there as "a", not
            // "a/". The paths must not be empty, since back() is called on them.
            if (folder) path.pop_back();
            SyncFileEntry copy;
            const FcDbPath p(path, '/');
            copy.GetRootRecord()->relativePath = p;
            copy.SetName(p.GetFileName());
            copy.SetTypeRaw(folder ? FT_DIRECTORY : FT_FILE);
            copy.SetStateRaw(SyncFileEntry::kCreated);
            // Uses the counter before it is raised: the first entry gets 1700000000 and the sixth
            // 1700000005, which is the latest modification time a load of six entries reports.
            copy.SetMTime(1700000000 + static_cast<int64_t>(inode));
            ++inode;
            const bool unnumbered = std::find(noInode.begin(), noInode.end(), path) != noInode.end();
            copy.SetInode(unnumbered ? 0 : inode);
            // Runs after all the defaults are set, so a test can override any of them, such as
            // turning the state to deleted.
            if (tweak) tweak(copy);
            // A failed assertion in here ends Fill but not the calling test, which then goes on
            // with a partly filled tree. The path in the message tells where it stopped.
            ASSERT_NE(tree.LoadFromCopy(copy), nullptr) << path;
        }
    }
    // The list does not contain the root: a tree just made gives an empty one. GetEntryCount
    // differs in this, as it counts the root as one.
    static std::vector<SyncFileEntry*> All(SyncFileEntryTree& tree) {
        std::vector<SyncFileEntry*> out;
        for (SyncFileEntry::d_iterator it(&tree.Root()); it != SyncFileEntry::d_end(); ++it) out.push_back(*it);
        return out;
    }
    // What identifies a loaded tree: every entry's path, type and inode.
    static std::string Describe(SyncFileEntryTree& tree) {
        // The text follows the tree's own iteration order, so two trees compare equal only if that
        // order agrees as well as the entries.
        std::string out;
        for (SyncFileEntry* e : All(tree))
            out += e->GetPath() + (e->IsFolder() ? "/" : "") + "#" + std::to_string(e->GetInode()) + ";";
        return out;
    }
    // A database for a new folder with the entries saved in it, as the
    // agent writes one; the controller closes it on the way out.
    std::string WriteDatabase(const std::vector<std::string>& paths, const std::vector<std::string>& noInode = {},
                              const std::function<void(SyncFileEntry&)>& tweak = nullptr) {
        // The order matters: Init chooses the file, Read runs on the still empty database to bring
        // it into the loaded state, and only then are entries put in the tree and saved.
        auto c = Make();
        c->Database().Init();
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        EXPECT_TRUE(c->Database().Read(*tree, statuses));
        Fill(*tree, paths, noInode, tweak);
        Save(*c, *tree);
        // Taken before Drop, which leaves the controller pointer null.
        const std::string mainPath = c->Database().Get()->GetMainPath();
        Drop(c);
        return mainPath;
    }
    // Writes in three steps: the file entries, the agent's own peer id if it was not stored yet,
    // and the key-value tables inside a transaction on the main database. The peer id comes before
    // the flush so that the flush carries it along.
    static void Save(FcDbController& c, SyncFileEntryTree& tree) {
        SyncDb& db = *c.Database().Get();
        ASSERT_TRUE(db.SaveFileEntries(All(tree)));
        // The agent's own peer id goes in with the first save.
        c.GetShareContextShared()->peerIds->SaveOwnIfPending();
        SqliteTransaction transaction(&db.GetMainDb());
        ASSERT_TRUE(db.FlushKeyValueTables());
    }
    // Reads the files through a separate sqlite3 process, so what it sees does not pass through
    // the code under test. A statement that prints nothing gives an empty string, which is the
    // success value for an UPDATE; a failure gives a text starting with "<failed>", so a
    // comparison shows the reason.
    static std::string Shell(const std::string& file, const std::string& sql) {
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", file, sql};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }
    // Matches a part of a line, not a whole one, so prefixes and counts around the text do not
    // matter.
    static bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Declared first because the two paths below are initialised from it. Members are destroyed in
    // reverse order, so the directory outlasts the controllers declared last.
    TempDir dir_{"fc_db_"};
    const std::string storage_ = dir_ / "storage";
    const std::string folder_ = dir_ / "folder";
    std::string previousStorage_;
    // The same key goes to every controller a test makes, which lets a second controller open what
    // the first one wrote. The peer made from 7 is this agent; the owner-time test uses 9 for a
    // foreign one.
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(7, testsupport::CountingPeer(7));
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::vector<std::shared_ptr<FcDbController>> controllers_;
};

TEST_F(FcDbTest, ANewFolderDatabaseIsNamedForTheFolderAndLiesWhereTheSettingSays) {
    std::filesystem::create_directories(storage_);
    struct Case {
        bool inPrefs;
        std::string dir;
    };
    const Case cases[] = {{false, storage_}, {true, folder_ + "/.sync"}};
    // Forty upper-case hex digits, then a dot, a decimal number and ".db". The first part is
    // compared with the folder id below; the number is not pinned.
    const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.db");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dir);
        auto c = Make(k.inPrefs);
        c->Database().Init();
        const std::string mainPath = c->Database().Get()->GetMainPath();
        const std::string fileName = c->Database().GetFileName();
        EXPECT_EQ(mainPath, k.dir + "/" + fileName);
        EXPECT_TRUE(std::regex_match(fileName, name)) << fileName;
        EXPECT_EQ(fileName.substr(0, 40), FcDbUpper(key_->GetIdHex()));
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        // A database just created reads as a success with no entries, and it counts as loaded.
        ASSERT_TRUE(c->Database().Read(*tree, statuses));
        EXPECT_TRUE(c->Database().IsLoaded());
        Fill(*tree, {"docs/", "docs/a.txt"});
        Save(*c, *tree);
        // Init again keeps the file name.
        c->Database().Init();
        EXPECT_EQ(c->Database().GetFileName(), fileName);
        // The share context outlives the controller; its storages no longer
        // reach the closed database.
        const std::shared_ptr<ShareContext> context = c->GetShareContextShared();
        // The share context was copied out just above, so it stays alive past this line, and the
        // next check calls into it with the database already closed.
        Drop(c);
        EXPECT_FALSE(context->peerIds->Load());
        // Cutting three characters removes ".db", so a main file "X.5.db" has its files database
        // beside it as "X.5.files2.db".
        const std::string filesPath = k.dir + "/" + fileName.substr(0, fileName.size() - 3) + ".files2.db";
        EXPECT_EQ(Shell(mainPath, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(Shell(filesPath, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(Shell(filesPath, "SELECT path FROM files ORDER BY path;"), "docs\ndocs/a.txt\n");
    }
}

TEST_F(FcDbTest, ASavedTreeIsLoadedBackTheSameAfterTheControllerWent) {
    const std::vector<std::string> paths = {"a/", "a/b/", "a/b/c.txt", "a/d.bin", "e.txt", "z/"};
    const std::string mainPath = WriteDatabase(paths);
    std::string expected;
    {
        // The expected tree is built in memory with a ShareContext of its own and never touches a
        // database, so a mistake shared by saving and loading cannot hide in the comparison.
        auto tree = std::make_unique<SyncFileEntryTree>(std::make_shared<ShareContext>(), rootSettings_, '/');
        Fill(*tree, paths);
        expected = Describe(*tree);
    }
    auto c = Make();
    BencodedDict stored;
    // Only the bare file name goes into the stored record. LoadConfig puts the folder before it,
    // and the next check shows that it arrives at the path the first controller wrote.
    stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
    c->Database().LoadConfig(stored);
    EXPECT_EQ(c->Database().Get()->GetMainPath(), mainPath);
    auto tree = NewTree(*c);
    std::vector<SyncFileEntry*> statuses;
    // Called for its side effect: it drains the lines logged so far, so the search below sees only
    // those of this load.
    TakeNewLogTexts();
    ASSERT_TRUE(c->Database().Read(*tree, statuses));
    const std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_TRUE(LogHas(log, "end reading files from DB, read 6 records"));
    EXPECT_TRUE(LogHas(log, "db load complete"));
    EXPECT_EQ(Describe(*tree), expected);
    EXPECT_TRUE(c->Database().IsLoaded());
    // Fill numbered the six entries 1 to 6. The counter has to reach the highest loaded number, or
    // an entry added later would take a number already in use.
    EXPECT_EQ(c->NextEntryNumber(), 6u);
    EXPECT_EQ(c->GetLastModificationTime(), 1700000005);
    EXPECT_TRUE(statuses.empty());
}

TEST_F(FcDbTest, EntriesWithoutANumberGetNewOnesAboveEveryLoadedOneChildrenFirst) {
    // The unnumbered entries are neither the last loaded nor together.
    const std::string mainPath = WriteDatabase({"a/", "a/x", "b", "c"}, {"a", "a/x"});
    auto c = Make();
    BencodedDict stored;
    stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
    c->Database().LoadConfig(stored);
    auto tree = NewTree(*c);
    std::vector<SyncFileEntry*> statuses;
    TakeNewLogTexts();
    ASSERT_TRUE(c->Database().Read(*tree, statuses));
    EXPECT_TRUE(LogHas(TakeNewLogTexts(), "start fixing inodes in files tree"));
    // The highest stored number is 4, held by "c". The child "a/x" gets 5 and its folder "a" gets
    // 6, while "b" keeps the 3 it was stored with.
    EXPECT_EQ(tree->FindByPath("a/x")->GetInode(), 5u);
    EXPECT_EQ(tree->FindByPath("a")->GetInode(), 6u);
    EXPECT_EQ(tree->FindByPath("b")->GetInode(), 3u);
    EXPECT_EQ(c->NextEntryNumber(), 6u);
}

// Stored error statuses survive only on entries with a disk operation
// pending; those entries are listed, the latest loaded first.
TEST_F(FcDbTest, LoadedEntriesKeepErrorStatusesOnlyWithAPendingDiskOperation) {
    // Covers the combinations in one database: "a" and "c" have an error and a pending operation,
    // "b" has an error alone, and "d" has neither.
    const std::string mainPath = WriteDatabase({"a", "b", "c", "d"}, {}, [](SyncFileEntry& e) {
        if (e.GetNameString() == "d") return;
        e.AddErrorStatus(SyncFileEntry::ErrorStatus(5, 1));
        if (e.GetNameString() != "b") e.SetPendingDiskOperation(true);
    });
    auto c = Make();
    BencodedDict stored;
    stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
    c->Database().LoadConfig(stored);
    auto tree = NewTree(*c);
    std::vector<SyncFileEntry*> statuses;
    ASSERT_TRUE(c->Database().Read(*tree, statuses));
    // "a" and "c" qualify, and "c" comes first since it was loaded later. For "b" the error is
    // taken off the entry itself, not merely left out of this list.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]->GetNameString(), "c");
    EXPECT_EQ(statuses[1]->GetNameString(), "a");
    EXPECT_EQ(c->Errors().GetErrorEntryCount(), 2u);
    EXPECT_TRUE(c->EntryLoad().HasPendingDiskOperations());
    EXPECT_FALSE(tree->FindByPath("b")->HasErrorStatus());
    EXPECT_TRUE(tree->FindByPath("c")->HasErrorStatus());
}

// What the pipeline makes of the files table: counts, refused records and
// the log lines that name them.
TEST_F(FcDbTest, TheLoadPipelineInsertsGoodRecordsAndNamesTheOnesItDrops) {
    struct Case {
        const char* name;
        size_t records;
        // Damage: "" none, "checksum" the first record's checksum changed,
        // "taken" the first path already in the tree, "skip" one skipped,
        // "long" record sizes that swing far over each other.
        std::string damage;
        uint64_t inserted;
        uint64_t dropped;
        std::string logged;
    };
    const Case cases[] = {
        {"empty", 0, "", 0, 0, ""},
        {"one batch", 100, "", 100, 0, ""},
        {"several batches", 2345, "", 2345, 0, ""},
        {"bad checksum", 3, "checksum", 2, 1, "failed to construct entry f0000"},
        {"path taken", 3, "taken", 2, 1, "failed to insert entry f0000"},
        {"skipped", 3, "skip", 3, 0, ""},
        {"sizes vary", 2345, "long", 2345, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> paths;
        // Pads the number to four digits, so 7 becomes "f0007" and the name order is the number
        // order. The std::min keeps the unsigned subtraction from wrapping if a number ever had
        // more than four digits.
        for (size_t i = 0; i < k.records; ++i) {
            const std::string digits = std::to_string(i);
            paths.push_back("f" + std::string(4 - std::min<size_t>(4, digits.size()), '0') + digits);
            // Of every seven names one is lengthened: number 3 is odd and grows by 5000
            // characters, number 10 is even and grows by 300. Neighbouring records thus differ in
            // size by a factor of many hundreds, which strains any buffer sized from earlier ones.
            if (k.damage == "long" && i % 7 == 3) paths.back() += std::string(i % 2 != 0 ? 5000 : 300, 'n');
        }
        // Added on top of the case's record count. Four rows are stored in that case, yet three
        // are expected as inserted and none as dropped.
        if (k.damage == "skip") paths.push_back("skipped");
        const std::string mainPath = WriteDatabase(paths);
        if (k.damage == "checksum") {
            // SQL substr counts from 1, so bytes 9 to 16 are replaced by eight zero bytes and the
            // length stays the same. The record can still be read as a row but no longer matches
            // its contents.
            ASSERT_EQ(Shell(SyncDb::MakeFilesDbPath(mainPath),
                            "UPDATE files SET data = substr(data, 1, 8) || zeroblob(8) || substr(data, 17) "
                            "WHERE CAST(path AS TEXT) = 'f0000';"),
                      "");
        }
        auto c = Make();
        BencodedDict stored;
        stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
        c->Database().LoadConfig(stored);
        // FromDb is called directly here, without the Database().Read that opens the files on its
        // own in the other tests, so the database has to be opened by hand.
        c->Database().Get()->Open(*c->GetSettings(), 0);
        auto tree = NewTree(*c);
        // Puts a live entry at the first path before the load. The stored record of that path is
        // then refused, because only a placeholder may be replaced.
        if (k.damage == "taken") Fill(*tree, {"f0000"});
        FcDbTestDst destination(*tree);
        // Both start at a value no case expects, so the empty case also proves that FromDb writes
        // its results instead of leaving them alone.
        uint64_t count = 99;
        uint64_t dropped = 99;
        TakeNewLogTexts();
        ASSERT_TRUE(c->EntryLoad().FromDb(*c->Database().Get(), destination, count, dropped));
        EXPECT_EQ(count, k.inserted);
        EXPECT_EQ(dropped, k.dropped);
        // The root counts as one. With the path taken, that is the root, the two inserted records
        // and the entry that was there before, so 4.
        EXPECT_EQ(tree->GetEntryCount(), 1 + k.inserted + (k.damage == "taken" ? 1 : 0));
        const std::vector<std::string> log = TakeNewLogTexts();
        if (!k.logged.empty()) {
            EXPECT_TRUE(LogHas(log, k.logged));
        }
        // Applies only to cases that expect no complaint: a line with "failed to" then fails the
        // test, while in the damage cases it is allowed.
        EXPECT_FALSE(LogHas(log, "failed to") && k.logged.empty());
        EXPECT_EQ(tree->FindByPath("skipped"), nullptr);
        // The controller lets go of both files before they are removed, so the next case starts
        // without leftovers from this one.
        Drop(c);
        std::filesystem::remove(mainPath);
        std::filesystem::remove(SyncDb::MakeFilesDbPath(mainPath));
    }
}

TEST_F(FcDbTest, AChildBeforeItsParentHangsUnderAPlaceholderThatTheParentReplaces) {
    auto c = Make();
    auto tree = NewTree(*c);
    BaseAllocator& allocator = tree->GetAllocator();
    auto make = [&](const std::string& path, FileType type) { return BuiltEntry(*c, *tree, path, type); };
    using Dst = FolderEntryLoad::Destination;
    // Inserting "d/e/f" first forces placeholders for both "d" and "d/e". GetEntryCount gives 2
    // afterwards, the root and the file, so placeholders are not counted.
    SyncFileEntry* child = make("d/e/f", FT_FILE);
    ASSERT_TRUE(Dst::InsertEntryByPath(*tree, child, FcDbPath("d/e/f", '/')));
    EXPECT_TRUE(SyncFileEntryTree::IsStub(tree->FindByPath("d")));
    EXPECT_EQ(tree->GetEntryCount(), 2u);
    SyncFileEntry* parent = make("d", FT_DIRECTORY);
    ASSERT_TRUE(Dst::InsertEntryByPath(*tree, parent, FcDbPath("d", '/')));
    // Pointer comparisons show that the loaded objects themselves sit in the tree: the real "d"
    // takes the placeholder's position, and the child keeps its address and its place below it.
    EXPECT_EQ(tree->FindByPath("d"), parent);
    EXPECT_EQ(tree->FindByPath("d/e/f"), child);
    EXPECT_EQ(child->GetParent()->GetParent(), parent);
    // A second record of a path a live entry holds is refused.
    SyncFileEntry* again = make("d", FT_DIRECTORY);
    EXPECT_FALSE(Dst::InsertEntryByPath(*tree, again, FcDbPath("d", '/')));
    again->ReleaseLoadedExtra(allocator);
    // "e" never got its own record: the caller drops it with what it holds.
    std::vector<std::string> dropped;
    // "d" is a real folder by now and stays. "d/e" is still a placeholder, so it goes, and the
    // callback receives "d/e/f", which hung under it, so that the caller can account for the loss.
    tree->RemoveStubs([&](SyncFileEntry* e) { dropped.push_back(e->GetPath()); });
    EXPECT_EQ(dropped, std::vector<std::string>{"d/e/f"});
    EXPECT_EQ(tree->FindByPath("d/e"), nullptr);
}

// The folder hint of a load: whatever order the records come in, the tree
// and every answer are those of walks from the root, placeholders replaced
// under a hint pointing at them included.
TEST_F(FcDbTest, TheFolderHintBuildsTheTreeOfWalksFromTheRoot) {
    using Dst = FolderEntryLoad::Destination;
    // The orders cover folders before children, children before folders, duplicates that must be
    // refused ("a/b" twice, "a" twice), switching between sibling folders, and paths that look
    // alike as text but split differently, such as "ab/c", "a/bc" and "a/b/c".
    const std::vector<std::vector<std::string>> orders = {
        {"d", "d/a", "d/b", "e", "e/a", "e/b"},
        {"d/e/f", "d/e/g", "d/e", "d/e/h", "d", "d/i"},
        {"a/b", "a/b", "a", "a/c", "a"},
        {"x/y/z", "x/q/z", "x/y/w", "x/y", "x/y/v"},
        {"ab/c", "a/bc", "a/b/c", "ab/d", "a/b"},
    };
    auto c = Make();
    // Each entry's path, whether it is a placeholder, and its folder's path.
    auto describe = [](SyncFileEntryTree& tree) {
        std::vector<std::string> out;
        for (SyncFileEntry::PostOrderIterator it(&tree.Root()); it != SyncFileEntry::end(); ++it) {
            const SyncFileEntry* e = *it;
            // The post-order iteration also visits the root, which has no parent to describe.
            if (e == &tree.Root()) continue;
            out.push_back(e->GetPath() + (SyncFileEntryTree::IsStub(e) ? " stub in " : " in ") +
                          (e->GetParent() == &tree.Root() ? std::string("/") : e->GetParent()->GetPath()));
        }
        return out;
    };
    for (const std::vector<std::string>& order : orders) {
        SCOPED_TRACE(order.front() + "...");
        auto walked = NewTree(*c);
        auto hinted = NewTree(*c);
        // One hint lives through a whole order and is made anew for the next, because it refers to
        // folders of one particular tree.
        Dst::InsertHint hint;
        for (const std::string& path : order) {
            SCOPED_TRACE(path);
            // Two separate objects are needed, as each must come from the allocator of the tree it
            // goes into. All are folders, since many of the paths become parents of later ones.
            SyncFileEntry* a = BuiltEntry(*c, *walked, path, FT_DIRECTORY);
            SyncFileEntry* b = BuiltEntry(*c, *hinted, path, FT_DIRECTORY);
            const bool inWalked = Dst::InsertEntryByPath(*walked, a, FcDbPath(path, '/'));
            EXPECT_EQ(Dst::InsertEntryByPath(*hinted, b, FcDbPath(path, '/'), &hint), inWalked);
            if (!inWalked) {
                // A refused entry stays with the caller in both trees, so what it loaded is given
                // back to the matching allocator.
                a->ReleaseLoadedExtra(walked->GetAllocator());
                b->ReleaseLoadedExtra(hinted->GetAllocator());
            }
            // Compared after every insertion, so a hint gone wrong shows at the path that broke it
            // and not just in the final tree.
            EXPECT_EQ(describe(*hinted), describe(*walked));
        }
        EXPECT_EQ(hinted->GetEntryCount(), walked->GetEntryCount());
    }
}

// The latest owner time among the loaded entries this agent owns; another
// peer's time, however late and wherever it comes, does not count.
TEST_F(FcDbTest, TheLoadKeepsTheLatestOwnerTimeOfOwnEntriesOnly) {
    struct Step {
        bool own;
        uint64_t otime;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t latest;
    };
    // In "foreign between own" the times come as 7, a foreign 50, 8 and 6. The result is 8: the 50
    // is ignored, and the later but smaller 6 does not lower it. With no own entry the value stays
    // 0.
    const Case cases[] = {
        {"none", {}, 0},
        {"own only", {{true, 5}, {true, 3}, {true, 9}, {true, 9}}, 9},
        {"a later foreign one first", {{false, 50}, {true, 7}}, 7},
        {"foreign between own", {{true, 7}, {false, 50}, {true, 8}, {true, 6}}, 8},
        {"foreign only", {{false, 4}}, 0},
    };
    const PeerID other = testsupport::CountingPeer(9);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The maximum is kept in the controller's entry load, so each case needs a fresh
        // controller to start from 0.
        auto c = Make();
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> withStatuses;
        int n = 0;
        for (const Step& step : k.steps) {
            SyncFileEntry* e = BuiltEntry(*c, *tree, "d" + std::to_string(n++), FT_DIRECTORY);
            e->SetOwner(step.own ? key_->GetPeerID() : other, *c->GetShareContextShared());
            e->SetOwnerTimeRaw(step.otime);
            {
                // The callback is called directly here, outside the pipeline, so the test takes
                // the core lock around it by itself.
                CoreLockGuard lock;
                c->EntryLoad().OnEntryLoaded(e, withStatuses);
            }
            // These entries never enter the tree, so nothing else would release what they loaded.
            e->ReleaseLoadedExtra(tree->GetAllocator());
        }
        EXPECT_EQ(c->EntryLoad().GetMaxOwnOTime(), k.latest);
        Drop(c);
    }
}

TEST_F(FcDbTest, AShutdownDuringTheLoadStopsReadingAndTheLoadIsNotComplete) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6000; ++i) paths.push_back("n" + std::to_string(100000 + i));
    const std::string mainPath = WriteDatabase(paths);
    BencodedDict stored;
    stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
    {
        auto c = Make();
        c->Database().LoadConfig(stored);
        c->Database().Get()->Open(*c->GetSettings(), 0);
        auto tree = NewTree(*c);
        // Raises the stop flag from inside the load, at the 150th insertion, while far more
        // records are still waiting in the table.
        FcDbTestDst destination(*tree, c.get(), 150);
        uint64_t count = 0;
        uint64_t dropped = 0;
        // A stop is not an error: FromDb still returns true, so its result alone does not tell a
        // full load from a cut one.
        ASSERT_TRUE(c->EntryLoad().FromDb(*c->Database().Get(), destination, count, dropped));
        // The records already read are inserted; the reader stopped.
        EXPECT_GE(count, 150u);
        EXPECT_LT(count, 6000u);
        Drop(c);
    }
    auto c = Make();
    c->Database().LoadConfig(stored);
    // Here the flag is up before the load begins. Read again returns true, and callers have to ask
    // IsLoaded to learn that the tree is incomplete.
    c->StopNow();
    auto tree = NewTree(*c);
    std::vector<SyncFileEntry*> statuses;
    TakeNewLogTexts();
    ASSERT_TRUE(c->Database().Read(*tree, statuses));
    const std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_TRUE(LogHas(log, "db read aborted due to shutdown"));
    EXPECT_FALSE(LogHas(log, "db load complete"));
    EXPECT_FALSE(c->Database().IsLoaded());
}

TEST_F(FcDbTest, TheLoadActivityShowsTheCountAndTheRateSinceItWasLastAsked) {
    std::atomic<uint64_t> count{0};
    // The rate is computed from the fixture's clock, so the seconds are set by hand and the
    // figures come out exact.
    SetSecond(2000);
    LoadDbActivityScope scope(nullptr, &count);
    EXPECT_EQ(scope.GetActivityInfo(), "loaded 0 files ( 0 files/second) ");
    // 500 entries more in the two seconds from 2000 to 2002 make 250 per second. Each question
    // also moves the starting point for the next rate.
    count = 500;
    SetSecond(2002);
    EXPECT_EQ(scope.GetActivityInfo(), "loaded 500 files ( 250 files/second) ");
    // The clock still stands at 2002, so no time has passed since the last question. The count
    // moves on to 700, and the rate reads 0 where a plain division would divide by zero.
    count = 700;
    EXPECT_EQ(scope.GetActivityInfo(), "loaded 700 files ( 0 files/second) ");
}

// A stored record comes from a file on disk: its names never reach outside
// the storage and preferences folders, and nothing there is deleted.
TEST_F(FcDbTest, StoredNamesAndPathsThatLeaveTheirFoldersAreRefused) {
    std::filesystem::create_directories(storage_);
    const std::string victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    // The name used when a stored record gives nothing usable: the upper-case folder id and ".db",
    // without a number. Each refused value below must end here.
    const std::string legacy = storage_ + "/" + FcDbUpper(key_->GetIdHex()) + ".db";
    struct Case {
        const char* key;
        std::string value;
        std::string opened;
    };
    // The value with "/../" begins with the storage folder's path as text and still leads out of
    // it, so a prefix comparison alone would not be enough. Absolute paths are accepted inside the
    // storage folder and inside the folder's ".sync".
    const Case cases[] = {
        {"db_name", "../x.db", legacy},
        {"db_name", "..", legacy},
        {"db_name", "a/b.db", legacy},
        {"db_path", "/etc/passwd", legacy},
        {"db_path", storage_ + "/../x.db", legacy},
        {"db_path", "relative.db", legacy},
        {"db_path", storage_ + "/inside.db", storage_ + "/inside.db"},
        {"db_path", folder_ + "/.sync/prefs.db", folder_ + "/.sync/prefs.db"},
        {"db_sf_name", "../victim", legacy},
        {"db_sf_name", victim, legacy},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        auto c = Make();
        BencodedDict stored;
        stored.InsertString(k.key, k.value.c_str());
        TakeNewLogTexts();
        c->Database().LoadConfig(stored);
        EXPECT_EQ(c->Database().Get()->GetMainPath(), k.opened);
        // Ties the log to the outcome: a line about the refusal must appear when the fallback was
        // opened, and must not appear for the two accepted paths.
        const bool refused = k.opened == legacy;
        EXPECT_EQ(LogHas(TakeNewLogTexts(), "refusing stored"), refused);
        Drop(c);
    }
    // A file named by "db_sf_name" is deleted when it is accepted, as the next test shows, so the
    // surviving victim proves that neither its relative nor its absolute form got through.
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.db"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.files2.db"));
    EXPECT_EQ(std::filesystem::file_size("/etc/passwd") > 0, true);
}

TEST_F(FcDbTest, StoredNamesPickTheFolderAndAStaleSiblingIsDeleted) {
    std::filesystem::create_directories(storage_);
    std::ofstream(storage_ + "/old.db") << "stale";
    struct Case {
        const char* name;
        int64_t inPrefs;
        bool emptyFolderPath;
        std::string opened;
        bool inPrefsAfter;
    };
    const Case cases[] = {
        {"storage", 0, false, storage_ + "/n.db", false},
        {"prefs", 1, false, folder_ + "/.sync/n.db", true},
        {"prefs without folder path", 1, true, storage_ + "/n.db", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = Make(false, k.emptyFolderPath ? std::string() : folder_);
        // Make replaces an empty path by the fixture's folder, so the path is cleared on the
        // finished controller instead.
        if (k.emptyFolderPath) {
            // A folder that has no path of its own.
            CoreLockGuard lock;
            c->SetPath(std::string());
        }
        BencodedDict stored;
        stored.InsertString("db_name", "n.db");
        // The controllers are made with the setting off, so a preferences location can only come
        // from this stored value. Without a folder path there is no preferences folder to use, and
        // the choice falls back to storage and is reported as such.
        stored.InsertInt("db_locate_in_prefs_folder", static_cast<int32_t>(k.inPrefs));
        stored.InsertString("db_sf_name", "old.db");
        c->Database().LoadConfig(stored);
        EXPECT_EQ(c->Database().Get()->GetMainPath(), k.opened);
        EXPECT_EQ(c->Database().IsInPrefsFolder(), k.inPrefsAfter);
        Drop(c);
    }
    // All the cases name the same sibling, so the first one finds the file and the later ones meet
    // a name that is already gone, which must do no harm.
    EXPECT_FALSE(std::filesystem::exists(storage_ + "/old.db"));
}

TEST_F(FcDbTest, TheTestDbToolPrintsEveryEntryOfADatabaseTheAgentWrote) {
    const std::string mainPath = WriteDatabase({"docs/", "docs/a.txt", "b.bin"});
    const std::string outPath = dir_ / "out.txt";
    std::FILE* out = std::fopen(outPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(RunTestDbTool(mainPath, out), 0);
    // Written into the same output as the good run, so its message is the last line. The tool must
    // report the missing path and not create a database there.
    EXPECT_EQ(RunTestDbTool(dir_ / "missing.db", out), 1);
    // Closing flushes the buffered text; the stream below reads the same file from disk.
    std::fclose(out);
    std::ifstream in(outPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Three entries and one message. "b.bin" was saved last and is printed first, so the output is
    // not in the order of saving.
    ASSERT_EQ(lines.size(), 4u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find("b.bin"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("docs"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("a.txt"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "No folder database at \"" + (dir_ / "missing.db") + "\"");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.files2.db"));
}

// A damaged folder database (no database at all, a good header over a
// broken body, damage only in pages the start does not read, or a files
// database left without its table by a start killed while making it) is
// kept aside and the folder starts with a new one; a locked or unreadable
// one is no damage and stays where it is.
enum class FcDbDamage { kRandomBytes, kHeaderOverBrokenBody, kBrokenAfterTwoPages, kUnreadPages, kEmptied };

// Adds to the base fixture the means to damage a written database, reopen it by name and list what
// was moved aside. The tests separate two outcomes: real damage moves both files away and starts
// anew, while an error of access leaves them in place and makes Read return false.
class FcDbDamageTest : public FcDbTest {
protected:
    // Many entries, so that the files table spans many pages.
    static std::vector<std::string> ManyPaths() {
        std::vector<std::string> paths = {"docs/"};
        for (int i = 0; i < 400; ++i) paths.push_back("docs/a-rather-long-file-name-to-fill-pages-" + std::to_string(i));
        return paths;
    }
    // Overwrites the file from its damage point with bytes of a fixed seed;
    // the damaged bytes.
    static std::string Damage(const std::string& path, FcDbDamage kind) {
        std::string bytes = testsupport::ReadFile(path);
        EXPECT_GT(bytes.size(), 4096u) << path;
        // SQLite keeps its page size in bytes 16 and 17 of the file, high byte first: 0x10 and
        // 0x00 give 4096. The casts keep a byte above 127 from turning negative before the shift.
        const size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
        size_t from = 0;
        // The SQLite file header takes 100 bytes. Leaving it whole lets the file pass as a
        // database until the rest of the first page is read.
        if (kind == FcDbDamage::kHeaderOverBrokenBody) from = 100;
        if (kind == FcDbDamage::kBrokenAfterTwoPages) from = 2 * pageSize;
        std::mt19937 random(74);
        if (kind == FcDbDamage::kEmptied) {
            // A file of zero length is a valid empty database to SQLite. It opens without
            // complaint, and the missing table shows only when something is selected from it.
            bytes.clear();
        } else if (kind == FcDbDamage::kUnreadPages) {
            // The first pages of the metadata tables, which the start never reads.
            for (const int64_t root : RootPages(path, {"meta", "partial_meta"})) {
                // Page 1 holds the file header and the schema, so no other table can start there.
                // A table that was not found comes back as 0 and fails here too.
                EXPECT_GT(root, 1);
                // Pages are numbered from 1, so with 4096-byte pages root 3 covers bytes 8192 to
                // 12287. The second bound guards against writing past the end of the buffer.
                for (size_t i = size_t(root - 1) * pageSize; i < size_t(root) * pageSize && i < bytes.size(); ++i)
                    bytes[i] = static_cast<char>(random() & 0xff);
            }
        } else {
            for (size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random() & 0xff);
        }
        EXPECT_TRUE(testsupport::WriteFile(path, bytes, 0600));
        return bytes;
    }
    static std::vector<int64_t> RootPages(const std::string& path, const std::vector<std::string>& tables) {
        std::vector<int64_t> roots;
        SqliteDb db(path);
        EXPECT_TRUE(db.Open()) << db.GetErrorText();
        for (const std::string& table : tables) {
            SqliteStatement query(db, "SELECT rootpage FROM sqlite_master WHERE name=?");
            // Stays 0 when the query finds no row, which the caller's check then reports.
            int64_t root = 0;
            query.BindText(table).Step().ReadInt64(root);
            roots.push_back(root);
        }
        return roots;
    }
    // Sorting puts the main file first: the names share a stem and then go on with "db" and
    // "files2.db", and "d" comes before "f". The checks on aside[0] and aside[1] rely on this.
    std::vector<std::string> SetAside() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(storage_)) {
            const std::string name = item.path().filename();
            if (name.find(".damaged-") != std::string::npos) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Only selects the file; nothing is loaded yet. A test can still change settings or build its
    // tree before it calls Read.
    std::shared_ptr<FcDbController> Reopen(const std::string& mainPath) {
        auto c = Make();
        BencodedDict stored;
        stored.InsertString("db_name", mainPath.substr(mainPath.rfind('/') + 1).c_str());
        c->Database().LoadConfig(stored);
        return c;
    }
    static std::string FilesPathOf(const std::string& mainPath) { return SyncDb::MakeFilesDbPath(mainPath); }
};

TEST_F(FcDbDamageTest, ADamagedDatabaseIsKeptAsideAndANewOneStarts) {
    struct Case {
        bool filesDb;
        FcDbDamage kind;
        int primaryCode;  // what the damaged file answers
    };
    const Case cases[] = {
        {false, FcDbDamage::kRandomBytes, SQLITE_NOTADB},
        {true, FcDbDamage::kRandomBytes, SQLITE_NOTADB},
        {false, FcDbDamage::kHeaderOverBrokenBody, SQLITE_CORRUPT},
        {true, FcDbDamage::kHeaderOverBrokenBody, SQLITE_CORRUPT},
        // Seen only while the tree loads: what was read of it is let go.
        {false, FcDbDamage::kBrokenAfterTwoPages, SQLITE_CORRUPT},
        {true, FcDbDamage::kBrokenAfterTwoPages, SQLITE_CORRUPT},
        // Found by the check at open, before the tree loads.
        {false, FcDbDamage::kUnreadPages, SQLITE_CORRUPT},
        // Half-made: no table to read from.
        {true, FcDbDamage::kEmptied, SQLITE_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.filesDb ? "files db, " : "main db, ") + std::to_string(static_cast<int>(k.kind)));
        // Clears what the previous case set aside, so that the count of two moved files below
        // belongs to this case alone.
        std::filesystem::remove_all(storage_);
        std::filesystem::create_directories(storage_);
        const std::string mainPath = WriteDatabase(ManyPaths());
        const std::string filesPath = FilesPathOf(mainPath);
        const std::string damagedPath = k.filesDb ? filesPath : mainPath;
        const std::string otherPath = k.filesDb ? mainPath : filesPath;
        const std::string other = testsupport::ReadFile(otherPath);
        const std::string damaged = Damage(damagedPath, k.kind);
        {
            // Confirms that the damage has the effect the case claims before the controller sees
            // it. The result of Open is not looked at, since the error code after the query is
            // what counts. The braces close this connection before the folder's own one opens.
            SqliteDb raw(damagedPath);
            raw.Open();
            raw.Exec(k.filesDb ? "SELECT count(*) FROM files" : "SELECT (SELECT max(value) FROM meta), (SELECT max(value) FROM partial_meta), "
                                            "(SELECT count(*) FROM peer_id)");
            // The low byte is the primary result code; extended codes add detail above it. For
            // example 267 is 11 with a detail in the next byte, and the mask gives SQLITE_CORRUPT
            // again.
            EXPECT_EQ(raw.GetErrorCode() & 0xff, k.primaryCode) << raw.GetErrorText();
        }

        auto c = Reopen(mainPath);
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        TakeNewLogTexts();
        // Damage does not make the load fail: Read returns true on the new database. IsStartedAnew
        // is what tells this apart from a folder that was simply empty.
        ASSERT_TRUE(c->Database().Read(*tree, statuses));
        const std::vector<std::string> log = TakeNewLogTexts();
        EXPECT_TRUE(c->Database().IsLoaded());
        EXPECT_TRUE(c->Database().IsStartedAnew());
        EXPECT_EQ(c->Database().Get()->GetErrorCode(), 0) << c->Database().Get()->GetErrorText();
        EXPECT_TRUE(All(*tree).empty()) << Describe(*tree);
        EXPECT_TRUE(statuses.empty());

        // Both files went aside under one suffix, the damaged one as it was.
        const std::vector<std::string> aside = SetAside();
        ASSERT_EQ(aside.size(), 2u) << ::testing::PrintToString(aside);
        const std::string mainName = mainPath.substr(mainPath.rfind('/') + 1);
        const std::string filesName = filesPath.substr(filesPath.rfind('/') + 1);
        const std::string suffix = aside[0].substr(mainName.size());
        EXPECT_TRUE(std::regex_match(suffix, std::regex("\\.damaged-[0-9]{8}-[0-9]{6}"))) << aside[0];
        EXPECT_EQ(aside[0], mainName + suffix);
        EXPECT_EQ(aside[1], filesName + suffix);
        // The damaged file must be kept byte for byte. For its partner only the size is compared.
        EXPECT_EQ(testsupport::ReadFile(damagedPath + suffix), damaged);
        EXPECT_EQ(testsupport::ReadFile(otherPath + suffix).size(), other.size());
        const auto said = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find("folder database \"" + mainPath + "\" is damaged") != std::string::npos &&
                   line.find(mainPath + suffix) != std::string::npos && line.find(filesPath + suffix) != std::string::npos;
        });
        // One line has to name the damaged database and both new locations. Two such lines would
        // mean that the move was reported, or done, twice.
        EXPECT_EQ(said, 1) << ::testing::PrintToString(log);

        // The new database takes the entries of the rescan.
        Fill(*tree, {"docs/", "docs/new.txt"});
        Save(*c, *tree);
        Drop(c);
        EXPECT_EQ(Shell(mainPath, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(Shell(filesPath, "SELECT path FROM files ORDER BY path;"), "docs\ndocs/new.txt\n");
    }
}

// Another process's exclusive lock on either file: the load reads nothing,
// counts nothing as loaded and moves nothing; the same load tried again once
// the lock goes, into the same tree, reads every entry, and the archive's
// record of a deleted file stays.
TEST_F(FcDbDamageTest, ALockedDatabaseIsNoDamageAndStaysWhereItIs) {
    const std::string mainPath = WriteDatabase(ManyPaths());
    const std::string rows = std::to_string(ManyPaths().size()) + "\n";
    const std::string deleted = "SELECT original_path FROM deleted_files2;";
    // Puts a row into the main database that no load can rebuild from the files table. Had the
    // database been replaced, this row would be gone, which makes it a good witness at the end of
    // each case.
    ASSERT_EQ(Shell(mainPath, "INSERT INTO deleted_files2(path, hash, data, original_path, revision) VALUES("
                              "'docs/old.txt', x'0102030405060708090a0b0c0d0e0f1011121314', "
                              "CAST('d5:mtimei1700000000e4:sizei3ee' AS BLOB), 'docs/old.txt', 1);" + deleted),
              "docs/old.txt\n");
    struct Case {
        bool filesDb;
        const char* write;  // what the holder writes, never committed
    };
    const Case cases[] = {
        {false, "INSERT OR REPLACE INTO fs_error(key, value) VALUES(x'00', x'00');"},
        {true, "INSERT OR REPLACE INTO files(path, data) VALUES(x'00', x'00');"},
    };
    for (const Case& lockCase : cases) {
        SCOPED_TRACE(lockCase.filesDb ? "files database" : "main database");
        // Another process's exclusive lock: every reader is answered "busy".
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open((lockCase.filesDb ? FilesPathOf(mainPath) : mainPath).c_str(), &holder), SQLITE_OK);
        // The transaction holds a real write that is never committed, so the lock is one of a
        // writer at work. The later rollback takes the row away again, and the row counts below
        // stay unchanged.
        ASSERT_EQ(sqlite3_exec(holder,
                               ("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; " + std::string(lockCase.write)).c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        auto c = Reopen(mainPath);
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        // The second attempt shows that a failed load leaves nothing behind that changes the next
        // one: same error, still not loaded, tree still empty.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(c->Database().Read(*tree, statuses));
            EXPECT_EQ(c->Database().Get()->GetErrorCode() & 0xff, SQLITE_BUSY) << c->Database().Get()->GetErrorText();
            EXPECT_FALSE(c->Database().IsLoaded());
            EXPECT_TRUE(All(*tree).empty());
        }
        EXPECT_TRUE(SetAside().empty()) << ::testing::PrintToString(SetAside());
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        EXPECT_EQ(Shell(FilesPathOf(mainPath), "SELECT count(*) FROM files;"), rows);

        // The same controller, tree and list are used again, so everything the failed attempts
        // touched has to be fit for a full load.
        ASSERT_TRUE(c->Database().Read(*tree, statuses));
        EXPECT_EQ(All(*tree).size(), ManyPaths().size());
        EXPECT_TRUE(c->Database().IsLoaded());
        EXPECT_FALSE(c->Database().IsStartedAnew());
        EXPECT_FALSE(c->Database().Get()->BlocksFolder()) << c->Database().Get()->GetErrorText();
        Drop(c);
        EXPECT_EQ(Shell(FilesPathOf(mainPath), "SELECT count(*) FROM files;"), rows);
        EXPECT_EQ(Shell(mainPath, deleted), "docs/old.txt\n");
    }
    // Once free, every entry is there.
    auto c = Reopen(mainPath);
    auto tree = NewTree(*c);
    std::vector<SyncFileEntry*> statuses;
    ASSERT_TRUE(c->Database().Read(*tree, statuses));
    EXPECT_EQ(All(*tree).size(), ManyPaths().size());
    EXPECT_FALSE(c->Database().IsStartedAnew());
    EXPECT_TRUE(SetAside().empty());
}

TEST_F(FcDbDamageTest, AnUnreadableDatabaseIsNoDamageAndStaysWhereItIs) {
    const std::string mainPath = WriteDatabase(ManyPaths());
    const std::string filesPath = FilesPathOf(mainPath);
    // Anyone may rename in the folders; only the files' owner may read them.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(storage_.c_str(), 0777), 0);
    for (const std::string& path : {mainPath, filesPath}) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const bool asRoot = ::geteuid() == 0;
    // Kept as one lambda so that the same checks run either in this process or in the child that
    // gave up its root rights.
    auto check = [&] {
        auto c = Reopen(mainPath);
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        EXPECT_FALSE(c->Database().Read(*tree, statuses));
        EXPECT_EQ(c->Database().Get()->GetErrorCode() & 0xff, SQLITE_CANTOPEN) << c->Database().Get()->GetErrorText();
        EXPECT_FALSE(c->Database().IsLoaded());
        EXPECT_TRUE(All(*tree).empty());
        EXPECT_TRUE(SetAside().empty()) << ::testing::PrintToString(SetAside());
        EXPECT_TRUE(std::filesystem::exists(mainPath));
        EXPECT_TRUE(std::filesystem::exists(filesPath));
        Drop(c);
    };
    // In the root branch the child drops its groups first, then the group id and the user id last,
    // since a plain user may no longer change the others. Failed expectations in a child do not
    // reach the parent, so they are turned into exit code 1; code 3 means that the rights could
    // not be dropped.
    if (!asRoot) {
        check();
    } else {
        // Root reads whatever the mode: the check runs as nobody.
        EXPECT_EXIT(
            {
                static const gid_t groups[] = {65534};
                if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
                check();
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The modes go back before the last check, leaving the files readable for their owner as
    // before.
    for (const std::string& path : {mainPath, filesPath}) ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(SetAside().empty());
}

// The kernel fails the reads of the files table's second half, as a network
// volume fails them when its server lost the file's handle (SQLite takes EIO
// for damage, set aside as such; this is an I/O error to it): in the rows'
// read, after the open and its check read the file whole, or in the check
// already. What the load read is let go and nothing counts as loaded, the
// database holds every row still, and the same load tried again reads every
// entry, removals at the table's end and the journal's rows with them. Read
// page by page, and ahead in chunks while the check reads apart.
TEST_F(FcDbDamageTest, AReadThatFailsPartWayIsNoDamageAndRunsAgain) {
    std::vector<std::string> paths = {"docs/"};
    for (int i = 0; i < 45000; ++i) paths.push_back("docs/a-rather-long-file-name-to-fill-pages-" + std::to_string(i));
    // These names sort after the "a-rather-long" ones, so their rows lie at the end of the table,
    // in the half whose reads will fail.
    for (int i = 0; i < 20; ++i) paths.push_back("docs/zz-removed-" + std::to_string(i));
    const std::string mainPath = WriteDatabase(paths, {}, [](SyncFileEntry& entry) {
        if (entry.GetName().rfind("zz-removed-", 0) == 0) entry.SetStateRaw(SyncFileEntry::kDeleted);
    });
    const std::string filesPath = FilesPathOf(mainPath);
    const std::string rows = std::to_string(paths.size()) + "\n";
    const uint64_t size = std::filesystem::file_size(filesPath);
    // Beyond a chunk read ahead and the pages SQLite keeps.
    ASSERT_GT(size, 8u << 20);
    struct Case {
        int preloadMode;
        // The load runs on a thread of its own: the check's reads fail too.
        bool checkFails;
        // A deletion applied and not saved: the load stores it first.
        bool journal;
    };
    // The journal's row stays stored: its case comes last.
    const Case cases[] = {{0, false, false}, {0, true, false}, {2, false, false}, {0, false, true}};
    for (const Case& readCase : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << readCase.preloadMode << (readCase.checkFails ? ", check" : "")
                                          << (readCase.journal ? ", journal" : ""));
        const std::string journalPath = AppliedJournal::PathFor(filesPath);
        const std::string journaled = "docs/a-rather-long-file-name-to-fill-pages-7";
        if (readCase.journal) {
            // The journal gets the entry's stored form in the deleted state, while the database
            // still holds the same path as created. After the load the journal's version has to
            // win.
            const ByteVector row = StoredForm(journaled, FT_FILE, SyncFileEntry::kDeleted);
            AppliedJournal::Expect seen;
            seen.kind = AppliedJournal::Expect::kSeen;
            AppliedJournal journal(journalPath);
            ASSERT_TRUE(journal.Append(journaled, seen, row));
        }
        auto c = Reopen(mainPath);
        // Set after Reopen, which gives the controller its settings, and before Read, which uses
        // them.
        c->GetSettings()->Set(tsid::db_preload_on_startup_mode, readCase.preloadMode);
        auto tree = NewTree(*c);
        std::vector<SyncFileEntry*> statuses;
        bool read = true;
        TakeNewLogTexts();
        const auto load = [&] { read = c->Database().Read(*tree, statuses); };
        // Reads from the middle of the files database onward fail with ESTALE while the function
        // runs. It returns how many failed, or a negative number where such reads cannot be set
        // up.
        const int64_t failed = testsupport::RunWithFailingReads(filesPath, size / 2, ESTALE, [&] {
            if (readCase.checkFails)
                std::thread(load).join();
            else
                load();
        });
        ASSERT_GE(failed, 0) << "the kernel hands no system calls over";
        EXPECT_GT(failed, 0);
        // This line comes from the reading of rows. When the check at open already fails, the load
        // never gets that far, and the line must be absent.
        EXPECT_EQ(LogHas(TakeNewLogTexts(), "db load failed after"), !readCase.checkFails);
        EXPECT_FALSE(read);
        // Masked to the primary code as before: a failed read is 266 in the extended form, and its
        // low byte is 10, SQLITE_IOERR.
        EXPECT_EQ(c->Database().Get()->GetErrorCode() & 0xff, SQLITE_IOERR) << c->Database().Get()->GetErrorText();
        EXPECT_FALSE(c->Database().IsLoaded());
        EXPECT_TRUE(All(*tree).empty());
        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(SetAside().empty()) << ::testing::PrintToString(SetAside());
        EXPECT_EQ(Shell(filesPath, "SELECT count(*) FROM files;"), rows);

        // Runs outside the failing range, into the same tree and status list as the broken
        // attempt, with no new controller in between.
        ASSERT_TRUE(c->Database().Read(*tree, statuses));
        EXPECT_TRUE(c->Database().IsLoaded());
        EXPECT_FALSE(c->Database().IsStartedAnew());
        EXPECT_FALSE(c->Database().LostRows());
        EXPECT_FALSE(c->Database().Get()->BlocksFolder()) << c->Database().Get()->GetErrorText();
        EXPECT_EQ(All(*tree).size(), paths.size());
        for (int i = 0; i < 20; ++i) {
            // Removed files are loaded as entries in the deleted state, not left out. A lookup
            // that finds nothing would mean that the end of the table was lost.
            const SyncFileEntry* removed = tree->FindByPath("docs/zz-removed-" + std::to_string(i));
            ASSERT_NE(removed, nullptr) << i;
            EXPECT_EQ(removed->GetStateRaw(), SyncFileEntry::kDeleted) << i;
        }
        ASSERT_NE(tree->FindByPath(journaled), nullptr);
        EXPECT_EQ(tree->FindByPath(journaled)->GetStateRaw(),
                  readCase.journal ? SyncFileEntry::kDeleted : SyncFileEntry::kCreated);
        // After a successful load the journal is empty in every case. Where it held the deletion,
        // that row has been stored in the database by now, so a later start does not need the
        // journal for it.
        EXPECT_FALSE(AppliedJournal::HasRecords(journalPath));
        Drop(c);
        // The count stays the same in the journal case too: the deletion changes the state inside
        // an existing row and does not remove the row.
        EXPECT_EQ(Shell(filesPath, "SELECT count(*) FROM files;"), rows);
    }
}

}  // namespace
