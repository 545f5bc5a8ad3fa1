// Upgrade steps of the folder databases. Each step runs as one transaction,
// so a failure leaves the database as it was; values always go in through
// bound parameters.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/Upgrade.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/string/Utf8.h"

namespace {

const char* DbPath(sqlite3* db) {
    const char* path = sqlite3_db_filename(db, "main");
    return path != nullptr ? path : "";
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// One upgrade step, rolled back unless committed. A savepoint rather than
// BEGIN, so the step also nests inside a transaction the caller has open.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        rc_ = sqlite3_exec(db_, "SAVEPOINT upgrade_step", nullptr, nullptr, nullptr);
    }
    ~Transaction() {
        if (rc_ == SQLITE_OK && !done_) {
            sqlite3_exec(db_, "ROLLBACK TO upgrade_step", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "RELEASE upgrade_step", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }
    int Commit() {
        const int rc = sqlite3_exec(db_, "RELEASE upgrade_step", nullptr, nullptr, nullptr);
        done_ = rc == SQLITE_OK;
        return rc;
    }

private:
    sqlite3* db_;
    int rc_;
    bool done_ = false;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

bool LogBeginFailure(sqlite3* db, const Transaction& t) {
    LogPrint(LOG_GENERAL, "SQL `SAVEPOINT` failed for db %s, error = %d\n", DbPath(db), t.rc());
    return false;
}

std::string_view ColumnBlob(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data != nullptr && size > 0 ? std::string_view(static_cast<const char*>(data), size_t(size))
                                       : std::string_view();
}

bool ValidUtf8Path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    const std::string copy(path);
    return IsValidUtf8(copy.c_str(), copy.size());
}

// 0, or the errno of a failed removal of an existing file.
int RemoveIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

bool TableExists(sqlite3* db, const char* name, bool* exists) {
    Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    if (!q.ok()) return false;
    sqlite3_bind_text(q.get(), 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    *exists = rc == SQLITE_ROW;
    return true;
}

void CloseDb(sqlite3*& db) {
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
}

}  // namespace

namespace Upgrade {

std::string DatabaseBaseName(const std::string& dbPath) {
    const size_t keep = dbPath.find_last_not_of(".db");
    return keep == std::string::npos ? std::string() : dbPath.substr(0, keep + 1);
}

bool UpgradeMetaTables(sqlite3* db) {
    static constexpr const char* kStatements[] = {
        "ALTER TABLE meta RENAME COLUMN hash to key",
        "ALTER TABLE meta RENAME COLUMN data to value",
        "ALTER TABLE partial_meta RENAME COLUMN path to key",
        "ALTER TABLE partial_meta RENAME COLUMN data to value",
    };
    LogPrint(LOG_GENERAL, "Upgrading tables 'meta' and 'partial_meta' for db %s", DbPath(db));
    Transaction t(db);
    if (!t.ok()) return LogBeginFailure(db, t);
    bool ok = true;
    for (const char* sql : kStatements) {
        if (const int rc = Exec(db, sql); rc != SQLITE_OK) {
            LogPrint(LOG_GENERAL, "SQL `%s` failed for db %s, error = %d\n", sql, DbPath(db), rc);
            ok = false;
        }
    }
    // Half-renamed tables would be read by neither layout: all or nothing.
    if (!ok) return false;
    if (const int rc = t.Commit(); rc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "SQL `COMMIT` failed for db %s, error = %d\n", DbPath(db), rc);
        return false;
    }
    return true;
}

bool UpgradeDeletedFiles(sqlite3* db) {
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files for db %s", DbPath(db));
    Transaction t(db);
    if (!t.ok()) return LogBeginFailure(db, t);
    static constexpr const char* kCreate[] = {
        "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB NOT "
        "NULL, original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT ROWID",
        "CREATE INDEX IF NOT EXISTS original_path_idx ON deleted_files2(original_path)",
    };
    for (const char* sql : kCreate) {
        if (const int rc = Exec(db, sql); rc != SQLITE_OK) {
            LogPrint(LOG_GENERAL, "SQL `%s` failed for db %s, error = %d\n", sql, DbPath(db), rc);
            return false;
        }
    }
    Statement select(db, "SELECT hash,data FROM deleted_files");
    Statement insert(db,
                     "INSERT INTO deleted_files2(path, hash, data, original_path, revision) VALUES(?,?,?, '', -1)");
    if (!select.ok() || !insert.ok()) {
        LogPrint(LOG_GENERAL, "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n", DbPath(db),
                 select.ok() ? insert.rc() : select.rc());
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        const std::string_view hash = ColumnBlob(select.get(), 0);
        const std::string_view data = ColumnBlob(select.get(), 1);
        BencEntity decoded;
        if (!Bencoding::DecodeAll(data.data(), data.size(), decoded) || decoded.GetType() != BENC_DICT) continue;
        const BencEntity* lpath = static_cast<const BencodedDict&>(decoded).Get("lpath");
        if (lpath == nullptr || (lpath->GetType() != BENC_STRING && lpath->GetType() != BENC_BYTES)) continue;
        const std::string_view path = lpath->GetStringView();
        sqlite3_reset(insert.get());
        sqlite3_bind_blob(insert.get(), 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert.get(), 2, hash.data(), int(hash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert.get(), 3, data.data(), int(data.size()), SQLITE_TRANSIENT);
        if (const int irc = sqlite3_step(insert.get()); irc != SQLITE_DONE) {
            LogPrint(LOG_GENERAL,
                     "SQL `INSERT INTO deleted_files2(path, hash, data, original_path, revision)` failed for db %s, "
                     "error = %d\n",
                     DbPath(db), irc);
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        LogPrint(LOG_GENERAL, "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n", DbPath(db), rc);
        return false;
    }
    sqlite3_reset(select.get());
    if (const int drc = Exec(db, "DROP TABLE deleted_files"); drc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "Unable to drop deleted_files for db %s, error = %d\n", DbPath(db), drc);
        return false;
    }
    if (const int crc = t.Commit(); crc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "SQL `COMMIT` failed for db %s, error = %d\n", DbPath(db), crc);
        return false;
    }
    return true;
}

bool UpgradeDeletedFiles2(sqlite3* db) {
    {
        Statement probe(db, "SELECT revision FROM deleted_files2 LIMIT 1");
        if (probe.ok()) return true;
    }
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files2, adding original_path, revision columns");
    Transaction t(db);
    if (!t.ok()) return LogBeginFailure(db, t);
    struct Step {
        const char* sql;
        const char* failure;
    };
    static constexpr Step kSteps[] = {
        {"ALTER TABLE deleted_files2 RENAME TO tmp_deleted_files2", "Unable to create tmp_deleted_files2, %s\n"},
        {"CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY,hash BLOB NOT NULL,data BLOB NOT "
         "NULL,original_path BLOB NOT NULL,revision INTEGER NOT NULL) WITHOUT ROWID",
         "Unable to create new deleted_files2, %s\n"},
        {"CREATE INDEX IF NOT EXISTS original_path_idx ON deleted_files2(original_path)",
         "Unable to create index for original_path, %s\n"},
        {"INSERT INTO deleted_files2(path, hash, data, original_path, revision)SELECT path, hash, data, '', -1 FROM "
         "tmp_deleted_files2",
         "Unable to copy from tmp_deleted_files2 to deleted_files2, %s\n"},
        {"DROP TABLE tmp_deleted_files2", "Unable to drop tmp_deleted_files2, %s\n"},
    };
    for (const Step& step : kSteps) {
        if (Exec(db, step.sql) != SQLITE_OK) {
            LogPrint(LOG_GENERAL, step.failure, sqlite3_errmsg(db));
            return false;
        }
    }
    if (const int rc = t.Commit(); rc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "SQL `COMMIT` failed for db %s, error = %d\n", DbPath(db), rc);
        return false;
    }
    return true;
}

bool UpgradeFilesDB(const FilesDbUpgrade& spec, uint64_t& counter) {
    const std::string prefix = "FC[" + spec.folderName + "]:";
    const char* p = prefix.c_str();
    const std::string base = DatabaseBaseName(spec.dbPath);
    const std::string oldFilesPath = base + ".files.db";
    const std::string targetPath = base + ".upgrade.db";
    const std::string currentPath = base + ".files2.db";
    LogPrint(LOG_GENERAL, "%s Upgrading database %s\n", p, spec.dbPath.c_str());

    sqlite3* folderDb = nullptr;
    sqlite3* oldDb = nullptr;
    sqlite3* target = nullptr;
    struct Closer {
        sqlite3*& a;
        sqlite3*& b;
        sqlite3*& c;
        const FilesDbUpgrade& spec;
        ~Closer() {
            CloseDb(a);
            CloseDb(b);
            CloseDb(c);
            if (spec.closeHandles) spec.closeHandles();
        }
    } closer{folderDb, oldDb, target, spec};

    auto openFailed = [&](const std::string& path, int rc) {
        LogPrint(LOG_GENERAL, "%s SQL `OPEN` failed for db %s, error = %d\n", p, path.c_str(), rc);
        return false;
    };

    if (const int rc = sqlite3_open_v2(spec.dbPath.c_str(), &folderDb, SQLITE_OPEN_READWRITE, nullptr);
        rc != SQLITE_OK)
        return openFailed(spec.dbPath, rc);
    bool hasFiles = false;
    if (!TableExists(folderDb, "files", &hasFiles)) {
        LogPrint(LOG_GENERAL, "%s `CheckTableExists` failed for db %s, error = %d\n", p, spec.dbPath.c_str(),
                 sqlite3_errcode(folderDb));
        return false;
    }
    sqlite3* source = folderDb;
    if (!hasFiles) {
        if (LocalFS::IsAbsent(oldFilesPath.c_str())) return true;
        if (const int rc = sqlite3_open_v2(oldFilesPath.c_str(), &oldDb, SQLITE_OPEN_READWRITE, nullptr);
            rc != SQLITE_OK)
            return openFailed(oldFilesPath, rc);
        source = oldDb;
    }

    for (const std::string& leftover : {targetPath, targetPath + "-wal", targetPath + "-shm"}) {
        if (const int err = RemoveIfPresent(leftover); err != 0) {
            LogPrint(LOG_GENERAL, "%s Unable to delete upgrade db (temp) %s, error = %u\n", p, leftover.c_str(),
                     uint32_t(err));
            return false;
        }
    }
    // Created owner-only first; SQLite gives its companion files the same mode.
    const int fd = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return openFailed(targetPath, SQLITE_CANTOPEN);
    ::close(fd);
    auto dropTarget = [&] {
        CloseDb(target);
        for (const std::string& f : {targetPath, targetPath + "-wal", targetPath + "-shm"}) RemoveIfPresent(f);
    };
    if (const int rc = sqlite3_open_v2(targetPath.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr);
        rc != SQLITE_OK) {
        dropTarget();
        return openFailed(targetPath, rc);
    }
    if (const int rc = Exec(target, "PRAGMA journal_mode = WAL"); rc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "%s SQL `PRAGMA journal_mode = WAL` failed for db %s, error = %d\n", p, targetPath.c_str(),
                 rc);
        dropTarget();
        return false;
    }
    if (const int rc = Exec(target, "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID");
        rc != SQLITE_OK) {
        LogPrint(LOG_GENERAL, "%s SQL `CREATE TABLE files` failed for db %s, error = %d\n", p, targetPath.c_str(), rc);
        dropTarget();
        return false;
    }

