#pragma once
// One packet of a cluster's election connection: a 24-byte header, every
// field little-endian, then the payload.
//
//   0  type (8 bits)      1  0 (8 bits)        2  0 (16 bits)
//   4  payload length (32 bits)                8  term counter (32 bits)
//   12 reserved, written 0, never read         16 term version (64 bits)
//
// Types 5 and 6 carry no term: their counter and version are written 0.
//
// Threads: a plain value; made on the network thread by the reader and
// handed to the core thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "util/memory/MemArena.h"

class BencodedDict;

namespace Scaleout {

struct RAFTPkt {
    enum Type : uint8_t {
        kLeaderHeartbeat = 1,
        kPreLeaderHeartbeat = 2,
        kVoteRequest = 3,
        kVoteApproval = 4,
        kAlignmentUpdate = 5,
        kConfigData = 6,
        kConfigRequest = 7,
        kVeto = 10,
    };
    static constexpr size_t kHeaderSize = 24;
    // No election payload comes near it: a larger length is a broken or
    // hostile stream, dropped before anything is allocated.
    static constexpr uint32_t kMaxPayload = 1u << 20;

    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t counter = 0;
    uint64_t version = 0;
    // From the receiving pool's arena; empty for a header-only packet.
    Memory::ArenaSpan payload;

    // One of the types above.
    static bool IsKnownType(uint8_t type);

    void ReadHeader(const uint8_t* bytes);
    // All 32 bits of the length; the reserved bytes zero.
    void WriteHeader(uint8_t* bytes) const;

    FullRaftTerm Term() const { return FullRaftTerm{version, counter}; }
    std::span<const uint8_t> PayloadBytes() const {
        return payload.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(payload.data, payload.length);
    }
    // The 20-byte ids of a type 4 or 5 payload; a trailing partial id is
    // not one.
    std::vector<PeerID> PeerIds() const;
    // A type 6 payload: true when it is one bencoded dictionary filling it.
    bool ParseConfig(BencodedDict& out) const;
};

// The whole 20-byte ids of a list payload; a partial tail is no id.
std::vector<PeerID> PeerIdsOfPayload(std::span<const uint8_t> payload);

// The dictionary of a ConfigData payload: false unless one bencoded
// dictionary fills the whole payload.
bool DecodeConfigPayload(std::span<const uint8_t> payload, BencodedDict& out);

}  // namespace Scaleout
