#include "feedback/FeedbackProgress.h"

#include <algorithm>
#include <utility>

unsigned FeedbackProgress::PercentLocked() const {
    if (total_ == 0) return 100;
    return static_cast<unsigned>(done_ * 100 / total_);
}

void FeedbackProgress::Set(uint64_t done, uint64_t total) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const unsigned before = PercentLocked();
    done_ = done;
    total_ = total;
    const unsigned after = PercentLocked();
    if (after != before && onChange_) onChange_(after);
}

void FeedbackProgress::Reset(uint64_t done, uint64_t total, OnChange onChange) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    done_ = done;
    total_ = total;
    onChange_ = std::move(onChange);
}

void FeedbackProgress::Advance(uint64_t n) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const unsigned before = PercentLocked();
    done_ = std::min(done_ + n, total_);
    const unsigned after = PercentLocked();
    if (after > before && onChange_) onChange_(after);
}

void FeedbackProgress::Complete() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    done_ = total_;
}

unsigned FeedbackProgress::GetPercent() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return PercentLocked();
}

uint64_t FeedbackProgress::GetDone() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return done_;
}

uint64_t FeedbackProgress::GetTotal() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return total_;
}
