#include "fs/storage/SyncDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/DamagedDb.h"
#include "fs/storage/DeleteDBJob.h"
#include "fs/storage/DeletedFilesSchema.h"
#include "fs/storage/SQLiteVFS.h"
#include "fs/storage/SyncDbHost.h"
#include "fs/storage/UpgradeTables.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"

namespace sync_db_impl {
namespace {

constexpr char kFilesSuffix[] = ".files2.db";
constexpr char kCreateFiles[] =
    "CREATE TABLE IF NOT EXISTS files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";

}  // namespace
}  // namespace sync_db_impl

// ---- names ----

bool SyncDb::KeyLess::operator()(const ByteVector& a, const ByteVector& b) const {
    const size_t common = std::min(a.size(), b.size());
    const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return c != 0 ? c < 0 : a.size() < b.size();
}

const char* SyncDb::TableName(int32_t id) {
    static constexpr const char* kNames[kTableCount] = {"meta",    "partial_meta", "peer_id",          "fs_acl",
                                                        "file_id", "pieces",       "conversion_table", "fs_error"};
    return id >= 0 && id < kTableCount ? kNames[id] : nullptr;
}

std::string SyncDb::DbBaseName(const std::string& mainPath) { return TrimRight(mainPath, ".db"); }

std::string SyncDb::MakeFilesDbPath(const std::string& mainPath) {
    return DbBaseName(mainPath) + sync_db_impl::kFilesSuffix;
}

// ---- construction and files ----

SyncDb::SyncDb(std::string mainPath, std::shared_ptr<FolderKey> folderKey, std::shared_ptr<SyncDbHost> host)
    : main_(std::move(mainPath)),
      files_(std::make_unique<SqliteDb>(MakeFilesDbPath(main_.GetName()))),
      folderKey_(std::move(folderKey)),
      host_(std::move(host)),
      logName_(folderKey_ ? folderKey_->GetShortName() : std::string()) {}

SyncDb::~SyncDb() {
    Close();
    if (deleteOnDestruction_) {
        DeleteDatabaseFile(main_);
        DeleteDatabaseFile(*files_);
    }
}

void SyncDb::FinalizeValueQueries() {
    std::lock_guard<std::mutex> lock(valueQueryMutex_);
    for (SqliteStatement& query : valueQueries_) query = SqliteStatement();
}

void SyncDb::Open(const TransferSettings& settings, int32_t mode) {
    const bool preload = mode == 1 || mode == 2;
    FinalizeValueQueries();
    retrying_ = false;
    main_.Open();
    // The main database is written (and may be upgraded) now: it keeps the
    // configured durability whatever the files database is opened for.
    ApplyPragmas(main_, settings, false);
    OpenFilesDb(settings, mode);
    CreateTables(preload);
}

bool SyncDb::OpenMain(const TransferSettings& settings, bool preload) {
    FinalizeValueQueries();
    main_.Open();
    ApplyPragmas(main_, settings, preload);
    return !main_.HasError();
}

bool SyncDb::OpenFilesDb(const TransferSettings& settings, int32_t mode) {
    files_ = std::make_unique<SqliteDb>(MakeFilesDbPath(main_.GetName()));
    const bool preload = mode == 1 || mode == 2;
    if (!preload) {
        files_->Open();
    } else {
        // Registers once per process; later calls answer the first result.
        if (const int rc = SQLiteVFS::Init(); rc != SQLITE_OK)
            LogPrint(LOG_DB, "SyncDB[%s]: SQLiteVFS::Init failed - %d", logName_.c_str(), rc);
        files_->OpenV2(SQLITE_OPEN_READONLY, mode == 1 ? SQLiteVFS::kWholeFileName : SQLiteVFS::kReadAheadName);
    }
    ApplyPragmas(*files_, settings, preload);
    files_->InitDbData();
    return !files_->HasError();
}

void SyncDb::Close() {
    FinalizeValueQueries();
    main_.Close();
    files_->Close();
}

bool SyncDb::CheckIntegrity(bool filesPages) {
    if (!main_.QuickCheck() || (filesPages && !files_->QuickCheck())) return false;
    if (FilesTableExists()) return true;
    files_->KeepDamage("no table files: the database was never completed");
    return false;
}

std::unique_ptr<SqliteDb> SyncDb::CheckFilesApart(const std::string& filesPath) {
    auto checked = std::make_unique<SqliteDb>(filesPath);
    if (checked->OpenV2(SQLITE_OPEN_READONLY, nullptr)) checked->QuickCheck();
    checked->Close();
    return checked;
}

bool SyncDb::TakeFilesCheck(const SqliteDb& checked) {
    if (!checked.HasError()) return false;
    if (IsDatabaseDamageCode(checked.GetErrorCode())) {
        files_->ClearError();
        files_->TakeErrorOf(checked);
        return true;
    }
    files_->QuickCheck();
    return IsDatabaseDamageCode(files_->GetErrorCode());
}

