#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/LineCapture.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/storage/DeleteDBJob.h"
#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbHost.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"

namespace sync_db_test {

using testsupport::ListDir;
using testsupport::TempDir;
using testsupport::WriteFile;

ByteVector B(const std::string& s) { return ByteVector(s); }
std::string S(const ByteVector& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Keeps the database lines this process prints.
struct DbLogCapture {
    static LineCapture& Get() { return LineCapture::ForTest(LOG_DB); }
};

// Records what the database hands the core; deletion jobs wait for the test.
class FakeHost : public SyncDbHost {
public:
    struct Report {
        SYNC_ERROR code;
        bool force;
        std::string text;
    };
    void SetErrorHandler(std::weak_ptr<ErrorHandler>) override { ++handlerSet; }
    void ReportError(SYNC_ERROR code, bool force, std::string_view text) override {
        reports.push_back({code, force, std::string(text)});
    }
    void RunDeleteJob(std::unique_ptr<DeleteDBJob> job) override {
        paths.push_back(job->GetPath());
        jobs.push_back(std::move(job));
    }

    int handlerSet = 0;
    std::vector<Report> reports;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<DeleteDBJob>> jobs;
};

std::shared_ptr<TransferSettings> DefaultSettings() {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    return settings;
}

// Rows of a query through a connection of its own (read-only), columns
// joined by '|', rows by ';'; blobs as text.
std::string Rows(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return "<open failed>";
    }
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) out = "<prepare failed>";
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i > 0) out += '|';
            const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            out.append(text != nullptr ? text : "", size_t(sqlite3_column_bytes(stmt, i)));
        }
        out += ';';
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
}

std::string Shell(const std::string& path, const std::string& commands) {
    ProcessRequest request;
    request.arguments = {"/usr/bin/sqlite3", "-readonly", path, commands};
    request.timeoutSeconds = 30;
    const ProcessResult result = PlatformApi::RunProcess(request);
    EXPECT_EQ(result.code, 0) << result.error;
    return result.output;
}

class SyncDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        DbLogCapture::Get().Take();
    }
    std::unique_ptr<SyncDb> Make(const std::string& name = "abc.5.db") {
        return std::make_unique<SyncDb>(dir_ / name, nullptr, host_);
    }
    std::unique_ptr<SyncDb> OpenDb(int32_t mode = 0, const std::string& name = "abc.5.db") {
        auto db = Make(name);
        db->Open(*settings_, mode);
        return db;
    }
    // Flushes inside a transaction on the main connection, as the owner's
    // save does.
    static bool Flush(SyncDb& db) {
        SqliteTransaction transaction(&db.GetMainDb());
        return db.FlushKeyValueTables();
    }
    std::string Main(const std::string& sql) { return Rows(dir_ / "abc.5.db", sql); }

    TempDir dir_{"sync_db_"};
    std::shared_ptr<TransferSettings> settings_ = DefaultSettings();
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// ---- names and schema ----

TEST(SyncDbNames, FilesDatabaseTrimsTheCharacterSet) {
    const std::pair<const char*, const char*> cases[] = {
        {"/s/abc.db", "/s/abc"},   {"/s/0bd.db", "/s/0"}, {"/s/x.b.d.db", "/s/x"},
        {"/s/a1.db", "/s/a1"},     {"dbd.db", ""},        {"abc.5.db", "abc.5"},
        {"xdb.db", "x"},
    };
    for (const auto& [path, base] : cases) {
        EXPECT_EQ(SyncDb::DbBaseName(path), base) << path;
        EXPECT_EQ(SyncDb::MakeFilesDbPath(path), std::string(base) + ".files2.db") << path;
    }
}

TEST(SyncDbNames, TableNamesComeOnlyFromTheFixedIds) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "meta"},    {1, "partial_meta"}, {2, "peer_id"},          {3, "fs_acl"}, {4, "file_id"},
        {5, "pieces"},  {6, "conversion_table"}, {7, "fs_error"},     {-1, nullptr}, {8, nullptr},
    };
    for (const auto& [id, name] : cases) {
        const char* got = SyncDb::TableName(id);
        EXPECT_EQ(got == nullptr ? std::string("<none>") : std::string(got),
                  name == nullptr ? std::string("<none>") : std::string(name))
            << id;
    }
}

TEST_F(SyncDbTest, SchemaAsTheStockShellSeesIt) {
    auto db = OpenDb(0);
    ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
    db->Close();
    std::string expected;
    for (const char* name : {"meta", "partial_meta", "peer_id", "fs_acl", "file_id", "pieces", "conversion_table",
                             "fs_error"})
        expected += std::string("CREATE TABLE ") + name + "(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL);\n";
    expected +=
        "CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB NOT NULL, "
        "original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT ROWID;\n"
        "CREATE INDEX original_path_idx ON deleted_files2(original_path);\n";
    EXPECT_EQ(Shell(dir_ / "abc.5.db", ".schema"), expected);
    EXPECT_EQ(Shell(dir_ / "abc.5.files2.db", ".schema"),
              "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;\n");
    EXPECT_EQ(Shell(dir_ / "abc.5.db", "PRAGMA journal_mode"), "wal\n");
}

