/*
 * Hashes a byte range by xor and rotation, in little-endian words so that byte order does not
 * matter, then the remaining bytes singly.
 */
#include "net/utp/UtpHashTable.h"
#include "util/codec/ByteOrder.h"

#include <bit>

uint32_t UtpHashMem(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t hash = 0;
    for (; length >= 4; p += 4, length -= 4) {
        uint32_t word = ByteOrder::LoadLE32(p);
        hash = std::rotl(hash ^ word, 13);
    }
    for (; length; ++p, --length)
        hash = std::rotl(hash ^ *p, 8);
    return hash;
}
