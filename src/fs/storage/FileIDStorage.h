#pragma once
// Which folder-relative path a file identity (device, inode) belongs to,
// kept in the folder database's "file_id" table: key the identity's 16
// bytes (device u64, then inode u64, little-endian), value the path text.
// Nothing is held in memory: reads see the database's pending changes
// first, writes become pending changes.
//
// Threads: the files controller's; no lock of its own, the database guards
// its pending changes. SetDb runs on the core thread before any other use.

#include <memory>
#include <string>
#include <utility>

class FolderKey;
class SyncDb;
struct FileID;

class FileIDStorage {
public:
    // Again whenever the controller opens the database anew.
    void SetDb(std::shared_ptr<FolderKey> key, SyncDb* db);

    // The path recorded for the identity (empty without one) and whether
    // the database failed (the path is empty then). An invalid identity,
    // or no database, is fatal.
    std::pair<std::string, bool> Get(const FileID& id) const;
    // Records the path; an empty one erases the identity's row at the next
    // flush. An invalid identity, or no database, is fatal.
    void Set(const FileID& id, const std::string& path);

private:
    std::shared_ptr<FolderKey> key_;
    SyncDb* db_ = nullptr;
};
