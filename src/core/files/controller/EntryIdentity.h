#pragma once
// A folder's record of who its entries are beyond their paths: the map from
// a file id to the entry path it belonged to (kept in the folder database,
// so that a file moved on disk is recognised), and the error statuses that
// file operations add to entries, with the count of entries that carry any.
// It owns that count; the map lives in the controller's database, read and
// written through FileIDStorage. It tells the controller's listener of added
// statuses and asks the controller for a recheck of locked files.
//
// Threads: the core thread with the core lock held, except LookupFileIDPath
// (any thread) and the count while a database load runs (the loading
// thread, before the tree is shared).

#include <cstddef>
#include <cstdint>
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

    // Adds an error status; true when it was new. The count of erroneous
    // entries and the listener follow; ACL codes are refused without ACL sync.
    bool AddEntryErrorStatus(SyncFileEntry* entry, int32_t code, int32_t detail);
    // Entries that carry an error status.
    uint32_t GetErrorEntryCount() const { return errorEntryCount_; }
    // An entry gained its first error status (a loaded one, too).
    void OnErrorEntryAdded() { ++errorEntryCount_; }
    // count entries lost their last error status; the count never goes
    // below 0.
    void OnErrorEntriesGone(size_t count) {
        errorEntryCount_ -= static_cast<uint32_t>(count < errorEntryCount_ ? count : errorEntryCount_);
    }

private:
    SyncFilesController& fc_;
    uint32_t errorEntryCount_ = 0;
};
