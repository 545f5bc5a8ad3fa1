#include "core/scale/ClusterTransferSocket.h"

#include <cstring>
#include <new>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"

namespace Scaleout {

ClusterTransferSocket::ClusterTransferSocket(ConnectionPool* pool, DataPipeMessageThreadConfig* config)
    : PipeConnection<ClusterTransferPkt>(pool, nullptr, false, config) {
    ExpectHeader();
}

ClusterTransferSocket::~ClusterTransferSocket() { reading_.body.Reset(); }

std::shared_ptr<ClusterTransferSocket> ClusterTransferSocket::Create(ConnectionPool* pool,
                                                                     DataPipeMessageThreadConfig* config) {
    auto* socket = new ClusterTransferSocket(pool, config);
    return std::shared_ptr<ClusterTransferSocket>(DataPipe::MakeShared(socket), socket);
}

// ---- adoption (message thread)

void ClusterTransferSocket::Adopt(const PeerID& remote, ConnectionListener* listener) {
    remote_ = remote;
    if (GetListener() != nullptr || listener == nullptr) return;
    SetListener(listener);
    // Deletion runs on the message thread too: the token cannot expire
    // between the check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverMTCallbacks();
    });
}

// ---- sending (message thread)

bool ClusterTransferSocket::QueuePacketSpan(Memory::ArenaSpan&& span, uint8_t command) {
    const uint64_t length = span.length;
    if (length > ClusterTransferPkt::kMaxBodyLength) {
        LogPrint(LOG_GENERAL, "ClusterTransferSocket[%p]: not sending command %d, body of %Lu bytes over the limit",
                 static_cast<void*>(this), int(command), length);
        return false;
    }
    // The allocation keeps its room before the body: the header goes there.
    span.data -= ClusterTransferPkt::kHeaderSize;
    span.length += ClusterTransferPkt::kHeaderSize;
    ClusterTransferPkt::WriteHeader(span.data, command, static_cast<uint32_t>(length));
    QueueWrite(std::move(span));
    return true;
}

bool ClusterTransferSocket::SendCmd(uint8_t command) {
    Memory::ArenaSpan span = AllocPacketWithHeader(0, ClusterTransferPkt::kHeaderSize);
    if (span.empty()) return false;
    return QueuePacketSpan(std::move(span), command);
}

bool ClusterTransferSocket::SendString(std::string_view text, uint8_t command) {
    if (text.size() > ClusterTransferPkt::kMaxBodyLength) {
        LogPrint(LOG_GENERAL, "ClusterTransferSocket[%p]: not sending command %d, body of %Lu bytes over the limit",
                 static_cast<void*>(this), int(command), uint64_t(text.size()));
        return false;
    }
    Memory::ArenaSpan span = AllocPacketWithHeader(text.size(), ClusterTransferPkt::kHeaderSize);
    if (span.empty()) return false;
    if (!text.empty()) std::memcpy(span.data, text.data(), text.size());
    return QueuePacketSpan(std::move(span), command);
}

bool ClusterTransferSocket::SendDict(const BencodedDict& dict, uint8_t command, uint64_t initialSize) {
    Memory::ArenaSpan span;
    try {
        ArenaWriteBuffer buffer(initialSize, [this](uint64_t size) {
            return AllocPacketWithHeader(size, ClusterTransferPkt::kHeaderSize);
        });
        ArenaBencWriter(&buffer).Write(dict);
        const uint64_t capacity = buffer.Block().length;
        span = buffer.TakeBlock();
        // The first buffer is sized before the body is known: what it did
        // not use goes back, so small bodies do not spread over the arena.
        owner()->ShrinkOutgoing(span.owner.get(), ClusterTransferPkt::kHeaderSize + capacity,
                                ClusterTransferPkt::kHeaderSize + span.length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return QueuePacketSpan(std::move(span), command);
}

// ---- receiving (network thread)

void ClusterTransferSocket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (failed_) {
        *data = std::span<uint8_t>();
        return;
    }
    fill_.Feed(data, next);
}

bool ClusterTransferSocket::Advance() {
    if (failed_) return false;
    return inBody_ ? DataReady() : HeaderReady();
}

bool ClusterTransferSocket::HeaderReady() {
    const uint32_t length = reading_.GetLength();
    if (length == 0) {
        QueuePacket(std::move(reading_));
        ExpectHeader();
        return true;
    }
    // A peer may announce up to 4 GiB - 1: refused before any allocation.
    if (length > ClusterTransferPkt::kMaxBodyLength) {
        LogPrint(LOG_GENERAL, "ClusterTransferSocket[%p]: packet length %u over the limit, dropping the stream",
                 static_cast<void*>(this), length);
        Fail("received packet with invalid size");
        return false;
    }
    reading_.body = AllocPacket(length);
    if (reading_.body.empty()) {
        Fail("out of memory");
        return false;
    }
    inBody_ = true;
    fill_.Set(reading_.body.data, length);
    return true;
}

bool ClusterTransferSocket::DataReady() {
    QueuePacket(std::move(reading_));
    ExpectHeader();
    return true;
}

void ClusterTransferSocket::ExpectHeader() {
    reading_.body.Reset();
    inBody_ = false;
    fill_.Set(reading_.header, ClusterTransferPkt::kHeaderSize);
}

void ClusterTransferSocket::Fail(const char* message) {
    failed_ = true;
    reading_.body.Reset();
    fill_.Clear();
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "ClusterTransferSocket", message));
}

}  // namespace Scaleout
