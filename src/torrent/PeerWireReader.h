#pragma once
// Cuts a peer-wire byte stream into messages: the opening tag, the login
// (own login frame or the 48-byte handshake of older agents), then frames of
// BE32 N, an id and N - 1 bytes. Every length the peer announces is checked
// against the id and the limits of PeerConnData before anything is taken for
// it; the first fault ends the reading, and the rest of the stream is
// consumed unread.
//
// Bytes that arrive whole are parsed where they lie; a step whose bytes are
// split over reads is finished through the lower pipe's continuation, so a
// block is copied once, straight into its aligned buffer.
//
// Owner supplies:
//   Memory::ArenaSpan AllocPayload(uint64_t size)   a variable payload's storage
//   uint64_t MaxPieceBlock() const                   the longest block accepted
//   int64_t ExpectedBitfieldBytes() const            -1 while the count is unknown
//   bool OnLoginFrame(ByteVector& body)              false: not a login
//   void OnLoginV1(const uint8_t* handshake)         the 48 bytes after the tag
//   void OnPacket(PeerConnData::IncomingPkt&&)
//   void OnWireFailure(std::string reason)           once; nothing is read after
//
// Threads: the network thread of the owner's pool, only.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "net/DataPipe.h"
#include "torrent/PeerConnData.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"

template <class Owner>
class PeerWireReader {
public:
    enum class Step : uint8_t {
        kTag,
        kLoginLength,
        kLoginBody,
        kV1Handshake,
        kHeader,
        kFixed,
        kPieceHead,
        kBlock,
        kPayload,
        kDiscarding,
    };

    PeerWireReader() = default;
    PeerWireReader(const PeerWireReader&) = delete;
    PeerWireReader& operator=(const PeerWireReader&) = delete;

    // Consumes from the front of *data; a step left unfinished asks the lower
    // pipe for the rest through *next.
    void ReadStream(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        for (;;) {
            if (step_ == Step::kDiscarding) {
                *data = std::span<uint8_t>();
                return;
            }
            const uint64_t have = data->size();
            if (have == 0) return;
            if (have >= need_) {
                CopyStep(data->data());
                *data = data->subspan(need_);
                StepDone();
                continue;
            }
            std::memcpy(dest_, data->data(), have);
            *data = std::span<uint8_t>();
            *next = SocketPipe::WriteContinue{dest_ + have, need_ - have, &OnFilled, this};
            return;
        }
    }

    Step step() const { return step_; }

private:
    static void OnFilled(void* object, SocketPipe::WriteContinue*) {
        // The request stays empty: what follows comes through ReadStream.
        static_cast<PeerWireReader*>(object)->StepDone();
    }
    Owner& self() { return *static_cast<Owner*>(this); }
    // The step's bytes, all there. Headers and fixed fields are copied by
    // constant sizes, which compile to plain moves instead of a call.
    void CopyStep(const uint8_t* from) {
        switch (need_) {
            case 4:
                std::memcpy(dest_, from, 4);
                return;
            case PeerConnData::kHeaderSize:
                std::memcpy(dest_, from, PeerConnData::kHeaderSize);
                return;
            case 8:
                std::memcpy(dest_, from, 8);
                return;
            case 12:
                std::memcpy(dest_, from, 12);
                return;
            default:
                std::memcpy(dest_, from, need_);
                return;
        }
    }

    void Expect(Step step, uint8_t* dest, uint64_t count) {
        step_ = step;
        dest_ = dest;
        need_ = count;
    }
    void ExpectHeader() { Expect(Step::kHeader, header_, PeerConnData::kHeaderSize); }
    void Deliver() {
        self().OnPacket(std::move(packet_));
        packet_ = PeerConnData::IncomingPkt();
        ExpectHeader();
    }
    void Fail(std::string reason) {
        step_ = Step::kDiscarding;
        packet_ = PeerConnData::IncomingPkt();
        self().OnWireFailure(std::move(reason));
    }

    void StepDone();
    void OnHeader();
    void OnLoginBody() {
        if (self().OnLoginFrame(loginBody_)) {
            ExpectHeader();
        } else {
            Fail("Invalid header v2 (incoming)");
        }
    }

    Step step_ = Step::kTag;
    uint8_t* dest_ = tag_;
    uint64_t need_ = PeerConnData::kTagSize;
    uint32_t frameLength_ = 0;
    uint8_t fixedCount_ = 0;
    uint8_t header_[PeerConnData::kHeaderSize] = {};
    uint8_t fixed_[12] = {};
    uint8_t tag_[PeerConnData::kTagSize] = {};
    uint8_t v1Handshake_[PeerConnData::kV1HandshakeSize] = {};
    uint8_t loginLength_[4] = {};
    ByteVector loginBody_;
    PeerConnData::IncomingPkt packet_;
};

