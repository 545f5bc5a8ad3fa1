#pragma once
// The connection pool whose network thread "scm" serves the connections to
// servers (trackers, relays, the console, HTTP endpoints); the TCP managers
// derive from it and run their own loop.
//
// Threads: the loop runs on the pool's own network thread; other threads
// reach the pool only as ConnectionPool allows. Resume takes the reader side
// of the bind-address lock.

#include <cstdint>
#include <string>

#include "net/ConnectionPool.h"

class ServiceConnectionManager : public ConnectionPool {
public:
    // The service pool's name and thread.
    static constexpr const char* kServicePoolName = "ServiceConnectionManager";
    static constexpr const char* kThreadName = "scm";
    static constexpr int kWaitMillis = 1000;

    ServiceConnectionManager(std::string name, uint16_t index, int64_t defaultTimeout = kReadNetDefaultTimeout);
    // Stops the thread.
    ~ServiceConnectionManager() override;

    // Starts the network thread on NetworkLoop (through the virtual table,
    // so a subclass runs its own loop) and returns once the loop runs.
    void StartThreads();
    // The base resume under the reader side of the bind-address lock, so a
    // pool never resumes in the middle of a bind-state refresh.
    void Resume() override;

protected:
    // The network thread's body; runs until the stopped flag is seen at the
    // end of a pass.
    virtual void NetworkLoop();
};

