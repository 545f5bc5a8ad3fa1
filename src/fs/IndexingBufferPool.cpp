/*
 * Shares one byte budget among the read buffers of indexing. Request counts a buffer and serves it
 * at once, or queues it; Release goes through Give, which subtracts the size and admits waiting
 * requests from the front. The counting is done under the mutex, while the limit function, the
 * allocation and the callbacks run outside it.
 */
#include "fs/IndexingBufferPool.h"

#include <utility>
#include <vector>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"

namespace {

constexpr const char* kIndexingSource = QS_ASSERT_SOURCE("fs/SyncTorrentCreator");
constexpr int kLineAtConstruction = 40;
constexpr int kLineAtShutdown = 45;
constexpr int kLineOverRelease = 90;
constexpr uint64_t kMiB = 1048576;

}  // namespace

IndexingBufferPool::IndexingBufferPool(LimitFn limitMiB) : limitMiB_(std::move(limitMiB)) {
    Check(kLineAtConstruction);
}

IndexingBufferPool::~IndexingBufferPool() = default;

// Without a limit function, or with a limit of zero or less, the budget is 0 and a request is
// admitted only when nothing is in use.
uint64_t IndexingBufferPool::LimitBytes() const {
    const int64_t mib = limitMiB_ ? limitMiB_() : 0;
    return mib <= 0 ? 0 : static_cast<uint64_t>(mib) * kMiB;
}

void IndexingBufferPool::Request(uint64_t size, Callback callback) {
    const uint64_t accounted = Accounted(size);
    const uint64_t limit = LimitBytes();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a limit of 1 MiB and 1044480 bytes out, a 4 MiB request is still admitted; the next
        // one waits until the use is below the limit again.
        if (!AdmitsLocked(limit)) {
            waiting_.push_back(Waiting{accounted, size, std::move(callback)});
            return;
        }
        inUse_ += accounted;
    }
    Serve(accounted, size, callback);
}

void IndexingBufferPool::Serve(uint64_t accounted, uint64_t size, const Callback& callback) {
    std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(size);
    // Nobody will release a buffer that was never made.
    if (!buffer) Give(accounted);
    // On null the bytes are already given back, so the callback has nothing to release.
    callback(std::move(buffer));
}

// The size must round to what Request counted: 5000 bytes were counted as 8192 and 8192 come back.
void IndexingBufferPool::Release(const DiskBuffer& buffer) { Give(Accounted(buffer.GetSize())); }

void IndexingBufferPool::Give(uint64_t accounted) {
    const uint64_t limit = LimitBytes();
    std::vector<Waiting> served;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (accounted > inUse_) {
            // More given back than was handed out: a caller's error.
            ReportAssertFailure(kIndexingSource, kLineOverRelease, kAssertCode);
            inUse_ = 0;
        } else {
            inUse_ -= accounted;
        }
        while (!waiting_.empty() && AdmitsLocked(limit)) {
            // Counted before the next test, so one release cannot let the whole queue through.
            inUse_ += waiting_.front().accounted;
            served.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
    }
    for (Waiting& w : served) Serve(w.accounted, w.size, w.callback);
}

bool IndexingBufferPool::IsIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_ == 0 && waiting_.empty();
}

uint64_t IndexingBufferPool::GetBytesInUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
}

size_t IndexingBufferPool::GetQueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

void IndexingBufferPool::Check(int line) {
    if (!IsIdle()) ReportAssertFailure(kIndexingSource, line, kAssertCode);
}

void IndexingBufferPool::CheckEmpty() {
    Check(kLineAtShutdown);
    // Swapped out so that the callbacks are destroyed, uncalled, after the lock is released.
    std::deque<Waiting> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(waiting_);
    }
    if (!dropped.empty()) LogPrintMasked(2, "IndexingBufferPool: dropped %z waiting requests", dropped.size());
}
