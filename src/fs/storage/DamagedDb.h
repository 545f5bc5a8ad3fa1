#pragma once
// A folder database SQLite cannot read as one: not a database at all, or a
// damaged one. It holds only what the folder on disk and the peers can give
// again, so its owner keeps the files aside (renamed, never deleted) and
// starts a new database. A file that is busy or locked, an I/O error, a
// full disk or a refused permission is no damage: such a file stays where
// it is, and the error stays with the connection.
//
// Threads: no state of its own; the caller owns the connections, as for
// SyncDb.

#include <cstdint>
#include <string>
#include <vector>

class SyncDb;

// SQLITE_NOTADB or SQLITE_CORRUPT, extended codes included.
bool IsDatabaseDamageCode(int code);
// Either connection of the database holds such a code.
bool SyncDbHoldsDamage(SyncDb& db);

// Why the write-ahead log at walPath lost transactions it committed, or
// empty when it lost none (or there is no log). SQLite replays a log up to
// its first frame that fails its checksum and drops the rest without a
// word, so the database opens cleanly on older rows. A commit frame of the
// log's current run (its header's salts) past that frame was written after
// it: a transaction committed and now lost. A frame torn by a process
// killed while writing it is the last of its run and loses nothing
// committed, and frames of an earlier run carry other salts. A log cut
// where no dying writer stops (inside its header, or inside a frame, past
// the frame's header and off a page of the file) lost a tail too. A log
// emptied, or cut where a writer may have stopped, leaves nothing to tell
// by.
std::string WalLostCommits(const std::string& walPath);

// The suffix the files set aside at wallSeconds get: ".damaged-YYYYMMDD-HHMMSS" (UTC).
std::string DamagedDbSuffix(int64_t wallSeconds);

struct DamagedDbSetAside {
    bool done = false;
    // Where each file that existed went, in the order of the paths given,
    // each followed by its companions.
    std::vector<std::string> moved;
    // The failed step, when not done; what was moved before it stays moved.
    std::string error;
};

// Renames each path and its companions ("-wal", "-shm", "-journal") that
// exist to the same name with DamagedDbSuffix appended, and "-2", "-3", ...
// after it while any of those names is taken: nothing is replaced or
// deleted. The connections must be closed.
DamagedDbSetAside SetAsideDamagedDbFiles(const std::vector<std::string>& paths, int64_t wallSeconds);
