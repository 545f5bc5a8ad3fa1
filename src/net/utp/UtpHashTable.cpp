#include "net/utp/UtpHashTable.h"

#include <bit>

uint32_t UtpHashMem(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t hash = 0;
    for (; length >= 4; p += 4, length -= 4) {
        uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        hash = std::rotl(hash ^ word, 13);
    }
    for (; length; ++p, --length)
        hash = std::rotl(hash ^ *p, 8);
    return hash;
}
