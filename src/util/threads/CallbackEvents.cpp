/*
 * Carries a call to the main loop as an event, through one process-wide poster, and makes the call
 * in Run.
 */
#include "util/threads/CallbackEvents.h"

#include <atomic>

namespace {

std::atomic<CallbackEventPoster> g_poster{nullptr};

}  // namespace

void SetCallbackEventPoster(CallbackEventPoster poster) { g_poster.store(poster, std::memory_order_release); }

intptr_t CallbackEvent::Run(intptr_t extra) { return function(userData, argument, extra); }

bool CallbackEvent::Post(intptr_t arg) {
    const CallbackEventPoster poster = g_poster.load(std::memory_order_acquire);
    if (!poster) return false;
    // Stored before the hand-over, since the main loop may already be running the event when
    // poster returns.
    argument = arg;
    poster(kCallbackEventMessage, this);
    return true;
}

MemberCallbackEvent::MemberCallbackEvent(void* object, Trampoline trampoline, uintptr_t word0, uintptr_t word1)
    // The trampoline sits in `function` (through the generic function pointer
    // type); Run casts it back before calling.
    : CallbackEvent(object, reinterpret_cast<Function>(reinterpret_cast<void (*)()>(trampoline))),
      methodWords{word0, word1} {}

// This override is required: the base Run would call the trampoline through the wrong signature,
// without the method words.
intptr_t MemberCallbackEvent::Run(intptr_t) {
    const auto trampoline = reinterpret_cast<Trampoline>(reinterpret_cast<void (*)()>(function));
    return trampoline(userData, methodWords[0], methodWords[1], argument);
}
