#pragma once
// The 16-byte header that begins every uTP3 datagram, the packet kinds, the
// receive checks every datagram passes before a socket sees it, and the small
// payload blocks of the handshake and acknowledgement kinds (rate records,
// local port lists). Integers are little-endian, which is the host order of
// every supported host.
//
// Threads: plain values and pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Utp3 {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "uTP3 packets are written in host order");

enum class PktType : uint8_t {
    Data = 191,
    Fin = 192,
    Reset = 193,
    Ack = 194,
    Syn = 195,
    SynAck = 196,
    AckBitmap = 197,
    LossList = 198,
    AckCoded = 199,
    LossListEnd = 200,
};

constexpr uint8_t kFirstPktType = 191;
constexpr uint8_t kLastPktType = 200;
constexpr size_t kHeaderSize = 16;

// Sequence numbers wrap: a is after b when a - b is smaller than b - a,
// both taken modulo 2^32.
using SequenceNumber = uint32_t;
constexpr bool SeqAfter(SequenceNumber a, SequenceNumber b) {
    return static_cast<uint32_t>(a - b) < static_cast<uint32_t>(b - a);
}
constexpr bool SeqBefore(SequenceNumber a, SequenceNumber b) { return SeqAfter(b, a); }

// Field names follow the kinds table: C and D are lengths or sizes, E a
// kind-dependent value; in data packets bytes 10 to 13 carry the sender's
// rate-sample number over D and the low half of E.
struct PacketHeader {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t connectionId = 0;
    uint32_t sequence = 0;
    uint16_t fieldC = 0;
    uint16_t fieldD = 0;
    uint32_t fieldE = 0;

    PktType kind() const { return static_cast<PktType>(type); }

    // Reads the header from the first 16 bytes of a datagram (the caller has
    // checked the length).
    static PacketHeader Read(const uint8_t* data) {
        PacketHeader header;
        std::memcpy(&header, data, kHeaderSize);
        return header;
    }
    void Write(uint8_t* out) const { std::memcpy(out, this, kHeaderSize); }

    // The rate-sample number of a data or end-of-stream packet (bytes 10-13).
    uint32_t rateSample() const {
        uint32_t value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(this) + 10, sizeof value);
        return value;
    }
    void setRateSample(uint32_t value) { std::memcpy(reinterpret_cast<uint8_t*>(this) + 10, &value, sizeof value); }
};
static_assert(sizeof(PacketHeader) == kHeaderSize, "the header is 16 bytes on the wire");

// Why a datagram was refused by the receive checks.
enum class PacketCheck : uint8_t {
    Valid,
    TooShort,        // under 16 bytes
    UnknownType,     // byte 0 outside 191-200
    ShortForLengths  // shorter than its header's lengths say
};

// The receive checks, in order: at least 16 bytes, a known type, and a length
// that covers what the header's lengths name for that type. A datagram that
// fails is not uTP3 (the receive path hands it to the owner's other
// protocols or drops it).
PacketCheck CheckDatagram(const uint8_t* data, size_t length);
inline bool IsUtp3Datagram(const uint8_t* data, size_t length) {
    return CheckDatagram(data, length) == PacketCheck::Valid;
}

// The datagram length the send path computes from a header alone.
size_t DatagramLength(const PacketHeader& header);

// The 16-byte reset for a connection id.
void WriteReset(uint16_t connectionId, uint8_t out[kHeaderSize]);

// A receive-rate record of block A of the acknowledgement kinds (12 bytes).
struct RateRecord {
    uint32_t sample = 0;  // rate-sample number
    int32_t rate = 0;     // packets per second; -1 when the time span is 0
    uint32_t count = 0;   // data packets received with that number
};
constexpr size_t kRateRecordSize = 12;
constexpr size_t kMaxRateRecords = 4;

// Reads at most 4 records from block A of `length` bytes; a remainder shorter
// than a record is dropped. Answers the number read.
size_t ReadRateRecords(const uint8_t* block, size_t length, RateRecord out[kMaxRateRecords]);
// Writes the records (at most 4) and answers the bytes written.
size_t WriteRateRecords(const RateRecord* records, size_t count, uint8_t* out);

// The local port list of Syn and SynAck payloads: 16-bit ports ended by 0.
struct PortListResult {
    std::vector<uint16_t> ports;  // empty when the list was ignored
    bool mismatch = false;        // the first entry was not the source port
    uint16_t firstEntry = 0;
    size_t entries = 0;           // entries read before the decision
};
// Reads entries until a 0 entry or until fewer than 2 bytes of `length`
// remain; the list stands only when its first entry is the datagram's source
// port.
PortListResult DecodePeerPortList(const uint8_t* list, size_t length, uint16_t sourcePort);
// The log line of a list refused for its first entry.
std::string PortMismatchText(uint16_t sourcePort, const PortListResult& result);
// Writes the list with its terminator for a packet of `packetSize` bytes;
// answers its length, or 0 (and writes nothing) when the packet cannot hold
// it, which the caller logs with kPortListTooLongText.
size_t EncodeLocalPortList(const std::vector<uint16_t>& ports, size_t packetSize, uint8_t* out);
constexpr const char* kPortListTooLongText = "MTU is too low, failed to write local port list, multiport mode off";

// Packet sizes are multiples of 16: the low four bits are cleared.
constexpr uint16_t RoundPacketSize(uint32_t size) {
    return static_cast<uint16_t>((size > 0xFFFFu ? 0xFFFFu : size) & ~0xFu);
}
// The acceptor's answer to an offer, and the initiator's adoption of it.
constexpr uint16_t NegotiatePacketSize(uint32_t offered, uint32_t own) {
    return RoundPacketSize(offered < own ? offered : own);
}
// The configured packet size from the largest datagram with headers: minus
// the IPv4 and UDP headers (28) or the IPv6 and UDP headers (48).
constexpr uint32_t kIpv4UdpHeaders = 28;
constexpr uint32_t kIpv6UdpHeaders = 48;
constexpr uint16_t PacketSizeFromDatagram(uint32_t withHeaders, bool ipv6) {
    const uint32_t headers = ipv6 ? kIpv6UdpHeaders : kIpv4UdpHeaders;
    return static_cast<uint16_t>(withHeaders > headers ? withHeaders - headers : 0);
}

}  // namespace Utp3
