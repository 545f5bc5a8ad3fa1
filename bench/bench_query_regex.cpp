// "LIKE" matching of query patterns: a hostile pattern (nested repetition
// padded to inflate the engine's own step estimate, which grows with the
// square of the pattern's length) gives up within the fixed step bound,
// against the engine matching the same pattern directly as baseline; and an
// ordinary pattern over paths costs about what the engine costs directly.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <exception>
#include <string>

#include "query/QueryRegex.h"

namespace {

std::string HostilePattern() {
    std::string p = "(a+)+/$";
    for (int i = 0; i < 300; ++i) p += "}+";
    return p;
}

const std::string kHostileText = std::string(64, 'a') + "b";
const std::string kOrdinaryPattern = "^docs/.*report[0-9]+\\.txt$";
const std::string kOrdinaryText = "docs/projects/sub017/archive/2026/quarterly/report42.txt";

void BM_LikeHostile_EngineEstimate(benchmark::State& state) {
    const boost::regex re(HostilePattern(), boost::regex::perl);
    for (auto _ : state) {
        bool hit = false;
        try {
            hit = boost::regex_search(kHostileText, re, boost::match_single_line);
        } catch (const std::exception&) {
        }
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_LikeHostile_EngineEstimate)->Unit(benchmark::kMillisecond);

void BM_LikeHostile_Bounded(benchmark::State& state) {
    EntityQuery::QueryRegex re;
    if (!re.Compile(HostilePattern(), false)) state.SkipWithError("pattern did not compile");
    for (auto _ : state) benchmark::DoNotOptimize(re.Search(kHostileText));
}
BENCHMARK(BM_LikeHostile_Bounded)->Unit(benchmark::kMillisecond);

void BM_LikeOrdinary_Engine(benchmark::State& state) {
    const boost::regex re(kOrdinaryPattern, boost::regex::perl | boost::regex::icase);
    for (auto _ : state) benchmark::DoNotOptimize(boost::regex_search(kOrdinaryText, re, boost::match_single_line));
}
BENCHMARK(BM_LikeOrdinary_Engine);

void BM_LikeOrdinary_Bounded(benchmark::State& state) {
    EntityQuery::QueryRegex re;
    if (!re.Compile(kOrdinaryPattern, true)) state.SkipWithError("pattern did not compile");
    for (auto _ : state) benchmark::DoNotOptimize(re.Search(kOrdinaryText));
}
BENCHMARK(BM_LikeOrdinary_Bounded);

}  // namespace
