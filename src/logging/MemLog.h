#pragma once
// Layout of the in-memory start log. The region is never read back by the
// program; it is found in memory images by its marker, which the header
// follows directly (no alignment padding).

#include <cstdint>

struct MemLogHeader {
    int64_t startTime;      // seconds since the epoch
    int64_t lastWriteTime;  // seconds since the epoch
    int32_t position;       // next write offset into the ring
    uint32_t zeroFill;
};
static_assert(sizeof(MemLogHeader) == 24, "the header is 24 bytes in memory images");

// Version marker text in front of the header.
#define MEM_LOG_MARKER_FORMAT "SYNC_MEM_LOG_START %d.%d.%d.%d"
