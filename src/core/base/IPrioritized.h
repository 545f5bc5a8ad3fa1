#pragma once
// The priority that core errors, folders and peers share: higher comes first
// in the lists that order them.
//
// Threads: set and read on the core thread.

#include <cstdint>

class IPrioritized {
public:
    virtual ~IPrioritized() = default;
    virtual void SetPriority(int32_t value) { priority = value; }

    int32_t priority = 0;
};
