/*
 * Advance moves the wheel one second at a time; Tick empties the bucket of the current second and
 * passes its pipes back through File, which either drops a pipe as expired or files it under the
 * seconds it has left. front_ is the bucket of current_, so the two must step together. OffsetOf
 * recomputes a pipe's place from its own lastCheck and remaining, which lets Remove try one bucket
 * instead of searching all of them.
 */
#include "net/PipeTimeoutWheel.h"

#include <algorithm>

#include "net/TimedMixin.h"

namespace {

// The furthest bucket from now.
constexpr int64_t kWheelMaxOffset = PipeTimeoutWheel::kBuckets - 1;

}  // namespace

PipeTimeoutWheel::PipeTimeoutWheel(int64_t startSecond) : current_(startSecond), rescan_(startSecond + kBuckets) {
    for (auto& bucket : buckets_) bucket.reserve(16);
}

void PipeTimeoutWheel::Advance(int64_t second) {
    while (current_ < second) {
        Tick();
        ++current_;
    }
}

int64_t PipeTimeoutWheel::OffsetOf(const TimedMixinBase* pipe) const {
    if (pipe->expired) return 0;
    if (pipe->remaining < 0) return -1;
    // A pipe last checked at 100 with 30 seconds remaining has offset 20 when current_ is 110.
    return pipe->lastCheck + pipe->remaining - current_;
}

void PipeTimeoutWheel::Tick() {
    // An overflow pipe was filed with at least 65 seconds left, so a rescan every 65 seconds meets
    // it no later than its due second. It runs before the swap so that offset 0 is still handled
    // in this tick.
    if (current_ == rescan_) {
        rescan_ = current_ + kBuckets;
        size_t kept = 0;
        for (TimedMixinBase* pipe : overflow_) {
            const int64_t offset = OffsetOf(pipe);
            if (offset >= 0 && offset <= kWheelMaxOffset) {
                BucketAt(offset).push_back(pipe);
            } else {
                overflow_[kept++] = pipe;
            }
        }
        overflow_.resize(kept);
    }
    // Swapped out first, since File may append to buckets during the walk.
    due_.swap(BucketAt(0));
    for (size_t i = 0; i < due_.size(); ++i) {
        if (TimedMixinBase* pipe = due_[i]) File(pipe);
    }
    due_.clear();
    front_ = (front_ + 1) % kBuckets;
}

bool PipeTimeoutWheel::File(TimedMixinBase* pipe) {
    int64_t remaining = 0;
    if (pipe->CheckTimeout(current_, remaining)) return false;
    if (remaining <= kWheelMaxOffset) {
        BucketAt(remaining).push_back(pipe);
    } else {
        overflow_.push_back(pipe);
    }
    return true;
}

bool PipeTimeoutWheel::Remove(TimedMixinBase* pipe) {
    const int64_t offset = OffsetOf(pipe);
    if (offset >= 0 && offset <= kWheelMaxOffset) {
        std::vector<TimedMixinBase*>& bucket = BucketAt(offset);
        const auto found = std::find(bucket.begin(), bucket.end(), pipe);
        if (found != bucket.end()) {
            *found = bucket.back();
            bucket.pop_back();
            return true;
        }
    }
    // A pipe of the second being processed, not checked yet.
    bool removed = false;
    for (TimedMixinBase*& due : due_) {
        // Cleared, not erased: Tick may be walking due_ by index.
        if (due == pipe) {
            due = nullptr;
            removed = true;
        }
    }
    const auto end = std::remove(overflow_.begin(), overflow_.end(), pipe);
    removed = removed || end != overflow_.end();
    overflow_.erase(end, overflow_.end());
    return removed;
}
