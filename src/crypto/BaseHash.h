#pragma once
// A running message digest or MAC. Objects come from the factories
// (Sha1Factory, Sha2Factory, Blake2bFactory) or are built directly, and
// belong to the caller; one thread at a time.

#include <cstddef>
#include <cstdint>

class ByteVector;

class BaseHash {
public:
    virtual ~BaseHash() = default;

    // Adds bytes to the running digest; a length of 0 adds nothing.
    virtual BaseHash& Update(const uint8_t* data, size_t len) = 0;
    virtual BaseHash& Update(const ByteVector& bytes);
    virtual BaseHash& Update(const void* data, size_t len);
    // Update(nullptr, 0) would be ambiguous between the pointer forms.
    BaseHash& Update(std::nullptr_t, size_t) { return *this; }

    // Writes the digest of the message to out; len must equal DigestSize(),
    // anything else ends the process. Does not start a new message.
    virtual void Final(uint8_t* out, size_t len) = 0;
    // Back to the state of a new object.
    virtual BaseHash& Reset() = 0;
    virtual size_t DigestSize() const = 0;
    virtual bool IsAvailable() const { return true; }

    size_t GetDigestSize() const { return DigestSize(); }
    // Final into DigestSize() bytes, then Reset: the next Update starts a new
    // message. Not for HMAC256, which cannot be reset.
    void Final(uint8_t* out) {
        Final(out, DigestSize());
        Reset();
    }
};
