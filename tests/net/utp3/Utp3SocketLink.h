#pragma once
// One opening socket of a real uTP3 context whose peer is the test: the test
// builds the peer's datagrams, hands them in as the receive-messages thread
// does and runs the owner's pass itself. No socket is bound and no engine
// thread runs.
//
// Threads: the test's thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "util/memory/MemArena.h"

namespace Utp3Test {

// A datagram of the peer: the header, then the payload. A data packet's
// fieldC is its payload's length; fieldC is taken for the other types.
inline std::vector<uint8_t> PeerDatagram(Utp3::PktType type, uint16_t id, uint32_t seq,
                                         const std::string& payload = "", uint16_t fieldC = 0) {
    Utp3::PacketHeader h;
    h.type = uint8_t(type);
    h.connectionId = id;
    h.sequence = seq;
    h.fieldC = type == Utp3::PktType::Data ? uint16_t(payload.size()) : fieldC;
    std::vector<uint8_t> d(Utp3::kHeaderSize);
    h.Write(d.data());
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// The context with its socket, connecting (its SYN sent) once made. Reader
// is the socket's owner, made here.
template <class Reader>
struct SocketLink {
    explicit SocketLink(const Utp3::SocketConfig& config) {
        context = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &budget, std::vector<uint16_t>{});
        context->SetEventHandler(&handler);
        socket = context->CreateOutgoingSocket(reader, peer, config);
        socket->Connect();
    }
    ~SocketLink() {
        context->RemoveSocket(socket.get());
        socket.reset();
        context->ForceDisconnectSockets();
    }
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    // The datagrams into the socket's rings, in order, as one receive batch.
    void Deliver(const std::vector<std::vector<uint8_t>>& datagrams) {
        for (const auto& d : datagrams) {
            std::vector<uint8_t> copy = d;
            Utp3::PacketView view{&peer, &local, copy.data(), copy.size()};
            socket->Deliver(cursor, view, handler.Now());
        }
        cursor.Close();
    }
    // Delivered, then taken from the rings into the socket's queues.
    void Receive(const std::vector<std::vector<uint8_t>>& datagrams) {
        Deliver(datagrams);
        socket->DispatchReceived();
    }

    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    LoopbackCtxHandler handler;
    std::shared_ptr<Utp3::Context> context;
    std::shared_ptr<Reader> reader = std::make_shared<Reader>();
    Utp3::SockAddr peer{0x7f000001, 6881};
    Utp3::SockAddr local{0x7f000001, 6882};
    std::shared_ptr<Utp3::Socket> socket;
    Utp3::DeliveryCursor cursor;
};

}  // namespace Utp3Test
