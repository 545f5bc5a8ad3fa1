/*
 * Moves one file through a read-then-hash pipeline. A single scheduling chain reserves a buffer
 * slot, obtains a disk quota (asynchronous handles only) and memory, and queues a read; a good
 * read passes its buffer to a hash job, which returns it and may wake a parked chain. Each step in
 * flight holds one count in `pending_`, and the step that drops it to zero runs OnComplete. A
 * failure is recorded in `status_`, which ends the chain while queued jobs run out. A pause also
 * ends the chain, but outstanding reads are still hashed, so Resume leaves no gap.
 */
#include "fs/FullFileIndexer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kIndexerSource = QS_ASSERT_SOURCE("fs/SyncTorrentCreator");
constexpr int kIndexerNoPoolLine = 597;
constexpr int kIndexerDrainedEarlyLine = 886;
constexpr int kIndexerResumeLine = 1042;

constexpr int32_t kHashingActivity = 6;
constexpr int32_t kReadFromDiskActivity = 7;
constexpr int32_t kReadJobWeight = 4;
constexpr int32_t kHashJobWeight = 2;

constexpr uint64_t kIndexerIOAlignment = 4096;
// Buffers one indexer has out beyond one per hashing worker. Reading further
// ahead only lets the buffers go cold in the processor's caches before they
// are hashed, which costs more than the hashing.
constexpr int32_t kReadAheadBeyondWorkers = 2;
// The system error an oplock break is reported with.
constexpr int32_t kOplockBrokenError = 803;
constexpr uint64_t kSpeedMinFileSize = 100 * 1048576;
constexpr uint32_t kSpeedMinDurationMs = 1001;

// 5000 gives 9095 / 4096 = 2 blocks, so 8192; 4096 stays 4096 and 0 stays 0.
uint64_t RoundUpToIO(uint64_t size) { return (size + kIndexerIOAlignment - 1) / kIndexerIOAlignment * kIndexerIOAlignment; }

// The value wraps after about 49 days. Unsigned subtraction of two readings is still right across
// one wrap: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms.
uint32_t MonotonicMillis32() { return static_cast<uint32_t>(GetMonotonicMillis()); }

}  // namespace

// ---- Status ----

FullFileIndexer::Status::Status(int32_t code, ErrorInfo fileError, ErrorInfo oplockError)
    : code_(code), fileError_(std::move(fileError)), oplockError_(std::move(oplockError)) {
    ok_ = IsSuccess();
}

// kPaused is 1, so a paused status counts as ok. Reads that end after a pause are therefore still
// hashed, and code that must tell a pause from success has to compare the code itself.
bool FullFileIndexer::Status::IsSuccess() const {
    return code_ >= 0 && !fileError_.HasError() && !oplockError_.HasError();
}

const char* FullFileIndexer::Status::CodeText(int32_t code) {
    switch (code) {
        case kSuccess: return "success";
        case kPaused: return "indexing paused";
        case kFailure: return "failure";
        case kCancelled: return "indexing cancelled";
        case kOplockBroken: return "oplock broken";
        case kOpenFailed: return "failed to open file for indexing";
        case kReadFailed: return "failed to read file";
        case kSizeChanged: return "file size changed during indexing";
        case kHashFailed: return "failed to hash file piece";
        case kFinalizeFailed: return "failed to finalize file hash and metadata";
        default: return "";
    }
}

std::string FullFileIndexer::Status::ToString() const {
    if (ok_) return CodeText(code_);
    // The file error prints in decimal, the oplock error in hex: a broken oplock shows code
    // 0x80000002 and oplock 0x323, which is 803.
    return StrFormat("error: 0x%X (file: %u, oplock: 0x%X): %s", static_cast<uint32_t>(code_),
                     static_cast<uint32_t>(fileError_.system_error), static_cast<uint32_t>(oplockError_.system_error),
                     CodeText(code_));
}

// ---- Jobs ----

