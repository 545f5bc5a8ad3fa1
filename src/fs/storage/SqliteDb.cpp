/*
 * Runs SQL on SQLite through a connection, prepared statements, row readers and scoped
 * transactions that record failures as codes instead of throwing. A statement holds its own code
 * and hands it to the connection when it is stepped, reset or released; the connection keeps the
 * first code it gets until it is cleared or reopened. While a code is held, Exec and QuickCheck
 * refuse to run and a new transaction does not begin, and an open transaction ends in a rollback.
 * Parameters are bound left to right without copying, then Step or Execute runs the statement, and
 * a row reads its columns in the same order.
 */
#include "fs/storage/SqliteDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "fs/storage/DamagedDb.h"
#include "util/SyncPlatformApi.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace sqlite_db_impl {
namespace {

// SQLite binds a null pointer as SQL NULL; an empty text or blob is a value.
const char kEmptyValue[1] = {0};

// With no handle there is no connection message to ask for, so the generic text of the code is
// used.
const char* Message(sqlite3* handle, int rc) { return handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc); }
int OsError(sqlite3* handle) { return handle != nullptr ? sqlite3_system_errno(handle) : 0; }

// "DB error: %d (%s), OS error: %d (%s)" of the failure that just happened.
std::string FailureText(sqlite3* handle, int rc) {
    const int osError = OsError(handle);
    return StrFormat("DB error: %d (%s), OS error: %d (%s)", rc, Message(handle, rc), osError,
                     PlatformApi::ErrnoToString(osError).c_str());
}

}  // namespace
}  // namespace sqlite_db_impl

// ---- SqliteDb ----

SqliteDb::SqliteDb(std::string name) : name_(std::move(name)) {}

SqliteDb::~SqliteDb() { Close(); }

bool SqliteDb::OpenWith(int flags, const char* vfsName, const char* what) {
    code_ = 0;
    // Reopening drops the old handle first, so one object never holds two.
    Close();
    const int rc = sqlite3_open_v2(name_.c_str(), &handle_, flags, vfsName);
    // A failed open usually still leaves a handle, which is where the message is read from. That
    // handle stays held until Close, the next open or the destructor.
    KeepError(rc);
    if (rc != SQLITE_OK) {
        LogPrint(LOG_DB, "SQLITE[%s]: %s failed - %s", name_.c_str(), what, GetErrorText().c_str());
        return false;
    }
    // From here on failures carry extended codes, such as SQLITE_IOERR_CORRUPTFS instead of plain
    // SQLITE_IOERR, so comparing a kept code with a primary one can miss.
    sqlite3_extended_result_codes(handle_, 1);
    return true;
}

bool SqliteDb::Open() { return OpenWith(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr, "sqlite3_open"); }

bool SqliteDb::OpenV2(int flags, const char* vfsName) { return OpenWith(flags, vfsName, "sqlite3_open_v2"); }

bool SqliteDb::Close() {
    if (handle_ == nullptr) return false;
    // Statements still alive are finalized by their owners later; v2 defers
    // the close until then instead of failing.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    // A SqliteTransaction still alive finds the handle null when it ends and returns before
    // counting down, so the count stays at zero.
    transactionDepth_ = 0;
    return true;
}

bool SqliteDb::Exec(const char* sql) {
    if (code_ != 0) return false;
    ExecControl(sql);
    // The code was zero on entry and ExecControl keeps any failure, so a zero here means the whole
    // text ran. After a failure, statements earlier in the text have still taken effect unless a
    // transaction undoes them.
    return code_ == 0;
}

void SqliteDb::KeepError(int code) {
    if (code_ != 0 || code == 0) return;
    code_ = code;
    // Message and errno are copied at once because the next SQLite call on this handle may replace
    // them.
    message_ = sqlite_db_impl::Message(handle_, code);
    osError_ = sqlite_db_impl::OsError(handle_);
}

int SqliteDb::ExecControl(const char* sql) {
    // A closed connection answers SQLITE_MISUSE, which is kept and logged like any other failure.
    const int rc = handle_ != nullptr ? sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        KeepError(rc);
        // The text shows this failure even when an earlier one is kept.
        LogPrint(LOG_DB, "SQLITE[%s]: sqlite3_exec failed for '%s' - %s", name_.c_str(), sql,
                 sqlite_db_impl::FailureText(handle_, rc).c_str());
    }
    return rc;
}

