/*
 * Prepares the disk write test and runs its writers. A check job creates the folder, compares the
 * free space with the reserve and decides on direct I/O; it has to finish before the write jobs
 * open files. A write job then alternates between Perform, which writes blocks on a pool thread,
 * and Complete, which moves the job's tallies into JobWriteStats and queues the same job again or
 * ends it. The jobs share a DiskWriteTestStatus, whose flags stop them and whose counter tells
 * when the last one is done. TDurations merges overlapping intervals into busy time, and
 * WriteStatsData turns counters and a period's length into rates.
 */
#include "jqv/DiskWriteTestJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>

#include "core/agent/FileSync.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/DiskInfo.h"
#include "util/codec/TextCodecs.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint64_t kWriteJobGiB = 1073741824ull;
// How long one run of a write job may go on writing blocks.
constexpr int64_t kWriteSliceNanos = 2000000;
constexpr char kWriteJobDirectProbeName[] = ".orvanti-direct-io-probe";

// Monotonic time, so a change of the system clock cannot bend an interval; only differences
// between values mean anything.
int64_t WriteJobSteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t WriteJobReadSysNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t value = 0;
    // A missing or unreadable file gives 0, which DirectIoAlignment takes as a sign to try the
    // next place.
    return (in >> value) ? value : 0;
}

