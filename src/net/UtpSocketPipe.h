#pragma once
// One connection of the uTP, uTP2 or uTP3 engine as the terminal pipe of a
// chain. The engines belong to a UDP socket manager; the wrappers reach them
// through the manager's UtpEngineHost, which the manager keeps alive for as
// long as any of its pipes lives and makes the user data of its uTP and uTP2
// contexts.
//
// Writes go to the engine at once while nothing is queued; what it does not
// take waits in the template's queue until the engine reports room (uTP,
// uTP2 state 2; uTP3 writable), the registered flush runs or the pool
// flushes. An accepted uTP or uTP2 connection's data before the chain above
// exists is discarded (the wrapper is not yet the connection's user data);
// an accepted uTP3 socket keeps it in the engine (the wrapper takes nothing
// while deferring). On close the uTP2 engine keeps the connection until
// what it took and the end have left; a uTP connection whose pipe still
// queued bytes, and every uTP3 socket, go with the rest of the pipe's queue
// to the host's lingering list for the same.
//
// Threads: everything runs on the manager's network thread; the engines call
// back from its events loop (uTP3 from Context::CheckTimeoutsAt).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/SocketDataPipeBase.h"
#include "net/utp/Utp.h"
#include "net/utp2/Utp2.h"
#include "net/utp3/Utp3Config.h"
#include "net/utp3/Utp3Socket.h"

class LingeringStreams;

namespace Utp3 {
class Context;
}

// What the socket pipes need of the manager that owns the engines.
struct UtpEngineHost {
    ConnectionPool* pool = nullptr;
    struct_utp_context* utp = nullptr;
    struct_utp2_context* utp2 = nullptr;
    Utp3::Context* utp3 = nullptr;
    Utp3::SocketConfig utp3Config;
    // Takes closed uTP and uTP3 connections of the events loop's current
    // run until the bytes their pipes had queued and their end have left;
    // null: closed connections keep only what their engine took.
    LingeringStreams* lingering = nullptr;
    // True while this agent serves as a relay: accepted uTP3 streams are
    // then service connections, connected at once.
    std::function<bool()> relayServing;
    // Takes an accepted pipe; empty: the tunnel-check handshake of the
    // answering side.
    std::function<void(std::unique_ptr<DataPipe, DataPipeDeleter>)> onAccepted;

    bool IsRelayServing() const { return relayServing && relayServing(); }
    void HandAccepted(std::unique_ptr<DataPipe, DataPipeDeleter> pipe) const;
};

// The parts the three wrappers share (CRTP over the engine's connection).
template <class Wrapper>
class UtpPipeBase : public SocketDataPipeBase<Wrapper> {
public:
    using Base = SocketDataPipeBase<Wrapper>;
    using State = DataPipe::State;

    UtpPipeBase(UtpEngineHost* host, const SockAddr& remote, TRANSPORT transport, bool answering,
                const Quota::Links& links, bool service);

    bool Write(std::span<const uint8_t> data) override;
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void FlushPendingWrites() override { this->CanWrite(); }
    // These pipes are never in a poll loop.
    void OnPollEvents() override;
    void SetPollEntry(pollfd*) override {}
    void ClearPollEntry() override {}

    // The template's descriptor test: 0 while an engine connection is held.
    int SocketFd() const { return static_cast<const Wrapper*>(this)->HasConnection() ? 0 : -1; }
    // The template's raw write: what the upload ticket allows, through the engine.
    size_t WriteData(iovec* pieces, size_t count, size_t length);
    // Delivers received bytes up the chain within the download ticket's
    // credit; answers the bytes consumed.
    size_t Receive(const uint8_t* bytes, size_t length);

protected:
    Wrapper& self() { return *static_cast<Wrapper*>(this); }
    // Hands the engine what it takes of the queue; the rest is appended to
    // *rest and leaves the queue.
    void TakeQueue(std::vector<uint8_t>* rest);

    UtpEngineHost* host_;

private:
    // While set, the raw write appends to it instead of writing.
    std::vector<uint8_t>* capture_ = nullptr;
};

