/*
 * Decides how a socket answers calls, packets and time-outs in each phase, and returns the state
 * to enter next instead of setting it. A connecting socket goes from disconnected through synSent
 * to connected; a listening one creates a new socket that starts in synAcked. Close sends a FIN
 * and moves to disconnecting, the peer's OnRemoteFin answers with a reset, and that reset ends the
 * closing side. Packets that a state has no rule for fall to CommonPacket.
 */
#include "net/utp3/SocketStates.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"

namespace Utp3 {

namespace {

// The limit itself gives up: with 5, four time-outs in a row change nothing and the fifth calls
// GiveUp.
constexpr int kOpeningTimeouts = 5;
constexpr int kAcceptingTimeouts = 2;
constexpr int kConnectedTimeouts = 4;

PacketHeader HeaderOf(const ServiceIncomingPacket& packet) { return PacketHeader::Read(packet.data); }

}  // namespace

const SocketStateTable& SocketStates() {
    static const SocketStateTable table;
    return table;
}

// ---- base rules

const SocketState* SocketState::Connect(const SockAddr&, Socket&) const {
    throw std::runtime_error("No connection could be established");
}

// OnClose isn't reported yet: it follows when the peer's reset or end of stream arrives. The FIN
// goes last because DisconnectingState drops what is written after it.
const SocketState* SocketState::Close(Socket& s) const {
    s.FlushForced();
    s.SendFin();
    return &SocketStates().disconnecting;
}

// Serves the states that can't send yet or any more: nothing is taken and written is 0. Going to
// connected sets the flag to true.
const SocketState* SocketState::Write(Socket& s, const uint8_t*, uint64_t, uint64_t* written, int64_t) const {
    s.SetWantWritable(false);
    *written = 0;
    return this;
}

const SocketState* SocketState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                         const ServiceIncomingPacket& packet) const {
    return CommonPacket(from, s, packet);
}

const SocketState* SocketState::CommonPacket(const SockAddr& from, Socket& s,
                                             const ServiceIncomingPacket& packet) const {
    const PacketHeader header = HeaderOf(packet);
    switch (header.kind()) {
        case PktType::SynAck:
            return this;
        case PktType::Reset:
            s.Handler()->OnError(kErrorConnectionReset, kConnectionResetText);
            return &SocketStates().disconnected;
        default:
            // Uses the packet's connection id, as it may belong to a connection this socket
            // doesn't know. Resets never get here, so two ends can't go on answering each other's
            // resets.
            s.SendReset(from, header.connectionId);
            return this;
    }
}

// The reset answers the closing peer's FIN; DisconnectingState takes it as a normal end.
const SocketState* SocketState::OnRemoteFin(const SockAddr& remote, Socket& s) const {
    s.SendReset(remote, s.ConnectionId());
    s.Handler()->OnClose();
    return &SocketStates().disconnected;
}

const SocketState* SocketState::GiveUp(Socket& s, const char* text) const {
    s.SendReset(s.PeerAddress(), s.ConnectionId());
    s.Handler()->OnError(kErrorTimedOut, text);
    return &SocketStates().disconnected;
}

const SocketState* SocketState::OnTimeout(int count, Socket& s) const {
    return count < kConnectedTimeouts ? this : GiveUp(s, kTimedOutText);
}

// ---- listen and disconnected

const SocketState* InstantCloseSocketState::Close(Socket& s) const {
    s.Handler()->OnClose();
    return this;
}

const SocketState* InstantCloseSocketState::OnRemoteFin(const SockAddr&, Socket&) const { return this; }

const SocketState* InstantCloseSocketState::OnTimeout(int, Socket&) const { return this; }

