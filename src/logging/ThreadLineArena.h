#pragma once
// Per-thread memory for log lines. Each thread that logs owns a bump cursor
// over 16 KiB blocks ("logLines"); every line holds one reference on its
// block, and a block is reused once all its lines are gone. A thread that
// ends while some of its lines still wait in the writer's buffers parks its
// blocks on a process-wide list; later exiting threads free parked blocks
// once their lines are released.

#include <cstddef>
#include <cstdint>

#include "util/memory/MemArena.h"

class ThreadLineArena {
public:
    static constexpr uint64_t kBlockSize = 16384;

    ThreadLineArena();
    ThreadLineArena(const ThreadLineArena&) = delete;
    ThreadLineArena& operator=(const ThreadLineArena&) = delete;

    // n bytes of line memory holding one reference on its block; empty when
    // no block can be made.
    Memory::ArenaSpan Allocate(size_t n) {
        Memory::Arena::Ptr piece = cursor_.Allocate(n);
        // Lines are released on the writer thread: their reference must be
        // counted before the line leaves this thread.
        cursor_.FlushBatch();
        uint8_t* data = piece.get();
        return Memory::ArenaSpan(data, data != nullptr ? n : 0, std::move(piece));
    }
    // Shrinks the piece [piece, piece + size) to keep bytes when it was the
    // last piece cut from the current block.
    bool GiveBack(const uint8_t* piece, uint64_t size, uint64_t keep) { return cursor_.GiveBack(piece, size, keep); }
    // Drops the cursor's hold and destroys every block without lines; true
    // when no block is left.
    bool ReleaseIdle();

    Memory::ArenaCursor& cursor() { return cursor_; }

    // The calling thread's arena. When it is missing it is made if `create`
    // is set, and registered for clean-up at thread exit.
    static ThreadLineArena* ForThread(bool create);
    // Made unless the thread already tore its arena down (a line written
    // during the thread's own teardown).
    static ThreadLineArena* ForThreadUnlessTornDown();

private:
    Memory::ArenaCursor cursor_;
};

// Whether the calling thread's arena was torn down at its exit.
bool IsThreadLineArenaTornDown();
// Parked lists of threads that ended while their lines were still queued.
size_t ParkedLineArenaCount();
