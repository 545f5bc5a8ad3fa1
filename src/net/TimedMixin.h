#pragma once
// The time-out part of a pipe, read and written by its pool's time-out wheel:
// the result of the last check, the time-out itself, the armed flag and the
// pipe's clock. A pipe without a clock of its own borrows the clock of a
// pipe below it: its stamp is inactive and points down the chain, and the
// first active stamp gives the second of the chain's last activity.
//
// Threads: everything here belongs to the pool's network thread, except the
// armed flag, which other threads of the pipe may read (atomic).

#include <atomic>
#include <cstdint>

class DataPipeError;

struct PipeActivityStamp {
    int64_t second = 0;
    bool active = false;
    PipeActivityStamp* next = nullptr;
};

class TimedMixinBase {
public:
    // The first active stamp of the pipe's chain, null when there is none.
    const PipeActivityStamp* ActiveStamp() const {
        const PipeActivityStamp* stamp = &clock;
        while (stamp != nullptr && !stamp->active) stamp = stamp->next;
        return stamp;
    }

    // Pool second of the last check that found the pipe alive, and the
    // seconds it had left then (-1: unset).
    int64_t lastCheck = 0;
    int64_t remaining = -1;
    bool expired = false;
    int64_t timeoutSeconds = 0;
    std::atomic<bool> armed{false};
    PipeActivityStamp clock;

    // Checks the armed time-out at pool second now. Alive: records the check
    // and returns false with the seconds left in remainingOut. Expired: sets
    // the expired flag, disarms and raises SE_NET_TIMEOUT on the pipe, and
    // returns true. Unarmed pipes and pipes without a clock stop the process.
    bool CheckTimeout(int64_t now, int64_t& remainingOut);

    // Tells the pipe that its time-out passed without activity.
    virtual void RaiseTimeout(const DataPipeError& error) = 0;

protected:
    TimedMixinBase() = default;
    ~TimedMixinBase() = default;
};

// Routes the time-out to the pipe's own error path.
template <class Pipe>
class TimedMixin : public TimedMixinBase {
public:
    void RaiseTimeout(const DataPipeError& error) override { static_cast<Pipe*>(this)->RaiseError(error); }

protected:
    TimedMixin() = default;
    ~TimedMixin() = default;
};
