#pragma once
// The common face of key and certificate objects that write themselves out
// as bytes.

#include <cstdint>

#include "util/memory/ByteVector.h"

// Serialised bytes plus a status: 0 when the bytes hold the serialised form;
// otherwise the bytes are empty and the status is -1 (nothing to serialise)
// or the failing encoder's non-positive result. Readers test status first.
class SerializedEntity : public ByteVector {
public:
    SerializedEntity() = default;
    explicit SerializedEntity(int32_t st) : status(st) {}
    SerializedEntity(const void* data, size_t len) : ByteVector(data, len), status(0) {}

    int32_t status = -1;
};

// No virtual destructor: objects are destroyed through their own type only.
class ISerializable {
public:
    // Does not change the object's value.
    virtual SerializedEntity Serialize() const = 0;

protected:
    ISerializable() = default;
    ISerializable(const ISerializable&) = default;
    ISerializable& operator=(const ISerializable&) = default;
    ~ISerializable() = default;
};
