#pragma once
// Dropping a test's files controller as the core drops a retired one: shut
// down, then released once no job of it runs (a disk step may still be at
// work when it shuts down). Core-thread state is read under the core lock.

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/CoreLock.h"
#include "core/MessageThreadFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "util/threads/PosixThread.h"
#include "support/TestFiles.h"

inline bool ControllerInitialized(const std::shared_ptr<SyncFilesController>& c) {
    CoreLockGuard lock;
    return c->IsInitialized();
}

// Waits while the core clock moves on a second a step: a job parked until
// a later second (an init job out of quick retries) gets to run and end.
template <class Pred>
bool WaitWhileCoreTicks(Pred pred) {
    return testsupport::WaitUntil([&] {
        if (pred()) return true;
        g_testSteadySeconds.fetch_add(1);
        SyncMessageThread::Get().Wake();
        return false;
    });
}

inline void ReleaseController(std::vector<std::shared_ptr<SyncFilesController>>& held,
                              std::shared_ptr<SyncFilesController>& c) {
    {
        CoreLockGuard lock;
        c->Shutdown();
    }
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return c->IsIdle();
    }));
    CoreLockGuard lock;
    std::erase(held, c);
    c.reset();
}

// The end of a controller test on a real message thread: the controllers
// shut down, each dropped under the core lock once no job of it runs (a disk
// step reads its lists and database; one's start-up may wait for another's
// release), then the thread and the pools stopped.
template <class Controller>
void StopControllersAndPools(std::vector<std::shared_ptr<Controller>>& controllers, PosixThread& thread,
                             WorkerPool& workers, DiskIO& diskIo) {
    {
        CoreLockGuard lock;
        for (auto& c : controllers) c->Shutdown();
    }
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        std::erase_if(controllers, [](const std::shared_ptr<Controller>& c) { return c->IsIdle(); });
        return controllers.empty();
    }));
    SyncMessageThread::Get().Stop(thread);
    workers.Stop();
    diskIo.StopServiceThreads();
    CoreLockGuard lock;
    controllers.clear();
}
