#include "util/memory/HeapTrimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/time/MonotonicClock.h"

namespace {

constexpr uint64_t kTrimMiB = uint64_t(1) << 20;

TEST(HeapTrimPolicy, TrimsAfterAStepOfGrowthOrOnceAfterAQuietSpell) {
    const int64_t t0 = 1000;
    const uint64_t base = 100 * kTrimMiB;
    const struct Case {
        const char* what;
        int64_t now;
        uint64_t rss;
        bool due;
    } cases[] = {
        {"no growth", t0 + 1, base, false},
        {"growth below the step", t0 + 5, base + HeapTrimPolicy::kGrowthStep - 1, false},
        {"a step of growth", t0 + HeapTrimPolicy::kMinGapSeconds, base + HeapTrimPolicy::kGrowthStep, true},
        {"a step of growth too soon", t0 + HeapTrimPolicy::kMinGapSeconds - 1, base + HeapTrimPolicy::kGrowthStep,
         false},
        {"quiet, within the slack", t0 + HeapTrimPolicy::kQuietSeconds, base + HeapTrimPolicy::kQuietSlack, false},
        {"quiet, above the slack", t0 + HeapTrimPolicy::kQuietSeconds, base + HeapTrimPolicy::kQuietSlack + 1, true},
        {"above the slack, not yet quiet", t0 + HeapTrimPolicy::kQuietSeconds - 1,
         base + HeapTrimPolicy::kQuietSlack + 1, false},
        {"shrunk", t0 + 100, base / 2, false},
        {"size unknown", t0 + 100, 0, false},
    };
    for (const Case& c : cases) {
        HeapTrimPolicy policy;
        policy.Trimmed(t0, base);
        EXPECT_EQ(policy.Due(c.now, c.rss), c.due) << c.what;
    }
}

TEST(HeapTrimmer, ResidentSizeIsReadFromTheSystem) {
    const uint64_t rss = GetProcessResidentSize();
    EXPECT_GT(rss, kTrimMiB);
    EXPECT_LT(rss, uint64_t(1) << 40);
}

// Small blocks made and freed on another thread stay in that thread's arena
// (the fault: the resident size kept the burst's peak); the trimmer's tick
// gives their pages back. Under the sanitizers their own allocators keep
// freed blocks, so only the trimmer's run is checked there.
TEST(HeapTrimmer, TickGivesABurstsFreedPagesBack) {
    constexpr size_t kBlocks = 1 << 20;  // 1M blocks of 96 bytes: about 112 MiB with headers
    void* last = nullptr;
    std::thread burst([&last] {
        std::vector<void*> blocks(kBlocks);
        for (void*& b : blocks) {
            b = std::malloc(96);
            static_cast<volatile char*>(b)[0] = 1;
        }
        // Every block but the last: the arena's top stays in use, so only a
        // trim gives the pages below it back.
        for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
        last = blocks.back();
    });
    burst.join();
    [[maybe_unused]] const uint64_t before = GetProcessResidentSize();

    HeapTrimmer trimmer;
    int64_t now = 1000;
    trimmer.Tick(now);
    EXPECT_TRUE(trimmer.Running());
    // A later tick joins the helper once its trim is over.
    while (trimmer.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        trimmer.Tick(now);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GT(before, 100 * kTrimMiB);
    EXPECT_LT(GetProcessResidentSize() + 64 * kTrimMiB, before);
#endif
    std::free(last);
}

}  // namespace
