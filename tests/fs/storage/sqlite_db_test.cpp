#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/LineCapture.h"
#include "fs/storage/SqliteDb.h"
#include "support/FailingReads.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"

namespace sqlite_db_test {

using testsupport::TempDir;

// Binding a temporary would leave SQLite reading freed memory.
template <class T>
concept CanBindText = requires(SqliteStatement& s, T&& value) {
    s.BindText(std::forward<T>(value));
};
template <class T>
concept CanBindBlob = requires(SqliteStatement& s, T&& value) {
    s.BindBlob(std::forward<T>(value));
};
static_assert(CanBindText<std::string&> && CanBindText<const std::string&> && CanBindText<const char*>);
static_assert(!CanBindText<std::string> && !CanBindText<std::string&&>);
static_assert(CanBindBlob<ByteVector&> && !CanBindBlob<ByteVector>);

// Keeps every database log line this process prints.
struct LogCapture {
    static LineCapture& Get() { return LineCapture::ForTest(LOG_DB); }
};

class SqliteDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        LogCapture::Get().Take();
        path_ = dir_ / "test.db";
        ASSERT_TRUE(db_.Open()) << db_.GetErrorText();
    }

    // Every row of a query through a connection of its own, columns joined
    // by '|', rows by ';'.
    std::string Rows(const std::string& sql) {
        sqlite3* raw = nullptr;
        std::string out;
        if (sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(raw);
            return "<open failed>";
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) out = "<error>";
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += '|';
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                out += text != nullptr ? text : "NULL";
            }
            out += ';';
        }
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return out;
    }

    TempDir dir_{"sqlite_db_"};
    std::string path_;
    SqliteDb db_{(dir_ / "test.db")};
};

TEST_F(SqliteDbTest, TableExistsBindsTheName) {
    ASSERT_TRUE(db_.Exec("CREATE TABLE t(x); CREATE TABLE \"it's\"(x)"));
    struct Case {
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"t", true},        {"it's", true},
        {"missing", false}, {"x' OR '1'='1", false},  // pasted into the SQL this would find every table
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db_.TableExists(c.name), c.exists) << c.name;
        EXPECT_EQ(db_.GetErrorCode(), 0) << c.name;
    }
}

TEST_F(SqliteDbTest, HeldErrorStopsExecAndTransactions) {
    EXPECT_EQ(db_.GetErrorText(), "");
    EXPECT_FALSE(db_.Exec("CREATE TABLE broken("));
    const int code = db_.GetErrorCode();
    EXPECT_EQ(code, SQLITE_ERROR);
    // Neither runs while the error is held.
    EXPECT_FALSE(db_.Exec("CREATE TABLE t(x)"));
    {
        SqliteTransaction t(&db_);
        EXPECT_FALSE(t.Began());
        EXPECT_FALSE(db_.InTransaction());
    }
    EXPECT_EQ(sqlite3_get_autocommit(db_.GetHandle()), 1);
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master"), "");
    // Closing keeps the code; opening again clears it.
    EXPECT_TRUE(db_.Close());
    EXPECT_FALSE(db_.Close());
    EXPECT_EQ(db_.GetErrorCode(), code);
    ASSERT_TRUE(db_.Open());
    EXPECT_FALSE(db_.HasError());
    EXPECT_TRUE(db_.Exec("CREATE TABLE t(x)"));
    SqliteTransaction none(nullptr);
    EXPECT_FALSE(none.Began());
}

