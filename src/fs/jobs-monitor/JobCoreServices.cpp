/*
 * Keeps one process-wide pointer to the core's services and sends tasks and lock queries through
 * it; with none installed, tasks run on the caller and the lock query answers false.
 */
#include "fs/jobs-monitor/JobCoreServices.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<JobCoreServices*> g_jobCoreServices{nullptr};

}  // namespace

void SetJobCoreServices(JobCoreServices* services) { g_jobCoreServices.store(services, std::memory_order_release); }

JobCoreServices* GetJobCoreServices() { return g_jobCoreServices.load(std::memory_order_acquire); }

void RunJobTaskInMessageThread(std::function<void()> task) {
    if (!task) return;
    // The pointer is loaded once, so the null test and the call use the same object.
    if (JobCoreServices* core = GetJobCoreServices()) core->RunInMessageThread(std::move(task));
    else task();
}

bool CurrentThreadHoldsCoreLock() {
    const JobCoreServices* core = GetJobCoreServices();
    return core != nullptr && core->HoldsCoreLock();
}
