#include "fs/SyncTorrentCreator.h"

#include <bit>

namespace {

constexpr uint64_t kMinPieceSize = 1024;

}  // namespace

uint64_t CalcPieceSize(uint64_t size, uint64_t count) {
    if (count == 0) return 0;
    // ceil(size / count) without the overflow of size + count - 1.
    const uint64_t perPiece = size / count + (size % count != 0 ? 1 : 0);
    if (perPiece <= kMinPieceSize) return kMinPieceSize;
    if (perPiece > (uint64_t{1} << 63)) return 0;
    return std::bit_ceil(perPiece);
}

bool IsValidPieceCount(uint64_t size, uint64_t count) {
    if (size == 0) return false;
    const uint64_t pieceSize = CalcPieceSize(size, count);
    if (pieceSize == 0 || pieceSize > kMaxPieceSize) return false;
    return (size - 1) / pieceSize + 1 == count;
}
