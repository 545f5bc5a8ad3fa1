#pragma once
// Controller tests on a running message thread: the thread runs on a thread
// of its own with a disk pool and workers; the test thread takes the core
// lock to touch controllers. The end shuts the controllers down, stops the
// thread and the pools, then drops the controllers under the core lock.

#include <functional>
#include <memory>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/MessageThreadFixture.h"
#include "core/RunContext.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"

template <class Controller = SyncFilesController>
class RunningCoreFixture : public MessageThreadFixture {
protected:
    // prepare adds to the run context before the thread starts.
    void StartCore(const std::function<void(RunContext&)>& prepare = {}) {
        RegisterTransferSettings(*rootSettings_);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        if (prepare) prepare(*context_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(testsupport::WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
    }
    void StopCore() { StopControllersAndPools(controllers_, thread_, *workers_, *diskIo_); }

    std::shared_ptr<TransferSettings> NewSettings() const { return TransferSettings::CreateChild(*rootSettings_); }

    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    // Replace before StartCore for more workers.
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::vector<std::shared_ptr<Controller>> controllers_;
};

// The core running from SetUp to TearDown.
template <class Controller = SyncFilesController>
class StartedCoreFixture : public RunningCoreFixture<Controller> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        this->StartCore();
    }
    void TearDown() override {
        this->StopCore();
        MessageThreadFixture::TearDown();
    }
};
