#pragma once
// The stream over which another cluster's leader sends its member list:
// packets framed by a four-byte big-endian length, each body one bencoded
// dictionary. Bodies that are not dictionaries are dropped without a word; a
// length above the cap, or a body for which no buffer can be had, ends the
// stream before anything more is read.
//
// Threads: bytes are cut on the pool's network thread; the listener, the
// remote peer and the sends belong to the message thread (the core thread),
// where the connection is also deleted.

#include <cstdint>
#include <span>

#include "events/PeerID.h"
#include "net/PipeConnection.h"
#include "net/SyncPacket.h"
#include "util/bencode/bencoding.h"

namespace Scaleout {

// A body that decoded to a dictionary.
struct BencodedDictPkt {
    BencodedDict dict;
};

// What the reader makes of one body: true with the dictionary, false when
// the body is dropped (empty, not bencoded, or a value of another kind).
bool DecodeAlignmentBody(std::span<const uint8_t> body, BencodedDictPkt& packet);

class AlignmentConnection final : public PipeConnection<BencodedDictPkt>,
                                  public PktReadWithBE32Len<AlignmentConnection> {
public:
    // A member takes 23 bytes of a list: a mebibyte holds tens of thousands.
    static constexpr uint64_t kMaxPacketLength = uint64_t(1) << 20;

    // config: null for the core message thread. Held by a shared pointer
    // made with DataPipe::MakeShared.
    explicit AlignmentConnection(ConnectionPool* pool, DataPipeMessageThreadConfig* config = nullptr);
    ~AlignmentConnection() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;

    // ---- Message thread
    const PeerID& remotePeer() const { return remotePeer_; }
    void SetRemotePeer(const PeerID& peer) { remotePeer_ = peer; }
    // The listener takes over: what arrived while there was none (states
    // and packets, in order) reaches it from a posted step.
    void Adopt(ConnectionListener* listener);
    // One packet: the dictionary led by its length.
    void SendDict(const BencodedDict& dict);

    // ---- The framing's hooks (network thread)
    uint64_t MaxFrameLength() const { return kMaxPacketLength; }
    void OnFrameTooLarge();
    void OnFrameNoBuffer();
    void OnFrame(ByteVectorArenaAdapter&& frame);

protected:
    // Until a listener is there nothing is delivered, and nothing is lost.
    bool ReadyMT() const override { return GetListener() != nullptr; }

private:
    PeerID remotePeer_{};
};

}  // namespace Scaleout
