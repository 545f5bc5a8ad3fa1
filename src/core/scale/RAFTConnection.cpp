/*
 * Builds each outgoing election packet as a header plus optional payload and hands it to the base
 * class's SendPacket. Arriving packets are judged by AcceptPacketNT before the election sees them.
 */
#include "core/scale/RAFTConnection.h"

#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace Scaleout {

namespace {

constexpr uint32_t kRaftConnectionLogMask = 0x8000;

}  // namespace

RAFTConnection::RAFTConnection(ConnectionPool* pool, Listener* listener, const PeerID& peer, bool plain,
                               DataPipeMessageThreadConfig* config)
    : CmdAndDataPeerConnection<RAFTPkt, RAFTConnection>(pool, listener, plain, config), peer_(peer) {}

RAFTConnection::~RAFTConnection() = default;

bool RAFTConnection::SendTerm(uint8_t type, uint64_t version, uint32_t counter) {
    RAFTPkt header;
    header.type = type;
    header.counter = counter;
    header.version = version;
    return SendPacket(header, {});
}

bool RAFTConnection::SendPeers(uint8_t type, uint64_t version, uint32_t counter, std::span<const PeerID> peers) {
    RAFTPkt header;
    header.type = type;
    header.counter = counter;
    header.version = version;
    std::vector<uint8_t> ids;
    ids.reserve(peers.size() * PeerID::kSize);
    // No count is written: three peers make 60 bytes, and the receiver derives the number from the
    // payload size.
    for (const PeerID& id : peers) ids.insert(ids.end(), id.bytes.begin(), id.bytes.end());
    return SendPacket(header, ids);
}

bool RAFTConnection::SendUntermed(uint8_t type, std::span<const uint8_t> payload) {
    RAFTPkt header;
    // Counter and version keep their default 0, so a receiver has to take a configuration's
    // version from the dictionary itself.
    header.type = type;
    return SendPacket(header, payload);
}

bool RAFTConnection::SendConfig(uint64_t version, const BencodedDict& config) {
    // Before the first send the optional is empty and equals no version, not even 0.
    if (lastConfigVersion_ == version) return false;
    const ByteVector bytes = config.SerializeToByteVector();
    if (!SendUntermed(RAFTPkt::kConfigData, bytes)) return false;
    // Recorded only after a successful send, so a failed one can be tried again with the same
    // version.
    lastConfigVersion_ = version;
    return true;
}

bool RAFTConnection::IsMeaningful(const RAFTPkt& packet) {
    if (!RAFTPkt::IsKnownType(packet.type)) return false;
    if (packet.type != RAFTPkt::kConfigData) return true;
    // Decoded just to be checked; the result is discarded and the election decodes the payload
    // again.
    BencodedDict config;
    return packet.ParseConfig(config);
}

bool RAFTConnection::AcceptPacketNT(const RAFTPkt& packet) {
    if (IsMeaningful(packet)) return true;
    LogPrint(kRaftConnectionLogMask, "CL: election packet of type %d and %d bytes from %s dropped", int(packet.type),
             int(packet.length), peer_.ToShortString().c_str());
    return false;
}

}  // namespace Scaleout
