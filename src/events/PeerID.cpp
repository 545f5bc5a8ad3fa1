/*
 * Builds 20-byte peer ids from text, raw bytes, random data or a cluster id, and compares them
 * part by part. Text or bytes that don't fit give the all-zero id, which IsEmpty reports.
 * CreateClusterPeerID and IsMemberOfCluster both cut the cluster part with ClusterTail, so an id
 * built for a cluster matches it later.
 */
#include "events/PeerID.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace {

constexpr const char* kPeerIdSource = QS_ASSERT_SOURCE("core/PeerID");
constexpr int kLineShortClusterId = 1;
constexpr uint32_t kAssertCode = 0;

// The last nine bytes of a cluster id; a shorter id is a caller's fault.
std::string_view ClusterTail(std::string_view clusterId) {
    // Exactly nine bytes fail too; with fewer, the subtraction below would wrap around.
    if (clusterId.size() <= PeerID::kClusterPartSize) AssertFailed(kPeerIdSource, kLineShortClusterId, kAssertCode);
    return clusterId.substr(clusterId.size() - PeerID::kClusterPartSize);
}

}  // namespace

PeerID PeerID::FromString(std::string_view text) {
    PeerID id;
    // Hex goes first because 40 characters from A-F and 2-7 are valid base32 as well.
    if (text.size() == kSize * 2 &&
        std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        const auto nibble = [](char c) -> uint8_t {
            if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
            return static_cast<uint8_t>((std::toupper(static_cast<unsigned char>(c)) - 'A') + 10);
        };
        for (size_t i = 0; i < kSize; ++i)
            id.bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
        return id;
    }
    const ByteVector decoded = Base32Decode(text.data(), text.size());
    // Fewer than 20 decoded bytes fill the front and leave the rest zero.
    if (!decoded.empty()) std::memcpy(id.bytes.data(), decoded.data(), std::min(decoded.size(), kSize));
    return id;
}

PeerID PeerID::FromBytes(const void* data, size_t length) {
    PeerID id;
    if (data != nullptr && length == kSize) std::memcpy(id.bytes.data(), data, kSize);
    return id;
}

PeerID PeerID::FromBytes(const ByteVector& bytes) { return FromBytes(bytes.data(), bytes.size()); }

PeerID PeerID::FromBytes(const std::string* bytes) {
    return bytes ? FromBytes(bytes->data(), bytes->size()) : PeerID();
}

PeerID PeerID::GenerateDevicePeerID() {
    PeerID id;
    RandomBytesMt(id.bytes.data(), kSize);
    // Must follow the random fill, which also writes byte 0.
    id.bytes[0] = kDeviceKind;
    return id;
}

PeerID PeerID::CreateMCPeerID() {
    PeerID id;
    id.bytes[0] = kConsoleKind;
    return id;
}

PeerID PeerID::CreateClusterPeerID(std::string_view clusterId, const PeerID& device) {
    const std::string_view tail = ClusterTail(clusterId);
    PeerID id;
    id.bytes[0] = kClusterMemberKind;
    std::memcpy(id.bytes.data() + 1, tail.data(), kClusterPartSize);
    // Keeping the device's bytes 10 to 19 makes SameDevice hold between the two ids.
    std::memcpy(id.bytes.data() + 10, device.bytes.data() + 10, kSize - 10);
    return id;
}

std::string PeerID::ToHexString(const PeerID* id) { return id ? id->ToString() : std::string(); }

bool PeerID::IsMemberOfCluster(std::string_view clusterId) const {
    // Taken before the kind test, so a short cluster id asserts for every kind of peer.
    const std::string_view tail = ClusterTail(clusterId);
    if (!IsClusterMemberKind()) return false;
    return std::memcmp(bytes.data() + 1, tail.data(), kClusterPartSize) == 0;
}

// Compares byte 0 whole: 0x24 and 0x34 differ here, though IsClusterMemberKind accepts both.
bool PeerID::SameCluster(const PeerID& other) const {
    return std::equal(bytes.begin(), bytes.begin() + 10, other.bytes.begin());
}

bool PeerID::SameDevice(const PeerID& other) const {
    return std::equal(bytes.begin() + 10, bytes.end(), other.bytes.begin() + 10);
}

std::string PeerID::ToShortString() const {
    // ShortId is at most 0xFFFF, so four digits and the terminator fit.
    char text[8];
    std::snprintf(text, sizeof text, "%04X", ShortId());
    return text;
}
