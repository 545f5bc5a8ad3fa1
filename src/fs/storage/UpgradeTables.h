#pragma once
// Upgrade steps of a folder database's main tables from older layouts. The
// folder database runs them while it creates its tables.
//
// Threads: none of their own; they run on the thread using the connection.
// Each runs as one transaction (a savepoint inside one the caller has
// open): on failure the database is as it was and the connection holds the
// error.

class SqliteDb;

namespace Upgrade {

// Columns hash/data, path/data of meta and partial_meta become key/value.
bool UpgradeMetaTables(SqliteDb& db);
// Copies deleted_files into deleted_files2, then drops deleted_files.
bool UpgradeDeletedFiles(SqliteDb& db);
// Adds original_path and revision to deleted_files2.
bool UpgradeDeletedFiles2(SqliteDb& db);

}  // namespace Upgrade