// The user data of a uTP engine connection: the pipe that holds it, or the
// lingering stream that finishes it after its pipe went. The engine's
// callbacks reach either through it.
class UtpConnectionUser {
public:
    // Answers the bytes consumed; the engine keeps the rest.
    virtual size_t OnUtpRead(UTPSocket* socket, const uint8_t* bytes, size_t length) = 0;
    virtual void OnUtpState(int state) = 0;
    virtual void OnUtpError(int code) = 0;

protected:
    ~UtpConnectionUser() = default;
};

class UTPSocketWrapper final : public UtpPipeBase<UTPSocketWrapper>, public UtpConnectionUser {
public:
    // Outgoing: the connection opens when the stack is initialised.
    UTPSocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service);
    // Accepted: holds the engine's connection from the start.
    UTPSocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service,
                     UTPSocket* accepted);
    ~UTPSocketWrapper() override;

    void StackInitialized() override;

    // Engine callbacks (UTP_SetCallback); the context's user data is the host.
    static uint64_t OnAccept(utp_callback_arguments* args);
    static uint64_t OnData(utp_callback_arguments* args);
    static uint64_t OnError(utp_callback_arguments* args);
    static uint64_t OnStateChange(utp_callback_arguments* args);

    size_t OnUtpRead(UTPSocket* socket, const uint8_t* bytes, size_t length) override;
    void OnUtpState(int state) override;
    void OnUtpError(int code) override;

    bool HasConnection() const { return socket_ != nullptr; }
    size_t EngineWrite(const iovec* pieces, size_t count);
    void CloseConnection();

private:
    UTPSocket* socket_ = nullptr;
    // The engine reported an error or the peer's end: nothing more leaves.
    bool engineEnded_ = false;
};

class UTP2SocketWrapper final : public UtpPipeBase<UTP2SocketWrapper> {
public:
    UTP2SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service);
    UTP2SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service,
                      UTP2Socket* accepted);
    ~UTP2SocketWrapper() override;

    void StackInitialized() override;
    bool HasPendingWriteData() override;

    static uint64_t OnAccept(utp2_callback_arguments* args);
    static uint64_t OnData(utp2_callback_arguments* args);
    static uint64_t OnError(utp2_callback_arguments* args);
    static uint64_t OnStateChange(utp2_callback_arguments* args);

    bool HasConnection() const { return socket_ != nullptr; }
    size_t EngineWrite(const iovec* pieces, size_t count);
    void CloseConnection();

private:
    UTP2Socket* socket_ = nullptr;
};

class UTP3SocketWrapper final : public UtpPipeBase<UTP3SocketWrapper>, public Utp3::ISocketEventHandler {
public:
    UTP3SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service);
    UTP3SocketWrapper(UtpEngineHost* host, const SockAddr& remote, const Quota::Links& links, bool service,
                      std::shared_ptr<Utp3::Socket> accepted);
    ~UTP3SocketWrapper() override;

    void StackInitialized() override;
    bool HasPendingWriteData() override;

    // Socket events (Context::CheckTimeoutsAt, network thread).
    size_t OnData(const uint8_t* data, size_t length) override;
    void OnWritable() override;
    void OnError(int code, const std::string& text) override;
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>&) override {}
    void OnClose() override;

    // The uTP3 socket (no reference taken); null before the stack is set up
    // on an outgoing pipe and after closing.
    Utp3::Socket* GetSocket() const { return socket_.get(); }
    bool HasConnection() const { return socket_ != nullptr; }
    size_t EngineWrite(const iovec* pieces, size_t count);
    void CloseConnection();

    // The accepting entry of the listen socket: builds the wrapper for the
    // new socket and hands it on.
    static void Accept(UtpEngineHost* host, const Utp3::SockAddr& peer, const std::shared_ptr<Utp3::Socket>& socket);

private:
    std::shared_ptr<Utp3::ISocketEventHandler> Unowned();
    // Closes the socket and takes it out of its context at once (no lingering).
    void ReleaseSocket();

    std::shared_ptr<Utp3::Socket> socket_;
};

// Converts between the engines' system addresses and SockAddr.
SockAddr UtpAddressFromUtp3(const Utp3::SockAddr& address);
Utp3::SockAddr UtpAddressToUtp3(const SockAddr& address);
