#pragma once
// The send-side kinds of the uTP3 worker threads. The dispatch thread paces
// the engine: it sizes the set of active send threads from the sockets'
// rates and runs every socket's dispatch step, which fills the send-thread
// rings. Each send thread drains its ring of every socket into its own UDP
// socket. The acknowledgement thread runs every socket's acknowledgement
// step at the earliest deadline any socket asks for.
//
// Threads: each Run is its own thread's loop; the owner thread constructs
// and destroys the kinds. The signals and the context's send counters
// outlive the threads (the context owns them). A send thread's socket list
// is its reader's copy, touched only by that thread.

#include <cstdint>
#include <vector>

#include "net/utp3/Utp3Config.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"

namespace Utp3 {

class Context;
class ICtxEventHandler;
class Socket;
class ThreadBase;

class DispatchMsgsThread {
public:
    // Throws "ActiveSendThreads() too many threads" for more than 10 signals.
    DispatchMsgsThread(SendThreadSignal* const* signals, uint32_t count, const ContextConfig& config);
    void Run(ThreadBase& self);
    // One pass over `sockets`: sizes the active send threads and runs the
    // dispatch steps; true when a socket has more work pending.
    bool Pass(const std::vector<Socket*>& sockets, int64_t now);

    const ActiveSendThreads& active() const { return active_; }

private:
    ActiveSendThreads active_;
    ContextConfig config_;
};

class SendMsgsThread {
public:
    struct Round {
        uint64_t available = 0;
        uint64_t sent = 0;
    };

    SendMsgsThread(uint32_t number, SendThreadSignal& signal, Context& context);
    void Run(ThreadBase& self);

    // One pass over `sockets` (this thread's list, rotated in place so that
    // the socket where sending fell short comes first next time).
    Round SendRound(std::vector<Socket*>& sockets, ICtxEventHandler& handler);

private:
    uint32_t number_;
    SendThreadSignal& signal_;
    Context& context_;
};

class AckAndStatsThread {
public:
    void Run(ThreadBase& self);
    // The acknowledgement steps of one pass; the earliest non-zero deadline
    // (microseconds), 0 when no socket asked for one.
    static int64_t Pass(const std::vector<Socket*>& sockets, int64_t now);
};

}  // namespace Utp3
