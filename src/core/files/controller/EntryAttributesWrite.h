#pragma once
// What a job asks of a write of an entry's attributes onto the disk, and
// what the write reports back; SyncFilesController::WriteEntryAttributes
// takes the one and returns the other on the calling job's thread.

#include <cstdint>

#include "util/memory/ByteVector.h"

struct EntryAttributesRequest {
    // From a flagged attribute change: the strategy allows it first.
    bool flagged = false;
    bool writeMeta = false;
    // Use hash in the fs meta instead of the entry's.
    bool hashGiven = false;
    ByteVector hash;
    // An fs-meta write is refused when the stored file changed after the
    // entry's modification time; off for a file the caller has just
    // written, whose stored time is later than any entry's.
    bool guardMeta = true;
};

// An entry error status: code 0 success, 21 fs meta not written; detail
// is the id of the error's text in the folder's error table (-1: none).
struct EntryAttributesStatus {
    int32_t code = 0;
    int32_t detail = -1;
};
