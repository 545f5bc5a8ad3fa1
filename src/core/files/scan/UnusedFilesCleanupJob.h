#pragma once
// Hands the local copies that a periodic scan of an on-demand volume found
// unused to the volume's clean-up callback, at most kBatch per run; the rest
// goes to a new job, and a last job calls the callback with null. Entries
// removed or changed since the scan are skipped.
//
// Threads: core thread only. GetNextState does all the work and always
// answers Skip; the scan context is no longer written by the scan by then.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/files/folder/BaseEntryJob.h"

class UnusedFilesCleanupScanContext;

class UnusedFilesCleanupJob final : public BaseEntryJob {
public:
    using Callback = std::function<void(SyncFileEntry*)>;
    static constexpr size_t kBatch = 999;

    UnusedFilesCleanupJob(SyncFilesController* fc, std::shared_ptr<UnusedFilesCleanupScanContext> scan,
                          Callback callback);
    ~UnusedFilesCleanupJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "UnusedFilesCleanupJob"; }
    FCPriority GetPriority() const override { return FCPriority::Background; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* /*fc*/) override { return true; }
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

private:
    std::shared_ptr<UnusedFilesCleanupScanContext> scan_;
    Callback callback_;
};
