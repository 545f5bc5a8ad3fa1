#pragma once
// The receive-messages thread of the uTP3 context: takes filled receive
// slots in batches, tells uTP3 datagrams from the UDP port's other traffic,
// finds each datagram's socket and delivers it; new connections go to the
// first listening socket, everything else back to the context's owner.
//
// Threads: Run, DispatchBatch and RefreshSockets run on the thread itself,
// which alone touches the lists, the pending set and the cursor. The two
// counters are atomic; PrintStats (owner thread) reads and clears them.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/RecvMsgs.h"

namespace Utp3 {

class ICtxEventHandler;
class SharedSocketList;
class Socket;
class ThreadBase;

class RecvMsgsThread {
public:
    RecvMsgsThread(ICtxEventHandler* handler, RecvMsgs& shared);
    RecvMsgsThread(const RecvMsgsThread&) = delete;
    RecvMsgsThread& operator=(const RecvMsgsThread&) = delete;

    void Run(ThreadBase& self);
    // Writes "u3pkts=<n> unknown=<n>" and clears both counters.
    void PrintStats(std::ostream& out);

    // The thread's own steps, public for the ring's direct tests.
    void RefreshSockets(const std::vector<Socket*>& sockets);
    void DispatchBatch(PacketView* batch, uint64_t count, int64_t now);
    // Hands over in-order packets of the sockets that received some.
    void DispatchPending();

    uint64_t foreignCount() const { return foreign_.load(std::memory_order_relaxed); }
    uint64_t utp3Count() const { return utp3_.load(std::memory_order_relaxed); }

private:
    Socket* FindSocket(uint16_t id, const SockAddr& from) const;
    void HandToListener(Socket* listener, const PacketView& packet, const SockAddr& from);

    std::atomic<uint64_t> foreign_{0};
    std::atomic<uint64_t> utp3_{0};
    ICtxEventHandler* handler_;
    RecvMsgs& shared_;
    std::vector<Socket*> connections_;  // by connection id
    std::vector<Socket*> listeners_;
    // The source of the last packet of no connection that was neither SYN
    // nor reset: a burst of strays from one sender reaches the listener once.
    SockAddr lastStray_;
    bool haveStray_ = false;
    std::unordered_set<Socket*> pending_;
    DeliveryCursor cursor_;
};

}  // namespace Utp3
