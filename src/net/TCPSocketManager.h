#pragma once
// A connection pool that runs one network thread for TCP pipes: "tcp" for
// index 0, "tcp<index>" for the others. Each pass waits in the poll (0 ms
// while the last pass's queued writes stopped early with more to write, 10 ms
// while rate-limited sockets exist,
// else 1000 ms), serves the ready sockets, the cross-thread tasks, the
// queued writes, the deferred write flush and the pool's ticks. The thread
// of index 0 also measures the network load.
//
// Threads: the pool's own thread runs the loop; other threads reach the pool only as ConnectionPool allows (QueueNT, the
// write queue). The thread-name table has its own mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/ServiceConnectionManager.h"

class TCPSocketManager : public ServiceConnectionManager {
public:
    static constexpr int kBusyWaitMillis = 0;
    static constexpr int kRateLimitedWaitMillis = 10;
    static constexpr int kIdleWaitMillis = 1000;

    // defaultTimeout: the network default time-out in seconds.
    explicit TCPSocketManager(uint16_t index, int64_t defaultTimeout = 30);
    ~TCPSocketManager() override;

    // The wait of the next pass; network thread.
    int NextWaitMillis() const;

    // "tcp" for 0, else "tcp<index>" (kept for the life of the process).
    static std::string ThreadNameFor(uint16_t index);

protected:
    void NetworkLoop() override;

private:
    void RunPass(bool measuring);

    // The last pass's queued-write step wrote and still left writes: the
    // next wait is 0. Writes held back by full sockets wait for the poll.
    bool deliveryStoppedEarly_ = false;
};
