#pragma once
// What the core asks of the management client, which lives in a library
// above it: the program hands in a maker at start (SetConsoleClientMaker);
// the core makes one client when the configuration names a console, gives it
// the "JQV" entry of the state file (the client is that entry's section),
// starts it once the network runs, and stops and resumes it around network
// reloads and shutdown.
//
// Threads: the maker is set before the core starts; everything else runs on
// the core thread or under the core lock.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/state/CoreStateFile.h"
#include "core/state/config/SyncConfig.h"

struct RunContext;

class ConsoleClient : public CoreStateSection {
public:
    ~ConsoleClient() override = default;
    // Init with the loaded "JQV" entry and the management section, then a
    // forced connection check.
    virtual void Start(std::shared_ptr<const SyncConfig::JQV> config) = 0;
    virtual void Stop() = 0;
    // The connection state (0 NOT_CONFIGURED ... 7 STOPPED).
    virtual int32_t GetConnectionState() const = 0;
    virtual void Resume() = 0;
    // Shutdown, once no folder reports any more: true when the queued
    // console events are on disk; asked again until then.
    virtual bool SaveEventsForShutdown() = 0;
    // Before the core lets go of it: leaves the core listeners and closes the
    // connection while the pools still run.
    virtual void Shutdown() = 0;
};

using ConsoleClientMaker = std::function<std::shared_ptr<ConsoleClient>(const std::shared_ptr<RunContext>&)>;

// An empty maker leaves the core without a client.
void SetConsoleClientMaker(ConsoleClientMaker maker);
const ConsoleClientMaker& GetConsoleClientMaker();