TEST_F(SqliteDbTest, FirstErrorOfABatchStaysUntilCleared) {
    ASSERT_TRUE(db_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    SqliteStatement insert(db_, "INSERT INTO t(k, v) VALUES(?, ?)");
    const std::string a = "a";
    insert.BindInt(1).BindText(a).Execute();
    EXPECT_FALSE(db_.HasError());
    insert.BindInt(1).BindText(a).Execute();  // duplicate key
    EXPECT_EQ(db_.GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(insert.GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    // The statement recovers with the next row; the connection does not
    // forget, neither for a clean statement nor for a later failure.
    insert.BindInt(2).BindText(a).Execute();
    EXPECT_EQ(insert.GetErrorCode(), 0);
    SqliteStatement(db_, "SELECT 1").Step();
    insert.BindInt(3).BindText(nullptr, 0).Execute();
    insert.BindInt(3).BindInt(7);
    insert.BindInt(1).BindText(a).Execute();
    EXPECT_EQ(db_.GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(Rows("SELECT k, v FROM t ORDER BY k"), "1|a;2|a;3|;");
    db_.ClearError();
    EXPECT_TRUE(db_.Exec("DELETE FROM t WHERE k = 3"));
}

TEST_F(SqliteDbTest, BindsAndReads) {
    ASSERT_TRUE(db_.Exec("CREATE TABLE t(a TEXT NOT NULL, b BLOB NOT NULL, c INTEGER, d INTEGER)"));
    const std::string text("with\0nul", 8);
    const ByteVector blob(std::string("\x00\xff\x01", 3));
    const ByteVector empty;
    {
        SqliteStatement insert(db_, "INSERT INTO t VALUES(?, ?, ?, ?)");
        insert.BindText(text).BindBlob(blob).BindInt64(int64_t(1) << 40).BindInt(-5).Execute();
        // Empty values are values, not NULL.
        insert.BindText("").BindBlob(empty).BindInt64(0).BindInt(0).Execute();
        // A bind past the last parameter fails.
        insert.BindText("x").BindBlob(blob).BindInt64(1).BindInt(2).BindInt(3);
        EXPECT_EQ(insert.GetErrorCode(), SQLITE_RANGE);
    }
    db_.ClearError();
    {
        // A value over the length limit fails to bind; the next successful
        // bind clears the statement's code again.
        sqlite3_limit(db_.GetHandle(), SQLITE_LIMIT_LENGTH, 4);
        SqliteStatement pair(db_, "SELECT ?, ?");
        pair.BindText("too long");
        EXPECT_EQ(pair.GetErrorCode(), SQLITE_TOOBIG);
        pair.BindInt(1);
        EXPECT_EQ(pair.GetErrorCode(), 0);
        sqlite3_limit(db_.GetHandle(), SQLITE_LIMIT_LENGTH, 1000000000);
    }
    ASSERT_FALSE(db_.HasError()) << db_.GetErrorText();
    SqliteStatement select(db_, "SELECT a, b, c, d FROM t ORDER BY c DESC");
    std::string a;
    ByteVector b;
    int64_t c = 0;
    int32_t d = 0;
    select.Step().ReadText(a).ReadBlob(b).ReadInt64(c).ReadInt(d);
    EXPECT_EQ(a, text);
    EXPECT_EQ(b, blob);
    EXPECT_EQ(c, int64_t(1) << 40);
    EXPECT_EQ(d, -5);
    select.Step().ReadText(a).ReadBlob(b).ReadInt64(c).ReadInt(d);
    EXPECT_EQ(a, "");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c, 0);
    // No row: the targets stay as they were.
    a = "kept";
    c = 9;
    EXPECT_FALSE(select.Step().ReadText(a).ReadInt64(c));
    EXPECT_EQ(a, "kept");
    EXPECT_EQ(c, 9);
    EXPECT_EQ(Rows("SELECT typeof(a), typeof(b) FROM t ORDER BY c"), "text|blob;text|blob;");
}

// One pair of targets reused row after row, as a scan reads: every value
// comes out whole whether the target held a longer or a shorter one. Text
// bytes come from a blob as stored and from a text value as text, also in a
// UTF-16 database.
TEST_F(SqliteDbTest, ReadsOverwriteReusedTargetsExactly) {
    struct Row {
        std::string sql;  // the two values of the row
        std::string text;
        std::string blob;
    };
    const Row rows[] = {
        {"X'2F612F62', X'0102030405060708'", "/a/b", "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {"X'78', X'09'", "x", "\x09"},
        {"'dir/\xc3\xa9t\xc3\xa9', X''", "dir/\xc3\xa9t\xc3\xa9", ""},
        {"X'6100', X'00'", std::string("a\0", 2), std::string(1, '\0')},
        {"X'" + std::string(600, '4') + "', X'" + std::string(600, '4') + "'", std::string(300, 'D'), std::string(300, 'D')},
        {"NULL, NULL", "", ""},
        {"X'7A7A', X'7A7A7A'", "zz", "zzz"},
    };
    auto check = [&rows](SqliteDb& db) {
        ASSERT_TRUE(db.Exec("CREATE TABLE r(n INTEGER, p, d)"));
        int n = 0;
        for (const Row& row : rows)
            ASSERT_TRUE(db.Exec(("INSERT INTO r VALUES(" + std::to_string(n++) + ", " + row.sql + ")").c_str()));
        SqliteStatement select(db, "SELECT p, d FROM r ORDER BY n");
        std::string text = "left over from before";
        ByteVector blob(std::string(50, '?'));
        for (const Row& row : rows) {
            SCOPED_TRACE(row.sql);
            ASSERT_TRUE(select.Step().ReadTextBytes(text).ReadBlob(blob));
            EXPECT_EQ(text, row.text);
            EXPECT_EQ(std::string(blob.begin(), blob.end()), row.blob);
        }
    };
    check(db_);
    SqliteDb wide((dir_ / "wide.db"));
    ASSERT_TRUE(wide.Open());
    ASSERT_TRUE(wide.Exec("PRAGMA encoding = 'UTF-16le'"));
    check(wide);
}

TEST_F(SqliteDbTest, FailedPrepareReachesTheConnectionWhenUsed) {
    SqliteStatement bad(db_, "SELECT nothing FROM missing");
    EXPECT_FALSE(bad.IsPrepared());
    EXPECT_EQ(bad.GetErrorCode(), SQLITE_ERROR);
    EXPECT_FALSE(db_.HasError());  // not used yet
    bad.BindInt(1);
    EXPECT_EQ(bad.GetErrorCode(), SQLITE_MISUSE);
    // A query that cannot run must not pass for one without rows.
    EXPECT_FALSE(bad.Step());
    EXPECT_EQ(db_.GetErrorCode(), SQLITE_MISUSE);
    // An empty statement filled by move assignment works like any other.
    db_.ClearError();
    SqliteStatement later;
    later = SqliteStatement(db_, "SELECT 42");
    int32_t value = 0;
    later.Step().ReadInt(value);
    EXPECT_EQ(value, 42);
    SqliteStatement moved(std::move(later));
    EXPECT_FALSE(later.IsPrepared());
    EXPECT_TRUE(moved.IsPrepared());
}

// A batch that fails part-way leaves nothing behind, and the failure is
// reported with the database's path, SQLite's code and the errno.
TEST_F(SqliteDbTest, FailedBatchRollsBackAndReports) {
    struct Case {
        const char* name;
        const char* setup;
        // Runs the batch inside a transaction.
        std::function<void(SqliteDb&)> batch;
        int code;
        const char* logged;  // the log line's start after the path
        const char* rowCount;
    };
    const std::string big(3000, 'x');
    const Case cases[] = {
        {"statement fails: database full", "CREATE TABLE t(v BLOB NOT NULL)",
         [&big](SqliteDb& db) {
             // Room for few rows: the insert that needs a new page fails.
             ASSERT_TRUE(db.Exec("PRAGMA max_page_count = 3"));
             SqliteStatement insert(db, "INSERT INTO t(v) VALUES(?)");
             for (int i = 0; i < 10 && !db.HasError(); ++i) insert.BindBlob(big.data(), big.size()).Execute();
             EXPECT_FALSE(db.Exec("SELECT 1"));  // nothing more runs in the batch
         },
         SQLITE_FULL,
         "sqlite3_step failed for 'INSERT INTO t(v) VALUES(?)' - DB error: 13 (database or disk is full), OS error: 0 "
         "(",
         "SELECT count(*) FROM t"},
        {"commit fails: deferred foreign key",
         "PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
         "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
         [](SqliteDb& db) {
             ASSERT_TRUE(db.Exec("INSERT INTO p VALUES(1); INSERT INTO c VALUES(1); INSERT INTO c VALUES(2)"));
         },
         SQLITE_CONSTRAINT_FOREIGNKEY,
         "sqlite3_exec failed for 'COMMIT' - DB error: 787 (FOREIGN KEY constraint failed), OS error: 0 (",
         "SELECT (SELECT count(*) FROM p) + (SELECT count(*) FROM c)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sqlite_batch_");
        SqliteDb db(dir / "batch.db");
        path_ = dir / "batch.db";
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec(c.setup)) << db.GetErrorText();
        LogCapture::Get().Take();
        {
            SqliteTransaction t(&db);
            ASSERT_TRUE(t.Began());
            EXPECT_TRUE(db.InTransaction());
            c.batch(db);
        }
        EXPECT_FALSE(db.InTransaction());
        EXPECT_EQ(sqlite3_get_autocommit(db.GetHandle()), 1);
        EXPECT_EQ(db.GetErrorCode(), c.code);
        EXPECT_EQ(db.GetErrorText().rfind("DB error: " + std::to_string(c.code) + " (", 0), 0u) << db.GetErrorText();
        EXPECT_NE(db.GetErrorText().find("OS error: 0 ("), std::string::npos) << db.GetErrorText();
        const std::vector<std::string> lines = LogCapture::Get().Take();
        const std::string expected = "SQLITE[" + path_ + "]: " + c.logged;
        bool found = false;
        for (const std::string& line : lines) found = found || line.rfind(expected, 0) == 0;
        EXPECT_TRUE(found) << expected << "\nlogged:\n" << testing::PrintToString(lines);
        EXPECT_EQ(Rows(c.rowCount), "0;");
        // The connection goes on once the caller has seen the error.
        db.ClearError();
        EXPECT_TRUE(db.Exec("SELECT 1"));
    }
}

TEST_F(SqliteDbTest, OpenFailureNamesTheSystemError) {
    SqliteDb missing(dir_ / "no-such-folder/x.db");
    EXPECT_FALSE(missing.Open());
    EXPECT_EQ(missing.GetErrorCode(), SQLITE_CANTOPEN);
    const std::string text = missing.GetErrorText();
    EXPECT_NE(text.find("OS error: " + std::to_string(ENOENT) + " (" + std::strerror(ENOENT) + ")"), std::string::npos)
        << text;
    bool logged = false;
    for (const std::string& line : LogCapture::Get().Take())
        logged = logged || line == "SQLITE[" + missing.GetName() + "]: sqlite3_open failed - " + text;
    EXPECT_TRUE(logged);
    // Opening read-only through a file system that does not exist.
    SqliteDb other(path_);
    EXPECT_FALSE(other.OpenV2(SQLITE_OPEN_READONLY, "no-such-vfs"));
    EXPECT_TRUE(other.HasError());
}

TEST_F(SqliteDbTest, NestedTransactionUndoesOnlyItselfOnceCleared) {
    ASSERT_TRUE(db_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY)"));
    {
        SqliteTransaction outer(&db_);
        ASSERT_TRUE(outer.Began());
        ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(1)"));
        {
            SqliteTransaction inner(&db_);
            ASSERT_TRUE(inner.Began());
            ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(2)"));
        }
        {
            SqliteTransaction inner(&db_);
            ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(3)"));
            EXPECT_FALSE(db_.Exec("INSERT INTO t VALUES(1)"));
        }
        EXPECT_EQ(db_.GetErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_EQ(sqlite3_get_autocommit(db_.GetHandle()), 0);
        db_.ClearError();
    }
    EXPECT_EQ(Rows("SELECT k FROM t ORDER BY k"), "1;2;");
    // Not cleared: the outer transaction goes as well.
    {
        SqliteTransaction outer(&db_);
        ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(4)"));
        SqliteTransaction inner(&db_);
        EXPECT_FALSE(db_.Exec("INSERT INTO t VALUES(2)"));
    }
    EXPECT_EQ(Rows("SELECT k FROM t ORDER BY k"), "1;2;");
}

// What the layer wrote, the stock shell reads.
TEST_F(SqliteDbTest, StockShellReadsWhatTheLayerWrote) {
    ASSERT_TRUE(db_.Exec("PRAGMA journal_mode = WAL; CREATE TABLE files(path BLOB PRIMARY KEY, data BLOB)"));
    {
        SqliteTransaction t(&db_);
        SqliteStatement insert(db_, "INSERT INTO files VALUES(?, ?)");
        for (int i = 0; i < 100; ++i) {
            const std::string path = "dir/file" + std::to_string(i);
            const std::string data(size_t(i) * 10, char('a' + i % 26));
            insert.BindText(path).BindBlob(data.data(), data.size()).Execute();
        }
    }
    ASSERT_FALSE(db_.HasError()) << db_.GetErrorText();
    db_.Close();
    ProcessRequest request;
    request.arguments = {"/usr/bin/sqlite3", "-readonly", path_,
                         "PRAGMA integrity_check; SELECT count(*), sum(length(data)) FROM files; "
                         "SELECT data FROM files WHERE path = 'dir/file3'"};
    request.timeoutSeconds = 30;
    const ProcessResult result = PlatformApi::RunProcess(request);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.output, "ok\n100|49500\n" + std::string(30, 'd') + "\n");
}

TEST(SqliteTempDirectoryTest, KeepsACopyOfThePath) {
    TempDir dir("sqlite_temp_");
    std::string path = dir.path();
    SqliteSetTempDirectory(path.c_str());
    path[0] = 'X';
    ASSERT_NE(sqlite3_temp_directory, nullptr);
    EXPECT_EQ(std::string(sqlite3_temp_directory), dir.path());
    // A sort too big for memory spills into that folder and works.
    SqliteDb db(dir / "sort.db");
    ASSERT_TRUE(db.Open());
    EXPECT_TRUE(
        db.Exec("PRAGMA temp_store = FILE; PRAGMA cache_size = 2;"
                "CREATE TEMP TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 20000) SELECT i, randomblob(100) AS b FROM n"))
        << db.GetErrorText();
    db.Close();
    SqliteSetTempDirectory("");
}

}  // namespace sqlite_db_test

// The check at open: a sound file passes; damage in a page that a query of
// another table never reads is found, and the message stays on one line;
// a file that is no database at all fails the same way as any query; a
// held error runs nothing.
TEST(SqliteQuickCheckTest, FindsDamageInPagesNoQueryRead) {
    testsupport::TempDir dir("sqlite_check_");
    const std::string path = dir / "check.db";
    size_t pageSize = 0;
    int64_t damagedRoot = 0;
    {
        SqliteDb db(path);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("CREATE TABLE kept(v); CREATE TABLE hit(v);"
                            "INSERT INTO kept VALUES('kept'); INSERT INTO hit VALUES('hit');"));
        EXPECT_TRUE(db.QuickCheck());
        EXPECT_EQ(db.GetErrorCode(), 0);
        SqliteStatement query(db, "SELECT rootpage FROM sqlite_master WHERE name='hit'");
        query.Step().ReadInt64(damagedRoot);
        SqliteStatement size(db, "PRAGMA page_size");
        int64_t page = 0;
        size.Step().ReadInt64(page);
        pageSize = size_t(page);
    }
    const std::string sound = testsupport::ReadFile(path);
    ASSERT_GT(damagedRoot, 1);
    ASSERT_GE(sound.size(), size_t(damagedRoot) * pageSize);

    struct Case {
        const char* name;
        size_t from;
        size_t length;
        int code;
    };
    const Case cases[] = {
        {"one page of a table", (size_t(damagedRoot) - 1) * pageSize, pageSize, SQLITE_CORRUPT},
        {"all of it", 0, sound.size(), SQLITE_NOTADB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = sound;
        std::mt19937 random(5);
        for (size_t i = c.from; i < c.from + c.length; ++i) bytes[i] = static_cast<char>(random() & 0xff);
        ASSERT_TRUE(testsupport::WriteFile(path, bytes, 0600));
        SqliteDb db(path);
        ASSERT_TRUE(db.Open());
        if (c.code == SQLITE_CORRUPT) {
            // The other table still reads: only the check sees the damage.
            SqliteStatement other(db, "SELECT v FROM kept");
            std::string value;
            other.Step().ReadText(value);
            EXPECT_EQ(value, "kept");
            EXPECT_EQ(db.GetErrorCode(), 0) << db.GetErrorText();
        }
        EXPECT_FALSE(db.QuickCheck());
        EXPECT_EQ(db.GetErrorCode() & 0xff, c.code) << db.GetErrorText();
        EXPECT_EQ(db.GetErrorText().find('\n'), std::string::npos) << db.GetErrorText();
        // The first finding stays; a second check runs nothing.
        const std::string text = db.GetErrorText();
        EXPECT_FALSE(db.QuickCheck());
        EXPECT_EQ(db.GetErrorText(), text);
    }
}

// A page the check cannot read, as a network volume that lost the file's
// handle fails its reads, is no finding about the file: the read's code is
// kept, and a later check of the same file passes. SQLite takes a read
// failing with EIO for damage, and so does the check.
TEST(SqliteQuickCheckTest, APageItCannotReadIsNoDamage) {
    testsupport::TempDir dir("sqlite_check_");
    const std::string path = dir / "check.db";
    {
        SqliteDb db(path);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 2000) INSERT INTO t SELECT randomblob(500) FROM n;"));
    }
    const uint64_t size = std::filesystem::file_size(path);
    struct Case {
        int failure;
        int code;
    };
    const Case cases[] = {{ESTALE, SQLITE_IOERR}, {EIO, SQLITE_CORRUPT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.failure));
        SqliteDb db(path);
        ASSERT_TRUE(db.Open());
        bool checked = true;
        const int64_t failed = testsupport::RunWithFailingReads(path, size / 2, c.failure, [&] {
            std::thread([&] { checked = db.QuickCheck(); }).join();
        });
        ASSERT_GE(failed, 0) << "the kernel hands no system calls over";
        EXPECT_GT(failed, 0);
        EXPECT_FALSE(checked);
        EXPECT_EQ(db.GetErrorCode() & 0xff, c.code) << db.GetErrorText();
        EXPECT_EQ(db.GetErrorText().find('\n'), std::string::npos) << db.GetErrorText();
        SqliteDb again(path);
        ASSERT_TRUE(again.Open());
        EXPECT_TRUE(again.QuickCheck()) << again.GetErrorText();
    }
}

