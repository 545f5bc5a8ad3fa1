#include "net/RelayWire.h"
#include "util/codec/ByteOrder.h"

#include <cstdio>
#include <cstring>

namespace Relay {
namespace {

}  // namespace

std::string ConnectionID::ToString() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%d", peer.ShortId(), static_cast<int>(static_cast<int32_t>(id)));
    return text;
}

std::string ConnectionID::ToHexString() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%X", peer.ShortId(), static_cast<unsigned>(id));
    return text;
}

PacketHeader MakeDataHeader(const ConnectionID& connection, uint32_t n) {
    PacketHeader header;
    header.length = static_cast<uint32_t>(kHeaderSize) + n;
    header.id = connection.id;
    header.command = static_cast<uint8_t>(Command::DATA);
    header.peer = connection.peer;
    return header;
}

PacketHeader MakeControlHeader(const ConnectionID& connection, Command command) {
    PacketHeader header;
    header.id = connection.id;
    header.command = static_cast<uint8_t>(command);
    header.peer = connection.peer;
    return header;
}

PacketHeader MakeRegistrationHeader(const PeerID& own) {
    PacketHeader header;
    header.id = kNoConnectionId;
    header.command = static_cast<uint8_t>(Command::REGISTER);
    header.peer = own;
    return header;
}

void WriteHeader(const PacketHeader& header, uint8_t* out) {
    ByteOrder::StoreBE32(out, header.length);
    ByteOrder::StoreBE32(out + 4, header.id);
    out[8] = header.marker;
    out[9] = header.command;
    std::memcpy(out + 10, header.peer.bytes.data(), PeerID::kSize);
}

SYNC_ERROR ParseHeader(const uint8_t* in, PacketHeader* header) {
    header->length = ByteOrder::LoadBE32(in);
    header->id = ByteOrder::LoadBE32(in + 4);
    header->marker = in[8];
    header->command = in[9];
    std::memcpy(header->peer.bytes.data(), in + 10, PeerID::kSize);
    if (header->length < kHeaderSize) return SE_NET_STREAM_ERROR;
    return SE_NO_ERROR;
}

}  // namespace Relay

size_t std::hash<Relay::ConnectionID>::operator()(const Relay::ConnectionID& c) const noexcept {
    // FNV-1a over the 24 bytes.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (uint8_t b : c.peer.bytes) mix(b);
    for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<uint8_t>(c.id >> shift));
    return static_cast<size_t>(h);
}
