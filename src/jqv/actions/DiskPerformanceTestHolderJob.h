#pragma once
// "testDiskPerformance": how fast the agent hashes a folder's files, or, with
// lazy indexing, how fast it lists them. No benchmark of its own: a private
// master transfer job (a fresh random key, reachable by no other agent, not
// among the core's transfers, told to no listener) goes through the folder
// with the ordinary indexing, and this job watches its counters once a
// second and reports the rate until the job has gone through the folder.
//
// Threads: everything here runs on the core thread "mt" with the core lock
// held: the handler, the constructor, the timer step (the core thread's
// timer list), the cancellation and the completion. The job is never queued
// on a pool. The indexing of the test job runs on the disk and worker pools
// and moves the files controller's hashed-bytes counter, an atomic read here
// without a lock.

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/TransferSize.h"
#include "jqv/MCActionsHandler.h"

class CoarseThreadTimer;
class TransferJob;
struct RunContext;

class DiskPerformanceTestHolderJob final : public MCActionsHandler::BaseMCActionJob {
public:
    // More files than this end the test with its summary.
    static constexpr uint32_t kMaxFiles = 1000000;

    // Registers under the token and starts the one-second timer; the test
    // job passes to this job, which destroys it with its folder data.
    DiskPerformanceTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler, std::shared_ptr<RunContext> context,
                                 std::string token, std::unique_ptr<TransferJob> testJob);
    ~DiskPerformanceTestHolderJob() override;

    // Never queued on a pool: a fatal assertion.
    bool Perform() override;
    // Drops the timer, leaves the registry and deletes the job. The closing
    // reply went out before: the summary or the error is the one final
    // reply of the test.
    bool Complete() override;
    // The "Stopped" summary as the final reply, then nothing more; a later
    // timer step finds the job cancelled and ends it silently.
    void Cancel() override;

    // The summary line: "Stopped" or "Complete", the average rate since the
    // start, the totals.
    std::string FormatSummary(bool stopped) const;
    // One step of the timer (public for the timer's callback).
    void OnThreadTimer();

private:
    // The message of a test job that ended in its critical error: the
    // folder's first shown error when it says more than the default.
    std::string CriticalErrorText() const;
    uint32_t FileCount() const;
    uint64_t HashedBytes() const;
    bool LazyIndexing() const;

    std::shared_ptr<RunContext> runContext_;
    std::shared_ptr<CoarseThreadTimer> timer_;
    std::unique_ptr<TransferJob> testJob_;
    int64_t lastReportNs_ = 0;
    int64_t startNs_ = 0;
    TransferSize::SizeAndFiles lastSize_;
    uint64_t lastHashedBytes_ = 0;
};
