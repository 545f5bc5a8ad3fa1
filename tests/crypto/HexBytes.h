#pragma once
// Known-answer vectors are written in hex; these turn them into bytes and back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

// Lower-case hex of n bytes.
inline std::string Hex(const uint8_t* p, size_t n) { return HexEncode(p, n, true); }
inline std::string Hex(const ByteVector& v) { return Hex(v.data(), v.size()); }

// Bytes of a well-formed hex text (test vectors only: no error checks).
inline ByteVector FromHex(const std::string& hex) {
    ByteVector out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
