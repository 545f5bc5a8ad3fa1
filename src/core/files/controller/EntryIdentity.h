#pragma once
// A folder's record of who its entries are beyond their paths: the map from
// a file id to the entry path it belonged to (kept in the folder database,
// so that a file moved on disk is recognised). It owns no state: the map
// lives in the controller's database, read and written through FileIDStorage.
//
// Threads: the core thread with the core lock held, except LookupFileIDPath
// (any thread).

#include <string>

struct FileID;
class SyncFileEntry;
class SyncFilesController;

class EntryIdentity {
public:
    explicit EntryIdentity(SyncFilesController& fc) : fc_(fc) {}
    EntryIdentity(const EntryIdentity&) = delete;
    EntryIdentity& operator=(const EntryIdentity&) = delete;

    // File ids are tracked for this id: valid, the storage gives ids, and the
    // strategy's tracking mode (or, in mode 0, a writable or selective folder
    // with fs_query_file_id on) allows it.
    bool IsFileIDTracked(const FileID& id) const;
    // Records the id for the entry (never a stream) and its path in the map.
    void AssignFileID(SyncFileEntry* entry, const FileID& id);
    // Forgets the entry's id in the map and on the entry.
    void EraseFileID(SyncFileEntry* entry);
    // Any thread: the folder-relative path the map holds for the id; empty
    // when none (or no database).
    std::string LookupFileIDPath(const FileID& id) const;
    // Drops the map's record of the id.
    void ResetFileIDPath(const FileID& id);
    // The entry at the path the map holds for the id, when it records that
    // id too; null otherwise or when the id is not tracked.
    SyncFileEntry* FindHolder(const FileID& id) const;

private:
    SyncFilesController& fc_;
};
