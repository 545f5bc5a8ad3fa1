/*
 * Builds and recognises datagrams made of a magic, a zero byte and a bencoded dictionary, and runs
 * a socket whose packets each follow a 4-byte big-endian length. Outgoing packets go from
 * SendPacket through QueueWriteWithBE32Len to the pipe's write queue. Incoming bytes go to the
 * base class's ReadFrames, and finished packets reach the listener through OnPacketMT. CloseMT
 * clears the listener, after which packets and state changes are dropped.
 */
#include "net/SyncPacket.h"

#include <cstdlib>
#include <cstring>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"

namespace {

constexpr char kOlderMagic[] = "PLOMX";
constexpr char kAgentMagic[] = "DUVRA";

// Takes the same numbers that GetKind returns. Any other kind is a programming error and ends in
// the assertion, which must not return because there is no value to give back.
const char* MagicOf(int kind) {
    if (kind == 1) return kOlderMagic;
    if (kind == 2) return kAgentMagic;
    AssertFailed(QS_ASSERT_SOURCE("net/SyncPacket"), 59, kAssertCode);
}

}  // namespace

// ---- datagrams

void SyncPacket::Serialize(const BencodedDict& body, uint8_t** out, size_t* length, int kind) {
    ByteVector encoded;
    Bencoding::Serialize(encoded, body);
    const char* magic = MagicOf(kind);
    const size_t total = kHeaderSize + encoded.size();
    // The caller owns the buffer and must release it with std::free, as the constructor below
    // does.
    auto* buffer = static_cast<uint8_t*>(std::malloc(total));
    if (buffer == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SyncPacket"), 70, kAssertCode);
    std::memcpy(buffer, magic, kMagicSize);
    buffer[kMagicSize] = 0;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!encoded.empty()) std::memcpy(buffer + kHeaderSize, encoded.data(), encoded.size());
    *out = buffer;
    *length = total;
}

SyncPacket::SyncPacket(const BencodedDict& body, int kind) {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    Serialize(body, &bytes, &length, kind);
    // Assign has to copy, since the buffer is freed right after it.
    Assign(bytes, length);
    std::free(bytes);
}

// Three answers, so not to be used as a bool: 1 for one of our packets, 0 for something else, 2
// when there are too few bytes to tell. Three bytes give 2 whatever they are.
int SyncPacket::IsSyncPacket(const void* bytes, size_t count) {
    if (count < kMagicSize) return 2;
    return GetKind(bytes, count) != 0 ? 1 : 0;
}

int SyncPacket::GetKind(const void* bytes, size_t count) {
    if (count < kMagicSize) return 0;
    if (std::memcmp(bytes, kOlderMagic, kMagicSize) == 0) return 1;
    if (std::memcmp(bytes, kAgentMagic, kMagicSize) == 0) return 2;
    return 0;
}

bool SyncPacket::ParseBody(const void* bytes, size_t count, BencodedDict& out) {
    // A bare header has no dictionary and is refused. The header is skipped unread, so the kind
    // has to be tested beforehand. On any failure out keeps its old value.
    if (count <= kHeaderSize) return false;
    const auto* first = static_cast<const uint8_t*>(bytes) + kHeaderSize;
    BencodedDict value;
    if (Bencoding::Decode(first, value, first + (count - kHeaderSize)) == nullptr) return false;
    if (value.GetType() != BENC_DICT) return false;
    out = std::move(value);
    return true;
}

const ByteVector& SyncPacket::GetAgentPrefix() {
    // Taking kHeaderSize characters includes the literal's closing zero, which serves as the zero
    // byte of the header. The vector is never freed, so the reference stays good until the process
    // ends.
    static const ByteVector* prefix = new ByteVector(kAgentMagic, kHeaderSize);
    return *prefix;
}

// ---- message socket