// One read of the file into a buffer. Once its read is done the job hands
// itself to OnReadDone, which deletes it; a job deleted before that (a pool
// that refused or dropped it) ends the run through OnReadDropped.
class FullFileIndexer::ReadDataJob : public Worker::Job {
public:
    ReadDataJob(FullFileIndexer* indexer, int64_t quotaDrive, std::shared_ptr<DiskBuffer> buffer, uint64_t offset,
                uint64_t length)
        : indexer_(indexer), quotaDrive_(quotaDrive), buffer_(std::move(buffer)), offset_(offset), length_(length) {}
    ~ReadDataJob() override {
        if (!handedOn_) indexer_->OnReadDropped(*this);
    }

    bool Perform() override {
        const bool async = indexer_->async_;
        std::shared_ptr<SyncHandle> handle = indexer_->GetHandle();
        if (!handle) {
            // Closed by an oplock break: nothing is issued, so nothing ends it.
            result_.system_error = EBADF;
            if (async) SetDone(true);
        } else {
            handle->ReadAt(buffer_->GetData(), static_cast<uint32_t>(length_), offset_, &result_);
        }
        if (async) {
            // An asynchronous request that already ended has its result in;
            // one still running is judged when it is done.
            if (!IsDone() || !result_.HasError()) {
                // The job already carries one pending operation, given back in OnReadDone, so the
                // chain that goes on from here needs its own. An asynchronous read starts its
                // successor while it is still running; a synchronous one leaves that to
                // OnReadDone.
                indexer_->pending_.fetch_add(1, std::memory_order_acq_rel);
                indexer_->ScheduleNextRead();
            }
            return true;
        }
        return FinishPerform();
    }
    // The order matters. The quota goes back first and is marked as gone, so that it cannot be
    // released twice. `handedOn_` must be set before OnReadDone, which deletes this job: otherwise
    // the destructor would report it as dropped and give back its pending operation a second time.
    // No member may be touched after that call.
    bool FinishPerform() override {
        indexer_->ReleaseQuota(quotaDrive_);
        quotaDrive_ = -1;
        EndActivity();
        handedOn_ = true;
        indexer_->OnReadDone(this);
        return false;
    }
    bool Complete() override { return true; }
    int32_t GetIOWeight() const override { return kReadJobWeight; }
    bool IsRepeatable() const override { return indexer_->async_; }
    std::string GetActivityInfo() const override {
        return JobActivityMonitor::FormatWithOffset(indexer_->path_.c_str(), static_cast<int64_t>(offset_));
    }

    int64_t quotaDrive() const { return quotaDrive_; }
    const std::shared_ptr<DiskBuffer>& buffer() const { return buffer_; }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    const IOResult& result() const { return result_; }

private:
    // A plain pointer is enough: the pending operation this job carries holds back the completion
    // callback until the job is gone.
    FullFileIndexer* indexer_;
    int64_t quotaDrive_;
    std::shared_ptr<DiskBuffer> buffer_;
    uint64_t offset_;
    uint64_t length_;
    // Lives in the job because an asynchronous read may fill it after Perform has returned.
    IOResult result_;
    bool handedOn_ = false;
};

// Hashes one filled buffer into the creator; deleted unrun (a stopping pool)
// it ends the run through OnHashDropped.
class FullFileIndexer::HashDataJob : public Worker::Job {
public:
    HashDataJob(FullFileIndexer* indexer, std::shared_ptr<DiskBuffer> buffer, uint64_t offset)
        : offset_(offset), indexer_(indexer), buffer_(std::move(buffer)) {}
    ~HashDataJob() override {
        // A buffer still held means that Perform never ran, since Perform moves it out.
        if (buffer_) indexer_->OnHashDropped(*this);
    }

