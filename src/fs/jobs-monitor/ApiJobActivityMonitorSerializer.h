#pragma once
// The local API's job-activity report: every job's info keyed by activity.
//
// Threads: built, fed and serialized on the stack of the thread making the
// report; the monitor feeds it under its own lock.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fs/jobs-monitor/JobActivityMonitor.h"

class BencEntity;

class ApiJobActivityMonitorSerializer final : public BaseJobActivityMonitorSerializer {
public:
    // now: the coarse seconds the stuck times are measured against.
    explicit ApiJobActivityMonitorSerializer(int64_t now);

    void AddJob(int activity, const std::string& info) override;
    void AddStuckJob(int activity, int64_t time, const std::string& info) override;
    void AddPending(int activity, int64_t count) override;

    // A dictionary of "active", "stuck" and "pending", each only when filled.
    void Serialize(BencEntity& out) const;

    // The whole report of one monitor.
    static BencEntity MakeReport(JobActivityMonitor& monitor);

private:
    int64_t now_;
    std::map<int, std::set<std::string>> active_;
    std::map<int, std::set<std::string>> stuck_;
    std::map<int, int64_t> pending_;
};
