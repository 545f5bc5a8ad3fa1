#pragma once
// The pieces a file is described by to peers: how its piece size is chosen,
// how its pieces are hashed (digest and optional rolling checksum each), its
// bencoded torrent info and its file hash. Every agent derives a file's piece
// size from its size and piece count the same way, so a piece size is a power
// of two of at least 1 KiB.
//
// Threads: the free functions have no state; any thread. A SyncTorrentCreator
// has no lock: its owner constructs it, lets worker threads call HashRange
// or HashBuffer for disjoint piece ranges at the same time (each call writes only its own
// pieces' slots), and calls BuildInfo once every hashing call has returned.

#include <cstdint>
#include <memory>

#include "util/memory/ByteVector.h"

class DiskBuffer;
class HashProvider;
class ShareContext;
class TransferSettings;

// Largest piece size a valid piece count may give.
constexpr uint64_t kMaxPieceSize = 32 * 1024 * 1024;

// The smallest power of two that is at least 1024 and at least value; 0 when
// no 64-bit power of two is large enough.
uint64_t RoundUpPieceSize(uint64_t value);

// The smallest power of two that is at least 1024 and at least
// ceil(size / count). 0 when count is 0 (no piece size: never divided by)
// and when no 64-bit power of two is large enough.
uint64_t CalcPieceSize(uint64_t size, uint64_t count);

// True when count pieces describe a file of size bytes: CalcPieceSize gives
// a piece size of at most kMaxPieceSize, and the size needs exactly count
// pieces of it. A count of 0, and an empty file, are never valid.
bool IsValidPieceCount(uint64_t size, uint64_t count);

// (size - 1) / pieceSize + 1; 0 for an empty file or a piece size of 0.
uint64_t GetPieceCount(uint64_t size, uint64_t pieceSize);

class SyncTorrentCreator {
public:
    // A pieceSize of 0 takes GetPieceSize(settings, fileSize). The hash
    // provider is the folder key's; fileSize is at least 1.
    SyncTorrentCreator(std::shared_ptr<TransferSettings> settings, const ShareContext& ctx, uint64_t fileSize,
                       uint64_t pieceSize);
    SyncTorrentCreator(std::shared_ptr<TransferSettings> settings, const HashProvider& hashes, uint64_t fileSize,
                       uint64_t pieceSize);
    ~SyncTorrentCreator();
    SyncTorrentCreator(const SyncTorrentCreator&) = delete;
    SyncTorrentCreator& operator=(const SyncTorrentCreator&) = delete;

    // The piece size of a file under the folder settings
    // (torrent_min_piece_size, torrent_max_piece_size,
    // torrent_piece_size_policy); a maximum at or below the minimum is
    // raised to it.
    static uint64_t GetPieceSize(const TransferSettings& settings, uint64_t fileSize);
    // The same rule with explicit values; the maximum is used as given.
    // Policy 1 is the square-root rule, anything else the default rule.
    static uint64_t GetPieceSize(uint64_t minPieceSize, uint64_t maxPieceSize, int policy, uint64_t fileSize);

    // Hashes the whole pieces of [data, data + length), which starts at
    // fileOffset, a multiple of the piece size. A piece that does not end
    // inside the span is left alone: nothing past the span is read. The bytes
    // hashed go to *hashed when given. Always true.
    bool HashRange(const uint8_t* data, uint64_t length, uint64_t fileOffset, uint64_t* hashed = nullptr);
    // HashRange over the buffer's data span, which starts at fileOffset.
    bool HashBuffer(const DiskBuffer& buffer, uint64_t fileOffset, uint64_t* hashed = nullptr);

    // Takes piece digests known from an earlier run: exactly piece count
    // digests, concatenated (zero for a piece still to hash); anything else
    // is ignored. Before any hashing call.
    void SetPieceDigests(const ByteVector& digests);

    // Replaces info with the bencoded torrent info and fileHash with the
    // digest of the piece digests.
    void BuildInfo(ByteVector& info, ByteVector& fileHash) const;

    uint64_t CalcDefaultPieceSize() const;

    uint64_t GetPiecesCount() const { return piecesCount_; }
    uint64_t GetPieceSize() const { return pieceSize_; }
    uint64_t GetFileSize() const { return fileSize_; }
    const ByteVector& GetPieceDigests() const { return pieces_; }
    const ByteVector& GetRollingChecksums() const { return rolling_; }

private:
    uint64_t piecesCount_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t pieceSize_ = 0;
    uint64_t digestLength_ = 0;
    ByteVector pieces_;
    ByteVector rolling_;
    const HashProvider* hashes_;
    std::shared_ptr<TransferSettings> settings_;
};