    bool Perform() override {
        indexer_->creator_->HashBuffer(*buffer_, offset_, &hashed_);
        {
            // Returning the buffer before the bookkeeping below lets a parked chain go on at once,
            // on this worker thread. The job's own pending operation is still held, so the run
            // cannot complete inside that call.
            const std::shared_ptr<DiskBuffer> buffer = std::move(buffer_);
            indexer_->ReturnBuffer(buffer.get());
        }
        EndActivity();
        indexer_->OnHashDone(this);
        return false;
    }
    bool Complete() override { return true; }
    int32_t GetIOWeight() const override { return kHashJobWeight; }
    std::string GetActivityInfo() const override {
        return JobActivityMonitor::FormatWithOffset(indexer_->path_.c_str(), static_cast<int64_t>(offset_));
    }

    uint64_t hashed() const { return hashed_; }
    const std::shared_ptr<DiskBuffer>& buffer() const { return buffer_; }

private:
    uint64_t offset_;
    uint64_t hashed_ = 0;
    FullFileIndexer* indexer_;
    std::shared_ptr<DiskBuffer> buffer_;
};

// The scheduling chain's pending operation while it waits for a disk quota
// or a buffer. A waiter that is dropped unserved (a pool shutting down) ends
// the run here instead of leaving it pending for ever.
class FullFileIndexer::PendingGrant {
public:
    // counted: a buffer of the read-ahead is counted for the request.
    PendingGrant(FullFileIndexer* indexer, int64_t quotaDrive, bool counted)
        : indexer_(indexer), quotaDrive_(quotaDrive), counted_(counted) {}
    // Take empties `indexer_`, so after a served grant this does nothing. The callbacks share the
    // grant, and it ends the run only when the last copy of an unserved callback is destroyed.
    ~PendingGrant() {
        if (indexer_ == nullptr) return;
        indexer_->ReleaseQuota(quotaDrive_);
        indexer_->SetStatus(Status(Status::kReadFailed, ErrorInfo(ECANCELED), ErrorInfo()));
        if (counted_) indexer_->ReturnBuffer(nullptr);
        indexer_->GiveBack();
    }
    PendingGrant(const PendingGrant&) = delete;
    PendingGrant& operator=(const PendingGrant&) = delete;
    // The indexer, once: the grant arrived and the chain goes on.
    FullFileIndexer* Take() { return std::exchange(indexer_, nullptr); }

private:
    FullFileIndexer* indexer_;
    int64_t quotaDrive_;
    bool counted_;
};

// ---- FullFileIndexer ----

FullFileIndexer::FullFileIndexer() = default;

FullFileIndexer::~FullFileIndexer() {
    // A paused run has already called its completion but kept the file open and its references
    // held. Runs that ended otherwise were cleaned up before their callback.
    if (status_.GetCode() == Status::kPaused) Finish();
}

template <class... Args>
void FullFileIndexer::Log(bool masked, const char* suffix, Args... args) const {
    // Masked lines are mostly off: no format is built for them then.
    if (masked && !IsLogMaskEnabled(LOG_FILES)) return;
    // The prefix consumes the log name, this pointer and the path; the specifiers in the suffix
    // must match the remaining arguments in order and type.
    const std::string format = std::string("FC[%R] FullFileIndexer[%p, \"%s\"]: ") + suffix;
    if (masked)
        LogPrintMasked(LOG_FILES, format.c_str(), &logName_, this, path_.c_str(), args...);
    else
        LogPrint(LOG_FILES, format.c_str(), &logName_, this, path_.c_str(), args...);
}

uint64_t FullFileIndexer::GetReadBufferSize(const TransferSettings& settings) {
    const int32_t configured = settings.Get<int>(tsid::fs_indexing_read_buffer_size);
    // A zero or negative setting counts as 0, which leaves the size to the largest piece.
    const uint64_t rounded = configured > 0 ? RoundUpToIO(static_cast<uint64_t>(configured)) : 0;
    const uint64_t minPiece = static_cast<uint32_t>(settings.Get<int>(tsid::torrent_min_piece_size));
    const uint64_t maxPiece = static_cast<uint32_t>(settings.Get<int>(tsid::torrent_max_piece_size));
    const uint64_t largestPiece = RoundUpPieceSize(std::max(minPiece, maxPiece));
    return std::max(rounded, largestPiece);
}

