// A job's previous run: where its database is looked for (only plain names
// from its record), what of it a new run keeps, the lookups of its entries,
// and a second run that takes unchanged files from the first one instead of
// reading them again.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/RealFolderFixture.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "core/FolderParams.h"

namespace previous_job_run_context_test {

// The tests pair this name with "0A0B.7.files2.db", the entry file of the same database, and with
// "0A0B.8.db" as a name to move it to, so the stem "0A0B" has to match in all three places.
constexpr const char* kDbName = "0A0B.7.db";

// Makes a controller usable with a path and trees but without Init, which the two-run tests below
// go through instead. Ready is kept apart from the constructor because the folder has to be
// created first.
class PathController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void Ready(const std::string& folderPath) {
        SetPath(folderPath);
        CreateTrees();
    }
};

// Needs no running core: the fixture builds settings, key, context and controller itself and
// points the global storage path at a temporary folder, where the contexts under test then look
// for databases.
class PreviousRunTest : public ::testing::Test {
protected:
    // The old storage path is read before it is replaced, so that the destructor can put it back.
    // The checks use EXPECT because a fatal ASSERT returns from the function, which does not
    // compile in a constructor.
    PreviousRunTest() {
        savedStorage_ = GetStoragePath();
        EXPECT_TRUE(SetStoragePath(storage_.path()));
        RegisterTransferSettings(*settings_);
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<PathController>(settings_, ctx_);
        std::filesystem::create_directories(folder_);
        fc_->Ready(folder_);
    }
    // The controller is dropped while the storage path still points at the temporary folder. The
    // path is restored here because it outlives the fixture, and the next test would otherwise
    // inherit a folder that is about to be removed.
    ~PreviousRunTest() override {
        fc_.reset();
        SetStoragePath(savedStorage_);
    }

    std::string Storage(const std::string& name) const { return storage_.path() + "/" + name; }
    // The previous run's main database, made with a row in every table.
    void MakePreviousDb(const std::string& mainPath) {
        // The same key "k" goes into each table, so one lookup per table later tells whether that
        // table was emptied. The database is closed again so that the context under test opens it
        // from disk.
        SyncDb db(mainPath, key_);
        db.Open(*settings_, 0);
        for (int32_t table = 0; table < SyncDb::kTableCount; ++table)
            ASSERT_TRUE(db.WriteValueNow(table, ByteVector("k"), ByteVector("v"))) << table;
        db.Close();
    }

    // Declared first on purpose: members are built in order and destroyed in reverse, so the core
    // lock is held before the others exist and until they are all gone.
    CoreLockGuard lock_;
    std::string savedStorage_;
    testsupport::TempDir dir_{"previous_run_"};
    testsupport::TempDir storage_{"previous_run_storage_"};
    // Built from dir_, so it has to stay declared after it.
    const std::string folder_ = dir_ / "folder";
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    std::shared_ptr<PathController> fc_;
};

// The record comes from a file on disk: a name that is not one plain
// component is refused, and the context stays unresolved.
TEST_F(PreviousRunTest, TheDatabasePathFollowsTheRecordWithPlainNamesOnly) {
    // With locate 1 the path is folder, preferences name, database name; an empty preferences name
    // drops the middle part and gives folder_/0A0B.7.db. With locate 0 the storage folder is used
    // and the preferences name ".sync" has no part in the path.
    struct Row {
        const char* name;
        std::optional<std::string> dbName;
        int locate;
        const char* prefs;
        std::optional<std::string> expected;  // none: refused
    } rows[] = {
        {"in the named preferences folder", kDbName, 1, ".sync", folder_ + "/.sync/" + kDbName},
        {"in the folder itself", kDbName, 1, "", folder_ + "/" + kDbName},
        {"in the storage folder", kDbName, 0, ".sync", Storage(kDbName)},
        {"no name", std::nullopt, 1, ".sync", std::nullopt},
        {"a way up", std::string("../") + kDbName, 0, "", std::nullopt},
        {"a sub-path", std::string("sub/") + kDbName, 1, ".sync", std::nullopt},
        {"an absolute path", "/etc/passwd", 0, "", std::nullopt},
        {"a preferences folder elsewhere", kDbName, 1, "../../etc", std::nullopt},
        {"the parent as preferences folder", kDbName, 1, "..", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BencodedDict record;
        // For the row without a name the key is left out altogether, so a record lacking "db_name"
        // is covered rather than one with an empty name.
        if (row.dbName) record.InsertStringChecked("db_name", *row.dbName);
        record.InsertInt("db_locate_in_prefs_folder", row.locate);
        record.InsertCString("prefs_folder_name", row.prefs);
        PreviousJobRunContext context(fc_.get(), record);
        EXPECT_EQ(context.ResolveDatabasePath(), row.expected.has_value());
        // A refused record must leave the path empty, not half built, hence the comparison with ""
        // when nothing is expected.
        EXPECT_EQ(context.GetDatabasePath(), row.expected.value_or(""));
        if (!row.expected) {
            EXPECT_FALSE(context.Initialize()) << "an unresolved context opens nothing";
        }
    }
}

// The record has no "db_locate_in_prefs_folder", yet the files are found in the storage folder, so
// a missing value has to behave like 0.
TEST_F(PreviousRunTest, EitherDatabaseFileMakesTheDatabaseObject) {
    BencodedDict record;
    record.InsertCString("db_name", kDbName);
    struct Row {
        const char* name;
        const char* file;  // made before the lookup; null: none
        bool opened;
    } rows[] = {
        {"neither file", nullptr, false},
        {"only the entry file", "0A0B.7.files2.db", true},
        {"the main file", kDbName, true},
    };
    // The storage folder is not cleaned between rows, so their order matters: "neither file" must
    // come first, and the last row runs with the entry file of the second still in place.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.file != nullptr) {
            // An empty file is enough here, because the rows are about which file's presence
            // counts and not about its contents.
            ASSERT_TRUE(testsupport::WriteFile(Storage(row.file), ""));
        }
        PreviousJobRunContext context(fc_.get(), record);
        EXPECT_EQ(context.Initialize(), row.opened);
        EXPECT_EQ(context.GetDatabase() != nullptr, row.opened);
    }
}

