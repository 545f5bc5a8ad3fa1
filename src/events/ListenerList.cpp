/*
 * Keeps one slot, shared by all listener lists, with the entry called last, and reads a pointer or
 * name from it.
 */
#include "events/ListenerList.h"

namespace ListenerListDetail {
std::atomic<const void*> g_currentListener{nullptr};
}  // namespace ListenerListDetail

namespace {

const Listener<const void*>* CurrentEntry() {
    // ListenerList's static_assert on entry size and name offset is what lets one cast serve all
    // lists.
    return static_cast<const Listener<const void*>*>(
        ListenerListDetail::g_currentListener.load(std::memory_order_relaxed));
}

}  // namespace

const void* GetCurrentListenerPointer() {
    const Listener<const void*>* entry = CurrentEntry();
    return entry != nullptr ? entry->listener : nullptr;
}

std::string GetCurrentListenerName() {
    const Listener<const void*>* entry = CurrentEntry();
    return entry != nullptr ? entry->name : std::string();
}
