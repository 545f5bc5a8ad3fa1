#pragma once
// The transports' built-in clock: microseconds since its first reading, from
// CLOCK_MONOTONIC, never running backwards. Each context owns one.
//
// Threads: one instance is read by its context's thread only.

#include <cstdint>

class UtpClock {
public:
    uint64_t Microseconds();
    uint64_t Milliseconds() { return Microseconds() / 1000; }

private:
    bool started_ = false;
    uint64_t start_ = 0;
    // Raised when a reading would fall below the last value returned.
    uint64_t offset_ = 0;
    uint64_t last_ = 0;
};
