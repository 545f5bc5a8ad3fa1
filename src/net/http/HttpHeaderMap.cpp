/*
 * Stores header fields in a vector and finds them by linear scan, hash first and full name second.
 * Set, Find and Remove rely on each stored hash matching its stored name.
 */
#include "net/http/HttpHeaderMap.h"

namespace {

// Hash and comparison must share this fold, or equal names could hash apart and be missed.
inline uint8_t HeaderFoldByte(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c; }

}  // namespace

uint32_t HttpHeaderNameHash(std::string_view name) {
    uint32_t h = 5381;
    for (char c : name) h = h * 33 + HeaderFoldByte(uint8_t(c));
    return h;
}

bool HttpHeaderNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (HeaderFoldByte(uint8_t(a[i])) != HeaderFoldByte(uint8_t(b[i]))) return false;
    return true;
}

void HttpHeaderMap::Set(std::string_view name, std::string_view value) {
    uint32_t hash = HttpHeaderNameHash(name);
    for (Field& field : fields_) {
        if (field.hash == hash && HttpHeaderNameEquals(field.name, name)) {
            field.value.assign(value);
            return;
        }
    }
    fields_.push_back(Field{std::string(name), std::string(value), hash});
}

// The pointer aims into fields_, so a later appending Set, a Remove or a Clear can leave it
// dangling.
const std::string* HttpHeaderMap::Find(std::string_view name) const {
    uint32_t hash = HttpHeaderNameHash(name);
    for (const Field& field : fields_)
        if (field.hash == hash && HttpHeaderNameEquals(field.name, name)) return &field.value;
    return nullptr;
}

void HttpHeaderMap::Remove(std::string_view name) {
    uint32_t hash = HttpHeaderNameHash(name);
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (it->hash == hash && HttpHeaderNameEquals(it->name, name)) {
            fields_.erase(it);
            // The erase invalidates the iterator; stopping here is enough because Set keeps names
            // unique.
            return;
        }
    }
}
