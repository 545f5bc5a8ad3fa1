#include "core/files/policy/FilePolicyApplyJob.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "fs/tree/FileEntryArray.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kApplyLogMask = 2;

}  // namespace

namespace file_policy_apply {

// What the job does however its run ends, once it got past its start:
// re-checks of the folder when entries changed, then the cache clean-up check.
class FinishActions {
public:
    explicit FinishActions(SyncFilesController* files) : files_(files) {}
    ~FinishActions() {
        if (entriesChanged || ignoreChanged) files_->ScheduleFixFSErrors("FilePolicy updated entries state", true);
        if (ignoreChanged) files_->ForceNextPeriodicScan("FilePolicy updated ignore state");
        files_->CheckCacheCleanup();
    }
    FinishActions(const FinishActions&) = delete;
    FinishActions& operator=(const FinishActions&) = delete;

    bool entriesChanged = false;
    bool ignoreChanged = false;

private:
    SyncFilesController* files_;
};

}  // namespace file_policy_apply

// ---- Batches

CoTask::EagerTask FilePolicyApplyJob::ApplyQueueContext::ProcessEntries(
    std::shared_ptr<const FilePolicyCacheController> snapshot, EntryTreeCursor& cursor, SyncFilesController& files,
    CoUtil::Scheduler& scheduler, WorkerPool* pool) {
    cursor.Resume(files.GetRootEntry());
    while (items.size() < items.capacity() && !cursor.AtEnd()) {
        SyncFileEntry* entry = cursor.Current();
        if (snapshot->IsPolicyEntry(entry)) {
            ApplyItem& item = items.emplace_back();
            item.entry.Reset(entry);
            item.path = entry->GetPath();
            item.hydrateCandidate = !entry->IsSelected() && !entry->IsDehydrated();
        }
        cursor.Advance();
        if (((scheduler.counter + 1) & scheduler.mask) == 0) {
            cursor.Park();
            co_await scheduler.Yield();
            cursor.Resume(files.GetRootEntry());
        } else {
            ++scheduler.counter;
        }
    }
    cursor.Park();
    std::vector<ApplyItem>* batch = &items;
    std::function<void()> classify = [snapshot = std::move(snapshot), batch] {
        for (ApplyItem& item : *batch)
            item.type = snapshot->GetPolicyType(item.path.data(), item.path.size(), item.hydrateCandidate);
    };
    if (pool != nullptr) {
        result.emplace(pool->RunAsync<void>(std::move(classify)));
    } else {
        std::packaged_task<void()> task(std::move(classify));
        result.emplace(task.get_future());
        task();
    }
}

void FilePolicyApplyJob::ApplyQueueContext::Collect() {
    if (!result) return;
    std::future<void> done = std::move(*result);
    result.reset();
    try {
        done.get();
    } catch (const std::future_error&) {
        // The pool stopped before it ran the batch: nothing was classified.
    }
    items.clear();
}

// ---- The job

FilePolicyApplyJob::FilePolicyApplyJob(SyncFilesController* files, FilePolicyCacheController* controller)
    : BaseEntryCoJob(files, files != nullptr ? files->GetRootEntry() : nullptr), controller_(controller) {}

EntryJobState FilePolicyApplyJob::CoPrepare(SyncFilesController* /*fc*/) {
    return EntryJobState::Complete;
}

// The walk runs on the core thread only.
CoTask::EagerTask FilePolicyApplyJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

FilePolicyApplyJob::~FilePolicyApplyJob() {
    if (!cancelled_ && controller_ != nullptr) controller_->CancelApplyJob();
    // No worker may still write a batch once the queues go. A stopped pool
    // drops what it had not run, which breaks the promise at once.
    for (ApplyQueueContext& queue : queues_) {
        if (!queue.result) continue;
        try {
            queue.result->wait();
            queue.Collect();
        } catch (...) {
            // A destructor never raises; the batch is simply dropped.
            queue.result.reset();
        }
        queue.items.clear();
    }
}

