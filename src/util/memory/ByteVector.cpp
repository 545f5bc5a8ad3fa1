#include "util/memory/ByteVector.h"

#include "util/codec/TextCodecs.h"

void ByteVector::Assign(const void* data, size_t len) {
    if (!data || len == 0) {
        clear();
        return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    assign(p, p + len);
}

void ByteVector::Append(const void* data, size_t len) {
    if (!len) return;
    const auto* p = static_cast<const uint8_t*>(data);
    insert(end(), p, p + len);
}

std::string ByteVector::ToString() const { return HexEncode(data(), size()); }
