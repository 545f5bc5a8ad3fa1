#include "util/time/Clocks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "util/codec/ByteOrder.h"
#include "util/time/CachedClock.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"
#include "util/string/strfmt.h"

namespace {

std::atomic<int64_t> g_startWallTime{0};
std::atomic<int64_t> g_startSteadyTime{0};

// ---- Shared Mersenne Twister (the published MT19937) ----

constexpr int kMtN = 624;
constexpr int kMtM = 397;
constexpr uint32_t kMtMatrixA = 0x9908b0dfu;
constexpr uint32_t kMtUpper = 0x80000000u;
constexpr uint32_t kMtLower = 0x7fffffffu;

struct MtState {
    std::mutex mutex;
    uint32_t mt[kMtN];
    int index = kMtN + 1;  // kMtN + 1: never seeded
};

MtState& Mt() {
    static MtState state;
    return state;
}

void MtInitGenrand(MtState& s, uint32_t seed) {
    s.mt[0] = seed;
    for (int i = 1; i < kMtN; ++i)
        s.mt[i] = 1812433253u * (s.mt[i - 1] ^ (s.mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    s.index = kMtN;
}

void MtInitByArray(MtState& s, const uint32_t* key, size_t count) {
    MtInitGenrand(s, 19650218u);
    int i = 1;
    size_t j = 0;
    for (size_t k = std::max<size_t>(kMtN, count); k; --k) {
        uint32_t word = count ? key[j] : 0;
        s.mt[i] = (s.mt[i] ^ ((s.mt[i - 1] ^ (s.mt[i - 1] >> 30)) * 1664525u)) + word +
                  static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= kMtN) {
            s.mt[0] = s.mt[kMtN - 1];
            i = 1;
        }
        if (j >= count) j = 0;
    }
    for (int k = kMtN - 1; k; --k) {
        s.mt[i] = (s.mt[i] ^ ((s.mt[i - 1] ^ (s.mt[i - 1] >> 30)) * 1566083941u)) -
                  static_cast<uint32_t>(i);
        ++i;
        if (i >= kMtN) {
            s.mt[0] = s.mt[kMtN - 1];
            i = 1;
        }
    }
    s.mt[0] = 0x80000000u;
}

// Kernel randomness or a stop: used where a predictable value would be a fault.
void ReadRandomOrDie(void* buffer, size_t length, const char* source, int line) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length) {
        uint32_t want = static_cast<uint32_t>(std::min<size_t>(length, 0x40000000u));
        if (ReadRandomBytes(p, want) != want) AssertFailed(source, line, kAssertCode);
        p += want;
        length -= want;
    }
}

uint32_t MtNext(MtState& s) {
    if (s.index >= kMtN) {
        if (s.index == kMtN + 1) {
            // Nobody seeded it: identifiers drawn from the fixed default seed
            // would repeat in every process.
            uint32_t key[8];
            ReadRandomOrDie(key, sizeof(key), QS_ASSERT_SOURCE("util/util"), __LINE__);
            MtInitByArray(s, key, 8);
        }
        int k = 0;
        for (; k < kMtN - kMtM; ++k) {
            uint32_t y = (s.mt[k] & kMtUpper) | (s.mt[k + 1] & kMtLower);
            s.mt[k] = s.mt[k + kMtM] ^ (y >> 1) ^ ((y & 1u) ? kMtMatrixA : 0u);
        }
        for (; k < kMtN - 1; ++k) {
            uint32_t y = (s.mt[k] & kMtUpper) | (s.mt[k + 1] & kMtLower);
            s.mt[k] = s.mt[k + (kMtM - kMtN)] ^ (y >> 1) ^ ((y & 1u) ? kMtMatrixA : 0u);
        }
        uint32_t y = (s.mt[kMtN - 1] & kMtUpper) | (s.mt[0] & kMtLower);
        s.mt[kMtN - 1] = s.mt[kMtM - 1] ^ (y >> 1) ^ ((y & 1u) ? kMtMatrixA : 0u);
        s.index = 0;
    }
    uint32_t y = s.mt[s.index++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

// ---- Engine for bounded integers ----

struct Engine {
    std::mutex mutex;
    std::mt19937 engine;  // default seed until first use
    bool seeded = false;
};

Engine& IntEngine() {
    static Engine e;
    return e;
}

// Caller holds the engine's mutex.
void SeedEngineOnce(Engine& e) {
    if (e.seeded) return;
    std::vector<uint32_t> words(624);
    uint32_t bytes = static_cast<uint32_t>(words.size() * sizeof(uint32_t));
    if (ReadRandomBytes(words.data(), bytes) < bytes)
        AssertFailed(QS_ASSERT_SOURCE("util/util"), 230, kAssertCode);
    std::seed_seq seq(words.begin(), words.end());
    e.engine.seed(seq);
    e.seeded = true;
}

// English defaults of the remaining-time texts, by their language-table id.
const char* EtaFormatText(int textId) {
    switch (textId) {
        case 233: return "%dd %dh";
        case 234: return "%dh %dm";
        case 235: return "%dm %ds";
        case 236: return "%ds";
        case 237: return "%dw %dd";
        case 238: return "%dy %dw";
        default: return "";
    }
}

}  // namespace

int64_t SteadyTimestamp() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) + kSteadyTimestampOffset;
}

