#pragma once
// The channel between two members of a cluster that serve the same folder,
// one per pair of members and folder, inside a tunnel (stream command 21).
// It frames ClusterTransferPkt packets: reads an 8-byte header, then the
// body into a receive-arena span, and hands each packet to its listener (the
// folder's coordinator); it builds outgoing packets in send-arena spans with
// the header in the room in front of the body, so a packet is one write and
// the body is never copied. An announced length above
// ClusterTransferPkt::kMaxBodyLength drops the stream before anything is
// allocated.
//
// Until a listener adopts the socket, what arrived stays queued, in order,
// and is delivered after. A socket that already has a listener keeps it.
//
// Threads: framing on the pool's network thread; adoption, the sends, the
// remote peer and the listener on the message thread (the core thread);
// the socket is destroyed there too.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "events/PeerID.h"
#include "net/FrameFill.h"
#include "net/PipeConnection.h"
#include "core/scale/ClusterTransferPkt.h"

class BencodedDict;

namespace Scaleout {

class ClusterTransferSocket final : public PipeConnection<ClusterTransferPkt> {
public:
    // The tunnel stream kind that carries the socket.
    static constexpr int kTunnelCommand = 21;
    // The first buffer of a dictionary body; it grows by doubling.
    static constexpr uint64_t kDictInitialSize = 2048;

    // config: null for the core message thread.
    explicit ClusterTransferSocket(ConnectionPool* pool, DataPipeMessageThreadConfig* config = nullptr);
    ~ClusterTransferSocket() override;

    // A new socket held by a pipe pointer (released through DataPipe::Delete)
    // and entered in the pool's pipe list.
    static std::shared_ptr<ClusterTransferSocket> Create(ConnectionPool* pool,
                                                         DataPipeMessageThreadConfig* config = nullptr);

    // ---- Message thread
    // The member at the other end is remote; listener becomes the socket's
    // when it has none yet, and what waited for it is delivered next.
    void Adopt(const PeerID& remote, ConnectionListener* listener);
    // All zero until adopted.
    const PeerID& GetRemotePeer() const { return remote_; }

    // One packet each; false when it was not queued (no send memory, or a
    // body above the cap). A packet is never sent half-written.
    bool SendCmd(uint8_t command);
    bool SendString(std::string_view text, uint8_t command);
    bool SendDict(const BencodedDict& dict, uint8_t command, uint64_t initialSize = kDictInitialSize);

    // ---- Pipe slots
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;

protected:
    bool ReadyMT() const override { return GetListener() != nullptr; }

private:
    friend class FrameFill<ClusterTransferSocket>;
    // Network thread: the current target is full (header or body); acts on
    // it and sets the next. False once the stream failed.
    bool Advance();
    bool HeaderReady();
    bool DataReady();
    void ExpectHeader();
    void Fail(const char* message);
    // Queues a finished packet whose header room lies in front of span.
    bool QueuePacketSpan(Memory::ArenaSpan&& span, uint8_t command);

    // Message thread.
    PeerID remote_;

    // Network thread.
    ClusterTransferPkt reading_;
    bool inBody_ = false;
    bool failed_ = false;
    FrameFill<ClusterTransferSocket> fill_{this};
};

}  // namespace Scaleout
