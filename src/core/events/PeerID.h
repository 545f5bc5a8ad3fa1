#pragma once
// The 20-byte identity of a peer, as folder keys, core events and the event
// history carry it.

#include <array>
#include <cstdint>
#include <string>

#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"

// 20-byte peer identity.
struct PeerID {
    std::array<uint8_t, 20> bytes{};

    // Any byte not zero.
    bool IsSet() const {
        for (uint8_t b : bytes)
            if (b != 0) return true;
        return false;
    }
    // 40 upper-case hexadecimal digits.
    std::string ToString() const { return HexEncode(bytes.data(), bytes.size()); }
    // Base32 text (A-Z, 2-7, no padding).
    std::string ToBase32() const { return Base32Encode(bytes.data(), bytes.size()); }
    bool operator==(const PeerID& other) const { return bytes == other.bytes; }
    bool operator<(const PeerID& other) const { return bytes < other.bytes; }
};
