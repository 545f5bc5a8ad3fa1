// Upgrade of a folder's files database to the current layout; values always
// go in through bound parameters.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/state/Upgrade.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/string/StringSerializable.h"
#include "util/string/Utf8.h"

namespace {

bool LogBeginFailure(const SqliteDb& db) {
    LogPrint(LOG_GENERAL, "SQL `BEGIN` failed for db %s, error = %d\n", db.GetName().c_str(), db.GetErrorCode());
    return false;
}

// The view points into bytes without copying, so it holds only until the vector is changed or
// destroyed.
std::string_view UpgradeBlobText(const ByteVector& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A blob can hold a NUL, which is valid UTF-8 but ends a C string: "a\0b" would be logged as "a".
// It is therefore refused apart from the encoding check.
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

}  // namespace

namespace Upgrade {

// Copies the readable rows into a new database, then renames it into the current one's place.
// Until the rename, a failure returns false and leaves the source rows as they were; after it, a
// failed cleanup is only logged and the result is still true. The result is also true when there
// is nothing to upgrade. Every return closes db through Closer, so the caller gets it back closed.
bool UpgradeFilesDB(SyncDb& db, const ShareContext& context, uint64_t& counter) {
    const std::string prefix = "FC[" + context.GetLogName() + "]:";
    const char* p = prefix.c_str();
    const std::string dbPath = db.GetMainPath();
    const std::string base = SyncDb::DbBaseName(dbPath);
    // With a base of "/d/x", old rows may be in "/d/x.files.db", and the copy is built in
    // "/d/x.upgrade.db".
    const std::string oldFilesPath = base + ".files.db";
    const std::string targetPath = base + ".upgrade.db";
    const std::string currentPath = SyncDb::MakeFilesDbPath(dbPath);
    LogPrint(LOG_GENERAL, "%s Upgrading database %s\n", p, dbPath.c_str());

    SqliteDb folderDb(dbPath);
    SqliteDb oldDb(oldFilesPath);
    SqliteDb target(targetPath);
    // Declared after the three connections, so it is destroyed first and closes them while they
    // still exist.
    struct Closer {
        SqliteDb& a;
        SqliteDb& b;
        SqliteDb& c;
        SyncDb& db;
        ~Closer() {
            a.Close();
            b.Close();
            c.Close();
            db.Close();
        }
    } closer{folderDb, oldDb, target, db};

    auto openFailed = [&](const std::string& path, int rc) {
        LogPrint(LOG_GENERAL, "%s SQL `OPEN` failed for db %s, error = %d\n", p, path.c_str(), rc);
        return false;
    };

    if (!folderDb.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) return openFailed(dbPath, folderDb.GetErrorCode());
    const bool hasFiles = folderDb.TableExists("files");
    // A false hasFiles can also mean that the check itself failed; without this test an error
    // would pass for a database that has no such table.
    if (folderDb.HasError()) {
        LogPrint(LOG_GENERAL, "%s `CheckTableExists` failed for db %s, error = %d\n", p, dbPath.c_str(),
                 folderDb.GetErrorCode());
        return false;
    }
    SqliteDb* source = &folderDb;
    if (!hasFiles) {
        // Neither place holds old rows, so there is nothing to convert, and no upgrade file has
        // been made yet.
        if (LocalFS::IsAbsent(oldFilesPath.c_str())) return true;
        if (!oldDb.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) return openFailed(oldFilesPath, oldDb.GetErrorCode());
        source = &oldDb;
    }

    // A run that stopped halfway can leave these behind. The O_EXCL open below fails on an
    // existing file, and an old log must not be applied to the new database.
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
    // Closes first, so that this connection no longer has the files open when they are removed.
    // Removal errors are ignored here, as the next run clears leftovers and reports a failure to
    // do so.
    auto dropTarget = [&] {
        target.Close();
        for (const std::string& f : {targetPath, targetPath + "-wal", targetPath + "-shm"}) RemoveIfPresent(f);
    };
    if (!target.OpenV2(SQLITE_OPEN_READWRITE, nullptr)) {
        // Read before dropTarget closes the connection that the code comes from.
        const int rc = target.GetErrorCode();
        dropTarget();
        return openFailed(targetPath, rc);
    }
    // WAL mode is recorded in the database file, so it stays in force after the rename.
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
        // One transaction holds all the inserts. It is declared before the statements, so they are
        // destroyed before it ends.
        SqliteTransaction t(&target);
        if (!t.Began()) return LogBeginFailure(target);
        SqliteStatement select(*source, "SELECT path,data FROM files");
        SqliteStatement insert(target, "INSERT INTO files(path, data) VALUES(?,?)");
        ByteVector pathBytes;
        ByteVector data;
        ByteVector newData;
        for (SqliteRow row = select.Step(); row; row = select.Step()) {
            row.ReadBlob(pathBytes).ReadBlob(data);
            // The view points into pathBytes, which also feeds the insert below, so the path is
            // stored byte for byte as read. pathText is the NUL-terminated copy for logging and
            // splitting.
            const std::string_view path = UpgradeBlobText(pathBytes);
            const std::string pathText(path);
            if (!ValidUtf8Path(path)) {
                LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, invalid unicode in path", p,
                         pathText.c_str());
                continue;
            }
            const PathVectorT<std::string> components(pathText, context.separator);
            SyncFileEntry entry(data.data(), data.size(), components, counter, context);
            // A row that cannot be parsed is left out and does not stop the upgrade: of ten rows
            // with one broken, nine are copied.
            if (entry.GetStateRaw() == SyncFileEntry::kUnknown || !entry.CheckConsistency(context)) {
                const auto why = entry.GetPathFmt();
                LogPrint(LOG_GENERAL, "%s Skipping entry \"%s\" while upgrading database, unable to parse : %O", p,
                         pathText.c_str(), why.get());
                entry.Delete();
                continue;
            }
            // This is the conversion itself: the parsed entry is written out again in the form
            // WriteBinary produces, under an unchanged path.
            entry.WriteBinary(newData);
            entry.Delete();
            insert.BindBlob(pathBytes).BindBlob(newData).Execute();
            if (target.HasError()) {
                // A partial copy would become the folder's only files database.
                LogPrint(LOG_GENERAL, "%s SQL `INSERT INTO files(path, data)` failed for db %s, error = %d\n", p,
                         targetPath.c_str(), target.GetErrorCode());
                return false;
            }
        }
        // The loop ends alike after the last row and on a read error. Only this test keeps a
        // half-read source from being taken as complete.
        if (source->HasError()) {
            LogPrint(LOG_GENERAL, "%s SQL `SELECT data FROM files` failed for db %s, error = %d\n", p,
                     source->GetName().c_str(), source->GetErrorCode());
            return false;
        }
        return true;
    }();
    // The lambda has logged its own failures. The transaction ends as the lambda returns, so an
    // error in its commit shows only here.
    if (!ranClean || target.HasError()) {
        if (ranClean)
            LogPrint(LOG_GENERAL, "%s SQL `COMMIT` failed for db %s, error = %d\n", p, targetPath.c_str(),
                     target.GetErrorCode());
        dropTarget();
        return false;
    }
    // Closing the last connection checkpoints the log into the file.
    target.Close();
    // The flush commits by itself; on failure its changes stay pending.
    if (!db.FlushKeyValueTables()) {
        LogPrint(LOG_GENERAL, "%s Flush cache failed for db %s, error = %s\n", p, dbPath.c_str(),
                 db.GetErrorText().c_str());
        dropTarget();
        return false;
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
        // Saved at once, because logging may change errno.
        const int err = errno;
        LogPrint(LOG_GENERAL, "%s Rename %s to %s failed, error = %d\n", p, targetPath.c_str(), currentPath.c_str(),
                 err);
        dropTarget();
        return false;
    }
    // The old rows shared the main database with its other tables, so only their table is dropped,
    // and VACUUM then shrinks the file.
    if (source == &folderDb) {
        LogPrint(LOG_GENERAL, "%s Dropping old `files` table and vacuuming database \"%s\"\n", p, dbPath.c_str());
        if (!folderDb.Exec("DROP TABLE files"))
            LogPrint(LOG_GENERAL, "%s SQL `DROP TABLE files` failed for db %s, error = %d\n", p, dbPath.c_str(),
                     folderDb.GetErrorCode());
        // Vacuumed either way; a failed drop only leaves the old table behind.
        folderDb.ClearError();
        if (!folderDb.Exec("VACUUM"))
            LogPrint(LOG_GENERAL, "%s SQL `VACUUM` failed for db %s, error = %d\n", p, dbPath.c_str(),
                     folderDb.GetErrorCode());
    } else {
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
