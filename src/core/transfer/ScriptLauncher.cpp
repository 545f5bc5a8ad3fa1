#include "core/transfer/ScriptLauncher.h"

#include <utility>

#include "core/transfer/ExecuteScriptJob.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"

namespace {

// Each script has a thread of its own, so no other disk work waits behind it.
constexpr uint64_t kScriptPoolThreads = 1;

}  // namespace

ScriptLauncher::ScriptLauncher(std::shared_ptr<RunContext> runContext) : runContext_(std::move(runContext)) {}

ScriptLauncher::~ScriptLauncher() = default;

std::shared_ptr<DiskIO> ScriptLauncher::GetDiskIO() const {
    if (!runContext_) return nullptr;
    return std::dynamic_pointer_cast<DiskIO>(runContext_->diskIoPool.lock());
}

void ScriptLauncher::Launch(std::unique_ptr<ExecuteScriptJob> job) {
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    job->launcher_ = weak_from_this();

    int32_t limit = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        limit = g_coreSettings.max_running_scripts;
    }
    // 0 (and a nonsensical negative value) means no limit.
    if (limit > 0 && running_ >= limit) {
        pending_.push_back(std::move(job));
        return;
    }
    std::shared_ptr<DiskIO> diskIo = GetDiskIO();
    if (!diskIo) {
        LogPrint(LOG_GENERAL, "SCRIPT: no disk I/O service, script %s dropped", job->GetJobName().c_str());
        return;
    }
    ++running_;
    const int64_t pool = diskIo->CreateAnonymousPool(kScriptPoolThreads, false);
    job->poolId_ = pool;
    diskIo->QueueJob(std::move(job), pool, true);
}

void ScriptLauncher::OnScriptExecuted(ExecuteScriptJob* job) {
    --running_;
    const int64_t pool = job->GetPoolId();
    std::shared_ptr<DiskIO> diskIo = GetDiskIO();
    if (!pending_.empty() && diskIo) {
        // The next script takes the place and the idle pool.
        ++running_;
        std::unique_ptr<ExecuteScriptJob> next = std::move(pending_.front());
        pending_.pop_front();
        next->poolId_ = pool;
        diskIo->QueueJob(std::move(next), pool, true);
        return;
    }
    // Posted: joining the pool's thread is no work for the completion pass.
    SyncMessageThread::Get().PostTask([io = std::weak_ptr<DiskIO>(diskIo), pool]() {
        if (std::shared_ptr<DiskIO> owner = io.lock()) owner->DestroyPool(pool);
    });
}
