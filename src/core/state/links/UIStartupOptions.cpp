#include "core/state/links/UIStartupOptions.h"

#include <atomic>

namespace {

std::atomic<UIStartupStep> g_step{nullptr};

}  // namespace

void SetUIStartupStep(UIStartupStep step) { g_step.store(step, std::memory_order_release); }

void ApplyUIStartupOptions(const SyncConfig& config) {
    if (const UIStartupStep step = g_step.load(std::memory_order_acquire)) step(config);
}
