/*
 * The two opening tags of the wire and the bitmap arithmetic for piece counts that do not fill the
 * last byte.
 */
#include "torrent/PeerConnData.h"

#include <bit>

namespace PeerConnData {

const uint8_t kOwnTag[kTagSize] = {19,  'Q', 'u', 'e', 'n', 's', 'h', 'a', 'r', 'd',
                                   'e', ' ', 'p', 'r', 'o', 't', 'o', ' ', 'v', '2'};
// The public swarm protocol's opening, kept as bytes: older agents log in with it.
const uint8_t kStandardTag[kTagSize] = {0x13, 0x42, 0x69, 0x74, 0x54, 0x6f, 0x72, 0x72, 0x65, 0x6e,
                                        0x74, 0x20, 0x70, 0x72, 0x6f, 0x74, 0x6f, 0x63, 0x6f, 0x6c};

void ClearUnusedBits(uint8_t* bitmap, uint64_t pieceCount) {
    const uint64_t used = pieceCount % 8;
    // With a multiple of 8 the last byte is full, and the byte indexed below would lie past the
    // bitmap's end.
    if (used == 0 || bitmap == nullptr) return;
    // 13 pieces: used is 5, the mask 0x1F, so byte 1 keeps bits 0 to 4.
    bitmap[pieceCount / 8] &= uint8_t((1u << used) - 1);
}

uint64_t CountBits(const uint8_t* bitmap, uint64_t pieceCount) {
    uint64_t count = 0;
    const uint64_t whole = pieceCount / 8;
    for (uint64_t i = 0; i < whole; ++i) count += std::popcount(bitmap[i]);
    const uint64_t used = pieceCount % 8;
    // Masked here too, so stray high bits are not counted.
    if (used != 0) count += std::popcount(uint8_t(bitmap[whole] & ((1u << used) - 1)));
    return count;
}

}  // namespace PeerConnData
