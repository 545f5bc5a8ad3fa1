#pragma once
// The framing of a tunnel: every packet is a header followed by its payload;
// the header's length counts the whole packet. Two layouts exist, chosen by
// the peer's version when the tunnel is made and kept for its whole life.
// All values are big-endian.
//
// Threads: plain functions and constants, no state.

#include <cstddef>
#include <cstdint>

#include "util/codec/ByteOrder.h"

class TunnelledSocket;
class TunnelledSocketV1;
class TunnelledSocketV2;

enum TunnelCommand : uint8_t {
    TUNNEL_OPEN = 1,
    TUNNEL_ACCEPTED = 2,
    TUNNEL_DATA = 3,
    TUNNEL_CLOSE = 4,
    TUNNEL_PING = 5,
    TUNNEL_COMPRESSED = 6,
    // Opens that name a stream kind, carried for the accepting listener.
    TUNNEL_STREAM_KIND_FIRST = 7,
    TUNNEL_STREAM_KIND_LAST = 30,
};

// Peers from this version on speak the 10-byte header.
constexpr uint32_t kTunnelVersion2Peer = 0x02020000;
// Peers from this version on understand stream kinds; older ones get TUNNEL_OPEN.
constexpr uint32_t kTunnelStreamKindPeer = 0x04000000;
// The share id an open may carry.
constexpr size_t kTunnelMaxShareId = 64;
// A payload read only to be dropped may not be larger.
constexpr uint64_t kTunnelMaxDroppedPayload = uint64_t{32} << 20;
// Version 1 cuts data into chunks of this size (packet 1470 bytes).
constexpr size_t kTunnelV1MaxChunk = 1462;
// Room left in front of control packets for the pipes below.
constexpr size_t kTunnelControlHeadroom = 40;

inline bool IsTunnelOpenCommand(uint8_t command) {
    return command == TUNNEL_OPEN || (command >= TUNNEL_STREAM_KIND_FIRST && command <= TUNNEL_STREAM_KIND_LAST);
}

struct TunnelHeader {
    uint32_t length = 0;
    uint8_t command = 0;
    uint32_t id = 0;
};


// version 2: version(1) length(4) command(1) id(4)
struct TunnelConnectionVersion2Traits {
    static constexpr size_t kHeaderSize = 10;
    static constexpr uint8_t kVersion = 2;
    static constexpr size_t kVersionOffset = 0;
    static constexpr uint64_t kMaxLength = 0xFFFFFFFFu;
    using IdType = uint32_t;
    using SocketBase = TunnelledSocket;
    using Socket = TunnelledSocketV2;

    static TunnelHeader Read(const uint8_t* h) {
        return TunnelHeader{ByteOrder::LoadBE32(h + 1), h[5], ByteOrder::LoadBE32(h + 6)};
    }
    static void Write(uint8_t* h, uint32_t length, uint8_t command, uint32_t id) {
        h[0] = kVersion;
        ByteOrder::StoreBE32(h + 1, length);
        h[5] = command;
        ByteOrder::StoreBE32(h + 6, id);
    }
};

// version 1: length(2) version(1) command(1) id(4)
struct TunnelConnectionVersion1Traits {
    static constexpr size_t kHeaderSize = 8;
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kVersionOffset = 2;
    static constexpr uint64_t kMaxLength = 0xFFFFu;
    using IdType = uint32_t;
    using SocketBase = TunnelledSocket;
    using Socket = TunnelledSocketV1;

    static TunnelHeader Read(const uint8_t* h) {
        return TunnelHeader{ByteOrder::LoadBE16(h), h[3], ByteOrder::LoadBE32(h + 4)};
    }
    static void Write(uint8_t* h, uint32_t length, uint8_t command, uint32_t id) {
        ByteOrder::StoreBE16(h, static_cast<uint16_t>(length));
        h[2] = kVersion;
        h[3] = command;
        ByteOrder::StoreBE32(h + 4, id);
    }
};

// A virtual socket's idle time-out: the network default, or none.
enum TunnelSocketTimeout : uint8_t {
    kTunnelSocketDefaultTimeout = 0,
    kTunnelSocketNoTimeout = 1,
};