bool SqliteDb::TableExists(const char* name) {
    SqliteStatement query(*this, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    std::string found;
    query.BindText(name).Step().ReadText(found);
    // False also covers a query that failed; HasError tells the two apart. The comparison is
    // case-sensitive, so a table created as "Items" is not found as "items".
    return !found.empty();
}

bool SqliteDb::QuickCheck() {
    if (code_ != 0) return false;
    // One line of findings is enough to know; the rest would cost reading on.
    std::string verdict;
    {
        // The inner scope finalizes the statement, ending its read, before the verdict is judged.
        SqliteStatement check(*this, "PRAGMA quick_check(1)");
        check.Step().ReadText(verdict);
    }
    // The check itself failed to run; Step has already kept and logged that code, so it is not
    // mistaken for damage.
    if (code_ != 0) return false;
    if (verdict == "ok") return true;
    // Its findings come as lines; the message stays on one log line.
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');
    // A page the check could not read says nothing of the file: the read's
    // own code is kept (an I/O error, a lock), as a query's read keeps it.
    // A read the device failed (EIO) SQLite takes for damage, as a query does.
    static constexpr char kUnread[] = "unable to get the page. error code=";
    const size_t unread = verdict.find(kUnread);
    // The sizeof counts the terminating NUL, hence the minus one to land on the first digit. A
    // verdict ending in "error code=8458" gives 8458, SQLITE_IOERR_CORRUPTFS, and goes to
    // KeepDamage; 266, SQLITE_IOERR_READ, is kept as it is unless IsDatabaseDamageCode claims it.
    const int readCode = unread == std::string::npos ? 0 : std::atoi(verdict.c_str() + unread + sizeof kUnread - 1);
    if (readCode != 0 && readCode != SQLITE_IOERR_CORRUPTFS && !IsDatabaseDamageCode(readCode)) {
        // Set directly instead of through KeepError, which would take the message from the handle;
        // only the verdict describes this failure.
        code_ = readCode;
        message_ = verdict;
        osError_ = sqlite_db_impl::OsError(handle_);
    } else {
        KeepDamage(verdict.empty() ? "quick_check gave no answer" : verdict);
    }
    LogPrint(LOG_DB, "SQLITE[%s]: quick_check failed - %s", name_.c_str(), GetErrorText().c_str());
    return false;
}

void SqliteDb::TakeErrorOf(const SqliteDb& other) {
    if (code_ != 0 || other.code_ == 0) return;
    // Code, message and errno move together, so GetErrorText describes one single failure.
    code_ = other.code_.load();
    message_ = other.message_;
    osError_ = other.osError_;
}

void SqliteDb::KeepDamage(const std::string& message) {
    if (code_ != 0) return;
    code_ = SQLITE_CORRUPT;
    message_ = message;
    osError_ = 0;
}

// Rows changed by triggers count too. Compare two readings from the same open connection, since a
// reopened one starts from zero.
int64_t SqliteDb::TotalChanges() const { return handle_ != nullptr ? sqlite3_total_changes64(handle_) : 0; }

std::string SqliteDb::GetErrorText() const {
    if (code_ == 0) return std::string();
    return StrFormat("DB error: %d (%s), OS error: %d (%s)", code_.load(), message_.c_str(), osError_,
                     PlatformApi::ErrnoToString(osError_).c_str());
}

// ---- SqliteRow ----

SqliteRow& SqliteRow::ReadText(std::string& out) {
    if (stmt_ == nullptr) return *this;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column_));
    // The length is asked after the text, because fetching the text may convert the value and the
    // byte count must be that of the converted form. SQL NULL gives an empty string.
    const int length = sqlite3_column_bytes(stmt_, column_);
    out.assign(text != nullptr ? text : "", text != nullptr ? size_t(length) : 0);
    ++column_;
    return *this;
}

SqliteRow& SqliteRow::ReadTextBytes(std::string& out) {
    if (stmt_ == nullptr) return *this;
    // The type must be asked before any read converts the value.
    if (sqlite3_column_type(stmt_, column_) != SQLITE_BLOB) return ReadText(out);
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column_));
    const int length = sqlite3_column_bytes(stmt_, column_);
    // An empty blob comes back as a null pointer and clears the target.
    if (bytes != nullptr)
        out.assign(bytes, size_t(length));
    else
        out.clear();
    ++column_;
    return *this;
}

SqliteRow& SqliteRow::ReadBlob(ByteVector& out) {
    if (stmt_ == nullptr) return *this;
    const void* data = sqlite3_column_blob(stmt_, column_);
    const int length = sqlite3_column_bytes(stmt_, column_);
    // Copied straight in: a resize would first zero what the copy overwrites.
    // Bytes the vector already holds are overwritten with one memcpy; the
    // vector's own copy into new room goes byte by byte.
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t size = static_cast<size_t>(length);
    if (bytes == nullptr) {
        out.clear();
    } else if (size <= out.size()) {
        // Reading 40 bytes into a vector of 100 overwrites the first 40 and cuts the rest; reading
        // 200 into it takes the assign branch.
        std::memcpy(out.data(), bytes, size);
        out.resize(size);
    } else {
        out.assign(bytes, bytes + size);
    }
    ++column_;
    return *this;
}

