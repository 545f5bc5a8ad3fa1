/*
 * Spreads the clean-up over a chain of jobs that share one scan context: each run takes candidates
 * from the front of the map, least recently accessed first, and passes the callback on to its
 * successor.
 */
#include "core/files/scan/UnusedFilesCleanupJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"

namespace {

constexpr int32_t kCleanupActivity = 15;

}  // namespace

UnusedFilesCleanupJob::UnusedFilesCleanupJob(SyncFilesController* fc,
                                             std::shared_ptr<UnusedFilesCleanupScanContext> scan, Callback callback)
    : BaseEntryJob(fc), scan_(std::move(scan)), callback_(std::move(callback)) {}

UnusedFilesCleanupJob::~UnusedFilesCleanupJob() = default;

EntryJobState UnusedFilesCleanupJob::GetNextState(SyncFilesController* fc) {
    UnusedFilesCleanupScanContext::Candidates& candidates = scan_->GetCandidates();
    if (candidates.empty()) {
        // Also reached on the first run when the scan selected nothing, so the callback gets its
        // null then too.
        callback_(nullptr);
        return EntryJobState::Skip;
    }
    for (size_t taken = 0; taken < kBatch && !candidates.empty(); ++taken) {
        // Out of the set before the callback runs: the callback may free it.
        const UnusedFilesCleanupScanContext::Candidate candidate = std::move(candidates.begin()->second);
        candidates.erase(candidates.begin());
        if (SyncFileEntry* entry = candidate.Resolve(*fc)) callback_(entry);
    }
    QueueJobParams params;
    params.driveId = -1;
    // Queued even when this batch emptied the map, since only an empty map leads to the null call:
    // 1000 candidates take three jobs, with 999, 1 and 0 entries. The callback is moved away, so
    // nothing here may call it afterwards.
    fc->QueueJob(kCleanupActivity, std::make_unique<UnusedFilesCleanupJob>(fc, scan_, std::move(callback_)), params);
    return EntryJobState::Skip;
}
