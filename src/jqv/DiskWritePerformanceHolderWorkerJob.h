#pragma once
// The disk write speed test ("testDiskWritePerformance"): the job that
// conducts one test. It checks the request, waits for a deletion left by the
// previous test, queues the check job, starts the write jobs, reports the
// progress about every 0.8 s and the summary, has the test folder deleted and
// reports the deletion. It is never queued itself: a 200 ms fine timer of the
// core message thread drives it, and it deletes itself when it finishes.
//
// Every console line goes out as a non-final "info" reply; the test ends with
// exactly one final reply: the error that ended it (a refused request, a
// failed check, a write that failed), or an empty closing one. A cancelled
// test sends nothing after its "Test Canceled".
//
// Threads: the constructor, every tick, Cancel and the jobs' completions run
// on the core thread under the core lock, so the job's own fields need no
// lock. The write-test flag and the deletion state are shared with the
// action handler and the deletion job: atomics (the message behind its
// mutex).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jqv/DiskWriteTestDeletion.h"
#include "jqv/DiskWriteTestFiles.h"
#include "jqv/DiskWriteTestJobs.h"
#include "jqv/MCActionsHandler.h"

class FineThreadTimer;
class TransferSettings;

// Bounds of a request that a test can run at all.
inline constexpr int32_t kDiskWriteMaxThreads = 64;
inline constexpr uint64_t kDiskWriteMaxBlockSize = 1073741824ull;

class DiskWritePerformanceHolderWorkerJob final : public MCActionsHandler::BaseMCActionJob {
public:
    // The write-test flag's values.
    enum Phase : int32_t { kIdle = 0, kTesting = 1, kDeletingFiles = 2, kDeletionFailed = 3 };

    struct Setup {
        int64_t driveId = 0;
        std::shared_ptr<DiskIO> diskIo;
        std::shared_ptr<TransferSettings> settings;
        std::shared_ptr<std::atomic<int32_t>> writeTestFlag;
        std::shared_ptr<DeleteFilesState> deletion;
        // "mc_restricted_access": the test path must lie inside the folders storage.
        bool restricted = false;
    };

    // Owns itself from here on; a refused request is answered and the job
    // finishes at its first tick.
    DiskWritePerformanceHolderWorkerJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                                        const BencodedDict& request, Setup setup);
    ~DiskWritePerformanceHolderWorkerJob() override;

    bool Perform() override;
    bool Complete() override;
    void Cancel() override;

    // The tick; public for the timer.
    void OnThreadTimer();

private:
    enum class Step { kWaitDeletion, kChecking, kWriting, kDeletePending, kDeleting, kFinish };

    bool Validate(const BencodedDict& request);
    void StartThreadTimer();
    bool PrepareTest();
    void StartWriteJobs();
    void SendReport(bool final);
    void ReportProgress();
    void SendProgressLine(const WriteStatsData& total);
    void ReportFinalResults();
    void ReportDeleteProgress();
    // Deletes the test folder when it was made; false when nothing runs.
    bool StartDeleteTestFiles();
    void ApplyCheckResults();
    // The error that ends the test, sent as the final reply when it finishes.
    void Fail(const std::string& text);
    void Finish();

    std::shared_ptr<TestFileManager> files_ = std::make_shared<TestFileManager>();
    std::shared_ptr<TestFolder> folder_;
    std::vector<std::shared_ptr<JobWriteStats>> writeStats_;
    std::shared_ptr<DiskWriteTestStatus> status_ = std::make_shared<DiskWriteTestStatus>();
    std::shared_ptr<FineThreadTimer> timer_;
    Setup setup_;
    int64_t startTime_ = 0;
    int64_t lastReportTime_ = INT64_MIN;
    std::vector<WriteStatsData> history_;
    bool deletingNoticeSent_ = false;
    bool headerSent_ = false;
    bool finalReportDone_ = true;
    DiskWriteTestParams params_;
    std::string stopMessage_;
    TDurations durations_;
    std::string testFolderPath_;
    std::string requestedPath_;
    bool writersStarted_ = false;
    std::shared_ptr<JobWriteStats> checkStats_;
    Step step_ = Step::kFinish;
    std::string finalError_;
    bool finalSent_ = false;
};
