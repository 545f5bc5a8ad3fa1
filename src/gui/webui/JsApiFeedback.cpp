/*
 * Holds the installed feedback manager in an atomic, non-owning pointer; release store and acquire
 * load publish the object to readers.
 */
#include "gui/webui/JsApiFeedback.h"

#include <atomic>

namespace {
std::atomic<JsApiFeedbackManager*> g_jsApiFeedbackManager{nullptr};
}

void SetJsApiFeedbackManager(JsApiFeedbackManager* manager) {
    g_jsApiFeedbackManager.store(manager, std::memory_order_release);
}

JsApiFeedbackManager* GetJsApiFeedbackManager() { return g_jsApiFeedbackManager.load(std::memory_order_acquire); }