SyncMessageSocket::SyncMessageSocket(ConnectionPool* owner, Listener* listener, int64_t timeoutSeconds,
                                     DataPipeMessageThreadConfig* config)
    : DataPipePktReader<ByteVectorArenaAdapter>(owner, false, config),
      listener_(listener),
      timeoutSeconds_(timeoutSeconds) {}

SyncMessageSocket::~SyncMessageSocket() = default;

void SyncMessageSocket::StackInitialized() {
    DataPipePktReader<ByteVectorArenaAdapter>::StackInitialized();
    ArmTimeout(timeoutSeconds_);
}

void SyncMessageSocket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    ReadFrames(data, next);
}

void SyncMessageSocket::CloseMT(DataPipe* from) {
    // Cleared before the base class closes, so that nothing it reports on the way reaches a
    // listener that may be going away.
    listener_ = nullptr;
    DataPipePktReader<ByteVectorArenaAdapter>::CloseMT(from);
}

void SyncMessageSocket::ClearTimeoutMT() {
    // The work may run after the socket is gone. The token does not keep the socket alive; it only
    // tells whether this may still be touched.
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) DisarmTimeout();
    });
}

uint64_t SyncMessageSocket::MaxFrameLength() const {
    const int32_t mebibytes = g_coreSettings.max_packet_size;
    // Widened before the shift, because 4096 MiB would no longer fit in 32 bits. A setting of 16
    // gives 16777216; zero or a negative one gives 0.
    return mebibytes > 0 ? uint64_t(mebibytes) << 20 : 0;
}

void SyncMessageSocket::OnFrameTooLarge() {
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "MessageSocket", "received packet with invalid size"));
}

void SyncMessageSocket::SendPacket(Memory::ArenaSpan&& payload) {
    QueueWriteWithBE32Len(*this, std::move(payload));
    // Records when the packet was queued, not when it left. The cached clock spares a system call
    // for each packet.
    lastSendTime_ = CachedSteadyClock.load(std::memory_order_relaxed);
}

// ---- framed writes

void QueueWriteWithBE32Len(DataPipe& pipe, Memory::ArenaSpan&& payload) {
    const uint64_t length = payload.length;
    uint8_t word[4];
    ByteOrder::StoreBE32(word, static_cast<uint32_t>(length));
    const uint8_t* start = payload.owner.get();
    // With at least 4 bytes of its own block in front of it, the payload can carry its length
    // itself and go out as one write. Those bytes are overwritten, so whoever fills the block must
    // not keep data there. A payload of 300 bytes gets 00 00 01 2C.
    if (length > 0 && start != nullptr && payload.data >= start && payload.data - start >= 4) {
        payload.data -= 4;
        payload.length += 4;
        std::memcpy(payload.data, word, sizeof(word));
    } else {
        void* block = MemAlloc(sizeof(word));
        if (block == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SyncPacket"), 180, kAssertCode);
        std::memcpy(block, word, sizeof(word));
        // Queued ahead of the payload, since the reader expects the length first. An empty payload
        // always comes this way and sends four zero bytes alone.
        pipe.QueueWrite(Memory::ArenaSpan(static_cast<uint8_t*>(block), sizeof(word),
                                          Memory::Arena::Ptr::Heap(block, sizeof(word))));
    }
    if (payload.length != 0) {
        pipe.QueueWrite(std::move(payload));
    } else {
        // An empty payload is not handed to the pipe, so its block is released here.
        payload.Reset();
    }
}

bool SyncMessageSocket::OnPacketMT(ByteVectorArenaAdapter&& packet) {
    // Without a listener the packet is dropped, and the result is still true.
    if (listener_ != nullptr) listener_->OnSocketPacket(this, std::move(packet));
    return true;
}

void SyncMessageSocket::OnStateMT(State state, const DataPipeError& error) {
    if (listener_ == nullptr) return;
    if (state == kConnected) {
        listener_->OnSocketConnected(this);
    } else if (state >= kError) {
        listener_->OnSocketClosed(this, error);
    }
}
