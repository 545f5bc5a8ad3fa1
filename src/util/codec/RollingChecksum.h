#pragma once
// Weak rolling checksum of a window of bytes (two 16-bit sums with a
// character offset of 31), updated in constant time as the window slides.

#include <cstddef>
#include <cstdint>

#include "util/codec/ByteOrder.h"

class ByteVector;

class RollingChecksum {
public:
    RollingChecksum() = default;
    RollingChecksum(const void* data, size_t len) { Update(data, len); }
    explicit RollingChecksum(const ByteVector& bytes);
    template <class It>
    RollingChecksum(It first, It last) {
        for (; first != last; ++first) {
            const uint8_t b = static_cast<uint8_t>(*first);
            Update(&b, 1);
        }
    }

    void Update(const void* data, size_t len);
    void Rotate(uint8_t out, uint8_t in) {
        s1_ = static_cast<uint16_t>(s1_ + in - out);
        s2_ = static_cast<uint16_t>(s2_ + s1_ - count_ * (out + kCharOffset));
    }
    uint32_t Digest() const { return s1_ | (uint32_t(s2_) << 16); }
    uint64_t Count() const { return count_; }

private:
    static constexpr uint32_t kCharOffset = 31;
    uint64_t count_ = 0;
    uint16_t s1_ = 0;
    uint16_t s2_ = 0;
};

// An unsigned 32-bit value stored in network byte order.
class BE32 {
public:
    BE32() = default;
    explicit BE32(uint32_t host) { *this = host; }
    BE32& operator=(uint32_t host) {
        ByteOrder::StoreBE32(b_, host);
        return *this;
    }
    operator uint32_t() const { return ByteOrder::LoadBE32(b_); }
    bool IsZero() const { return (b_[0] | b_[1] | b_[2] | b_[3]) == 0; }
    const uint8_t* Bytes() const { return b_; }

private:
    uint8_t b_[4] = {};
};
static_assert(sizeof(BE32) == 4);
