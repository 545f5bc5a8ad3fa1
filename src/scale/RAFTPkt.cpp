/*
 * Converts a packet header between its fields and little-endian bytes, and decodes two payload
 * forms: a run of peer ids and a bencoded dictionary. ReadHeader and WriteHeader share one layout,
 * with type at byte 0, length at 4, counter at 8 and version at 16. Neither checks the values;
 * IsKnownType is a separate test.
 */
#include "scale/RAFTPkt.h"

#include <cstring>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace Scaleout {

namespace {

uint32_t RaftPktLe32(const uint8_t* p) {
    // Each byte is widened before its shift, since a byte promoted to int could be shifted into
    // the sign bit. The hex bytes 10 02 00 00 give 0x210, which is 528.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t RaftPktLe64(const uint8_t* p) { return uint64_t(RaftPktLe32(p)) | uint64_t(RaftPktLe32(p + 4)) << 32; }

void RaftPktPutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void RaftPktPutLe64(uint8_t* p, uint64_t v) {
    RaftPktPutLe32(p, static_cast<uint32_t>(v));
    RaftPktPutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

bool RAFTPkt::IsKnownType(uint8_t type) {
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

// Reads as far as byte 23, so the caller must supply at least 24 bytes.
void RAFTPkt::ReadHeader(const uint8_t* bytes) {
    type = bytes[0];
    length = RaftPktLe32(bytes + 4);
    counter = RaftPktLe32(bytes + 8);
    version = RaftPktLe64(bytes + 16);
}

void RAFTPkt::WriteHeader(uint8_t* bytes) const {
    // Zeroes the bytes that no field covers, 1 to 3 and 12 to 15, so that no old memory content
    // goes out with the header.
    std::memset(bytes, 0, kHeaderSize);
    bytes[0] = type;
    RaftPktPutLe32(bytes + 4, length);
    RaftPktPutLe32(bytes + 8, counter);
    RaftPktPutLe64(bytes + 16, version);
}

std::vector<PeerID> RAFTPkt::PeerIds() const { return PeerIdsOfPayload(PayloadBytes()); }

bool RAFTPkt::ParseConfig(BencodedDict& out) const { return DecodeConfigPayload(PayloadBytes(), out); }

std::vector<PeerID> PeerIdsOfPayload(std::span<const uint8_t> payload) {
    std::vector<PeerID> ids;
    ids.reserve(payload.size() / PeerID::kSize);
    // Bytes after the last whole id are ignored: two and a half ids' worth gives two.
    for (size_t at = 0; at + PeerID::kSize <= payload.size(); at += PeerID::kSize)
        ids.push_back(PeerID::FromBytes(payload.data() + at, PeerID::kSize));
    return ids;
}

bool DecodeConfigPayload(std::span<const uint8_t> payload, BencodedDict& out) {
    if (payload.empty()) return false;
    // Decoded into a local first, so a failure leaves out as it was.
    BencodedDict value;
    if (!Bencoding::DecodeAll(payload.data(), payload.size(), value) || value.GetType() != BENC_DICT) return false;
    out = std::move(value);
    return true;
}

}  // namespace Scaleout
