#pragma once
// The core's clock words: whole steady seconds (SteadyTimestamp) and
// wall-clock seconds, set during core start-up and afterwards only by the
// message thread's per-second step. Read without a lock anywhere.

#include <atomic>
#include <cstdint>

extern std::atomic<int64_t> CoreNow;
extern std::atomic<int64_t> CoreWallNow;
