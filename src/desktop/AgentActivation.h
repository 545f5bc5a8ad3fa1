#pragma once
// A second start of the agent on the same storage folder brings the running
// agent's main window forward instead: the running agent owns the session
// bus name kNamePrefix followed by its process id and answers the method
// Activate of kInterface on kPath; the second start, which finds the storage
// folder's lock taken, reads the holder's process id from the lock file and
// calls it (PlatformApi::LaunchApplicationOfProcess, through ActivateProcess).
//
// Threads: the object is made, called and destroyed on the bus's loop, where
// Activate arrives and activate runs. ActivateProcess runs on any thread; it
// opens a connection of its own and waits for the answer.

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/DesktopBus.h"

class AgentActivation {
public:
    static constexpr const char* kNamePrefix = "com.orvanti.QuorbelAgent.Instance";
    static constexpr const char* kPath = "/com/orvanti/QuorbelAgent";
    static constexpr const char* kInterface = "com.orvanti.QuorbelAgent";
    // How long the second start waits for the running agent's answer.
    static constexpr uint64_t kAnswerMicros = 5 * 1000 * 1000;

    // Owns the name of this process on the bus; activate runs for each call.
    AgentActivation(DesktopBus& bus, std::function<void()> activate);
    ~AgentActivation();
    AgentActivation(const AgentActivation&) = delete;
    AgentActivation& operator=(const AgentActivation&) = delete;

    // The bus name of the agent with that process id.
    static std::string NameOf(int32_t pid);
    // True when the agent with that process id answered Activate.
    static bool ActivateProcess(int32_t pid);

private:
    static const sd_bus_vtable* Vtable();
    static int OnActivate(sd_bus_message* call, void* self, sd_bus_error* error);

    DesktopBus& bus_;
    const std::function<void()> activate_;
    const std::string name_;
    BusSlot object_;
    bool nameOwned_ = false;
};
