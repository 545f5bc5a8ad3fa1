#include "logging/DebugOptions.h"

#include "logging/Log.h"

namespace {

constexpr uint32_t kMaskBitOnlyForDebugLogging = 0x10;

std::atomic<DebugOptions*> g_debugOptions{nullptr};

}  // namespace

void DebugOptions::SetLogMask(uint32_t value) {
    logMask.store(value & ~kMaskBitOnlyForDebugLogging, std::memory_order_relaxed);
    LogPrint(LOG_GENERAL, "Debug log mask has been set to %X", value);
}

void DebugOptions::SetFeaturesMask(uint32_t value) {
    featuresMask.store(value, std::memory_order_relaxed);
    LogPrint(LOG_GENERAL, "Features mask has been set to %X", value);
}

void CreateDebugOptions() {
    if (g_debugOptions.load(std::memory_order_acquire) != nullptr) return;
    auto* created = new DebugOptions();
    DebugOptions* expected = nullptr;
    // Lives until the process ends; a racing second creator gives up its copy.
    if (!g_debugOptions.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) delete created;
}

DebugOptions* GetDebugOptions() { return g_debugOptions.load(std::memory_order_acquire); }
