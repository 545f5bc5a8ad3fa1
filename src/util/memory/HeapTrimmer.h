#pragma once
// Gives the malloc arenas' freed pages back to the system after bursts.
// Queues of jobs, log lines and entry copies made by the thousand while a
// folder is indexed or merged are freed on other threads than the ones that
// made them; the arenas keep those pages, so the resident size stays at the
// burst's peak and grows with each burst. malloc_trim returns them, but it
// walks every arena (tens of milliseconds on a large heap), so it runs on a
// short-lived helper thread, and only when the resident bytes that hold no
// heap block in use have grown by a step since the last trim, or once after
// a quiet spell. Heap in use is left out: a folder tree growing by a million
// entries gives nothing back, while a drained queue that leaves the resident
// size where it was does.
//
// Reading the heap in use (mallinfo2) walks the arenas' free lists too:
// microseconds on a quiet heap, milliseconds while thousands of blocks a
// second are freed, so the helper reads it as well and the owner's tick only
// starts and joins the helper.
//
// Threads: Tick and the destructor on one owner thread (the core thread).
// The helper thread reads the resident size and the heap in use, decides by
// a copy of the policy and calls malloc_trim; it shares only the atomics
// below with the owner and is joined on the owner's thread before the next
// one starts and in the destructor.

#include <atomic>
#include <cstdint>
#include <thread>

// When a trim is due: pure arithmetic on the resident size and the heap's
// bytes in use, for the trimmer and its tests. What is resident beyond the
// heap in use (freed pages, and what lies outside the heap) is the unused
// size.
class HeapTrimPolicy {
public:
    // Growth of the unused size over what the last trim left that calls for
    // a trim. At the end of a large intake the drained batches free some
    // 10 MB a second, and all that waits for the next trim adds to the peak.
    static constexpr uint64_t kGrowthStep = uint64_t(16) << 20;
    // Growth trims are at least this many seconds apart.
    static constexpr int64_t kMinGapSeconds = 1;
    // After this many seconds without a trim, any growth above the slack is
    // given back once.
    static constexpr int64_t kQuietSeconds = 30;
    static constexpr uint64_t kQuietSlack = uint64_t(4) << 20;

    // now: coarse seconds; rss: the resident size in bytes now (0: unknown);
    // inUse: the bytes of heap blocks in use.
    bool Due(int64_t now, uint64_t rss, uint64_t inUse) const;
    // A trim started at now left the resident size at rssAfter with inUse
    // bytes of heap in use.
    void Trimmed(int64_t now, uint64_t rssAfter, uint64_t inUse);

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

    // Once a second (now: coarse seconds): joins a helper that is over and
    // starts one that measures and trims when a trim is due.
    void Tick(int64_t now);
    // A helper was started and not joined yet (by a later Tick).
    bool Running() const { return helper_.joinable(); }

private:
    HeapTrimPolicy policy_;
    std::thread helper_;
    // Set by the helper when it is over; the owner then joins it, and
    // records the trim when trimmed_ is set.
    std::atomic<bool> done_{false};
    std::atomic<bool> trimmed_{false};
    std::atomic<uint64_t> rssAfter_{0};
    std::atomic<uint64_t> inUseAfter_{0};
    int64_t startedAt_ = 0;
};
