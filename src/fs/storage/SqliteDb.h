#pragma once
// The one way the agent reaches its SQLite databases: a connection
// (SqliteDb), a prepared statement (SqliteStatement), the row a step answers
// (SqliteRow) and a scoped transaction (SqliteTransaction). Nothing throws:
// a failure's SQLite result code stays in the object that produced it and is
// handed on to its connection, which keeps the first error of a batch until
// the caller clears it (ClearError) or opens again; users ask the connection
// (HasError) after a batch. Every failure is logged (mask LOG_DB) with the
// database's path, SQLite's code and message, and the system errno.
//
// Threads: no locks are taken. A connection, its statements and its
// transactions are used by one thread at a time; their users arrange that.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class ByteVector;

class SqliteDb {
public:
    // name: the database path, handed to SQLite when opening and shown in
    // every log line.
    explicit SqliteDb(std::string name);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Read-write, created when missing, default file system. Clears the
    // stored code first; false with the code kept on failure.
    bool Open();
    // The same with SQLite's open flags and a file system's name (null: the
    // default one).
    bool OpenV2(int flags, const char* vfsName);
    // Closes the handle; true when one was held. The stored code stays.
    bool Close();

    // Runs sql (several statements allowed) unless an error is held.
    bool Exec(const char* sql);
    // Whether a table of that name exists; the name is bound, never pasted.
    bool TableExists(const char* name);
    // SQLite's quick_check over the whole file: reads every page, so it runs
    // once as a database is taken into use, never on a running path. Damage
    // it reports is kept as SQLITE_CORRUPT with the first reported line as
    // the message; a page it could not read, with that read's code (an I/O
    // error is no damage). False then, and at once while an error is held.
    bool QuickCheck();
    // Keeps SQLITE_CORRUPT with the message, unless an error is held: damage
    // the caller found in what it read.
    void KeepDamage(const std::string& message);
    // Keeps other's code, message and OS error, unless an error is held: what
    // a second connection to the same file found.
    void TakeErrorOf(const SqliteDb& other);
    // This SQLite build carries no page-inspection tables; nothing to
    // register, so it succeeds without changing the code.
    void InitDbData() {}

    bool HasError() const { return code_ != 0; }
    int GetErrorCode() const { return code_; }
    void ClearError() { code_ = 0; }
    // Holds again a code ClearError let go, with the message and OS error it
    // had, unless an error was kept since.
    void RestoreError(int code) {
        if (code_ == 0) code_ = code;
    }
    // The rows this connection's statements inserted, changed or deleted
    // since it opened.
    int64_t TotalChanges() const;
    int GetOsError() const { return code_ != 0 ? osError_ : 0; }
    // Empty when no code is held; else "DB error: %d (%s), OS error: %d (%s)".
    std::string GetErrorText() const;

    // True while a SqliteTransaction begun on this connection is alive.
    bool InTransaction() const { return transactionDepth_ > 0; }
    sqlite3* GetHandle() const { return handle_; }
    const std::string& GetName() const { return name_; }

private:
    friend class SqliteStatement;
    friend class SqliteTransaction;

    bool OpenWith(int flags, const char* vfsName, const char* what);
    // The first error of a batch wins, with SQLite's message and the errno
    // of that moment; a later one is only logged.
    void KeepError(int code);
    // Runs sql whatever code is held (transaction control); logs a failure
    // and keeps its code as KeepError does. Answers SQLite's result.
    int ExecControl(const char* sql);

    sqlite3* handle_ = nullptr;
    std::string name_;
    // The folder's core thread reads it while its disk pool saves.
    std::atomic<int> code_{0};
    std::string message_;
    int osError_ = 0;
    int transactionDepth_ = 0;
};

// One row of a statement's result; reads take the columns in order. A row
// without statement (no row) reads nothing and leaves the targets alone.
// Valid until the statement steps, resets or goes away.
class SqliteRow {
public:
    SqliteRow() = default;
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

    explicit operator bool() const { return stmt_ != nullptr; }

    SqliteRow& ReadText(std::string& out);
    // A blob's bytes as they are stored; any other value as ReadText reads
    // it. Spares a blob the text conversion, which copies it.
    SqliteRow& ReadTextBytes(std::string& out);
    SqliteRow& ReadBlob(ByteVector& out);
    SqliteRow& ReadInt64(int64_t& out);
    SqliteRow& ReadInt(int32_t& out);

private:
    sqlite3_stmt* stmt_ = nullptr;
    int column_ = 0;
};

// A prepared statement of one connection, which must outlive it. Parameters
// are bound in order and without copying: the bound memory must stay alive
// until Execute or the last Step has run, so binding a temporary string or
// vector does not compile.
class SqliteStatement {
public:
    // Empty; filled by move assignment.
    SqliteStatement() = default;
    // Prepares sql. A failed prepare is logged and kept in the statement
    // until it is used: stepping runs nothing and hands the code to the
    // connection, binding fails with SQLITE_MISUSE.
    SqliteStatement(SqliteDb& db, const char* sql);
    // Finalizes and hands the statement's code to the connection.
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // The next row, or no row at the end, after a failure (kept in the
    // statement and at once in the connection) and while the statement holds
    // a code (nothing runs; the code goes to the connection as well).
    SqliteRow Step();
    // Steps once, resets, rewinds the bind position and hands the code to
    // the connection. Bound values stay bound until bound again.
    SqliteStatement& Execute();
    // Ends the current run (a query read without stepping to its end keeps
    // its read open), rewinds the bind position and hands the code to the
    // connection, for the statement to be bound and stepped again.
    SqliteStatement& Reset();

    // A successful bind clears the statement's code, so a statement reused
    // for the next row recovers from a failed one.
    SqliteStatement& BindText(const char* text);  // NUL-terminated
    SqliteStatement& BindText(const char* text, size_t length);
    SqliteStatement& BindText(const std::string& text);
    SqliteStatement& BindText(std::string&&) = delete;
    SqliteStatement& BindBlob(const void* data, size_t length);
    SqliteStatement& BindBlob(const ByteVector& bytes);
    SqliteStatement& BindBlob(ByteVector&&) = delete;
    SqliteStatement& BindInt64(int64_t value);
    SqliteStatement& BindInt(int32_t value);

    bool IsPrepared() const { return stmt_ != nullptr; }
    int GetErrorCode() const { return code_; }

private:
    SqliteStatement& AfterBind(int rc, const char* function);
    void Release();

    sqlite3_stmt* stmt_ = nullptr;
    SqliteDb* db_ = nullptr;
    int code_ = 0;
    int position_ = 1;
    std::string sql_;
    std::string dbName_;
};

// A scoped transaction: BEGIN at construction, COMMIT at the end when the
// connection holds no error, else ROLLBACK, so a batch in which a statement
// failed leaves nothing behind. A failing COMMIT is logged, its code kept in
// the connection and the transaction rolled back. Inside a transaction
// already open on the connection it is a savepoint, undone alone on
// failure; the error stays held, so the outer one rolls back as well unless
// the caller clears it. Begun while the connection holds an error, it does
// nothing. A null connection is accepted and does nothing.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDb* db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // Whether this object began a transaction or savepoint.
    bool Began() const { return began_; }

private:
    SqliteDb* db_;
    bool began_ = false;
    bool nested_ = false;
};

// Whether the text is a journal mode SQLite knows, in any case: a setting's
// text goes into a PRAGMA statement, so nothing else may.
bool SqliteIsJournalMode(const std::string& mode);

// Puts SQLite's temporary files into the folder at path (a copy is kept).
// Called once at start-up with the storage folder, before any connection.
void SqliteSetTempDirectory(const char* path);