SqliteRow& SqliteRow::ReadInt64(int64_t& out) {
    if (stmt_ == nullptr) return *this;
    out = sqlite3_column_int64(stmt_, column_++);
    return *this;
}

SqliteRow& SqliteRow::ReadInt(int32_t& out) {
    if (stmt_ == nullptr) return *this;
    // Keeps only the low 32 bits: a stored 4294967297 reads as 1. Use ReadInt64 where values can
    // be larger.
    out = sqlite3_column_int(stmt_, column_++);
    return *this;
}

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(SqliteDb& db, const char* sql) : db_(&db), sql_(sql), dbName_(db.GetName()) {
    // Only the first statement in sql is compiled; text after it is ignored. A text with nothing
    // to run prepares without error but leaves stmt_ null, which Step reports as SQLITE_MISUSE.
    code_ = db.handle_ != nullptr ? sqlite3_prepare_v2(db.handle_, sql, -1, &stmt_, nullptr) : SQLITE_MISUSE;
    if (code_ != SQLITE_OK) {
        stmt_ = nullptr;
        LogPrint(LOG_DB, "SQLITE[%s]: sqlite3_prepare_v2 failed for '%s' - %s", dbName_.c_str(), sql_.c_str(),
                 sqlite_db_impl::FailureText(db.handle_, code_).c_str());
    }
}

SqliteStatement::~SqliteStatement() { Release(); }

