#pragma once
// Process-wide clock words read without a lock by logging, timers and the
// event history. Start-up sets them; the core thread refreshes them on every
// pass of its loop.

#include <atomic>
#include <cstdint>

// Wall-clock seconds since 1970.
extern std::atomic<int64_t> CachedWallClock;
// Steady seconds plus 946,080,000, so that the value never looks like zero.
extern std::atomic<int64_t> CachedSteadyClock;

// Stores the current wall-clock and steady seconds into both words.
void UpdateCachedClocks();
