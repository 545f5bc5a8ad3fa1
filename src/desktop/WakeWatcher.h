#pragma once
// Hears the machine wake from sleep: the login manager's PrepareForSleep
// signal with false, on the system bus. The connection is a second one of the
// shell's loop, served by the same sd-event loop as the session bus.
//
// Only the login manager's signals count: the match names its well-known
// name as sender, and the bus daemon (whose policy lets only the login
// manager own that name on the system bus) routes nothing else to it; this
// connection has no other match.
//
// Without a system bus (a container, a test) there is one line and no watch.
//
// Threads: made, served and destroyed on the loop of the DesktopBus given,
// which must outlive the object; onWake runs there.

#include <functional>
#include <string>

#include <systemd/sd-bus.h>

class DesktopBus;

class WakeWatcher {
public:
    static constexpr const char* kLoginManager = "org.freedesktop.login1";
    static constexpr const char* kLoginManagerPath = "/org/freedesktop/login1";
    static constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";

    using OnWake = std::function<void()>;
    // address: the bus to watch; empty is the system bus (sd-bus honours
    // DBUS_SYSTEM_BUS_ADDRESS).
    WakeWatcher(DesktopBus& loop, OnWake onWake, const std::string& address = std::string());
    ~WakeWatcher();
    WakeWatcher(const WakeWatcher&) = delete;
    WakeWatcher& operator=(const WakeWatcher&) = delete;

    bool Watching() const { return match_ != nullptr; }

private:
    static int OnSignal(sd_bus_message* signal, void* self, sd_bus_error* error);

    OnWake onWake_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
};
