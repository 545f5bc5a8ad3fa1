/*
 * Carries one peer connection from login to close: incoming data goes to the reader on the network
 * thread, outgoing frames are built on the message thread. Both login hooks fill their fields and
 * then raise kEstablished; OnStateMT turns that state into loggedIn_, which opens the way from
 * Write to WriteDirect and releases held_ in order. The login senders call WriteDirect themselves,
 * since a login held back until login is done would wait. HAVE and request frames are packed
 * several to a buffer before they reach Write. Once CloseMT has set closed_, later buffers are
 * dropped instead of queued.
 */
#include "torrent/PeerConnectionSocket.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "errors/SyncErrors.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/time/CachedClock.h"

using namespace PeerConnData;

namespace {

constexpr uint32_t kLoginV1LogMask = 0x20000001;
constexpr const char* kDisconnectLocation = "PeerConnection::Socket::Disconnect";
// A login dictionary is a path and a few short keys.
constexpr uint64_t kLoginFirstChunk = 256;
// Bytes kept free in front of the serialized dictionary. SendLoginFrame steps back into them, so
// this must stay at least kTagSize + 4.
constexpr uint64_t kLoginRoom = 64;

}  // namespace

PeerConnectionSocket::PeerConnectionSocket(ConnectionPool* owner, ConnectionListener* listener, bool plain,
                                           DataPipeMessageThreadConfig* config)
    : PipeConnection<IncomingPkt>(owner, listener, plain, config) {}

PeerConnectionSocket::~PeerConnectionSocket() = default;

void PeerConnectionSocket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    ReadStream(data, next);
}

// closed_ is set first, so a write that comes later is dropped rather than added to held_ again.
void PeerConnectionSocket::CloseMT(DataPipe* from) {
    closed_ = true;
    held_.clear();
    haveBuffer_.Reset();
    haveCount_ = 0;
    PipeConnection<IncomingPkt>::CloseMT(from);
}

// ---- reading (network thread)

bool PeerConnectionSocket::ParseLogin(ByteVector& body, LoginBlock& login) {
    // The block is reset before decoding, so a refused frame leaves no path or error from an
    // earlier one; inUse is already true by then, which makes the return value the only sign of
    // success.
    login = LoginBlock();
    login.inUse = true;
    bool ok = false;
    BencodedDict dict = Bencoding::DecodeDict(body.data(), body.size(), &ok);
    if (!ok) return false;
    const BencEntity* path = dict.Get("f");
    const BencEntity* error = dict.Get("error");
    const bool hasPath = path != nullptr && (path->GetType() == BENC_STRING || path->GetType() == BENC_BYTES);
    const bool hasError = error != nullptr && (error->GetType() == BENC_STRING || error->GetType() == BENC_BYTES);
    if (!hasPath && !hasError) return false;
    // A frame with both is a login.
    if (hasPath) {
        // The path is copied into its own string, so it doesn't depend on the body that is moved
        // away below.
        login.path = std::string(Bencoding::TextOf(*path));
    } else {
        login.hasError = true;
        login.error = SyncErrorFromName(std::string(Bencoding::TextOf(*error)));
    }
    login.body = std::move(body);
    body = ByteVector();
    return true;
}

bool PeerConnectionSocket::OnLoginFrame(ByteVector& body) {
    // login_ must be complete before the state is raised, because the message thread reads it
    // without a lock once that state is delivered.
    if (!ParseLogin(body, login_)) return false;
    DataPipeOnState(nullptr, kEstablished, DataPipeError());
    return true;
}

void PeerConnectionSocket::OnLoginV1(const uint8_t* handshake) {
    std::memcpy(v1Bytes_, handshake, sizeof(v1Bytes_));
    loginV1Received_ = true;
    LogPrintMasked(kLoginV1LogMask, "%S[%p]: *********** OnLoginV1Complete", typeid(*this).name(), this);
    DataPipeOnState(nullptr, kEstablished, DataPipeError());
}

void PeerConnectionSocket::OnWireFailure(std::string reason) {
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, kDisconnectLocation, std::move(reason)));
}

// ---- state (message thread)

void PeerConnectionSocket::Attach(ConnectionListener* listener) {
    // The listener has to be in place before the delivery runs: ReadyMT reports true only when
    // there is one.
    SetListener(listener);
    // Deletion also runs on the message thread: the token cannot expire
    // between the check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverMTCallbacks();
    });
}

