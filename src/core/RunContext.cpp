#include "core/RunContext.h"

#include <utility>

#include "core/settings/TransferSettings.h"
#include "fs/WorkerPool.h"

RunContext::RunContext()
    : dnsResolver(std::make_shared<DnsResolver>()), features(std::make_shared<const SyncFeatures>()) {}

RunContext::RunContext(std::weak_ptr<WorkCompleter> diskIo, std::weak_ptr<WorkerPool> workers)
    : diskIoPool(std::move(diskIo)),
      workerPool(std::move(workers)),
      dnsResolver(std::make_shared<DnsResolver>()),
      features(std::make_shared<const SyncFeatures>()) {}

RunContext::~RunContext() = default;
