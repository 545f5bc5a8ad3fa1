#pragma once
// The chunks a folder's torrents wrote of pieces they did not complete,
// kept from the unload of one torrent until the next torrent of the same
// entry version takes them over, the entry changes or goes, or the records
// grow too old. The folder's files controller owns one store.
//
// Threads: core thread only.

#include <cstdint>
#include <map>
#include <vector>

#include "fs/SyncFileEntry.h"

struct PartialPieceRecord {
    uint64_t piece = 0;
    uint64_t chunkSize = 0;
    // Indexes of the chunks written, ascending.
    std::vector<uint64_t> chunks;
};

struct PartialPiecesOfEntry {
    // The core's steady seconds when the record was last stored.
    int64_t storedAt = 0;
    std::vector<PartialPieceRecord> pieces;
};

class PartialPiecesStore {
public:
    // Keyed by the entry version a torrent was bound to: a record whose key
    // no longer holds is of another version, or of an entry gone.
    std::map<FileEntryWeakPtr, PartialPiecesOfEntry> records;
};