std::string FullFileIndexer::FormatSpeed(uint64_t fileSize, uint32_t durationMs) {
    // Both limits are needed: exactly 100 MiB is still unknown, and so is any run of 1000 ms or
    // less. The second test also keeps the division below from dividing by zero.
    if (durationMs < kSpeedMinDurationMs || fileSize <= kSpeedMinFileSize) return "<unknown>";
    // The size is cut to whole MiB first: 250 MiB in 2000 ms gives 250 * 1000 / 2000, printed as
    // "125.00 MB/s".
    const float speed = static_cast<float>(fileSize / 1048576) * 1000.0f / static_cast<float>(durationMs);
    return StrFormat("%.2f MB/s", static_cast<double>(speed));
}

void FullFileIndexer::Start(std::shared_ptr<JobActivityMonitor> monitor, std::shared_ptr<const Services> services,
                            std::shared_ptr<const ShareContext> storage, std::shared_ptr<DiskIO> diskIO,
                            int64_t diskId, std::shared_ptr<SyncHandle> handle, uint64_t fileSize,
                            std::shared_ptr<const ShareContext> folder, CompletionFn completion, ControlFn control,
                            ProgressFn progress) {
    // Clears what an earlier run left behind. `pending_` is not reset: it is back at zero once a
    // run has drained.
    status_ = Status(Status::kFailure);
    fileHash_.clear();
    torrentInfo_.clear();
    piecesCount_ = 0;
    bytesHashed_.store(0, std::memory_order_relaxed);
    startTime_ = 0;
    duration_ = 0;
    nextReadOffset_ = 0;
    buffersOut_.store(0);
    chainParked_.store(false);

    diskId_ = diskId;
    completionQueue_ = services->completionQueue;
    fileSize_ = fileSize;
    completion_ = std::move(completion);
    control_ = std::move(control);
    progress_ = std::move(progress);
    logName_ = ByteVector(folder->GetLogName());
    path_ = handle->GetPath();

    // These three read through the parameters, so they have to come before the moves below, which
    // empty them.
    readBufferSize_ = GetReadBufferSize(*services->settings);
    unbuffered_ = storage->bridge && storage->bridge->SupportsUnbufferedIO();
    async_ = handle->IsAsync();

    monitor_ = std::move(monitor);
    services_ = std::move(services);
    storage_ = std::move(storage);
    diskIO_ = std::move(diskIO);
    diskLoad_ = services_->diskLoad;
    buffers_ = services_->buffers;
    handle_ = std::move(handle);
    folder_ = std::move(folder);
    Log(true,
        "indexing started (disk ID: 0x%LX, file type: %u, size: %Lu, async I/O: %s, max async I/O: %u, buffer "
        "size: %Lu)",
        diskId_, static_cast<uint32_t>(handle_->GetType()), fileSize_, async_ ? "true" : "false",
        static_cast<uint32_t>(diskLoad_->GetLimit()), readBufferSize_);

    // The strong reference keeps the pool for the whole run, pauses included, until
    // DropReferences. If the pool is already gone, the run ends with kHashFailed without opening
    // the file.
    hashingPool_ = services_->hashingPool.lock();
    Status opened(Status::kHashFailed);
    if (hashingPool_) {
        creator_ = std::make_unique<SyncTorrentCreator>(services_->settings, *folder_, fileSize_, 0);
        piecesCount_ = creator_->GetPiecesCount();
        // With four hashing workers the chain parks once six buffers are out.
        readAhead_ = static_cast<int32_t>(hashingPool_->GetWorkerCount()) + kReadAheadBeyondWorkers;
        // Every read but the last must start on a piece boundary and cover
        // whole pieces; the buffer is at least one piece, so this keeps it
        // positive and a multiple of 4096.
        const uint64_t pieceSize = creator_->GetPieceSize();
        // A 10 MiB buffer with 4 MiB pieces is cut by 10 % 4 = 2 MiB to 8 MiB.
        if (pieceSize != 0 && readBufferSize_ % pieceSize != 0) readBufferSize_ -= readBufferSize_ % pieceSize;
        opened = OpenFile();
    }
    if (opened.IsOk()) {
        status_ = Status(Status::kSuccess);
        startTime_ = MonotonicMillis32();
        // This is the chain's own pending operation. ScheduleNextRead may use it up and run the
        // completion callback before it returns, so nothing of the indexer is touched afterwards.
        pending_.fetch_add(1, std::memory_order_acq_rel);
        ScheduleNextRead();
        return;
    }
    // Nothing was queued and nothing is pending, so the cleanup of Finish is done here by hand and
    // the callback is called directly.
    creator_.reset();
    Log(false, "indexing complete - %O", &opened);
    CloseFile();
    DropReferences();
    status_ = opened;
    const CompletionFn done = completion_;
    done(this);
}

