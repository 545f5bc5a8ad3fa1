#pragma once
// The tunnel proper: the multiplexor over TunnelConnection with the framing
// of one version. Parses and dispatches headers, opens incoming streams and
// offers them to the listener, opens outgoing streams, writes control
// packets and pings, and allocates stream ids from its own half of the id
// space so that the two ends never pick the same id.
//
// Threads: as MultiplexorConnection: the network thread, except
// ConnectVirtualSocket (any thread up to its post) and the id counter, which
// only the id allocation touches, under the multiplexor's id mutex.

#include <cstdint>
#include <memory>

#include "net/MultiplexorConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelWire.h"

template <class Traits>
class TunnelConnectionImpl final
    : public MultiplexorConnection<TunnelConnection, Traits, TunnelConnectionImpl<Traits>> {
public:
    using Mux = MultiplexorConnection<TunnelConnection, Traits, TunnelConnectionImpl<Traits>>;
    friend Mux;

    explicit TunnelConnectionImpl(const TunnelConnection::Params& params);
    ~TunnelConnectionImpl() override;

    void SendPing() override;
    TunnelledSocket* ConnectVirtualSocket(DataPipe* upper, uint8_t kind, const ByteVector& shareId,
                                          TunnelSocketTimeout timeout) override;

    // Network thread: one control packet, whole, in order with the streams'
    // data; false when the tunnel cannot send (no connection below, failed,
    // or no memory, which fails it).
    bool SendCommand(uint8_t command, uint32_t id, const uint8_t* payload, size_t length);

    // The next candidate id: the upper half of the id space when the local
    // peer id is greater, the lower when smaller; with equal ids (a copied
    // storage folder) the side that opened the connection takes the lower.
    class IdGenerator {
    public:
        IdGenerator(uint32_t* counter, uint32_t base) : counter_(counter), base_(base) {}
        uint32_t operator()() {
            ++*counter_;
            return *counter_ % 0x7FFFFFFFu + base_;
        }

    private:
        uint32_t* counter_;
        uint32_t base_;
    };
    IdGenerator GetIdGenerator(const PeerID& local, const PeerID& remote);

private:
    void OnHeaderReady(SocketPipe::WriteContinue* next);
    void SendClose(uint32_t id) { SendCommand(TUNNEL_CLOSE, id, nullptr, 0); }
    void LogUnknownPacket(uint8_t command, uint32_t id) const;
    static void OnConnectShareIDReadyCb(void* object, SocketPipe::WriteContinue* next);
    void OpenIncoming(uint32_t id, uint8_t kind, const uint8_t* shareId, size_t length);

    uint32_t counter_ = 0;
    TunnelHeader savedOpen_;
    uint8_t shareId_[kTunnelMaxShareId] = {};
};

using TunnelConnectionV1 = TunnelConnectionImpl<TunnelConnectionVersion1Traits>;
using TunnelConnectionV2 = TunnelConnectionImpl<TunnelConnectionVersion2Traits>;

// A tunnel of the framing the peer's version calls for, entered in the
// pool's pipe registry and released through the pipe deleter; none when the
// pool does not run.
std::shared_ptr<TunnelConnection> CreateTunnelConnection(const TunnelConnection::Params& params);