void SyncDb::ApplyPragmas(SqliteDb& db, const TransferSettings& settings, bool preload) {
    if (preload) {
        db.Exec("PRAGMA synchronous = 0");
        return;
    }
    db.Exec(StrFormat("PRAGMA synchronous = %d", settings.Get<int>(tsid::db_synchronous_mode)).c_str());
    std::string journal = settings.Get<std::string>(tsid::db_journal_mode);
    if (!SqliteIsJournalMode(journal)) {
        LogPrint(LOG_DB, "SyncDB[%s]: unknown db_journal_mode '%s', using WAL", logName_.c_str(), journal.c_str());
        journal = "WAL";
    }
    db.Exec(StrFormat("PRAGMA journal_mode = %s", journal.c_str()).c_str());
}

void SyncDb::CreateTables(bool readOnly) {
    {
        // All or nothing: a failed step leaves the error held and the
        // transaction rolls back.
        SqliteTransaction transaction(&main_);
        if (main_.TableExists("meta") && !main_.TableExists("peer_id")) Upgrade::UpgradeMetaTables(main_);
        for (int32_t id = 0; id < kTableCount; ++id) {
            main_.Exec(
                StrFormat("CREATE TABLE IF NOT EXISTS %s(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL)",
                          TableName(id))
                    .c_str());
        }
        if (main_.TableExists("deleted_files")) {
            Upgrade::UpgradeDeletedFiles(main_);
        } else if (main_.TableExists("deleted_files2")) {
            Upgrade::UpgradeDeletedFiles2(main_);
        } else {
            main_.Exec(deleted_files_schema::kCreateTable);
            main_.Exec(deleted_files_schema::kCreateOriginalPathIndex);
        }
    }
    if (!readOnly && files_->GetHandle() != nullptr) files_->Exec(sync_db_impl::kCreateFiles);
}

void SyncDb::DeleteDatabaseFile(const SqliteDb& db) {
    auto job = std::make_unique<DeleteDBJob>(db.GetName());
    if (host_) {
        host_->RunDeleteJob(std::move(job));
        return;
    }
    job->Perform();
    job->Complete();
}

// ---- errors ----

int SyncDb::GetErrorCode() const { return files_->HasError() ? files_->GetErrorCode() : main_.GetErrorCode(); }

std::string SyncDb::GetErrorText() const {
    return files_->HasError() ? files_->GetErrorText() : main_.GetErrorText();
}

// The codes first: a save lets a code go only after it set the flag, and
// clears the flag only while no code is held.
bool SyncDb::BlocksFolder() const { return GetErrorCode() != 0 || retrying_; }

bool SyncDb::WaitsForRoom() const {
    bool full = false;
    const std::array<const SqliteDb*, 2> connections{&main_, files_.get()};
    for (const SqliteDb* db : connections) {
        const int code = db->GetErrorCode();
        if (code == 0) continue;
        if ((code & 0xFF) != SQLITE_FULL) return false;
        full = true;
    }
    return full;
}

void SyncDb::Report(bool force) {
    if (!host_) return;
    const SYNC_ERROR code = BlocksFolder() ? SE_FS_DATABASE_ERROR : 0;
    host_->ReportError(code, force, GetErrorText());
}

void SyncDb::ReportError() { Report(false); }

SyncDb::SaveRun SyncDb::BeginSave() {
    Report(false);
    const std::array<SqliteDb*, 2> connections{&main_, files_.get()};
    for (size_t i = 0; i < connections.size(); ++i) {
        SqliteDb* db = connections[i];
        letGo_[i] = 0;
        const int primary = db->GetErrorCode() & 0xFF;
        if (primary != SQLITE_FULL && primary != SQLITE_BUSY) continue;
        // Until this save ends the folder must not take the cleared code for
        // room or a free lock: what the block held back would run while the
        // volume is full or the lock held.
        retrying_ = true;
        letGo_[i] = db->GetErrorCode();
        db->ClearError();
    }
    changesAtSave_ = main_.TotalChanges() + files_->TotalChanges();
    return SaveRun(*this);
}

void SyncDb::EndSave() {
    // A failed write keeps the folder blocked by its code; the next save
    // lets it go under the flag again.
    if (GetErrorCode() != 0) return;
    // A save with nothing to write (an archive with no change) commits
    // nothing on a full volume too: ending the block then would run what it
    // held back until the next save with rows is refused again.
    const bool fullLetGo = (letGo_[0] & 0xFF) == SQLITE_FULL || (letGo_[1] & 0xFF) == SQLITE_FULL;
    if (fullLetGo && main_.TotalChanges() + files_->TotalChanges() == changesAtSave_) {
        // An unreadable volume ends the block as before.
        const int64_t freeBytes = LocalFS::GetFreeSpaceForPath(main_.GetName().c_str());
        if (freeBytes >= 0 && freeBytes < kRoomForASave) {
            main_.RestoreError(letGo_[0]);
            files_->RestoreError(letGo_[1]);
            return;
        }
    }
    retrying_ = false;
}

