#pragma once
// The peer wire's vocabulary: message ids, the limits the reader holds a
// peer to, the packet a reader hands to its connection, byte order helpers
// and the piece bitmap rules (piece i is bit i % 8 of byte i / 8, least
// significant first; the high bits of the last byte stay clear).
//
// Threads: values and pure functions. A packet is made on the network thread
// of its socket's pool and moved, never copied, to the core message thread.

#include <cstdint>

#include "fs/SyncTypes.h"
#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"

namespace PeerConnData {

// Message ids. Ids 0 to 3 have no name: they pass the reader with N = 1.
enum MessageId : uint8_t {
    QS_HAVE = 4,
    QS_BITFIELD = 5,
    QS_REQUEST = 6,
    QS_PIECE = 7,
    QS_CANCEL = 8,
    QS_HAVE_ALL = 14,
    QS_HAVE_NONE = 15,
    QS_REJECT = 16,
    QS_EXTENSION = 20,
    QS_BAD_PIECE = 21,
    QS_PEERS_LIST = 22,
    QS_FILE_ENTRY = 23,
    QS_ERROR = 24,
};

// The opening tags: the length byte 19 and 19 characters.
constexpr uint64_t kTagSize = 20;
extern const uint8_t kOwnTag[kTagSize];
extern const uint8_t kStandardTag[kTagSize];
// What follows the standard tag: reserved bytes, info hash, peer id.
constexpr uint64_t kV1HandshakeSize = 48;
constexpr uint8_t kV1Reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 5};

// A frame: BE32 N (the id byte and the payload), the id, N - 1 bytes.
constexpr uint64_t kHeaderSize = 5;
// Room every write buffer keeps in front for the lower pipes' headers.
constexpr uint64_t kWriteHeadroom = 40;

// Limits on lengths a peer announces, checked before anything is taken for
// them. A login frame is a short dictionary; a variable message (bitmap,
// extension, peers list, file entry, error) fits in N <= 1 MiB; a block is
// never longer than the largest one this side asked for, nor than 32 MiB.
constexpr uint64_t kMaxLoginLength = 64 * 1024;
constexpr uint64_t kMaxVariableFrame = 1024 * 1024;
constexpr uint64_t kMaxPieceBlock = 32 * 1024 * 1024;

// Frames the agent packs many to a write.
constexpr uint64_t kRequestFrameSize = 17;
constexpr uint64_t kHaveFrameSize = 9;
constexpr uint64_t kHaveBatchFrames = 10;
constexpr uint64_t kPieceHeaderSize = 13;

// One received message. a, b and c are in host order: piece index; begin;
// length (see the message table). A QS_PIECE block lies in buffer, which is
// aligned for unbuffered disk writes; a variable payload lies in storage.
// data points at the block or the payload.
struct IncomingPkt {
    uint8_t id = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    AlignedBuf buffer;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    Memory::ArenaSpan storage;

    IncomingPkt() = default;
    IncomingPkt(IncomingPkt&&) noexcept = default;
    IncomingPkt& operator=(IncomingPkt&&) noexcept = default;
    IncomingPkt(const IncomingPkt&) = delete;
    IncomingPkt& operator=(const IncomingPkt&) = delete;
};

// The bytes of a bitmap of count pieces.
constexpr uint64_t BitmapBytes(uint64_t pieceCount) { return (pieceCount + 7) / 8; }
// Clears the bits past the last piece in the bitmap's last byte.
void ClearUnusedBits(uint8_t* bitmap, uint64_t pieceCount);
// Set bits among the first count pieces.
uint64_t CountBits(const uint8_t* bitmap, uint64_t pieceCount);
// What a piece bitmap is kept in: whole 32-bit words.
constexpr uint64_t StoredBitmapBytes(uint64_t pieceCount) { return (pieceCount + 31) / 32 * 4; }
// Bit i of a piece bitmap lies in byte i / 8, at bit i % 8.
inline bool TestBit(const uint8_t* bitmap, uint64_t i) { return (bitmap[i / 8] >> (i % 8) & 1) != 0; }
inline void SetBit(uint8_t* bitmap, uint64_t i) { bitmap[i / 8] = uint8_t(bitmap[i / 8] | 1u << (i % 8)); }
inline void ClearBit(uint8_t* bitmap, uint64_t i) { bitmap[i / 8] = uint8_t(bitmap[i / 8] & ~(1u << (i % 8))); }
inline bool TestBit(const ByteVector& bitmap, uint64_t i) { return TestBit(bitmap.data(), i); }
inline void SetBit(ByteVector& bitmap, uint64_t i) { SetBit(bitmap.data(), i); }
inline void ClearBit(ByteVector& bitmap, uint64_t i) { ClearBit(bitmap.data(), i); }

}  // namespace PeerConnData
