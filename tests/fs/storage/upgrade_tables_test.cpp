#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/storage/SqliteDb.h"
#include "fs/storage/UpgradeTables.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace upgrade_tables_test {

using testsupport::TempDir;

std::string Dump(const BencEntity& e) {
    const ByteVector bytes = e.SerializeToByteVector();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class UpgradeTablesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override { Close(); }

    // The upgrade steps take the connection; the checks read it raw.
    sqlite3* Open(const std::string& path) {
        Close();
        conn_ = std::make_unique<SqliteDb>(path);
        EXPECT_TRUE(conn_->Open()) << conn_->GetErrorText();
        db_ = conn_->GetHandle();
        return db_;
    }
    void Close() {
        conn_.reset();
        db_ = nullptr;
    }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    }
    // Every row of a query, columns joined by '|', rows by ';'.
    std::string Rows(const std::string& sql, sqlite3* db = nullptr) {
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db ? db : db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "<error>";
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += '|';
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
                out.append(text ? text : "", size_t(sqlite3_column_bytes(stmt, i)));
            }
            out += ';';
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string Schema() { return Rows("SELECT name, sql FROM sqlite_master ORDER BY name"); }
    void InsertBlob(const char* sql, const std::vector<std::string>& values) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_blob(stmt, int(i + 1), values[i].data(), int(values[i].size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    TempDir dir_{"upgrade_tables_"};
    std::unique_ptr<SqliteDb> conn_;
    sqlite3* db_ = nullptr;
};

TEST_F(UpgradeTablesTest, MetaTablesRenameColumns) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB); CREATE TABLE partial_meta(path BLOB, data BLOB);"
         "INSERT INTO meta VALUES('k','v')");
    EXPECT_TRUE(Upgrade::UpgradeMetaTables(*conn_));
    EXPECT_EQ(Rows("SELECT key, value FROM meta"), "k|v;");
    EXPECT_EQ(Rows("SELECT key, value FROM partial_meta"), "");
}

TEST_F(UpgradeTablesTest, MetaTablesFailureChangesNothing) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB)");  // partial_meta missing
    const std::string before = Schema();
    EXPECT_FALSE(Upgrade::UpgradeMetaTables(*conn_));
    EXPECT_EQ(Schema(), before);
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);  // no transaction left open
}

std::string DeletedData(const std::string& lpath) {
    BencodedDict d;
    if (!lpath.empty()) d.InsertString("lpath", lpath.data(), int64_t(lpath.size()));
    d.InsertInt("x", 1);
    return Dump(d);
}

TEST_F(UpgradeTablesTest, DeletedFilesCopiedThenDropped) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files(hash BLOB PRIMARY KEY, data BLOB)");
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h1", DeletedData("a/b")});
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h2", DeletedData("")});  // no lpath: skipped
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h3", "not bencoded"});   // skipped
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h4", DeletedData("it's; DROP TABLE x")});
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles(*conn_));
    EXPECT_EQ(Rows("SELECT path, hash, original_path, revision FROM deleted_files2 ORDER BY hash"),
              "a/b|h1||-1;it's; DROP TABLE x|h4||-1;");
    // Paths are text, as the archive's own rows, so a removal by path finds them.
    EXPECT_EQ(Rows("SELECT DISTINCT typeof(path) FROM deleted_files2"), "text;");
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE name='deleted_files'"), "");
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE name='original_path_idx'"), "original_path_idx;");
}

TEST_F(UpgradeTablesTest, DeletedFilesFailingInsertLeavesDatabase) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files(hash BLOB PRIMARY KEY, data BLOB)");
    // Two rows for the same path: the second insert breaks the primary key.
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h1", DeletedData("same")});
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h2", DeletedData("same")});
    const std::string before = Schema();
    EXPECT_FALSE(Upgrade::UpgradeDeletedFiles(*conn_));
    EXPECT_EQ(Schema(), before);
    EXPECT_EQ(Rows("SELECT hash FROM deleted_files ORDER BY hash"), "h1;h2;");
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);
}

TEST_F(UpgradeTablesTest, StepInsideCallersTransactionUndoesOnlyItself) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files(hash BLOB PRIMARY KEY, data BLOB)");
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h1", DeletedData("same")});
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h2", DeletedData("same")});
    Exec("BEGIN; CREATE TABLE mine(x); INSERT INTO mine VALUES(1)");
    EXPECT_FALSE(Upgrade::UpgradeDeletedFiles(*conn_));
    EXPECT_EQ(sqlite3_get_autocommit(db_), 0);  // the caller's transaction is still open
    EXPECT_EQ(Rows("SELECT x FROM mine"), "1;");
    // The failure stays held until the caller has seen it.
    EXPECT_EQ(conn_->GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    conn_->ClearError();
    Exec("DELETE FROM deleted_files WHERE CAST(hash AS TEXT)='h2'");
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles(*conn_));
    Exec("COMMIT");
    EXPECT_EQ(Rows("SELECT path, hash FROM deleted_files2"), "same|h1;");
    EXPECT_EQ(Rows("SELECT x FROM mine"), "1;");
}

TEST_F(UpgradeTablesTest, DeletedFiles2GainsColumns) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB NOT NULL) "
         "WITHOUT ROWID; INSERT INTO deleted_files2 VALUES('p','h','d')");
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles2(*conn_));
    EXPECT_EQ(Rows("SELECT path, hash, data, original_path, revision FROM deleted_files2"), "p|h|d||-1;");
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE name LIKE 'tmp%'"), "");
    // Already current: nothing to do.
    const std::string schema = Schema();
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles2(*conn_));
    EXPECT_EQ(Schema(), schema);
}

TEST_F(UpgradeTablesTest, DeletedFiles2FailureChangesNothing) {
    Open(dir_ / "f.db");
    // A row with a NULL hash cannot go into the new NOT NULL table.
    Exec("CREATE TABLE deleted_files2(path BLOB PRIMARY KEY, hash BLOB, data BLOB);"
         "INSERT INTO deleted_files2 VALUES('p', NULL, 'd')");
    const std::string before = Schema();
    EXPECT_FALSE(Upgrade::UpgradeDeletedFiles2(*conn_));
    EXPECT_EQ(Schema(), before);
    EXPECT_EQ(Rows("SELECT path, data FROM deleted_files2"), "p|d;");
}

}  // namespace upgrade_tables_test
