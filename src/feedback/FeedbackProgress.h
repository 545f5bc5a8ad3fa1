#pragma once
// How far a report has got: done of total steps, as a percent. A worker
// advances it while the report prepares; the core thread reads it for the
// progress ping. The recursive mutex guards all three fields, and the
// change callback runs under it.

#include <cstdint>
#include <functional>
#include <mutex>

class FeedbackProgress {
public:
    using OnChange = std::function<void(unsigned percent)>;

    // Calls the callback when the percent differs from before.
    void Set(uint64_t done, uint64_t total);
    // Sets the callback together with the counts, without calling it.
    void Reset(uint64_t done, uint64_t total, OnChange onChange);
    // done = min(done + n, total); calls the callback only when the percent grew.
    void Advance(uint64_t n);
    // done = total, without calling the callback.
    void Complete();
    // done * 100 / total; 100 when total is 0.
    unsigned GetPercent() const;
    uint64_t GetDone() const;
    uint64_t GetTotal() const;

private:
    unsigned PercentLocked() const;

    mutable std::recursive_mutex mutex_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    OnChange onChange_ = [](unsigned) {};
};