int64_t SteadyToWallTime(int64_t t) {
    if (t == 0 || t == -1) return t;
    return t + (CachedWallClock.load(std::memory_order_relaxed) -
                CachedSteadyClock.load(std::memory_order_relaxed));
}

void SetStartWallTime(int64_t t) { g_startWallTime.store(t, std::memory_order_relaxed); }
int64_t GetStartWallTime() { return g_startWallTime.load(std::memory_order_relaxed); }
void SetStartSteadyTime(int64_t t) { g_startSteadyTime.store(t, std::memory_order_relaxed); }
int64_t GetStartSteadyTime() { return g_startSteadyTime.load(std::memory_order_relaxed); }

int64_t GetUptimeSeconds() {
    return CachedSteadyClock.load(std::memory_order_relaxed) - GetStartSteadyTime();
}

int64_t FloorToHour(int64_t seconds) { return seconds / 3600 * 3600; }
int64_t FloorToDay(int64_t seconds) { return seconds / 86400 * 86400; }

int64_t LocalUtcOffset() {
    time_t now = time(nullptr);
    tm utc{};
    if (!gmtime_r(&now, &utc)) return 0;
    utc.tm_isdst = -1;
    return static_cast<int64_t>(now) - static_cast<int64_t>(mktime(&utc));
}

int64_t DaysBetween(time_t a, time_t b) {
    tm ta{}, tb{};
    if (!localtime_r(&a, &ta) || !localtime_r(&b, &tb)) return 0;
    return static_cast<int64_t>(ta.tm_year - tb.tm_year) * 365 + (ta.tm_yday - tb.tm_yday);
}

bool IsDifferentDay(time_t a, time_t b) { return DaysBetween(a, b) != 0; }

void FormatEta(char* buf, size_t size, int64_t s) {
    if (!buf || size == 0) return;
    auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
    if (s < 60) {
        StrFormatBuf(buf, size, EtaFormatText(236), i32(s));
    } else if (s < 3600) {
        StrFormatBuf(buf, size, EtaFormatText(235), i32(s / 60), i32(s % 60));
    } else if (s < 86400) {
        StrFormatBuf(buf, size, EtaFormatText(234), i32((s + 30) / 3600), i32((s + 30) / 60 % 60));
    } else if (s < 604800) {
        StrFormatBuf(buf, size, EtaFormatText(233), i32((s + 1800) / 86400),
                     i32((s + 1800) / 3600 % 24));
    } else if (s < 31449600) {
        StrFormatBuf(buf, size, EtaFormatText(237), i32((s + 43200) / 604800),
                     i32((s + 43200) / 86400 % 7));
    } else if (s < 125798400) {
        StrFormatBuf(buf, size, EtaFormatText(238), i32((s + 302400) / 31449600),
                     i32((s + 302400) / 604800 % 52));
    } else {
        buf[0] = '\0';
    }
}

char* FormatLocalTimePrefix(time_t t, const char* text) {
    tm lt{};
    if (!localtime_r(&t, &lt)) lt = tm{};
    return StrFormatAlloc("[%.2d:%.2d:%.2d]  %s", lt.tm_hour, lt.tm_min, lt.tm_sec, text);
}

void MtSeed(uint32_t seed) {
    MtState& s = Mt();
    std::lock_guard<std::mutex> lock(s.mutex);
    MtInitGenrand(s, seed);
}

void MtSeedByArray(const uint32_t* key, size_t count) {
    MtState& s = Mt();
    std::lock_guard<std::mutex> lock(s.mutex);
    MtInitByArray(s, key, count);
}

uint32_t MtRandom32() {
    MtState& s = Mt();
    std::lock_guard<std::mutex> lock(s.mutex);
    return MtNext(s);
}

void MtRandomFill(void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    MtState& s = Mt();
    std::lock_guard<std::mutex> lock(s.mutex);
    // One lock for the whole fill keeps the outputs consecutive.
    for (; length >= 4; length -= 4, p += 4) {
        ByteOrder::StoreLE32(p, MtNext(s));
    }
    if (length) {
        uint32_t v = MtNext(s);
        for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void RandomBytesMt(void* buffer, size_t length) {
    ReadRandomOrDie(buffer, length, QS_ASSERT_SOURCE("util/util"), __LINE__);
}

int32_t RandomInRange(int32_t lo, int32_t hi) {
    if (lo > hi) std::swap(lo, hi);
    Engine& e = IntEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    SeedEngineOnce(e);
    return std::uniform_int_distribution<int32_t>(lo, hi)(e.engine);
}

void SeedRand() {
    uint32_t seed = 0;
    if (ReadRandomBytes(&seed, sizeof(seed)) < sizeof(seed))
        AssertFailed(QS_ASSERT_SOURCE("util/utilexternal"), 42, kAssertCode);
    srand(seed);
}
