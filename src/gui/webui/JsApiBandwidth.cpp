#include "gui/webui/JsApiBandwidth.h"

#include <atomic>

namespace {
std::atomic<JsApiBandwidthScheduler*> g_jsApiBandwidthScheduler{nullptr};
}

void SetJsApiBandwidthScheduler(JsApiBandwidthScheduler* scheduler) {
    g_jsApiBandwidthScheduler.store(scheduler, std::memory_order_release);
}

JsApiBandwidthScheduler* GetJsApiBandwidthScheduler() {
    return g_jsApiBandwidthScheduler.load(std::memory_order_acquire);
}