// The per-run tables are emptied; "meta" stays only when the job keeps it.
TEST_F(PreviousRunTest, ReuseEmptiesThePerRunTables) {
    BencodedDict record;
    record.InsertCString("db_name", kDbName);
    for (const bool keepMeta : {false, true}) {
        SCOPED_TRACE(keepMeta ? "meta kept" : "meta emptied");
        // Set before the context is created, on the settings object the controller was built with;
        // the context receives no settings of its own, just the controller and the record.
        settings_->Set<bool>(tsid::transfer_job_retain_file_hashes_metadata, keepMeta);
        MakePreviousDb(Storage(kDbName));
        PreviousJobRunContext context(fc_.get(), record);
        ASSERT_TRUE(context.Initialize());
        ASSERT_TRUE(context.PrepareForReuse());
        const std::string moved = Storage("0A0B.8.db");
        // The move comes after the emptying, so the file at the new name holds what a new run
        // would start from.
        ASSERT_TRUE(context.MoveDatabase(moved));
        EXPECT_FALSE(std::filesystem::exists(Storage(kDbName)));
        // A fresh SyncDb on the new path checks what really reached the disk, independent of the
        // state held by the context.
        SyncDb reopened(moved, key_);
        reopened.Open(*settings_, 0);
        for (int32_t table = 0; table < SyncDb::kTableCount; ++table) {
            // In the first pass kept is false for each table, so each lookup of "k" must come back
            // empty. In the second it is true for kMeta alone, whose value must still be there.
            const bool kept = table == SyncDb::kMeta && keepMeta;
            EXPECT_EQ(reopened.GetValue(table, ByteVector("k")).empty(), !kept) << SyncDb::TableName(table);
        }
        reopened.Close();
        // Clears the target name, so the second pass moves its database to a free path again.
        std::filesystem::remove(moved);
    }
}

TEST_F(PreviousRunTest, LookupsAndReleaseOfPreviousEntries) {
    auto tree = std::make_unique<SyncFileEntryTree>(ctx_, settings_, '/');
    // Just the two files are loaded. The folder "d" exists in the tree merely as the parent of
    // "d/only", which is what the checks after the release depend on.
    for (const char* path : {"f", "d/only"}) {
        SyncFileEntry copy(*ctx_, PathVectorT<std::string>(path, '/'), FT_FILE);
        ASSERT_NE(tree->LoadFromCopy(copy), nullptr) << path;
    }
    PreviousJobRunContext context(std::move(tree));
    EXPECT_EQ(context.FindEntry(PathVectorT<std::string>("f/x", '/')), nullptr) << "a file has no children";
    SyncFileEntry* only = context.FindEntry(PathVectorT<std::string>("d/only", '/'));
    ASSERT_NE(only, nullptr);
    ASSERT_NE(context.FindEntry(PathVectorT<std::string>("d", '/')), nullptr);
    // After this call the test looks entries up by path and no longer touches the pointer, since
    // the entry may be gone.
    context.ReleaseEntry(only);
    EXPECT_EQ(context.FindEntry(PathVectorT<std::string>("d/only", '/')), nullptr);
    EXPECT_EQ(context.FindEntry(PathVectorT<std::string>("d", '/')), nullptr)
        << "the folder had no record of its own and nothing left in it";
    EXPECT_NE(context.FindEntry(PathVectorT<std::string>("f", '/')), nullptr);
}

// ---- Two runs of a job on a real folder

