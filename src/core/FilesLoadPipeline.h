#pragma once
// Where the entries of a database load go. The load's inserting thread (the
// caller of SyncFilesController::LoadEntriesFromDb) is the only one that
// calls a destination; the destination's tree is not yet shared, so no lock.

#include <string>

#include "core/SyncFilesController.h"
#include "util/path/PathVector.h"

class BaseAllocator;
class SyncFileEntry;

class SyncFilesController::FilesLoadDestination {
public:
    virtual ~FilesLoadDestination() = default;
    // False when a live entry holds the path.
    virtual bool Insert(SyncFileEntry* entry, const PathVectorT<std::string>& path) = 0;
    // True: the record is not loaded at all.
    virtual bool ShouldSkip(const PathVectorT<std::string>& path) = 0;
    // A valid entry, before Insert.
    virtual void Prepare(SyncFileEntry* entry) = 0;
    virtual void OnInserted(SyncFileEntry* entry) = 0;
    // Every entry of the load comes from it and dropped ones go back to it.
    virtual BaseAllocator& GetAllocator() = 0;

    // Inserts by path into tree: missing folders on the way become
    // unknown-state entries, which a later record of their own replaces.
    static bool InsertEntryByPath(SyncFileEntryTree& tree, SyncFileEntry* entry,
                                  const PathVectorT<std::string>& path);
};
