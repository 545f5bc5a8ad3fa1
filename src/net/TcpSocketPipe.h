#pragma once
// The bottom of a TCP connection's pipe chain: an outgoing or accepted
// connection (TcpSocketPipe) and a listening socket that accepts connections
// and hands each one on (TcpListenSocketPipe).
//
// Threads: everything runs on the network thread of the pipe's pool, except
// the construction of an outgoing pipe (any thread; a host name is looked
// up on the core's resolver and the result posted back to the network
// thread) and of a listening pipe (the thread that sets up listening). The
// registry of recently used listen ports has its own mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/SocketDataPipeBase.h"
#include "net/TcpSocket.h"
#include "util/net/ConfigAddress.h"

class DnsRequest;

class TcpSocketPipe : public SocketDataPipeBase<TcpSocketPipe> {
public:
    // Bytes one readiness event reads at most before returning to the loop.
    static constexpr size_t kReadBurstLimit = 1048576;
    // A consumer's request of at least this many bytes is read into its
    // buffer directly.
    static constexpr uint64_t kDirectReadMin = 16384;

    // Outgoing: a numeric address gives the remote address; a host name is
    // looked up when the stack is initialised.
    TcpSocketPipe(ConnectionPool* owner, const ConfigAddress& remote, Quota::Links links, bool service);
    // Accepted: takes over the descriptor and reports connected.
    TcpSocketPipe(ConnectionPool* owner, const SockAddr& remote, Quota::Links links, bool service, int acceptedFd);
    ~TcpSocketPipe() override;

    void StackInitialized() override;
    void CloseMT(DataPipe* from) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void FlushPendingWrites() override;
    void HoldReading(bool hold) override;
    void OnPollEvents() override;
    void SetPollEntry(pollfd* entry) override;
    void ClearPollEntry() override;
    // A plain connection accepts nothing: calling it is a programming error.
    virtual void OnAcceptReady();

    // Creates the socket and starts connecting; SE_NET_TCP_ERROR when that fails.
    void OpenConnection(const SockAddr& remote, bool service);
    void OnReadable();
    void OnConnectionComplete();
    // The raw write of a gather list of length bytes: what the upload
    // ticket allows, in one call; the count sent. May shorten the list.
    size_t WriteData(iovec* pieces, size_t count, size_t length);
    // SE_NET_TCP_ERROR with the text of the socket's error number.
    void RaiseSocketError();

    int SocketFd() const { return socket_.fd(); }
    const TcpSocket& socket() const { return socket_; }

protected:
    // The listening pipe's base: no socket yet, answering side.
    TcpSocketPipe(ConnectionPool* owner, const SockAddr& address, bool service);

    // The template's StackInitialized and the final check.
    void FinishStackInitialized();
    // The lookup's completion, on the network thread.
    void OnLookupDone(const SockAddr& address);

    TcpSocket socket_;

private:
    // Made at construction for a host name and never replaced, so that
    // CloseMT may cancel it from the owner's thread.
    std::shared_ptr<DnsRequest> lookup_;
};

class TcpListenSocketPipe : public TcpSocketPipe {
public:
    // Creates the socket and listens; the pipe ends in state 3 when that failed.
    TcpListenSocketPipe(ConnectionPool* owner, const SockAddr& address, bool serviceListener, bool reuse);
    // Closes its socket, then records the release of its port in the
    // registry of recent listen ports.
    ~TcpListenSocketPipe() override;

    void OnAcceptReady() override;
    // Takes an accepted connection: it goes to the tunnel handshake of the
    // answering side, or is closed while incoming checks are refused.
    virtual void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe);

    // Any thread: the network thread initialises the pipe, or tells it
    // SE_NET_RESTART; nothing once the pipe is gone.
    void PostStackInitialized();
    void PostRestart();

    const SockAddr& GetBoundAddress() const { return bound_; }
    bool isServiceListener() const { return serviceListener_; }

private:
    void StartListening(const SockAddr& address, bool reuse);

    bool serviceListener_;
    SockAddr bound_ = SockAddr::MakeAny(SockAddr::kIPv6Available);
};