// Tables of older layouts are brought up to date inside the same
// transaction; a failing step leaves the file as it was.
TEST_F(SyncDbTest, OldLayoutsUpgradeAllOrNothing) {
    {
        SqliteDb raw(dir_ / "abc.5.db");
        ASSERT_TRUE(raw.Open());
        ASSERT_TRUE(raw.Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB);"
                             "CREATE TABLE partial_meta(path BLOB PRIMARY KEY, data BLOB);"
                             "INSERT INTO meta VALUES(X'68', X'64');"
                             "CREATE TABLE deleted_files(hash BLOB PRIMARY KEY, data BLOB)"));
        BencodedDict dict;
        dict.InsertString("lpath", "old/file", 8);
        const ByteVector data = dict.SerializeToByteVector();
        SqliteStatement insert(raw, "INSERT INTO deleted_files VALUES('h1', ?)");
        insert.BindBlob(data).Execute();
    }
    {
        auto db = OpenDb(0);
        ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        EXPECT_EQ(S(db->GetValue(B("h"))), "d");
        // A converted row can be removed by its path.
        EXPECT_TRUE(db->RemoveDeletedFile("old/file"));
    }
    EXPECT_EQ(Main("SELECT count(*) FROM deleted_files2"), "0;");
    EXPECT_EQ(Main("SELECT name FROM sqlite_master WHERE name='deleted_files'"), "");

    // partial_meta is missing: the rename fails and nothing is created.
    {
        SqliteDb raw(dir_ / "bad.db");
        ASSERT_TRUE(raw.Open());
        ASSERT_TRUE(raw.Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB)"));
    }
    auto db = OpenDb(0, "bad.db");
    EXPECT_NE(db->GetErrorCode(), 0);
    db->Close();
    EXPECT_EQ(Rows(dir_ / "bad.db", "SELECT name FROM sqlite_master ORDER BY name"), "meta;sqlite_autoindex_meta_1;");
}

// ---- open modes ----

TEST_F(SyncDbTest, PreloadModesCreateNothing) {
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto db = OpenDb(mode, "fresh.db");
        EXPECT_NE(db->GetFilesDb().GetErrorCode(), 0);
        EXPECT_NE(db->GetErrorCode(), 0);
        EXPECT_FALSE(db->FilesTableExists());
        db.reset();
        EXPECT_FALSE(ListDir(dir_.path()).count("fresh.files2.db"));
    }
}

TEST_F(SyncDbTest, PreloadModesReadWhatModeZeroWrote) {
    std::vector<std::pair<std::string, std::string>> written;
    {
        auto db = OpenDb(0);
        ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        SqliteTransaction transaction(&db->GetFilesDb());
        SqliteStatement statement;
        for (int i = 0; i < 3000; ++i) {
            const std::string path = "dir" + std::to_string(i % 17) + "/file" + std::to_string(i);
            const std::string data(89 + size_t(i % 300), char('a' + i % 26));
            ASSERT_TRUE(db->WriteFileRow(path, B(data), statement));
            written.emplace_back(path, data);
        }
    }
    std::vector<std::pair<std::string, std::string>> byMode[3];
    for (int32_t mode : {0, 1, 2}) {
        auto db = OpenDb(mode);
        ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        ASSERT_TRUE(db->FilesTableExists());
        for (SyncDb::FilesScan scan = db->StartFilesScan(); scan.HasRecord(); scan.Next()) {
            std::string path = scan.TakePath();
            byMode[mode].emplace_back(std::move(path), S(scan.TakeData()));
        }
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(byMode[0], written);
    EXPECT_EQ(byMode[1], byMode[0]);
    EXPECT_EQ(byMode[2], byMode[0]);
}

// The files database of a preload is read-only and unsynchronised; the main
// database, which may be upgraded meanwhile, keeps the configured pragmas.
TEST_F(SyncDbTest, PreloadPragmasOnlyOnTheFilesConnection) {
    OpenDb(0).reset();
    auto Pragma = [](SqliteDb& db, const char* sql) {
        int64_t value = -1;
        SqliteStatement query(db, sql);
        query.Step().ReadInt64(value);
        return value;
    };
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        auto db = OpenDb(mode);
        ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        EXPECT_EQ(Pragma(db->GetMainDb(), "PRAGMA synchronous"), 2);
        EXPECT_EQ(Pragma(db->GetFilesDb(), "PRAGMA synchronous"), mode == 0 ? 2 : 0);
    }
}

// The journal mode setting is pasted into a statement: only a mode's name
// gets there.
TEST_F(SyncDbTest, JournalModeSettingCannotCarrySql) {
    OpenDb(0).reset();
    settings_->Set<std::string>(tsid::db_journal_mode, "DELETE; DROP TABLE meta");
    auto db = OpenDb(0);
    EXPECT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
    db->Close();
    EXPECT_EQ(Main("SELECT name FROM sqlite_master WHERE name='meta'"), "meta;");
    settings_->Set<std::string>(tsid::db_journal_mode, "truncate");
    db = OpenDb(0);
    std::string mode;
    SqliteStatement query(db->GetMainDb(), "PRAGMA journal_mode");
    query.Step().ReadText(mode);
    EXPECT_EQ(mode, "truncate");
}

// ---- files scan ----

TEST_F(SyncDbTest, ScanSkipsRowsTooShortForAnEntry) {
    auto db = OpenDb(0);
    SqliteStatement statement;
    const std::pair<const char*, size_t> rows[] = {
        {"a", 88}, {"b", 89}, {"c", 0}, {"d", 1000}, {"e", 1},
    };
    for (const auto& [path, length] : rows) ASSERT_TRUE(db->WriteFileRow(path, B(std::string(length, 'x')), statement));
    std::vector<std::string> seen;
    for (auto scan = db->StartFilesScan(); scan.HasRecord(); scan.Next()) seen.push_back(scan.TakePath());
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "d"}));
}

