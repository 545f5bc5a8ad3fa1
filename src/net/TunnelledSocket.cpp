#include "net/TunnelledSocket.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnection.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kTunnelledSocketTrace = 0x10000001;

}  // namespace

TunnelledSocket::TunnelledSocket(ConnectionPool* pool, uint32_t peerVersion, const PeerID& remotePeer, uint32_t id,
                                 bool incoming, const ByteVector& shareId, Timeout timeout,
                                 const SockAddr& remoteAddress, TRANSPORT transport)
    : VirtualSocketDataPipe(pool, remoteAddress, transport, incoming),
      timeout_(pool->defaultTimeout()),
      hasTimeout_(timeout == kTunnelSocketDefaultTimeout),
      peerVersion_(peerVersion),
      remotePeer_(remotePeer),
      id_(id),
      shareId_(shareId) {}

TunnelledSocket::~TunnelledSocket() {
    LogPrintMasked(kTunnelledSocketTrace, "%S[%p]: ~TunnelledSocket this=%p state=%d", typeid(*this).name(), this, this,
                   int(state()));
}

void TunnelledSocket::StackInitialized() {
    DataPipe::StackInitialized();
    if (hasTimeout_) ArmTimeout(timeout_);
}

bool TunnelledSocket::CanWrite() {
    TunnelConnection* const below = tunnel();
    return below != nullptr && state() <= kEstablished && below->CanWrite();
}

void TunnelledSocket::SetState(DataPipe* from, State state, const DataPipeError& error) {
    if (TunnelConnection* const below = tunnel(); state >= kError && below != nullptr) below->SetState(this, state, error);
    // Nothing lies below in the chain's sense: a close ends here.
    DataPipe::SetState(from, state, error);
}

DataPipe::State TunnelledSocket::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state != kError) return DataPipe::DataPipeOnState(from, state, error);
    // An error of the stream itself (its time-out) also ends it in the tunnel.
    if (TunnelConnection* const below = tunnel()) below->SetState(this, kClosing, error);
    const State before = this->state();
    if (before > kEstablished) return before;
    StoreState(kError, error);
    if (DataPipe* up = upper(); up != nullptr) return up->DataPipeOnState(this, kError, this->error());
    return before;
}

void TunnelledSocket::AttachToTunnel(TunnelConnection* tunnel) {
    LogPrintMasked(kTunnelledSocketTrace, "%S[%p]: AttachToTunnel, id=%04X tunnel=%p upper=%p outgoing=%d",
                   typeid(*this).name(), this, id_, tunnel, upper(), int(encryptionMode() == kModeEncrypted));
    DataPipe* top = this;
    while (top->upper() != nullptr) top = top->upper();
    top->StackInitialized();
    tunnel_.store(tunnel, std::memory_order_relaxed);
    if (tunnel->transport() != UNKNOWN) SetTransport(tunnel->transport());
    if (tunnel->info()) SetInfo(tunnel->info());
    if (DataPipe* up = upper(); up != nullptr) up->InheritFromNext();
}

void TunnelledSocket::SetTimeout(bool none) {
    if (none) {
        hasTimeout_ = false;
        DisarmTimeout();
        return;
    }
    timeout_ = owner()->defaultTimeout();
    hasTimeout_ = true;
    ArmTimeout(timeout_);
}

void TunnelledSocket::DeliverFromTunnel(std::span<uint8_t> bytes) {
    TouchReadClock();
    DeliverUp(bytes);
}

void TunnelledSocket::TouchReadClock() { TouchClock(owner()->currentSecond()); }

bool TunnelledSocket::TakeWriteBlocked() {
    const bool refused = writeBlocked_;
    writeBlocked_ = false;
    return refused;
}

bool TunnelledSocket::BeginWrite() {
    TouchClock(owner()->currentSecond());
    return tunnel() != nullptr && state() <= kEstablished;
}

