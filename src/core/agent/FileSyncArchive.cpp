// The core object's side of the archive clean-up: the host it runs against.

#include <memory>
#include <string>
#include <utility>

#include "core/services/ArchiveCleanupController.h"
#include "core/agent/FileSync.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "util/time/CoreClock.h"

namespace {

// Called on the core thread, except RunInMessageThread, which a run dropped by
// its pool calls from wherever that happens, also after the core is gone.
class CoreArchiveCleanupHost final : public ArchiveCleanupHost {
public:
    explicit CoreArchiveCleanupHost(SyncManager& core) : core_(core) {}

    TransferSettings* GetSettings() override { return core_.GetCoreSettings(); }
    DiskIO* GetDiskIO() override { return core_.GetDiskIO().get(); }
    int32_t GetCompletionQueueId() override { return core_.GetDiskIoQueueId(); }
    int64_t GetWallNow() override { return CoreWallNow.load(std::memory_order_relaxed); }
    int64_t GetCoarseNow() override { return CoreNow.load(std::memory_order_relaxed); }
    void RequestStateSave() override { core_.GetStateFile().RequestStateSave(); }
    void RunInMessageThread(std::function<void()> task) override {
        if (SyncMessageThread::Exists()) ::RunInMessageThread(std::move(task));
    }
    std::shared_ptr<FSBridgeImplBase> MakeBridge(StorageType type, const std::string& path) override {
        return CreateFSBridge(type, path, FSBridgeParams());
    }

private:
    SyncManager& core_;
};

}  // namespace

void SyncManager::CreateArchiveCleanup() {
    archiveCleanup_ = std::make_shared<ArchiveCleanupController>(std::make_shared<CoreArchiveCleanupHost>(*this));
    stateFile_->AttachSection("archive_controller", archiveCleanup_.get());
}
