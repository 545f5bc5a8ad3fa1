#pragma once
// What the commands ask of the bandwidth scheduler: the limits in force and
// the user schedule's rules. The scheduler lands later and installs itself;
// until then nothing is installed, "settings" reports the core's global
// limits and "setscheduler" has no schedule to change.
//
// Threads: installed and removed on the core thread; the commands call it
// under the core lock.

#include <cstdint>

class BencodedList;

class JsApiBandwidthScheduler {
public:
    virtual ~JsApiBandwidthScheduler() = default;
    // Replaces the rules of the user schedule (schedule 0) and switches it on;
    // each rule a dictionary with "day", "start", "end", "down_limit",
    // "up_limit".
    virtual void SetUserRules(const BencodedList& rules) = 0;
    virtual void SwitchOffUserSchedule() = 0;
    virtual int32_t CurrentDownloadLimit() const = 0;
    virtual int32_t CurrentUploadLimit() const = 0;
};

// Stand-in until the bandwidth scheduler exists: null removes it.
void SetJsApiBandwidthScheduler(JsApiBandwidthScheduler* scheduler);
JsApiBandwidthScheduler* GetJsApiBandwidthScheduler();
