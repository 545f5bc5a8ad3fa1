#pragma once
// The on-demand folder the volume's tests and benchmarks mount: a selective
// files controller over a storage folder, with the disk pool the test hands
// in, and unmount calls that always fail (the recording driver mounts
// nothing the system could unmount).

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/status/ErrorHandler.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fusetest {

class SelectiveController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    bool IsSelectiveSync() const override { return true; }
    void UseDiskPool(std::shared_ptr<DiskIO> io, int64_t pool) {
        diskIO = std::move(io);
        diskPoolId = pool;
    }
    // A folder of the test key (read-only when asked) with these settings.
    static std::shared_ptr<SelectiveController> Make(const std::shared_ptr<TransferSettings>& settings,
                                                     bool readOnly = false) {
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(9, testsupport::CountingPeer(1));
        if (readOnly) key = key->CreateReadOnlyCopy();
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(key, settings);
        return std::make_shared<SelectiveController>(settings, ctx);
    }
    // Core thread: the tree rooted at the storage folder.
    void PrepareTree(const std::string& storage) {
        SetPath(storage);
        CreateTrees();
        FileEntryExtra(&GetTree()->Root()).Set(0, storage.data(), storage.size(), storage.size() + 1);
    }
    // Core thread: the tree and a disk pool of `workers`.
    void PrepareStorage(const std::string& storage, const std::shared_ptr<DiskIO>& io, int workers = 1) {
        PrepareTree(storage);
        UseDiskPool(io, io->CreateAnonymousPool(workers, false));
    }
    // Core thread: the on-demand strategy, whose start makes and starts the
    // volume through the installed maker.
    void StartOnDemand(const std::string& mountPoint, const std::shared_ptr<ErrorHandler>& errors) {
        AddTransferParams params;
        params.secondPath = mountPoint;
        InstallStrategy(FilesControllerStrategy::Create(this, params, true, errors));
        if (GetStrategy()) GetStrategy()->Init();
    }
    // Core thread: counts as loaded, as a folder of the core once started.
    void MarkLoaded() { initialized = true; }
};

inline int FailUmount(const char*, int) {
    errno = EBUSY;
    return -1;
}
inline ProcessResult FailRunProcess(const ProcessRequest&) {
    ProcessResult result;
    result.code = 1;
    return result;
}
inline constexpr FUSEVolume::SystemCalls kFailingCalls = {&FailUmount, &FailRunProcess};

// Waits (bounded) until the volume is past its start: "" when it mounted,
// else why it did not.
inline std::string WaitForMount(const FUSEVolume& volume, std::chrono::seconds limit) {
    int state = FUSEVolume::STARTING;
    testsupport::WaitUntil(
        [&] {
            state = volume.GetState();
            return state != FUSEVolume::STARTING;
        },
        limit);
    if (state == FUSEVolume::MOUNTED) return "";
    if (!FuseDriver::IsLoaded()) return std::string(FuseDriver::kLibraryName) + " could not be loaded";
    if (state == FUSEVolume::WAITING_DRIVER) return "the driver's device went away";
    return "the mount was refused (volume state " + std::to_string(state) + ")";
}

}  // namespace fusetest
