#include "util/ByteVector.h"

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

std::string ByteVector::ToString() const {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out(size() * 2, '\0');
    char* o = out.data();
    for (uint8_t b : *this) {
        *o++ = kHex[b >> 4];
        *o++ = kHex[b & 15];
    }
    return out;
}