Memory::ArenaSpan TunnelledSocket::AllocFrame(uint64_t size) {
    Memory::ArenaSpan span = owner()->AllocOutgoing(size + kTunnelControlHeadroom);
    if (span.empty()) return span;
    span.data += kTunnelControlHeadroom;
    span.length = size;
    return span;
}

bool TunnelledSocket::SendFrame(Memory::ArenaSpan&& frame) {
    if (frame.empty()) {
        RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "TunnelledSocket", "Out of memory"));
        return false;
    }
    // False: taken, but there is no room for more until write-ready.
    if (tunnel()->WriteBuffer(std::move(frame))) return true;
    writeBlocked_ = true;
    return false;
}

// ---- version 2

namespace {

// Bytes in front of the span's data that belong to the same allocation.
uint64_t TunnelHeadroom(const Memory::ArenaSpan& span) {
    const uint8_t* start = span.owner.get();
    if (span.owner.empty() || start == nullptr || span.data < start) return 0;
    return static_cast<uint64_t>(span.data - start);
}

}  // namespace

bool TunnelledSocketV2::Write(std::span<const uint8_t> data) {
    using Traits = TunnelConnectionVersion2Traits;
    if (!BeginWrite()) return false;
    if (data.size() > Traits::kMaxLength - Traits::kHeaderSize) return false;
    Memory::ArenaSpan frame = AllocFrame(data.size() + Traits::kHeaderSize);
    if (!frame.empty()) {
        Traits::Write(frame.data, static_cast<uint32_t>(frame.length), TUNNEL_DATA, GetConnectionId());
        if (!data.empty()) std::memcpy(frame.data + Traits::kHeaderSize, data.data(), data.size());
    }
    return SendFrame(std::move(frame));
}

bool TunnelledSocketV2::WriteBuffer(Memory::ArenaSpan&& buffer) {
    using Traits = TunnelConnectionVersion2Traits;
    if (!BeginWrite() || buffer.length > Traits::kMaxLength - Traits::kHeaderSize) {
        buffer.Reset();
        return false;
    }
    if (TunnelHeadroom(buffer) < Traits::kHeaderSize) {
        const bool written = Write(std::span<const uint8_t>(buffer.data, buffer.length));
        buffer.Reset();
        return written;
    }
    // The header goes into the room in front: the buffer goes down as it is.
    buffer.data -= Traits::kHeaderSize;
    buffer.length += Traits::kHeaderSize;
    Traits::Write(buffer.data, static_cast<uint32_t>(buffer.length), TUNNEL_DATA, GetConnectionId());
    return SendFrame(std::move(buffer));
}

// ---- version 1

bool TunnelledSocketV1::Write(std::span<const uint8_t> data) {
    using Traits = TunnelConnectionVersion1Traits;
    if (!BeginWrite()) return false;
    if (data.empty()) return true;
    const uint64_t chunks = (data.size() + kTunnelV1MaxChunk - 1) / kTunnelV1MaxChunk;
    Memory::ArenaSpan frame = AllocFrame(data.size() + chunks * Traits::kHeaderSize);
    if (!frame.empty()) {
        uint8_t* out = frame.data;
        for (size_t at = 0; at < data.size(); at += kTunnelV1MaxChunk) {
            const size_t n = std::min(kTunnelV1MaxChunk, data.size() - at);
            Traits::Write(out, static_cast<uint32_t>(n + Traits::kHeaderSize), TUNNEL_DATA, GetConnectionId());
            std::memcpy(out + Traits::kHeaderSize, data.data() + at, n);
            out += n + Traits::kHeaderSize;
        }
    }
    // All chunks of the write in one buffer: taken or refused as a whole.
    return SendFrame(std::move(frame));
}

bool TunnelledSocketV1::WriteBuffer(Memory::ArenaSpan&& buffer) {
    const bool written = Write(std::span<const uint8_t>(buffer.data, buffer.length));
    buffer.Reset();
    return written;
}