TEST_F(SyncDbTest, TakingWithoutARecordIsFatal) {
    auto db = OpenDb(0);
    auto scan = db->StartFilesScan();
    ASSERT_FALSE(scan.HasRecord());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(scan.TakePath(), "");
    EXPECT_DEATH(scan.TakeData(), "");
}

// ---- errors ----

TEST_F(SyncDbTest, ErrorsAreReportedAndClearedByReopening) {
    auto db = std::make_unique<SyncDb>(dir_ / "later/abc.db", nullptr, host_);
    db->Open(*settings_, 0);
    ASSERT_NE(db->GetErrorCode(), 0);
    db->ReportError();
    db->ReportError();
    ASSERT_EQ(host_->reports.size(), 2u);
    EXPECT_EQ(host_->reports[0].code, SE_FS_DATABASE_ERROR);
    EXPECT_FALSE(host_->reports[0].force);
    EXPECT_EQ(host_->reports[0].text.rfind("DB error: 14 (", 0), 0u) << host_->reports[0].text;

    // While an error is held nothing touches the files.
    SqliteStatement statement;
    EXPECT_FALSE(db->AddDeletedFile("p", "o", B("h"), BencodedDict(), 1, statement));
    EXPECT_FALSE(db->RemoveDeletedFile("p"));
    EXPECT_FALSE(db->ReadDeletedFiles());
    EXPECT_FALSE(db->WriteValueNow(SyncDb::kMeta, B("k"), B("v")));
    db->SetValue(SyncDb::kMeta, B("k"), B("v"));
    EXPECT_FALSE(db->FlushKeyValueTables());
    EXPECT_EQ(S(db->GetPendingValue(B("k")).first), "v");
    EXPECT_TRUE(db->BeginKeyValues(SyncDb::kMeta) == SyncDb::KeyValueCursor::End());

    ASSERT_EQ(::mkdir((dir_ / "later").c_str(), 0700), 0);
    db->Close();
    db->Open(*settings_, 0);
    ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
    db->ReportError();
    EXPECT_EQ(host_->reports.back().code, 0);
    EXPECT_EQ(host_->reports.back().text, "");
    // A new handler hears the state at once, forced.
    db->SetErrorHandler({});
    EXPECT_EQ(host_->handlerSet, 1);
    EXPECT_TRUE(host_->reports.back().force);
    EXPECT_EQ(host_->reports.back().code, 0);
    EXPECT_TRUE(Flush(*db));
    EXPECT_EQ(S(db->GetValue(B("k"))), "v");
}

