#pragma once
// The worker threads of one uTP3 context and what they share with it: the
// send-thread signals, the dispatch and acknowledgement wake-up channels, the
// shared receive buffers, the statistics sockets and the send counters. The
// context holds one ContextThreads; its thread operations and status line
// work on it.
//
// Threads: the context's owner thread (the UDP socket manager's network
// thread) constructs it, starts, stops, joins and destroys the threads,
// changes the statistics sockets and builds the status text. The send
// threads only add to the send counters (atomic; the peak by exchange after
// a plain read). Wake-ups may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/utp3/Utp3Config.h"
#include "net/utp3/threads/RecvMsgs.h"
#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/SendSideThreads.h"
#include "net/utp3/threads/SocketReadThread.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "net/utp3/threads/Utp3Thread.h"
#include "net/utp3/threads/Utp3WakePipe.h"

namespace Utp3 {

class Context;
class ICtxEventHandler;
class SharedSocketList;
class Socket;

class ContextThreads {
public:
    // Makes the send-thread signals (config.maxSendThreads), the wake-up
    // channels and the receive buffers (config.maxRecvThreads entries).
    ContextThreads(Context& context, const ContextConfig& config, Memory::ArenaBudget* arena);
    // Threads still running (a shutdown that did not happen) are stopped
    // and joined first.
    ~ContextThreads();
    ContextThreads(const ContextThreads&) = delete;
    ContextThreads& operator=(const ContextThreads&) = delete;

    WakePipe& DispatchWake() { return dispatchWake_; }
    WakePipe& AckWake() { return ackWake_; }
    SendThreadSignal& SendSignal(size_t i) { return *signals_[i]; }
    size_t SendSignalCount() const { return signals_.size(); }
    RecvMsgs& recvMsgs() { return recvMsgs_; }

    // Owner thread. Start answers the handles of the started threads in
    // start order; it throws (nothing left running) for more than 10 send
    // threads or too many socket-list readers.
    std::vector<void*> Start(bool receiveOnly, SharedSocketList& list, ICtxEventHandler* handler);
    void Stop(SharedSocketList& list);
    void Join();
    void WakeAll(ICtxEventHandler* handler);
    std::string StatusText(const std::vector<Socket*>& listed);

    void AddStatisticsSocket(Socket* socket) { statsSockets_.push_back(socket); }
    void RemoveStatisticsSocket(Socket* socket);

    // Send threads.
    void CountSendPassAfterSending(uint64_t available, uint64_t sent) { Count(afterSending_, available, sent); }
    void CountSendPassAfterIdle(uint64_t available, uint64_t sent) { Count(afterIdle_, available, sent); }

    uint64_t socketReadThreadCount() const { return readThreads_.size(); }
    uint64_t sendThreadCount() const { return sendThreads_.size(); }

private:
    // Order of the three counters of a group.
    enum { kNotSent = 0, kPeak = 1, kSent = 2 };
    static void Count(std::atomic<uint64_t>* group, uint64_t available, uint64_t sent);

    bool AnyRunning() const;

    Context& context_;
    ContextConfig config_;
    // Set by Start, for a destruction without the shutdown steps.
    SharedSocketList* list_ = nullptr;
    ICtxEventHandler* handler_ = nullptr;
    std::vector<std::unique_ptr<SendThreadSignal>> signals_;
    std::vector<SendThreadSignal*> signalPointers_;
    WakePipe dispatchWake_;
    WakePipe ackWake_;
    RecvMsgs recvMsgs_;
    std::vector<Socket*> statsSockets_;
    std::atomic<uint64_t> afterSending_[3] = {};
    std::atomic<uint64_t> afterIdle_[3] = {};
    std::unique_ptr<Thread<AckAndStatsThread>> ackThread_;
    std::unique_ptr<Thread<DispatchMsgsThread>> dispatchThread_;
    std::vector<std::unique_ptr<Thread<SendMsgsThread>>> sendThreads_;
    // Destroyed before the receive buffers: each waits until the
    // receive-messages thread is detached.
    std::vector<std::unique_ptr<Thread<SocketReadThread>>> readThreads_;
};

}  // namespace Utp3
