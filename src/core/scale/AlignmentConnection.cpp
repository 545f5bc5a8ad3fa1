/*
 * Cuts incoming bytes into dictionary packets on the network thread and sends dictionaries from
 * the message thread. ReadFrames drives the reading and calls back into the OnFrame hooks; a
 * decoded body goes through QueuePacket and waits there while ReadyMT is false. Adopt installs the
 * listener and posts the delivery of what has queued up.
 */
#include "core/scale/AlignmentConnection.h"

#include <utility>

#include "errors/SyncErrors.h"
#include "util/bencode/bencserial.h"
#include "util/memory/MemArena.h"

namespace Scaleout {

namespace {

// Room the serialiser leaves before the body: the length goes there.
constexpr uint64_t kLengthRoom = 4;
constexpr uint64_t kSendInitialSize = 1024;

}  // namespace

bool DecodeAlignmentBody(std::span<const uint8_t> body, BencodedDictPkt& packet) {
    if (body.empty()) return false;
    // Decoded into a local, so packet is left untouched on every false return.
    BencodedDict value;
    if (Bencoding::Decode(body.data(), value, body.data() + body.size()) == nullptr) return false;
    // Valid bencoding is not enough: "i5e" decodes to an integer and is refused here, while "de",
    // an empty dictionary, passes.
    if (value.GetType() != BENC_DICT) return false;
    packet.dict = std::move(value);
    return true;
}

AlignmentConnection::AlignmentConnection(ConnectionPool* pool, DataPipeMessageThreadConfig* config)
    : PipeConnection<BencodedDictPkt>(pool, nullptr, true, config) {}

AlignmentConnection::~AlignmentConnection() = default;

// ---- Message thread

void AlignmentConnection::Adopt(ConnectionListener* listener) {
    // Must come before the posted delivery, because ReadyMT holds everything back while the
    // listener is null.
    SetListener(listener);
    // Deletion runs on this thread too: the token cannot expire between the
    // check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverMTCallbacks();
    });
}

void AlignmentConnection::SendDict(const BencodedDict& dict) {
    // kLengthRoom has to match the four bytes of the 32-bit length, which is written into the gap
    // ahead of the body.
    QueueWriteWithBE32Len(*this, Bencoding::SerializeReserved(dict, kSendInitialSize, kLengthRoom));
}

// ---- Network thread: reading

void AlignmentConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    ReadFrames(data, next);
}

void AlignmentConnection::OnFrameTooLarge() {
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "AlignmentConnection", "received packet with invalid size"));
}

void AlignmentConnection::OnFrameNoBuffer() {
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "AlignmentConnection", "out of memory"));
}

void AlignmentConnection::OnFrame(ByteVectorArenaAdapter&& frame) {
    BencodedDictPkt packet;
    // A refused body raises no error, unlike the two hooks above, so one bad packet does not end
    // the stream.
    if (DecodeAlignmentBody(std::span<const uint8_t>(frame.data(), frame.size()), packet))
        QueuePacket(std::move(packet));
}

}  // namespace Scaleout
