/*
 * Checks a received datagram against the lengths its own header names, computes an outgoing length
 * from a header, and turns resets, rate records and port lists into bytes and back. No state is
 * shared between calls. CheckDatagram has to accept a datagram before its header or payload blocks
 * are read, because PacketHeader::Read does no length check. Integers are copied with memcpy, so
 * the buffers need no alignment.
 */
#include "net/utp3/PacketHeader.h"

#include <cstdio>

namespace Utp3 {

PacketCheck CheckDatagram(const uint8_t* data, size_t length) {
    if (length < kHeaderSize) return PacketCheck::TooShort;
    uint16_t c;
    uint16_t d;
    // Offsets 8 and 10 are fieldC and fieldD of PacketHeader; moving those fields means changing
    // these numbers too.
    std::memcpy(&c, data + 8, sizeof c);
    std::memcpy(&d, data + 10, sizeof d);
    size_t needed;
    switch (static_cast<PktType>(data[0])) {
        case PktType::Data:
            // Bytes 10-13 carry the rate sample here, so D is no length.
            needed = kHeaderSize + c;
            break;
        case PktType::Fin:
        case PktType::Reset:
            needed = kHeaderSize;
            break;
        case PktType::Ack:
        case PktType::AckBitmap:
        case PktType::LossList:
        case PktType::AckCoded:
        case PktType::LossListEnd:
            // The sum is done in size_t, so two lengths of 65535 give 131086 instead of wrapping
            // in 16 bits.
            needed = kHeaderSize + size_t(c) + d;
            break;
        case PktType::Syn:
        case PktType::SynAck:
            needed = kHeaderSize + d;
            break;
        default:
            return PacketCheck::UnknownType;
    }
    // Only a shortage is refused, extra bytes pass. An Ack with C = 24 and D = 10 needs 50 bytes:
    // 49 is ShortForLengths, 60 is Valid.
    return length >= needed ? PacketCheck::Valid : PacketCheck::ShortForLengths;
}

// Must agree with the switch in CheckDatagram, or a peer refuses what is sent here. Fin, Reset and
// unknown kinds count as a bare header.
size_t DatagramLength(const PacketHeader& header) {
    switch (header.kind()) {
        case PktType::Data:
            return kHeaderSize + header.fieldC;
        case PktType::Syn:
        case PktType::SynAck:
            return kHeaderSize + header.fieldD;
        case PktType::Ack:
        case PktType::AckBitmap:
        case PktType::LossList:
        case PktType::AckCoded:
        case PktType::LossListEnd:
            return kHeaderSize + size_t(header.fieldC) + header.fieldD;
        default:
            return kHeaderSize;
    }
}

void WriteReset(uint16_t connectionId, uint8_t out[kHeaderSize]) {
    // The member defaults leave sequence, C, D and E at 0 in the reset.
    PacketHeader header;
    header.type = static_cast<uint8_t>(PktType::Reset);
    header.connectionId = connectionId;
    header.Write(out);
}

size_t ReadRateRecords(const uint8_t* block, size_t length, RateRecord out[kMaxRateRecords]) {
    // 30 bytes give 2 records and drop 6 bytes; 60 bytes give 4, since the cap protects `out`.
    size_t count = length / kRateRecordSize;
    if (count > kMaxRateRecords) count = kMaxRateRecords;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = block + i * kRateRecordSize;
        std::memcpy(&out[i].sample, at, 4);
        std::memcpy(&out[i].rate, at + 4, 4);
        std::memcpy(&out[i].count, at + 8, 4);
    }
    return count;
}

size_t WriteRateRecords(const RateRecord* records, size_t count, uint8_t* out) {
    if (count > kMaxRateRecords) count = kMaxRateRecords;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* at = out + i * kRateRecordSize;
        std::memcpy(at, &records[i].sample, 4);
        std::memcpy(at + 4, &records[i].rate, 4);
        std::memcpy(at + 8, &records[i].count, 4);
    }
    return count * kRateRecordSize;
}

PortListResult DecodePeerPortList(const uint8_t* list, size_t length, uint16_t sourcePort) {
    PortListResult result;
    for (size_t at = 0; at + 2 <= length; at += 2) {
        uint16_t port;
        std::memcpy(&port, list + at, sizeof port);
        if (port == 0) break;
        result.ports.push_back(port);
    }
    // Counted before the list is cleared below, so PortMismatchText can still report the total. An
    // empty list is no mismatch.
    result.entries = result.ports.size();
    if (!result.ports.empty() && result.ports.front() != sourcePort) {
        result.mismatch = true;
        result.firstEntry = result.ports.front();
        result.ports.clear();
    }
    return result;
}

std::string PortMismatchText(uint16_t sourcePort, const PortListResult& result) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Peer port %d doesn't match first of extra ports=%d (total=%d), possibly behind NAT, multiport mode off",
                  int(sourcePort), int(result.firstEntry), int(result.entries));
    return text;
}

size_t EncodeLocalPortList(const std::vector<uint16_t>& ports, size_t packetSize, uint8_t* out) {
    // One extra entry for the terminator: 3 ports take 8 bytes and need a packet of at least 24.
    // Even an empty list takes 2, so a result of 0 can only mean that it did not fit.
    const size_t length = (ports.size() + 1) * 2;
    if (kHeaderSize + length > packetSize) return 0;
    size_t at = 0;
    for (uint16_t port : ports) {
        std::memcpy(out + at, &port, 2);
        at += 2;
    }
    const uint16_t end = 0;
    std::memcpy(out + at, &end, 2);
    return length;
}

}  // namespace Utp3
