#pragma once
// A folder's conversion tables: per peer (slot = the peer's index in the
// folder's peer table) the list that maps the peer's numbering of owner ids
// (kind 0) or ACL ids (kind 1) onto the folder's own, with a digest of what
// the list refers to. Records are made on demand and live as long as the
// storage.
//
// Stored in the folder database's "conversion_table": key kind and slot
// (u32 each), value the digest, then the ids (u32 each), little-endian.
//
// Threads: the core thread and workers. The storage's mutex guards the
// tables and records: the public calls take it themselves; callers of
// GetOrCreateRecord hold it while they use a record. Verify calls the
// mapping hash under it (order: this storage, then the ACL or peer table).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/memory/ByteVector.h"

class SyncDb;

class ConversionTableStorage {
public:
    enum Kind : int32_t { kOwnerIds = 0, kAclIds = 1 };

    struct Record {
        std::vector<uint32_t> ids;  // the folder's ids, by the peer's numbering
        ByteVector digest;
    };

    // initialDigest: the storage's hash of no data (also the digest of an
    // empty list). slotBound: the size of the folder's peer table, read at
    // every call; slots at or past it are refused.
    ConversionTableStorage(ByteVector initialDigest, std::function<uint32_t()> slotBound,
                           std::string logName = std::string());

    static constexpr uint32_t kNoId = 0xFFFFFFFF;
    // The digest of the folder's ids a record lists, in its order (the ACL
    // or peer table's mapping hash).
    using MappingHash = std::function<ByteVector(const std::vector<uint32_t>&)>;

    // Null: changes stay in memory only.
    void SetDb(SyncDb* db);

    // The folder's id for the peer's id, kNoId when there is none.
    uint32_t Get(int32_t kind, uint32_t remoteId, uint32_t slot);
    // Records remoteId -> localId; false (nothing changed) when remoteId
    // would leave a gap after the record's ids.
    bool Set(int32_t kind, uint32_t slot, uint32_t localId, uint32_t remoteId);
    // The record's last id (kNoId when it has none) and its digest.
    std::pair<uint32_t, ByteVector> GetInfo(int32_t kind, uint32_t slot);
    // Keeps the announced digest when the mapping hash of the record's ids
    // equals it; otherwise the record starts over (no ids, initial digest)
    // and the answer is false.
    bool Verify(int32_t kind, uint32_t slot, const ByteVector& announced, const MappingHash& mappingHash);
    // Queues the record's row when a database is set.
    void Save(int32_t kind, uint32_t slot);
    // Reads "conversion_table"; damaged rows are skipped and logged. True
    // when the database holds no error afterwards.
    bool Load();

    // The record of the kind and slot, growing the kind's table with empty
    // records (initial digest) up to the slot. Null for a kind other than 0
    // or 1 and for a slot at or past the bound: a peer's slot number never
    // makes the table grow beyond the peers that exist.
    Record* GetOrCreateRecord(int32_t kind, uint32_t slot);
    size_t TableSize(int32_t kind) const;

    std::mutex& Mutex() { return mutex_; }

private:
    ByteVector initialDigest_;
    std::function<uint32_t()> slotBound_;
    std::string logName_;
    SyncDb* db_ = nullptr;
    std::vector<std::unique_ptr<Record>> tables_[2];
    std::mutex mutex_;
};