TEST_F(SyncDbTest, FailingRowWriteIsReported) {
    auto db = OpenDb(0);
    ASSERT_TRUE(db->GetFilesDb().Exec("PRAGMA max_page_count = 2"));
    SqliteStatement statement;
    bool failed = false;
    {
        SqliteTransaction transaction(&db->GetFilesDb());
        for (int i = 0; i < 100 && !failed; ++i)
            failed = !db->WriteFileRow("p" + std::to_string(i), B(std::string(200, 'x')), statement);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(db->GetErrorCode(), SQLITE_FULL);
    db->Close();
    // The failed batch left nothing behind.
    EXPECT_EQ(Rows(dir_ / "abc.5.files2.db", "SELECT count(*) FROM files"), "0;");
}

// ---- saves after a refusal for want of room ----

// Caps a connection at the pages its file holds now: the next write that
// needs another page is refused for want of room (SQLITE_FULL), as on a
// full volume. A connection opened again has room.
void Fill(SqliteDb& connection) {
    int64_t pages = 0;
    {
        SqliteStatement count(connection, "PRAGMA page_count");
        count.Step().ReadInt64(pages);
    }
    ASSERT_TRUE(connection.Exec(("PRAGMA max_page_count = " + std::to_string(pages)).c_str()));
}

// The volume has room again; whatever the connection holds.
void GiveRoom(SqliteDb& connection) {
    ASSERT_EQ(sqlite3_exec(connection.GetHandle(), "PRAGMA max_page_count = 100000", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// Writes of a save, each needing new pages: key/value rows through the
// main connection, files rows through the files one.
bool WriteValues(SyncDb& db, int batch) {
    for (int i = 0; i < 50; ++i)
        db.SetValue(SyncDb::kMeta, B(std::to_string(batch) + "/" + std::to_string(i)), B(std::string(500, 'v')));
    return db.FlushKeyValueTables();
}

bool WriteRows(SyncDb& db, int batch) {
    SqliteTransaction transaction(&db.GetFilesDb());
    SqliteStatement statement;
    for (int i = 0; i < 50; ++i)
        if (!db.WriteFileRow(std::to_string(batch) + "/" + std::to_string(i), B(std::string(500, 'r')), statement))
            return false;
    return true;
}

class SyncDbRoomTest : public SyncDbTest {
protected:
    // What the folder sees: the state reported and the one it asks for.
    SYNC_ERROR Heard(SyncDb& db) {
        db.ReportError();
        EXPECT_EQ(db.BlocksFolder(), host_->reports.back().code != 0);
        return host_->reports.back().code;
    }
};

// A save lets the refusal go so that it can try again, yet the folder
// stays blocked while it tries: otherwise the work the block held back
// would run in between and find the volume still full. A failed retry
// keeps it blocked; the first save that ends with its writes committed
// ends the block. Each connection in turn.
TEST_F(SyncDbRoomTest, ARetryingSaveKeepsTheFolderBlockedUntilItsWritesCommit) {
    struct Case {
        const char* name;
        SqliteDb& (SyncDb::*connection)();
        bool (*write)(SyncDb& db, int batch);
    };
    const Case cases[] = {
        {"key/value tables", &SyncDb::GetMainDb, WriteValues},
        {"files rows", &SyncDb::GetFilesDb, WriteRows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = OpenDb(0, std::string(&c == cases ? "main" : "files") + ".db");
        SqliteDb& connection = ((*db).*c.connection)();
        Fill(connection);
        int batch = 0;
        ASSERT_FALSE(c.write(*db, ++batch));
        ASSERT_EQ(db->GetErrorCode() & 0xFF, SQLITE_FULL);
        EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);

        for (int retry = 0; retry < 2; ++retry) {
            const SyncDb::SaveRun save = db->BeginSave();
            EXPECT_EQ(db->GetErrorCode(), 0);
            EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
            EXPECT_FALSE(c.write(*db, ++batch));
            EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
        }
        EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);

        GiveRoom(connection);
        {
            const SyncDb::SaveRun save = db->BeginSave();
            EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
            EXPECT_TRUE(c.write(*db, ++batch)) << db->GetErrorText();
        }
        EXPECT_EQ(Heard(*db), 0);
        // A save on a clean database blocks nothing.
        {
            const SyncDb::SaveRun save = db->BeginSave();
            EXPECT_EQ(Heard(*db), 0);
            EXPECT_TRUE(c.write(*db, ++batch)) << db->GetErrorText();
        }
        EXPECT_EQ(Heard(*db), 0);
    }
}

// Whichever write was refused, the block ends with the first save that
// leaves no error held: one that commits other writes, or one that has
// nothing to write. A refusal no save retries must not block for good.
TEST_F(SyncDbRoomTest, TheBlockEndsOnceASaveEndsCleanWhateverWasRefused) {
    struct Case {
        const char* name;
        SqliteDb& (SyncDb::*refusing)();
        // The refused write, which nothing writes again.
        bool (*refused)(SyncDb& db);
        // What the save writes once there is room; null: nothing.
        bool (*later)(SyncDb& db, int batch);
    };
    const Case cases[] = {
        {"direct value, then files rows", &SyncDb::GetMainDb,
         [](SyncDb& db) { return db.WriteValueNow(SyncDb::kMeta, B("now"), B(std::string(20000, 'n'))); },
         WriteRows},
        {"direct value, then nothing", &SyncDb::GetMainDb,
         [](SyncDb& db) { return db.WriteValueNow(SyncDb::kMeta, B("now"), B(std::string(20000, 'n'))); }, nullptr},
        {"rows, then values", &SyncDb::GetFilesDb, [](SyncDb& db) { return WriteRows(db, 0); }, WriteValues},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = OpenDb(0, "case" + std::to_string(++n) + ".db");
        SqliteDb& refusing = ((*db).*c.refusing)();
        Fill(refusing);
        ASSERT_FALSE(c.refused(*db));
        ASSERT_EQ(db->GetErrorCode() & 0xFF, SQLITE_FULL);
        EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
        GiveRoom(refusing);
        {
            const SyncDb::SaveRun save = db->BeginSave();
            EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
            if (c.later != nullptr) {
                EXPECT_TRUE(c.later(*db, 1)) << db->GetErrorText();
            }
        }
        EXPECT_EQ(Heard(*db), 0);
    }
}

// On a volume with no free byte left: saves with nothing to write (an
// archive with no change) commit nothing however full it is. While it stays
// full they leave the refusal held, waiting for room; ending the block ran
// what it held back until the next save with rows was refused again. Once
// the volume has room such a save ends it.
TEST_F(SyncDbRoomTest, ASaveWithNothingToWriteEndsTheBlockOnlyWithRoom) {
    const std::string volume = dir_ / "volume";
    ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::MountTmpfs(volume, 4u << 20, false));
    const std::unique_ptr<const char, void (*)(const char*)> unmount(volume.c_str(),
                                                                   [](const char* at) { ::umount2(at, MNT_DETACH); });
    auto db = OpenDb(0, "volume/abc.5.db");
    const int filler = testsupport::FillVolume(volume + "/filler");
    ASSERT_GE(filler, 0) << std::strerror(errno);
    // The log may hold room for the first batches.
    for (int batch = 1; WriteRows(*db, batch); ++batch) ASSERT_LT(batch, 50) << "every batch found room";
    ASSERT_EQ(db->GetErrorCode() & 0xFF, SQLITE_FULL);
    const std::string refusal = db->GetErrorText();

    const auto saveNothing = [&] {
        const SyncDb::SaveRun save = db->BeginSave();
        EXPECT_TRUE(Flush(*db)) << db->GetErrorText();
    };
    for (int save = 0; save < 2; ++save) {
        saveNothing();
        EXPECT_EQ(Heard(*db), SE_FS_DATABASE_ERROR);
        EXPECT_TRUE(db->WaitsForRoom()) << "the room's return ends it";
        EXPECT_EQ(db->GetErrorText(), refusal);
    }

    EXPECT_EQ(::ftruncate(filler, 0), 0);
    ::close(filler);
    saveNothing();
    EXPECT_EQ(Heard(*db), 0);
    EXPECT_FALSE(db->BlocksFolder());
}

// What the room's return can end: only refusals for want of room, on
// either connection, and not while a save has let them go to try again.
// Damage held beside one stays whatever the room.
TEST_F(SyncDbRoomTest, OnlyARefusalForWantOfRoomWaitsForRoom) {
    struct Case {
        const char* name;
        // What the database is left holding.
        void (*leave)(SyncDb& db);
        bool waits;
    };
    const Case cases[] = {
        {"nothing held", [](SyncDb&) {}, false},
        {"values refused",
         [](SyncDb& db) {
             Fill(db.GetMainDb());
             EXPECT_FALSE(WriteValues(db, 1));
         },
         true},
        {"rows refused",
         [](SyncDb& db) {
             Fill(db.GetFilesDb());
             EXPECT_FALSE(WriteRows(db, 1));
         },
         true},
        {"rows refused, values damaged",
         [](SyncDb& db) {
             Fill(db.GetFilesDb());
             EXPECT_FALSE(WriteRows(db, 1));
             db.GetMainDb().KeepDamage("bad page");
         },
         false},
        {"values damaged", [](SyncDb& db) { db.GetMainDb().KeepDamage("bad page"); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = OpenDb(0, "waits" + std::to_string(++n) + ".db");
        c.leave(*db);
        EXPECT_EQ(db->WaitsForRoom(), c.waits);
        if (!c.waits) continue;
        const SyncDb::SaveRun save = db->BeginSave();
        EXPECT_TRUE(db->BlocksFolder());
        EXPECT_FALSE(db->WaitsForRoom());
    }
}

// ---- deletion ----

TEST_F(SyncDbTest, DeletionOnDestructionTakesTheLogsAlong) {
    auto db = OpenDb(0);
    db->SetDeleteOnDestruction(true);
    db->Close();
    // Logs a crash left behind must not be replayed into a new database.
    for (const char* f : {"abc.5.db-wal", "abc.5.db-shm", "abc.5.files2.db-wal", "abc.5.files2.db-shm"})
        ASSERT_TRUE(WriteFile(dir_ / f, "stale"));
    WriteFile(dir_ / "other.db", "kept");
    db.reset();
    ASSERT_EQ(host_->paths, (std::vector<std::string>{dir_ / "abc.5.db", dir_ / "abc.5.files2.db"}));
    EXPECT_EQ(ListDir(dir_.path()),
              (std::set<std::string>{"abc.5.db", "abc.5.db-shm", "abc.5.db-wal", "abc.5.files2.db",
                                     "abc.5.files2.db-shm", "abc.5.files2.db-wal", "other.db"}));
    for (auto& job : host_->jobs) {
        EXPECT_TRUE(job->Perform());
        EXPECT_TRUE(job->Complete());
    }
    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"other.db"}));

    // Without a host the files go at once.
    auto alone = std::make_unique<SyncDb>(dir_ / "x.db", nullptr);
    alone->Open(*settings_, 0);
    alone->SetDeleteOnDestruction(true);
    alone.reset();
    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"other.db"}));
}

