/*
 * Runs one disk write speed test as a state machine: the constructor checks the request and picks
 * the first step, and each timer tick looks at step_ and moves on once the pool jobs of that step
 * are done. The worker jobs hand their results back through shared objects, namely status_ for the
 * active count and stop flags, and a JobWriteStats for each job. Fail only records an error and
 * sets the finishing step; Finish answers and destroys the object. Once a test folder exists, the
 * paths to the end go through StartDeleteTestFiles first.
 */
#include "jqv/DiskWritePerformanceHolderWorkerJob.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/posix/LocalFS.h"
#include "jqv/PolicyFolders.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/CloudPrefix.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"

namespace {

constexpr uint32_t kHolderLogMask = 2;
// Four ticks of 200 ms make up one reporting period of 800,000,000 ns, so a report can come up to
// about one tick late.
constexpr int64_t kHolderTickMillis = 200;
constexpr int64_t kHolderReportNanos = 800000000;
// The test is stopped when more than 1,048,575 files have been started, that is from the
// 1,048,576th on.
constexpr uint64_t kHolderMaxFilesStarted = 0xFFFFF;
// Old test folders younger than this are taken for this test's own.
constexpr uint64_t kHolderOldFolderSeconds = 6;
// A lower bound only: StartWriteJobs takes the folder's own alignment when that is larger, so 512
// gives 4096 and 8192 stays 8192.
constexpr uint64_t kHolderBufferAlignment = 4096;

// The steady clock never jumps when the system time is set, so differences between two readings
// are true elapsed times. A reading is no date; the times shown to the user come from
// LocalTimeText.
int64_t HolderSteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An integer parameter; any other kind of value reads as 0.
int64_t HolderIntegerParam(const BencodedDict& request, const char* key) {
    // A fileCount sent as text is thus refused as 0, but for blockSize a 0 is valid and means that
    // each file is written as one block.
    const BencEntity* value = request.Get(key);
    if (value == nullptr || (value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT)) return 0;
    return value->GetInt64(0);
}

// Splits at both kinds of slash and looks for a component that is exactly two dots. In "a/../b"
// the second component spans 2 to 4 and matches; "a..b" is one component of four characters and
// does not.
bool HolderHasDotDotComponent(const std::string& path) {
    size_t from = 0;
    while (from <= path.size()) {
        // Without a further separator find_first_of gives npos, which min turns into the path's
        // length; from then becomes length + 1 and ends the loop. The same loop condition keeps
        // from within what compare accepts.
        const size_t end = std::min(path.find_first_of("/\\", from), path.size());
        if (path.compare(from, end - from, "..") == 0 && end - from == 2) return true;
        from = end + 1;
    }
    return false;
}

std::string HolderResolvePath(const std::string& path, std::string& error) {
    return BaseTransfer::ResolveJobPath(path, nullptr, error);
}

// The fallback is a placeholder, not a usable path: the caller must pass the joined result through
// HolderResolvePath again.
std::string HolderDefaultFoldersPath() {
    const std::string storage = GetFoldersStoragePath();
    return storage.empty() ? std::string("%DOWNLOADS%") : storage;
}

}  // namespace

// ---------------------------------------------------------------- core thread: construction

DiskWritePerformanceHolderWorkerJob::DiskWritePerformanceHolderWorkerJob(
    const std::shared_ptr<MCActionsHandler>& handler, std::string token, const BencodedDict& request, Setup setup)
    : BaseMCActionJob(handler, std::move(token)), setup_(std::move(setup)) {
    // A refused request leaves step_ at kFinish, and the job still starts its timer so that the
    // first tick can answer and delete it. Finish cannot be called here, because it deletes the
    // object while it is still being constructed.
    startTime_ = HolderSteadyNow();
    if (Validate(request)) {
        if (setup_.deletion->state.load() == DeleteFilesState::kDeleting) {
            step_ = Step::kWaitDeletion;
        } else {
            // The deletion state is shared with other tests, so it may be reset only when no
            // deletion is running; otherwise the running job would lose its counters and its
            // state.
            setup_.deletion->Reset();
            PrepareTest();
        }
    }
    StartThreadTimer();
}

