#include "fs/util/BinarySerializer.h"

#include <cstring>

#include "logging/Log.h"
#include "util/codec/ByteOrder.h"

namespace {
constexpr uint8_t kHeader[5] = {'1', 'S', 'F', 'E', 0};
}  // namespace

BinarySerializerWriter::BinarySerializerWriter(ByteVector& out) : out_(out) { out_.Assign(kHeader, sizeof kHeader); }

void BinarySerializerWriter::WriteChunk(uint8_t key, const void* data, size_t length) {
    const uint8_t head[2] = {1, key};
    out_.Append(head, 2);
    const uint32_t n = static_cast<uint32_t>(length);
    uint8_t len[4];
    ByteOrder::StoreLE32(len, n);
    out_.Append(len, 4);
    if (length) out_.Append(data, length);
}

void BinarySerializerWriter::WriteChunk(uint8_t key, const char* text) {
    WriteChunk(key, text, text ? std::strlen(text) : 0);
}

void BinarySerializerWriter::PutInt(uint8_t type, uint8_t key, uint64_t value, size_t width) {
    uint8_t buf[10] = {type, key};
    for (size_t i = 0; i < width; ++i) buf[2 + i] = static_cast<uint8_t>(value >> (8 * i));
    out_.Append(buf, 2 + width);
}

void BinarySerializerWriter::WriteInt8(uint8_t key, uint8_t value) { PutInt(2, key, value, 1); }
void BinarySerializerWriter::WriteInt16(uint8_t key, uint16_t value) { PutInt(3, key, value, 2); }
void BinarySerializerWriter::WriteInt32(uint8_t key, uint32_t value) { PutInt(4, key, value, 4); }
void BinarySerializerWriter::WriteInt64(uint8_t key, uint64_t value) { PutInt(5, key, value, 8); }

void BinarySerializerWriter::WriteRaw(uint8_t type, uint8_t key, const void* data, size_t length) {
    const uint8_t head[2] = {type, key};
    out_.Append(head, 2);
    if (length) out_.Append(data, length);
}

bool BinarySerializerReader::Open(const void* data, size_t length) {
    if (!data || length < 6) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (std::memcmp(p, kHeader, sizeof kHeader) != 0) return false;
    pos_ = p + sizeof kHeader;
    end_ = p + length;
    type_ = 0;
    payload_ = nullptr;
    size_ = 0;
    return true;
}

bool BinarySerializerReader::ParseNext(uint8_t* key) {
    if (pos_ == end_) return false;
    const uint8_t type = *pos_++;
    if (pos_ == end_) return false;
    *key = *pos_++;
    size_t size;
    switch (type) {
        case kChunk:
            if (end_ - pos_ < 4) {
                LogPrintMasked(LOG_FILES, "BinarySerializer::%S() unable to read chunk size", "ParseNext");
                return false;
            }
            size = ByteOrder::LoadLE32(pos_);
            pos_ += 4;
            break;
        case kInt8: size = 1; break;
        case kInt16: size = 2; break;
        case kInt32: size = 4; break;
        case kInt64: size = 8; break;
        default: size = size_; break;  // raw: the previous field's size
    }
    if (static_cast<size_t>(end_ - pos_) < size) {
        LogPrintMasked(LOG_FILES, "BinarySerializer::%S() unable to read int value", "ParseNext");
        return false;
    }
    type_ = type;
    payload_ = pos_;
    size_ = static_cast<uint32_t>(size);
    pos_ += size;
    return true;
}

size_t BinarySerializerReader::CopyPayload(void* buffer, size_t n) const {
    if (n > size_) n = size_;
    if (n) std::memcpy(buffer, payload_, n);
    return n;
}

ByteVector BinarySerializerReader::GetBytes() const {
    ByteVector out;
    GetBytes(&out);
    return out;
}

void BinarySerializerReader::GetBytes(ByteVector* out) const { out->Assign(payload_, size_); }

std::string BinarySerializerReader::GetString() const {
    return size_ ? std::string(reinterpret_cast<const char*>(payload_), size_) : std::string();
}

void BinarySerializerReader::GetString(std::string* out) const {
    if (size_) out->assign(reinterpret_cast<const char*>(payload_), size_);
    else out->clear();
}

// Reads at most the payload's bytes, so a mismatched accessor stays in bounds.
uint64_t BinarySerializerReader::ReadLE(size_t width) const {
    if (width > size_) width = size_;
    return ByteOrder::LoadLE(payload_, width);
}

uint8_t BinarySerializerReader::GetInt8() const { return static_cast<uint8_t>(ReadLE(1)); }
uint16_t BinarySerializerReader::GetInt16() const { return static_cast<uint16_t>(ReadLE(2)); }
uint32_t BinarySerializerReader::GetInt32() const { return static_cast<uint32_t>(ReadLE(4)); }
uint64_t BinarySerializerReader::GetInt64() const { return ReadLE(8); }
