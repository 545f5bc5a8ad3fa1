#pragma once
// Reads a file chunk by chunk and hashes each chunk with the folder's piece
// hash, handing offset, chunk, digest and error to a callback that decides
// whether to read on. One job per chunk; the next chunk's job takes over the
// reading context (the open handle and its lock).
//
// Threads: constructed, prepared and completed on the core thread with the
// core lock held; PerformDisk on the folder's disk pool, PerformWorker on a
// pool worker. One job of a chain exists at a time, so the context is never
// shared between threads; only the lock-break notice may come from another
// thread, and it only closes the handle (which then holds its own mutex).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/files/folder/TridentJob.h"
#include "errors/ErrorInfo.h"
#include "fs/notifier/linux/OppLock.h"
#include "fs/util/Handle.h"
#include "util/memory/ByteVector.h"

class FSBridgeImplBase;
class DiskBuffer;
class HashProvider;

class ReadFilePieceJob final : public TridentJob {
public:
    // (chunk offset, chunk, digest, error) -> read on.
    using Callback =
        std::function<bool(unsigned long long, std::shared_ptr<DiskBuffer>, const ByteVector&, const ErrorInfo&)>;

    // What survives from one chunk's job to the next.
    struct Context final : OppLockListener {
        explicit Context(uint64_t chunkLength, Callback callback);
        ~Context() override;
        // Any thread: closes the handle; the next read reports its error.
        void OnOppLockBroken() override;

        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t chunkLength;
        ErrorInfo error;
        std::shared_ptr<OppLock> lock;
        std::shared_ptr<SyncHandle> handle;
        Callback callback;
    };

    // diskPath: the file's full path. The creator sets the completion queue
    // (the core thread's) and queues the job.
    ReadFilePieceJob(const std::string& diskPath, unsigned long long chunkLength, Callback callback,
                     SyncFilesController* fc);
    // The next chunk's job: takes over the finished job's context.
    explicit ReadFilePieceJob(ReadFilePieceJob& previous);
    // A job dropped before completing still calls the callback once, with
    // offset 0, no chunk and no digest, so that the caller is released.
    ~ReadFilePieceJob() override;

    const char* GetName() override { return "ReadFilePieceJob"; }
    int32_t GetIOWeight() const override { return 4; }
    bool IsRepeatable() const override { return async_; }
    std::string GetActivityInfo() const override;
    bool Complete(SyncFilesController* fc) override;

    // Queues a job with the class and drive chunk reads use.
    static void Queue(SyncFilesController* fc, std::unique_ptr<ReadFilePieceJob> job);

protected:
    int32_t Prepare(SyncFilesController* fc) override;
    int32_t PerformDisk(SyncFilesController* fc) override;
    int32_t OnCancel(SyncFilesController* fc) override;
    int32_t PerformWorker(SyncFilesController* fc) override;
    bool WakesDiskWorker() const override { return true; }

private:
    // Disk thread: opens the handle under the opportunistic lock once.
    bool OpenFile();
    // Takes the lock and opens the handle.
    bool OpenHandleLocked(Context& ctx);

    std::shared_ptr<DiskBuffer> buffer_;
    ByteVector digest_;
    std::unique_ptr<Context> context_;
    IOResult readResult_;
    std::string diskPath_;
    const HashProvider* hashes_ = nullptr;
    ByteVector logName_;
    bool lockAllowed_ = false;
    // Taken on the core thread: the folder's root and storage, through which
    // the file is opened below the root.
    std::string root_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    // Local handles read synchronously.
    bool async_ = false;
};
