#pragma once
// How a folder's peer discovery reports what its trackers answered. The
// discovery holds it by weak pointer, sharing the folder state's ownership.
//
// Threads: called on the core thread only, under the core lock.

#include <set>

struct TrackerKey;
struct TrackerFailure;
using TrackerFailures = std::set<TrackerFailure>;

class SyncDiscoveryStateListener {
public:
    virtual ~SyncDiscoveryStateListener() = default;

    // The discovery no longer uses its trackers (shut down, or trackers
    // turned off for the folder).
    virtual void OnTrackersReset() = 0;
    // What one tracker failed with; empty when it answered without error.
    virtual void OnTrackerError(const TrackerKey& tracker, const TrackerFailures& failures) = 0;
    // One tracker returned peers.
    virtual void OnTrackerPeers(const TrackerKey& tracker, int peerCount) = 0;
};
