#include "net/PipeTimeoutWheel.h"

#include <algorithm>

#include "net/DataPipeError.h"
#include "net/TimedMixin.h"
#include "util/print/LogPrint.h"

namespace {

// The furthest bucket from now.
constexpr int64_t kMaxOffset = PipeTimeoutWheel::kBuckets - 1;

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
    return pipe->lastCheck + pipe->remaining - current_;
}

void PipeTimeoutWheel::Tick() {
    if (current_ == rescan_) {
        rescan_ = current_ + kBuckets;
        size_t kept = 0;
        for (TimedMixinBase* pipe : overflow_) {
            const int64_t offset = OffsetOf(pipe);
            if (offset >= 0 && offset <= kMaxOffset) {
                BucketAt(offset).push_back(pipe);
            } else {
                overflow_[kept++] = pipe;
            }
        }
        overflow_.resize(kept);
    }
    due_.swap(BucketAt(0));
    for (size_t i = 0; i < due_.size(); ++i) {
        if (TimedMixinBase* pipe = due_[i]) File(pipe);
    }
    due_.clear();
    front_ = (front_ + 1) % kBuckets;
}

bool PipeTimeoutWheel::File(TimedMixinBase* pipe) {
    if (!pipe->armed.load(std::memory_order_relaxed)) AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), 320, kAssertCode);
    const PipeActivityStamp* stamp = pipe->ActiveStamp();
    if (stamp == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), 287, kAssertCode);
    const int64_t lastActivity = stamp->second;
    if (current_ - lastActivity < pipe->timeoutSeconds) {
        pipe->lastCheck = current_;
        pipe->remaining = pipe->timeoutSeconds + lastActivity - current_;
        if (pipe->remaining <= kMaxOffset) {
            BucketAt(pipe->remaining).push_back(pipe);
        } else {
            overflow_.push_back(pipe);
        }
        return true;
    }
    pipe->expired = true;
    pipe->armed.store(false, std::memory_order_relaxed);
    pipe->RaiseTimeout(DataPipeError(SE_NET_TIMEOUT));
    return false;
}

bool PipeTimeoutWheel::Remove(TimedMixinBase* pipe) {
    const int64_t offset = OffsetOf(pipe);
    if (offset >= 0 && offset <= kMaxOffset) {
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