FullFileIndexer::Status FullFileIndexer::OpenFile() {
    Status result(Status::kSuccess);
    // An oplock break that arrives during the open waits for this lock in OnOppLockBroken, so it
    // never meets a half-opened handle.
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_->GetType() == FT_FILE) {
        const bool allowed = storage_->probes && storage_->probes->AreOppLocksSupported() &&
                             services_->settings->Get<bool>(tsid::fs_opplocks_enabled);
        const StorageType type = storage_->bridge ? storage_->bridge->GetType() : StorageType::Posix;
        oplock_ = CreateOppLock(static_cast<uint32_t>(type), path_, allowed, this);
        // No oplock at all is accepted and the file is read without one; an oplock that reports an
        // error fails the open before the handle is touched.
        if (oplock_ && oplock_->GetErrorCode() != 0) {
            Log(false, "open file (unbufferd I/O: %s) - error: 0x%X: failed to obtain oplock", "true",
                static_cast<uint32_t>(oplock_->GetErrorCode()));
            result = Status(Status::kOpenFailed, ErrorInfo(), ErrorInfo(oplock_->GetErrorCode()));
        }
    }
    if (result.IsOk()) {
        if (async_ || (oplock_ && oplock_->IsAsync())) handle_->EnsureMutex();
        handle_->Open(OpenMode::Read, true);
        if (handle_->GetLastError().HasError()) {
            result = Status(Status::kOpenFailed, handle_->GetLastError(), ErrorInfo());
            // The handle has its own mutex exactly when it was asked for one above.
            const bool threadSafe = async_ || (oplock_ && oplock_->IsAsync());
            Log(false, "open file (unbufferd I/O: %s, thread-safe: %s, oplock: %s) - %O", "true",
                threadSafe ? "true" : "false", oplock_ ? (oplock_->IsAsync() ? "async" : "sync") : "n/a", &result);
        }
    }
    // Only the oplock is dropped here; Start closes the handle through CloseFile.
    if (!result.IsOk()) oplock_.reset();
    return result;
}

// Entered with one pending operation, which every path either gives back, ending the chain, or
// passes on to a grant, a read job or the parked mark. Callers add that operation first or, as
// ReturnBuffer does, take over the parked one.
void FullFileIndexer::ScheduleNextRead() {
    if (!IsStatusOk()) return GiveBack();
    // Asked before each read and outside the lock, so a pause or cancel takes effect between reads
    // and the callback may take its time without blocking the status.
    if (control_) {
        switch (control_(this)) {
            case ControlState::Pause:
                SetPaused();
                return GiveBack();
            case ControlState::Cancel:
                SetStatus(Status(Status::kCancelled));
                return GiveBack();
            case ControlState::Continue:
                break;
        }
    }
    // The offset can pass the end of the file, because unbuffered reads advance by rounded
    // lengths: a 10000-byte file leaves it at 12288.
    if (nextReadOffset_ >= fileSize_) return GiveBack();
    if (!ReserveBuffer()) return;  // a returning buffer goes on with the chain
    if (async_) {
        auto grant = std::make_shared<PendingGrant>(this, -1, false);
        diskLoad_->Acquire(diskId_, [grant](DiskLoadController::DiskIOQuota quota) {
            if (FullFileIndexer* indexer = grant->Take()) indexer->GetDiskIOQuota(quota.GetDriveId());
        });
    } else {
        // A drive of -1 stands for no quota held, which ReleaseQuota ignores.
        GetDiskIOQuota(-1);
    }
}

