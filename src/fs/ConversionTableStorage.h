#pragma once
// A folder's conversion tables: per peer (slot = the peer's index in the
// folder's peer table) the list that maps the peer's numbering of owner ids
// (kind 0) or ACL ids (kind 1) onto the folder's own, with a digest of what
// the list refers to. Records are made on demand and live as long as the
// storage.
//
// Threads: the storage's mutex guards the tables and records; callers hold
// it around GetOrCreateRecord and while they use a record.
// stand-in until the folder database exists: it completes the load, the
// list setting and the digest check around this step.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/memory/ByteVector.h"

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
    ConversionTableStorage(ByteVector initialDigest, std::function<uint32_t()> slotBound);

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
    std::vector<std::unique_ptr<Record>> tables_[2];
    std::mutex mutex_;
};
