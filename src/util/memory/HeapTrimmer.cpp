#include "util/memory/HeapTrimmer.h"

#include <malloc.h>

#include <system_error>

#include "util/time/MonotonicClock.h"

namespace {

// Unused: resident beyond the heap in use; never below zero, as blocks
// handed out and not yet touched count as in use without being resident.
uint64_t UnusedSize(uint64_t rss, uint64_t inUse) { return rss > inUse ? rss - inUse : 0; }

// Bytes of the heap's blocks in use, mapped ones included. mallinfo2 visits
// each arena's free lists under its lock.
uint64_t GetHeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

bool HeapTrimPolicy::Due(int64_t now, uint64_t rss, uint64_t inUse) const {
    if (rss == 0) return false;
    const uint64_t unused = UnusedSize(rss, inUse);
    if (unused >= base_ + kGrowthStep) return now - last_ >= kMinGapSeconds;
    return now - last_ >= kQuietSeconds && unused > base_ + kQuietSlack;
}

void HeapTrimPolicy::Trimmed(int64_t now, uint64_t rssAfter, uint64_t inUse) {
    last_ = now;
    base_ = UnusedSize(rssAfter, inUse);
}

HeapTrimmer::~HeapTrimmer() {
    if (helper_.joinable()) helper_.join();
}

void HeapTrimmer::Tick(int64_t now) {
    if (helper_.joinable()) {
        if (!done_.load(std::memory_order_acquire)) return;
        helper_.join();
        if (trimmed_.load(std::memory_order_relaxed))
            policy_.Trimmed(startedAt_, rssAfter_.load(std::memory_order_relaxed),
                            inUseAfter_.load(std::memory_order_relaxed));
        // At most one helper a second.
        if (startedAt_ == now) return;
    }
    startedAt_ = now;
    done_.store(false, std::memory_order_relaxed);
    trimmed_.store(false, std::memory_order_relaxed);
    try {
        helper_ = std::thread([this, now, policy = policy_] {
            if (policy.Due(now, GetProcessResidentSize(), GetHeapInUse())) {
                malloc_trim(0);
                inUseAfter_.store(GetHeapInUse(), std::memory_order_relaxed);
                rssAfter_.store(GetProcessResidentSize(), std::memory_order_relaxed);
                trimmed_.store(true, std::memory_order_relaxed);
            }
            done_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread now: the next tick tries again.
    }
}