DiskWritePerformanceHolderWorkerJob::~DiskWritePerformanceHolderWorkerJob() {
    LogPrintMasked(kHolderLogMask, "DISK_WRITE_SPEED: DiskWritePerformanceHolderWorkerJob destructor");
}

// Fills params_ and returns true, or records the first problem through Fail and returns false.
// Nothing is created on disk here, so a refused request has nothing to delete.
bool DiskWritePerformanceHolderWorkerJob::Validate(const BencodedDict& request) {
    // threadCount is not in this list, but leaving it out is refused too: it reads as 0 and fails
    // the range check below.
    for (const char* key : {"path", "fileCount", "fileSize", "buffered", "blockSize"})
        if (request.Get(key) == nullptr) {
            Fail(StrFormat("'%S' key is missing.", key));
            return false;
        }
    requestedPath_ = request.GetStringCopy("path");
    if (TrimWhitespace(requestedPath_).empty()) {
        Fail("Test path is empty");
        return false;
    }
    const int64_t fileCount = HolderIntegerParam(request, "fileCount");
    const int64_t fileSize = HolderIntegerParam(request, "fileSize");
    const int64_t blockSize = HolderIntegerParam(request, "blockSize");
    const int64_t threadCount = HolderIntegerParam(request, "threadCount");
    // Only positive counts and sizes bound a test; a negative one would set
    // no limit at all.
    if (fileCount <= 0 || fileCount > INT32_MAX) {
        Fail(StrFormat("Test fileCount parameter is %Ld. Parameter is invalid.", fileCount));
        return false;
    }
    if (fileSize <= 0) {
        Fail(StrFormat("Test fileSize parameter is %Ld. Parameter is invalid.", fileSize));
        return false;
    }
    // The limit applies to the block that will really be written. With blockSize 0 that is the
    // whole file, so a file of 2147483648 bytes is refused, while the same file with a blockSize
    // of 1048576 passes.
    if (blockSize < 0 || static_cast<uint64_t>(blockSize != 0 ? blockSize : fileSize) > kDiskWriteMaxBlockSize) {
        Fail(StrFormat("Test blockSize parameter is %Ld. Parameter is invalid.", blockSize));
        return false;
    }
    if (threadCount <= 0) {
        Fail(StrFormat("Test threadCount parameter is %Ld. Parameter is invalid.", threadCount));
        return false;
    }
    params_.fileCount = static_cast<int32_t>(fileCount);
    params_.fileSize = static_cast<uint64_t>(fileSize);
    params_.blockSize = static_cast<uint64_t>(blockSize);
    // blockSize keeps the requested value for the report, 0 included; writeBlockSize is the size
    // used for the buffers and is never 0.
    params_.writeBlockSize = blockSize != 0 ? params_.blockSize : params_.fileSize;
    params_.noCache = !request.GetBool("buffered", false);
    // Too many threads are not an error: a request for 200 runs with 64. The comparison is made in
    // 64 bits, before the value is narrowed.
    params_.threadCount = static_cast<int32_t>(std::min<int64_t>(threadCount, kDiskWriteMaxThreads));

    // Tested on the text as requested, before it is resolved or joined, so that a relative path
    // cannot climb out of the folders path it is put under.
    if (HolderHasDotDotComponent(requestedPath_)) {
        Fail(StrFormat("Test path must not contain '..': '%s'", requestedPath_.c_str()));
        return false;
    }
    std::string error;
    std::string resolved = HolderResolvePath(requestedPath_, error);
    if (!error.empty()) {
        Fail(StrFormat("Failed to resolve path '%s' : %s", requestedPath_.c_str(), error.c_str()));
        return false;
    }
    if (HasCloudPathPrefix(resolved.c_str(), resolved.size())) {
        Fail(StrFormat("Cloud path not supported: '%s'", resolved.c_str()));
        return false;
    }
    // A relative path is placed under the default folders path and resolved once more. The cloud
    // test is repeated afterwards, because the joined path may lead somewhere the first test did
    // not see.
    if (!IsAbsolutePath(resolved.c_str())) {
        const std::string joined = JoinTestPath(HolderDefaultFoldersPath(), requestedPath_);
        resolved = HolderResolvePath(joined, error);
        if (!error.empty()) {
            Fail(StrFormat("Failed to resolve path '%s' : %s", joined.c_str(), error.c_str()));
            return false;
        }
    }
    if (HasCloudPathPrefix(resolved.c_str(), resolved.size())) {
        Fail(StrFormat("Cloud path not supported: '%s'", resolved.c_str()));
        return false;
    }
    // What the path leads to, links resolved, must lie inside the storage.
    if (setup_.restricted && !IsInsideFoldersStorage(LocalFS::NormalizePath(resolved))) {
        Fail(kLocationNotAllowedText);
        return false;
    }
    params_.path = resolved;
    return true;
}