void PeerConnectionSocket::OnStateMT(State state, const DataPipeError& error) {
    if (state != kEstablished) {
        PipeConnection<IncomingPkt>::OnStateMT(state, error);
        return;
    }
    // Set before the handler runs, so frames it passes to Write go out at once instead of joining
    // held_.
    loggedIn_ = true;
    loginStateError_ = error;
    PipeConnection<IncomingPkt>::OnStateMT(state, error);
    // The handler's own writes went straight out; what waited follows them.
    std::deque<Memory::ArenaSpan> held;
    // Taken only after the handler has returned. If the handler closed the socket, CloseMT has
    // already emptied held_ and the loop has nothing to send.
    held.swap(held_);
    for (Memory::ArenaSpan& span : held) WriteDirect(std::move(span));
}

// ---- sending (message thread)

void PeerConnectionSocket::SetPieceCount(uint64_t count) {
    // Until this store the limit is -1, meaning the count is not known. Ten pieces give (10 + 7) /
    // 8 = 2 bytes. The release order pairs with the acquire load in ExpectedBitfieldBytes on the
    // network thread.
    bitfieldBytes_.store(int64_t(BitmapBytes(count)), std::memory_order_release);
}

Memory::ArenaSpan PeerConnectionSocket::AllocWrite(uint64_t size) { return AllocPacketWithHeader(size, kWriteHeadroom); }

// Takes the buffer over in every case: passed on after login, kept in order before it, released
// once the socket is closed.
void PeerConnectionSocket::Write(Memory::ArenaSpan&& buffer) {
    if (loggedIn_) {
        WriteDirect(std::move(buffer));
    } else if (!closed_) {
        held_.push_back(std::move(buffer));
    } else {
        buffer.Reset();
    }
}

void PeerConnectionSocket::WriteDirect(Memory::ArenaSpan&& buffer) {
    if (closed_ || deleteRequested() || state() == kInitial) {
        buffer.Reset();
        return;
    }
    QueueWrite(std::move(buffer));
}

// Callers stamp after handing a frame over, so the time also covers frames that are still held for
// the login.
void PeerConnectionSocket::StampSend() { lastSendTime_ = CachedSteadyClock.load(std::memory_order_relaxed); }

// Both pointers must give 20 readable bytes. False means only that no buffer was available.
bool PeerConnectionSocket::SendLoginV1(const uint8_t* infoHash, const uint8_t* peerId) {
    Memory::ArenaSpan frame = AllocWrite(kTagSize + kV1HandshakeSize);
    if (frame.empty()) return false;
    uint8_t* p = frame.data;
    std::memcpy(p, kStandardTag, kTagSize);
    std::memcpy(p + kTagSize, kV1Reserved, sizeof(kV1Reserved));
    std::memcpy(p + kTagSize + sizeof(kV1Reserved), infoHash, 20);
    std::memcpy(p + kTagSize + sizeof(kV1Reserved) + 20, peerId, 20);
    WriteDirect(std::move(frame));
    StampSend();
    return true;
}

bool PeerConnectionSocket::SendLoginFrame(const BencEntity& dictionary) {
    Memory::ArenaSpan frame = Bencoding::SerializeReserved(dictionary, kLoginFirstChunk, kLoginRoom);
    if (frame.empty() || frame.length > kMaxLoginLength) {
        frame.Reset();
        return false;
    }
    // The tag and the length go into the room in front of the dictionary.
    const uint32_t length = uint32_t(frame.length);
    frame.data -= kTagSize + 4;
    frame.length += kTagSize + 4;
    std::memcpy(frame.data, kOwnTag, kTagSize);
    ByteOrder::StoreBE32(frame.data + kTagSize, length);
    WriteDirect(std::move(frame));
    StampSend();
    return true;
}

bool PeerConnectionSocket::SendPacket(uint8_t id, const void* bytes, uint64_t n) {
    Memory::ArenaSpan frame = AllocWrite(kHeaderSize + n);
    if (frame.empty()) return false;
    // The length counts the id byte but not its own four bytes. A reject with its 12 bytes of
    // fields stores 13.
    ByteOrder::StoreBE32(frame.data, uint32_t(n + 1));
    frame.data[4] = id;
    if (n != 0) std::memcpy(frame.data + kHeaderSize, bytes, n);
    Write(std::move(frame));
    StampSend();
    return true;
}

// Consumes the block even on failure. Head and block are two writes that form one frame, so
// nothing may be written between them.
bool PeerConnectionSocket::SendPiece(uint32_t index, uint32_t begin, Memory::ArenaSpan&& block) {
    Memory::ArenaSpan head = AllocWrite(kPieceHeaderSize);
    if (head.empty()) {
        block.Reset();
        return false;
    }
    // The 9 is the id byte plus the two 4-byte fields: a 16384-byte block stores 16393.
    ByteOrder::StoreBE32(head.data, uint32_t(block.length + 9));
    head.data[4] = QS_PIECE;
    ByteOrder::StoreBE32(head.data + 5, index);
    ByteOrder::StoreBE32(head.data + 9, begin);
    Write(std::move(head));
    if (block.length != 0) {
        Write(std::move(block));
    } else {
        block.Reset();
    }
    StampSend();
    return true;
}

