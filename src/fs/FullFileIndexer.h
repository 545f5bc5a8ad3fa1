#pragma once
// Reads one file of a folder on its drive's disk pool and hashes it on the
// worker pool into piece digests, the torrent info and the file hash. The
// indexer has no thread: reads are disk jobs within the drive's quota and the
// indexing buffer budget, each filled buffer becomes a hash job, and a count
// of pending operations tells when the pipeline has drained; whoever gives
// back the last one completes the run.
//
// Threads: Start, Resume, GetStatus and destruction run on the owner's
// thread; reads on the disk threads of the file's drive, hashing on worker
// threads, and quota and buffer grants on whichever thread released them.
// The callbacks run on any of these threads. `mutex_` guards the status, the
// handle and the oplock; bytes hashed and pending operations are atomics; the
// next read offset belongs to the one scheduling chain in flight (each
// scheduling step starts at most one successor, and a chain parked for want
// of a buffer is taken on by exactly one thread through an atomic mark), so
// it needs no lock. The creator's piece slots are written by hash jobs of
// disjoint ranges.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "errors/ErrorInfo.h"
#include "fs/notifier/linux/OppLock.h"
#include "util/memory/ByteVector.h"
#include "util/string/StringSerializable.h"

class DiskBuffer;
class DiskIO;
class DiskLoadController;
class IndexingBufferPool;
class JobActivityMonitor;
class ShareContext;
class SyncHandle;
class SyncTorrentCreator;
class TransferSettings;
class WorkerPool;

class FullFileIndexer : public OppLockListener {
public:
    enum class ControlState : int { Continue = 0, Cancel = 1, Pause = 2 };

    class Status : public StringSerializable {
    public:
        static constexpr int32_t kSuccess = 0;
        static constexpr int32_t kPaused = 1;
        static constexpr int32_t kFailure = INT32_MIN;  // 0x80000000
        static constexpr int32_t kCancelled = kFailure + 1;
        static constexpr int32_t kOplockBroken = kFailure + 2;
        static constexpr int32_t kOpenFailed = kFailure + 3;
        static constexpr int32_t kReadFailed = kFailure + 4;
        static constexpr int32_t kSizeChanged = kFailure + 5;
        static constexpr int32_t kHashFailed = kFailure + 6;
        static constexpr int32_t kFinalizeFailed = kFailure + 7;

        Status() : Status(kFailure) {}
        explicit Status(int32_t code, ErrorInfo fileError = ErrorInfo(), ErrorInfo oplockError = ErrorInfo());

        // Recomputed from the fields: code >= 0 and both records clean.
        bool IsSuccess() const;
        bool IsOk() const { return ok_; }
        int32_t GetCode() const { return code_; }
        const ErrorInfo& GetFileError() const { return fileError_; }
        const ErrorInfo& GetOplockError() const { return oplockError_; }
        // The code's text; "" for a code without one.
        static const char* CodeText(int32_t code);
        std::string ToString() const override;

    private:
        bool ok_;
        int32_t code_;
        ErrorInfo fileError_;
        ErrorInfo oplockError_;
    };

    // What the folder's files controller hands every indexer: the folder's
    // settings, the hashing pool (weak: the core owns it) and the core's disk
    // load controller, indexing buffer budget (outlives every indexer) and
    // the completion queue of its message thread.
    struct Services {
        std::shared_ptr<TransferSettings> settings;
        std::weak_ptr<WorkerPool> hashingPool;
        std::shared_ptr<DiskLoadController> diskLoad;
        IndexingBufferPool* buffers = nullptr;
        int32_t completionQueue = -1;
    };

    using CompletionFn = std::function<void(FullFileIndexer*)>;
    using ControlFn = std::function<ControlState(FullFileIndexer*)>;
    // (indexer, bytes just hashed, every byte of the file hashed)
    using ProgressFn = std::function<void(FullFileIndexer*, uint64_t, bool)>;

    FullFileIndexer();
    // A paused indexer is finished first: logged as abandoned, file closed.
    ~FullFileIndexer() override;
    FullFileIndexer(const FullFileIndexer&) = delete;
    FullFileIndexer& operator=(const FullFileIndexer&) = delete;

