#pragma once
// The 20-byte identity of a peer, as folder keys, core events and the event
// history carry it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"

// 20-byte peer identity. Byte 0 holds the kind in its high nibble.
struct PeerID {
    static constexpr uint8_t kDeviceKind = 0x20;
    static constexpr uint8_t kClusterMemberNibble = 4;

    std::array<uint8_t, 20> bytes{};

    // Bytes 12 to 19 read little-endian: the key share contexts and the peer
    // id storage index peers by.
    uint64_t GetShortKey() const {
        uint64_t key = 0;
        for (size_t i = 20; i-- > 12;) key = key << 8 | bytes[i];
        return key;
    }
    // The plain device id of this peer: the device kind, bytes 1 to 9 zero,
    // bytes 10 to 19 kept.
    PeerID GetDevicePeerID() const {
        PeerID device;
        device.bytes[0] = kDeviceKind;
        for (size_t i = 10; i < 20; ++i) device.bytes[i] = bytes[i];
        return device;
    }
    // Of the cluster kind, with bytes 1 to 9 equal to the cluster id's last
    // nine bytes.
    bool IsMemberOfCluster(std::string_view clusterId) const {
        constexpr size_t kClusterBytes = 9;
        if (bytes[0] >> 4 != kClusterMemberNibble || clusterId.size() < kClusterBytes) return false;
        const std::string_view tail = clusterId.substr(clusterId.size() - kClusterBytes);
        for (size_t i = 0; i < kClusterBytes; ++i)
            if (bytes[1 + i] != static_cast<uint8_t>(tail[i])) return false;
        return true;
    }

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
