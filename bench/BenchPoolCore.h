#pragma once
// The core message thread with its pools and indexing buffers, without the
// rest of the core, for benchmarks that run one files controller's jobs. The
// controllers keep their database in their preferences folder, which Close
// removes.
//
// Threads: controllers work on the core thread; the benchmark reads them with
// the core lock held.

#include <ftw.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/CoreLock.h"
#include "core/FolderParams.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FullFileIndexer.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "util/threads/PosixThread.h"

namespace benchsupport {

class PoolCore {
public:
    // configure runs on the root settings before the thread starts.
    PoolCore(const char* poolName, int64_t bufferMiB, const std::function<void(TransferSettings&)>& configure = {})
        : workers_(std::make_shared<WorkerPool>(poolName, 4, false)),
          buffers_(std::make_unique<IndexingBufferPool>([bufferMiB] { return bufferMiB; })) {
        RegisterTransferSettings(*settings_);
        settings_->Set<bool>(tsid::db_locate_in_prefs_folder, true);
        if (configure) configure(*settings_);
        context_ = std::make_shared<RunContext>(diskIO_, workers_);
        context_->diskLoad = std::make_shared<DiskLoadController>(*settings_);
        context_->indexingBuffers = buffers_.get();
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, context_);
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
    }
    ~PoolCore() {
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIO_->StopServiceThreads();
    }
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // A started controller over folder, once initialised.
    std::shared_ptr<SyncFilesController> Open(const std::string& folder) {
        std::shared_ptr<SyncFilesController> c;
        {
            CoreLockGuard lock;
            c = SyncFilesController::Create(TransferSettings::CreateChild(*settings_),
                                            std::make_shared<ShareContext>(), 0);
            c->Init(coretest::FolderParams(folder, 1), 0, nullptr, diskIO_, {}, {});
        }
        WaitFor(*c, [](SyncFilesController& fc) { return fc.IsInitialized(); });
        return c;
    }
    // Shut down, released once idle; its preferences folder and database go.
    void Close(std::shared_ptr<SyncFilesController>& c) {
        std::string prefs;
        {
            CoreLockGuard lock;
            prefs = c->GetPrefsFolderPath();
            c->Shutdown();
        }
        WaitFor(*c, [](SyncFilesController& fc) { return fc.IsIdle(); });
        {
            CoreLockGuard lock;
            c.reset();
        }
        ::nftw(prefs.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::shared_ptr<const FullFileIndexer::Services> Services() const {
        auto services = std::make_shared<FullFileIndexer::Services>();
        services->settings = settings_;
        services->hashingPool = workers_;
        services->diskLoad = context_->diskLoad;
        services->buffers = buffers_.get();
        services->completionQueue = SyncMessageThread::Get().GetDiskIoQueueId();
        return services;
    }
    const std::shared_ptr<DiskIO>& GetDiskIO() const { return diskIO_; }
    // The folders' disk pool size: the controller runs ten jobs per thread.
    int PoolSize() const { return std::max(settings_->Get<int>(tsid::disk_worker_pool_size), 1); }

private:
    template <class F>
    static void WaitFor(SyncFilesController& c, F done) {
        while (true) {
            {
                CoreLockGuard lock;
                if (done(c)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static int RemoveOne(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_ = std::make_shared<DiskIO>(nullptr);
    std::unique_ptr<IndexingBufferPool> buffers_;
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
};

}  // namespace benchsupport
