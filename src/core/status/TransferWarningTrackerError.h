#pragma once
// The trackers a folder cannot connect to: per tracker, the failure of each
// transport tried. One warning per folder, shown after it has stood for 30
// seconds, never saved; its extra information hands the details to the
// management console.
//
// Threads: changed and read on the core thread only, without a lock. The
// clocks are the core's cached ones.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "util/net/SockAddr.h"

// A tracker: its IPv4 and its IPv6 endpoint, either unspecified.
struct TrackerKey {
    SockAddr v4;
    SockAddr v6;

    bool operator==(const TrackerKey& other) const { return v4 == other.v4 && v6 == other.v6; }
};

struct TrackerKeyHash {
    size_t operator()(const TrackerKey& key) const;
};

// One transport tried: 0 and 1 uTP, 2 and 3 TCP; 0 and 3 went to the IPv4
// endpoint, 1 and 2 to the IPv6 one.
struct TrackerFailure {
    int32_t protocol = 0;
    ErrorInfo error;

    // Equal numbers; the message takes no part.
    bool IsSame(const TrackerFailure& other) const;
    // Orders a tracker's failures by protocol.
    bool operator<(const TrackerFailure& other) const { return protocol < other.protocol; }
};

using TrackerFailures = std::set<TrackerFailure>;

class TransferWarningTrackerError : public TransferWarning {
public:
    static constexpr int32_t kWarningType = 8;
    // Steady seconds before the warning is shown.
    static constexpr int64_t kActivationDelay = 30;

    // Not yet active.
    TransferWarningTrackerError(const TrackerKey& key, TrackerFailures failures);

    bool IsValid() const override;
    // Drops the trackers the folder no longer uses.
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return trackers.size(); }
    void SerializeData(BencodedDict&, BaseTransfer*, uint64_t) const override {}
    bool IsPersistent() const override { return false; }
    // "Failed to connect to tracker: " and every failure, " | " between them.
    std::string GetDescription() const override;
    SYNC_ERROR GetErrorCode() const override { return SE_NO_TRACKER_CONNECTION; }
    // {"trackers": [{"ipv4", "ipv6", "errors": [{"protocol", "code", "str"}]}]}
    BencEntity GetExtraInfo() const override;

    // A new report for a tracker; an empty set means it answered again.
    // True when the warning changed.
    bool UpdateTracker(const TrackerKey& key, const TrackerFailures& failures);
    void RemoveTracker(const TrackerKey& key);

    // Never holds an empty set.
    std::unordered_map<TrackerKey, TrackerFailures, TrackerKeyHash> trackers;
};
