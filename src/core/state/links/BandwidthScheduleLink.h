#pragma once
// What the core asks of the bandwidth scheduler, which lives in a layer
// above it: the program hands in a maker at start (SetBandwidthScheduleMaker);
// the core makes the one scheduler over its suspend control before its state
// loads, gives it the "speed_schedule" entry of the state file (the
// scheduler is that entry's section) and ticks it once a second.
//
// Threads: the maker is set before the core starts; everything else runs on
// the core thread or under the core lock.

#include <functional>
#include <memory>

#include "core/state/CoreStateFile.h"

class SuspendControl;

class BandwidthSchedule : public CoreStateSection {
public:
    ~BandwidthSchedule() override = default;
    // The core's per-second tick.
    virtual void SecondsTick() = 0;
};

using BandwidthScheduleMaker = std::function<std::unique_ptr<BandwidthSchedule>(SuspendControl&)>;

// An empty maker leaves the core without a scheduler.
void SetBandwidthScheduleMaker(BandwidthScheduleMaker maker);