// ---- archive rows ----

TEST_F(SyncDbTest, ArchiveRowsRoundTrip) {
    auto db = OpenDb(0);
    SqliteStatement statement;
    BencodedDict data;
    data.InsertInt("x", 7);
    EXPECT_TRUE(db->AddDeletedFile("t/b", "orig/b", B("h2"), data, 3, statement));
    EXPECT_TRUE(db->AddDeletedFile("t/a", "orig/a", B("h1"), data, 4, statement));
    EXPECT_TRUE(db->AddDeletedFile("t/a", "orig/a", B("h3"), data, 5, statement));
    EXPECT_TRUE(db->RemoveDeletedFile("t/b"));
    std::vector<std::string> rows;
    for (SyncDb::RowCursor cursor = db->ReadDeletedFiles(); cursor; cursor.Next()) {
        std::string path, original;
        ByteVector hash, bytes;
        int32_t revision = 0;
        cursor.row.ReadText(path).ReadBlob(hash).ReadBlob(bytes).ReadText(original).ReadInt(revision);
        rows.push_back(path + "|" + S(hash) + "|" + S(bytes) + "|" + original + "|" + std::to_string(revision));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"t/a|h3|d1:xi7ee|orig/a|5"}));
}

// ---- key/value tables ----

TEST_F(SyncDbTest, PendingChangesAndTheirFlush) {
    auto db = OpenDb(0);
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kPeerId, B("stored"), B("s")));
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kPeerId, B("flushed"), B("f")));
    db->SetValue(SyncDb::kPeerId, B("set-removed"), B("x"));
    db->RemoveValue(SyncDb::kPeerId, B("set-removed"));
    db->RemoveValue(SyncDb::kPeerId, B("stored"));  // never set since: still deleted
    db->SetValue(SyncDb::kPeerId, B("twice"), B("first"));
    db->SetValue(SyncDb::kPeerId, B("twice"), B("second"));
    db->SetValue(SyncDb::kPeerId, B("flushed"), B("f2"));
    db->RemoveValue(SyncDb::kPeerId, B("flushed"));

    // Reads see pending changes first, a pending deletion as empty.
    EXPECT_EQ(db->GetPendingValue(SyncDb::kPeerId, B("stored")), std::make_pair(ByteVector(), false));
    EXPECT_EQ(db->GetValue(SyncDb::kPeerId, B("stored")), ByteVector());
    EXPECT_EQ(db->GetPendingValue(SyncDb::kPeerId, B("none")), std::make_pair(ByteVector(), true));
    EXPECT_EQ(S(db->GetValue(SyncDb::kPeerId, B("twice"))), "second");

    const int before = sqlite3_total_changes(db->GetMainDb().GetHandle());
    ASSERT_TRUE(Flush(*db));
    // Three deletions (one of them a key never stored) and one insert.
    EXPECT_EQ(sqlite3_total_changes(db->GetMainDb().GetHandle()) - before, 3);
    EXPECT_EQ(Main("SELECT key, value FROM peer_id ORDER BY key"), "twice|second;");
    EXPECT_EQ(db->GetPendingValue(SyncDb::kPeerId, B("twice")).second, true);

    // Nothing pending: no statement runs, not even on a closed connection.
    db->GetMainDb().Close();
    EXPECT_TRUE(db->FlushKeyValueTables());
    EXPECT_EQ(db->GetErrorCode(), 0);
}

