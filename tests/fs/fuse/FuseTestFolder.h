#pragma once
// The on-demand folder the volume's tests and benchmarks mount: a selective
// files controller over a storage folder, with the disk pool the test hands
// in, and unmount calls that always fail (the recording driver mounts
// nothing the system could unmount).

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/ErrorHandler.h"
#include "core/SyncFilesController.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/fuse/FUSEVolume.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "transfer/BaseTransfer.h"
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
    // Core thread: the tree rooted at the storage folder, one disk worker.
    void PrepareStorage(const std::string& storage, const std::shared_ptr<DiskIO>& io) {
        SetPath(storage);
        CreateTrees();
        FileEntryExtra(&GetTree()->Root()).Set(0, storage.data(), storage.size(), storage.size() + 1);
        UseDiskPool(io, io->CreateAnonymousPool(1, false));
    }
    // Core thread: the on-demand strategy, whose start makes and starts the
    // volume through the installed maker.
    void StartOnDemand(const std::string& mountPoint, const std::shared_ptr<ErrorHandler>& errors) {
        AddTransferParams params;
        params.secondPath = mountPoint;
        InstallStrategy(FilesControllerStrategy::Create(this, params, true, errors));
        if (GetStrategy()) GetStrategy()->Init();
    }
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

}  // namespace fusetest
