#pragma once
// A running message digest. Objects come from the factories (Sha1Factory)
// and belong to the caller.

#include <cstddef>
#include <cstdint>

class BaseHash {
public:
    virtual ~BaseHash() = default;
    virtual void Update(const void* data, size_t len) = 0;
    // Bytes that Final writes.
    virtual size_t GetDigestSize() const = 0;
    // Writes the digest of everything given so far into out (GetDigestSize()
    // bytes) and starts a new, empty message.
    virtual void Final(uint8_t* out) = 0;
};
