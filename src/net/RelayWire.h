#pragma once
// The packets on a relay connection, shared by the relay client and the relay
// server: every packet is a 30-byte header followed by its payload; the
// header's length counts the whole packet. All integers are big-endian.
//
//   offset 0  length (4)          30 + payload size
//   offset 4  connection id (4)   0xFFFFFFFF in REGISTER
//   offset 8  marker (1)          always 2 when written, never checked
//   offset 9  command (1)         Relay::Command
//   offset 10 peer id (20)        REGISTER: the sender; else the far end
//
// A virtual connection is named by the pair (peer id, connection id): the
// same number may be in use towards two peers at once.
//
// Threads: plain values and functions, no shared state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "errors/SyncErrors.h"
#include "events/PeerID.h"

namespace Relay {

enum class Command : uint8_t {
    REGISTER = 1,
    CONNECT = 2,
    ACCEPT = 3,
    DATA = 4,
    CLOSE = 5,
};

constexpr size_t kHeaderSize = 30;
// A DATA packet carries at most this much; longer writes are cut.
constexpr uint32_t kMaxPayload = uint32_t{32} << 20;
// The id field of REGISTER, and of an outgoing connection not yet numbered.
constexpr uint32_t kNoConnectionId = 0xFFFFFFFFu;
constexpr uint8_t kMarker = 2;

struct ConnectionID {
    PeerID peer;
    uint32_t id = kNoConnectionId;

    bool operator==(const ConnectionID& other) const { return id == other.id && peer == other.peer; }
    // The client's log form "%04X:%d": the peer id's last two bytes, the id
    // in decimal as a signed int.
    std::string ToString() const;
    // The relay server's log form "%04X:%X".
    std::string ToHexString() const;
};

struct PacketHeader {
    uint32_t length = kHeaderSize;
    uint32_t id = kNoConnectionId;
    uint8_t marker = kMarker;
    uint8_t command = 0;
    PeerID peer;

    ConnectionID GetConnectionID() const { return ConnectionID{peer, id}; }
    // Only for a parsed header (length >= 30) or a built one.
    uint32_t PayloadSize() const { return length - static_cast<uint32_t>(kHeaderSize); }
};

// Builders: the only way headers are made for writing.
// DATA for the pair with n payload bytes; n at most kMaxPayload.
PacketHeader MakeDataHeader(const ConnectionID& connection, uint32_t n);
// CONNECT, ACCEPT or CLOSE for the pair; no payload.
PacketHeader MakeControlHeader(const ConnectionID& connection, Command command);
// REGISTER with the sender's own peer id.
PacketHeader MakeRegistrationHeader(const PeerID& own);

// The 30 bytes of a header into out (at least kHeaderSize bytes).
void WriteHeader(const PacketHeader& header, uint8_t* out);

// Reads the 30 bytes at in. SE_NO_ERROR, or SE_NET_STREAM_ERROR when the
// length is below 30: such a packet cannot exist, and its length must never
// size a payload or a buffer. The command is not judged here: what a side
// accepts is its own rule.
SYNC_ERROR ParseHeader(const uint8_t* in, PacketHeader* header);

}  // namespace Relay

// Every byte of the pair enters the hash: ids are random, peer ids often
// share their prefix.
template <>
struct std::hash<Relay::ConnectionID> {
    size_t operator()(const Relay::ConnectionID& c) const noexcept;
};
