#pragma once
// The socket-read thread of the uTP3 context: receives datagrams from UDP
// socket k in batches straight into the receive slots of entry k.
//
// Threads: Run is the thread's loop; it alone uses the producer. The owner
// thread constructs and destroys the kind; destruction waits until the
// receive-messages thread is detached, so no entry goes while it is read.

#include <cstdint>

#include "net/utp3/threads/RecvMsgs.h"

namespace Utp3 {

class ICtxEventHandler;
class ThreadBase;

class SocketReadThread {
public:
    SocketReadThread(ICtxEventHandler* handler, uint64_t number, RecvMsgs& shared);
    ~SocketReadThread();
    SocketReadThread(const SocketReadThread&) = delete;
    SocketReadThread& operator=(const SocketReadThread&) = delete;

    void Run(ThreadBase& self);

private:
    ICtxEventHandler* handler_;
    uint64_t number_;
    RecvMsgs& shared_;
    RecvMsgsProducer producer_;
};

}  // namespace Utp3
