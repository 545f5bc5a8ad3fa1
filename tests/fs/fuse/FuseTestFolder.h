#pragma once
// The on-demand folder the volume's tests and benchmarks mount: a selective
// files controller whose disk pool the test hands in.

#include <cstdint>
#include <memory>
#include <utility>

#include "core/SyncFilesController.h"
#include "fs/DiskIO.h"

namespace fusetest {

class SelectiveController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    bool IsSelectiveSync() const override { return true; }
    void UseDiskPool(std::shared_ptr<DiskIO> io, int64_t pool) {
        diskIO = std::move(io);
        diskPoolId = pool;
    }
};

}  // namespace fusetest
