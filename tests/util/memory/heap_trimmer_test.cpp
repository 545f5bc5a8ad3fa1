#include "util/memory/HeapTrimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/time/MonotonicClock.h"

namespace {

constexpr uint64_t kTrimMiB = uint64_t(1) << 20;

TEST(HeapTrimPolicy, TrimsAfterAStepOfUnusedGrowthOrOnceAfterAQuietSpell) {
    const int64_t t0 = 1000;
    const uint64_t base = 100 * kTrimMiB;
    const uint64_t inUse = 60 * kTrimMiB;
    const uint64_t step = HeapTrimPolicy::kGrowthStep;
    const struct Case {
        const char* what;
        int64_t now;
        uint64_t rss;
        uint64_t inUse;
        bool due;
    } cases[] = {
        {"no growth", t0 + 1, base, inUse, false},
        {"growth below the step", t0 + 5, base + step - 1, inUse, false},
        {"a step of growth", t0 + HeapTrimPolicy::kMinGapSeconds, base + step, inUse, true},
        {"a step of growth too soon", t0 + HeapTrimPolicy::kMinGapSeconds - 1, base + step, inUse, false},
        // A drained queue: its pages stay resident, nothing grows.
        {"a step freed, the size kept", t0 + HeapTrimPolicy::kMinGapSeconds, base, inUse - step, true},
        // A folder tree taking in entries: all it grows by is in use.
        {"growth all in use", t0 + HeapTrimPolicy::kMinGapSeconds, base + 4 * step, inUse + 4 * step, false},
        {"quiet, within the slack", t0 + HeapTrimPolicy::kQuietSeconds, base + HeapTrimPolicy::kQuietSlack, inUse,
         false},
        {"quiet, above the slack", t0 + HeapTrimPolicy::kQuietSeconds, base + HeapTrimPolicy::kQuietSlack + 1, inUse,
         true},
        {"above the slack, not yet quiet", t0 + HeapTrimPolicy::kQuietSeconds - 1,
         base + HeapTrimPolicy::kQuietSlack + 1, inUse, false},
        {"shrunk", t0 + 100, base / 2, inUse, false},
        // Blocks handed out and never touched count as in use only.
        {"more in use than resident", t0 + 100, base, 2 * base, false},
        {"size unknown", t0 + 100, 0, 0, false},
    };
    for (const Case& c : cases) {
        HeapTrimPolicy policy;
        policy.Trimmed(t0, base, inUse);
        EXPECT_EQ(policy.Due(c.now, c.rss, c.inUse), c.due) << c.what;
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

// A burst's blocks freed after the last trim leave the resident size where
// that trim left it (the fault: no trim came until a quiet spell, and the
// pages stayed); the next tick after the gap gives them back.
TEST(HeapTrimmer, TickGivesPagesFreedSinceTheLastTrimBack) {
    constexpr size_t kBlocks = 1 << 20;  // 1M blocks of 96 bytes: about 112 MiB with headers
    std::vector<void*> blocks(kBlocks);
    std::thread burst([&blocks] {
        for (void*& b : blocks) {
            b = std::malloc(96);
            static_cast<volatile char*>(b)[0] = 1;
        }
    });
    burst.join();

    HeapTrimmer trimmer;
    int64_t now = 1000;
    const auto settle = [&trimmer, &now] {
        while (trimmer.Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            trimmer.Tick(now);
        }
    };
    trimmer.Tick(now);
    settle();
    // Every block but the last: the arena's top stays in use.
    for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
    [[maybe_unused]] const uint64_t before = GetProcessResidentSize();

    now += HeapTrimPolicy::kMinGapSeconds;
    trimmer.Tick(now);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(trimmer.Running());
#endif
    settle();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GT(before, 100 * kTrimMiB);
    EXPECT_LT(GetProcessResidentSize() + 64 * kTrimMiB, before);
#endif
    std::free(blocks.back());
}

}  // namespace
