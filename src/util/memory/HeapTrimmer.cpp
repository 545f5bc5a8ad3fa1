#include "util/memory/HeapTrimmer.h"

#include <malloc.h>

#include <system_error>

#include "util/time/MonotonicClock.h"

bool HeapTrimPolicy::Due(int64_t now, uint64_t rss) const {
    if (rss == 0) return false;
    if (rss >= base_ + kGrowthStep) return now - last_ >= kMinGapSeconds;
    return now - last_ >= kQuietSeconds && rss > base_ + kQuietSlack;
}

void HeapTrimPolicy::Trimmed(int64_t now, uint64_t rssAfter) {
    last_ = now;
    base_ = rssAfter;
}

HeapTrimmer::~HeapTrimmer() {
    if (helper_.joinable()) helper_.join();
}

void HeapTrimmer::Tick(int64_t now) {
    if (helper_.joinable()) {
        if (!done_.load(std::memory_order_acquire)) return;
        helper_.join();
        policy_.Trimmed(startedAt_, rssAfter_.load(std::memory_order_relaxed));
    }
    if (!policy_.Due(now, GetProcessResidentSize())) return;
    startedAt_ = now;
    done_.store(false, std::memory_order_relaxed);
    try {
        helper_ = std::thread([this] {
            malloc_trim(0);
            rssAfter_.store(GetProcessResidentSize(), std::memory_order_relaxed);
            done_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread now: the next step of growth tries again.
        policy_.Trimmed(now, GetProcessResidentSize());
    }
}
