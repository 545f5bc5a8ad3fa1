#pragma once
// Where a folder tree's blocks come from: entries, their extra-field blobs
// and children arrays. The tree's allocator serves them from large pages;
// callers size blocks with the granularity and control-block size so that a
// block plus its control block fills whole granules.

#include <cstddef>
#include <cstdint>

class BaseAllocator {
public:
    virtual ~BaseAllocator() = default;
    // Null when a request is refused (too large to record) or no page could be
    // had; nothing changes then.
    virtual void* Alloc(size_t size) = 0;
    // A null pointer allocates; the size a block already has returns it as it
    // is; otherwise size 0 frees and returns null. Refused like Alloc, it
    // returns null and p stays as it was.
    virtual void* Realloc(void* p, size_t size) = 0;
    virtual void Free(void* p) = 0;
    // The size last asked for the block; 0 for null.
    virtual size_t GetAllocatedSize(const void* p) const = 0;
    virtual size_t GetMaxBlockSize() const = 0;
    virtual size_t GetBlockGranularity() const = 0;
    virtual size_t GetControlBlockSize() const = 0;
};
