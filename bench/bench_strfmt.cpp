// Cost of one typical log line through the formatter: into a caller's fixed
// buffer (the log front end's path, must not allocate) and as a std::string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "util/string/strfmt.h"

namespace {

// %H and %Z are the formatter's own conversions, fed here by the hash array and the 64-bit size,
// so this string can't go to snprintf. Both log-line benchmarks must pass their arguments in
// exactly this order.
constexpr const char* kLogLineFormat = "FC[%s]: peer %H sent %Z in %d ms (%d/%d pieces) from %s";

struct LogLineArgs {
    uint8_t hash[20];
    const char* folder = "Documents/Projects";
    const char* peer = "laptop-7";
    uint64_t size = 73400320;
    int ms = 1234;
    int done = 17;
    int total = 42;
    LogLineArgs() {
        // Runs from 7 to 254 in steps of 13, so the twenty bytes all differ and the cast cuts
        // nothing off.
        for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 13 + 7);
    }
};

void BM_StrFormatBuf_LogLine(benchmark::State& state) {
    LogLineArgs a;
    char buf[512];
    for (auto _ : state) {
        size_t n = StrFormatBuf(buf, sizeof(buf), kLogLineFormat, a.folder, a.hash, a.size, a.ms, a.done,
                                a.total, a.peer);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_StrFormatBuf_LogLine);

void BM_StrFormat_LogLine(benchmark::State& state) {
    LogLineArgs a;
    for (auto _ : state) {
        // Built and destroyed inside the loop, so the string's whole lifetime is timed.
        std::string s = StrFormat(kLogLineFormat, a.folder, a.hash, a.size, a.ms, a.done, a.total, a.peer);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_StrFormat_LogLine);

void BM_StrFormatBuf_Integers(benchmark::State& state) {
    char buf[256];
    int64_t v = 1234567890123;
    for (auto _ : state) {
        // Apart from %Ld, where snprintf takes %lld, format and values must match the reference
        // below for the two times to compare.
        size_t n = StrFormatBuf(buf, sizeof(buf), "%d %u %x %Ld %08X", 42, 4000000000u, 0xBEEFu, v, 0xABCDu);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_StrFormatBuf_Integers);

void BM_snprintf_Integers_Reference(benchmark::State& state) {
    char buf[256];
    long long v = 1234567890123;
    for (auto _ : state) {
        // Writes "42 4000000000 beef 1234567890123 0000ABCD", 41 characters, well within the
        // buffer.
        int n = snprintf(buf, sizeof(buf), "%d %u %x %lld %08X", 42, 4000000000u, 0xBEEFu, v, 0xABCDu);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_snprintf_Integers_Reference);

}  // namespace
