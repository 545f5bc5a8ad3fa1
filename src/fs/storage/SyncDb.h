#pragma once
// A folder's database: the main file (the eight key/value tables and the
// archive table deleted_files2) and the files database beside it (the table
// files, one row per entry). Key/value changes wait in memory as pending
// changes until the owner flushes them inside its transaction; reads see
// them first. Failures stay in the connections (SqliteDb) until the next
// open (a write refused for want of room or for another process's lock
// until the next save, BeginSave, which keeps the folder blocked while it
// tries), and every operation but the raw file-row writer and the files
// scan does nothing while either connection holds one.
//
// Threads: the pending-changes mutex guards the eight pending maps only;
// SetValue, RemoveValue, GetPendingValue and GetPendingPartialMeta run on
// any thread. Everything else uses the connections, which carry no lock:
// the owner uses them from one thread at a time (core thread, its save and
// archive jobs, the loading thread during start-up). The host's error
// reporting runs on that thread too. The core thread asks BlocksFolder at
// any time.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fs/storage/SqliteDb.h"
#include "util/memory/ByteVector.h"

class BencodedDict;
class ErrorHandler;
class FolderKey;
class SyncDbHost;
class SyncFileEntry;
class TransferSettings;

class SyncDb {
public:
    // Ids of the key/value tables of the main database.
    enum TableId : int32_t {
        kMeta = 0,
        kPartialMeta = 1,
        kPeerId = 2,
        kFsAcl = 3,
        kFileId = 4,
        kPieces = 5,
        kConversionTable = 6,
        kFsError = 7,
    };
    static constexpr int32_t kTableCount = 8;
    // A real files row holds an entry's fixed part (88 bytes) and more.
    static constexpr size_t kMinFileRowData = 89;
    // First 8 bytes of an ident-tagged value (little-endian 0xFFAEBB556893BE3F).
    static constexpr uint64_t kIdentMagic = 0xFFAEBB556893BE3FULL;
    static constexpr size_t kIdentHeader = 12;

    // Unsigned bytewise, a prefix before every longer key that starts with it.
    struct KeyLess {
        bool operator()(const ByteVector& a, const ByteVector& b) const;
    };
    using PendingMap = std::map<ByteVector, ByteVector, KeyLess>;

    // A prepared query and its current row.
    struct RowCursor {
        SqliteStatement statement;
        SqliteRow row;

        explicit operator bool() const { return bool(row); }
        void Next() { row = statement.Step(); }
    };

    // The files table row by row; only rows holding a path and data of at
    // least kMinFileRowData bytes come out.
    class FilesScan {
    public:
        FilesScan() = default;
        FilesScan(FilesScan&&) noexcept = default;
        FilesScan& operator=(FilesScan&&) noexcept = default;

        // False at the end.
        bool HasRecord() const { return hasRecord_; }
        // The code the read stopped on before the end of the rows; 0 once
        // every row was read.
        int GetErrorCode() const { return cursor_.statement.GetErrorCode(); }
        void Next();
        // Move the current record out; fatal without one.
        std::string TakePath();
        ByteVector TakeData();
        // Swaps the current record with the caller's strings, whose room the
        // next record reuses; fatal without one.
        void SwapRecord(std::string& path, ByteVector& data);

    private:
        friend class SyncDb;

        RowCursor cursor_;
        std::string path_;
        ByteVector data_;
        bool hasRecord_ = false;
    };

    // A table's rows in SQLite's order; at its end when the current value is
    // empty, equal then to End().
    class KeyValueCursor {
    public:
        KeyValueCursor() = default;
        KeyValueCursor(KeyValueCursor&&) noexcept = default;
        KeyValueCursor& operator=(KeyValueCursor&&) noexcept = default;

        static const KeyValueCursor& End();

        const ByteVector& Key() const { return key_; }
        const ByteVector& Value() const { return value_; }
        KeyValueCursor& operator++();
        bool operator==(const KeyValueCursor& other) const { return value_.empty() && other.value_.empty(); }

    private:
        friend class SyncDb;

        void Read();

        RowCursor cursor_;
        ByteVector key_;
        ByteVector value_;
    };

    // Nothing is opened. host: error reporting and file deletion (null:
    // nothing reported, files deleted at once).
    SyncDb(std::string mainPath, std::shared_ptr<FolderKey> folderKey, std::shared_ptr<SyncDbHost> host = nullptr);
    // Closes both; with the delete-on-destruction flag set, deletes both files.
    virtual ~SyncDb();
    SyncDb(const SyncDb&) = delete;
    SyncDb& operator=(const SyncDb&) = delete;

    // A main path without its trailing '.', 'd' and 'b' characters (a set,
    // not a suffix): the stem of the files database and of older companions.
    static std::string DbBaseName(const std::string& mainPath);
    // DbBaseName, then ".files2.db". Existing folders find their files
    // database by this rule.
    static std::string MakeFilesDbPath(const std::string& mainPath);
    // The name of a key/value table; null for an id outside 0..7.
    static const char* TableName(int32_t id);

