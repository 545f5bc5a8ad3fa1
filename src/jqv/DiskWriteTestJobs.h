#pragma once
// The disk work of the disk write speed test: one check job, which creates
// the test folder, checks the test path, decides how much the free space
// allows and whether unbuffered writes can bypass the cache with O_DIRECT,
// and one write job per writer, which writes its files block by block, in
// runs of at most a few milliseconds (a pool round trip per block would
// slow the very writes it measures), and is queued again after every run;
// the stop flags are read before every block. The records through which they
// report: per-job statistics with their typed messages, snapshots, the
// shared test status with its stop flags, the block buffer and the interval
// accumulator that turns write intervals into busy time.
//
// Threads: Perform runs on the action pool's thread; Complete, the first
// PrepareNextFile and everything of the conducting job on the core thread. A
// job is never performed and completed at once: it is queued again only
// from its Complete. DiskWriteTestStatus is shared by both threads: its
// flags, job count and stop time are atomics. A job's statistics are written
// by its Perform (messages, disk totals) before its completion and by its
// Complete on the core thread, and read by the conducting job on the core
// thread after the completion.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/Worker.h"
#include "jqv/DiskWriteTestFiles.h"

class DiskIO;
class TransferSettings;

class DiskWriteTestStatus {
public:
    enum : uint16_t {
        kCancelled = 0x1,
        kMaxBytes = 0x2,
        kMaxTime = 0x4,
        kMaxFiles = 0x8,
        kAllEnded = 0x10,
        // A write job could not open or write a file.
        kFailed = 0x20,
    };
    static constexpr int64_t kUnsetTime = INT64_MIN;

    virtual ~DiskWriteTestStatus() = default;
    void Reset();
    void AddJob() { activeJobs_.fetch_add(1); }
    void JobDone();
    void SetStopFlag(uint16_t flag);
    uint16_t GetFlags() const { return flags_.load(std::memory_order_acquire); }
    int32_t GetActiveJobs() const { return activeJobs_.load(std::memory_order_acquire); }
    int64_t GetStopTime() const { return stopTime_.load(); }

private:
    std::atomic<uint16_t> flags_{0};
    std::atomic<int32_t> activeJobs_{0};
    std::atomic<int64_t> stopTime_{kUnsetTime};
};

class JobWriteStats {
public:
    enum MessageType : int32_t { kError = 1, kInfo = 2, kSpaceLimit = 3 };
    struct Message {
        int32_t type = 0;
        std::string text;
    };
    static constexpr int64_t kUnsetStart = INT64_MAX;
    static constexpr int64_t kUnsetEnd = INT64_MIN;

    explicit JobWriteStats(int32_t index) : index_(index) {}
    virtual ~JobWriteStats() = default;

    void AddWrite(uint64_t bytes, uint64_t writes, int64_t firstStart, int64_t start, int64_t end);
    // One more write interval of the period (a block of a run with several).
    void AddInterval(int64_t start, int64_t end);
    void AddFileStarted(std::shared_ptr<TestFile> file);
    void AddMessage(int32_t type, std::string text) { messages_.push_back({type, std::move(text)}); }
    size_t GetMessageCount() const { return messages_.size(); }
    Message GetMessage(size_t index) const { return index < messages_.size() ? messages_[index] : Message(); }
    // The first error message, or empty.
    std::string GetFirstError() const;
    bool HasIntervalData() const { return periodWriteEnd_ != kUnsetEnd && periodStartBytes_ < bytesWritten_; }
    void ResetInterval();
    void PruneClosedFiles();

    int32_t GetIndex() const { return index_; }
    uint64_t GetBytesWritten() const { return bytesWritten_; }
    uint64_t GetWrites() const { return writes_; }
    uint64_t GetPeriodStartBytes() const { return periodStartBytes_; }
    uint64_t GetPeriodStartWrites() const { return periodStartWrites_; }
    uint64_t GetFilesStarted() const { return filesStarted_; }
    const std::vector<std::pair<int64_t, int64_t>>& GetIntervals() const { return intervals_; }
    void SetDiskTotal(uint64_t bytes) {
        diskTotal_ = bytes;
        hasDiskInfo_ = true;
    }
    void SetDiskAvailable(uint64_t bytes) {
        diskAvailable_ = bytes;
        hasDiskInfo_ = true;
    }
    uint64_t GetDiskTotal() const { return diskTotal_; }
    uint64_t GetDiskAvailable() const { return diskAvailable_; }
    bool HasDiskInfo() const { return hasDiskInfo_; }
    void SetAdjustedMaxBytes(uint64_t bytes) { adjustedMaxBytes_ = bytes; }
    uint64_t GetAdjustedMaxBytes() const { return adjustedMaxBytes_; }
    // The check job made the test folder (it is to be deleted).
    void SetFolderCreated() { folderCreated_ = true; }
    bool IsFolderCreated() const { return folderCreated_; }

private:
    int32_t index_;
    uint64_t bytesWritten_ = 0;
    uint64_t writes_ = 0;
    uint64_t periodStartBytes_ = 0;
    uint64_t periodStartWrites_ = 0;
    std::list<std::shared_ptr<TestFile>> recentFiles_;
    uint64_t filesStarted_ = 0;
    int64_t periodFirstWriteStart_ = kUnsetStart;
    int64_t periodWriteStart_ = kUnsetStart;
    int64_t periodWriteEnd_ = kUnsetEnd;
    std::vector<std::pair<int64_t, int64_t>> intervals_;
    std::vector<Message> messages_;
    uint64_t diskTotal_ = 0;
    uint64_t diskAvailable_ = 0;
    bool hasDiskInfo_ = false;
    uint64_t adjustedMaxBytes_ = 0;
    bool folderCreated_ = false;
};