// Whether the file system takes an O_DIRECT write of one aligned block.
bool WriteJobAcceptsDirectIo(const std::string& folder, uint64_t alignment) {
    const std::string probe = JoinTestPath(folder, kWriteJobDirectProbeName);
    // A file system without direct I/O may refuse already at this open. One that accepts the flag
    // can still refuse the write, hence the trial block below.
    const int fd = ::open(probe.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = false;
    void* block = nullptr;
    // The address is aligned to at least 4096 while the length is a single alignment unit: for
    // 512, a block of 512 bytes at a 4096 boundary.
    if (::posix_memalign(&block, static_cast<size_t>(std::max<uint64_t>(alignment, 4096)),
                         static_cast<size_t>(alignment)) == 0) {
        std::memset(block, 0, static_cast<size_t>(alignment));
        // Only a complete write counts as acceptance. The probe file is removed on either outcome.
        ok = ::pwrite(fd, block, static_cast<size_t>(alignment), 0) == static_cast<ssize_t>(alignment);
        std::free(block);
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- status

void DiskWriteTestStatus::Reset() {
    flags_ = 0;
    activeJobs_ = 0;
    stopTime_ = kUnsetTime;
}

void DiskWriteTestStatus::JobDone() {
    // fetch_sub returns the value before the subtraction, so exactly one call sees the count reach
    // 0. Every job must call this once when it ends for good: a missing call would keep the test
    // open, an extra one would end it early. A reason that is already set is kept.
    if (activeJobs_.fetch_sub(1) - 1 == 0 && flags_.load() == 0) SetStopFlag(kAllEnded);
}

void DiskWriteTestStatus::SetStopFlag(uint16_t flag) {
    // Only a flag raised while none is set stamps the time. The stamp precedes the flag, so a
    // thread that sees the flag finds a stop time.
    if (flags_.load() == 0) stopTime_ = WriteJobSteadyNanos();
    flags_.fetch_or(flag);
}

// ---------------------------------------------------------------- statistics

void JobWriteStats::AddWrite(uint64_t bytes, uint64_t writes, int64_t firstStart, int64_t start, int64_t end) {
    bytesWritten_ += bytes;
    writes_ += writes;
    // The minimum and maximum need no special first case, provided the unset start lies above and
    // the unset end below any real time.
    periodFirstWriteStart_ = std::min(periodFirstWriteStart_, firstStart);
    periodWriteStart_ = std::min(periodWriteStart_, start);
    periodWriteEnd_ = std::max(periodWriteEnd_, end);
    // The interval is recorded here as well, so a caller must not pass the same block to
    // AddInterval too.
    intervals_.emplace_back(start, end);
}

void JobWriteStats::AddInterval(int64_t start, int64_t end) {
    periodWriteStart_ = std::min(periodWriteStart_, start);
    periodWriteEnd_ = std::max(periodWriteEnd_, end);
    intervals_.emplace_back(start, end);
}

void JobWriteStats::AddFileStarted(std::shared_ptr<TestFile> file) {
    ++filesStarted_;
    recentFiles_.push_back(std::move(file));
}

std::string JobWriteStats::GetFirstError() const {
    for (const Message& message : messages_)
        if (message.type == kError) return message.text;
    return std::string();
}

void JobWriteStats::ResetInterval() {
    // The totals run on through the whole test. Only these baselines move, and WriteStatsData
    // subtracts them to get the period's share.
    periodStartBytes_ = bytesWritten_;
    periodStartWrites_ = writes_;
    periodFirstWriteStart_ = kUnsetStart;
    periodWriteStart_ = kUnsetStart;
    periodWriteEnd_ = kUnsetEnd;
    intervals_.clear();
}

// Stops at the first file still open, so closed files behind it stay listed until it is closed as
// well.
void JobWriteStats::PruneClosedFiles() {
    while (!recentFiles_.empty() && !recentFiles_.front()->IsOpen()) recentFiles_.pop_front();
}

WriteStatsData::WriteStatsData(const JobWriteStats& stats, double length)
    : index(stats.GetIndex()),
      bytesWritten(stats.GetBytesWritten()),
      writes(stats.GetWrites()),
      filesStarted(stats.GetFilesStarted()),
      periodLength(length) {
    // A period without busy time has no rate (never a division by zero).
    if (length > 0) {
        // With 100 MB written at the period's start, 160 MB now and a length of 2 seconds, the
        // rate is 30 MB per second.
        byteRate = static_cast<double>(bytesWritten - stats.GetPeriodStartBytes()) / length;
        writeRate = static_cast<double>(writes - stats.GetPeriodStartWrites()) / length;
    }
}

// ---------------------------------------------------------------- buffer

RandomBuf::RandomBuf(uint64_t size, bool aligned, uint64_t alignment)
    : size_(size), aligned_(aligned && alignment != 0), alignment_(alignment) {
    // A size of 0 or a failed allocation leaves data_ null; Fill and Rotate then do nothing, and
    // WriteBlock ends its job.
    if (size_ == 0) return;
    // The extra alignment_ bytes leave room to move the start up, by alignment_ - 1 at most, with
    // size_ bytes still behind it.
    raw_ = std::malloc(static_cast<size_t>(aligned_ ? size_ + alignment_ : size_));
    if (raw_ == nullptr) return;
    uintptr_t at = reinterpret_cast<uintptr_t>(raw_);
    // Rounds up to the next multiple: address 1000 with alignment 512 becomes 1511 / 512 * 512 =
    // 1024.
    if (aligned_) at = (at + alignment_ - 1) / alignment_ * alignment_;
    data_ = reinterpret_cast<uint8_t*>(at);
}

// Frees the pointer malloc returned; data_ may point further into the block and must not be freed.
RandomBuf::~RandomBuf() { std::free(raw_); }

void RandomBuf::Fill() {
    if (data_ == nullptr || size_ == 0) return;
    std::random_device device("/dev/urandom");
    // The system's random source supplies just the seed, and the generator makes the rest, which
    // avoids a device read for every word.
    std::mt19937 generator(device());
    const uint64_t words = size_ / 4;
    for (uint64_t i = 0; i < words; ++i) {
        const uint32_t word = static_cast<uint32_t>(generator());
        std::memcpy(data_ + i * 4, &word, 4);
    }
    // The bytes that fill no whole word: a size of 10 takes two words and then bytes 8 and 9.
    for (uint64_t i = words * 4; i < size_; ++i) data_[i] = static_cast<uint8_t>(generator());
}

void RandomBuf::Rotate() {
    if (data_ == nullptr || size_ == 0) return;
    const uint8_t first = data_[0];
    // Shifts in place, so a pointer taken from Data() before the call stays valid. There is no
    // lock, so a buffer being rotated must not be in use by another job.
    std::memmove(data_, data_ + 1, static_cast<size_t>(size_ - 1));
    // The byte that wraps around is changed as well, modulo 256: 1, 2, 3 becomes 2, 3, 98. Without
    // this the block would repeat after size_ rotations.
    data_[size_ - 1] = static_cast<uint8_t>(first + 97);
}

// ---------------------------------------------------------------- durations

int TDurations::AddDuration(int64_t start, int64_t end) {
    // A rejected interval is remembered as an error, and Compute then refuses to work until Clear
    // is called.
    if (start == kUnset) {
        AddError("TDurations::AddDuration() startTime == 0");
        return 1;
    }
    if (end == kUnset) {
        AddError("TDurations::AddDuration() endTime == 0");
        return 1;
    }
    if (end < start) {
        AddError("TDurations::AddDuration() startTime > endTime");
        return 1;
    }
    // Each interval becomes two steps, one up at its start and one down at its end. Steps at the
    // same time add up, so 10 to 20 and 20 to 30 cancel at 20 and merge into one segment.
    points_[start] += 1;
    points_[end] -= 1;
    return 0;
}

int TDurations::Compute() {
    if (!errors_.empty()) return 1;
    firstStart_ = lastSegmentStart_ = lastSegmentEnd_ = kUnset;
    busyTime_ = span_ = 0;
    int64_t running = 0;
    // Relies on the points coming in ascending time. running is the number of intervals open:
    // leaving 0 starts a busy segment, returning to 0 ends it. In nanoseconds, 1000 to 5000, 3000
    // to 8000 and 10000 to 12000 give segments of 7 and 2 microseconds, so the busy time is 9 and
    // the span 11.
    for (const auto& [time, delta] : points_) {
        if (delta == 0) continue;
        if (running == 0) {
            lastSegmentStart_ = time;
            if (firstStart_ == kUnset) firstStart_ = time;
        } else if (running + delta == 0) {
            lastSegmentEnd_ = time;
            if (lastSegmentStart_ == kUnset) {
                AddError("_startTime == zeroTime");
                firstStart_ = lastSegmentEnd_ = kUnset;
                busyTime_ = span_ = 0;
                return 1;
            }
            if (lastSegmentEnd_ < lastSegmentStart_) {
                AddError("_startTime > _endTime");
                firstStart_ = lastSegmentStart_ = lastSegmentEnd_ = kUnset;
                busyTime_ = span_ = 0;
                return 1;
            }
            // Nanoseconds are cut to whole microseconds per segment, before the sum.
            busyTime_ += static_cast<double>((lastSegmentEnd_ - lastSegmentStart_) / 1000);
        }
        running += delta;
    }
    if (firstStart_ != kUnset && lastSegmentEnd_ != kUnset)
        span_ = static_cast<double>((lastSegmentEnd_ - firstStart_) / 1000);
    // The points are used up, while the results stay readable until the next Compute or Clear.
    points_.clear();
    return 0;
}

void TDurations::Clear() {
    points_.clear();
    errors_.clear();
    firstStart_ = lastSegmentStart_ = lastSegmentEnd_ = kUnset;
    busyTime_ = span_ = 0;
}

// ---------------------------------------------------------------- space and alignment

DiskSpaceLimit ComputeDiskSpaceLimit(uint64_t total, uint64_t available, const std::string& pctText, int32_t gb,
                                     uint64_t maxTestBytes) {
    bool parsed = false;
    double pct = ParseDouble(pctText, &parsed);
    // NaN has to be caught before the clamp, which would let it through into the conversion to an
    // integer below.
    if (!parsed || std::isnan(pct)) pct = 0;
    pct = std::clamp(pct, 0.0, 100.0);
    DiskSpaceLimit limit;
    const uint64_t byGb = static_cast<uint64_t>(static_cast<int64_t>(gb)) * kWriteJobGiB;
    const uint64_t byPct = static_cast<uint64_t>(static_cast<double>(total) * (pct / 100.0));
    // The stricter of the two settings applies; they are not added together.
    limit.reserve = std::max(byGb, byPct);
    limit.maxTestBytes = maxTestBytes;
    const uint64_t need = limit.reserve + maxTestBytes;
    if (need <= available) return limit;
    const uint64_t shortfall = need - available;
    // With a reserve of 5 GB, a test of 10 GB and 12 GB available, the shortfall is 3 and the test
    // is lowered to 7. With 5 GB available the shortfall equals the whole test, so nothing is left
    // to write and it is refused.
    if (shortfall < maxTestBytes) {
        limit.kind = DiskSpaceLimit::kLowered;
        limit.maxTestBytes = maxTestBytes - shortfall;
        return limit;
    }
    limit.kind = DiskSpaceLimit::kRefused;
    limit.maxTestBytes = 0;
    return limit;
}

uint64_t DirectIoAlignment(const std::string& folder) {
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS | STATX_DIOALIGN, &sx) == 0 &&
        (sx.stx_mask & STATX_DIOALIGN) != 0) {
        // 0 there: the file system has no direct I/O for the file.
        if (sx.stx_dio_offset_align == 0) return 0;
        // One value serves for both the buffer's address and the file offsets, so the stricter
        // requirement is returned.
        return std::max(sx.stx_dio_mem_align, sx.stx_dio_offset_align);
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return 0;
    // When statx reports no alignment, the logical block size of the device behind the folder
    // stands in for it.
    const std::string device =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // A partition answers through its disk.
    uint64_t size = WriteJobReadSysNumber(device + "/queue/logical_block_size");
    if (size == 0) size = WriteJobReadSysNumber(device + "/../queue/logical_block_size");
    // Still 0 when neither place answers, which the check job treats as no direct I/O.
    return size;
}

// ---------------------------------------------------------------- job

DiskWriteWorkerJob::DiskWriteWorkerJob(int32_t index, int32_t state, std::shared_ptr<RandomBuf> buffer,
                                       std::shared_ptr<DiskWriteTestStatus> status,
                                       std::shared_ptr<JobWriteStats> stats, std::shared_ptr<TestFileManager> files,
                                       std::shared_ptr<DiskIO> diskIo, int64_t driveId,
                                       std::shared_ptr<TransferSettings> settings, const DiskWriteTestParams& params,
                                       std::string requestedPath)
    : index_(index),
      state_(state),
      buffer_(std::move(buffer)),
      status_(std::move(status)),
      stats_(std::move(stats)),
      files_(std::move(files)),
      diskIo_(std::move(diskIo)),
      driveId_(driveId),
      isCheckJob_(state == kCheck),
      settings_(std::move(settings)),
      params_(params),
      requestedPath_(std::move(requestedPath)) {}

int32_t DiskWriteWorkerJob::StopState(uint16_t flags) {
    // The order decides when several flags are set: a test that is cancelled and also out of time
    // reports cancellation.
    if ((flags & DiskWriteTestStatus::kCancelled) != 0) return kStoppedCancelled;
    if ((flags & DiskWriteTestStatus::kMaxBytes) != 0) return kStoppedMaxBytes;
    if ((flags & DiskWriteTestStatus::kMaxTime) != 0) return kStoppedMaxTime;
    if ((flags & DiskWriteTestStatus::kMaxFiles) != 0) return kStoppedMaxFiles;
    // Another job failed: this one stops as on cancellation.
    if ((flags & DiskWriteTestStatus::kFailed) != 0) return kStoppedCancelled;
    return 0;
}

// ---- Core thread (and the conducting job for the first file)

bool DiskWriteWorkerJob::PrepareNextFile() {
    if (const int32_t stopped = StopState(status_->GetFlags())) {
        state_ = stopped;
        return false;
    }
    if (state_ != kNextFile) return false;
    file_.reset();
    // Position 0 is what makes WriteBlock open the new file.
    filePosition_ = 0;
    const std::shared_ptr<TestFolders> folders = files_ ? files_->GetFolders() : nullptr;
    // The job stays with its folder until that folder has no more files, and only then asks for
    // another.
    if (!folder_ && folders) folder_ = folders->PickFolder();
    while (folder_) {
        file_ = folder_->NextFile();
        if (file_) break;
        // The failed NextFile has marked the folder as exhausted, so PickFolder passes over it and
        // the loop comes to an end.
        folder_ = folders ? folders->PickFolder() : nullptr;
    }
    if (!file_) {
        state_ = kFinished;
        return false;
    }
    state_ = kWrite;
    return true;
}

bool DiskWriteWorkerJob::Complete() {
    if (isCheckJob_) {
        // The check job has no write tallies to hand over and runs just once.
        status_->JobDone();
        return true;
    }
    // Each block's own interval: what lies between blocks is not write time.
    if (!blockIntervals_.empty() && blockIntervals_.back() == std::make_pair(lastWriteStart_, lastWriteEnd_))
        blockIntervals_.pop_back();
    // A successful last block was taken off the list above because AddWrite records its interval
    // itself. Three good blocks thus give two calls here and one there.
    for (const auto& [start, end] : blockIntervals_) stats_->AddInterval(start, end);
    blockIntervals_.clear();
    stats_->AddWrite(bytesSinceCompletion_, writesSinceCompletion_, firstWriteStart_, lastWriteStart_, lastWriteEnd_);
    bytesSinceCompletion_ = 0;
    writesSinceCompletion_ = 0;
    // Has to come before PrepareNextFile, which lets go of file_. The flag is cleared so that a
    // file written over many runs is counted once.
    if (fileStarted_) {
        fileStarted_ = false;
        if (file_) stats_->AddFileStarted(file_);
    }
    // One writer's failure ends the whole test: the others stop at their next block.
    if (failed_) status_->SetStopFlag(DiskWriteTestStatus::kFailed);
    // Includes the flag this job may have raised just above, so a failed writer ends here too. The
    // file is closed before the job is counted as done.
    if (state_ == kFinished || status_->GetFlags() != 0) {
        CloseFile();
        status_->JobDone();
        return true;
    }
    // A file finished in the last run is replaced here, between two runs, when no pool thread is
    // using the job.
    if (!diskIo_ || (state_ == kNextFile && !PrepareNextFile())) {
        status_->JobDone();
        return true;
    }
    // The same job goes back to the pool for its next block.
    std::shared_ptr<DiskIO> diskIo = diskIo_;
    // The queue may run and destroy the job before this call returns. The local pointer keeps the
    // DiskIO alive, and no member may be touched afterwards. The false below says that the job is
    // not finished and has a new owner.
    diskIo->QueueJob(std::unique_ptr<Worker::Job>(this), driveId_, true);
    return false;
}

// ---- Action pool thread

bool DiskWriteWorkerJob::Perform() {
    if (state_ == kCheck) {
        // An exception from the file system code becomes a test error here instead of leaving
        // through the pool's thread.
        try {
            CheckTestFolder();
        } catch (const std::exception& e) {
            const std::string folder = folder_ ? folder_->GetPath() : params_.path;
            stats_->AddMessage(JobWriteStats::kError,
                               StrFormat("Exception thrown while accessing test folder '%s'. Check folder "
                                         "permissions, exception='%S'",
                                         folder.c_str(), e.what()));
        }
        state_ = kFinished;
        return true;
    }
    Write();
    return true;
}

void DiskWriteWorkerJob::CloseFile() {
    if (file_) file_->Close();
}

// Returns true only while the same file has more to write. On false, state_ tells Complete what
// follows: kWrite after a file's last block, kNextFile once that file is closed, kFinished when
// the job is over.
bool DiskWriteWorkerJob::WriteBlock() {
    const uint8_t* data = buffer_ ? buffer_->Data() : nullptr;
    const uint64_t blockSize = buffer_ ? buffer_->Size() : 0;
    if (const int32_t stopped = StopState(status_->GetFlags())) state_ = stopped;
    // An empty or missing buffer ends the job as well, since a block of 0 bytes would never
    // advance the position.
    if (state_ != kWrite || blockSize == 0 || data == nullptr) {
        CloseFile();
        state_ = kFinished;
        return false;
    }
    if (filePosition_ == 0) {
        if (!file_) {
            ++errorCount_;
            state_ = kFinished;
            return false;
        }
        if (!file_->IsOpen()) {
            std::shared_ptr<SyncHandle> opened;
            try {
                opened = file_->Open();
            } catch (const std::exception& e) {
                ++errorCount_;
                failed_ = true;
                stats_->AddMessage(JobWriteStats::kError,
                                   StrFormat("Exception thrown while openning file '%s'. Check file or folder "
                                             "permissions, exception='%S'",
                                             file_->GetPath().c_str(), e.what()));
                state_ = kFinished;
                return false;
            }
            if (!opened) {
                ++errorCount_;
                failed_ = true;
                stats_->AddMessage(JobWriteStats::kError,
                                   StrFormat("Error openning file '%s'. Check file or folder permissions",
                                             file_->GetPath().c_str()));
                state_ = kFinished;
                return false;
            }
            // Only noted here; Complete passes the file on to the statistics.
            fileStarted_ = true;
        }
    }
    // Reached in the run after the last block, which left state_ at kWrite. A file of size 0 comes
    // here straight after being opened, without any write.
    if (file_->GetSize() <= filePosition_) {
        file_->Close();
        state_ = kNextFile;
        return false;
    }
    // Changed before the clock is read, so the cost of moving the block is not counted as write
    // time.
    if (params_.varyBuffer) buffer_->Rotate();
    // The last block is cut to what remains: a file of 10000 bytes with blocks of 4096 takes 4096,
    // 4096 and 1808.
    const uint64_t n = std::min(file_->GetSize() - filePosition_, blockSize);
    const int64_t start = WriteJobSteadyNanos();
    if (firstWriteStart_ == JobWriteStats::kUnsetStart) firstWriteStart_ = start;
    lastWriteStart_ = start;
    const uint32_t written = file_->Write(data, static_cast<uint32_t>(n));
    // The flush of an unbuffered file without O_DIRECT belongs to its last block.
    const bool synced = written != n || filePosition_ + n < file_->GetSize() || file_->Sync();
    // Read after the flush, so the time a file's data needs to reach the device counts towards its
    // last block.
    lastWriteEnd_ = WriteJobSteadyNanos();
    // Bytes of a short write are counted too, although it does not count as a completed write.
    bytesSinceCompletion_ += written;
    if (written == n && synced) {
        filePosition_ += n;
        writesSinceCompletion_ += 1;
        blockIntervals_.emplace_back(start, lastWriteEnd_);
        return filePosition_ < file_->GetSize();
    }
    ++errorCount_;
    failed_ = true;
    const IOResult& io = file_->GetIOResult();
    // A short write may carry no error code; the message then gives the byte counts instead.
    const std::string reason = io.HasError() ? io.GetText()
                                             : StrFormat("%u of %u bytes written", static_cast<unsigned>(written),
                                                         static_cast<unsigned>(n));
    stats_->AddMessage(JobWriteStats::kError,
                       StrFormat("Error writing file '%s'. Check file or folder permissions or free space, "
                                 "error='%s'",
                                 file_->GetPath().c_str(), reason.c_str()));
    file_->Close();
    state_ = kFinished;
    return false;
}

void DiskWriteWorkerJob::Write() {
    // Blocks follow each other within one run for up to a slice of time, so
    // that a pool round trip per block does not slow the disk it measures;
    // the stop flags are read before every block.
    const int64_t runStart = WriteJobSteadyNanos();
    // The time is tested after a block, so each run attempts at least one, and a slow block may
    // overrun the slice. Blocks of 0.1 ms make about 20 to a run.
    while (WriteBlock() && WriteJobSteadyNanos() - runStart < kWriteSliceNanos) {
    }
}


void DiskWriteWorkerJob::CheckTestFolder() {
    const std::shared_ptr<TestFolders> folders = files_ ? files_->GetFolders() : nullptr;
    if (!folder_ && folders) folder_ = folders->PickFolder();
    if (!folder_) return;
    const std::string folderPath = LocalFS::NormalizePath(folder_->GetPath());
    const std::string testPath = LocalFS::NormalizePath(params_.path);
    SyncManager* core = SyncManager::syncManager;
    const int32_t bridgeId = core != nullptr ? GetFSBridgeId(core->GetCoreSettings()) : 0;
    const StorageType type = GetFSBridgeType(bridgeId, testPath);
    const FSBridge bridge = CreateFSBridgeForType(type);
    if (!bridge) {
        stats_->AddMessage(JobWriteStats::kError,
                           StrFormat("Cannot access test folder '%s'. Check folder permissions.", folderPath.c_str()));
        return;
    }
    // Asked before anything is created, as creating the dated folder may bring the base folder
    // into being. The error texts and the closing note depend on the earlier answer.
    const bool existed = bridge->IsDirectory(testPath);
    ErrorInfo error;
    const bool created = bridge->CreateFolder(folderPath, &error);
    // Success needs both the return value and a clean error object.
    if (!created || error.code != 0 || error.system_error != 0) {
        const std::string text = error.GetText();
        std::string message;
        if (existed)
            message = text.empty() ? StrFormat("Could not create path '%s'. Check folder permissions.",
                                               folderPath.c_str())
                                   : StrFormat("Could not create path '%s'. Check folder permissions. '%s'",
                                               folderPath.c_str(), text.c_str());
        else
            message = text.empty()
                          ? StrFormat("Could not find path '%s'. Could not create path. Check folder permissions.",
                                      params_.path.c_str())
                          : StrFormat("Could not find path '%s'. Could not create path. Check folder permissions. '%s'",
                                      params_.path.c_str(), text.c_str());
        stats_->AddMessage(JobWriteStats::kError, message);
        return;
    }
    // Noted ahead of the checks below, so that a later refusal still leaves it on record that the
    // folder was created.
    stats_->SetFolderCreated();
    if (!bridge->IsDirectory(testPath)) {
        stats_->AddMessage(JobWriteStats::kError,
                           StrFormat("Could not find path '%s'. Could not create path. Check folder permissions.",
                                     params_.path.c_str()));
        return;
    }
    if (!bridge->IsDirectory(folderPath)) {
        stats_->AddMessage(JobWriteStats::kError,
                           StrFormat("Could not create path '%s'. Check folder permissions.", folderPath.c_str()));
        return;
    }
    const DiskInfo disk = DiskInfo::Get(type, testPath, true);
    // Without disk information both figures are 0. A test that wants to write anything is then
    // refused below, and the total of 0 selects the message about access instead of the one about
    // space.
    const uint64_t total = disk.GetImpl() != nullptr ? disk->capacity : 0;
    const uint64_t available = disk.GetImpl() != nullptr ? disk->freeSpace : 0;
    stats_->SetDiskTotal(total);
    stats_->SetDiskAvailable(available);
    // Settings that are absent reserve nothing: "0" percent here and 0 GB below.
    const std::string pct =
        settings_ && settings_->GetEffective(tsid::disk_min_free_space) != nullptr
            ? settings_->Get<std::string>(tsid::disk_min_free_space)
            : std::string("0");
    const int32_t gb = settings_ && settings_->GetEffective(tsid::disk_min_free_space_gb) != nullptr
                           ? settings_->Get<int>(tsid::disk_min_free_space_gb)
                           : 0;
    const DiskSpaceLimit limit = ComputeDiskSpaceLimit(total, available, pct, gb, params_.maxTestBytes);
    if (limit.kind == DiskSpaceLimit::kLowered) {
        // A lowered limit lets the test go ahead with fewer bytes, whereas the refusal below ends
        // the check.
        stats_->SetAdjustedMaxBytes(limit.maxTestBytes);
        stats_->AddMessage(JobWriteStats::kSpaceLimit,
                           StrFormat("Stopped disk write test since storage ran out of space, total: %Z, "
                                     "available: %Z",
                                     total, available));
    } else if (limit.kind == DiskSpaceLimit::kRefused) {
        stats_->SetAdjustedMaxBytes(0);
        stats_->AddMessage(
            JobWriteStats::kError,
            total != 0 ? StrFormat("Cannot start disk write test since storage ran out of space, total: %Z, "
                                   "available: %Z",
                                   total, available)
                       : StrFormat("Cannot access test folder '%s'. Check folder permissions.", folderPath.c_str()));
        return;
    }
    if (params_.noCache) {
        // O_DIRECT only where every write can be aligned and the file system takes it.
        const uint64_t alignment = DirectIoAlignment(folderPath);
        // The file size matters because the last block is the remainder: with an alignment of
        // 4096, 2097152 bytes fit, while 10000 would end in an unaligned 1808. The trial write
        // runs only when the sizes fit. Where direct I/O is ruled out, TestFile::Sync keeps the
        // cache out instead.
        const bool direct = alignment != 0 && params_.writeBlockSize % alignment == 0 &&
                            params_.fileSize % alignment == 0 && WriteJobAcceptsDirectIo(folderPath, alignment);
        folder_->SetDirectIo(direct, alignment);
    }
    if (!existed)
        stats_->AddMessage(JobWriteStats::kInfo,
                           StrFormat("Path '%s' does not exist. Created '%s' to perform the test.",
                                     requestedPath_.c_str(), params_.path.c_str()));
}