    // ---- files ----
    // Opens both databases (mode: db_preload_on_startup_mode, 0..2) and
    // creates the tables; the outcome is GetErrorCode.
    void Open(const TransferSettings& settings, int32_t mode);
    // The main database alone, with its pragmas.
    bool OpenMain(const TransferSettings& settings, bool preload);
    // A fresh files connection opened by mode: 0 read-write, 1 read-only
    // from memory, 2 read-only with read-ahead; 1 and 2 create nothing.
    // Statements prepared on the old files connection must be gone first.
    bool OpenFilesDb(const TransferSettings& settings, int32_t mode);
    // Closes both connections; their stored codes stay.
    void Close();
    // The check of a database taken into use (once, as its folder starts):
    // both files pass SQLite's quick_check and the files database holds its
    // table, which only a start killed while making the database leaves out.
    // What fails is kept as SQLITE_CORRUPT in its connection; false then, and
    // at once while an error is held.
    // filesPages false leaves the files database's pages to CheckFilesApart.
    bool CheckIntegrity(bool filesPages = true);
    // The files database's quick check on a read-only connection of its own,
    // which another thread may run while this one reads: the connection is
    // handed back, closed, holding what the check found.
    static std::unique_ptr<SqliteDb> CheckFilesApart(const std::string& filesPath);
    // Keeps on the files connection the damage such a check found, in place
    // of any error held; a check that could not run at all is done here.
    // True when damage was found.
    bool TakeFilesCheck(const SqliteDb& checked);
    void SetDeleteOnDestruction(bool on) { deleteOnDestruction_ = on; }

    SqliteDb& GetMainDb() { return main_; }
    SqliteDb& GetFilesDb() { return *files_; }
    const std::string& GetMainPath() const { return main_.GetName(); }

    // Less free space than this reads as no room: a save's pages and their
    // write-ahead log need some.
    static constexpr int64_t kRoomForASave = int64_t{1} << 20;

    // ---- errors ----
    // The files connection's code when it holds one, else the main one's.
    int GetErrorCode() const;
    std::string GetErrorText() const;
    // Whether the folder waits for the database: while an error is held,
    // and from the moment a save lets a refusal go until a save ends
    // holding none. The core thread asks while a save runs.
    bool BlocksFolder() const;
    // Whether every code held is a refusal for want of room (SQLITE_FULL),
    // which room lets go: false while none is held.
    bool WaitsForRoom() const;
    // Hands SE_FS_DATABASE_ERROR while BlocksFolder, else 0, to the folder.
    void ReportError();

    // A save under way, from BeginSave until it goes.
    class [[nodiscard]] SaveRun {
    public:
        explicit SaveRun(SyncDb& db) : db_(db) {}
        ~SaveRun() { db_.EndSave(); }
        SaveRun(const SaveRun&) = delete;
        SaveRun& operator=(const SaveRun&) = delete;

    private:
        SyncDb& db_;
    };
    // Before each save, which holds the answer until it ends: the folder is
    // shown what the last one left (the database error, or none), then a
    // write refused for want of room (SQLITE_FULL) or for a lock another
    // process held (SQLITE_BUSY), which say nothing of the files, is let go,
    // so that this save tries again and saving resumes once the volume has
    // room or the lock is gone. The folder stays blocked while the save
    // tries: until it ends with no error held, and at once again when one of
    // its writes fails. A save that wrote nothing tells nothing of the room:
    // after a refusal for want of room it ends the block only when the
    // volume reads as roomy, and otherwise leaves the refusal as it found
    // it. Damage and every other failure stay held. One save at a time:
    // saves take the database's turn.
    SaveRun BeginSave();
    // Stores the handler, then reports the current state even if unchanged.
    virtual void SetErrorHandler(std::weak_ptr<ErrorHandler> handler);

    // ---- files table, archive and scan ----
    // INSERT OR REPLACE of one row through a statement reused across calls,
    // whatever error is held; true when the files connection holds none.
    // The bytes must stay alive until the call returns.
    bool WriteFileRow(std::string_view path, const ByteVector& data, SqliteStatement& statement);
    // The entry's row (its path and stored form) through the reusable
    // statement; false at once while either connection holds an error. The
    // entry's modified mark is left alone: only a committed row clears it.
    bool SaveFileEntry(const SyncFileEntry& entry, SqliteStatement& statement);
    // Saves the entries in one transaction of its own on the files
    // connection (the caller holds none there). Their modified marks are
    // cleared only once every row and the COMMIT succeeded; after a failure
    // they all stay set, so the next save writes them again.
    bool SaveFileEntries(std::span<SyncFileEntry* const> entries);
    bool FilesTableExists();
    FilesScan StartFilesScan();
    // path, hash, data, original_path, revision, ordered by hash; an empty
    // cursor while an error is held.
    RowCursor ReadDeletedFiles();
    bool AddDeletedFile(const std::string& path, const std::string& originalPath, const ByteVector& hash,
                        const BencodedDict& data, int32_t revision, SqliteStatement& statement);
    bool RemoveDeletedFile(const std::string& path);

