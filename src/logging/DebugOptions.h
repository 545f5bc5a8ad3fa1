#pragma once
// The process-wide debug-options record: the debug-log mask that decides which
// masked lines are written, and the features mask. Print functions of every
// thread read both words without a lock; writers replace them whole.

#include <atomic>
#include <cstdint>

constexpr uint32_t kInitialLogMask = 0x80000000u;

struct DebugOptions {
    std::atomic<uint32_t> featuresMask{0};
    std::atomic<uint32_t> logMask{kInitialLogMask};

    // Stores the value with bit 0x10 cleared (that bit only comes with debug
    // logging switched fully on) and logs the value passed in.
    void SetLogMask(uint32_t value);
    uint32_t GetLogMask() const { return logMask.load(std::memory_order_relaxed); }
    void SetFeaturesMask(uint32_t value);
    uint32_t GetFeaturesMask() const { return featuresMask.load(std::memory_order_relaxed); }
};

// Creates the record with its initial values; later calls do nothing.
void CreateDebugOptions();
// The record, or null before CreateDebugOptions.
DebugOptions* GetDebugOptions();