void SqliteStatement::Release() {
    // A statement that never prepared, or was moved from, hands nothing over here; a failed
    // prepare reaches the connection only through Step, Execute or Reset.
    if (stmt_ == nullptr) return;
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_->KeepError(code_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      code_(other.code_),
      position_(other.position_),
      sql_(std::move(other.sql_)),
      dbName_(std::move(other.dbName_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // Must come before db_ and code_ are replaced, so the old code reaches the old connection.
        Release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        code_ = other.code_;
        position_ = other.position_;
        sql_ = std::move(other.sql_);
        dbName_ = std::move(other.dbName_);
    }
    return *this;
}

SqliteRow SqliteStatement::Step() {
    if (code_ != 0 || stmt_ == nullptr) {
        // Nothing runs, and the batch learns why: a query whose prepare
        // failed must not pass for one without rows.
        if (db_ != nullptr) db_->KeepError(code_ != 0 ? code_ : SQLITE_MISUSE);
        return SqliteRow();
    }
    const int rc = sqlite3_step(stmt_);
    // The row borrows the statement, so its columns must be read before the next Step.
    if (rc == SQLITE_ROW) return SqliteRow(stmt_);
    // A further Step after the end would run the statement again from the start, so loops must
    // stop at the first empty row.
    if (rc == SQLITE_DONE) return SqliteRow();
    // Blocks later steps until a bind succeeds; Reset rewinds the statement but leaves this code.
    code_ = rc;
    db_->KeepError(rc);
    LogPrint(LOG_DB, "SQLITE[%s]: sqlite3_step failed for '%s' - %s", dbName_.c_str(), sql_.c_str(),
             sqlite_db_impl::FailureText(db_->handle_, rc).c_str());
    return SqliteRow();
}

SqliteStatement& SqliteStatement::Execute() {
    Step();
    // The reset repeats the step's failure code, which is already held, so its result is ignored.
    // Without the reset SQLite would refuse the next binds.
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
    position_ = 1;
    if (db_ != nullptr) db_->KeepError(code_);
    return *this;
}

SqliteStatement& SqliteStatement::Reset() {
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
    position_ = 1;
    // This is where a failed bind reaches the connection when the statement is never stepped.
    if (db_ != nullptr) db_->KeepError(code_);
    return *this;
}

SqliteStatement& SqliteStatement::AfterBind(int rc, const char* function) {
    code_ = rc;
    if (rc != SQLITE_OK) {
        LogPrint(LOG_DB, "SQLITE[%s]: %s failed for '%s' (%d) - %s", dbName_.c_str(), function, sql_.c_str(), position_,
                 sqlite_db_impl::FailureText(db_ != nullptr ? db_->handle_ : nullptr, rc).c_str());
    }
    // Advances after a failure as well, so the values that follow still land on their own
    // parameters.
    ++position_;
    return *this;
}

SqliteStatement& SqliteStatement::BindText(const char* text) {
    // A null pointer binds as empty text, not as SQL NULL.
    return BindText(text, text != nullptr ? std::strlen(text) : 0);
}

SqliteStatement& SqliteStatement::BindText(const std::string& text) { return BindText(text.data(), text.size()); }

SqliteStatement& SqliteStatement::BindText(const char* text, size_t length) {
    // SQLITE_STATIC makes SQLite keep the caller's pointer, so the text must stay unchanged and
    // alive until the statement has run.
    const int rc = stmt_ == nullptr
                       ? SQLITE_MISUSE
                       : sqlite3_bind_text64(stmt_, position_, text != nullptr ? text : sqlite_db_impl::kEmptyValue,
                                             length, SQLITE_STATIC, SQLITE_UTF8);
    return AfterBind(rc, "sqlite3_bind_text_tstr");
}

SqliteStatement& SqliteStatement::BindBlob(const void* data, size_t length) {
    const int rc = stmt_ == nullptr
                       ? SQLITE_MISUSE
                       : sqlite3_bind_blob64(stmt_, position_, data != nullptr ? data : sqlite_db_impl::kEmptyValue,
                                             length, SQLITE_STATIC);
    return AfterBind(rc, "sqlite3_bind_blob");
}

SqliteStatement& SqliteStatement::BindBlob(const ByteVector& bytes) { return BindBlob(bytes.data(), bytes.size()); }

SqliteStatement& SqliteStatement::BindInt64(int64_t value) {
    const int rc = stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_bind_int64(stmt_, position_, value);
    return AfterBind(rc, "sqlite3_bind_int64");
}

SqliteStatement& SqliteStatement::BindInt(int32_t value) {
    const int rc = stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_bind_int(stmt_, position_, value);
    return AfterBind(rc, "sqlite3_bind_int");
}

// ---- SqliteTransaction ----

namespace sqlite_db_impl {
// Deeper levels reuse this name. SQLite resolves it to the most recent savepoint, so nested
// transactions must end in reverse order, as scoped objects do.
constexpr char kSavepoint[] = "SAVEPOINT nested_batch";
constexpr char kRelease[] = "RELEASE nested_batch";
constexpr char kRollbackTo[] = "ROLLBACK TO nested_batch";
}  // namespace sqlite_db_impl

SqliteTransaction::SqliteTransaction(SqliteDb* db) : db_(db) {
    if (db_ == nullptr || db_->HasError() || db_->handle_ == nullptr) return;
    // A transaction the caller opened by hand counts as open too.
    nested_ = db_->transactionDepth_ > 0 || sqlite3_get_autocommit(db_->handle_) == 0;
    // BEGIN takes no lock yet; a busy database can first show at a later statement. If this fails,
    // the code is kept and the destructor does nothing.
    began_ = db_->Exec(nested_ ? sqlite_db_impl::kSavepoint : "BEGIN");
    if (began_) ++db_->transactionDepth_;
}

SqliteTransaction::~SqliteTransaction() {
    if (!began_ || db_->handle_ == nullptr) return;
    --db_->transactionDepth_;
    sqlite3* handle = db_->handle_;
    // A held error skips the commit, and a failing commit falls through to the rollback below.
    // ExecControl is used because Exec refuses to run while an error is held.
    if (!db_->HasError() && db_->ExecControl(nested_ ? sqlite_db_impl::kRelease : "COMMIT") == SQLITE_OK) return;
    // SQLite may already have rolled the whole transaction back itself.
    if (sqlite3_get_autocommit(handle) != 0) return;
    if (nested_) {
        db_->ExecControl(sqlite_db_impl::kRollbackTo);
        // ROLLBACK TO undoes the changes but leaves the savepoint open; the release removes it.
        db_->ExecControl(sqlite_db_impl::kRelease);
    } else {
        db_->ExecControl("ROLLBACK");
    }
}

void SqliteSetTempDirectory(const char* path) {
    // SQLite expects this global to hold memory from its own allocator, hence sqlite3_mprintf and
    // sqlite3_free.
    char* copy = sqlite3_mprintf("%s", path != nullptr ? path : "");
    char* previous = sqlite3_temp_directory;
    sqlite3_temp_directory = copy;
    sqlite3_free(previous);
}

bool SqliteIsJournalMode(const std::string& mode) {
    static constexpr const char* kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    std::string upper(mode);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // The whole text must match: "wal" passes, while " WAL" or "WAL; x" does not.
    return std::any_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return upper == m; });
}