TEST_F(SyncDbTest, CursorsWalkATable) {
    auto db = OpenDb(0);
    EXPECT_TRUE(db->BeginKeyValues(SyncDb::kPieces) == SyncDb::KeyValueCursor::End());
    for (const char* k : {"b", "a", "c"}) db->SetValue(SyncDb::kPieces, B(k), B(std::string(k) + "v"));
    ASSERT_TRUE(Flush(*db));
    std::set<std::string> seen;
    for (auto it = db->BeginKeyValues(SyncDb::kPieces); !(it == SyncDb::KeyValueCursor::End()); ++it)
        seen.insert(S(it.Key()) + "=" + S(it.Value()));
    EXPECT_EQ(seen, (std::set<std::string>{"a=av", "b=bv", "c=cv"}));
    db->ClearTable(SyncDb::kPieces);
    EXPECT_TRUE(db->BeginKeyValues(SyncDb::kPieces) == SyncDb::KeyValueCursor::End());
}

TEST_F(SyncDbTest, BadTableIdsTouchNothing) {
    auto db = OpenDb(0);
    for (int32_t id : {-1, 8, 1000}) {
        db->SetValue(id, B("k"), B("v"));
        db->RemoveValue(id, B("k"));
        EXPECT_EQ(db->GetPendingValue(id, B("k")), std::make_pair(ByteVector(), true));
        EXPECT_EQ(db->GetValue(id, B("k")), ByteVector());
        EXPECT_FALSE(db->WriteValueNow(id, B("k"), B("v")));
        db->ClearTable(id);
        EXPECT_TRUE(db->BeginKeyValues(id) == SyncDb::KeyValueCursor::End());
    }
    EXPECT_TRUE(Flush(*db));
    EXPECT_EQ(db->GetErrorCode(), 0);
}

// A flush whose statement fails loses nothing: the transaction leaves no
// row, every change is pending again and a later flush writes them all.
TEST_F(SyncDbTest, FailedFlushKeepsEveryChange) {
    auto db = OpenDb(0);
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kMeta, B("gone"), B("old")));
    const std::string before = Main("SELECT key, value FROM meta ORDER BY key");
    int64_t pages = 0;
    {
        SqliteStatement count(db->GetMainDb(), "PRAGMA page_count");
        count.Step().ReadInt64(pages);
    }
    ASSERT_TRUE(db->GetMainDb().Exec(("PRAGMA max_page_count = " + std::to_string(pages)).c_str()));
    db->RemoveValue(SyncDb::kMeta, B("gone"));
    for (int i = 0; i < 200; ++i)
        db->SetValue(i % 2 == 0 ? SyncDb::kMeta : SyncDb::kFsError, B("k" + std::to_string(i)),
                     B(std::string(500, char('a' + i % 26))));
    EXPECT_FALSE(Flush(*db));
    EXPECT_EQ(db->GetErrorCode(), SQLITE_FULL);
    EXPECT_EQ(Main("SELECT key, value FROM meta ORDER BY key"), before);
    EXPECT_EQ(Main("SELECT count(*) FROM fs_error"), "0;");
    EXPECT_EQ(db->GetPendingValue(SyncDb::kMeta, B("gone")), std::make_pair(ByteVector(), false));
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(db->GetPendingValue(i % 2 == 0 ? SyncDb::kMeta : SyncDb::kFsError, B("k" + std::to_string(i)))
                         .second);

    db->Close();
    db->Open(*settings_, 0);
    ASSERT_TRUE(Flush(*db)) << db->GetErrorText();
    EXPECT_EQ(Main("SELECT count(*) FROM meta WHERE CAST(key AS TEXT)='gone'"), "0;");
    EXPECT_EQ(Main("SELECT count(*) FROM meta"), "100;");
    EXPECT_EQ(Main("SELECT count(*) FROM fs_error"), "100;");
}