const SocketState* ListenState::OnPacket(const SockAddr& from, int64_t now, Socket& s,
                                         const ServiceIncomingPacket& packet) const {
    const PacketHeader header = HeaderOf(packet);
    // CommonPacket would take the listening socket to disconnected on a stray reset.
    if (header.kind() == PktType::Reset) return this;
    if (header.kind() != PktType::Syn) return CommonPacket(from, s, packet);
    Context* context = s.OwningContext();
    if (context == nullptr) return this;
    // A copy, so the size agreed with this peer doesn't change the listening socket's own.
    SocketConfig config = s.Config();
    config.packetSize = NegotiatePacketSize(header.fieldC, config.packetSize);
    // Bounds the claimed list length by what arrived: a fieldD of 40 with 10 bytes after the
    // header gives 10.
    const uint64_t listLength = std::min<uint64_t>(header.fieldD, packet.length - kHeaderSize);
    std::shared_ptr<Socket> accepted =
        context->CreateAcceptedSocket(from, header.connectionId, config, packet.data + kHeaderSize, listLength);
    if (!accepted) return this;
    // State and handshake values are set before OnAccept, so the handler gets a socket already in
    // synAcked; the context is given it last.
    accepted->Enter(&SocketStates().synAcked);
    accepted->AcceptedConnection(header, now);
    s.Handler()->OnAccept(from, accepted);
    context->AddSocket(accepted);
    return this;
}

const SocketState* DisconnectedState::Connect(const SockAddr&, Socket& s) const {
    s.QueueSyn();
    s.WakeSendPath();
    return &SocketStates().synSent;
}

const SocketState* DisconnectedState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                               const ServiceIncomingPacket& packet) const {
    // A late reset must not report an error on a socket that has already ended.
    if (HeaderOf(packet).kind() == PktType::Reset) return this;
    return CommonPacket(from, s, packet);
}

// ---- the handshake

const SocketState* SynSentState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                          const ServiceIncomingPacket& packet) const {
    const PacketHeader header = HeaderOf(packet);
    if (header.kind() != PktType::SynAck) return CommonPacket(from, s, packet);
    s.SetPacketSize(NegotiatePacketSize(header.fieldC, s.Config().packetSize));
    s.SetRateCeiling(header.fieldE);
    const uint64_t listLength = std::min<uint64_t>(header.fieldD, packet.length - kHeaderSize);
    s.SetRemotePorts(packet.data + kHeaderSize, listLength);
    // The answer carries no port list: the peer has ours from the SYN.
    s.QueueSynAck(header.connectionId, false);
    s.WakeSendPath();
    s.SetWantWritable(true);
    return &SocketStates().connected;
}

const SocketState* SynSentState::OnTimeout(int count, Socket& s) const {
    return count < kOpeningTimeouts ? this : GiveUp(s, kTimedOutText);
}

const SocketState* SynAckedState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                           const ServiceIncomingPacket& packet) const {
    const PacketHeader header = HeaderOf(packet);
    // A repeated SYN is dropped; CommonPacket would answer it with a reset in the middle of the
    // handshake.
    if (header.kind() == PktType::Syn) return this;
    if (header.kind() != PktType::SynAck) return CommonPacket(from, s, packet);
    s.SetRateCeiling(header.fieldE);
    s.SetWantWritable(true);
    return &SocketStates().connected;
}

const SocketState* SynAckedState::OnTimeout(int count, Socket& s) const {
    return count < kAcceptingTimeouts ? this : GiveUp(s, kIncomingTimedOutText);
}

// ---- connected and closing

const SocketState* ConnectedState::Write(Socket& s, const uint8_t* data, uint64_t length, uint64_t* written,
                                         int64_t now) const {
    s.SetWantWritable(true);
    *written = s.QueueData(data, length, now);
    return this;
}

const SocketState* ConnectedState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                            const ServiceIncomingPacket& packet) const {
    const PktType kind = HeaderOf(packet).kind();
    // A SYN still arriving after the handshake would draw a reset from CommonPacket and put a
    // working connection at risk.
    if (kind == PktType::Syn || kind == PktType::SynAck) return this;
    return CommonPacket(from, s, packet);
}

const SocketState* DisconnectingState::Write(Socket& s, const uint8_t*, uint64_t length, uint64_t* written,
                                             int64_t) const {
    // Taken and dropped: the stream has ended.
    s.SetWantWritable(true);
    *written = length;
    return this;
}

const SocketState* DisconnectingState::OnPacket(const SockAddr& from, int64_t, Socket& s,
                                                const ServiceIncomingPacket& packet) const {
    if (HeaderOf(packet).kind() != PktType::Reset) return CommonPacket(from, s, packet);
    // Here the reset is the expected answer to the FIN, so it ends in OnClose; in connected the
    // same packet is reported as an error.
    s.Handler()->OnClose();
    return &SocketStates().disconnected;
}

}  // namespace Utp3
