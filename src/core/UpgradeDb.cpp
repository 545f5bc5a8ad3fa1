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
#include "fs/storage/SqliteDb.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/string/Utf8.h"

namespace {

const char* DbPath(const SqliteDb& db) { return db.GetName().c_str(); }

bool LogBeginFailure(const SqliteDb& db) {
    LogPrint(LOG_GENERAL, "SQL `BEGIN` failed for db %s, error = %d\n", DbPath(db), db.GetErrorCode());
    return false;
}

// After a step's transaction ended: an error that appeared only then is the
// commit's.
bool UpgradeStepCommitted(const SqliteDb& db, bool ranClean) {
    // The verdict rests on the database's error state alone. ranClean only decides whether to log,
    // as a step that failed earlier has already reported its own statement.
    if (!db.HasError()) return true;
    if (ranClean)
        LogPrint(LOG_GENERAL, "SQL `COMMIT` failed for db %s, error = %d\n", DbPath(db), db.GetErrorCode());
    return false;
}

std::string_view UpgradeBlobText(const ByteVector& bytes) {
    // The view borrows the vector's bytes, so it is valid only until the vector is refilled or
    // destroyed.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool ValidUtf8Path(std::string_view path) {
    // A NUL byte is valid UTF-8, so it needs its own test: a blob path such as a, NUL, b would
    // otherwise pass and be cut to "a" wherever it is used as a C string.
    if (path.find('\0') != std::string_view::npos) return false;
    const std::string copy(path);
    return IsValidUtf8(copy.c_str(), copy.size());
}

// 0, or the errno of a failed removal of an existing file.
int RemoveIfPresent(const std::string& path) {
    // A file that is already absent counts as removed, so callers can list the -wal and -shm
    // companions without knowing whether they exist.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace

namespace Upgrade {

std::string DatabaseBaseName(const std::string& dbPath) {
    const size_t keep = dbPath.find_last_not_of(".db");
    return keep == std::string::npos ? std::string() : dbPath.substr(0, keep + 1);
}

// Expects the old column names. Renaming a column that is no longer there is an error in SQLite,
// so a second run on an upgraded database returns false.
bool UpgradeMetaTables(SqliteDb& db) {
    static constexpr const char* kStatements[] = {
        "ALTER TABLE meta RENAME COLUMN hash to key",
        "ALTER TABLE meta RENAME COLUMN data to value",
        "ALTER TABLE partial_meta RENAME COLUMN path to key",
        "ALTER TABLE partial_meta RENAME COLUMN data to value",
    };
    LogPrint(LOG_GENERAL, "Upgrading tables 'meta' and 'partial_meta' for db %s", DbPath(db));
    // Half-renamed tables would be read by neither layout: all or nothing.
    bool ranClean = true;
    {
        // The inner block ends the transaction before UpgradeStepCommitted looks at the database;
        // checked any earlier, a failed commit would go unnoticed.
        SqliteTransaction t(&db);
        if (!t.Began()) return LogBeginFailure(db);
        for (const char* sql : kStatements) {
            if (!db.Exec(sql)) {
                LogPrint(LOG_GENERAL, "SQL `%s` failed for db %s, error = %d\n", sql, DbPath(db), db.GetErrorCode());
                ranClean = false;
                break;
            }
        }
    }
    return UpgradeStepCommitted(db, ranClean);
}

// Moves deleted_files, which has no path column, into deleted_files2, which is keyed by path. The
// path is taken from the "lpath" string inside each row's bencoded data, while hash and data are
// copied unchanged. The old rows have no values for original_path and revision, so constants fill
// them.
bool UpgradeDeletedFiles(SqliteDb& db) {
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files for db %s", DbPath(db));
    const bool ranClean = [&db] {
        SqliteTransaction t(&db);
        if (!t.Began()) return LogBeginFailure(db);
        static constexpr const char* kCreate[] = {
            "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB "
            "NOT NULL, original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT ROWID",
            "CREATE INDEX IF NOT EXISTS original_path_idx ON deleted_files2(original_path)",
        };
        for (const char* sql : kCreate) {
            if (!db.Exec(sql)) {
                LogPrint(LOG_GENERAL, "SQL `%s` failed for db %s, error = %d\n", sql, DbPath(db), db.GetErrorCode());
                return false;
            }
        }
        {
            // Both statements live in this block so that they are finished before the DROP below;
            // SQLite refuses to drop a table while a SELECT on it is still active.
            SqliteStatement select(db, "SELECT hash,data FROM deleted_files");
            SqliteStatement insert(
                db, "INSERT INTO deleted_files2(path, hash, data, original_path, revision) VALUES(?,?,?, '', -1)");
            ByteVector hash;
            ByteVector data;
            for (SqliteRow row = select.Step(); row; row = select.Step()) {
                row.ReadBlob(hash).ReadBlob(data);
                BencEntity decoded;
                // The type test must come before the cast to BencodedDict below. A row that does
                // not decode to a dictionary, or has no string lpath, is passed over without
                // failing the step, and goes away with the old table.
                if (!Bencoding::DecodeAll(reinterpret_cast<const char*>(data.data()), data.size(), decoded) ||
                    decoded.GetType() != BENC_DICT)
                    continue;
                const BencEntity* lpath = static_cast<const BencodedDict&>(decoded).Get("lpath");
                if (lpath == nullptr || (lpath->GetType() != BENC_STRING && lpath->GetType() != BENC_BYTES)) continue;
                const std::string_view path = lpath->GetStringView();
                // path is the primary key: a second row with the same lpath makes this INSERT
                // fail, which ends the whole step.
                insert.BindBlob(path.data(), path.size()).BindBlob(hash).BindBlob(data).Execute();
                if (db.HasError()) {
                    LogPrint(LOG_GENERAL,
                             "SQL `INSERT INTO deleted_files2(path, hash, data, original_path, revision)` failed for "
                             "db %s, error = %d\n",
                             DbPath(db), db.GetErrorCode());
                    return false;
                }
            }
            // The loop ends both when the rows run out and when reading fails; only the error
            // state tells the two apart. Without this test a broken read would lead on to the
            // DROP.
            if (db.HasError()) {
                LogPrint(LOG_GENERAL, "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n",
                         DbPath(db), db.GetErrorCode());
                return false;
            }
        }
        if (!db.Exec("DROP TABLE deleted_files")) {
            LogPrint(LOG_GENERAL, "Unable to drop deleted_files for db %s, error = %d\n", DbPath(db),
                     db.GetErrorCode());
            return false;
        }
        return true;
    }();
    return UpgradeStepCommitted(db, ranClean);
}

// Brings a deleted_files2 table without the newer columns to the current layout by rebuilding it.
// A table that already has them is left alone, so repeated calls are harmless.
bool UpgradeDeletedFiles2(SqliteDb& db) {
    // An error left from before would be mistaken below for a missing revision column.
    if (db.HasError()) return false;
    {
        // Selecting a column that does not exist already fails when the statement is prepared, so
        // the probe needs no rows: an empty table in the new layout passes without error. The
        // block ends the statement before the table is altered.
        SqliteStatement probe(db, "SELECT revision FROM deleted_files2 LIMIT 1");
        probe.Step();
    }
    if (!db.HasError()) return true;
    // The probe's error has served its purpose. Left standing, it would make UpgradeStepCommitted
    // report failure even after a good rebuild.
    db.ClearError();
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files2, adding original_path, revision columns");
    // failure is used as the format string of the log call and gets one argument, the error text,
    // so each must contain exactly one %s.
    struct Step {
        const char* sql;
        const char* failure;
    };
    // The order matters: the old table must give up its name before the new one is created, and
    // may be dropped only after its rows are copied.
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
    bool ranClean = true;
    {
        SqliteTransaction t(&db);
        if (!t.Began()) return LogBeginFailure(db);
        for (const Step& step : kSteps) {
            if (!db.Exec(step.sql)) {
                LogPrint(LOG_GENERAL, step.failure, db.GetErrorText().c_str());
                ranClean = false;
                break;
            }
        }
    }
    return UpgradeStepCommitted(db, ranClean);
}

// Copies the files table into a fresh temporary database and renames that over the current one.
// The source is the folder database itself if it has the table, else the separate old file.
// Returns true also when there is nothing to upgrade. counter is the caller's variable, handed to
// convertEntry for each row with a valid path; nothing here restores it when a later step fails.
bool UpgradeFilesDB(const FilesDbUpgrade& spec, uint64_t& counter) {
    const std::string prefix = "FC[" + spec.folderName + "]:";
    const char* p = prefix.c_str();
    // For "/s/f1.db" the base is "/s/f1", giving "/s/f1.files.db" as the old source,
    // "/s/f1.upgrade.db" as the temporary copy and "/s/f1.files2.db" as the result. All share one
    // directory, so the final rename stays within one file system.
    const std::string base = DatabaseBaseName(spec.dbPath);
    const std::string oldFilesPath = base + ".files.db";
    const std::string targetPath = base + ".upgrade.db";
    const std::string currentPath = base + ".files2.db";
    LogPrint(LOG_GENERAL, "%s Upgrading database %s\n", p, spec.dbPath.c_str());

    SqliteDb folderDb(spec.dbPath);
    SqliteDb oldDb(oldFilesPath);
    SqliteDb target(targetPath);
    // Runs on every return from here on, before the three databases are destroyed, since it is
    // declared after them. Close must accept a database that was never opened or is closed
    // already: oldDb is often unused, and target is closed earlier on success.
    struct Closer {
        SqliteDb& a;
        SqliteDb& b;
        SqliteDb& c;
        const FilesDbUpgrade& spec;
        ~Closer() {
            a.Close();
            b.Close();
            c.Close();
            if (spec.closeHandles) spec.closeHandles();
        }
    } closer{folderDb, oldDb, target, spec};

    auto openFailed = [&](const std::string& path, int rc) {
        LogPrint(LOG_GENERAL, "%s SQL `OPEN` failed for db %s, error = %d\n", p, path.c_str(), rc);
        return false;
    };

    // Opened without the create flag, so a missing folder database is reported as an error and no
    // empty one is made.
    if (!folderDb.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) return openFailed(spec.dbPath, folderDb.GetErrorCode());
    const bool hasFiles = folderDb.TableExists("files");
    // A failed lookup must not pass for "no such table", which would send the upgrade to the old
    // file or end it as a success.
    if (folderDb.HasError()) {
        LogPrint(LOG_GENERAL, "%s `CheckTableExists` failed for db %s, error = %d\n", p, spec.dbPath.c_str(),
                 folderDb.GetErrorCode());
        return false;
    }
    SqliteDb* source = &folderDb;
    if (!hasFiles) {
        // Neither place holds a files table, which is also the state after a completed upgrade, so
        // running again does nothing.
        if (LocalFS::IsAbsent(oldFilesPath.c_str())) return true;
        if (!oldDb.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) return openFailed(oldFilesPath, oldDb.GetErrorCode());
        source = &oldDb;
    }

    // An interrupted run may have left these. The exclusive create below would fail on an old
    // target, and an old log must not be paired with the new database.
    for (const std::string& leftover : {targetPath, targetPath + "-wal", targetPath + "-shm"}) {
        if (const int err = RemoveIfPresent(leftover); err != 0) {
            LogPrint(LOG_GENERAL, "%s Unable to delete upgrade db (temp) %s, error = %u\n", p, leftover.c_str(),
                     uint32_t(err));
            return false;
        }
    }
    // Created owner-only first; SQLite gives its companion files the same mode.
    const int fd = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // open reports through errno, not an SQLite code, so SQLITE_CANTOPEN stands in for it in the
    // log.
    if (fd < 0) return openFailed(targetPath, SQLITE_CANTOPEN);
    ::close(fd);
    // Closes before unlinking, so that SQLite is done with the files. Removal errors are ignored
    // here because the next run clears leftovers before it starts.
    auto dropTarget = [&] {
        target.Close();
        for (const std::string& f : {targetPath, targetPath + "-wal", targetPath + "-shm"}) RemoveIfPresent(f);
    };
    if (!target.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) {
        // Read before dropTarget, which closes the database the code belongs to.
        const int rc = target.GetErrorCode();
        dropTarget();
        return openFailed(targetPath, rc);
    }
    // Must come before the transaction, as SQLite cannot switch to WAL inside one. The mode is
    // recorded in the database file, so it survives the rename to the current name.
    if (!target.Exec("PRAGMA journal_mode = WAL")) {
        LogPrint(LOG_GENERAL, "%s SQL `PRAGMA journal_mode = WAL` failed for db %s, error = %d\n", p,
                 targetPath.c_str(), target.GetErrorCode());
        dropTarget();
        return false;
    }
    if (!target.Exec("CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID")) {
        LogPrint(LOG_GENERAL, "%s SQL `CREATE TABLE files` failed for db %s, error = %d\n", p, targetPath.c_str(),
                 target.GetErrorCode());
        dropTarget();
        return false;
    }

    // Statements and the transaction end inside, before the target may be dropped.
    const bool ranClean = [&]() -> bool {
        SqliteTransaction t(&target);
        if (!t.Began()) return LogBeginFailure(target);
        // Reads from source and writes to target, two separate connections. The transaction covers
        // only the target, and the source's table stays untouched until the copy is in place.
        SqliteStatement select(*source, "SELECT path,data FROM files");
        SqliteStatement insert(target, "INSERT INTO files(path, data) VALUES(?,?)");
        ByteVector pathBytes;
        ByteVector data;
        std::string newData;
        std::string why;
        for (SqliteRow row = select.Step(); row; row = select.Step()) {
            row.ReadBlob(pathBytes).ReadBlob(data);
            const std::string_view path = UpgradeBlobText(pathBytes);
            const std::string pathText(path);
            // One bad path costs only its own row, not the upgrade. The skipped entry is not
            // carried over to the new database.
            if (!ValidUtf8Path(path)) {
                LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, invalid unicode in path", p,
                         pathText.c_str());
                continue;
            }
            std::string_view out = UpgradeBlobText(data);
            // Without a converter the data goes over byte for byte. With one, out first views the
            // old data as input and then newData, so newData must not change before the INSERT has
            // run.
            if (spec.convertEntry) {
                // Both strings are reused from row to row; clearing them keeps one entry's output
                // or reason from running into the next.
                newData.clear();
                why.clear();
                if (!spec.convertEntry(path, out, counter, &newData, &why)) {
                    LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, unable to parse : %s", p,
                             pathText.c_str(), why.c_str());
                    continue;
                }
                out = newData;
            }
            insert.BindBlob(pathBytes).BindBlob(out.data(), out.size()).Execute();
            if (target.HasError()) {
                // A partial copy would become the folder's only files database.
                LogPrint(LOG_GENERAL, "%s SQL `INSERT INTO files(path, data)` failed for db %s, error = %d\n", p,
                         targetPath.c_str(), target.GetErrorCode());
                return false;
            }
        }
        // The SELECT ran on the source connection, so a read that broke off shows up there and not
        // on target. Without this test a shortened copy would be accepted as complete.
        if (source->HasError()) {
            LogPrint(LOG_GENERAL, "%s SQL `SELECT data FROM files` failed for db %s, error = %d\n", p,
                     source->GetName().c_str(), source->GetErrorCode());
            return false;
        }
        return true;
    }();
    // The transaction ended with the lambda, so a target error after a clean run can only come
    // from the commit.
    if (!ranClean || target.HasError()) {
        if (ranClean)
            LogPrint(LOG_GENERAL, "%s SQL `COMMIT` failed for db %s, error = %d\n", p, targetPath.c_str(),
                     target.GetErrorCode());
        dropTarget();
        return false;
    }
    // Closing the last connection checkpoints the log into the file.
    target.Close();
    // Placed after the copy is complete but before anything of the current database is touched: if
    // the flush fails, only the temporary copy is thrown away.
    if (spec.flushKeyValueTables) {
        std::string error;
        if (!spec.flushKeyValueTables(&error)) {
            LogPrint(LOG_GENERAL, "%s Flush cache failed for db %s, error = %s\n", p, spec.dbPath.c_str(),
                     error.c_str());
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
        // Saved at once, since logging and the removals in dropTarget may overwrite errno.
        const int err = errno;
        LogPrint(LOG_GENERAL, "%s Rename %s to %s failed, error = %d\n", p, targetPath.c_str(), currentPath.c_str(),
                 err);
        dropTarget();
        return false;
    }
    // From here on the new database is in place, so failures in clearing away the source are
    // logged and the function still returns true.
    if (source == &folderDb) {
        LogPrint(LOG_GENERAL, "%s Dropping old `files` table and vacuuming database \"%s\"\n", p, spec.dbPath.c_str());
        if (!folderDb.Exec("DROP TABLE files"))
            LogPrint(LOG_GENERAL, "%s SQL `DROP TABLE files` failed for db %s, error = %d\n", p, spec.dbPath.c_str(),
                     folderDb.GetErrorCode());
        // Vacuumed either way; a failed drop only leaves the old table behind.
        folderDb.ClearError();
        // Dropping a table only marks its pages as free; VACUUM rewrites the file to give the
        // space back.
        if (!folderDb.Exec("VACUUM"))
            LogPrint(LOG_GENERAL, "%s SQL `VACUUM` failed for db %s, error = %d\n", p, spec.dbPath.c_str(),
                     folderDb.GetErrorCode());
    } else {
        // Closed before its files are removed, so that no connection is still using the database
        // or its log.
        oldDb.Close();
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
