/*
 * Ties an sd-event loop, an sd-bus connection and an eventfd together, so that one thread serves
 * bus traffic and work from other threads. Post fills a queue under the mutex and writes the
 * eventfd, which wakes the loop to run the queue. Callbacks of calls and matches sit on the heap
 * and belong to their bus slot, which deletes them when it goes. The loop is made before the
 * connection and released after it.
 */
#include "desktop/DesktopBus.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/print/LogPrint.h"

namespace {

struct Pending {
    DesktopBus::Reply reply;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* pending = static_cast<Pending*>(userdata);
    if (!pending->reply) return 0;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        pending->reply(nullptr, sd_bus_message_get_error(reply));
    } else {
        pending->reply(reply, nullptr);
    }
    return 0;
}

// Deleting through void* would skip the destructor, so each userdata type gets its own instance as
// the slot's destroy callback.
template <class T>
void DeleteUserdata(void* userdata) {
    delete static_cast<T*>(userdata);
}

int OnSignal(sd_bus_message* signal, void* userdata, sd_bus_error* /*error*/) {
    (*static_cast<DesktopBus::Signal*>(userdata))(signal);
    return 0;
}

}  // namespace

DesktopBus::DesktopBus(bool desktopSession) { Open(desktopSession, std::string()); }

DesktopBus::DesktopBus(const std::string& address) { Open(true, address); }

void DesktopBus::Open(bool connect, const std::string& address) {
    if (sd_event_new(&event_) < 0) {
        // Without a loop nothing else is opened: Connected stays false and Run returns at once.
        event_ = nullptr;
        LogPrintAlways("[UI] The desktop loop cannot be made");
        return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || sd_event_add_io(event_, &wake_, wakeFd_, EPOLLIN, &DesktopBus::OnWake, this) < 0) {
        LogPrintAlways("[UI] The desktop loop cannot be woken: %s", strerror(errno));
    }
    if (!connect) return;
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus);
    } else {
        // Each step runs only if the one before succeeded, so r keeps the first error. The
        // bus-client flag has the connection say Hello, which a message bus demands before other
        // calls.
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r >= 0) r = sd_bus_attach_event(bus, event_, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        sd_bus_unref(bus);
        LogPrintAlways("[UI] No connection to the session bus: %s", strerror(-r));
        return;
    }
    // Set only once the bus is attached to the loop, so Connected also means that replies and
    // signals get served.
    bus_ = bus;
}

DesktopBus::~DesktopBus() {
    if (bus_) {
        sd_bus_flush(bus_);
        sd_bus_detach_event(bus_);
        sd_bus_flush_close_unref(bus_);
    }
    sd_event_source_unref(wake_);
    if (wakeFd_ >= 0) close(wakeFd_);
    sd_event_unref(event_);
}

void DesktopBus::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

int DesktopBus::OnWake(sd_event_source* /*source*/, int fd, uint32_t /*revents*/, void* self) {
    // The read resets the counter, else the fd stays readable and the loop spins. It comes before
    // the queue is taken: a Post in between causes one more wake, never a lost one. Three quick
    // posts may make one wake that runs all three.
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<DesktopBus*>(self)->RunPosted();
    return 0;
}

void DesktopBus::RunPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but run without it, so a function may call Post itself; its
        // work waits for the next wake.
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
}

void DesktopBus::Run() {
    if (event_) sd_event_loop(event_);
}

void DesktopBus::Stop() {
    // Goes through the queue because sd-event is not thread-safe; work posted earlier still runs
    // first.
    Post([this] { sd_event_exit(event_, 0); });
}

bool DesktopBus::Call(const char* destination, const char* path, const char* interface, const char* member,
                      const Append& append, Reply reply) {
    if (!bus_) return false;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, destination, path, interface, member);
    if (r >= 0 && append) r = append(call);
    sd_bus_slot* slot = nullptr;
    auto* pending = new Pending{std::move(reply)};
    if (r >= 0) r = sd_bus_call_async(bus_, &slot, call, &OnReply, pending, 0);
    sd_bus_message_unref(call);
    if (r < 0) {
        // The slot does not own the callback yet, so it is freed by hand here.
        delete pending;
        LogPrint(LOG_UI, "[UI] %s.%s not sent: %s", interface, member, strerror(-r));
        return false;
    }
    sd_bus_slot_set_destroy_callback(slot, &DeleteUserdata<Pending>);
    // A floating slot is kept by the bus, so dropping our reference below does not cancel the
    // call.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return true;
}

BusSlot DesktopBus::MatchSignal(const char* path, const char* interface, const char* member, Signal onSignal) {
    if (!bus_) return nullptr;
    auto* fn = new Signal(std::move(onSignal));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_match_signal(bus_, &slot, nullptr, path, interface, member, &OnSignal, fn);
    if (r < 0) {
        delete fn;
        LogPrint(LOG_UI, "[UI] No match for %s.%s: %s", interface, member, strerror(-r));
        return nullptr;
    }
    sd_bus_slot_set_destroy_callback(slot, &DeleteUserdata<Signal>);
    return BusSlot(slot);
}

BusSlot DesktopBus::MatchRule(const std::string& rule, Signal onSignal) {
    if (!bus_) return nullptr;
    auto* fn = new Signal(std::move(onSignal));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match(bus_, &slot, rule.c_str(), &OnSignal, fn);
    if (r < 0) {
        delete fn;
        LogPrint(LOG_UI, "[UI] No match for %s: %s", rule.c_str(), strerror(-r));
        return nullptr;
    }
    sd_bus_slot_set_destroy_callback(slot, &DeleteUserdata<Signal>);
    return BusSlot(slot);
}
