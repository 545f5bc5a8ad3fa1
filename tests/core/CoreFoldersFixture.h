#pragma once
// The real core, started on a storage folder of the test's own, holding real
// synchronised folders on temporary directories. The test thread reaches
// the core under the core lock; the end drops every transfer, lets their
// files controllers finish their jobs, then destroys the core.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/SettingsFile.h"
#include "core/SyncConfig/SyncConfig.h"
#include "core/SyncFilesController.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "transfer/BaseTransfer.h"

class CoreFoldersFixture : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
    }
    void TearDown() override {
        StopCore();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // A core started with the configuration (an empty one when null).
    void StartCore(std::shared_ptr<SyncConfig> config = nullptr) {
        StopCore();
        SyncManager::Create();
        core_ = SyncManager::syncManager;
        ASSERT_TRUE(core_->Init(config ? std::move(config) : std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    // Drops every transfer (its files controller finishes its jobs first),
    // then the core.
    void StopCore() {
        if (core_ == nullptr) return;
        DropTransfers();
        SyncManager::Destroy();
        core_ = nullptr;
    }
    void DropTransfers() {
        std::vector<std::shared_ptr<SyncFilesController>> controllers;
        {
            CoreLockGuard lock;
            for (BaseTransfer* transfer : core_->GetTransfers())
                if (std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController())
                    controllers.push_back(std::move(fc));
            while (!core_->GetTransfers().empty()) {
                BaseTransfer* transfer = core_->GetTransfers().front();
                PrepareToDrop(transfer);
                if (!core_->DeactivateTransfer(transfer, false)) break;
            }
        }
        while (!controllers.empty()) ReleaseController(controllers, controllers.front());
    }
    // A test's own transfers may need a change before the core drops them.
    virtual void PrepareToDrop(BaseTransfer* /*transfer*/) {}

    template <class Fn>
    auto Locked(Fn fn) {
        CoreLockGuard lock;
        return fn();
    }

    testsupport::TempDir storage_{"core_folders_storage_"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
};