template <class Owner>
void PeerWireReader<Owner>::StepDone() {
    using namespace PeerConnData;
    switch (step_) {
        case Step::kTag:
            if (std::memcmp(tag_, kOwnTag, kTagSize) == 0) {
                loginBody_.clear();
                Expect(Step::kLoginLength, loginLength_, sizeof(loginLength_));
            } else if (std::memcmp(tag_, kStandardTag, kTagSize) == 0) {
                std::memset(v1Handshake_, 0, sizeof(v1Handshake_));
                Expect(Step::kV1Handshake, v1Handshake_, sizeof(v1Handshake_));
            } else {
                Fail(StrFormat("Wrong ident %D", tag_, int(kTagSize)));
            }
            return;
        case Step::kLoginLength: {
            const uint32_t length = ByteOrder::LoadBE32(loginLength_);
            if (length > kMaxLoginLength) {
                Fail("Invalid header v2 (incoming)");
                return;
            }
            if (loginBody_.capacity() < length) loginBody_.reserve(std::max<uint64_t>(length, 2 * loginBody_.capacity()));
            loginBody_.resize(length);
            if (length == 0) {
                OnLoginBody();
            } else {
                Expect(Step::kLoginBody, loginBody_.data(), length);
            }
            return;
        }
        case Step::kLoginBody:
            OnLoginBody();
            return;
        case Step::kV1Handshake:
            self().OnLoginV1(v1Handshake_);
            ExpectHeader();
            return;
        case Step::kHeader:
            OnHeader();
            return;
        case Step::kFixed:
            packet_.a = ByteOrder::LoadBE32(fixed_);
            if (fixedCount_ == 3) {
                packet_.b = ByteOrder::LoadBE32(fixed_ + 4);
                packet_.c = ByteOrder::LoadBE32(fixed_ + 8);
            }
            Deliver();
            return;
        case Step::kPieceHead: {
            const uint64_t block = frameLength_ - 9;
            if (block == 0) {
                // An empty block carries nothing to store.
                packet_ = IncomingPkt();
                ExpectHeader();
                return;
            }
            AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(block, false);
            if (buffer == nullptr) {
                Fail("Out of memory");
                return;
            }
            packet_.a = ByteOrder::LoadBE32(fixed_);
            packet_.b = ByteOrder::LoadBE32(fixed_ + 4);
            packet_.buffer = AlignedBuf(buffer, block);
            packet_.data = buffer->data();
            packet_.length = block;
            Expect(Step::kBlock, buffer->data(), block);
            return;
        }
        case Step::kBlock:
        case Step::kPayload:
            Deliver();
            return;
        case Step::kDiscarding:
            return;
    }
}

template <class Owner>
void PeerWireReader<Owner>::OnHeader() {
    using namespace PeerConnData;
    const uint32_t n = ByteOrder::LoadBE32(header_);
    const uint8_t id = header_[4];
    packet_.id = id;
    switch (id) {
        case 0:
        case 1:
        case 2:
        case 3:
        case QS_HAVE_ALL:
        case QS_HAVE_NONE:
            if (n != 1) return Fail("Bad packet");
            Deliver();
            return;
        case QS_HAVE:
        case QS_BAD_PIECE:
            if (n != 5) return Fail("Bad packet");
            fixedCount_ = 1;
            Expect(Step::kFixed, fixed_, 4);
            return;
        case QS_REQUEST:
        case QS_CANCEL:
        case QS_REJECT:
            if (n != 13) return Fail("Bad packet");
            fixedCount_ = 3;
            Expect(Step::kFixed, fixed_, 12);
            return;
        case QS_PIECE:
            // The block's length is judged before its buffer is taken.
            if (n < 9 || n - 9 > self().MaxPieceBlock()) return Fail("Bad packet");
            frameLength_ = n;
            Expect(Step::kPieceHead, fixed_, 8);
            return;
        case QS_BITFIELD:
        case QS_EXTENSION:
        case QS_PEERS_LIST:
        case QS_FILE_ENTRY:
        case QS_ERROR: {
            // N = 0 has no room for the id the header already took.
            if (n == 0) return Fail("Bad packet");
            const uint64_t payload = n - 1;
            const int64_t bitfield = id == QS_BITFIELD ? self().ExpectedBitfieldBytes() : -1;
            if (bitfield >= 0 ? payload != uint64_t(bitfield) : n > kMaxVariableFrame) return Fail("Bad packet");
            if (payload == 0) {
                Deliver();
                return;
            }
            Memory::ArenaSpan storage = self().AllocPayload(payload);
            if (storage.empty()) return Fail("Out of memory");
            packet_.data = storage.data;
            packet_.length = payload;
            Expect(Step::kPayload, storage.data, payload);
            packet_.storage = std::move(storage);
            return;
        }
        default:
            Fail("Unknown packet");
            return;
    }
}
