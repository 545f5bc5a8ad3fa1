#pragma once
// stand-in until the files controller's periodic scan exists: what a finished
// scan reports to the folder's size counters.
//
// Threads: a value, made and read on the core thread.

#include <cstdint>

struct PeriodicScanResult {
    // Excluded files found on disk.
    uint64_t excludedSizeOnDisk = 0;
    uint32_t excludedFilesOnDisk = 0;
};
