/*
 * Reads the first bytes of an incoming stream to find out which protocol it carries, then puts the
 * matching socket in its own place. Each read names the callback that runs once its buffer is
 * full: the start of the tag, the rest of it and, for a login handled here, a length and a
 * payload. After the choice decided_ stops further reading, the new socket is linked to the pipe
 * below, and a posted task hands it to the transfer and removes the detector from the transfer's
 * set. Closing clears transfer_, which those tasks test first.
 */
#include "core/transfer/TransferTypeDetector.h"

#include <cstring>
#include <memory>
#include <utility>

#include "core/peers/PeerMessageConnection.h"
#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnectionSocket.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"

namespace {

constexpr const char* kDetectorLocation = "TransferTypeDetector";

bool DetectorPoolPaused(const DataPipe& pipe) { return pipe.owner() == nullptr || pipe.owner()->paused(); }

}  // namespace

TransferTypeDetector::TransferTypeDetector(ConnectionPool* pool, BaseTransfer* transfer, const PeerID& peer,
                                           uint32_t version, bool directOnly, DataPipeMessageThreadConfig* config)
    : DataPipeMessageThread(pool, true, config), transfer_(transfer), peer_(peer), version_(version),
      directOnly_(directOnly) {}

TransferTypeDetector::~TransferTypeDetector() = default;

// ---- Reading

void TransferTypeDetector::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    // A refused stream reads nothing more; after a switch the new socket is
    // the stream's reader.
    if (decided_ || state() >= kError) {
        *data = std::span<uint8_t>();
        return;
    }
    // Counts the tag bytes a switch has to deliver again.
    tagRead_ = 0;
    *next = SocketPipe::WriteContinue{tag_, kTagStartSize, &OnTagStart, this};
}

// A read continuation holds a plain function and an object pointer, so these four static functions
// only turn the pointer back into the detector.
void TransferTypeDetector::OnTagStart(void* object, SocketPipe::WriteContinue* next) {
    static_cast<TransferTypeDetector*>(object)->CheckTagStart(next);
}

void TransferTypeDetector::OnTag(void* object, SocketPipe::WriteContinue* next) {
    static_cast<TransferTypeDetector*>(object)->CheckTag(next);
}

void TransferTypeDetector::OnLoginLength(void* object, SocketPipe::WriteContinue* next) {
    static_cast<TransferTypeDetector*>(object)->ReadLoginPayload(next);
}

void TransferTypeDetector::OnLoginPayload(void* object, SocketPipe::WriteContinue* next) {
    static_cast<TransferTypeDetector*>(object)->TryDirectTorrent(next);
}

// next is cleared first, so every early return ends the detector's reading; only a path that needs
// more bytes sets a new read.
void TransferTypeDetector::CheckTagStart(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue();
    // Must be set before any switch: a mismatch here gives exactly these bytes, not a whole tag,
    // to the new socket.
    tagRead_ = kTagStartSize;
    // Both the peer-wire tag and the direct-transfer tag begin so.
    if (std::memcmp(tag_, DirectTorrent::kLoginTag, kTagStartSize) != 0) {
        if (directOnly_) {
            Fail("direct transfer stream without login");
            return;
        }
        SwitchToPeerMessageConnection();
        return;
    }
    *next = SocketPipe::WriteContinue{tag_ + kTagStartSize, kTagSize - kTagStartSize, &OnTag, this};
}

void TransferTypeDetector::CheckTag(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue();
    tagRead_ = kTagSize;
    // The start matched but the whole tag did not, which leaves the peer-wire protocol.
    if (std::memcmp(tag_, DirectTorrent::kLoginTag, kTagSize) != 0) {
        if (directOnly_) {
            Fail("direct transfer stream without login");
            return;
        }
        SwitchToPeerConnection();
        return;
    }
    // From this version on, the new socket gets the tag again and reads the login itself. A
    // directOnly stream has its login read here whatever the version.
    if (!directOnly_ && version_ >= kSharedStreamVersion) {
        SwitchToDirectTorrentV3();
        return;
    }
    *next = SocketPipe::WriteContinue{length_, kLengthSize, &OnLoginLength, this};
}

void TransferTypeDetector::ReadLoginPayload(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue();
    // The length is big-endian: bytes 00 00 01 00 mean 256.
    const uint32_t length = ByteOrder::LoadBE32(length_);
    // Checked before anything is allocated: the length is the peer's word.
    if (length > kMaxLoginLength) {
        Fail("direct transfer login too long");
        return;
    }
    login_.resize(length);
    // With no payload to wait for, the next step is called directly instead of asking for a read
    // of zero bytes.
    if (length == 0) {
        TryDirectTorrent(next);
        return;
    }
    *next = SocketPipe::WriteContinue{login_.data(), length, &OnLoginPayload, this};
}