void DiskWritePerformanceHolderWorkerJob::StartThreadTimer() {
    // The callback holds a bare pointer to this job, so the timer must not outlive it; Finish and
    // Complete drop it first.
    timer_ = SyncMessageThread::Get().AddFineTimer(
        std::make_shared<FineThreadTimer>([this] { OnThreadTimer(); }, kHolderTickMillis, kHolderTickMillis));
}

// Sets up the folder object and queues the check job. Callers need not look at the result: on
// failure Fail has set kFinish, and the next tick ends the test and puts the write-test flag back
// to idle.
bool DiskWritePerformanceHolderWorkerJob::PrepareTest() {
    setup_.writeTestFlag->store(kTesting);
    startTime_ = HolderSteadyNow();
    try {
        auto folders = std::make_shared<TestFolders>();
        folder_ = std::make_shared<TestFolder>(1, params_);
        // Kept apart from params_.path, which is the place the user named; this is the folder the
        // deletion job will remove.
        testFolderPath_ = folder_->GetPath();
        folders->Add(folder_);
        files_->SetFolders(std::move(folders));
    } catch (const std::exception& e) {
        LogPrintMasked(kHolderLogMask,
                       "DISK_WRITE_SPEED: Exception thrown while accessing test folder '%s'. Check file or folder "
                       "permissions, exception='%S'",
                       params_.path.c_str(), e.what());
        Fail(StrFormat("Exception thrown while accessing test folder '%s'. Check file or folder permissions, "
                       "exception='%S'",
                       params_.path.c_str(), e.what()));
        return false;
    }
    if (!setup_.diskIo) {
        Fail("Can't acquire thread pool for disk write test.");
        return false;
    }
    // Number 0 is the check job's; the write jobs count from 1. Its stats also tell
    // StartDeleteTestFiles whether a folder was made on disk.
    checkStats_ = std::make_shared<JobWriteStats>(0);
    auto job = std::make_unique<DiskWriteWorkerJob>(0, DiskWriteWorkerJob::kCheck, nullptr, status_, checkStats_, files_,
                                                    setup_.diskIo, setup_.driveId, setup_.settings, params_,
                                                    requestedPath_);
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    startTime_ = HolderSteadyNow();
    // Counted before it is queued: a tick takes an active count of 0 as the end of the step, and a
    // pool thread may finish the job at once.
    status_->AddJob();
    setup_.diskIo->QueueJob(std::move(job), setup_.driveId, true);
    // With no writers started and the final report marked as done, SendReport does nothing during
    // the check, and Cancel sends a single line instead of a summary.
    writersStarted_ = false;
    finalReportDone_ = true;
    step_ = Step::kChecking;
    return true;
}