void SyncDb::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    if (host_) host_->SetErrorHandler(std::move(handler));
    Report(true);
}

// ---- files table, archive and scan ----

bool SyncDb::WriteFileRow(std::string_view path, const ByteVector& data, SqliteStatement& statement) {
    if (!statement.IsPrepared())
        statement = SqliteStatement(*files_, "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)");
    statement.BindBlob(path.data(), path.size()).BindBlob(data).Execute();
    return !files_->HasError();
}

bool SyncDb::SaveFileEntry(const SyncFileEntry& entry, SqliteStatement& statement) {
    if (GetErrorCode() != 0) return false;
    // One buffer per thread keeps a save of many entries from allocating.
    thread_local ByteVector data;
    entry.WriteBinary(data);
    return WriteFileRow(entry.GetPath(), data, statement);
}

bool SyncDb::SaveFileEntries(std::span<SyncFileEntry* const> entries) {
    if (GetErrorCode() != 0) return false;
    {
        SqliteTransaction transaction(files_.get());
        if (!transaction.Began()) return false;
        SqliteStatement statement;
        for (const SyncFileEntry* entry : entries)
            if (!SaveFileEntry(*entry, statement)) break;
    }
    // The transaction commits as it ends, or rolls back after a failed row.
    if (files_->HasError()) return false;
    for (SyncFileEntry* entry : entries) entry->SetModified(false, false);
    return true;
}

bool SyncDb::FilesTableExists() { return files_->TableExists("files"); }

SyncDb::FilesScan SyncDb::StartFilesScan() {
    FilesScan scan;
    scan.cursor_.statement = SqliteStatement(*files_, "SELECT path, data FROM files");
    scan.Next();
    return scan;
}

void SyncDb::FilesScan::Next() {
    hasRecord_ = false;
    // The strings keep their size until the end: the next read overwrites
    // them in place.
    while (true) {
        cursor_.Next();
        if (!cursor_) {
            path_.clear();
            data_.clear();
            return;
        }
        // Paths are stored as blobs.
        cursor_.row.ReadTextBytes(path_).ReadBlob(data_);
        // Shorter data cannot hold an entry.
        if (data_.size() >= kMinFileRowData) {
            hasRecord_ = true;
            return;
        }
    }
}

std::string SyncDb::FilesScan::TakePath() {
    if (!hasRecord_) AssertFailed(QS_ASSERT_SOURCE("fs/storage/SyncDb"), __LINE__, kAssertCode);
    return std::move(path_);
}

ByteVector SyncDb::FilesScan::TakeData() {
    if (!hasRecord_) AssertFailed(QS_ASSERT_SOURCE("fs/storage/SyncDb"), __LINE__, kAssertCode);
    return std::move(data_);
}

void SyncDb::FilesScan::SwapRecord(std::string& path, ByteVector& data) {
    if (!hasRecord_) AssertFailed(QS_ASSERT_SOURCE("fs/storage/SyncDb"), __LINE__, kAssertCode);
    path_.swap(path);
    data_.swap(data);
}

SyncDb::RowCursor SyncDb::ReadDeletedFiles() {
    RowCursor cursor;
    if (GetErrorCode() != 0) return cursor;
    cursor.statement = SqliteStatement(
        main_, "SELECT path, hash, data, original_path, revision FROM deleted_files2 ORDER BY hash");
    cursor.Next();
    return cursor;
}

bool SyncDb::AddDeletedFile(const std::string& path, const std::string& originalPath, const ByteVector& hash,
                            const BencodedDict& data, int32_t revision, SqliteStatement& statement) {
    if (GetErrorCode() != 0) return false;
    if (!statement.IsPrepared()) {
        statement = SqliteStatement(
            main_, "INSERT OR REPLACE INTO deleted_files2(path, hash, data, original_path, revision) VALUES(?,?,?,?,?)");
    }
    const ByteVector encoded = data.SerializeToByteVector();
    statement.BindText(path).BindBlob(hash).BindBlob(encoded).BindText(originalPath).BindInt(revision).Execute();
    return !main_.HasError();
}

bool SyncDb::RemoveDeletedFile(const std::string& path) {
    if (GetErrorCode() != 0) return false;
    SqliteStatement statement(main_, "DELETE FROM deleted_files2 WHERE path=?");
    statement.BindText(path).Execute();
    return !main_.HasError();
}
