/*
 * Answers what torrents ask by forwarding to the core object, the message thread or the core lock.
 * Queries about the core object read its global pointer on each call and have an answer ready for
 * null; thread and lock calls don't use that pointer. One stateless host object serves every
 * install.
 */
#include "core/agent/CoreTorrentHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/services/GlobalFileStorage.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "fs/WorkerPool.h"
#include "torrent/TorrentHost.h"

namespace {

class CoreHost final : public TorrentHost {
public:
    std::shared_ptr<WorkerPool> GetWorkerPool() override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr ? core->GetWorkerPool() : nullptr;
    }

    DiskIOCache* GetDiskCache() override {
        SyncManager* core = SyncManager::syncManager;
        return core != nullptr ? core->GetDiskCache() : nullptr;
    }

    std::shared_ptr<LocalCopyIndex> GetGlobalFileStorage() override {
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr) return nullptr;
        const SyncFeatures* features = Features(*core);
        // The || binds tighter than the ?:, so a missing feature set counts as enabled. Only a
        // present set with globalFileIndex false hides the index.
        return features == nullptr || features->globalFileIndex ? core->GetGlobalFileStorage() : nullptr;
    }

    bool AllowsRollingChecksum() override {
        SyncManager* core = SyncManager::syncManager;
        const SyncFeatures* features = core != nullptr ? Features(*core) : nullptr;
        return features == nullptr || features->rollingChecksum;
    }

    bool IsShuttingDown() override {
        SyncManager* core = SyncManager::syncManager;
        // Without a core object the answer is false, not shutting down.
        return core != nullptr && core->IsShutdownStarted();
    }

    void RunInCoreThread(std::function<void()> work) override { RunInMessageThread(std::move(work)); }

    bool PostToCoreThread(std::function<void()>&& work) override {
        return SyncMessageThread::Get().PostTask(std::move(work));
    }

    void RunAfterCoreLoop(std::function<void()> work) override {
        SyncMessageThread::Get().RunAfterLoop(std::move(work));
    }

    int32_t GetDiskQueueId() override { return SyncMessageThread::Get().GetDiskIoQueueId(); }

    // No guard object pairs these calls: each LockCore needs its own UnlockCore on the same
    // thread.
    void LockCore() override { CoreLock::Acquire(); }
    void UnlockCore() override { CoreLock::Release(); }
    bool HoldsCoreLock() override { return CoreLock::IsHeldByCurrentThread(); }

private:
    static const SyncFeatures* Features(SyncManager& core) {
        const std::shared_ptr<RunContext>& run = core.GetRunContext();
        // The pointer is borrowed from the run context; callers use it at once and don't keep it.
        return run ? run->features.get() : nullptr;
    }
};

CoreHost g_host;

}  // namespace

namespace CoreTorrentHost {

void Install() { Torrents::SetHost(&g_host); }

void Remove() {
    // Clears the host only if it is still this one, so a different host set meanwhile stays and a
    // second Remove does nothing.
    if (Torrents::GetHost() == &g_host) Torrents::SetHost(nullptr);
}

}  // namespace CoreTorrentHost
