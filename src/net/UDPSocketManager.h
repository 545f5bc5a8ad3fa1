#pragma once
// The pool of the three stream transports over the agent's UDP port, one per
// address family ("UDP4", "UDP6"). One port carries uTP, uTP2 and uTP3: the
// manager owns the port's sockets (several bound with port reuse, so that
// the uTP3 threads spread over them, plus the extra multiport ports), the
// uTP and uTP2 engines, which its network thread drives, and the uTP3
// context, whose worker threads read every socket and hand the datagrams
// that are not uTP3 back through the foreign-datagram ring.
//
// Threads: the constructor, Listen, StopListening, Stop and the destructor
// run on the controlling (core) thread. The network thread alone runs the
// events loop, calls the uTP and uTP2 engines and their callbacks, and
// touches the uTP3 context outside its own workers. GetPort and CreatePipe
// may be called from any thread (the socket lock guards the primary socket's
// port; the events-loop flag is atomic). The payload size is written by the
// network thread once per second and read as a plain value by the engines.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/utp3/Utp3Config.h"
#include "util/net/RatePool.h"
#include "util/net/Transport.h"

class DataPipe;
class ForeignDatagramRing;
class TransferSettings;
class UdpSendBatch;
class Utp3CtxHandler;
class Utp3Listener;
class WrappedUdpSocket;
struct SockAddr;
struct UtpEngineHost;
struct struct_utp_context;
struct struct_utp2_context;
struct utp_callback_arguments;
struct utp2_callback_arguments;

namespace Memory {
struct ArenaBudget;
}
namespace Utp3 {
class Context;
}

class UDPSocketManager : public ConnectionPool {
public:
    static constexpr const char* kUdp4Name = "UDP4";
    static constexpr const char* kUdp6Name = "UDP6";
    // Flag of a uTP send: the datagram is an MTU probe and must not be
    // fragmented.
    static constexpr uint32_t kSendDontFragment = 2;

    // settings: the chain every Listen reads; starts the service loop at once.
    UDPSocketManager(std::string name, std::shared_ptr<TransferSettings> settings);
    ~UDPSocketManager() override;

    // Binds the port of the address. 0 when bound, and also when no socket
    // of the family can be made at all or the bind state switches the family
    // off (the pool then stays in service mode without sockets); -1 when the
    // port is taken by another program.
    int Listen(const SockAddr& address);
    // A terminal pipe of the uTP kind towards the address. In service mode
    // (no events loop) it fails on its stack set-up with
    // SE_NET_PROTOCOL_DISABLED. service: quota tickets of the service class.
    // Any other kind is a programming error.
    DataPipe* CreatePipe(TRANSPORT transport, const SockAddr& address, const Quota::Links& links = {},
                         bool service = false);
    // Where accepted streams go instead of the relay server (while the agent
    // is one) or the tunnel check: for programs that run managers without a
    // core. Set before Listen; the sink runs on the network thread.
    using AcceptedSink = std::function<void(std::unique_ptr<DataPipe, DataPipeDeleter>)>;
    void SetAcceptedSink(AcceptedSink sink) { acceptedSink_ = std::move(sink); }
    // Refuses new incoming connections until the next Listen; blocks until
    // the network thread did so.
    void StopListening();
    // The bound port of the primary socket, or -1 without a socket.
    int GetPort() const;
    // Stops the thread of the events loop. Pipes still open (the uTP3 ones
    // fail as their sockets go) are then served by the service loop until
    // they leave, so that the pool empties; the destructor ends it.
    bool Stop() override;
    void StopAsync() override;
    void TrimArena(int64_t second) override;

    // ---- Read by tests and the status of the pool (any thread after Listen
    // returned; the vectors change only in Listen).
    size_t ListenSocketCount() const { return listenSockets_.size(); }
    const std::vector<uint16_t>& MultiportPorts() const { return multiportPorts_; }
    size_t ExtraSocketCount() const { return extraSockets_.size(); }
    bool MultiportOn() const { return utp3Context_.multiport; }
    const Utp3::ContextConfig& Utp3ContextConfig() const { return utp3Context_; }
    bool EventsLoopRunning() const { return eventsLoop_.load(std::memory_order_acquire); }

    // The extra port list of multiport mode: pieces split at ' ', ';' and
    // ',', each a decimal port 1..65535. Empty when the text is; nothing
    // (with the error's text in *error) when a piece is refused.
    static std::optional<std::vector<uint16_t>> ParseMultiportPorts(const std::string& text, std::string* error);