// Prepares the write jobs first and queues them only when each has its buffer and its first file
// name. A failure at the third job therefore finds no writer running, and the prepared ones are
// simply dropped.
void DiskWritePerformanceHolderWorkerJob::StartWriteJobs() {
    setup_.writeTestFlag->store(kTesting);
    const uint64_t alignment = std::max(kHolderBufferAlignment, folder_ ? folder_->GetDirectIoAlignment() : 0);
    std::vector<std::unique_ptr<DiskWriteWorkerJob>> jobs;
    // No more jobs than files, since each needs a first file of its own: 3 files with 8 threads
    // give 3 jobs.
    const int32_t count = std::min(params_.fileCount, params_.threadCount);
    LogPrintMasked(kHolderLogMask, "DISK_WRITE_SPEED: starting %d write jobs", static_cast<int>(count));
    for (int32_t i = 1; i <= count; ++i) {
        auto stats = std::make_shared<JobWriteStats>(i);
        auto buffer = std::make_shared<RandomBuf>(params_.writeBlockSize, params_.noCache, alignment);
        buffer->Fill();
        auto job = std::make_unique<DiskWriteWorkerJob>(i, DiskWriteWorkerJob::kNextFile, buffer, status_, stats,
                                                        files_, setup_.diskIo, setup_.driveId, setup_.settings,
                                                        params_, requestedPath_);
        job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
        if (buffer->Data() == nullptr || !job->PrepareNextFile()) {
            // Without stats the deletion counts 0 started files. Fail has to come before
            // StartDeleteTestFiles, because it sets kFinish, which a started deletion then
            // replaces with kDeleting.
            writeStats_.clear();
            Fail("Could not create next filename for disk write test. Check file or folder permissions");
            StartDeleteTestFiles();
            return;
        }
        writeStats_.push_back(std::move(stats));
        jobs.push_back(std::move(job));
    }
    for (std::unique_ptr<DiskWriteWorkerJob>& job : jobs) {
        status_->AddJob();
        setup_.diskIo->QueueJob(std::move(job), setup_.driveId, true);
    }
    // Restarted here so that the time limit covers only the writing, not the check or the filling
    // of the buffers.
    startTime_ = HolderSteadyNow();
    writersStarted_ = true;
    finalReportDone_ = false;
    step_ = Step::kWriting;
}

// ---------------------------------------------------------------- core thread: the tick

