#pragma once
// The piece-availability objects a tree keeps, one per peer protocol
// format, built from the tree's root entry and the folder's settings.
// stand-in until the peers subsystem builds the availability formats: the
// objects hold no data yet.
//
// Threads: made, read and destroyed by the tree on the core thread.

#include <memory>

#include "util/memory/ByteVector.h"

class SyncFileEntry;
class TransferSettings;

class AvailabilityInfo {
public:
    virtual ~AvailabilityInfo() = default;
    // 1 to 4.
    virtual int GetFormat() const = 0;
    // The encoded availability sent to peers of this format.
    virtual const ByteVector& GetData() const = 0;
};

template <int Format>
class AvailabilityInfoFormat final : public AvailabilityInfo {
public:
    AvailabilityInfoFormat(const SyncFileEntry& /*root*/, std::shared_ptr<TransferSettings> /*settings*/) {}
    int GetFormat() const override { return Format; }
    const ByteVector& GetData() const override { return data_; }

private:
    ByteVector data_;
};

using AvailabilityInfo_v1 = AvailabilityInfoFormat<1>;
using AvailabilityInfo_v2 = AvailabilityInfoFormat<2>;
using AvailabilityInfo_v3 = AvailabilityInfoFormat<3>;
using AvailabilityInfo_v4 = AvailabilityInfoFormat<4>;
