#pragma once
// The real core, started on a storage folder of the test's own, holding real
// synchronised folders on temporary directories. The test thread reaches
// the core under the core lock; the end shuts the core down as the agent's
// exit does and destroys it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/SyncSecret.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"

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
    // The core's own end: its final save of sync.dat, its transfers deleted,
    // its thread stopped; then the object goes. The message thread may run
    // again for the next start.
    void StopCore() {
        if (core_ == nullptr) return;
        core_->Shutdown();
        SyncManager::Destroy();
        core_ = nullptr;
        mt.ClearStop();
        mt.DiscardQueuedTasks();
    }
    // Removes every transfer from the registry as a user would; the core
    // retires their files controllers and keeps running.
    void DropTransfers() {
        {
            CoreLockGuard lock;
            while (!core_->GetTransfers().empty()) {
                BaseTransfer* transfer = core_->GetTransfers().front();
                PrepareToDrop(transfer);
                if (!core_->DeactivateTransfer(transfer, false)) break;
            }
        }
        WaitForRetiredControllers();
    }
    // The core's tick lets the retired files controllers go once idle.
    bool WaitForRetiredControllers() {
        return WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            return core_->GetDeadControllerCount() == 0;
        });
    }
    // The folder's tree is loaded (entries added before belong to a tree
    // that goes), its first scan is over and the paths are in it.
    bool FolderLoaded(BaseTransfer* folder, const std::vector<std::string>& paths = {}) {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
        for (const std::string& path : paths)
            if (fc->FindEntryByName(path) == nullptr) return false;
        return true;
    }
    bool WaitFolderLoaded(BaseTransfer* folder, const std::vector<std::string>& paths = {}) {
        return WaitWhileCoreTicks([&] { return FolderLoaded(folder, paths); });
    }
    // A read-write folder at path (a local or a cloud one) with a new
    // secret, as a user adds it; null when the core refused it.
    BaseTransfer* AddFolderAt(const std::string& path) {
        CoreLockGuard lock;
        std::string error;
        EXPECT_EQ(core_->AddFolder(path, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetPath() == path) return folder;
        return nullptr;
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
