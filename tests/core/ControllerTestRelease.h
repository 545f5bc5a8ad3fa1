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