// One snapshot of a job's statistics over a period of `periodLength` seconds.
class WriteStatsData {
public:
    WriteStatsData() = default;
    WriteStatsData(const JobWriteStats& stats, double periodLength);
    virtual ~WriteStatsData() = default;

    int32_t index = 0;
    uint64_t bytesWritten = 0;
    uint64_t writes = 0;
    double byteRate = 0;
    double writeRate = 0;
    uint64_t filesStarted = 0;
    double periodLength = 0;
    std::string text;
};

// The block buffer: allocated and filled once per write job, rotated per block.
class RandomBuf {
public:
    RandomBuf(uint64_t size, bool aligned, uint64_t alignment);
    virtual ~RandomBuf();
    RandomBuf(const RandomBuf&) = delete;
    RandomBuf& operator=(const RandomBuf&) = delete;

    // MT19937 seeded once from the system's random device: native-order
    // 32-bit words, then the low byte of one output per remaining byte.
    void Fill();
    // Every byte one place towards the start; the last becomes the old
    // first plus 97.
    void Rotate();
    uint8_t* Data() const { return data_; }
    uint64_t Size() const { return data_ != nullptr ? size_ : 0; }

private:
    uint8_t* data_ = nullptr;
    void* raw_ = nullptr;
    uint64_t size_;
    bool aligned_;
    uint64_t alignment_;
};

// The union of write intervals (steady nanoseconds) as busy time in
// microseconds: overlapping writes of several jobs count once.
class TDurations {
public:
    static constexpr int64_t kUnset = INT64_MIN;

    // 1 when the pair is refused (unset or reversed), else 0.
    int AddDuration(int64_t start, int64_t end);
    // 1 when it refused to compute, else 0; clears the points.
    int Compute();
    void AddError(std::string text) { errors_.push_back(std::move(text)); }
    bool HasErrors() const { return !errors_.empty(); }
    double GetBusyTime() const { return busyTime_; }
    double GetSpan() const { return span_; }
    void Clear();

private:
    std::map<int64_t, int32_t> points_;
    std::vector<std::string> errors_;
    int64_t firstStart_ = kUnset;
    int64_t lastSegmentStart_ = kUnset;
    int64_t lastSegmentEnd_ = kUnset;
    double busyTime_ = 0;
    double span_ = 0;
};

// What the free space allows of a test.
struct DiskSpaceLimit {
    enum Kind { kUnlimited, kLowered, kRefused };
    Kind kind = kUnlimited;
    uint64_t reserve = 0;
    uint64_t maxTestBytes = 0;
};
// pctText: "disk_min_free_space" (percent of the total, clamped to 0..100);
// gb: "disk_min_free_space_gb". The test may write what stays above the
// larger of the two reserves.
DiskSpaceLimit ComputeDiskSpaceLimit(uint64_t total, uint64_t available, const std::string& pctText, int32_t gb,
                                     uint64_t maxTestBytes);

// The alignment O_DIRECT needs for the folder's files (statx
// STATX_DIOALIGN, else the device's logical block size); 0 when unknown.
uint64_t DirectIoAlignment(const std::string& folder);

class DiskWriteWorkerJob final : public Worker::Job {
public:
    enum State : int32_t {
        kCheck = 1,
        kNextFile = 2,
        kWrite = 3,
        kClose = 4,
        kStoppedCancelled = 5,
        kFinished = 6,
        kStoppedMaxBytes = 7,
        kStoppedMaxTime = 8,
        kStoppedMaxFiles = 9,
    };

    DiskWriteWorkerJob(int32_t index, int32_t state, std::shared_ptr<RandomBuf> buffer,
                       std::shared_ptr<DiskWriteTestStatus> status, std::shared_ptr<JobWriteStats> stats,
                       std::shared_ptr<TestFileManager> files, std::shared_ptr<DiskIO> diskIo, int64_t driveId,
                       std::shared_ptr<TransferSettings> settings, const DiskWriteTestParams& params,
                       std::string requestedPath);

    const char* GetName() override { return "DiskWriteWorkerJob"; }
    bool Perform() override;
    // Folds the run into the statistics; queues the job again for its next
    // block unless it has ended (false: the job is queued, not deleted).
    bool Complete() override;
    // True when the job holds a file to write.
    bool PrepareNextFile();
    int32_t GetState() const { return state_; }

private:
    void CheckTestFolder();
    void Write();
    // One block; true when it was written and the file has more to write.
    bool WriteBlock();
    void CloseFile();
    // The state of a stop flag; 0 when none is set.
    static int32_t StopState(uint16_t flags);

    int32_t index_;
    int32_t state_;
    std::shared_ptr<RandomBuf> buffer_;
    std::shared_ptr<DiskWriteTestStatus> status_;
    std::shared_ptr<JobWriteStats> stats_;
    std::shared_ptr<TestFileManager> files_;
    std::shared_ptr<TestFolder> folder_;
    std::shared_ptr<TestFile> file_;
    std::shared_ptr<DiskIO> diskIo_;
    int64_t driveId_;
    uint64_t bytesSinceCompletion_ = 0;
    uint64_t writesSinceCompletion_ = 0;
    uint64_t filePosition_ = 0;
    bool fileStarted_ = false;
    bool failed_ = false;
    int64_t firstWriteStart_ = JobWriteStats::kUnsetStart;
    int64_t lastWriteStart_ = JobWriteStats::kUnsetStart;
    int64_t lastWriteEnd_ = JobWriteStats::kUnsetEnd;
    int32_t errorCount_ = 0;
    // The blocks written in the current run, start and end.
    std::vector<std::pair<int64_t, int64_t>> blockIntervals_;
    bool isCheckJob_;
    std::shared_ptr<TransferSettings> settings_;
    DiskWriteTestParams params_;
    std::string requestedPath_;
};
