#pragma once
// The 20-byte identity of a peer, as folder keys, core events and the event
// history carry it.

#include <array>
#include <cstdint>
#include <string>

#include "util/codec/Base64.h"

// 20-byte peer identity.
struct PeerID {
    std::array<uint8_t, 20> bytes{};

    // Base32 text (A-Z, 2-7, no padding).
    std::string ToBase32() const { return Base32Encode(bytes.data(), bytes.size()); }
    bool operator==(const PeerID& other) const { return bytes == other.bytes; }
    bool operator<(const PeerID& other) const { return bytes < other.bytes; }
};
