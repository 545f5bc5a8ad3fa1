/*
 * Runs the steps that bring old tables to their current layout against a SQLite database and
 * checks rows, schema and transaction state afterwards. The tests build the old tables by hand,
 * call one step of Upgrade on conn_, and read the outcome back through Rows and Schema. Where a
 * step is meant to fail, the schema is taken before the call and compared after it, because a step
 * has to be all or nothing, both on its own and inside a transaction the caller has opened.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/storage/SqliteDb.h"
#include "fs/storage/UpgradeTables.h"
#include "support/RawDbTest.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace upgrade_tables_test {

using testsupport::TempDir;

// The length is passed along, so bytes after a zero in the serialized form are not cut off.
std::string Dump(const BencEntity& e) {
    const ByteVector bytes = e.SerializeToByteVector();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class UpgradeTablesTest : public testsupport::RawDbTest {
protected:
    UpgradeTablesTest() : RawDbTest("upgrade_tables_") {}
};

TEST_F(UpgradeTablesTest, MetaTablesRenameColumns) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB); CREATE TABLE partial_meta(path BLOB, data BLOB);"
         "INSERT INTO meta VALUES('k','v')");
    EXPECT_TRUE(Upgrade::UpgradeMetaTables(*conn_));
    // Rows joins the columns with '|' and ends each row with ';', so "k|v;" is one row and an
    // empty string means none.
    EXPECT_EQ(Rows("SELECT key, value FROM meta"), "k|v;");
    EXPECT_EQ(Rows("SELECT key, value FROM partial_meta"), "");
}

TEST_F(UpgradeTablesTest, MetaTablesFailureChangesNothing) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE meta(hash BLOB PRIMARY KEY, data BLOB)");  // partial_meta missing
    const std::string before = Schema();
    // meta on its own has the columns to rename, so a step that stopped halfway would show up as a
    // changed schema.
    EXPECT_FALSE(Upgrade::UpgradeMetaTables(*conn_));
    EXPECT_EQ(Schema(), before);
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);  // no transaction left open
}

// Builds the data column of one old row. An empty lpath leaves the key out altogether, which gives
// a valid dictionary without a path rather than one with an empty path.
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
    // The quote and the semicolon have to come back unchanged as part of the path, which fails if
    // the path is ever pasted into the SQL text.
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h4", DeletedData("it's; DROP TABLE x")});
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles(*conn_));
    // Two of the four rows arrive, and the skipped ones do not make the step fail. Columns the old
    // table had no value for read as an empty original_path and revision -1.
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
    // Both source rows are still there, so the step can be run again once the cause is gone.
    EXPECT_EQ(Rows("SELECT hash FROM deleted_files ORDER BY hash"), "h1;h2;");
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);
}

TEST_F(UpgradeTablesTest, StepInsideCallersTransactionUndoesOnlyItself) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files(hash BLOB PRIMARY KEY, data BLOB)");
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h1", DeletedData("same")});
    InsertBlob("INSERT INTO deleted_files VALUES(?,?)", {"h2", DeletedData("same")});
    // The table and its row are made inside the open transaction before the step runs. Undoing the
    // whole transaction instead of the step's own part would take them away too.
    Exec("BEGIN; CREATE TABLE mine(x); INSERT INTO mine VALUES(1)");
    EXPECT_FALSE(Upgrade::UpgradeDeletedFiles(*conn_));
    EXPECT_EQ(sqlite3_get_autocommit(db_), 0);  // the caller's transaction is still open
    EXPECT_EQ(Rows("SELECT x FROM mine"), "1;");
    // The failure stays held until the caller has seen it.
    EXPECT_EQ(conn_->GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    conn_->ClearError();
    // A blob never equals a text value in SQLite. The cast lets the comparison match a hash that
    // is stored as a blob.
    Exec("DELETE FROM deleted_files WHERE CAST(hash AS TEXT)='h2'");
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles(*conn_));
    Exec("COMMIT");
    // With h2 gone the path occurs once, so the second run succeeds in the same transaction, and
    // its result is committed together with the caller's table.
    EXPECT_EQ(Rows("SELECT path, hash FROM deleted_files2"), "same|h1;");
    EXPECT_EQ(Rows("SELECT x FROM mine"), "1;");
}

TEST_F(UpgradeTablesTest, DeletedFiles2GainsColumns) {
    Open(dir_ / "f.db");
    Exec("CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB NOT NULL) "
         "WITHOUT ROWID; INSERT INTO deleted_files2 VALUES('p','h','d')");
    EXPECT_TRUE(Upgrade::UpgradeDeletedFiles2(*conn_));
    EXPECT_EQ(Rows("SELECT path, hash, data, original_path, revision FROM deleted_files2"), "p|h|d||-1;");
    // No table or index with a name starting in tmp may be left behind by the step.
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
