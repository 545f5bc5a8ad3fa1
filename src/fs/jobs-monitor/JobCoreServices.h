#pragma once
// What the job machinery asks of the core, which sits above this library: the
// core object installs itself at start-up and removes itself when it goes.
// Without it, queued jobs keep the activity they have and tasks for the core
// thread run at once on the calling thread.
//
// Threads: installed and removed while no worker runs jobs for the core; read
// from any thread (an atomic pointer). The implementation's calls may come
// from any thread.

#include <functional>

#include "fs/Worker.h"

class JobCoreServices {
public:
    // SyncManager::SetDefaultJobActivity: the catch-all activity and the
    // core's monitor for a job queued without a live activity.
    virtual void SetDefaultJobActivity(Worker::Job& job) = 0;
    // RunInMessageThread: at once on the core thread, else posted to it.
    virtual void RunInMessageThread(std::function<void()> task) = 0;
    // The calling thread holds the core lock.
    virtual bool HoldsCoreLock() const = 0;

protected:
    ~JobCoreServices() = default;
};

void SetJobCoreServices(JobCoreServices* services);
JobCoreServices* GetJobCoreServices();
// Through the installed services, or at once without them.
void RunJobTaskInMessageThread(std::function<void()> task);
// Through the installed services; false without them.
bool CurrentThreadHoldsCoreLock();
