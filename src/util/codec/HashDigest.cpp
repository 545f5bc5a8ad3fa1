/*
 * Keeps a content hash in 32 zero-padded bytes and derives its length from which bytes are zero.
 * The setters clear the buffer before they copy, and the size and equality tests rely on that zero
 * tail. A ref only points at its digest, so the digest must outlive it.
 */
#include "util/codec/HashDigest.h"

#include <cstring>

#include "util/memory/ByteVector.h"

namespace {

bool AllZero(const uint8_t* p, size_t n) {
    uint64_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

}  // namespace

const ByteVector& ZeroSha1Digest() {
    static const ByteVector zero(20, uint8_t{0});
    return zero;
}

HashDigest::HashDigest(const ByteVector& bytes) { Set(bytes.data(), bytes.size()); }

bool HashDigest::Set(const void* data, size_t len) {
    std::memset(bytes_, 0, sizeof(bytes_));
    if (len != 0 && len != 20 && len != 32) return false;
    if (len) std::memcpy(bytes_, data, len);
    return true;
}

bool HashDigest::Assign(const ByteVector& bytes) {
    const size_t len = bytes.size();
    if (len == 0) {
        std::memset(bytes_, 0, sizeof(bytes_));
        return true;
    }
    if (len != 20 && len != 32) return false;
    std::memset(bytes_, 0, sizeof(bytes_));
    if (!AllZero(bytes.data(), len)) std::memcpy(bytes_, bytes.data(), len);
    return true;
}

bool HashDigest::IsEmpty() const { return AllZero(bytes_, 8); }

// A 20-byte value leaves bytes 20 to 31 zero, so zeros in bytes 24 to 31 read as length 20; zeros
// in bytes 0 to 7 mean no hash.
size_t HashDigest::GetSize() const {
    if (AllZero(bytes_, 8)) return 0;
    return AllZero(bytes_ + 24, 8) ? 20 : 32;
}

ByteVector HashDigest::ToByteVector() const { return ByteVector(bytes_, GetSize()); }

ByteVector HashDigest::ToByteVectorOrZero() const {
    return IsEmpty() ? ZeroSha1Digest() : ToByteVector();
}

bool HashDigest::operator==(const HashDigest& o) const {
    return std::memcmp(bytes_, o.bytes_, sizeof(bytes_)) == 0;
}

bool HashDigestRef::IsEmpty() const { return length == 0 || !digest || digest->IsEmpty(); }

// The length comes from the ref, not the digest, and must not exceed 32.
ByteVector HashDigestRef::ToByteVector() const {
    if (IsEmpty()) return ByteVector();
    return ByteVector(digest->Data(), length);
}
