#pragma once
// Dropping a test's files controller as the core drops a retired one: shut
// down, then released once no job of it runs (a disk step may still be at
// work when it shuts down). Core-thread state is read under the core lock.

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLock.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "util/threads/PosixThread.h"
#include "support/TestFiles.h"

inline bool ControllerInitialized(const std::shared_ptr<SyncFilesController>& c) {
    CoreLockGuard lock;
    return c->IsInitialized();
}

inline void ReleaseController(std::vector<std::shared_ptr<SyncFilesController>>& held,
                              std::shared_ptr<SyncFilesController>& c) {
    {
        CoreLockGuard lock;
        c->Shutdown();
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return c->IsIdle();
    }));
    CoreLockGuard lock;
    std::erase(held, c);
    c.reset();
}

// The end of a controller test on a real message thread: the controllers
// shut down and wait until no job of theirs runs (a disk step reads their
// lists and database), the thread and the pools stopped, then the
// controllers dropped under the core lock.
template <class Controller>
void StopControllersAndPools(std::vector<std::shared_ptr<Controller>>& controllers, PosixThread& thread,
                             WorkerPool& workers, DiskIO& diskIo) {
    {
        CoreLockGuard lock;
        for (auto& c : controllers) c->Shutdown();
    }
    for (auto& c : controllers) {
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            return c->IsIdle();
        }));
    }
    SyncMessageThread::Get().Stop(thread);
    workers.Stop();
    diskIo.StopServiceThreads();
    CoreLockGuard lock;
    controllers.clear();
}