void TransferTypeDetector::TryDirectTorrent(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue();
    // Set even if the pool turns out to be paused: no socket is made then, but DataPipeOnDataStart
    // still refuses further bytes. The three switches below do the same.
    decided_ = true;
    if (DetectorPoolPaused(*this)) return;
    // Each side speaks the framing of the other side's version.
    DataPipe* raw = version_ >= kFramedLoginVersion
                        ? static_cast<DataPipe*>(new DirectTorrent_v2::Socket(owner(), nullptr, true, config()))
                        : static_cast<DataPipe*>(new DirectTorrent::Socket(owner(), nullptr, true, config()));
    std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
    HandOverTo(raw);
    // The login was read here: the socket reads what follows it.
    config()->Post([this, socket = std::move(socket), login = std::move(login_)]() mutable {
        if (transfer_ == nullptr) return;
        const BencodedDict dict = Bencoding::DecodeDict(login.data(), login.size());
        transfer_->OnIncomingDirectTorrent(std::move(socket), peer_, dict);
        // Tested again because the acceptance may have closed the detector, which clears
        // transfer_. This stays the last statement, since the removal can drop the last reference
        // to this object.
        if (transfer_ != nullptr) transfer_->RemoveTypeDetector(this);
    });
}

// ---- Switching

void TransferTypeDetector::SwitchToPeerMessageConnection() {
    decided_ = true;
    if (DetectorPoolPaused(*this)) return;
    SwitchTo(new PeerMessageConnection::Socket(owner(), nullptr, config()),
             &BaseTransfer::OnIncomingPeerMessageConnection);
}

void TransferTypeDetector::SwitchToPeerConnection() {
    decided_ = true;
    if (DetectorPoolPaused(*this)) return;
    SwitchTo(new PeerConnectionSocket(owner(), nullptr, true, config()), &BaseTransfer::OnIncomingPeerConnection);
}

void TransferTypeDetector::SwitchToDirectTorrentV3() {
    decided_ = true;
    if (DetectorPoolPaused(*this)) return;
    SwitchTo(new DirectTorrent_v3Socket(owner(), nullptr, true, config()), &BaseTransfer::OnIncomingDirectTorrentV3);
}

void TransferTypeDetector::SwitchTo(DataPipe* raw, Acceptance accept) {
    std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
    // Saved before HandOverTo, which detaches this detector from the pipe below.
    DataPipe* lower = next();
    HandOverTo(raw);
    // Has to follow HandOverTo; before it, the bytes would come back to this detector.
    DeliverAgain(lower);
    config()->Post([this, socket = std::move(socket), accept]() mutable {
        if (transfer_ == nullptr) return;
        (transfer_->*accept)(std::move(socket), peer_);
        if (transfer_ != nullptr) transfer_->RemoveTypeDetector(this);
    });
}

void TransferTypeDetector::HandOverTo(DataPipe* next) {
    DataPipe* lower = this->next();
    next->SetNextPipe(lower);
    DetachNext();
    // The stream was connected before this socket existed, so the state is reported to it by hand.
    next->DataPipeOnState(lower, kConnected, DataPipeError());
}

// Passes on kTagStartSize bytes after a mismatch at the start, or kTagSize once the whole tag was
// read.
void TransferTypeDetector::DeliverAgain(DataPipe* lower) {
    // The lower pipe is inside its delivery: what it still holds follows
    // these bytes to the new socket.
    lower->Redeliver(std::span<uint8_t>(tag_, tagRead_));
}

void TransferTypeDetector::Fail(const char* reason) {
    // Set before the error is raised, so data arriving meanwhile is refused.
    decided_ = true;
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, kDetectorLocation, reason));
}

// ---- Life

void TransferTypeDetector::PostRemoval() {
    // Posted, not called directly, because the removal may destroy the detector while its own
    // methods are still running.
    config()->Post([this] {
        if (transfer_ != nullptr) transfer_->RemoveTypeDetector(this);
    });
}

void TransferTypeDetector::CloseMT(DataPipe* from) {
    // Tasks posted earlier find no transfer.
    transfer_ = nullptr;
    DataPipeMessageThread::CloseMT(from);
}

DataPipe::State TransferTypeDetector::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    // Read before the base class handles the new state and may change it.
    const State before = this->state();
    if (state == kClosed) {
        // The pipes below are gone. A stream that ended before its kind was
        // known leaves the set (queued ahead of the deletion).
        DetachNext();
        // An earlier error has its own removal path below, so a close that follows one does not
        // queue another here.
        if (before < kError) PostRemoval();
        return DataPipeMessageThread::DataPipeOnState(from, state, error);
    }
    const State result = DataPipeMessageThread::DataPipeOnState(from, state, error);
    if (state >= kError && result <= kEstablished) PostRemoval();
    return result;
}
