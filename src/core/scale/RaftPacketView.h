#pragma once
// A received election packet as the election reads it: the header's type and
// term and the payload bytes, which stay owned by the connection that read
// them and are valid only during the call that hands the view over.
//
// Threads: core thread, during the delivery of one packet.

#include <cstdint>
#include <span>

namespace Scaleout {

// The type is one of RAFTPkt::Type.
struct RaftPacketView {
    uint8_t type = 0;
    uint32_t counter = 0;
    uint64_t version = 0;
    std::span<const uint8_t> payload;
};

}  // namespace Scaleout
