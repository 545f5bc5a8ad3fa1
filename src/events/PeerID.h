#pragma once
// The 20-byte identity of an agent: byte 0 the kind (low four bits),
// bytes 1 to 9 the cluster part, bytes 10 to 19 the device part. A plain
// value: copied freely, used as an ordered or hashed key, carried raw.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"

class ByteVector;

// A peer's program version as peers compare it: a.b.c → a<<24 | b<<16 | c.
constexpr uint32_t PeerVersion(uint32_t a, uint32_t b, uint32_t c) { return a << 24 | b << 16 | c; }

struct PeerID {
    static constexpr size_t kSize = 20;
    static constexpr uint8_t kDeviceKind = 0x20;
    static constexpr uint8_t kConsoleKind = 0x22;
    static constexpr uint8_t kClusterMemberKind = 0x24;
    // Kind tests look at the low four bits of byte 0 only.
    static constexpr uint8_t kClusterMemberNibble = 4;
    static constexpr size_t kClusterPartSize = 9;

    std::array<uint8_t, kSize> bytes{};

    // 40 hex digits (either case); else lenient base32, its first 20 bytes;
    // else the empty id.
    static PeerID FromString(std::string_view text);
    // The bytes when there are exactly 20 of them, else the empty id.
    static PeerID FromBytes(const void* data, size_t length);
    static PeerID FromBytes(const ByteVector& bytes);
    static PeerID FromBytes(const std::string* bytes);
    // A new device id: 20 random bytes with byte 0 = 0x20.
    static PeerID GenerateDevicePeerID();
    // The management console's fixed id.
    static PeerID CreateMCPeerID();
    // The id under which the device acts in the cluster: kind 0x24, the
    // cluster id's last nine bytes, the device part. The cluster id must be
    // longer than nine bytes.
    static PeerID CreateClusterPeerID(std::string_view clusterId, const PeerID& device);
    // 40 upper-case hex digits; empty for null.
    static std::string ToHexString(const PeerID* id);

    // Bytes 12 to 19 read little-endian: the key share contexts and the peer
    // id storage index peers by.
    uint64_t GetShortKey() const {
        uint64_t key = 0;
        for (size_t i = kSize; i-- > 12;) key = key << 8 | bytes[i];
        return key;
    }
    // The plain device id of this peer: the device kind, bytes 1 to 9 zero,
    // bytes 10 to 19 kept.
    PeerID GetDevicePeerID() const {
        PeerID device;
        device.bytes[0] = kDeviceKind;
        for (size_t i = 10; i < kSize; ++i) device.bytes[i] = bytes[i];
        return device;
    }
    bool IsClusterMemberKind() const { return (bytes[0] & 0x0F) == kClusterMemberNibble; }
    // Of the cluster kind, with bytes 1 to 9 equal to the cluster id's last
    // nine bytes. The cluster id must be longer than nine bytes.
    bool IsMemberOfCluster(std::string_view clusterId) const;
    // Bytes 1 to 9 for a cluster member id; empty for every other kind.
    std::span<const uint8_t> GetClusterPart() const {
        if (!IsClusterMemberKind()) return {};
        return std::span<const uint8_t>(bytes.data() + 1, kClusterPartSize);
    }
    // Kind byte and cluster part equal.
    bool SameCluster(const PeerID& other) const;
    // Device parts equal, whatever the kinds.
    bool SameDevice(const PeerID& other) const;

    // Any byte not zero.
    bool IsSet() const {
        for (uint8_t b : bytes)
            if (b != 0) return true;
        return false;
    }
    bool IsEmpty() const { return !IsSet(); }
    // 40 upper-case hexadecimal digits.
    std::string ToString() const { return HexEncode(bytes.data(), bytes.size()); }
    // Base32 text (A-Z, 2-7, no padding).
    std::string ToBase32() const { return Base32Encode(bytes.data(), bytes.size()); }
    // Bytes 18 and 19 big-endian: the short id log lines name a peer by.
    unsigned ShortId() const { return unsigned(bytes[18]) << 8 | bytes[19]; }
    // ShortId as "%04X": the form of log prefixes.
    std::string ToShortString() const;
    bool operator==(const PeerID& other) const { return bytes == other.bytes; }
    bool operator<(const PeerID& other) const { return bytes < other.bytes; }
};

// Bytes 16 to 19 read little-endian; nothing else enters the hash.
template <>
struct std::hash<PeerID> {
    size_t operator()(const PeerID& id) const noexcept {
        return static_cast<size_t>(uint32_t{id.bytes[16]} | uint32_t{id.bytes[17]} << 8 |
                                   uint32_t{id.bytes[18]} << 16 | uint32_t{id.bytes[19]} << 24);
    }
};