    // fileSize >= 1; the completion callback is required and runs exactly once
    // per start: before Start returns when the run cannot begin, else on the
    // thread that gives back the last pending operation.
    void Start(std::shared_ptr<JobActivityMonitor> monitor, std::shared_ptr<const Services> services,
               std::shared_ptr<const ShareContext> storage, std::shared_ptr<DiskIO> diskIO, int64_t diskId,
               std::shared_ptr<SyncHandle> handle, uint64_t fileSize, std::shared_ptr<const ShareContext> folder,
               CompletionFn completion, ControlFn control, ProgressFn progress);
    // Continues a paused indexer at its next read offset.
    void Resume(CompletionFn completion, ControlFn control, ProgressFn progress);

    // Read without the lock: from or after the completion callback.
    Status GetStatus() const { return status_; }
    const ByteVector& GetFileHash() const { return fileHash_; }
    const ByteVector& GetTorrentInfo() const { return torrentInfo_; }
    uint64_t GetPiecesCount() const { return piecesCount_; }
    uint64_t GetBytesHashed() const { return bytesHashed_.load(std::memory_order_acquire); }
    uint64_t GetFileSize() const { return fileSize_; }
    uint32_t GetDuration() const { return duration_; }

    void OnOppLockBroken() override;

    // The larger of fs_indexing_read_buffer_size rounded up to 4096 and the
    // largest possible piece size.
    static uint64_t GetReadBufferSize(const TransferSettings& settings);
    // "%.2f MB/s", or "<unknown>" for files up to 100 MiB or runs up to 1 s.
    static std::string FormatSpeed(uint64_t fileSize, uint32_t durationMs);

private:
    class ReadDataJob;
    class HashDataJob;
    class PendingGrant;

    Status OpenFile();
    void ScheduleNextRead();
    void GetDiskIOQuota(int64_t quotaDrive);
    void GetIndexingBuffer(int64_t quotaDrive, std::shared_ptr<DiskBuffer> buffer);
    void OnReadDone(ReadDataJob* job);
    void OnHashDone(HashDataJob* job);
    // A job deleted before its work was done (a refusing or stopping pool).
    void OnReadDropped(ReadDataJob& job);
    void OnHashDropped(HashDataJob& job);
    void QueueHash(std::unique_ptr<HashDataJob> job);
    // Counts a buffer for the next read; false parks the chain (with its
    // pending operation) until ReturnBuffer takes it on.
    bool ReserveBuffer();
    // Gives a buffer back to the budget (none: a request that got none).
    void ReturnBuffer(const DiskBuffer* buffer);
    void ReleaseQuota(int64_t quotaDrive);
    void OnComplete();
    void Finish();
    void CloseFile();
    void DropReferences();
    void SetStatus(const Status& status);
    void SetPaused();
    bool IsStatusOk();
    void GiveBack();
    std::shared_ptr<SyncHandle> GetHandle();
    template <class... Args>
    void Log(bool masked, const char* suffix, Args... args) const;

    CompletionFn completion_;
    ControlFn control_;
    ProgressFn progress_;
    Status status_;
    std::shared_ptr<const Services> services_;
    std::shared_ptr<const ShareContext> storage_;
    std::shared_ptr<JobActivityMonitor> monitor_;
    std::shared_ptr<WorkerPool> hashingPool_;
    std::shared_ptr<DiskIO> diskIO_;
    std::shared_ptr<DiskLoadController> diskLoad_;
    IndexingBufferPool* buffers_ = nullptr;
    int64_t diskId_ = -1;
    int32_t completionQueue_ = -1;
    std::shared_ptr<SyncHandle> handle_;
    std::shared_ptr<OppLock> oplock_;
    uint64_t fileSize_ = 0;
    std::shared_ptr<const ShareContext> folder_;
    std::unique_ptr<SyncTorrentCreator> creator_;
    ByteVector fileHash_;
    ByteVector torrentInfo_;
    uint64_t piecesCount_ = 0;
    bool async_ = false;
    uint64_t readBufferSize_ = 0;
    bool unbuffered_ = false;
    uint64_t nextReadOffset_ = 0;
    std::atomic<uint64_t> bytesHashed_{0};
    uint32_t startTime_ = 0;
    uint32_t duration_ = 0;
    std::mutex mutex_;
    std::atomic<int32_t> pending_{0};
    // Buffers of this indexer requested and not yet given back, their cap,
    // and whether the scheduling chain waits for one to come back.
    std::atomic<int32_t> buffersOut_{0};
    int32_t readAhead_ = 1;
    std::atomic<bool> chainParked_{false};
    // For the log lines: the folder's name and the file's path.
    ByteVector logName_;
    std::string path_;
};
