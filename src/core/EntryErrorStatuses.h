#pragma once
// The per-file error statuses of a folder's entries: the records that the
// files controller attaches to an entry when an operation on its file fails,
// each a status type and the id of the stored error that explains it. The
// folder's warnings read them here; the folder database keeps them.
//
// Threads: asked on the core thread, which owns the folder's tree; no lock.

#include <cstdint>
#include <vector>

class SyncFileEntry;

// One record; detail -1: no error stored for it.
struct EntryErrorStatus {
    uint32_t code = 0;
    int32_t detail = -1;
};

class EntryErrorStatuses {
public:
    virtual ~EntryErrorStatuses() = default;

    // The entry holds a record of the type; type 0: any record.
    virtual bool HasErrorStatus(const SyncFileEntry& entry, uint32_t type) const = 0;
    // The entry's records in stored order; empty when it has none.
    virtual std::vector<EntryErrorStatus> GetErrorInfoList(const SyncFileEntry& entry) const = 0;
};
