#pragma once
// Tagged binary records: the header "1SFE" and a format byte 0, then
// fields of (type, key, [u32 length], payload), little-endian. The reader
// never exposes a payload that does not fit in the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/memory/ByteVector.h"

class BinarySerializerWriter {
public:
    // The buffer is reset to exactly the 5-byte header.
    explicit BinarySerializerWriter(ByteVector& out);

    void WriteChunk(uint8_t key, const void* data, size_t length);
    void WriteChunk(uint8_t key, const ByteVector& bytes) { WriteChunk(key, bytes.data(), bytes.size()); }
    void WriteChunk(uint8_t key, const std::string& text) { WriteChunk(key, text.data(), text.size()); }
    void WriteChunk(uint8_t key, const char* text);
    void WriteInt8(uint8_t key, uint8_t value);
    void WriteInt16(uint8_t key, uint16_t value);
    void WriteInt32(uint8_t key, uint32_t value);
    void WriteInt64(uint8_t key, uint64_t value);
    // Type, key and bytes without a length.
    void WriteRaw(uint8_t type, uint8_t key, const void* data, size_t length);

private:
    void PutInt(uint8_t type, uint8_t key, uint64_t value, size_t width);
    ByteVector& out_;
};

class BinarySerializerReader {
public:
    enum FieldType : uint8_t { kChunk = 1, kInt8 = 2, kInt16 = 3, kInt32 = 4, kInt64 = 5 };

    // False for null data, fewer than 6 bytes, a wrong magic or format byte.
    bool Open(const void* data, size_t length);
    // The next field; false at the end or at a field that does not fit.
    bool ParseNext(uint8_t* key);

    uint8_t Type() const { return type_; }
    uint32_t PayloadSize() const { return size_; }
    const uint8_t* Payload() const { return payload_; }

    // Accessors do not check the type: the caller picks the one that fits.
    // Copies min(n, payload size) bytes; returns the count copied.
    size_t CopyPayload(void* buffer, size_t n) const;
    ByteVector GetBytes() const;
    std::string GetString() const;
    void GetString(std::string* out) const;
    void GetBytes(ByteVector* out) const;
    uint8_t GetInt8() const;
    uint16_t GetInt16() const;
    uint32_t GetInt32() const;
    uint64_t GetInt64() const;
    void GetInt8(uint8_t* out) const { *out = GetInt8(); }
    void GetInt16(uint16_t* out) const { *out = GetInt16(); }
    void GetInt32(uint32_t* out) const { *out = GetInt32(); }
    void GetInt64(uint64_t* out) const { *out = GetInt64(); }

private:
    uint64_t ReadLE(size_t width) const;

    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint8_t type_ = 0;
    const uint8_t* payload_ = nullptr;
    uint32_t size_ = 0;
};
