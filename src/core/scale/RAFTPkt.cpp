/*
 * Converts election packets between their wire bytes and fields, and decodes the two payload
 * kinds, id lists and configurations. The member functions pass their payload to the free
 * functions, which the election also calls directly on a packet view.
 */
#include "core/scale/RAFTPkt.h"

#include <cstring>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"

namespace Scaleout {

bool RAFTPkt::IsKnownType(uint8_t type) {
    // The values have a gap: 8 and 9 are rejected although 10 is known.
    switch (type) {
        case kLeaderHeartbeat:
        case kPreLeaderHeartbeat:
        case kVoteRequest:
        case kVoteApproval:
        case kAlignmentUpdate:
        case kConfigData:
        case kConfigRequest:
        case kVeto:
            return true;
        default:
            return false;
    }
}

// The caller must supply all 24 header bytes; nothing is checked here, and the payload is left
// untouched.
void RAFTPkt::ReadHeader(const uint8_t* bytes) {
    type = bytes[0];
    length = ByteOrder::LoadLE32(bytes + 4);
    counter = ByteOrder::LoadLE32(bytes + 8);
    version = ByteOrder::LoadLE64(bytes + 16);
}

void RAFTPkt::WriteHeader(uint8_t* bytes) const {
    std::memset(bytes, 0, kHeaderSize);
    bytes[0] = type;
    ByteOrder::StoreLE32(bytes + 4, length);
    ByteOrder::StoreLE32(bytes + 8, counter);
    ByteOrder::StoreLE64(bytes + 16, version);
}

std::vector<PeerID> RAFTPkt::PeerIds() const { return PeerIdsOfPayload(PayloadBytes()); }

bool RAFTPkt::ParseConfig(BencodedDict& out) const { return DecodeConfigPayload(PayloadBytes(), out); }

std::vector<PeerID> PeerIdsOfPayload(std::span<const uint8_t> payload) {
    std::vector<PeerID> ids;
    ids.reserve(payload.size() / PeerID::kSize);
    // A 50-byte payload gives ids at 0 and 20; at 40 the next would end at 60, so the loop stops.
    for (size_t at = 0; at + PeerID::kSize <= payload.size(); at += PeerID::kSize)
        ids.push_back(PeerID::FromBytes(payload.data() + at, PeerID::kSize));
    return ids;
}

bool DecodeConfigPayload(std::span<const uint8_t> payload, BencodedDict& out) {
    if (payload.empty()) return false;
    BencodedDict value;
    if (!Bencoding::DecodeAll(payload.data(), payload.size(), value) || value.GetType() != BENC_DICT) return false;
    // Assigned only after both checks, so a failed decode leaves the caller's dictionary as it
    // was.
    out = std::move(value);
    return true;
}

}  // namespace Scaleout
