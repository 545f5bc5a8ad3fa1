#include "util/codec/RollingChecksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/memory/ByteVector.h"

RollingChecksum::RollingChecksum(const ByteVector& bytes) { Update(bytes.data(), bytes.size()); }

void RollingChecksum::Update(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Sums are kept in 32 bits and folded to 16 at the end; modulo
    // arithmetic makes the result identical.
    uint32_t s1 = s1_, s2 = s2_;
    size_t i = 0;
#if defined(__SSE2__)
    // Pieces are hashed with their checksum, so this runs over every byte
    // indexed. A block of 16 bytes b[0..15] adds 16 * s1 + sum((16 - j) *
    // b[j]) to s2 and sum(b[j]) to s1, with no chain from byte to byte.
    constexpr size_t kBlock = 16;
    const size_t blocks = len / kBlock;
    if (blocks != 0) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sum = zero;       // bytes so far, two 64-bit lanes
        __m128i prefixes = zero;  // sum of `sum` before each block
        __m128i weighted = zero;  // four 32-bit lanes
        for (size_t b = 0; b < blocks; ++b) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b * kBlock));
            prefixes = _mm_add_epi64(prefixes, sum);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLo));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHi));
        }
        alignas(16) uint64_t sums[2], prefs[2];
        alignas(16) uint32_t weights[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), sum);
        _mm_store_si128(reinterpret_cast<__m128i*>(prefs), prefixes);
        _mm_store_si128(reinterpret_cast<__m128i*>(weights), weighted);
        const uint64_t total = sums[0] + sums[1];
        const uint64_t prefix = prefs[0] + prefs[1];
        const uint32_t weight = weights[0] + weights[1] + weights[2] + weights[3];
        s2 += static_cast<uint32_t>(kBlock * (blocks * uint64_t{s1} + prefix)) + weight;
        s1 += static_cast<uint32_t>(total);
        i = blocks * kBlock;
    }
#endif
    for (; i < len; ++i) {
        s1 += p[i];
        s2 += s1;
    }
    const uint64_t n = len;
    s1 += static_cast<uint32_t>(kCharOffset * n);
    s2 += static_cast<uint32_t>(kCharOffset * (n * (n + 1) / 2));
    s1_ = static_cast<uint16_t>(s1);
    s2_ = static_cast<uint16_t>(s2);
    count_ += len;
}
