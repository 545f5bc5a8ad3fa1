#pragma once
// One path being taken in as a local change: what the new-entry job found
// and built, handed to the folder's strategy to merge into the tree.
//
// Threads: built by the job on a worker thread, then read and changed on the
// core thread only, where the strategy runs.

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/ScanContext.h"
#include "fs/util/FileInfo.h"
#include "util/path/PathVector.h"

class SyncFileEntry;
struct FSEvent;
class SyncFileInfo;

struct NewEntryJobContext {
    // The event's path, entry, parent and lookup.
    static NewEntryJobContext Of(const FSEvent& event);

    // The path on disk as the creator gave it.
    std::string path;
    PathVectorT<std::string> pathVector;
    // The tree entry at the path; null for a new path.
    SyncFileEntry* entry = nullptr;
    // The parent folder's entry when there is no entry.
    SyncFileEntry* parent = nullptr;
    std::shared_ptr<SyncFileInfo> fileInfo;
    // Built from the file on disk, not yet in the tree.
    std::shared_ptr<SyncFileEntry> newEntry;
    FileType entryKind = FT_NONE;
    // The scan or notification batch the path came with.
    ScanContext scan;
    // A removal of a kept folder that follows a peer's removal of it: what
    // the tree holds live below it without a disk record went with that
    // removal, whose items' own removals may still be on their way.
    bool followsPeersRemoval = false;
    // Wall second a removal was seen, when it is recorded later; 0: now.
    int64_t seenAt = 0;
    // The job found the file without extended attributes: a listing of its
    // streams would find none.
    bool streamsAbsent = false;
};
