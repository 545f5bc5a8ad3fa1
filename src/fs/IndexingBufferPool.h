#pragma once
// The one memory budget of all file indexing: read buffers are counted here
// (each at its size rounded up to 4096) and a request waits in order while
// the buffers out reach hashing_memory_limit. The buffers themselves are
// DiskBuffers of the aligned-buffer pool; this only accounts for them.
//
// Threads: Request and Release come from the threads of the indexing
// pipeline; the counters and the queue are guarded by one plain mutex, and
// every callback runs after it is released, so a callback may request again.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class DiskBuffer;

class IndexingBufferPool {
public:
    // Null when the buffer's memory could not be had.
    using Callback = std::function<void(std::shared_ptr<DiskBuffer>)>;
    // The budget in MiB, asked at every admission decision.
    using LimitFn = std::function<int64_t()>;

    static constexpr uint64_t kAlignment = 4096;

    // Checks that nothing is accounted (a fresh pool always passes).
    explicit IndexingBufferPool(LimitFn limitMiB);
    ~IndexingBufferPool();
    IndexingBufferPool(const IndexingBufferPool&) = delete;
    IndexingBufferPool& operator=(const IndexingBufferPool&) = delete;

    // Hands a buffer of size bytes to the callback now, or later from a
    // Release. Admitted while the use is below the budget, and always when
    // nothing is in use, so one buffer may take the use past the budget.
    void Request(uint64_t size, Callback callback);
    // Gives the buffer's accounted size back and serves waiting requests.
    void Release(const DiskBuffer& buffer);

    bool IsIdle();
    uint64_t GetBytesInUse();
    size_t GetQueuedCount();

    // Shutdown: reports a non-fatal assertion when buffers are still out or
    // requests wait, then drops the waiting requests unserved.
    void CheckEmpty();

    static uint64_t Accounted(uint64_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

private:
    struct Waiting {
        uint64_t accounted;
        uint64_t size;
        Callback callback;
    };

    bool AdmitsLocked(uint64_t limit) const { return inUse_ == 0 || inUse_ < limit; }
    uint64_t LimitBytes() const;
    // Returns bytes to the budget and serves what now fits, in order.
    void Give(uint64_t accounted);
    void Serve(uint64_t accounted, uint64_t size, const Callback& callback);
    void Check(int line);

    uint64_t inUse_ = 0;
    std::deque<Waiting> waiting_;
    std::mutex mutex_;
    LimitFn limitMiB_;
};
