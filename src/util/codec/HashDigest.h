#pragma once
// A file's content hash: 20 or 32 bytes, or none, in a fixed 32-byte value
// whose length is derived from the content (one comparison compares two).
// The entry layer's fixed hash is this value: Assign takes its bytes,
// ToByteVector gives them back.

#include <cstddef>
#include <cstdint>

class ByteVector;
class HashDigest;

struct HashDigestRef {
    const HashDigest* digest = nullptr;
    uint64_t length = 0;

    bool IsEmpty() const;
    ByteVector ToByteVector() const;
};

class HashDigest {
public:
    HashDigest() = default;
    explicit HashDigest(const ByteVector& bytes);

    // Lengths 0, 20 and 32 are copied and zero-filled; any other clears it.
    bool Set(const void* data, size_t len);
    // Empty clears; 20 or 32 copy (all zeros clear); other lengths keep the old value.
    bool Assign(const ByteVector& bytes);

    size_t GetSize() const;
    bool IsEmpty() const;
    HashDigestRef GetRef() const { return {this, GetSize()}; }
    ByteVector ToByteVector() const;
    ByteVector ToByteVectorOrZero() const;
    const uint8_t* Data() const { return bytes_; }

    bool operator==(const HashDigest& o) const;
    bool operator!=(const HashDigest& o) const { return !(*this == o); }

private:
    uint8_t bytes_[32] = {};
};

// Twenty zero bytes: "no digest" where a 20-byte value is required.
const ByteVector& ZeroSha1Digest();
