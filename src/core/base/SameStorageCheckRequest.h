#pragma once
// The same-storage probe a cluster's leader asks its followers to look for:
// the name of the probe file the leader made in the folder root and the
// leader's disk and device ids. Travels as the body of a cluster-transfer
// packet ("diskdev", "diskid", "probe"); the leader is not on the wire, the
// receiver fills in the sender.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "events/PeerID.h"

class BencodedDict;

namespace Scaleout {

struct SameStorageCheckRequest {
    // All ones: the id is not known (-1 in the dictionary form).
    static constexpr uint64_t kNoId = ~uint64_t{0};

    // Relative to the folder root; empty when the leader has no probe file.
    std::string probe;
    // The leader that made the probe.
    PeerID peer;
    uint64_t diskId = kNoId;
    uint64_t deviceId = kNoId;

    void WriteTo(BencodedDict& out) const;
    // Null when the body is not one bencoded dictionary; a missing id reads
    // as 0, a missing probe as empty.
    static std::optional<SameStorageCheckRequest> Decode(std::span<const uint8_t> body, const PeerID& leader);
};

}  // namespace Scaleout