// A COMMIT that fails after every statement ran leaves no row and loses no
// change.
TEST_F(SyncDbTest, FailedCommitOfAFlushKeepsEveryChange) {
    auto db = OpenDb(0);
    // Every meta row breaks a deferred key, checked only at COMMIT.
    ASSERT_TRUE(db->GetMainDb().Exec(
        "PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER orphan AFTER INSERT ON meta BEGIN INSERT INTO child VALUES(99); END"));
    for (const char* k : {"a", "b"}) db->SetValue(SyncDb::kMeta, B(k), B("v"));
    db->SetValue(SyncDb::kFsAcl, B("acl"), B("x"));
    EXPECT_FALSE(db->FlushKeyValueTables());
    EXPECT_EQ(db->GetErrorCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(sqlite3_get_autocommit(db->GetMainDb().GetHandle()), 1);
    EXPECT_EQ(Main("SELECT count(*) FROM meta"), "0;");
    EXPECT_EQ(Main("SELECT count(*) FROM fs_acl"), "0;");
    for (const auto& [id, key] : {std::pair{SyncDb::kMeta, "a"}, {SyncDb::kMeta, "b"}, {SyncDb::kFsAcl, "acl"}})
        EXPECT_EQ(db->GetPendingValue(id, B(key)).second, false) << key;

    db->Close();
    db->Open(*settings_, 0);
    ASSERT_TRUE(db->GetMainDb().Exec("DROP TRIGGER orphan"));
    ASSERT_TRUE(db->FlushKeyValueTables()) << db->GetErrorText();
    EXPECT_EQ(Main("SELECT count(*) FROM meta"), "2;");
    EXPECT_EQ(Main("SELECT count(*) FROM fs_acl"), "1;");
}

// Writers from many threads never wait for the disk and lose nothing while
// flushes run.
TEST_F(SyncDbTest, SetValueFromThreadsDuringFlushes) {
    auto db = OpenDb(0);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const ByteVector key = B(std::to_string(t) + ":" + std::to_string(i));
                db->SetValue(SyncDb::kFileId, key, B("v1"));
                if (i % 3 == 0) db->RemoveValue(SyncDb::kFileId, key);
                db->SetValue(SyncDb::kFileId, key, B("v" + std::to_string(t)));
                db->GetPendingValue(SyncDb::kFileId, key);
            }
            --running;
        });
    }
    while (running.load() > 0) ASSERT_TRUE(Flush(*db));
    for (auto& w : writers) w.join();
    ASSERT_TRUE(Flush(*db));
    EXPECT_EQ(Main("SELECT count(*) FROM file_id"), std::to_string(kThreads * kPerThread) + ";");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(Main("SELECT count(*) FROM file_id WHERE CAST(value AS TEXT)='v" + std::to_string(t) + "'"),
                  std::to_string(kPerThread) + ";");
}

// ---- ident-tagged values ----

TEST(SyncDbIdentValue, EncodeAndDecode) {
    const std::string magic("\x3F\xBE\x93\x68\x55\xBB\xAE\xFF", 8);
    EXPECT_EQ(S(SyncDb::EncodeIdentValue(B("id"), B("payload"))), magic + std::string("\x02\0\0\0", 4) + "idpayload");
    SyncDb db("unused.db", nullptr);
    struct Case {
        const char* name;
        std::string value;
        std::string payload;
        std::string ident;
        bool logged;
    };
    const Case cases[] = {
        {"tagged", magic + std::string("\x02\0\0\0", 4) + "idP", "P", "id", false},
        {"empty ident", magic + std::string("\0\0\0\0", 4) + "P", "P", "", false},
        {"no magic", "plain old value", "plain old value", "", false},
        {"exactly 12 bytes", magic + std::string("\0\0\0\0", 4), magic + std::string("\0\0\0\0", 4), "", false},
        {"no room for payload", magic + std::string("\x02\0\0\0", 4) + "id", magic + std::string("\x02\0\0\0", 4) + "id",
         "", true},
        {"length past the end", magic + std::string("\xFF\xFF\xFF\xFF", 4) + "xyz",
         magic + std::string("\xFF\xFF\xFF\xFF", 4) + "xyz", "", true},
    };
    for (const Case& c : cases) {
        DbLogCapture::Get().Take();
        const auto [payload, ident] = db.DecodeIdentValue(B(c.value));
        EXPECT_EQ(S(payload), c.payload) << c.name;
        EXPECT_EQ(S(ident), c.ident) << c.name;
        const auto lines = DbLogCapture::Get().Take();
        EXPECT_EQ(!lines.empty(), c.logged) << c.name;
        if (c.logged) {
            EXPECT_NE(lines[0].find("unable to decode metadata, encoded size " + std::to_string(c.value.size())),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST_F(SyncDbTest, PartialMetaOnlyForItsIdent) {
    auto db = OpenDb(0);
    db->SetPartialMeta(B("p1"), B("sig1"), B("data1"));
    EXPECT_EQ(db->GetPendingPartialMeta(B("p1"), B("sig1")), std::make_pair(B("data1"), false));
    // Another ident: empty, and still pending, so the caller does not read the database.
    EXPECT_EQ(db->GetPendingPartialMeta(B("p1"), B("sig2")), std::make_pair(ByteVector(), false));
    EXPECT_EQ(db->GetPendingPartialMeta(B("p2"), B("sig1")), std::make_pair(ByteVector(), true));
    ASSERT_TRUE(Flush(*db));
    EXPECT_EQ(S(db->GetPartialMeta(B("p1"), B("sig1"))), "data1");
    EXPECT_EQ(db->GetPartialMeta(B("p1"), B("sig2")), ByteVector());

    ASSERT_TRUE(db->WritePartialMetaNow(B("p1"), B("sig2"), B("data2")));
    EXPECT_EQ(S(db->GetPartialMeta(B("p1"), B("sig2"))), "data2");
    // An old value carries no ident: it belongs to no particular version.
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kPartialMeta, B("old"), B("old payload")));
    EXPECT_EQ(db->GetPartialMeta(B("old"), B("sig1")), ByteVector());
    EXPECT_EQ(S(db->GetPartialMeta(B("old"), ByteVector())), "old payload");
}

// Value reads reuse their prepared query: each read sees what was written
// since, leaves no query running on the connection (a running one would keep
// its read open), and a reopened database reads again.
TEST_F(SyncDbTest, RepeatedValueReadsSeeLaterWritesAndLeaveNoQueryRunning) {
    auto db = OpenDb(0);
    const auto busyQueries = [&db] {
        int busy = 0;
        sqlite3* handle = db->GetMainDb().GetHandle();
        for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s))
            busy += sqlite3_stmt_busy(s);
        return busy;
    };
    for (const char* value : {"v1", "v2", "v3"}) {
        ASSERT_TRUE(db->WriteValueNow(SyncDb::kMeta, B("k"), B(value)));
        EXPECT_EQ(S(db->GetValue(SyncDb::kMeta, B("k"))), value);
        EXPECT_EQ(db->GetValue(SyncDb::kMeta, B("missing")), ByteVector());
        EXPECT_EQ(busyQueries(), 0);
    }
    ASSERT_TRUE(db->WritePartialMetaNow(B("p"), B("sig"), B("data")));
    EXPECT_EQ(S(db->GetPartialMeta(B("p"), B("sig"))), "data");
    EXPECT_EQ(db->GetPartialMeta(B("p"), B("other")), ByteVector());
    EXPECT_EQ(busyQueries(), 0);
    // Another connection writes while this one keeps its queries.
    SqliteDb other(dir_ / "abc.5.db");
    other.Open();
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE; UPDATE meta SET value=x'7734' WHERE key=x'6B'; COMMIT;"))
        << other.GetErrorText();
    other.Close();
    EXPECT_EQ(S(db->GetValue(SyncDb::kMeta, B("k"))), "w4");

    db->Close();
    db->Open(*settings_, 0);
    ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
    EXPECT_EQ(S(db->GetValue(SyncDb::kMeta, B("k"))), "w4");
    EXPECT_EQ(S(db->GetPartialMeta(B("p"), B("sig"))), "data");
}

