#pragma once
// Loading a folder's entries from its database: the reader, checksum and
// inserting threads of the files table, and what each loaded entry tells the
// folder (pending disk work, the agent's latest own owner time, entries
// without an inode number).
//
// Threads: FromDb runs on the thread that calls it (a disk worker of the
// init job, or a job's thread), which is the only one to touch a load's
// destination and the state below while the load runs; the folder's tree is
// not yet shared then. Readers of the state run after the load, on the core
// thread.

#include <cstdint>
#include <string>
#include <vector>

class ByteVector;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;

class FolderEntryLoad {
public:
    // Where the entries of a load go (the folder's tree, or a side tree);
    // see FilesLoadPipeline.h.
    class Destination;

    explicit FolderEntryLoad(SyncFilesController& fc) : fc_(fc) {}
    FolderEntryLoad(const FolderEntryLoad&) = delete;
    FolderEntryLoad& operator=(const FolderEntryLoad&) = delete;

    // Reads the files table of database through the reader and checksum
    // threads into destination; count: the entries inserted, dropped: the
    // rows that could not be built or placed. False, with nothing read, when
    // a thread could not be started, and when the rows' read stopped on an
    // error that is not damage (an I/O error, a lock), with what was read
    // before it placed; damage is the database's to report, as its code. A
    // thread that may block calls it.
    bool FromDb(SyncDb& database, Destination& destination, uint64_t& count, uint64_t& dropped);
    // One row (path's stored form) that is not in the database, built,
    // checked and placed as FromDb places a record; null when it could not
    // be. Destination::ShouldSkip is not asked.
    SyncFileEntry* FromRow(const std::string& path, const ByteVector& row, Destination& destination);
    // The per-entry step of the folder's own load.
    void OnEntryLoaded(SyncFileEntry* entry, std::vector<SyncFileEntry*>& entriesWithStatuses);
    // Numbers every entry without one, children before parents.
    void FixInodes(SyncFileEntryTree& loadInto);

    // Largest owner time among the agent's own loaded entries.
    int64_t GetMaxOwnOTime() const { return maxOwnOTime_; }
    bool HasPendingDiskOperations() const { return hasPendingDiskOperations_; }
    // Some loaded entry had inode number 0; cleared before a load.
    bool InodeFixNeeded() const { return inodeFixNeeded_; }
    void ClearInodeFix() { inodeFixNeeded_ = false; }

private:
    SyncFilesController& fc_;
    int64_t maxOwnOTime_ = 0;
    bool inodeFixNeeded_ = false;
    bool hasPendingDiskOperations_ = false;
};
