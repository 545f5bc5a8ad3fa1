#pragma once
// Standalone entries kept back to back in one buffer, in the order they came.
// A peer's batch waits here for its turn: a separate record costs several
// heap blocks (the record, its root record with a path store of its own, the
// blob), packed it costs its fixed fields, its blob and its names. An entry
// read back is an exact standalone copy of the one appended.
//
// Threads: none; whoever owns the batch guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "util/path/PathVector.h"

class PackedEntryBatch {
public:
    // Room for entries of a common size, so that appending seldom moves
    // the buffer.
    void Reserve(size_t entries);
    // Appends a copy; an entry of a tree goes in as its standalone copy.
    void Append(const SyncFileEntry& entry);
    // Gives back what growing left unused, when that is much; for a batch
    // that is complete.
    void ShrinkToFit();
    size_t Size() const { return offsets_.size(); }
    bool Empty() const { return offsets_.empty(); }
    // Makes out (a standalone entry, reused or fresh) the i-th entry.
    void Get(size_t i, SyncFileEntry& out) const;
    // Heap bytes the batch holds.
    size_t GetHeapBytes() const;

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> offsets_;
    // Shared objects of the root records, each kept once.
    std::vector<std::shared_ptr<const std::string>> roots_;
    std::vector<std::shared_ptr<const PathVectorT<std::string>>> diskPaths_;
};
