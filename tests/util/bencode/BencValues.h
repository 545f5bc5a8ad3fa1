/*
 * Wraps the setters and the serializer in short helpers, so that tests can build values inline and
 * compare bencoded output as std::string, embedded zero bytes included.
 */
#pragma once
// Small bencoded values built by hand for the bencode tests.

#include <cstdint>
#include <string>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"

inline BencEntity Int(int64_t v) {
    BencEntity e;
    e.SetInt64(v);
    return e;
}

inline BencEntity Str(const std::string& s) {
    BencEntity e;
    e.SetString(s.data(), static_cast<int64_t>(s.size()));
    return e;
}

inline std::string Serialized(const BencEntity& v) {
    ByteVector out;
    Bencoding::Serialize(out, v);
    return std::string(out.begin(), out.end());
}
