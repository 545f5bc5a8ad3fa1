/*
 * Gates a scheduled task on a shared count of live workers: binding raises it, releasing or
 * destroying a worker lowers it, and the task's run is refused until it is zero.
 */
#include "core/base/ScheduledJob.h"

#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/SyncMessageThread.h"

ScheduledJob::Worker::~Worker() { ReleaseScheduledJob(); }

void ScheduledJob::Worker::BindScheduledJob(ScheduledJob* owner) {
    // Rebinding first gives back the old owner's count; a null owner therefore just unbinds.
    ReleaseScheduledJob();
    if (owner == nullptr) return;
    count_ = owner->liveWorkers_;
    count_->fetch_add(1, std::memory_order_relaxed);
}

void ScheduledJob::Worker::ReleaseScheduledJob() {
    if (!count_) return;
    count_->fetch_sub(1, std::memory_order_relaxed);
    // Dropping the pointer makes a second release do nothing, so an early release followed by
    // destruction lowers the count once.
    count_.reset();
}

ScheduledJob::ScheduledJob(std::function<int()> interval, std::function<void()> callback, const char* name)
    : callback_(std::move(callback)) {
    CoreLockGuard lock;
    task_ = std::make_shared<ScheduledTask>(std::move(interval),
                                            new ScheduledTaskCallback<ScheduledJob, &ScheduledJob::OnInvoke>(this),
                                            name);
}

ScheduledJob::~ScheduledJob() {
    CoreLockGuard lock;
    task_.reset();
}

bool ScheduledJob::OnInvoke() {
    if (liveWorkers_->load(std::memory_order_relaxed) != 0) return false;
    if (callback_) callback_();
    return true;
}
