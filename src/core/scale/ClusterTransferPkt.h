#pragma once
// One packet of a cluster-transfer socket: an 8-byte header (command, three
// bytes not examined, the body length as 32 bits little-endian) and the body.
// Received bodies stay in the receive-arena span they were read into.

#include <cstdint>
#include <span>
#include <string_view>

#include "util/codec/ByteOrder.h"
#include "util/memory/MemArena.h"

namespace Scaleout {

struct ClusterTransferPkt {
    // Values 0 to 5 are never sent; anything outside 6 to 10 is unsupported.
    enum Command : uint8_t {
        LeaderMinTransferStateReq = 6,
        LeaderMinTransferStateResp = 7,
        ClusterFileAvailable = 8,
        SameStorageReq = 9,
        SameStorageResp = 10,
    };

    static constexpr uint64_t kHeaderSize = 8;
    // A longer announced body drops the stream before anything is allocated;
    // the send side never builds one.
    static constexpr uint32_t kMaxBodyLength = uint32_t(16) << 20;

    uint8_t header[kHeaderSize] = {};
    // Empty for a length of 0.
    Memory::ArenaSpan body;

    uint8_t GetCommand() const { return header[0]; }
    uint32_t GetLength() const { return ReadLength(header); }
    std::span<const uint8_t> GetBody() const { return {body.data, static_cast<size_t>(body.length)}; }
    std::string_view GetText() const { return {body.chars(), static_cast<size_t>(body.length)}; }

    static uint32_t ReadLength(const uint8_t* header) { return ByteOrder::LoadLE32(header + 4); }
    static void WriteHeader(uint8_t* to, uint8_t command, uint32_t length) {
        to[0] = command;
        to[1] = 0;
        to[2] = 0;
        to[3] = 0;
        ByteOrder::StoreLE32(to + 4, length);
    }
};

}  // namespace Scaleout