void FullFileIndexer::GetDiskIOQuota(int64_t quotaDrive) {
    // A 20 MiB file with an 8 MiB buffer is read as 8, 8 and 4 MiB. Only the last read may be
    // short, which keeps every read starting on a piece boundary.
    const uint64_t size = std::min(fileSize_ - nextReadOffset_, readBufferSize_);
    auto grant = std::make_shared<PendingGrant>(this, quotaDrive, true);
    buffers_->Request(size, [grant, quotaDrive](std::shared_ptr<DiskBuffer> buffer) {
        if (FullFileIndexer* indexer = grant->Take()) indexer->GetIndexingBuffer(quotaDrive, std::move(buffer));
    });
}

void FullFileIndexer::GetIndexingBuffer(int64_t quotaDrive, std::shared_ptr<DiskBuffer> buffer) {
    if (!buffer) {
        // No memory for the buffer: the pool has already taken its accounting back.
        ReleaseQuota(quotaDrive);
        // The status is set before the pending operation goes back, so that OnComplete sees the
        // failure if this was the last one.
        SetStatus(Status(Status::kReadFailed, ErrorInfo(ENOMEM), ErrorInfo()));
        ReturnBuffer(nullptr);
        return GiveBack();
    }
    // The job asks for the rounded length, while the buffer keeps the number of bytes that the
    // file should deliver; OnReadDone compares against the latter.
    const uint64_t length = unbuffered_ ? RoundUpToIO(buffer->GetSize()) : buffer->GetSize();
    auto job = std::make_unique<ReadDataJob>(this, quotaDrive, std::move(buffer), nextReadOffset_, length);
    // Must be advanced before the job is queued: once queued, the job may start the next read on
    // another thread, which uses this offset.
    nextReadOffset_ += length;
    job->SetCompletionQueue(completionQueue_);
    job->SetActivity(kReadFromDiskActivity, monitor_);
    // The job carries this chain's pending operation; a refused job gives it
    // back from its destructor.
    diskIO_->QueueJob(std::move(job), diskId_, true);
}

void FullFileIndexer::OnReadDone(ReadDataJob* job) {
    const std::shared_ptr<DiskBuffer>& buffer = job->buffer();
    // If the run has already failed, the result is neither examined nor logged; the buffer just
    // goes back.
    bool ok = IsStatusOk();
    if (ok && job->result().HasError()) {
        const Status failed(Status::kReadFailed, static_cast<const ErrorInfo&>(job->result()), ErrorInfo());
        SetStatus(failed);
        Log(false, "read file (offset: %Lu, size: %z) - %O", job->offset(), job->length(), &failed);
        ok = false;
    } else if (ok && job->result().count != buffer->GetSize()) {
        // The count must match exactly, which catches both directions of change. If the last 10000
        // bytes are requested as 12288, fewer than 10000 means that the file shrank and more means
        // that it grew.
        const Status failed(Status::kSizeChanged);
        SetStatus(failed);
        Log(true, "read file (offset: %Lu, size: %z) - %O (bytes read: %z)", job->offset(), job->length(), &failed,
            static_cast<uint64_t>(job->result().count));
        ok = false;
    }
    if (ok) {
        // Counted before queueing, since the hash job may finish at once. In a synchronous run
        // with only the read pending, the count goes from 1 to 2 here and to 3 for the next chain
        // step, then drops by one in GiveBack below.
        pending_.fetch_add(1, std::memory_order_acq_rel);
        QueueHash(std::make_unique<HashDataJob>(this, buffer, job->offset()));
        if (!async_) {
            pending_.fetch_add(1, std::memory_order_acq_rel);
            ScheduleNextRead();
        }
    } else {
        // The status already holds the failure here, so a parked chain woken by this return stops
        // instead of reading on.
        ReturnBuffer(buffer.get());
    }
    // `buffer` refers to a member of the job, so the job can go only after its last use. GiveBack
    // comes last because it may run the completion callback, after which the indexer may be gone.
    delete job;
    GiveBack();
}

