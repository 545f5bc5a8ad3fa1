#pragma once
// The piece-size rules a file is described by to peers: every agent derives
// a file's piece size from its size and piece count the same way, so a piece
// size is a power of two of at least 1 KiB.
//
// Threads: free functions without state; any thread.

#include <cstdint>

// Largest piece size a valid piece count may give.
constexpr uint64_t kMaxPieceSize = 32 * 1024 * 1024;

// The smallest power of two that is at least 1024 and at least
// ceil(size / count). 0 when count is 0 (no piece size: never divided by)
// and when no 64-bit power of two is large enough.
uint64_t CalcPieceSize(uint64_t size, uint64_t count);

// True when count pieces describe a file of size bytes: CalcPieceSize gives
// a piece size of at most kMaxPieceSize, and the size needs exactly count
// pieces of it. A count of 0, and an empty file, are never valid.
bool IsValidPieceCount(uint64_t size, uint64_t count);
