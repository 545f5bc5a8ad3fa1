#pragma once
// The uTP3 engine of one UDP socket manager: it owns the uTP3 sockets,
// creates them for outgoing, listening and accepted connections, runs the
// periodic pass over them and drives its worker threads (ContextThreads).
// Everything it needs from the system comes through ICtxEventHandler.
//
// Threads: the owner thread (the manager's network thread) constructs the
// context and calls every operation here except the two send counters, which
// the send threads call. Workers never touch the context's own members: they
// read the socket list through their own slots and use the wake channels the
// context hands out. The socket list changes only on the owner thread and
// reaches the workers when CheckTimeoutsAt or ForceDisconnectSockets
// publishes it. The dispatch-wake flag and the due-socket array are the
// owner thread's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/utp3/SharedSocketList.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/Utp3Config.h"

namespace Memory {
struct ArenaBudget;
}

namespace Utp3 {

class ContextThreads;
class ICtxEventHandler;
class ISocketEventHandler;
class SendThreadSignal;
class Socket;
class WakePipe;

class Context : public std::enable_shared_from_this<Context> {
public:
    // Next-pass intervals of CheckTimeoutsAt, milliseconds.
    static constexpr int kNextPassIdle = 20;
    static constexpr int kNextPassConnected = 1;
    static constexpr int kNextPassNow = 0;
    // How long one pass may keep delivering, from the now it was given.
    static constexpr int64_t kDeliveryBudgetUs = 1000;

    Context(const ContextConfig& config, Memory::ArenaBudget* arena, const std::vector<uint16_t>& localPorts);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Stores the handler and routes the uTP3 log sink to its Log.
    void SetEventHandler(ICtxEventHandler* handler);
    ICtxEventHandler* EventHandler() const { return handler_; }

    std::shared_ptr<Socket> CreateOutgoingSocket(std::shared_ptr<ISocketEventHandler> handler, const SockAddr& peer,
                                                 const SocketConfig& config);
    std::shared_ptr<Socket> CreateListenSocket(std::shared_ptr<ISocketEventHandler> handler,
                                               const SocketConfig& config);
    // Empty when a listed socket has this connection id and peer address;
    // the new socket is not yet in the list.
    std::shared_ptr<Socket> CreateAcceptedSocket(const SockAddr& peer, uint16_t connectionId,
                                                 const SocketConfig& config, const uint8_t* peerPortList,
                                                 size_t peerPortListLength);
    std::shared_ptr<Socket> CreateSocket(const SockAddr& peer, uint16_t connectionId, const SocketConfig& config,
                                         std::vector<uint16_t> peerPorts);
    std::shared_ptr<Socket> AddSocket(const std::shared_ptr<Socket>& socket);
    void RemoveSocket(Socket* socket);

    void RequestDispatchWake() { dispatchWakeRequested_.store(true, std::memory_order_release); }
    // The periodic pass; answers the milliseconds until the next one.
    int CheckTimeoutsAt(int64_t now);
    // Last shutdown step, after the threads are joined: every socket, also
    // one an owner adds meanwhile, is forced off (Socket::ContextRemoved) and
    // no longer points at the context. Throws std::runtime_error when an
    // owner left its socket listed.
    void ForceDisconnectSockets();
    void SendReset(const SockAddr& peer, uint16_t connectionId);

    const std::vector<uint8_t>& GetLocalPortList() const { return localPortList_; }
    WakePipe& GetDispatchSignal();
    WakePipe& GetAckSignal();
    SendThreadSignal& GetSendThreadSignal(size_t index);

    const ContextConfig& Config() const { return config_; }
    SharedSocketList& Sockets() { return sockets_; }
    Memory::ArenaBudget* Arena() const { return arena_; }

    // Service threads and status line (Utp3ContextThreads.cpp).
    std::vector<void*> StartServiceThreads(bool receiveOnly, bool unused = false);
    void StopServiceThreads();
    void JoinServiceThreads();
    void WakeAllThreads();
    void TickSockets();
    std::string GetStatusText();
    void AddStatisticsSocket(Socket* socket);
    void CountSendPassAfterSending(uint64_t available, uint64_t sent);
    void CountSendPassAfterIdle(uint64_t available, uint64_t sent);

private:
    bool HasConnection(uint16_t connectionId, const SockAddr* peer) const;
    void PublishIfNeeded();

    ICtxEventHandler* handler_ = nullptr;
    SharedSocketList::Reader ownReader_;
    std::vector<Socket*> dueSockets_;
    std::atomic<bool> dispatchWakeRequested_{false};
    Memory::ArenaBudget* arena_;
    ContextConfig config_;
    // Declared before the threads so that it outlives them.
    SharedSocketList sockets_;
    std::vector<uint8_t> localPortList_;
    std::unique_ptr<ContextThreads> threads_;
};

}  // namespace Utp3
