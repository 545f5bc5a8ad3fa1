#pragma once
// A peer of the folder whose clock differs too much from this agent's.
//
// Threads: changed and read on the core thread only, without a lock.

#include <cstdint>
#include <memory>

#include "core/status/TransferError.h"
#include "events/PeerID.h"

// The id is cleared once the peer reports anything else.
class TransferWarningPeerTimeDiff : public TransferWarning {
public:
    explicit TransferWarningPeerTimeDiff(const PeerID& peer);
    // The warning's keys, then "peer_id" when it is exactly 20 bytes.
    explicit TransferWarningPeerTimeDiff(const BencodedDict& stored);

    bool IsValid() const override;
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return 1; }
    // Adds "peer_id" as 20 bytes.
    void Save(BencodeWriter& out) const override;
    // "peer_id" as 40 hex digits, with or without a files controller.
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    bool IsPersistent() const override { return true; }

    PeerID peer_id;
};