    // Statements and the transaction end inside, before the target may be dropped.
    const bool copied = [&]() -> bool {
        Transaction t(target);
        if (!t.ok()) return LogBeginFailure(target, t);
        Statement select(source, "SELECT path,data FROM files");
        Statement insert(target, "INSERT INTO files(path, data) VALUES(?,?)");
        int rc = select.ok() ? SQLITE_ROW : select.rc();
        if (!insert.ok()) rc = insert.rc();
        std::string newData;
        std::string why;
        while (rc == SQLITE_ROW && (rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            const std::string_view path = ColumnBlob(select.get(), 0);
            const std::string_view data = ColumnBlob(select.get(), 1);
            const std::string pathText(path);
            if (!ValidUtf8Path(path)) {
                LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, invalid unicode in path", p,
                         pathText.c_str());
                continue;
            }
            std::string_view out = data;
            if (spec.convertEntry) {
                newData.clear();
                why.clear();
                if (!spec.convertEntry(path, data, counter, &newData, &why)) {
                    LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, unable to parse : %s", p,
                             pathText.c_str(), why.c_str());
                    continue;
                }
                out = newData;
            }
            sqlite3_reset(insert.get());
            sqlite3_bind_blob(insert.get(), 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert.get(), 2, out.data(), int(out.size()), SQLITE_TRANSIENT);
            if (const int irc = sqlite3_step(insert.get()); irc != SQLITE_DONE) {
                // A partial copy would become the folder's only files database.
                LogPrint(LOG_GENERAL, "%s SQL `INSERT INTO files(path, data)` failed for db %s, error = %d\n", p,
                         targetPath.c_str(), irc);
                return false;
            }
        }
        if (rc != SQLITE_DONE) {
            LogPrint(LOG_GENERAL, "%s SQL `SELECT data FROM files` failed for db %s, error = %d\n", p, spec.dbPath.c_str(),
                     rc);
            return false;
        }
        sqlite3_reset(insert.get());
        if (const int crc = t.Commit(); crc != SQLITE_OK) {
            LogPrint(LOG_GENERAL, "%s SQL `COMMIT` failed for db %s, error = %d\n", p, targetPath.c_str(), crc);
            return false;
        }
        return true;
    }();
    if (!copied) {
        dropTarget();
        return false;
    }
    // Closing the last connection checkpoints the log into the file.
    CloseDb(target);
    if (spec.flushKeyValueTables) {
        std::string error;
        if (!spec.flushKeyValueTables(&error)) {
            LogPrint(LOG_GENERAL, "%s Flush cache failed for db %s, error = %s\n", p, spec.dbPath.c_str(), error.c_str());
            dropTarget();
            return false;
        }
    }
    // Log files of an earlier current database must not be applied to the new one.
    for (const std::string& stale : {currentPath + "-wal", currentPath + "-shm"}) {
        if (const int err = RemoveIfPresent(stale); err != 0) {
            LogPrint(LOG_GENERAL, "%s Unable to delete original db %s before moving upgrade, error = %u\n", p,
                     stale.c_str(), uint32_t(err));
            dropTarget();
            return false;
        }
    }
    // The new database is in place before its source goes: a crash in
    // between leaves both, never neither.
    if (::rename(targetPath.c_str(), currentPath.c_str()) != 0) {
        const int err = errno;
        LogPrint(LOG_GENERAL, "%s Rename %s to %s failed, error = %d\n", p, targetPath.c_str(), currentPath.c_str(), err);
        dropTarget();
        return false;
    }
    if (source == folderDb) {
        LogPrint(LOG_GENERAL, "%s Dropping old `files` table and vacuuming database \"%s\"\n", p, spec.dbPath.c_str());
        if (const int rc = Exec(folderDb, "DROP TABLE files"); rc != SQLITE_OK)
            LogPrint(LOG_GENERAL, "%s SQL `DROP TABLE files` failed for db %s, error = %d\n", p, spec.dbPath.c_str(), rc);
        if (const int rc = Exec(folderDb, "VACUUM"); rc != SQLITE_OK)
            LogPrint(LOG_GENERAL, "%s SQL `VACUUM` failed for db %s, error = %d\n", p, spec.dbPath.c_str(), rc);
    } else {
        CloseDb(oldDb);
        // The upgrade is complete; a file left here is only unused.
        for (const std::string& f : {oldFilesPath, oldFilesPath + "-wal", oldFilesPath + "-shm"}) {
            if (const int err = RemoveIfPresent(f); err != 0)
                LogPrint(LOG_GENERAL, "%s Unable to delete original db %s before moving upgrade, error = %u\n", p,
                         f.c_str(), uint32_t(err));
        }
    }
    LogPrint(LOG_GENERAL, "%s Successfully upgraded \"%s\"\n", p, currentPath.c_str());
    return true;
}

}  // namespace Upgrade