    // ---- Network thread: the engines and the sending of uTP and uTP2.
    struct_utp_context* UtpContext() const { return utp_; }
    struct_utp2_context* Utp2Context() const { return utp2_; }
    Utp3::Context* Utp3Ctx() const { return utp3_.get(); }
    const Utp3::SocketConfig& Utp3SocketConfig() const { return utp3Socket_; }
    // One datagram through the primary socket at once (uTP2, whose engine
    // tries again on EAGAIN). 0 without a socket; -1 with
    // errno EAGAIN when the upload ticket has less credit than the length
    // (nothing is sent); else sendmsg's result. With kSendDontFragment the
    // datagram carries the don't-fragment request where the system takes it
    // per datagram (IPv6); the socket's own options are never changed.
    int SendDatagram(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length, uint32_t flags,
                     Quota::Ticket* upload);
    // The payload of one datagram towards the address's family.
    uint32_t UdpPayloadFor(bool ipv6) const;
    // A datagram of the uTP engine: it joins the send batch and leaves with
    // the others before the network thread waits again. No ticket: the pipe
    // charged the payload as it wrote it. 0 without a socket, else the length.
    int QueueDatagram(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length, uint32_t flags);
    // Sends the batch now (network thread).
    void FlushDatagrams();

private:
    void LoadSettings(const TransferSettings& settings);
    void LoadUtp3Config(const TransferSettings& settings);
    bool BindListenSockets(const SockAddr& address, const TransferSettings& settings);
    void BindExtraPorts(const SockAddr& address, const TransferSettings& settings);
    void StartThreads(const SockAddr& address);
    void StartServiceMode();
    void ServiceLoop();
    void EventsLoop(bool enableUtp3);
    int64_t RunRound(uint64_t now);
    void DestroySockets();
    void RegisterEngineCallbacks();
    // The network thread's pass over the foreign-datagram ring: uTP2 first,
    // then uTP.
    void DrainForeignDatagrams();
    // Stops the network thread (whatever loop it runs).
    bool StopThread();
    // StopThread, then throws away what the ring still holds.
    void StopAndDrain();
    // Service mode again while pipes remain after a stop.
    void ServeRemainingPipes();

    static uint64_t OnSendTo(utp_callback_arguments* args);
    static uint64_t OnUtp2SendTo(utp2_callback_arguments* args);
    static uint64_t OnUtpGetMtu(utp_callback_arguments* args);
    static uint64_t OnUtp2GetMtu(utp2_callback_arguments* args);
    static uint64_t OnUtp2Log(utp2_callback_arguments* args);

    std::shared_ptr<TransferSettings> settings_;
    AcceptedSink acceptedSink_;
    // What the socket pipes reach the engines through; outlives every pipe.
    std::unique_ptr<UtpEngineHost> host_;
    mutable std::mutex socketLock_;
    // The first is the primary socket (uTP and uTP2 send through it).
    std::vector<std::unique_ptr<WrappedUdpSocket>> listenSockets_;
    std::vector<uint16_t> multiportPorts_;
    std::vector<std::unique_ptr<WrappedUdpSocket>> extraSockets_;
    // The family chosen when no listen socket exists.
    bool listenIpv6_ = false;

    uint64_t payload64_ = 0;
    // Read by the uTP and uTP2 engines through the pointer they were made with.
    uint32_t payload32_ = 0;
    std::atomic<bool> eventsLoop_{false};
    struct_utp_context* utp_ = nullptr;
    struct_utp2_context* utp2_ = nullptr;

    // The most records each foreign ring of the handler may hold.
    uint64_t ringCapacity_;
    // What the uTP engine sent in this pass of the events loop.
    std::unique_ptr<UdpSendBatch> sendBatch_;
    std::shared_ptr<Utp3::Context> utp3_;
    // Made by StartThreads for the context, after the context.
    std::unique_ptr<Utp3CtxHandler> utp3Handler_;
    // One per run of the events loop (network thread).
    std::unique_ptr<Utp3Listener> utp3Listener_;
    Utp3::SocketConfig utp3Socket_;
    Utp3::ContextConfig utp3Context_;
    bool enableUtp3_ = true;
    uint32_t ipv4Mtu_ = 1500;
    uint32_t ipv6Mtu_ = 1500;
    std::unique_ptr<Memory::ArenaBudget> utp3Budget_;
    int64_t nextTrim_ = 0;
};
