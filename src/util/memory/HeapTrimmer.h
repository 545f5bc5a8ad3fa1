#pragma once
// Gives the malloc arenas' freed pages back to the system after bursts.
// Queues of jobs, log lines and entry copies made by the thousand while a
// folder is indexed or merged are freed on other threads than the ones that
// made them; the arenas keep those pages, so the resident size stays at the
// burst's peak and grows with each burst. malloc_trim returns them, but it
// walks every arena (tens of milliseconds on a large heap), so it runs on a
// short-lived helper thread, and only when the resident size has grown by a
// step since the last trim, or once after a quiet spell.
//
// Threads: Tick and the destructor on one owner thread (the core thread).
// The helper thread calls malloc_trim and reads the resident size; it shares
// only the atomics below with the owner and is joined on the owner's thread
// before the next one starts and in the destructor.

#include <atomic>
#include <cstdint>
#include <thread>

// When a trim is due: pure arithmetic on the resident size, for the trimmer
// and its tests.
class HeapTrimPolicy {
public:
    // Growth of the resident size over the size left by the last trim that
    // calls for a trim.
    static constexpr uint64_t kGrowthStep = uint64_t(32) << 20;
    // Growth trims are at least this many seconds apart.
    static constexpr int64_t kMinGapSeconds = 2;
    // After this many seconds without a trim, any growth above the slack is
    // given back once.
    static constexpr int64_t kQuietSeconds = 30;
    static constexpr uint64_t kQuietSlack = uint64_t(4) << 20;

    // now: coarse seconds; rss: the resident size in bytes now.
    bool Due(int64_t now, uint64_t rss) const;
    // A trim started at now left the resident size at rssAfter.
    void Trimmed(int64_t now, uint64_t rssAfter);

private:
    int64_t last_ = 0;
    uint64_t base_ = 0;
};

class HeapTrimmer {
public:
    HeapTrimmer() = default;
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    // Once a second (now: coarse seconds): starts a trim when one is due and
    // none runs.
    void Tick(int64_t now);
    // A trim was started and its helper not joined yet (by a later Tick).
    bool Running() const { return helper_.joinable(); }

private:
    HeapTrimPolicy policy_;
    std::thread helper_;
    // Set by the helper when its trim is over; the owner then joins it.
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> rssAfter_{0};
    int64_t startedAt_ = 0;
};