// A torrent's metadata is read from the disk thread and the core thread at
// once: the shared prepared read serves both without either failing (a
// failed read stops the folder with a database error).
TEST_F(SyncDbTest, ValueReadsFromThreadsAtOnce) {
    auto db = OpenDb(0);
    ASSERT_TRUE(db->WritePartialMetaNow(B("p"), B("sig"), B("data")));
    ASSERT_TRUE(db->WriteValueNow(SyncDb::kMeta, B("k"), B("v")));
    constexpr int kThreads = 4;
    constexpr int kReads = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                if (t % 2 == 0 ? S(db->GetPartialMeta(B("p"), B("sig"))) != "data"
                               : S(db->GetValue(SyncDb::kMeta, B("k"))) != "v")
                    ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
}

// ---- the deletion job ----

TEST(DeleteDBJobTest, DeletesTheFileAndItsLogs) {
    TempDir dir("delete_db_");
    for (const char* f : {"a.db", "a.db-wal", "a.db-shm", "a.db.keep", "b.db"}) ASSERT_TRUE(WriteFile(dir / f, "x"));
    DeleteDBJob job(dir / "a.db");
    EXPECT_TRUE(job.Perform());
    EXPECT_TRUE(job.IsDone());
    EXPECT_EQ(ListDir(dir.path()), (std::set<std::string>{"a.db.keep", "b.db"}));
    // Nothing there: still finished.
    DeleteDBJob missing(dir / "none.db");
    EXPECT_TRUE(missing.Perform());
}

}  // namespace sync_db_test

namespace sync_db_test {

// The check of a database as its folder starts: a complete one passes in
// every open mode; a files database left empty by a start killed while
// making it fails in the read-only modes, which cannot make its table, and
// is completed in place by mode 0.
TEST_F(SyncDbTest, CheckIntegrityFindsAFilesDatabaseThatWasNeverCompleted) {
    {
        auto db = OpenDb(0);
        ASSERT_EQ(db->GetErrorCode(), 0) << db->GetErrorText();
        SqliteStatement statement;
        ASSERT_TRUE(db->WriteFileRow("a.txt", B(std::string(100, 'a')), statement));
    }
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        auto db = OpenDb(mode);
        EXPECT_TRUE(db->CheckIntegrity()) << db->GetErrorText();
        EXPECT_EQ(db->GetErrorCode(), 0);
    }
    const std::string filesPath = SyncDb::MakeFilesDbPath(dir_ / "abc.5.db");
    for (int32_t mode : {1, 2, 0}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(WriteFile(filesPath, "", 0600));
        auto db = OpenDb(mode);
        const bool completed = mode == 0;
        EXPECT_EQ(db->CheckIntegrity(), completed) << db->GetErrorText();
        EXPECT_EQ(db->GetMainDb().GetErrorCode(), 0) << db->GetMainDb().GetErrorText();
        if (completed) {
            EXPECT_TRUE(db->FilesTableExists());
            continue;
        }
        EXPECT_EQ(db->GetFilesDb().GetErrorCode(), SQLITE_CORRUPT);
        EXPECT_NE(db->GetErrorText().find("never completed"), std::string::npos) << db->GetErrorText();
        // Nothing runs while the damage is held.
        EXPECT_FALSE(db->CheckIntegrity());
    }
}

}  // namespace sync_db_test