CoTask::EagerTask FilePolicyApplyJob::CoComplete(SyncFilesController* files, CoUtil::Scheduler& scheduler) {
    const std::string tag = files ? files->GetLogTag() : std::string();
    if (cancelled_ || !files || controller_ == nullptr) {
        LogPrintMasked(kApplyLogMask, "FilePolicyApplyJob[%s]: cancelled", tag.c_str());
        co_return;
    }
    std::map<FilePolicyType, uint64_t> counts;
    file_policy_apply::FinishActions finish(files);
    bool& entriesChanged = finish.entriesChanged;
    bool& ignoreChanged = finish.ignoreChanged;
    bool pinsReleased = false;
    auto snapshot = std::make_shared<const FilePolicyCacheController>(*controller_);
    const std::shared_ptr<WorkerPool> pool = files->GetWorkerPool();
    const size_t queueCount = pool ? std::max<size_t>(pool->GetWorkerCount(), 1) : 1;
    queues_.resize(queueCount);
    for (ApplyQueueContext& queue : queues_) queue.items.reserve(kBatchCapacity);
    EntryTreeCursor cursor;
    cursor.Start(files->GetRootEntry());
    cursor.Park();
    const int32_t postDownloadQueue = FilePolicyCacheController::GetQueueIndex(1);
    // Even an empty folder sends one (empty) batch through a worker.
    bool firstBatch = true;

    bool pending = true;
    while (pending) {
        pending = false;
        for (ApplyQueueContext& queue : queues_) {
            if (queue.result &&
                queue.result->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                for (ApplyItem& item : queue.items) {
                    if (cancelled_) {
                        LogPrintMasked(kApplyLogMask, "FilePolicyApplyJob[%s]: cancelled", tag.c_str());
                        break;
                    }
                    if (item.type == FPT_INVALID) continue;
                    SyncFileEntry* entry = item.entry.Get();
                    if (entry == nullptr || !controller_->IsPolicyEntry(entry)) continue;
                    if (pinsReleased && files->GetQueueCounter(postDownloadQueue) >= kPostDownloadQueueLimit) {
                        co_await std::suspend_always{};
                        if (cancelled_) {
                            LogPrintMasked(kApplyLogMask, "FilePolicyApplyJob[%s]: cancelled", tag.c_str());
                            break;
                        }
                        // The entry may have changed during the yield.
                        entry = item.entry.Get();
                        if (entry == nullptr || !controller_->IsPolicyEntry(entry)) continue;
                    }
                    const uint32_t flagsBefore = entry->GetFlags();
                    const bool wasSelected = entry->IsSelected();
                    const bool hadMark = entry->IsAlwaysSelectedInherited();
                    controller_->ApplyPolicyType(entry, item.type, true, true);
                    ++counts[item.type];
                    if (((flagsBefore ^ entry->GetFlags()) >> SyncFileEntry::ignored & 1) != 0) ignoreChanged = true;
                    if (!wasSelected && entry->IsSelected()) {
                        entriesChanged = true;
                        if (hadMark && item.type != FPT_PINNING) pinsReleased = true;
                    } else {
                        if (hadMark && item.type != FPT_PINNING) pinsReleased = true;
                        if (!hadMark && entry->IsAlwaysSelectedInherited()) entriesChanged = true;
                    }
                    co_await scheduler.Yield();
                }
                queue.Collect();
            }
            if (!cancelled_ && !queue.result && (!cursor.AtEnd() || firstBatch)) {
                firstBatch = false;
                co_await queue.ProcessEntries(snapshot, cursor, *files, scheduler, pool.get());
            }
            if (queue.result) pending = true;
        }
        co_await std::suspend_always{};
    }
    for (const auto& [type, count] : counts) {
        LogPrintMasked(kApplyLogMask, "FilePolicyApplyJob[%s]: %s: %Lu", tag.c_str(), FilePolicyTypeName(type),
                       count);
    }
}
