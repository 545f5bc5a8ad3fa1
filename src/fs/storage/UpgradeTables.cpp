// Upgrade steps of the folder database's main tables. Each step runs as one
// transaction, so a failure leaves the database as it was; values always go
// in through bound parameters.

#include "fs/storage/UpgradeTables.h"

#include <string>

#include "fs/storage/DeletedFilesSchema.h"
#include "fs/storage/SqliteDb.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace upgrade_tables_impl {
namespace {

const char* DbPath(const SqliteDb& db) { return db.GetName().c_str(); }

// Returns false so that a step can log and leave in one statement.
bool LogBeginFailure(const SqliteDb& db) {
    LogPrint(LOG_GENERAL, "SQL `BEGIN` failed for db %s, error = %d\n", DbPath(db), db.GetErrorCode());
    return false;
}

// After a step's transaction ended: an error that appeared only then is the
// commit's.
bool UpgradeStepCommitted(const SqliteDb& db, bool ranClean) {
    // Call this after the SqliteTransaction has gone out of scope, since that is when the commit
    // runs. If ranClean is false the step has already logged its own failure, and a second message
    // would wrongly blame the commit.
    if (!db.HasError()) return true;
    if (ranClean)
        LogPrint(LOG_GENERAL, "SQL `COMMIT` failed for db %s, error = %d\n", DbPath(db), db.GetErrorCode());
    return false;
}

}  // namespace
}  // namespace upgrade_tables_impl

namespace Upgrade {

using upgrade_tables_impl::DbPath;
using upgrade_tables_impl::LogBeginFailure;
using upgrade_tables_impl::UpgradeStepCommitted;

// Expects the old layout: on tables already renamed the first statement fails, because meta no
// longer has a hash column, and the step returns false.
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
        // The surrounding block ends the transaction before UpgradeStepCommitted looks at the
        // connection. No rollback is called by hand; a failed statement leaves the loop and the
        // end of the block does the rest.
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

// Each old row has its path inside the bencoded data, under "lpath". The path is taken out to
// become a column of its own, while hash and data are copied unchanged.
bool UpgradeDeletedFiles(SqliteDb& db) {
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files for db %s", DbPath(db));
    // The lambda gives the early returns a scope to leave: on every way out its transaction is
    // ended before UpgradeStepCommitted reads the error state.
    const bool ranClean = [&db] {
        SqliteTransaction t(&db);
        if (!t.Began()) return LogBeginFailure(db);
        static constexpr const char* kCreate[] = {
            deleted_files_schema::kCreateTable,
            deleted_files_schema::kCreateOriginalPathIndex,
        };
        // The new table has to exist before the insert below is prepared, because SQLite compiles
        // a statement against the current schema.
        for (const char* sql : kCreate) {
            if (!db.Exec(sql)) {
                LogPrint(LOG_GENERAL, "SQL `%s` failed for db %s, error = %d\n", sql, DbPath(db), db.GetErrorCode());
                return false;
            }
        }
        {
            // Both statements live in this inner block so that they are gone before the DROP;
            // SQLite will not drop a table that a SELECT is still reading.
            SqliteStatement select(db, "SELECT hash,data FROM deleted_files");
            // The old table knows no original path and no revision, so the rows get '' and -1, the
            // same fill values that UpgradeDeletedFiles2 uses.
            SqliteStatement insert(
                db, "INSERT INTO deleted_files2(path, hash, data, original_path, revision) VALUES(?,?,?, '', -1)");
            ByteVector hash;
            ByteVector data;
            for (SqliteRow row = select.Step(); row; row = select.Step()) {
                row.ReadBlob(hash).ReadBlob(data);
                BencEntity decoded;
                // A row whose data is not a dictionary, or has no string under "lpath", is skipped
                // without failing the step. It has no path to be stored under and disappears with
                // the old table.
                if (!Bencoding::DecodeAll(reinterpret_cast<const char*>(data.data()), data.size(), decoded) ||
                    decoded.GetType() != BENC_DICT)
                    continue;
                const BencEntity* lpath = static_cast<const BencodedDict&>(decoded).Get("lpath");
                if (lpath == nullptr || (lpath->GetType() != BENC_STRING && lpath->GetType() != BENC_BYTES)) continue;
                // The view owns no bytes; decoded and data both live until the insert has run.
                const std::string_view path = lpath->GetStringView();
                // As text, as the archive's own rows: a blob would never match
                // the path a removal binds.
                insert.BindText(path.data(), path.size()).BindBlob(hash).BindBlob(data).Execute();
                if (db.HasError()) {
                    LogPrint(LOG_GENERAL,
                             "SQL `INSERT INTO deleted_files2(path, hash, data, original_path, revision)` failed for "
                             "db %s, error = %d\n",
                             DbPath(db), db.GetErrorCode());
                    return false;
                }
            }
            // The loop ends in the same way after the last row and on a read error. Without this
            // test, a copy cut short would be followed by the DROP.
            if (db.HasError()) {
                LogPrint(LOG_GENERAL, "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n",
                         DbPath(db), db.GetErrorCode());
                return false;
            }
        }
        // Shares the transaction with the copy, so a failure here undoes the copied rows too.
        if (!db.Exec("DROP TABLE deleted_files")) {
            LogPrint(LOG_GENERAL, "Unable to drop deleted_files for db %s, error = %d\n", DbPath(db),
                     db.GetErrorCode());
            return false;
        }
        return true;
    }();
    return UpgradeStepCommitted(db, ranClean);
}

bool UpgradeDeletedFiles2(SqliteDb& db) {
    // The probe below reports through the connection's error, so an error from earlier work would
    // be mistaken for a missing column.
    if (db.HasError()) return false;
    {
        // Naming the column is the whole test: SQLite refuses the query if revision does not
        // exist. Whether the table has rows makes no difference.
        SqliteStatement probe(db, "SELECT revision FROM deleted_files2 LIMIT 1");
        probe.Step();
    }
    if (!db.HasError()) return true;
    // The probe's error has served its purpose. Left standing, it would make UpgradeStepCommitted
    // report a step that went well as failed.
    db.ClearError();
    LogPrint(LOG_GENERAL, "Upgrading database deleted_files2, adding original_path, revision columns");
    struct Step {
        const char* sql;
        // A LogPrint format with exactly one %s, which receives the connection's error text.
        const char* failure;
    };
    // The order matters: the rename frees the name, so the CREATE makes a new table; the copy
    // needs both tables; the old one goes last. A row (path, hash, data) becomes (path, hash,
    // data, '', -1).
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

}  // namespace Upgrade
