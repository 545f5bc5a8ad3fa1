#pragma once
// A stretch of work that does not run as a job on a worker but shows in its
// job-activity monitor as a running job of an activity while the object
// lives, and is judged for stuckness through the detector it carries.
//
// Threads: a scope is created and destroyed on the thread doing the work;
// CheckAll runs on the core thread. The process-wide registry of live scopes
// has its own mutex, taken before a detector's lock and a monitor's lock; a
// scope's destructor leaves the registry before it ends its activity, and
// CheckAll holds the registry for its whole pass, so no scope goes while its
// detector is checked.

#include <functional>
#include <memory>
#include <string>

#include "fs/Worker.h"
#include "fs/jobs-monitor/StuckJobDetector.h"

class JobActivityMonitor;

class ActivityScope : public Worker::Job {
public:
    using InfoCallback = std::function<std::string()>;

    ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string description,
                  bool startNow = true, bool alwaysMonitored = false);
    ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, InfoCallback infoCallback,
                  bool startNow = true, bool alwaysMonitored = false);
    ~ActivityScope() override;

    // A scope is never finished by running it, and never completed.
    bool Perform() override { return false; }
    bool Complete() override;
    std::string GetActivityInfo() const override;
    bool IsAlwaysMonitored() const override { return alwaysMonitored_; }

    // Progress of the work under the scope.
    StuckJobDetector& Detector() { return detector_; }

    // Judges every live scope; core thread, once per second.
    static void CheckAll();

private:
    ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string description,
                  InfoCallback infoCallback, bool startNow, bool alwaysMonitored);

    StuckJobDetector detector_;
    InfoCallback infoCallback_;
    std::string description_;
    bool alwaysMonitored_;
};
