#pragma once
// A relay client's stream to the management console: the relay side is a
// Socket of the client's connection, the console side a pipe on top of a
// SOCKS connection that the console opened to this agent. The console sees
// the stream's bytes unchanged; the client sees DATA packets from the
// console's peer id. Either end's close ends the other.
//
// Threads: the main pool's network thread only: a client on another pool
// is refused before a stream is made.

#include <cstdint>
#include <span>

#include "net/DataPipe.h"
#include "net/RelayServer.h"

namespace RelayServer {

class RelayMCPipe final : public Socket, public DataPipe {
public:
    // Side A: the requester with its id; side B: the console's peer id
    // the requester asked for. The pipe lives in pool.
    RelayMCPipe(ConnectionPool* pool, IncomingConnection* requester, const PeerID& requesterId,
                const PeerID& console, uint32_t number);
    ~RelayMCPipe() override;

    // Never called: the console is not a relay connection.
    void SetPeer(IncomingConnection* target, const PeerID& targetId) override;
    // The requester's end closed: the stream leaves its sockets map, and the
    // last reference closes the SOCKS connection below.
    void OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header) override;
    // Headers carry nothing for the console.
    void OnHeader(IncomingConnection* from, Relay::PacketHeader& header) override;
    // The payload goes down to the console unchanged.
    void OnData(IncomingConnection* from, std::span<const uint8_t> bytes) override;
    void OnDataBuffer(IncomingConnection* from, Memory::ArenaSpan&& buffer) override {
        OnData(from, std::span<const uint8_t>(buffer.data, buffer.length));
    }

    // What the console sends goes to the requester as DATA.
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    // The console's end closed: the requester gets CLOSE.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

private:
    Relay::ConnectionID RequesterId() const { return Relay::ConnectionID{b_.peerId, number_}; }
};

}  // namespace RelayServer
