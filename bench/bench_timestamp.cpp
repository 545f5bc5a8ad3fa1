// Cost of the time stamp in front of every log line: the usual case reuses
// the cached conversion of the current second; a new second pays for
// localtime_r once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "util/posix/Timestamp.h"

namespace {

constexpr int64_t kSomeSecond = 1715938867;

void BM_LogTimePrefix_SameSecond(benchmark::State& state) {
    char out[kLogTimePrefixSize];
    Timestamp value{kSomeSecond, 125000};
    for (auto _ : state) {
        value.microseconds = (value.microseconds + 1000) % 1000000;
        FormatLogTimePrefix(value, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogTimePrefix_SameSecond);
BENCHMARK(BM_LogTimePrefix_SameSecond)->Threads(4);

// What a log line really pays: reading the clock and writing the stamp.
void BM_LogTimePrefix_Now(benchmark::State& state) {
    char out[kLogTimePrefixSize];
    for (auto _ : state) {
        FormatLogTimePrefix(Timestamp::Now(), out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogTimePrefix_Now);

// Every call a new second: the cost without the cache.
void BM_LogTimePrefix_NewSecond(benchmark::State& state) {
    char out[kLogTimePrefixSize];
    int64_t seconds = kSomeSecond;
    for (auto _ : state) {
        FormatLogTimePrefix(Timestamp{++seconds, 0}, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogTimePrefix_NewSecond);

void BM_TimestampFormatHttp(benchmark::State& state) {
    const Timestamp value = Timestamp::FromSeconds(kSomeSecond);
    for (auto _ : state) benchmark::DoNotOptimize(Timestamp::Format(value, kTimestampHttp));
}
BENCHMARK(BM_TimestampFormatHttp);

void BM_TimestampParseHttp(benchmark::State& state) {
    const std::string text = "Fri, 17 May 2024 09:41:07 GMT";
    for (auto _ : state) benchmark::DoNotOptimize(Timestamp::Parse(text, kTimestampHttp));
}
BENCHMARK(BM_TimestampParseHttp);

}  // namespace
