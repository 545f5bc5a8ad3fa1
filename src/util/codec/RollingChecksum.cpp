#include "util/codec/RollingChecksum.h"

#include "util/memory/ByteVector.h"

RollingChecksum::RollingChecksum(const ByteVector& bytes) { Update(bytes.data(), bytes.size()); }

void RollingChecksum::Update(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Sums are kept in 32 bits inside the loop and folded to 16 at the end;
    // modulo arithmetic makes the result identical.
    uint32_t s1 = s1_, s2 = s2_;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        s1 += p[i]; s2 += s1;
        s1 += p[i + 1]; s2 += s1;
        s1 += p[i + 2]; s2 += s1;
        s1 += p[i + 3]; s2 += s1;
    }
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
