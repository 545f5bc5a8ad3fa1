#pragma once
// Controller tests on a running message thread: the thread runs on a thread
// of its own with a disk pool and workers; the test thread takes the core
// lock to touch controllers. The end shuts the controllers down, stops the
// thread and the pools, then drops the controllers under the core lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "support/TestFiles.h"

template <class Controller = SyncFilesController>
class RunningCoreFixture : public MessageThreadFixture {
protected:
    // prepare adds to the run context before the thread starts.
    void StartCore(const std::function<void(RunContext&)>& prepare = {}) {
        // Preferences folders and databases go to a storage folder of the
        // test's own, never beside the tests that run at the same time.
        previousStorage_ = GetStoragePath();
        if (previousStorage_.empty()) {
            ASSERT_TRUE(SetStoragePath(storage_.path()));
        }
        RegisterTransferSettings(*rootSettings_);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        if (prepare) prepare(*context_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(testsupport::WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
    }
    void StopCore() {
        StopControllersAndPools(controllers_, thread_, *workers_, *diskIo_);
        if (previousStorage_.empty()) SetStoragePath(previousStorage_);
    }

    std::shared_ptr<TransferSettings> NewSettings() const { return TransferSettings::CreateChild(*rootSettings_); }

    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    // Replace before StartCore for more workers.
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::vector<std::shared_ptr<Controller>> controllers_;

private:
    testsupport::TempDir storage_{"running_core_storage"};
    std::string previousStorage_;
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
