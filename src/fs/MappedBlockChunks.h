#pragma once
// Where the aligned buffer pool's large blocks live: slots of 8 MiB mappings,
// all slots of one mapping of one page count. Memory touched for the first
// time costs far more per 4 KiB page than copying into it (a fault per page,
// and on some virtual machines a second one in the host); a mapping populated
// in one call pays that in one system call, with the pages free at that
// moment (huge ones where the system hands them out without compacting
// memory), and is advised for huge pages afterwards, which the kernel then
// assembles in the background. A block given back leaves its pages mapped
// for the next one instead of unmapping them (a TLB shootdown on every thread
// of the process). A mapping goes back to the system once its last slot is
// given back.
//
// Threads: any thread takes and gives blocks; the chunk list sits behind
// one lock, and the mapping and unmapping of a chunk run outside it.

#include <cstdint>

class MappedBlockChunks {
public:
    MappedBlockChunks() = delete;

    static constexpr uint64_t kPage = 4096;
    static constexpr uint64_t kChunkSize = uint64_t(8) << 20;
    // Larger blocks would leave most of a chunk unused: they are mapped on
    // their own by the caller.
    static constexpr uint64_t kMaxBlockSize = kChunkSize / 2;

    // A 4096-aligned block of at least bytes bytes whose pages are already
    // in memory, or null when bytes is above kMaxBlockSize or no mapping can
    // be had.
    static uint8_t* Take(uint64_t bytes);
    // Gives back a block of Take with the same bytes.
    static void Give(uint8_t* block, uint64_t bytes);

    // Chunks mapped now.
    static uint64_t ChunkCount();
};