void DiskWritePerformanceHolderWorkerJob::OnThreadTimer() {
    const int64_t now = HolderSteadyNow();
    if (step_ == Step::kFinish) {
        Finish();
        return;
    }
    // The first tick starts the reporting period, so a wait for a deletion is first reported about
    // 0.8 s later, or sooner if the deletion ends.
    if (lastReportTime_ == INT64_MIN) lastReportTime_ = now;
    switch (step_) {
        case Step::kWaitDeletion: {
            if (IsCancelled()) {
                Finish();
                return;
            }
            const int32_t state = setup_.deletion->state.load();
            if (state == DeleteFilesState::kDeleting && now - lastReportTime_ < kHolderReportNanos) return;
            if (!deletingNoticeSent_) {
                deletingNoticeSent_ = true;
                SendReply("Deleting temp files from previous test.");
            }
            ReportDeleteProgress();
            // The state is read again because the deletion may have ended since the top of this
            // case. Only then is it reset and the new test prepared; otherwise the next period is
            // awaited.
            if (setup_.deletion->state.load() == DeleteFilesState::kDeleting) return;
            setup_.deletion->Reset();
            PrepareTest();
            return;
        }
        case Step::kChecking:
            if (status_->GetActiveJobs() != 0) return;
            // The writers use the same status object, so flags left from the check must go, or
            // they would stop the writers at once. This drops a cancel flag too, which is why
            // ApplyCheckResults asks IsCancelled instead.
            status_->Reset();
            ApplyCheckResults();
            return;
        case Step::kWriting:
            if (status_->GetActiveJobs() != 0) {
                // The job cannot end while writers are active, so a cancelled test only makes sure
                // a stop flag is set and waits for the count to reach 0.
                if (IsCancelled()) {
                    if (status_->GetFlags() == 0) status_->SetStopFlag(DiskWriteTestStatus::kCancelled);
                    return;
                }
                if (now - lastReportTime_ >= kHolderReportNanos) SendReport(false);
                // Nanoseconds become whole microseconds and then seconds: 1,500,000,999 gives
                // 1,500,000 and then 1.5.
                const double elapsed = static_cast<double>((now - startTime_) / 1000) / 1000000.0;
                // The report just sent may have set a flag for the byte or file limit; that reason
                // is kept and not joined by the time limit.
                if (elapsed < static_cast<double>(params_.maxTestTime) || status_->GetFlags() != 0) return;
                status_->SetStopFlag(DiskWriteTestStatus::kMaxTime);
                return;
            }
            // The error is recorded before the summary, which then reads "Test Failed". The first
            // job in order that has an error supplies the text.
            for (const std::shared_ptr<JobWriteStats>& stats : writeStats_) {
                const std::string error = stats->GetFirstError();
                if (!error.empty()) {
                    Fail(error);
                    break;
                }
            }
            // Already done when Cancel sent the summary while the writers were still running.
            if (!finalReportDone_) SendReport(true);
            if (!StartDeleteTestFiles()) Finish();
            return;
        case Step::kDeletePending:
            // Even a cancelled test waits here: its files must not stay behind.
            if (!StartDeleteTestFiles()) Finish();
            return;
        case Step::kDeleting:
            // A cancelled test leaves its deletion to run by itself.
            if (IsCancelled()) {
                // The shared deletion state still says kDeleting, so the next test that shares it
                // waits in kWaitDeletion.
                Finish();
                return;
            }
            ReportDeleteProgress();
            if (setup_.deletion->state.load() != DeleteFilesState::kDeleting) Finish();
            return;
        case Step::kFinish:
            return;
    }
}

// Passes on the check job's messages in their order, so notes that precede an error still reach
// the console. An error or a cancel ends the test, by way of the deletion if a folder was made.
void DiskWritePerformanceHolderWorkerJob::ApplyCheckResults() {
    for (size_t i = 0; i < checkStats_->GetMessageCount(); ++i) {
        const JobWriteStats::Message message = checkStats_->GetMessage(i);
        if (message.type == JobWriteStats::kInfo) {
            SendReply(message.text);
        } else if (message.type == JobWriteStats::kSpaceLimit) {
            // The check may replace the byte limit. Its text is held back and becomes the stop
            // line only if that limit is what ends the test.
            params_.maxTestBytes = checkStats_->GetAdjustedMaxBytes();
            stopMessage_ = message.text;
        } else if (message.type == JobWriteStats::kError) {
            Fail(message.text);
            if (!StartDeleteTestFiles()) Finish();
            return;
        }
    }
    if (IsCancelled()) {
        if (!StartDeleteTestFiles()) Finish();
        return;
    }
    if (params_.path != requestedPath_) SendReply(StrFormat("Full test path: '%s'", params_.path.c_str()));
    StartWriteJobs();
}

// ---------------------------------------------------------------- core thread: reports

