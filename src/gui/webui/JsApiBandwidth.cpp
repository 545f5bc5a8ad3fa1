/*
 * Holds the installed bandwidth scheduler and feedback manager in atomic pointers that start null
 * and own nothing. Each setter's release store pairs with its getter's acquire load, so a reader
 * sees what was written to the object before installation.
 */
#include "gui/webui/JsApiBandwidth.h"
#include "gui/webui/JsApiFeedback.h"

#include <atomic>

// The owners the commands reach that land later.
namespace {
std::atomic<JsApiBandwidthScheduler*> g_jsApiBandwidthScheduler{nullptr};
std::atomic<JsApiFeedbackManager*> g_jsApiFeedbackManager{nullptr};
}

void SetJsApiBandwidthScheduler(JsApiBandwidthScheduler* scheduler) {
    g_jsApiBandwidthScheduler.store(scheduler, std::memory_order_release);
}

JsApiBandwidthScheduler* GetJsApiBandwidthScheduler() {
    return g_jsApiBandwidthScheduler.load(std::memory_order_acquire);
}

void SetJsApiFeedbackManager(JsApiFeedbackManager* manager) {
    g_jsApiFeedbackManager.store(manager, std::memory_order_release);
}

JsApiFeedbackManager* GetJsApiFeedbackManager() { return g_jsApiFeedbackManager.load(std::memory_order_acquire); }
