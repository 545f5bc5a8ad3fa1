#pragma once
// stand-in until the job-activity monitor exists: what the stuck-jobs error asks of it.
//
// Threads: asked on the core thread.

#include <string>
#include <vector>

class JobActivityMonitor {
public:
    virtual ~JobActivityMonitor() = default;
    // Switched on, and at least one job stuck.
    virtual bool HasStuckJobs() const = 0;
    // Whether the set of stuck jobs changed since the last call; clears the mark.
    virtual bool TakeChangedMark() = 0;
    // One "activity: job text" line per stuck job whose activity is known.
    virtual std::vector<std::string> GetStuckJobLines() const = 0;
};
