/*
 * Checks clock arithmetic, calendar and duration texts, and random sources, mostly by running
 * tables of inputs against fixed answers or against std::mt19937 as an independent reference. The
 * cached clocks, the time zone, the twister and rand() are process-wide state, so clock and zone
 * tests change them through scoped objects that undo the change, while each twister test that
 * expects exact outputs seeds it first. Tests that need a fresh process, or that expect the
 * process to stop, run their statement in a death-test child.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/time/CachedClock.h"
#include "support/ScopedTimeZone.h"
#include "util/time/Clocks.h"

namespace {

using testsupport::ScopedTimeZone;

// Restores both cached clock words after a test moved them.
class ScopedCachedClocks {
public:
    // Declare this before the first store to a cached clock: it captures the values at
    // construction, and the destructor puts them back even when a failed ASSERT leaves the test
    // early.
    ScopedCachedClocks() : wall_(CachedWallClock.load()), steady_(CachedSteadyClock.load()) {}
    ~ScopedCachedClocks() {
        CachedWallClock.store(wall_);
        CachedSteadyClock.store(steady_);
    }

private:
    int64_t wall_, steady_;
};

// ---- Time base ----

TEST(SteadyTimestamp, IsMonotonicSecondsPlusTheOffset) {
    // The reading under test is bracketed by two direct ones. Whole seconds may tick over between
    // the calls, so the result is held to a range rather than to one value.
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    int64_t t = SteadyTimestamp();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(t, before.tv_sec + 946080000);
    EXPECT_LE(t, after.tv_sec + 946080000);
}

TEST(SteadyToWallTime, ShiftsByTheCachedDifferenceButKeepsNeverAndAlways) {
    ScopedCachedClocks keep;
    CachedWallClock.store(1700000000);
    // The cached difference is 1700000000 - 946080500, so a steady time 100 seconds before the
    // cached one maps to 1699999900. The inputs 0 and -1 are markers and must come back unshifted.
    CachedSteadyClock.store(946080000 + 500);
    struct Case {
        int64_t steady, wall;
    } cases[] = {
        {0, 0},
        {-1, -1},
        {946080000 + 400, 1699999900},
        {946080000 + 500, 1700000000},
        {946080000 + 560, 1700000060},
    };
    for (const Case& c : cases) EXPECT_EQ(SteadyToWallTime(c.steady), c.wall) << c.steady;
}

TEST(GetUptimeSeconds, CountsFromTheSteadyStartTime) {
    ScopedCachedClocks keep;
    // The scoped object covers only the two cached clocks, so the start time is saved here and put
    // back by hand at the end.
    int64_t oldStart = GetStartSteadyTime();
    SetStartSteadyTime(946080000 + 1000);
    CachedSteadyClock.store(946080000 + 1042);
    EXPECT_EQ(GetUptimeSeconds(), 42);
    SetStartSteadyTime(oldStart);
}

// ---- Calendar helpers ----

TEST(FloorTo, RoundsTowardZeroToWholeHoursAndDays) {
    // Negative inputs tell truncation from a true floor: -3601 holds one whole hour and gives
    // -3600, not -7200, and -1 gives 0.
    struct Case {
        int64_t in, hour, day;
    } cases[] = {
        {0, 0, 0},
        {3599, 0, 0},
        {3600, 3600, 0},
        {7199, 3600, 0},
        {86399, 82800, 0},
        {86400, 86400, 86400},
        {1700000000, 1699999200, 1699920000},
        {-1, 0, 0},
        {-3601, -3600, 0},
        {-86401, -86400, -86400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloorToHour(c.in), c.hour) << c.in;
        EXPECT_EQ(FloorToDay(c.in), c.day) << c.in;
    }
}

TEST(LocalUtcOffset, IsEastPositiveSeconds) {
    // POSIX TZ strings count hours west of Greenwich as positive, the opposite of the result:
    // "EST5" is five hours behind UTC and yields -18000, "JST-9" yields 32400.
    struct Case {
        const char* tz;
        int64_t offset;
    } cases[] = {
        {"UTC0", 0},
        {"EST5", -5 * 3600},
        {"JST-9", 9 * 3600},
        {"IST-5:30", 5 * 3600 + 1800},
    };
    for (const Case& c : cases) {
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(LocalUtcOffset(), c.offset) << c.tz;
    }
}

TEST(DaysBetween, ComparesLocalCalendarDays) {
    // These are midnights in UTC. In Tokyo each falls at 09:00, which is why 20:00 UTC on 31
    // December is already 05:00 on 1 January there, while 10:00 UTC is still 19:00 on the 31st.
    constexpr time_t k2023_12_31 = 1703980800;
    constexpr time_t k2024_01_01 = 1704067200;
    constexpr time_t k2025_01_01 = 1735689600;
    struct Case {
        const char* tz;
        time_t a, b;
        int64_t days;
    } cases[] = {
        {"UTC0", k2024_01_01, k2024_01_01 + 86399, 0},
        {"UTC0", k2024_01_01, k2023_12_31, 1},  // across a year end
        {"UTC0", k2023_12_31, k2024_01_01, -1},
        {"UTC0", k2025_01_01, k2024_01_01, 365},  // a year counts 365 days, leap or not
        // 10:00 and 20:00 UTC on 31 December: one day in UTC, two in Tokyo.
        {"UTC0", k2023_12_31 + 72000, k2023_12_31 + 36000, 0},
        {"JST-9", k2023_12_31 + 72000, k2023_12_31 + 36000, 1},
    };
    for (const Case& c : cases) {
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(DaysBetween(c.a, c.b), c.days) << c.tz << " " << c.a << " " << c.b;
        EXPECT_EQ(IsDifferentDay(c.a, c.b), c.days != 0);
    }
}

TEST(DaysBetween, UnconvertibleTimesGiveZero) {
    // The year of this time does not fit the int field of struct tm, so the conversion to local
    // time fails. The failure must read as "same day" whichever argument it hits.
    const time_t huge = std::numeric_limits<time_t>::max();
    EXPECT_EQ(DaysBetween(huge, 0), 0);
    EXPECT_EQ(DaysBetween(0, huge), 0);
    EXPECT_FALSE(IsDifferentDay(huge, 86400 * 10));
}

TEST(FormatLocalTimePrefix, PutsTheLocalTimeBeforeTheText) {
    ScopedTimeZone tz("UTC0");
    struct Case {
        time_t t;
        const char* text;
        const char* want;
    } cases[] = {
        {86400 * 3 + 3661, "hello", "[01:01:01]  hello"},
        {86399, "", "[23:59:59]  "},
        {0, "%d stays", "[00:00:00]  %d stays"},
    };
    for (const Case& c : cases) {
        char* s = FormatLocalTimePrefix(c.t, c.text);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
        // The returned string is heap memory owned by the caller and must be released with free,
        // not delete.
        free(s);
    }
}

// ---- Remaining-time texts ----

TEST(FormatEta, PicksTwoUnitsAndRoundsTheSmaller) {
    // The unit pair is picked from the unrounded value, and rounding comes after. So 86399 is
    // still below a day and reads "24h 0m", not "1d 0h", and 5399 (1h 29m 59s) reads "1h 30m". A
    // year here is 52 weeks, 31449600 seconds; from four such years on, the text is empty.
    struct Case {
        int64_t s;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 0s"},
        {3599, "59m 59s"},
        {3600, "1h 0m"},
        {5399, "1h 30m"},
        {86399, "24h 0m"},
        {86400, "1d 0h"},
        {604799, "7d 0h"},
        {604800, "1w 0d"},
        {31449599, "52w 0d"},
        {31449600, "1y 0w"},
        {125798399, "4y 0w"},
        {125798400, ""},
        {4000000000LL, ""},
    };
    for (const Case& c : cases) {
        char buf[32];
        // The filler makes a missing terminator or a write past the end visible.
        memset(buf, 'x', sizeof(buf));
        FormatEta(buf, sizeof(buf), c.s);
        EXPECT_STREQ(buf, c.text) << c.s;
    }
}

TEST(FormatEta, IsCutToTheBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The size counts the terminator: 4 leaves room for "59m" and the NUL, and the byte after them
    // must keep its filler.
    FormatEta(buf, 4, 3599);
    EXPECT_STREQ(buf, "59m");
    EXPECT_EQ(buf[4], 'x');
    FormatEta(buf, 0, 3599);  // no room at all: nothing written
    EXPECT_EQ(buf[0], '5');
}

// ---- Shared Mersenne Twister ----

TEST(MtRandom32, FollowsTheReferenceSequence) {
    // The standard engine implements the same algorithm with the same seeding.
    for (uint32_t seed : {5489u, 1u, 0u, 0xFFFFFFFFu}) {
        MtSeed(seed);
        std::mt19937 ref(seed);
        // The generator refills its state every 624 outputs, so 2000 draws cross several refills.
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(MtRandom32(), ref()) << seed << " #" << i;
    }
}

TEST(MtSeedByArray, FollowsTheReferenceSequence) {
    // First outputs of the published init_by_array test vector.
    const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    // The length counts 32-bit words, not bytes.
    MtSeedByArray(key, 4);
    const uint32_t want[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    for (uint32_t w : want) EXPECT_EQ(MtRandom32(), w);
}

TEST(MtRandomFill, TakesLittleEndianWordsAndLowBytesForTheTail) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{10}, size_t{17}}) {
        SCOPED_TRACE(len);
        MtSeed(7);
        // The extra last byte is a sentinel against writing past len, and it keeps the buffer
        // non-empty when len is 0.
        std::vector<uint8_t> got(len + 1, 0xEE);
        MtRandomFill(got.data(), len);
        std::mt19937 ref(7);
        std::vector<uint8_t> want;
        while (want.size() < len) {
            // For len 10 this draws three words: two used whole, and the low two bytes of the
            // third.
            uint32_t v = ref();
            for (int b = 0; b < 4 && want.size() < len; ++b) want.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(len)), want);
        EXPECT_EQ(got[len], 0xEE);
        // A partial last group used up a whole output.
        EXPECT_EQ(MtRandom32(), ref());
    }
}

TEST(MtRandom32, ConcurrentCallersShareOneSequence) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    MtSeed(42);
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            drawn[t].reserve(kPerThread);
            uint8_t four[4];
            for (int i = 0; i < kPerThread; ++i) {
                // Alternating the two entry points shows that they draw from the same state under
                // the same exclusion. The four filled bytes are reassembled lowest first, giving
                // back the word they came from.
                if (i % 2) {
                    drawn[t].push_back(MtRandom32());
                } else {
                    MtRandomFill(four, 4);
                    drawn[t].push_back(static_cast<uint32_t>(four[0]) | four[1] << 8 |
                                       four[2] << 16 | static_cast<uint32_t>(four[3]) << 24);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    std::mt19937 ref(42);
    // Which thread gets which output is unpredictable, so both lists are sorted and compared as
    // multisets; a duplicated or lost output would show up as a difference.
    std::vector<uint32_t> want(all.size());
    for (auto& w : want) w = ref();
    // Every output handed out exactly once, none invented.
    std::sort(all.begin(), all.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
}

TEST(MtRandom32DeathTest, UnseededTwisterIsSeededFromTheKernel) {
    // The threadsafe style starts the child by running the test binary again, so seeds set by
    // earlier tests are not present there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::mt19937 fixed;  // the algorithm's default seed
            bool differs = false;
            for (int i = 0; i < 4; ++i) differs |= MtRandom32() != fixed();
            _exit(differs ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Secret bytes and bounded integers ----

TEST(RandomBytesMt, FillsWithFreshBytes) {
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    RandomBytesMt(a.data(), a.size());
    RandomBytesMt(b.data(), b.size());
    EXPECT_NE(a, b);
    // Every byte value shows up in 4 KiB of uniform bytes (chance of a miss ~1e-5).
    std::set<uint8_t> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    EXPECT_EQ(seen.size(), 256u);
    // The twister's state does not decide them.
    MtSeed(1);
    // Both calls start from the same twister seed, so bytes drawn from it would come out equal.
    RandomBytesMt(a.data(), 64);
    MtSeed(1);
    RandomBytesMt(b.data(), 64);
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 64), std::vector<uint8_t>(b.begin(), b.begin() + 64));
}

TEST(RandomBytesMtDeathTest, StopsWhenTheKernelGivesNoBytes) {
    // A read-only page makes the kernel refuse; a fallback generator would
    // write into it and die of SIGSEGV instead of stopping on purpose.
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Any end other than SIGSEGV is accepted, but the call must not return: a statement that
    // finishes without ending the child fails the test.
    EXPECT_EXIT(RandomBytesMt(p, 16),
                [](int status) { return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV); }, "");
    munmap(p, static_cast<size_t>(page));
}

TEST(RandomInRange, StaysInsideInclusiveBounds) {
    struct Case {
        int32_t lo, hi;
    } cases[] = {{7, 7}, {-3, 3}, {3, -3}, {0, 1}};
    for (const Case& c : cases) {
        // The bounds may be given in either order, as in {3, -3}, so they are sorted before
        // checking.
        int32_t lo = std::min(c.lo, c.hi), hi = std::max(c.lo, c.hi);
        std::set<int32_t> seen;
        for (int i = 0; i < 2000; ++i) {
            int32_t v = RandomInRange(c.lo, c.hi);
            ASSERT_GE(v, lo);
            ASSERT_LE(v, hi);
            seen.insert(v);
        }
        // With at most seven possible values, 2000 draws practically hit each one, so this also
        // proves that both ends are reachable.
        EXPECT_EQ(seen.size(), static_cast<size_t>(hi - lo + 1)) << c.lo << ".." << c.hi;
    }
    // The full range holds 2^32 values, one more than 32 bits can count. Any result is valid, so
    // the call only has to complete.
    int32_t v = RandomInRange(INT32_MIN, INT32_MAX);
    (void)v;
}

TEST(RandomInRange, IsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&bad] {
            for (int i = 0; i < 20000; ++i) {
                int32_t v = RandomInRange(10, 20);
                if (v < 10 || v > 20) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SeedRand, SeedsRandDifferentlyEachTime) {
    SeedRand();
    int a[4];
    // Equal seeds make rand() repeat its sequence, so four values in a row are compared; one
    // chance match does not fail the test.
    for (int& v : a) v = rand();
    SeedRand();
    int b[4];
    for (int& v : b) v = rand();
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

}  // namespace
