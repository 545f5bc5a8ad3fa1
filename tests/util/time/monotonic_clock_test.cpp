#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

// ---- Monotonic clock ----

struct FirstUse {
    const char* name;
    void (*first)(uint64_t* reading);
};

const FirstUse kFirstUses[] = {
    {"micros", [](uint64_t* r) { *r = GetMonotonicMicros(); }},
    {"millis", [](uint64_t* r) { *r = GetMonotonicMillis(); }},
    {"init", [](uint64_t* r) {
         InitMonotonicClock();
         *r = GetMonotonicMicros() / 1000000;  // well below a second after init
     }},
};

TEST(MonotonicClockDeathTest, FirstReadingIsZeroAndLaterOnesCountFromIt) {
    // A fresh process per case, so that this is the clock's very first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FirstUse& c : kFirstUses) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                uint64_t first = 1;
                c.first(&first);
                SleepMs(30);
                uint64_t micros = GetMonotonicMicros();
                uint64_t millis = GetMonotonicMillis();
                // Counting from the first use, not from boot: a few seconds at most.
                bool ok = first == 0 && micros >= 30000 && micros < 60000000 && millis >= 30 &&
                          millis < 60000;
                fflush(nullptr);
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(MonotonicClock, MillisAndMicrosAreTheSameClock) {
    InitMonotonicClock();
    for (int i = 0; i < 1000; ++i) {
        uint64_t m1 = GetMonotonicMillis();
        uint64_t u = GetMonotonicMicros();
        uint64_t m2 = GetMonotonicMillis();
        ASSERT_LE(m1, u / 1000);
        ASSERT_LE(u / 1000, m2);
    }
}

TEST(MonotonicClock, SleepMsSleepsAtLeastTheTime) {
    // 1,001 ms needs both a seconds and a nanoseconds part.
    for (uint32_t ms : {0u, 1u, 25u, 1001u}) {
        SCOPED_TRACE(ms);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SleepMs(ms), 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms));
    }
}

// ---- Random bytes ----

TEST(ReadRandomBytes, FillsLargeBuffersCompletely) {
    // Beyond what one getrandom call returns (32 MiB - 1).
    const uint32_t size = (32u << 20) + 16;
    std::vector<uint8_t> buf(size, 0);
    ASSERT_EQ(ReadRandomBytes(buf.data(), size), size);
    // The tail really was written.
    bool tailWritten = false;
    for (uint32_t i = size - 64; i < size; ++i) tailWritten |= buf[i] != 0;
    EXPECT_TRUE(tailWritten);
}

TEST(ReadRandomBytes, SuccessiveReadsDiffer) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(ReadRandomBytes(a, sizeof(a)), sizeof(a));
    ASSERT_EQ(ReadRandomBytes(b, sizeof(b)), sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(ReadRandomBytes(a, 0), 0u);
}

TEST(ReadRandomBytes, ReportsRefusalThroughTheCount) {
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(ReadRandomBytes(p, 16), 0u);
    EXPECT_EQ(errno, EFAULT);
    munmap(p, static_cast<size_t>(page));
}

TEST(SeedRandomGenerator, SeedsTheSharedTwisterUnpredictably) {
    MtSeed(5489);
    uint32_t fixed[4];
    for (uint32_t& v : fixed) v = MtRandom32();

    ASSERT_TRUE(SeedRandomGenerator());
    uint32_t first[4];
    for (uint32_t& v : first) v = MtRandom32();
    ASSERT_TRUE(SeedRandomGenerator());
    uint32_t second[4];
    for (uint32_t& v : second) v = MtRandom32();

    EXPECT_NE(memcmp(first, fixed, sizeof(first)), 0);
    EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
}

// ---- Executable path ----

