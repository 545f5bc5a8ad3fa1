/*
 * Lets work outside a worker pass through the same job hooks as a queued job, from construction to
 * destruction. The constructor attaches the activity, announces the scope as queued, optionally
 * starts it, and only then registers it for CheckAll. The destructor undoes this in reverse.
 */
#include "fs/jobs-monitor/ActivityScope.h"

#include <mutex>
#include <set>
#include <utility>

#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"

namespace {

struct ScopeRegistry {
    std::mutex mutex;
    std::set<ActivityScope*> scopes;
};

// Built before the first scope, gone at program exit.
ScopeRegistry& Registry() {
    // The first scope's constructor finishes building this before it finishes itself, so even a
    // scope with static lifetime is destroyed before the registry.
    static ScopeRegistry registry;
    return registry;
}

}  // namespace

ActivityScope::ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string description,
                             InfoCallback infoCallback, bool startNow, bool alwaysMonitored)
    : infoCallback_(std::move(infoCallback)), description_(std::move(description)), alwaysMonitored_(alwaysMonitored) {
    // The info is in place before the scope is started or checked: a check
    // may read it at once.
    SetActivity(activity, std::move(monitor));
    NotifyQueued();
    if (startNow) Worker::PerformJob(this, detector_);
    // Registration comes last, so a pass of CheckAll cannot meet a scope whose activity is not yet
    // set.
    ScopeRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.scopes.insert(this);
}

ActivityScope::ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string description,
                             bool startNow, bool alwaysMonitored)
    : ActivityScope(activity, std::move(monitor), std::move(description), InfoCallback(), startNow,
                    alwaysMonitored) {}

ActivityScope::ActivityScope(int activity, std::shared_ptr<JobActivityMonitor> monitor, InfoCallback infoCallback,
                             bool startNow, bool alwaysMonitored)
    : ActivityScope(activity, std::move(monitor), std::string(), std::move(infoCallback), startNow,
                    alwaysMonitored) {}

ActivityScope::~ActivityScope() {
    {
        ScopeRegistry& registry = Registry();
        std::lock_guard<std::mutex> hold(registry.mutex);
        registry.scopes.erase(this);
    }
    // Ending the activity here, not in the base destructor, means virtual calls still reach this
    // class while its description and callback are alive.
    EndActivity();
}

bool ActivityScope::Complete() {
    AssertFailed(QS_ASSERT_SOURCE("fs/jobs-monitor/JobActivityMonitor"), 151, kAssertCode);
}

// A non-empty description wins over the callback. The monitor calls this while holding its own
// lock, so a callback must not call a monitor method that takes that lock.
std::string ActivityScope::GetActivityInfo() const {
    if (!description_.empty()) return description_;
    if (infoCallback_) return infoCallback_();
    return std::string();
}

void ActivityScope::CheckAll() {
    ScopeRegistry& registry = Registry();
    // The mutex is not recursive: nothing run by a check may create or destroy a scope on this
    // thread.
    std::lock_guard<std::mutex> hold(registry.mutex);
    for (ActivityScope* scope : registry.scopes) scope->detector_.Check();
}
