#pragma once
// The send-side kinds of the uTP3 worker threads: the dispatch thread, the
// send threads and the acknowledgement thread. Here they keep their names,
// their waits and their stop rules; the socket steps their passes run (the
// dispatch step, the send batches, the acknowledgement step) are added with
// the send path.
//
// Threads: each Run is its own thread's loop; the owner thread constructs
// and destroys the kinds. The signals outlive the threads (the context owns
// them).

#include <cstdint>

#include "net/utp3/Utp3Config.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"

namespace Utp3 {

class ThreadBase;

class DispatchMsgsThread {
public:
    // Throws "ActiveSendThreads() too many threads" for more than 10 signals.
    DispatchMsgsThread(SendThreadSignal* const* signals, uint32_t count, const ContextConfig& config);
    void Run(ThreadBase& self);

    const ActiveSendThreads& active() const { return active_; }

private:
    ActiveSendThreads active_;
    ContextConfig config_;
};

class SendMsgsThread {
public:
    SendMsgsThread(uint32_t number, SendThreadSignal& signal);
    void Run(ThreadBase& self);

private:
    uint32_t number_;
    SendThreadSignal& signal_;
};

class AckAndStatsThread {
public:
    void Run(ThreadBase& self);
};

}  // namespace Utp3
