#pragma once
// The archive table's schema, shared by the folder database, the trash index
// and the upgrade that creates it from older tables. Constants only: no
// thread or lock concerns.

namespace deleted_files_schema {

inline constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB NOT "
    "NULL, original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT ROWID";
inline constexpr char kCreateOriginalPathIndex[] =
    "CREATE INDEX IF NOT EXISTS original_path_idx ON deleted_files2(original_path)";

}  // namespace deleted_files_schema
