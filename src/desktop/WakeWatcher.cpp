#include "desktop/WakeWatcher.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "desktop/DesktopBus.h"
#include "util/print/LogPrint.h"

WakeWatcher::WakeWatcher(DesktopBus& loop, OnWake onWake, const std::string& address) : onWake_(std::move(onWake)) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r >= 0 && loop.Event() == nullptr) r = -ENXIO;
    if (r >= 0) r = sd_bus_attach_event(bus, loop.Event(), SD_EVENT_PRIORITY_NORMAL);
    const std::string rule = std::string("type='signal',sender='") + kLoginManager + "',path='" + kLoginManagerPath +
                             "',interface='" + kLoginManagerInterface + "',member='PrepareForSleep'";
    if (r >= 0) r = sd_bus_add_match(bus, &match_, rule.c_str(), &WakeWatcher::OnSignal, this);
    if (r < 0) {
        match_ = nullptr;
        if (bus != nullptr) {
            sd_bus_detach_event(bus);
            sd_bus_flush_close_unref(bus);
        }
        LogPrintAlways("[UI] No watch on the system bus for the wake from sleep: %s", strerror(-r));
        return;
    }
    bus_ = bus;
}

WakeWatcher::~WakeWatcher() {
    sd_bus_slot_unref(match_);
    if (bus_) {
        sd_bus_detach_event(bus_);
        sd_bus_flush_close_unref(bus_);
    }
}

int WakeWatcher::OnSignal(sd_bus_message* signal, void* self, sd_bus_error* /*error*/) {
    int goingToSleep = 0;
    if (sd_bus_message_read(signal, "b", &goingToSleep) < 0) return 0;
    if (goingToSleep) return 0;
    LogPrint(LOG_UI, "[UI] The machine woke from sleep");
    auto* me = static_cast<WakeWatcher*>(self);
    if (me->onWake_) me->onWake_();
    return 0;
}
