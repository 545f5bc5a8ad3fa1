#pragma once
// The management console's job-activity report: one row of readable texts per
// activity, fed by one or more monitors.
//
// Threads: built, fed and serialized on the stack of the thread making the
// report; the monitors feed it under their own locks.

#include <cstdint>
#include <map>
#include <string>

#include "fs/jobs-monitor/JobActivityMonitor.h"

class BencEntity;

class MCJobActivityMonitorSerializer final : public BaseJobActivityMonitorSerializer {
public:
    // now: the coarse seconds the stuck times are measured against.
    explicit MCJobActivityMonitorSerializer(int64_t now);

    // The first non-empty info of an activity stays.
    void AddJob(int activity, const std::string& info) override;
    // Replaces the row's info with the stuck text (never for scripts).
    void AddStuckJob(int activity, int64_t time, const std::string& info) override;
    void AddPending(int activity, int64_t count) override;

    bool IsEmpty() const;
    // A list of {"name", "info", "q"} for every activity with a row.
    void Serialize(BencEntity& out) const;

private:
    struct Row {
        std::string info;
        int64_t pending = 0;
    };

    int64_t now_;
    std::map<int, Row> rows_;
};