TEST(GetExecutablePath, WritesThePathAndCutsItWhenTooLong) {
    const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    const uint32_t len = static_cast<uint32_t>(path.size());
    struct Case {
        uint32_t size;
        uint32_t count;
        bool cut;
    } cases[] = {
        {len + 100, len, false},
        {len + 1, len, false},
        {len, len - 1, true},  // exactly as long as the path: no room for the NUL
        {2, 1, true},
        {1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buf(c.size + 8, 'x');
        errno = 0;
        EXPECT_EQ(GetExecutablePath(nullptr, buf.data(), c.size), c.count);
        EXPECT_EQ(std::string(buf.data()), path.substr(0, c.count));
        EXPECT_EQ(errno, c.cut ? ENOBUFS : 0);
        EXPECT_EQ(buf[c.size], 'x');  // nothing past the buffer
    }
}

TEST(GetExecutablePath, RejectsAModuleHandle) {
    char buf[64] = "unchanged";
    int module = 0;
    errno = 0;
    EXPECT_EQ(GetExecutablePath(&module, buf, sizeof(buf)), 0u);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_STREQ(buf, "unchanged");
}

// ---- Open-file limit ----

TEST(RaiseOpenFileLimitDeathTest, RaisesTheSoftLimitTowardsTheCap) {
    struct Case {
        rlim_t soft, hard;
        int32_t expected;
    } cases[] = {
        {256, 4096, 4096},      // hard limit below the cap
        {256, 9000, 8192},      // capped
        {10240, 12000, 10240},  // already above the cap: kept
        {8192, 8192, 8192},
    };
    rlimit current{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soft);
        // Without privilege a hard limit can only be lowered.
        if (current.rlim_max != RLIM_INFINITY && c.hard > current.rlim_max) continue;
        // Lowering the hard limit cannot be undone: do it in a child.
        auto child = [&c] {
            rlimit rl{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
            int32_t r = RaiseOpenFileLimit();
            getrlimit(RLIMIT_NOFILE, &rl);
            bool ok = r == c.expected && rl.rlim_cur == static_cast<rlim_t>(c.expected) &&
                      rl.rlim_max == c.hard;
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

// ---- Environment, run id ----

TEST(GetEnvironmentString, GivesTheValueOrEmpty) {
    setenv("CLOCK_TEST_VALUE", "a b=c", 1);
    EXPECT_EQ(GetEnvironmentString("CLOCK_TEST_VALUE"), "a b=c");
    unsetenv("CLOCK_TEST_VALUE");
    EXPECT_EQ(GetEnvironmentString("CLOCK_TEST_VALUE"), "");
}

TEST(RunIdDeathTest, IsEmptyUntilCreatedThenFixed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool emptyBefore = GetRunId()[0] == '\0';
            InitRunId();
            std::string id = GetRunId();
            InitRunId();
            bool ok = emptyBefore && id.size() == 16 && id == GetRunId() &&
                      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789-_") == std::string::npos;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Host facts ----

TEST(GetMachineId, IsTheDigestOfTheMachineIdentity) {
    uint8_t a[kMachineIdSize], b[kMachineIdSize];
    GetMachineId(a);
    GetMachineId(b);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(a[0] | a[1] | a[2] | a[3], 0);

    std::string id;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (in >> id) break;
    }
    if (id.empty()) GTEST_SKIP() << "no machine identity on this host";
    uint8_t digest[20];
    unsigned int n = 0;
    ASSERT_TRUE(EVP_Digest(id.data(), id.size(), digest, &n, EVP_sha1(), nullptr));
    EXPECT_EQ(memcmp(a + 4, digest, 20), 0);
}

TEST(GetOsDescription, JoinsKernelNameReleaseAndMachine) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(GetOsDescription(), std::string(u.sysname) + "_" + u.release + "_" + u.machine);
}

TEST(GetHostNamePosix, GivesTheHostName) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(GetHostNamePosix(), name);
}

TEST(GetMaxFileSizeDeathTest, IsTheResourceLimitUnderTheVolumeCap) {
    constexpr uint64_t kNoCap = UINT64_MAX - 1;
    EXPECT_EQ(GetMaxFileSize("/no/such/volume/path"), kNoCap);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rl), 0);
    EXPECT_EQ(GetMaxFileSize("/"), std::min<uint64_t>(rl.rlim_cur, kNoCap));
    auto child = [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);
        _exit(GetMaxFileSize("/") == (1u << 20) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(GetProcessUsage, ReportsMemoryAndCpuTime) {
    // Spend some CPU on this thread first (bounded by a generous deadline).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ProcessUsage u;
    volatile uint64_t sink = 0;
    do {
        for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<uint64_t>(i);
        ASSERT_TRUE(GetProcessUsage(&u));
    } while (u.callerUserMicros + u.callerSystemMicros < 50000 &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_GT(u.residentBytes, 0u);
    EXPECT_GE(u.virtualBytes, u.residentBytes);
    EXPECT_GE(u.callerUserMicros + u.callerSystemMicros, 50000u);
    // The process total holds the calling thread's share.
    EXPECT_GE(u.userMicros + u.systemMicros, u.callerUserMicros + u.callerSystemMicros);
    // Per-thread sums come in clock ticks: allow one tick per counter.
    EXPECT_GE(u.threadsUserMicros + u.threadsSystemMicros + 20000,
              u.callerUserMicros + u.callerSystemMicros);
    EXPECT_GT(GetProcessResidentSize(), 0u);
    EXPECT_GE(GetProcessVirtualSize(), GetProcessResidentSize());
}

}  // namespace