void FullFileIndexer::QueueHash(std::unique_ptr<HashDataJob> job) {
    job->SetActivity(kHashingActivity, monitor_);
    // QueueJob takes the pointer by reference. An accepted job leaves it empty and the reset below
    // does nothing.
    std::unique_ptr<Worker::Job> queued(job.release());
    hashingPool_->QueueJob(queued, completionQueue_);
    // Still ours: the pool is stopping. Deleting it ends the run.
    queued.reset();
}

void FullFileIndexer::OnHashDone(HashDataJob* job) {
    const uint64_t hashed = job->hashed();
    // fetch_add returns the old value, so adding `hashed` gives this job's own total. Jobs may
    // finish in any order; the one that reaches the file size reports true.
    const uint64_t total = bytesHashed_.fetch_add(hashed, std::memory_order_acq_rel) + hashed;
    // Workers may be in this callback at the same time. It precedes GiveBack, so the completion
    // callback comes after every progress call of the run.
    if (progress_) progress_(this, hashed, total == fileSize_);
    delete job;
    GiveBack();
}

void FullFileIndexer::OnReadDropped(ReadDataJob& job) {
    ReleaseQuota(job.quotaDrive());
    ReturnBuffer(job.buffer().get());
    SetStatus(Status(Status::kReadFailed, ErrorInfo(ECANCELED), ErrorInfo()));
    GiveBack();
}

void FullFileIndexer::OnHashDropped(HashDataJob& job) {
    // Set before the buffer goes back, as the return may wake the chain, which would otherwise
    // schedule another read for a pool that is stopping.
    SetStatus(Status(Status::kHashFailed));
    ReturnBuffer(job.buffer().get());
    GiveBack();
}

bool FullFileIndexer::ReserveBuffer() {
    // Mark first, then look again; ReturnBuffer counts down first, then looks at the mark. In
    // either order at least one side sees the other, and the exchange lets just one of them take
    // the chain. With a cap of 6, a return that drops the count to 5 before the mark is set is
    // caught by the second load. The default sequentially consistent ordering is required for
    // this.
    if (buffersOut_.load() >= readAhead_) {
        chainParked_.store(true);
        // A buffer returned meanwhile may have missed the mark: take it back
        // unless that return already goes on with the chain.
        if (buffersOut_.load() >= readAhead_ || !chainParked_.exchange(false)) return false;
    }
    buffersOut_.fetch_add(1);
    return true;
}

void FullFileIndexer::ReturnBuffer(const DiskBuffer* buffer) {
    if (buffer != nullptr) buffers_->Release(*buffer);
    // A null buffer still lowers the count, because the slot was reserved before the request was
    // made. The caller keeps its own pending operation until after this call, so the indexer
    // outlives a chain resumed here.
    buffersOut_.fetch_sub(1);
    if (chainParked_.exchange(false)) ScheduleNextRead();
}

void FullFileIndexer::ReleaseQuota(int64_t quotaDrive) {
    if (quotaDrive != -1) diskLoad_->Release(quotaDrive);
}

void FullFileIndexer::GiveBack() {
    // The old value 1 means that this was the last operation. Work is always counted before it is
    // handed over, so zero cannot be reached while a step is still to come.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnComplete();
}

