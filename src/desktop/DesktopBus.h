#pragma once
// The desktop shell's one connection to the session bus, served from the
// shell's loop (an sd-event loop). Everything that touches the bus or the
// state of the desktop parts runs on that loop; other threads hand work to it
// with Post.
//
// Threads: Post and Stop may be called from any thread. Everything else,
// and every callback given here, runs on the thread that calls Run (before
// Run starts: the thread that built the object).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

// Drops the slot (and with it the callback) when it goes.
struct BusSlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotRelease>;

class DesktopBus {
public:
    // desktopSession: the program's desktop-session check. Without a session
    // there is no connection; the check's caller says so in its own line. A
    // session whose bus cannot be reached gives one line and no connection.
    explicit DesktopBus(bool desktopSession);
    // Connects to the bus at that address (a private bus of the tests).
    explicit DesktopBus(const std::string& address);
    ~DesktopBus();
    DesktopBus(const DesktopBus&) = delete;
    DesktopBus& operator=(const DesktopBus&) = delete;

    bool Connected() const { return bus_ != nullptr; }
    // Null when not connected.
    sd_bus* Bus() const { return bus_; }
    sd_event* Event() const { return event_; }

    // Runs fn on the loop, in posting order. Work posted after the loop ended
    // is dropped with the object.
    void Post(std::function<void()> fn);
    // Serves the loop until Stop; returns at once when called again after it.
    void Run();
    void Stop();

    using Append = std::function<int(sd_bus_message* call)>;
    // reply is the method's reply, or null with error set when the call failed.
    using Reply = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
    // An asynchronous method call; reply (may be empty) runs on the loop.
    // False when the call could not be sent (then reply is not called).
    bool Call(const char* destination, const char* path, const char* interface, const char* member,
              const Append& append, Reply reply);

    using Signal = std::function<void(sd_bus_message* signal)>;
    // Receives the signals of interface.member on path from any sender (sd-bus
    // cannot filter by a well-known name on its own side); the match lasts as
    // long as the slot. Null when not connected or the match failed.
    BusSlot MatchSignal(const char* path, const char* interface, const char* member, Signal onSignal);
    // The same for a whole match rule (a sender, arg0, ...).
    BusSlot MatchRule(const std::string& rule, Signal onSignal);

private:
    // An empty address is the user's session bus.
    void Open(bool connect, const std::string& address);
    static int OnWake(sd_event_source* source, int fd, uint32_t revents, void* self);
    void RunPosted();

    sd_event* event_ = nullptr;
    sd_bus* bus_ = nullptr;
    sd_event_source* wake_ = nullptr;
    int wakeFd_ = -1;

    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
};
