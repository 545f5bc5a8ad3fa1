#pragma once
// The bookkeeping of one piece being downloaded: its chunks, who was asked
// for each and what became of it. A connection names a chunk by its key.
//
// Threads: core thread only.

#include <cstdint>
#include <memory>
#include <vector>

class PeerConnection;

namespace ChunkID {
// One chunk request: piece index, offset in the piece, length, chunk index.
struct Key {
    uint64_t index = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t chunk = 0;

    // Connections order their requests by index, offset and length.
    friend bool operator<(const Key& a, const Key& b) {
        if (a.index != b.index) return a.index < b.index;
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.length < b.length;
    }
    friend bool operator==(const Key& a, const Key& b) {
        return a.index == b.index && a.offset == b.offset && a.length == b.length;
    }
};
}  // namespace ChunkID

using PeerRequest = ChunkID::Key;

struct ChunkRecord {
    enum Flag : uint8_t {
        kRequested = 1u << 0,
        kWritten = 1u << 3,
        kRejected = 1u << 4,
        kReceived = 1u << 7,
    };
    uint8_t flags = 0;
    uint16_t senderId = 0;
    // Monotonic microseconds; requestedAt is kept across re-requests.
    uint64_t receivedAt = 0;
    uint64_t requestedAt = 0;
    // The connection the outstanding request went to; empty when none.
    std::weak_ptr<PeerConnection> requester;
    PeerConnection* requesterRaw = nullptr;

    bool Has(Flag f) const { return (flags & f) != 0; }
};

struct DownloadPiece {
    static constexpr uint64_t kNoRange = ~uint64_t(0);

    uint64_t index = 0;
    uint64_t size = 0;
    uint64_t chunkSize = 0;
    uint64_t chunkCount = 0;
    uint64_t unrequested = 0;
    uint64_t unwritten = 0;
    uint64_t unreceived = 0;
    uint64_t rangeStart = kNoRange;
    std::vector<ChunkRecord> chunks;
    // Core clock seconds of the last request of its chunks.
    int64_t lastActivity = 0;

    DownloadPiece(uint64_t piece, uint64_t pieceSize, uint64_t chunkBytes)
        : index(piece),
          size(pieceSize),
          chunkSize(chunkBytes),
          chunkCount(chunkBytes != 0 ? (pieceSize + chunkBytes - 1) / chunkBytes : 0),
          unrequested(chunkCount),
          unwritten(chunkCount),
          unreceived(chunkCount),
          chunks(chunkCount) {}

    // Bytes of chunk j: the last one may be shorter.
    uint64_t ChunkLength(uint64_t j) const {
        const uint64_t begin = j * chunkSize;
        return begin >= size ? 0 : (size - begin < chunkSize ? size - begin : chunkSize);
    }
    ChunkID::Key KeyOf(uint64_t j) const { return ChunkID::Key{index, j * chunkSize, ChunkLength(j), j}; }
};