    // ---- key/value tables ----
    // Any thread: the pending entry of the key becomes the value.
    void SetValue(int32_t id, const ByteVector& key, const ByteVector& value);
    void SetValue(int32_t id, const ByteVector& key, ByteVector&& value);
    // Any thread: the next flush deletes the key's row.
    void RemoveValue(int32_t id, const ByteVector& key);
    void RemoveValue(const ByteVector& key) { RemoveValue(kMeta, key); }
    // Any thread: the pending value (empty for a pending deletion) and
    // false; without a pending entry empty and true.
    std::pair<ByteVector, bool> GetPendingValue(int32_t id, const ByteVector& key) const;
    std::pair<ByteVector, bool> GetPendingValue(const ByteVector& key) const { return GetPendingValue(kMeta, key); }
    // The pending value, else the stored one; empty while an error is held.
    ByteVector GetValue(int32_t id, const ByteVector& key);
    ByteVector GetValue(const ByteVector& key) { return GetValue(kMeta, key); }
    // Writes one row at once; pending changes stay as they are.
    bool WriteValueNow(int32_t id, const ByteVector& key, const ByteVector& value);
    // Writes every pending change in one transaction of its own (a
    // savepoint inside one the caller holds). When a statement or the COMMIT
    // fails, every taken change is pending again unless the key changed
    // meanwhile, and the first error stays held. A caller's own transaction
    // around it commits after the flush answered: its failure is the caller's.
    bool FlushKeyValueTables();
    // Deletes every row of the table, also while an error is held.
    void ClearTable(int32_t id);
    // The end cursor while an error is held or for a bad id.
    KeyValueCursor BeginKeyValues(int32_t id);

    // ---- partial metadata (table 1): values tagged with an ident ----
    static ByteVector EncodeIdentValue(const ByteVector& ident, const ByteVector& payload);
    // Payload and ident; an untagged or malformed value is all payload with
    // an empty ident (a malformed one is logged).
    std::pair<ByteVector, ByteVector> DecodeIdentValue(const ByteVector& value) const;
    void SetPartialMeta(const ByteVector& key, const ByteVector& ident, const ByteVector& payload);
    bool WritePartialMetaNow(const ByteVector& key, const ByteVector& ident, const ByteVector& payload);
    // Any thread: decodes a pending value; its payload when it was stored
    // for the expected ident, else empty; not-pending false either way.
    std::pair<ByteVector, bool> GetPendingPartialMeta(const ByteVector& key, const ByteVector& expectedIdent) const;
    // The stored value only; its payload when it was stored for the
    // expected ident. A value without an ident (an old one) matches only an
    // empty expected ident.
    ByteVector GetPartialMeta(const ByteVector& key, const ByteVector& expectedIdent);

private:
    void ApplyPragmas(SqliteDb& db, const TransferSettings& settings, bool preload);
    void CreateTables(bool readOnly);
    void DeleteDatabaseFile(const SqliteDb& db);
    void Report(bool force);
    // A save's end: a refusal it let go no longer blocks once none is held.
    void EndSave();
    // The payload of a partial-meta value when it was stored for the
    // expected ident; empty otherwise.
    ByteVector PayloadFor(const ByteVector& value, const ByteVector& expectedIdent) const;
    // The value read of a key/value table, prepared once per connection:
    // a torrent's metadata is read once per file served.
    SqliteStatement& ValueQuery(int32_t id);
    void FinalizeValueQueries();

    SqliteDb main_;
    std::unique_ptr<SqliteDb> files_;
    // Finalized before the main connection closes. One read at a time uses
    // them: the disk thread and the core thread both read values.
    std::array<SqliteStatement, kTableCount> valueQueries_;
    std::mutex valueQueryMutex_;
    std::array<PendingMap, kTableCount> pending_;
    // The changes a flush took and has not committed yet: readers still
    // find them here, not the older rows of the tables.
    std::shared_ptr<const std::array<PendingMap, kTableCount>> flushing_;
    bool deleteOnDestruction_ = false;
    mutable std::mutex pendingMutex_;
    std::shared_ptr<FolderKey> folderKey_;
    std::shared_ptr<SyncDbHost> host_;
    std::string logName_;
    // Set by a save that let a refusal go, before the code goes; read by
    // the core thread after the codes (BlocksFolder).
    std::atomic<bool> retrying_{false};
    // What the save under way let go (main, files connection: 0 for none),
    // and the rows both connections had changed as it began.
    std::array<int, 2> letGo_{};
    int64_t changesAtSave_ = 0;
};