void FullFileIndexer::OnComplete() {
    Status status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
    }
    // Tested before IsOk, which is also true for a pause. The file, the creator and the references
    // stay in place for Resume or the destructor.
    if (status.GetCode() == Status::kPaused) {
        const uint64_t hashed = bytesHashed_.load(std::memory_order_acquire);
        Log(true, "indexing paused - file size: %Lu, %Lu%% indexed", fileSize_, hashed * 100 / fileSize_);
        // A copy, because the callback may resume the indexer, which replaces `completion_`, or
        // destroy it.
        const CompletionFn done = completion_;
        done(this);
        return;
    }
    if (!status.IsOk()) {
        Log(true, "indexing complete - %O", &status);
    } else {
        if (nextReadOffset_ < fileSize_) AssertFailed(kIndexerSource, kIndexerDrainedEarlyLine, kAssertCode);
        const uint64_t hashed = bytesHashed_.load(std::memory_order_acquire);
        if (hashed == fileSize_) {
            // Needs the creator, so it has to happen before Finish discards it, and only when
            // every byte has been hashed.
            creator_->BuildInfo(torrentInfo_, fileHash_);
        } else {
            status = Status(Status::kSizeChanged);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                status_ = status;
            }
            Log(true, "indexing complete - %O (total bytes indexed: %Lu, expected: %Lu)", &status, hashed, fileSize_);
        }
    }
    // The file is closed and the references are dropped before the callback hears of the end.
    Finish();
    const CompletionFn done = completion_;
    done(this);
}

void FullFileIndexer::Finish() {
    // Zero means that the run never got as far as its first read.
    if (startTime_ != 0) duration_ = MonotonicMillis32() - startTime_;
    Status status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
    }
    // Reached only from the destructor, since OnComplete returns early for a pause.
    if (status.GetCode() == Status::kPaused) {
        Log(true, "indexing complete - %O - indexing wasn't resumed and was abandoned", &status);
    } else if (status.IsOk() && IsLogMaskEnabled(LOG_FILES)) {
        const std::string speed = FormatSpeed(fileSize_, duration_);
        Log(true,
            "indexing complete - %O - duration: %u ms, avg hash speed: %s, file size: %Lu, hash piece size: %z, "
            "hash pieces count: %z, hash: %O",
            &status, duration_, speed.c_str(), fileSize_, creator_ ? creator_->GetPieceSize() : uint64_t{0},
            piecesCount_, &fileHash_);
    }
    CloseFile();
    // Dropped after the log line above, which reads its piece size, and before the folder it was
    // built from is released.
    creator_.reset();
    DropReferences();
}

void FullFileIndexer::CloseFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is closed while the oplock is still held.
    if (handle_) handle_->Close();
    handle_.reset();
    oplock_.reset();
}

void FullFileIndexer::DropReferences() {
    hashingPool_.reset();
    monitor_.reset();
    diskIO_.reset();
    diskLoad_.reset();
    services_.reset();
    folder_.reset();
}

void FullFileIndexer::Resume(CompletionFn completion, ControlFn control, ProgressFn progress) {
    if (status_.GetCode() != Status::kPaused && !status_.GetOplockError().HasError())
        AssertFailed(kIndexerSource, kIndexerResumeLine, kAssertCode);
    Log(true, "indexing resumed");
    completion_ = std::move(completion);
    control_ = std::move(control);
    progress_ = std::move(progress);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Assigned directly: no step is pending after a pause, and the read offset, hashed bytes
        // and creator carry on as they were.
        status_ = Status(Status::kSuccess);
    }
    pending_.fetch_add(1, std::memory_order_acq_rel);
    ScheduleNextRead();
}

void FullFileIndexer::OnOppLockBroken() {
    const Status broken(Status::kOplockBroken, ErrorInfo(), ErrorInfo(kOplockBrokenError));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_) {
            Log(true, "indexing interrupted - %O", &broken);
            handle_->Close();
        }
    }
    // Outside the block above because SetStatus takes the same non-recursive mutex.
    SetStatus(broken);
}

void FullFileIndexer::SetStatus(const Status& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first failure sticks and later ones are ignored. A pause is still ok and gives way: if a
    // read fails after it, the run ends as failed instead of waiting for Resume.
    if (status_.IsOk()) status_ = status;
}

void FullFileIndexer::SetPaused() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure recorded earlier wins over the pause.
    if (status_.IsOk()) status_ = Status(Status::kPaused);
}

bool FullFileIndexer::IsStatusOk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.IsOk();
}

std::shared_ptr<SyncHandle> FullFileIndexer::GetHandle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
}
