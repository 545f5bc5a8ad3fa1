#pragma once
// Applies a folder's file policy to every entry: walks the tree on the core
// thread, hands batches of paths to the worker pool for the pattern matching,
// and applies the results entry by entry back on the core thread, yielding
// so that the core thread stays responsive. A newer job cancels it.
//
// Threads: constructed, run (CoComplete) and destroyed on the core thread;
// the cancelled flag is written and read there only. A batch is written by
// one worker while its future is outstanding and read by the core thread
// only after the future is ready. Entries and the tree are never touched by
// workers; items keep their entry weakly and it is revalidated before use,
// and the walk keeps no pointer into the tree across a yield.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/policy/FilePolicy.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"

class FilePolicyCacheController;
class SyncFilesController;
class WorkerPool;

class FilePolicyApplyJob : public BaseEntryCoJob {
public:
    // Entries per batch; one batch per worker thread in flight.
    static constexpr size_t kBatchCapacity = 8191;
    // Post-download jobs waiting above which releasing pins holds back.
    static constexpr size_t kPostDownloadQueueLimit = 10000;

    struct ApplyItem {
        FileEntryWeakPtr entry;
        // Folder-relative, with the folder's delimiter.
        std::string path;
        bool hydrateCandidate = false;
        FilePolicyType type = FPT_INVALID;
    };

    struct ApplyQueueContext {
        std::vector<ApplyItem> items;
        std::optional<std::future<void>> result;

        // Fills the batch from the walk and sends it to a worker.
        CoTask::EagerTask ProcessEntries(std::shared_ptr<const FilePolicyCacheController> snapshot,
                                         EntryTreeCursor& cursor, SyncFilesController& files,
                                         CoUtil::Scheduler& scheduler, WorkerPool* pool);
        // The finished batch's outcome; a batch the pool dropped counts as empty.
        void Collect();
    };

    FilePolicyApplyJob(SyncFilesController* files, FilePolicyCacheController* controller);
    ~FilePolicyApplyJob() override;

    const char* GetName() override { return "FilePolicyApplyJob"; }
    FCPriority GetPriority() const override { return FCPriority::Normal; }
    using BaseEntryCoJob::Cancel;
    void Cancel() { cancelled_ = true; }
    bool IsCancelled() const { return cancelled_; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* files, CoUtil::Scheduler& scheduler) override;

private:
    std::vector<ApplyQueueContext> queues_;
    FilePolicyCacheController* controller_;
    bool cancelled_ = false;
};
