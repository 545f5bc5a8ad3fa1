/*
 * Lets a second process ask the running agent over the user's session bus to show its window. The
 * constructor publishes an object and claims a name built from the process id; ActivateProcess
 * builds the same name from a pid and calls Activate there, which reaches OnActivate and then
 * activate_.
 */
#include "desktop/AgentActivation.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "util/print/LogPrint.h"

const sd_bus_vtable* AgentActivation::Vtable() {
    // Static because sd-bus keeps using the table for as long as the object is registered.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        // Any program of the user's session may ask, as the panel may ask the tray.
        SD_BUS_METHOD("Activate", "", "", &AgentActivation::OnActivate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return table;
}

AgentActivation::AgentActivation(DesktopBus& bus, std::function<void()> activate)
    : bus_(bus), activate_(std::move(activate)), name_(NameOf(static_cast<int32_t>(getpid()))) {
    if (!bus_.Connected()) return;
    sd_bus_slot* slot = nullptr;
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the method.
    int r = sd_bus_add_object_vtable(bus_.Bus(), &slot, kPath, kInterface, Vtable(), this);
    if (r >= 0) object_.reset(slot);
    // Asked before the loop runs: a second start may come at once. Not
    // queued: the name is this process's alone.
    if (r >= 0) r = sd_bus_request_name(bus_.Bus(), name_.c_str(), 0);
    if (r < 0) {
        LogPrintAlways("[UI] A second start cannot bring this agent's window forward: %s", strerror(-r));
        return;
    }
    nameOwned_ = true;
}

AgentActivation::~AgentActivation() {
    // The name goes first, so no new caller finds it once the object is gone.
    if (nameOwned_) sd_bus_release_name(bus_.Bus(), name_.c_str());
    object_.reset();
}

std::string AgentActivation::NameOf(int32_t pid) { return std::string(kNamePrefix) + std::to_string(pid); }

int AgentActivation::OnActivate(sd_bus_message* call, void* self, sd_bus_error* /*error*/) {
    auto* activation = static_cast<AgentActivation*>(self);
    LogPrint(LOG_UI, "[UI] Another start of the agent asks for its window");
    // Replied before activate_ runs, so the caller's wait does not include opening the window.
    const int r = sd_bus_reply_method_return(call, "");
    if (activation->activate_) activation->activate_();
    return r;
}

bool AgentActivation::ActivateProcess(int32_t pid) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    const std::string name = NameOf(pid);
    int r = sd_bus_message_new_method_call(bus, &call, name.c_str(), kPath, kInterface, "Activate");
    // Blocks up to kAnswerMicros on a private connection, leaving the agent's loop alone.
    if (r >= 0) r = sd_bus_call(bus, call, kAnswerMicros, &error, &reply);
    if (r < 0)
        LogPrintAlways("[UI] The running agent (%d) did not bring its window forward: %s", static_cast<int>(pid),
                       error.message != nullptr ? error.message : strerror(-r));
    // The cleanup covers failures too: call and reply may still be null here, which unref accepts.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}