void DiskWritePerformanceHolderWorkerJob::SendReport(bool final) {
    if (finalReportDone_) return;
    // The heading goes out with the first report, not at the start; a test shorter than one period
    // gets it together with its summary.
    if (!headerSent_) {
        headerSent_ = true;
        SendReply("Starting Disk Write Performance Test");
        SendReply(StrFormat("Start Time: %s", LocalTimeText().c_str()));
        SendReply(StrFormat("Test Parameters: Thread Count: %d; Write Block Size: %Z; File Size: %Z; File Count: %d; "
                            "Buffered: %S",
                            params_.threadCount, params_.blockSize, params_.fileSize, params_.fileCount,
                            params_.noCache ? "false" : "true"));
        if (params_.noCache && folder_ && !folder_->UsesDirectIo())
            SendReply("Unbuffered writes without O_DIRECT on this file system: each file is written with its pages "
                      "dropped from the cache and flushed with fdatasync.");
        std::set<std::string> old;
        if (const std::shared_ptr<TestFolders> folders = files_->GetFolders()) folders->FindOldTestFolders(old);
        for (const std::string& path : old)
            if (static_cast<uint64_t>(TestFolderAge(path)) >= kHolderOldFolderSeconds) {
                SendReply("Warning: Found possible old dirs from previous tests, you may want to delete these dirs.");
                break;
            }
    }
    if (final)
        ReportFinalResults();
    else
        ReportProgress();
}

// Works in two passes: the first gathers the write intervals of the jobs into one busy time, the
// second computes each job's rates over that same length. Only with a common length can the rates
// be added up.
void DiskWritePerformanceHolderWorkerJob::ReportProgress() {
    if (finalReportDone_ || writeStats_.empty()) return;
    int32_t jobsWithData = 0;
    for (const std::shared_ptr<JobWriteStats>& stats : writeStats_) {
        if (!stats->HasIntervalData()) continue;
        for (const auto& [start, end] : stats->GetIntervals()) durations_.AddDuration(start, end);
        stats->PruneClosedFiles();
        ++jobsWithData;
    }
    durations_.Compute();
    if (durations_.HasErrors()) LogPrintMasked(kHolderLogMask, "DISK_WRITE_SPEED: Error with Durations class");
    const double busy = durations_.GetBusyTime();
    durations_.Clear();
    // A period in which nothing measurable was written has rates of 0.
    const double length = jobsWithData != 0 ? busy / 1000000.0 : 1.0;
    WriteStatsData total;
    for (const std::shared_ptr<JobWriteStats>& stats : writeStats_) {
        const WriteStatsData snapshot(*stats, length);
        total.bytesWritten += snapshot.bytesWritten;
        total.writes += snapshot.writes;
        total.filesStarted += snapshot.filesStarted;
        total.periodLength = length;
        if (stats->HasIntervalData()) {
            total.byteRate += snapshot.byteRate;
            total.writeRate += snapshot.writeRate;
            // Reset only after the snapshot was taken, so that the next period starts from nothing
            // while the totals go on.
            stats->ResetInterval();
        }
    }
    SendProgressLine(total);
    history_.push_back(total);
    // The limits are compared with the totals since the start, once per report, and a flag is set
    // only if there is none yet, so the first reason found is the one reported.
    if (total.bytesWritten >= params_.maxTestBytes && status_->GetFlags() == 0)
        status_->SetStopFlag(DiskWriteTestStatus::kMaxBytes);
    if (total.filesStarted > kHolderMaxFilesStarted && status_->GetFlags() == 0)
        status_->SetStopFlag(DiskWriteTestStatus::kMaxFiles);
    lastReportTime_ = HolderSteadyNow();
}

void DiskWritePerformanceHolderWorkerJob::SendProgressLine(const WriteStatsData& total) {
    SendReply(StrFormat("Total Written: %Z, Total IOs: %s, Write Speed: %Zps, IO Speed: %s IOPS", total.bytesWritten,
                        GroupThousands(std::to_string(total.writes)).c_str(), static_cast<uint64_t>(total.byteRate),
                        FormatFixedGrouped(total.writeRate, 1).c_str()));
}

