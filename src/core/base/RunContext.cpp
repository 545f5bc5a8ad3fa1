/*
 * Both constructors fill in the feature switches, so `features` is set from the start, while pools
 * not passed in simply fail to lock.
 */
#include "core/base/RunContext.h"

#include <utility>

#include "settings/TransferSettings.h"
#include "fs/WorkerPool.h"

RunContext::RunContext() : features(std::make_shared<const SyncFeatures>()) {}

RunContext::RunContext(std::weak_ptr<WorkCompleter> diskIo, std::weak_ptr<WorkerPool> workers)
    : diskIoPool(std::move(diskIo)),
      workerPool(std::move(workers)),
      features(std::make_shared<const SyncFeatures>()) {}

RunContext::~RunContext() = default;