bool PeerConnectionSocket::SendReject(uint32_t index, uint32_t begin, uint32_t length) {
    uint8_t fields[12];
    ByteOrder::StoreBE32(fields, index);
    ByteOrder::StoreBE32(fields + 4, begin);
    ByteOrder::StoreBE32(fields + 8, length);
    return SendPacket(QS_REJECT, fields, sizeof(fields));
}

void PeerConnectionSocket::RaiseLongestRequest(uint32_t length) {
    const uint64_t capped = std::min<uint64_t>(length, kMaxPieceBlock);
    uint64_t current = maxPieceBlock_.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends as soon as another value is already
    // large enough. The limit only grows: asking for 16384 after 32768 changes nothing.
    while (current < capped && !maxPieceBlock_.compare_exchange_weak(current, capped, std::memory_order_release)) {
    }
}

void PeerConnectionSocket::QueueHave(uint32_t index, bool requesting, int64_t nowMs) {
    if (closed_) return;
    if (haveBuffer_.empty()) {
        haveBuffer_ = AllocWrite(kHaveFrameSize * kHaveBatchFrames);
        if (haveBuffer_.empty()) return;
        // The length serves as the fill mark from here on; the allocated room behind it stays
        // available for further frames.
        haveBuffer_.length = 0;
    }
    uint8_t* frame = haveBuffer_.data + haveBuffer_.length;
    ByteOrder::StoreBE32(frame, 5);
    frame[4] = QS_HAVE;
    ByteOrder::StoreBE32(frame + 5, index);
    haveBuffer_.length += kHaveFrameSize;
    if (haveCount_ == 0) {
        haveCount_ = 1;
        if (requesting) {
            // Only the first frame sets the deadline; later ones don't extend it. With a first
            // frame at 1000 the batch is due at 1050, even if another joins at 1040.
            haveDeadlineMs_ = nowMs + kHaveDelayMs;
            return;
        }
    } else {
        ++haveCount_;
        // A full batch is written in the same call that fills it, so the next frame always starts
        // with a new buffer and can't run past this one.
        if (haveCount_ < kHaveBatchFrames && nowMs < haveDeadlineMs_ && requesting) return;
    }
    WriteHaves();
}

void PeerConnectionSocket::FlushDueHaves(int64_t nowMs) {
    // The count is checked first because haveDeadlineMs_ keeps its old value after a batch has
    // left.
    if (haveCount_ != 0 && nowMs >= haveDeadlineMs_) WriteHaves();
}

void PeerConnectionSocket::WriteHaves() {
    Write(std::move(haveBuffer_));
    // An empty span makes the next QueueHave allocate again.
    haveBuffer_ = Memory::ArenaSpan();
    haveCount_ = 0;
    StampSend();
}

// ---- request batch

PeerConnectionSocket::RequestBatch::RequestBatch(PeerConnectionSocket* socket, uint64_t capacity)
    : socket_(socket), capacity_(capacity) {
    // With no capacity the buffer stays empty, and Add refuses the first frame.
    if (capacity_ == 0) return;
    buffer_ = socket_->AllocWrite(capacity_ * kRequestFrameSize);
    buffer_.length = 0;
}

bool PeerConnectionSocket::RequestBatch::Add(uint32_t index, uint32_t begin, uint32_t length) {
    if (buffer_.empty() || count_ == capacity_) return false;
    uint8_t* frame = buffer_.data + buffer_.length;
    // 13 is the id byte plus three 4-byte fields; with the prefix a frame takes 17 bytes.
    ByteOrder::StoreBE32(frame, 13);
    frame[4] = QS_REQUEST;
    ByteOrder::StoreBE32(frame + 5, index);
    ByteOrder::StoreBE32(frame + 9, begin);
    ByteOrder::StoreBE32(frame + 13, length);
    buffer_.length += kRequestFrameSize;
    ++count_;
    longest_ = std::max(longest_, length);
    return true;
}

void PeerConnectionSocket::RequestBatch::Send() {
    if (count_ == 0) return;
    // The answer may come as soon as the frames leave: the reader must
    // already accept blocks of this length.
    socket_->RaiseLongestRequest(longest_);
    socket_->Write(std::move(buffer_));
    // The batch is spent after this: Add finds no buffer and returns false.
    buffer_ = Memory::ArenaSpan();
    count_ = 0;
    socket_->StampSend();
}