void DiskWritePerformanceHolderWorkerJob::ReportFinalResults() {
    if (finalReportDone_) return;
    // The last period must be added while finalReportDone_ is still false, since ReportProgress
    // does nothing once it is set.
    ReportProgress();
    finalReportDone_ = true;
    if (history_.empty()) return;
    uint64_t written = 0;
    uint64_t ios = 0;
    double byteRateSum = 0;
    double writeRateSum = 0;
    double maxByteRate = -1.0;
    double maxWriteRate = -1.0;
    // The starting values lie outside any real rate, so the first entry replaces them; the history
    // is known to hold at least one here.
    double minByteRate = 9e20;
    double minWriteRate = 9e20;
    for (const WriteStatsData& entry : history_) {
        // The totals in the history are running ones, so the largest is the final one; adding them
        // up would count the same bytes again.
        written = std::max(written, entry.bytesWritten);
        ios = std::max(ios, entry.writes);
        byteRateSum += entry.byteRate;
        writeRateSum += entry.writeRate;
        maxByteRate = std::max(maxByteRate, entry.byteRate);
        maxWriteRate = std::max(maxWriteRate, entry.writeRate);
        minByteRate = std::min(minByteRate, entry.byteRate);
        minWriteRate = std::min(minWriteRate, entry.writeRate);
    }
    const double entries = static_cast<double>(history_.size());
    const uint16_t flags = status_->GetFlags();
    std::string stopLine = "Test Complete";
    // The order sets the priority when several reasons apply: an error hides a cancel, and a
    // cancel hides the limits.
    if (!finalError_.empty())
        stopLine = "Test Failed";
    else if ((flags & DiskWriteTestStatus::kCancelled) != 0)
        stopLine = "Test Canceled";
    else if ((flags & DiskWriteTestStatus::kMaxBytes) != 0)
        stopLine = !stopMessage_.empty() ? stopMessage_ : "Max test bytes reached. Test stopped.";
    else if ((flags & DiskWriteTestStatus::kMaxTime) != 0)
        stopLine = "Max test time reached. Test stopped.";
    else if ((flags & DiskWriteTestStatus::kMaxFiles) != 0)
        stopLine = "Max file count reached. Test stopped.";
    SendReply(stopLine);
    SendReply(StrFormat("Stop Time: %s", LocalTimeText().c_str()));
    // The average gives each period the same weight, whatever its length: rates of 100 and 50 give
    // 75 even if the second period was much shorter.
    SendReply(StrFormat("Total Written: %Z, Total IOs: %s, Avg Write Speed: %Zps, Avg IO Speed: %s IOPS", written,
                        GroupThousands(std::to_string(ios)).c_str(), static_cast<uint64_t>(byteRateSum / entries),
                        FormatFixedGrouped(writeRateSum / entries, 1).c_str()));
    SendReply(StrFormat("Max Test Bytes: %Z", params_.maxTestBytes));
    SendReply(StrFormat("Max Test Time: %Ld seconds", static_cast<int64_t>(params_.maxTestTime)));
    SendReply(StrFormat("Max Write Speed: %Zps, Min Write Speed: %Zps", static_cast<uint64_t>(maxByteRate),
                        static_cast<uint64_t>(minByteRate)));
    SendReply(StrFormat("Max IO Speed: %s IOPS, Min IO Speed: %s IOPS", FormatFixedGrouped(maxWriteRate, 1).c_str(),
                        FormatFixedGrouped(minWriteRate, 1).c_str()));
}

void DiskWritePerformanceHolderWorkerJob::ReportDeleteProgress() {
    const DeleteFilesState& state = *setup_.deletion;
    // The counters are read one after another while the deletion job may be changing them, so the
    // numbers in one line can be from slightly different moments.
    const std::string deleted = GroupThousands(std::to_string(state.deleted.load()));
    const std::string total = GroupThousands(std::to_string(state.total.load()));
    const uint64_t errors = state.errors.load();
    if (errors == 0)
        SendReply(StrFormat("Deleted %s of %s temp files.", deleted.c_str(), total.c_str()));
    else
        SendReply(StrFormat("Deleted %s of %s temp files. Errors: %s, msg: %s, returned: %s, state: %d.",
                            deleted.c_str(), total.c_str(), GroupThousands(std::to_string(errors)).c_str(),
                            state.GetMessage().c_str(), state.returned.load() ? "true" : "false",
                            static_cast<int>(state.state.load())));
    lastReportTime_ = HolderSteadyNow();
}

