#pragma once
// SOCKS5 tunnels that carry the management console's connections through an
// agent that serves as a relay. The console opens connections to the SOCKS
// port with a BIND request; each waits until the agent has a use for it:
// the first becomes the management client's own console connection, later
// ones carry relay clients' streams to the console or the management
// client's events pipe. A pipe that wants a tunnel while none waits sits on
// a PendingSocksConnection that buffers what is written to it.
//
// Threads: every SocksConnection, PendingSocksConnection and the lists of
// SocksConnections belong to the network thread of the main pool (the pool
// of the TCP network thread). OnMcConnectionValidated and
// AttachToSocksConnection may be called from any thread and post their work
// there; the management client's ConnectVia runs on the core message thread.
// The live count is atomic. Clear runs on its caller's thread (a coroutine)
// and posts the clean-up to the main pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "net/ArenaByteQueue.h"
#include "net/DataPipe.h"
#include "net/TcpSocketPipe.h"
#include "util/net/SockAddr.h"
#include "util/threads/CoTask.h"

class ConnectionPool;

namespace RelayServer {

class SocksConnection;
class SocksConnections;

// Where the console end of a tunnel must be, compared with the relay
// server's local subnets.
enum class McExpectedLocation : uint8_t { Local = 0, Remote = 1, Any = 2 };

// A handshake that has not finished by then is closed (SE_NET_TIMEOUT).
inline constexpr int64_t kSocksHandshakeLimitSeconds = 10;
// Accepted connections still in the handshake; a further one is closed at once.
inline constexpr size_t kMaxHandshakingSocks = 32;
// Connections that finished the handshake and wait for a use; a further one
// is closed (SE_CONNECTION_THROTTLING) without the first reply.
inline constexpr size_t kMaxReadySocks = 64;
// Pipes waiting for a tunnel; a further one is refused.
inline constexpr size_t kMaxPendingSocks = 64;
// Bytes the console sends after the handshake before any pipe sits above:
// more fail the connection (SE_NET_STREAM_ERROR).
inline constexpr size_t kMaxHeldSocksBytes = 65536;
// A pending connection's buffer: above the high-water mark its writer is
// told to wait (Write answers false, CanWrite is false) until a tunnel takes
// the bytes; past the hard limit the pending connection fails
// (SE_NOT_ENOUGH_MEMORY).
inline constexpr uint64_t kPendingSocksHighWater = 1048576;
inline constexpr uint64_t kPendingSocksHardLimit = 8 * kPendingSocksHighWater;

// The console's side of the SOCKS5 handshake, byte for byte: the greeting
// 05 01 00 (one method, no authentication), then the BIND request
// 05 02 00 01 with address 0.0.0.0 port 0. Anything else is refused; the
// bytes of a refused or finished handshake are never read. No thread of its own.
class SocksHandshake {
public:
    enum class Step : uint8_t {
        kMore,         // all input taken, the step is incomplete
        kMethodReply,  // the greeting is complete: answer 05 00, then feed the rest
        kDone,         // the request is complete: answer, the rest belongs to the tunnel
        kRefused,      // not the expected bytes
    };
    static constexpr uint8_t kGreeting[] = {0x05, 0x01, 0x00};
    static constexpr uint8_t kMethodReply[] = {0x05, 0x00};
    static constexpr uint8_t kBindRequest[] = {0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static constexpr uint8_t kFirstReply[] = {0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

    // Takes bytes from the front of *input up to the end of the current step.
    Step Feed(std::span<const uint8_t>* input);
    bool done() const { return step_ == Step::kDone; }
    bool refused() const { return step_ == Step::kRefused; }

private:
    uint8_t buffer_[sizeof(kBindRequest)] = {};
    size_t have_ = 0;
    bool request_ = false;
    Step step_ = Step::kMore;
};

// The management client's side of the console tunnels, implemented by the
// management client and installed while it exists.
class ManagedClientLink {
public:
    // Core message thread. Takes the connection, which may have failed in
    // the meantime (its state says so): the client builds its
    // console connection over it (placing its pipe on top with
    // SocksConnection::Attach on the main pool's thread), or releases it
    // with DeletePipePtr when it is stopped or the pipe is closing.
    virtual void ConnectVia(std::unique_ptr<SocksConnection, DataPipeDeleter> socks) = 0;

protected:
    ~ManagedClientLink() = default;
};

// Null removes the link; without one an offered console connection is
// deleted. Any thread (atomic).
void SetManagedClientLink(ManagedClientLink* link);
ManagedClientLink* GetManagedClientLink();

// One SOCKS5 connection from the console, on top of its accepted socket
// pipe: the handshake (greeting 05 01 00, BIND 05 02 00 01 + six zero bytes,
// nothing else) within kSocksHandshakeLimitSeconds of the accept, then the
// bytes unchanged to the pipe above. Bytes that arrive before a pipe sits
// above are held (up to kMaxHeldSocksBytes) and handed to it on Attach.
class SocksConnection : public DataPipe {
public:
    SocksConnection(ConnectionPool* pool, std::weak_ptr<SocksConnections> owner, bool isLocal);
    ~SocksConnection() override;

    void StackInitialized() override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

    // Network thread: puts the pipe on top and hands it the bytes held so far.
    void Attach(DataPipe* upper);
    // Network thread: writes the second BIND reply with the address
    // (the wildcard: this connection's local address).
    void SendBindReply(const SockAddr& address);

    bool IsLocal() const { return isLocal_; }
    bool HandshakeDone() const { return handshake_.done(); }
    // The console's address: the remote address of the socket pipe.
    SockAddr SourceAddress() const;
    SockAddr LocalAddress() const;

private:
    // The close handling, once, when the state passes above 2.
    void OnLeaving();
    void Handshake(std::span<uint8_t>* data);
    void PassUp(std::span<uint8_t> bytes);

    std::weak_ptr<SocksConnections> owner_;
    const bool isLocal_;
    bool left_ = false;
    SocksHandshake handshake_;
    std::vector<uint8_t> held_;
};

// A pipe that waits for a tunnel: it reports connected at once, what the
// pipe above writes is buffered, then written to the tunnel in order once
// one is found; from then on it passes everything through.
class PendingSocksConnection : public DataPipe {
public:
    PendingSocksConnection(ConnectionPool* pool, std::weak_ptr<SocksConnections> owner, const SockAddr& address,
                           McExpectedLocation location);
    ~PendingSocksConnection() override;

    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

    // Network thread: the tunnel takes the buffered bytes (when it is
    // connected; else they go) and the place below this pipe.
    void DeliverTo(SocksConnection* tunnel);

    const SockAddr& address() const { return address_; }
    McExpectedLocation location() const { return location_; }
    uint64_t bufferedBytes() const { return buffered_; }

private:
    void OnLeaving();

    std::weak_ptr<SocksConnections> owner_;
    SockAddr address_;
    McExpectedLocation location_;
    ArenaByteQueue writeBuffer_;
    uint64_t buffered_ = 0;
    bool left_ = false;
};

// The SOCKS listener: every accepted socket goes to the SOCKS connections.
class SocksListenConnection : public TcpListenSocketPipe {
public:
    SocksListenConnection(ConnectionPool* pool, const SockAddr& address, std::weak_ptr<SocksConnections> target,
                          bool reuse = false);

    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override;

private:
    std::weak_ptr<SocksConnections> target_;
};

// The console tunnels of one relay server. Held by a shared pointer (the
// listeners and posted work hold it weakly); Clear is awaited before the
// last reference goes.
class SocksConnections : public std::enable_shared_from_this<SocksConnections> {
public:
    // Implemented by the relay server.
    class Owner {
    public:
        // Any thread.
        virtual bool IsOnLocalSubnet(const SockAddr& address) const = 0;
        // Main pool thread: DeliverPendingSocks, then the relay clients'
        // requests for the console.
        virtual void DeliverPendingMCConnects() = 0;

    protected:
        ~Owner() = default;
    };

    SocksConnections(Owner& owner, ConnectionPool* mainPool);
    ~SocksConnections() = default;
    SocksConnections(const SocksConnections&) = delete;
    SocksConnections& operator=(const SocksConnections&) = delete;

    // ---- Main pool thread
    // Takes an accepted socket pipe: a SocksConnection on top of it starts
    // the handshake (closed at once after Clear, on another pool or over
    // the cap).
    void OnSocksConnection(std::unique_ptr<DataPipe, DataPipeDeleter> socketPipe);
    // The oldest waiting connection from the console's address whose side
    // of the network fits; connections from other addresses met on the way
    // are refused (SE_OPERATION_DENIED). Null when none fits. The caller
    // owns the connection: it puts its pipe on top (Attach), whose release
    // then closes the whole chain, or releases it with DeletePipePtr.
    SocksConnection* TakeForRelay(const SockAddr& consoleSource, McExpectedLocation location);
    void SendSocksBindReply(SocksConnection* socks, const SockAddr& address);
    bool HasValidatedMc() const { return validatedMc_ != nullptr; }
    // The validated console connection's source address (the wildcard when none).
    SockAddr ValidatedMcSource() const;
    bool ReadyEmpty() const { return ready_.empty(); }
    // Offers the oldest waiting connection to the management client when
    // no console connection is set.
    void UpdateMcConnection();
    // The pending pipes, oldest first, onto fitting tunnels (the first step
    // of the server's DeliverPendingMCConnects).
    void DeliverPendingSocks();
    // A pipe waiting for a tunnel in the pool; null when the cap is reached
    // or after Clear.
    PendingSocksConnection* CreatePendingConnection(ConnectionPool* pool, const SockAddr& address,
                                                    McExpectedLocation location);

    // ---- Any thread (posted to the main pool)
    // The management client settled on its console connection: its source
    // becomes the validated console source.
    void OnMcConnectionValidated();
    // Puts the caller's pipe on a fitting tunnel, or on a pending
    // connection until one comes. A pipe that no tunnel can take or that
    // cannot wait gets an error (SE_OPERATION_DENIED; SE_CONNECTION_THROTTLING
    // at the cap) so that its owner releases it and the console retries.
    // The pipe must belong to the main pool; the task holds it meanwhile.
    void AttachToSocksConnection(std::shared_ptr<DataPipe> callerPipe, const SockAddr& address);

    // ---- Caller's thread
    // Closes every waiting, handshaking, console and pending connection and
    // awaits the end of all of them; later connections are refused.
    CoTask::LazyTask Clear(CoUtil::Scheduler& scheduler);

    // ---- Reading (main pool thread, except liveCount)
    // Live SOCKS connections, pending connections and a running Clear.
    int64_t liveCount() const { return socksCount_.load(std::memory_order_acquire); }
    size_t handshakingCount() const { return handshaking_.size(); }
    size_t readyCount() const { return ready_.size(); }
    size_t pendingCount() const { return pendingSocks_.size(); }
    SocksConnection* mcSocks() const { return mcSocks_; }
    SocksConnection* validatedMc() const { return validatedMc_; }
    ConnectionPool* mainPool() const { return mainPool_; }

private:
    friend class SocksConnection;
    friend class PendingSocksConnection;

    using Owned = std::unique_ptr<SocksConnection, DataPipeDeleter>;

    // From the connections, on the main pool thread.
    void OnHandshakeDone(SocksConnection* socks);
    void OnSocksClosed(SocksConnection* socks);
    void OnSocksDeleted();
    void OnPendingClosed(PendingSocksConnection* pending);
    // Hands the connection to the management client on the message thread.
    void McSocksConnectionAvailable(Owned socks);
    void ClearOnMainPool();
    Owned TakeOwned(std::deque<Owned>& list, SocksConnection* socks);

    Owner& owner_;
    ConnectionPool* mainPool_;
    SocksConnection* mcSocks_ = nullptr;
    SocksConnection* validatedMc_ = nullptr;
    std::deque<Owned> handshaking_;
    std::deque<Owned> ready_;
    std::deque<PendingSocksConnection*> pendingSocks_;
    // Every live SocksConnection not yet closing, wherever it is (also the
    // console connection and tunnels in use): Clear closes them all.
    std::vector<SocksConnection*> live_;
    bool stopped_ = false;
    std::atomic<int64_t> socksCount_{0};
};

}  // namespace RelayServer