class JobRunsTest : public realfolder::RealFolderFixture<> {
protected:
    // A new run of the job; previousFc: the record the last run left.
    void StartRun(const BencodedDict* previousFc) {
        // The lock covers the whole start, and registration comes last, when the transfer already
        // has its initialized controller.
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<bool>(tsid::transfer_job_retain_file_hashes, true);
        settings->Set<bool>(tsid::lazy_indexing, false);
        // As in Start: a periodic scan while a file is still being indexed
        // would queue it again and read it twice.
        settings->Set<int>(tsid::folder_rescan_interval, kNoPeriodicScan);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kNoPeriodicScan);
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        AddTransferParams params = coretest::FolderParams(folder_, key_);
        // The run gets its own copy of the record. With a null previousFc the parameter stays
        // unset and the run starts from nothing.
        if (previousFc != nullptr) params.previousRunConfig = std::make_shared<BencodedDict>(*previousFc);
        fc_->Init(params, 0, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        transfer_ = std::make_unique<realfolder::RealFolderTransfer>();
        transfer_->controller = fc_;
        // The core is handed a raw pointer; ownership stays with transfer_, which must therefore
        // outlive the registration.
        Core().RegisterTransfer(transfer_.get());
    }
    // An empty result means either no entry yet or an entry without a hash, so the waits below can
    // poll it. The hash is returned by value and stays usable after the lock is released.
    ByteVector Hash(const std::string& relative) {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc_->FindEntryByRelativePath(relative);
        return entry != nullptr ? entry->GetHash() : ByteVector();
    }
};

TEST_F(JobRunsTest, ASecondRunDoesNotReadUnchangedFilesAgain) {
    const std::string same(256 * 1024, 's');
    Write(Full("same.bin"), same);
    Write(Full("changed.bin"), std::string(64 * 1024, 'c'));
    StartRun(nullptr);
    ASSERT_TRUE(WaitTicking([&] { return Settled() && !Hash("same.bin").empty() && !Hash("changed.bin").empty(); }));
    ASSERT_EQ(Rows(), "changed.bin\nsame.bin\n");
    const ByteVector firstHash = Hash("same.bin");
    const uint64_t firstIndexed = Locked([&] { return fc_->GetIndexedBytes(); });
    ASSERT_GE(firstIndexed, same.size());
    // previousFc points into this record, so the record has to live until the last comparison at
    // the end of the test.
    const BencodedDict record = Stop();
    const BencEntity* previousFc = record.Get("fc");
    ASSERT_TRUE(previousFc != nullptr && previousFc->GetType() == BENC_DICT);
    const std::string firstDb = storage_.path() + "/" +
                                static_cast<const BencodedDict*>(previousFc)->GetString("db_name");
    ASSERT_TRUE(std::filesystem::exists(firstDb));

    // The size changes too, from 65536 to 98304 bytes, so the change does not hinge on the
    // resolution of file times.
    const std::string changed(96 * 1024, 'C');
    Write(Full("changed.bin"), changed);
    // Kept until the test ends: the fixture's disk workers may still log.
    LineCapture& capture = LineCapture::ForTest(LOG_FILES);
    StartRun(static_cast<const BencodedDict*>(previousFc));
    ASSERT_TRUE(WaitTicking([&] { return Settled() && !Hash("same.bin").empty() && !Hash("changed.bin").empty(); }));
    EXPECT_EQ(Hash("same.bin"), firstHash);
    // The count must be exactly 98304. Had same.bin been read again, its 262144 bytes would bring
    // it to 360448.
    EXPECT_EQ(Locked([&] { return fc_->GetIndexedBytes(); }), changed.size()) << "only the changed file was read";
    bool reused = false;
    // Matches the text of a log message, so rewording that message breaks this check. It adds the
    // reason to the byte count: the entry was found in the previous run.
    for (const std::string& line : capture.Lines())
        reused |= line.find("found previous run entry for tree path (same.bin)") != std::string::npos;
    EXPECT_TRUE(reused);
    // The first run's main file became this run's database.
    EXPECT_FALSE(std::filesystem::exists(firstDb));
    EXPECT_TRUE(Locked([&] { return std::filesystem::exists(fc_->Database().Get()->GetMainPath()); }));
    // The record of this run names the previous one.
    const BencodedDict second = Stop();
    const BencEntity* fc = second.Get("fc");
    ASSERT_TRUE(fc != nullptr && fc->GetType() == BENC_DICT);
    const BencEntity* kept = static_cast<const BencodedDict*>(fc)->Get("previous_job_run_context");
    ASSERT_TRUE(kept != nullptr && kept->GetType() == BENC_DICT);
    const BencEntity* keptFc = static_cast<const BencodedDict*>(kept)->Get("fc");
    ASSERT_TRUE(keptFc != nullptr && keptFc->GetType() == BENC_DICT);
    // The name sits at fc, previous_job_run_context, fc, db_name. It is still the first run's name
    // although the file itself has been moved. The type checks above guard each downcast on the
    // way.
    EXPECT_EQ(static_cast<const BencodedDict*>(keptFc)->GetString("db_name"),
              static_cast<const BencodedDict*>(previousFc)->GetString("db_name"));
}

}  // namespace previous_job_run_context_test
