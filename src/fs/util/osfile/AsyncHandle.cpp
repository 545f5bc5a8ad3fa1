#include "fs/util/osfile/AsyncHandle.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/net/TrafficCounter.h"
#include "fs/WorkerPool.h"
#include "fs/posix/LocalFS.h"
#include "logging/Log.h"

// Cancellation and close bookkeeping shared by a handle and its requests.
// A request begins its I/O only if no cancel came after its submission,
// checked and counted under the mutex, so once a cancel is made the
// descriptor sees no new I/O. The handle reads its descriptor for a request
// and closes it under the same mutex: a request either runs on the open file
// or is cancelled, never on a number the system has handed out again.
struct AsyncFileHandle::Shared {
    std::mutex mutex;
    std::condition_variable idle;
    uint64_t generation = 0;
    uint32_t running = 0;
};

struct AsyncRequest {
    AsyncIO* owner;
    IOResult* result;
    bool started;
    // The control block.
    int fd;
    uint64_t offset;
    void* buffer;
    uint32_t count;
    bool write;
    bool single;
    // 0 none, 1 read, 2 write.
    int kind;
    TrafficCounter* stats;
    std::shared_ptr<AsyncFileHandle::Shared> shared;
    uint64_t generation;
};

namespace {

constexpr uint32_t kIOThreads = 4;
// The jobs finish their requests in Perform; a queue id that no queue has
// makes the worker delete them right after.
constexpr int32_t kNoCompletionQueue = -2;

WorkerPool& IOPool() {
    // Lives for the process: requests may still be running while it exits.
    static WorkerPool* pool = new WorkerPool("AsyncFileIO", kIOThreads, false);
    return *pool;
}

uint64_t RequestKey(const AsyncRequest* r) { return reinterpret_cast<uintptr_t>(r); }

void CompleteRequest(AsyncRequest* r, int err, size_t moved) {
    IOResult* res = r->result;
    res->system_error = err;
    if (!r->started || err != 0 || res->HasError()) {
        res->count = 0;
    } else {
        res->count = static_cast<uint32_t>(moved);
        if (moved > 0 && r->kind == 2) r->stats->Add(moved, 0);
        else if (moved > 0 && r->kind == 1) r->stats->Add(0, moved);
    }
    if (r->owner) r->owner->EndRequest(RequestKey(r));
    delete r;
}

class AsyncIOJob : public Worker::Job {
public:
    explicit AsyncIOJob(AsyncRequest* r) : request_(r) {}
    // A job dropped by a stopping pool still finishes its request.
    ~AsyncIOJob() override {
        if (request_) CompleteRequest(Take(), ECANCELED, 0);
    }
    AsyncRequest* Take() {
        AsyncRequest* r = request_;
        request_ = nullptr;
        return r;
    }

    bool Perform() override {
        AsyncRequest* r = Take();
        AsyncFileHandle::Shared& s = *r->shared;
        bool cancelled;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            cancelled = r->generation != s.generation;
            if (!cancelled) ++s.running;
        }
        if (cancelled) {
            // Outside the lock: the owner may close the handle from here.
            CompleteRequest(r, ECANCELED, 0);
            return true;
        }
        size_t moved = 0;
        const int64_t position = static_cast<int64_t>(r->offset);
        const bool ok = r->write ? LocalFS::WriteAt(r->fd, r->buffer, r->count, &moved, &position, r->single)
                                 : LocalFS::ReadAt(r->fd, r->buffer, r->count, &moved, &position, r->single);
        const int err = ok ? 0 : errno;
        {
            // The descriptor is no longer in use once running drops.
            std::lock_guard<std::mutex> lock(s.mutex);
            if (--s.running == 0) s.idle.notify_all();
        }
        CompleteRequest(r, err, moved);
        return true;
    }
    bool Complete() override { return true; }

private:
    AsyncRequest* request_;
};

}  // namespace

AsyncFileHandle::AsyncFileHandle(std::string path, AsyncIO* owner)
    : FileHandle(std::move(path)), owner_(owner), shared_(std::make_shared<Shared>()) {
    // Completions run on the I/O threads and may close the handle there.
    EnsureMutex();
}

AsyncFileHandle::~AsyncFileHandle() { AsyncFileHandle::Close(); }

bool AsyncFileHandle::Open(OpenMode mode, bool noCacheArg, int extraFlags, int reserved, bool executable) {
    return FileHandle::Open(mode, noCacheArg, extraFlags, reserved, executable);
}

uint32_t AsyncFileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    return Submit(buffer, count, offset, out, false);
}

uint32_t AsyncFileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    return Submit(const_cast<void*>(buffer), count, offset, out, true);
}

uint32_t AsyncFileHandle::Submit(void* buffer, uint32_t count, uint64_t offset, IOResult* out, bool write) {
    Lock lock(this);
    if (!out) {
        ReportAssertFailure(QS_ASSERT_SOURCE("fs/util/osfile/AsyncHandle.cpp"), __LINE__, kAssertCode);
        lastError.system_error = EINVAL;
        return 0;
    }
    out->count = 0;
    out->system_error = 0;
    AsyncRequest* r = new AsyncRequest();
    r->owner = owner_;
    r->result = out;
    r->started = true;
    r->offset = offset;
    r->buffer = buffer;
    r->count = count;
    r->write = write;
    r->single = noCache;
    r->kind = excludeFromDiskStats ? 0 : (write ? 2 : 1);
    r->stats = &CurrentDiskTraffic();
    r->shared = shared_;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        r->fd = Fd();
        r->generation = shared_->generation;
    }
    if (owner_) owner_->BeginRequest(RequestKey(r));

    int err = 0;
    if (r->fd == -1) {
        err = EBADF;
    } else {
        auto job = std::make_unique<AsyncIOJob>(r);
        std::unique_ptr<Worker::Job> queued(job.release());
        IOPool().QueueJob(queued, kNoCompletionQueue);
        if (queued) {  // the pool no longer takes work
            static_cast<AsyncIOJob*>(queued.get())->Take();
            err = EAGAIN;
        }
    }
    if (err) {
        // Not submitted: completes here, on the calling thread.
        r->started = false;
        lastError.system_error = err;
        CompleteRequest(r, err, 0);
    }
    return 0;
}

void AsyncFileHandle::CancelAsync() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    ++shared_->generation;
}

void AsyncFileHandle::Close() {
    Lock lock(this);
    std::unique_lock<std::mutex> guard(shared_->mutex);
    if (descriptor_ != -1) {
        ++shared_->generation;
        shared_->idle.wait(guard, [this] { return shared_->running == 0; });
        // A request submitted while the wait let go of the mutex is cancelled too.
        ++shared_->generation;
    }
    FileHandle::Close();
}