// ---------------------------------------------------------------- core thread: deletion and end

bool DiskWritePerformanceHolderWorkerJob::StartDeleteTestFiles() {
    // Nothing was made on disk: nothing to delete.
    if (!checkStats_ || !checkStats_->IsFolderCreated()) return false;
    // Another test's deletion still runs: this one starts after it, at a
    // later tick, so that neither is lost.
    if (setup_.deletion->state.load() == DeleteFilesState::kDeleting) {
        step_ = Step::kDeletePending;
        return true;
    }
    uint64_t total = 0;
    for (const std::shared_ptr<JobWriteStats>& stats : writeStats_) total += stats->GetFilesStarted();
    if (!setup_.diskIo) {
        // Both the state and the flag record the failure; Finish leaves this flag value in place
        // instead of setting it to idle.
        setup_.deletion->state = DeleteFilesState::kFailed;
        setup_.writeTestFlag->store(kDeletionFailed);
        Fail("Can't acquire thread pool for delete files job.");
        return false;
    }
    setup_.writeTestFlag->store(kDeletingFiles);
    // Reset comes first because it would wipe the values set below, and the folder and total must
    // be in place before the job is queued, as a pool thread may read them at once.
    setup_.deletion->Reset();
    setup_.deletion->folder = testFolderPath_;
    setup_.deletion->total = total;
    setup_.deletion->state = DeleteFilesState::kDeleting;
    auto job = std::make_unique<DeleteFilesWorkerJob>(setup_.deletion, setup_.diskIo, setup_.driveId);
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    setup_.diskIo->QueueJob(std::move(job), setup_.driveId, true);
    lastReportTime_ = HolderSteadyNow();
    step_ = Step::kDeleting;
    return true;
}

void DiskWritePerformanceHolderWorkerJob::Fail(const std::string& text) {
    // Only the first error is kept, so a later failure, such as one in the deletion, does not hide
    // what really ended the test.
    if (finalError_.empty()) finalError_ = text;
    step_ = Step::kFinish;
}

void DiskWritePerformanceHolderWorkerJob::Cancel() {
    // The flag is set before the summary, which picks its stop line from the flags. The base class
    // is told last, since a cancelled test sends nothing more and the closing lines must be out by
    // then.
    status_->SetStopFlag(DiskWriteTestStatus::kCancelled);
    if (writersStarted_)
        SendReport(true);
    else if (step_ != Step::kFinish)
        SendReply("Test Canceled");
    BaseMCActionJob::Cancel();
}

// Ends the job for good: drops the timer, frees the write-test flag, sends the final reply, leaves
// the handler and deletes the object. Callers must return right after it.
void DiskWritePerformanceHolderWorkerJob::Finish() {
    timer_.reset();
    if (setup_.writeTestFlag->load() != kDeletionFailed) setup_.writeTestFlag->store(kIdle);
    // One final reply: the error that ended the test, else an empty closing one.
    if (!finalSent_) {
        finalSent_ = true;
        if (!finalError_.empty())
            SendReply(finalError_, SE_UNKNOWN_ERROR, true);
        else
            SendReply(std::string(), 0, true);
    }
    Unregister();
    delete this;
}

bool DiskWritePerformanceHolderWorkerJob::Perform() {
    // The job lives on its timer; a pool never runs it.
    AssertFailed(QS_ASSERT_SOURCE("jqv/DiskWritePerformanceHolderWorkerJob"), __LINE__, kAssertCode);
}

bool DiskWritePerformanceHolderWorkerJob::Complete() {
    // Dropped before the base class completes the job, so that no further tick reaches it.
    timer_.reset();
    return BaseMCActionJob::Complete();
}
