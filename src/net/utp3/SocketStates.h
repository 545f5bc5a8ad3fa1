#pragma once
// The states of a uTP3 socket. Six state objects serve every socket of the
// process; each holds only its name and reads what it needs from the socket
// it is given. Every operation answers the state the socket is to be in
// next (the same object when nothing changes).
//
// Threads: the objects are built once, under a one-time initialisation, and
// never change; their operations run on the socket owner's thread.

#include <cstdint>

#include "net/utp3/SockAddr.h"

namespace Utp3 {

class Socket;
struct ServiceIncomingPacket;

class SocketState {
public:
    explicit SocketState(const char* name) : name_(name) {}
    virtual ~SocketState() = default;
    SocketState(const SocketState&) = delete;
    SocketState& operator=(const SocketState&) = delete;

    // Throws std::runtime_error "No connection could be established" but in
    // the disconnected state.
    virtual const SocketState* Connect(const SockAddr& to, Socket& s) const;
    virtual const SocketState* Close(Socket& s) const;
    virtual const SocketState* Write(Socket& s, const uint8_t* data, uint64_t length, uint64_t* written,
                                     int64_t now) const;
    // A reset, SYN or SYN-ACK of this socket, or at a listening socket any
    // packet of an unknown connection.
    virtual const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                        const ServiceIncomingPacket& packet) const;
    // The peer's end of stream was delivered.
    virtual const SocketState* OnRemoteFin(const SockAddr& remote, Socket& s) const;
    // count: consecutive time-outs, 1 for the first.
    virtual const SocketState* OnTimeout(int count, Socket& s) const;
    // The base of the time-out back-off.
    virtual int TimeoutBackoff() const { return 2; }

    const char* Name() const { return name_; }

protected:
    // What every state does with a packet its own rule leaves.
    const SocketState* CommonPacket(const SockAddr& from, Socket& s, const ServiceIncomingPacket& packet) const;
    // Sends a reset to the peer, reports error 101 with text, disconnects.
    const SocketState* GiveUp(Socket& s, const char* text) const;

private:
    const char* name_;
};

// Close reports the end at once; the peer's end and time-outs change nothing.
class InstantCloseSocketState : public SocketState {
public:
    using SocketState::SocketState;
    const SocketState* Close(Socket& s) const override;
    const SocketState* OnRemoteFin(const SockAddr& remote, Socket& s) const override;
    const SocketState* OnTimeout(int count, Socket& s) const override;
};

class ListenState final : public InstantCloseSocketState {
public:
    ListenState() : InstantCloseSocketState("listen") {}
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
};

class DisconnectedState final : public InstantCloseSocketState {
public:
    DisconnectedState() : InstantCloseSocketState("disconnected") {}
    const SocketState* Connect(const SockAddr& to, Socket& s) const override;
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
};

class SynSentState final : public SocketState {
public:
    SynSentState() : SocketState("syn_sent") {}
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
    const SocketState* OnTimeout(int count, Socket& s) const override;
    int TimeoutBackoff() const override { return 1; }
};

class SynAckedState final : public SocketState {
public:
    SynAckedState() : SocketState("syn_acked") {}
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
    const SocketState* OnTimeout(int count, Socket& s) const override;
};

class ConnectedState final : public SocketState {
public:
    ConnectedState() : SocketState("connected") {}
    const SocketState* Write(Socket& s, const uint8_t* data, uint64_t length, uint64_t* written,
                             int64_t now) const override;
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
};

class DisconnectingState final : public SocketState {
public:
    DisconnectingState() : SocketState("disconnecting") {}
    const SocketState* Write(Socket& s, const uint8_t* data, uint64_t length, uint64_t* written,
                             int64_t now) const override;
    const SocketState* OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                const ServiceIncomingPacket& packet) const override;
};

// The shared state objects, by their table index.
struct SocketStateTable {
    ListenState listen;
    SynAckedState synAcked;
    DisconnectedState disconnected;
    SynSentState synSent;
    ConnectedState connected;
    DisconnectingState disconnecting;
};
const SocketStateTable& SocketStates();

}  // namespace Utp3
