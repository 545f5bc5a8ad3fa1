// Compiling tag conditions that come from the console, on the core thread:
// texts at and past the nesting and length limits must be answered in well
// under a millisecond. Baselines in the same run: compiling one short
// comparison, and a bare pass over the same bytes that counts parentheses.
#include <benchmark/benchmark.h>

#include <string>

#include "query/agent-tags/AgentTagsConditions.h"

namespace {

std::string Nested(int levels) { return std::string(levels, '(') + "SITE=a" + std::string(levels, ')'); }

// Each level offers the naive reading a combination that fails late.
std::string NestedUnclosed(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "(SITE=a AND ";
    return text + "SITE=a";
}

std::string AndChain(size_t length) {
    std::string text = "SITE=a";
    while (text.size() + 11 <= length) text += " AND SITE=a";
    return text;
}

void CompileLoop(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        AgentTagsCondition condition("The rule", text);
        benchmark::DoNotOptimize(condition.tree);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Tags_Baseline_CountParentheses(benchmark::State& state) {
    const std::string text = AndChain(kMaxAgentTagsConditionLength);
    for (auto _ : state) {
        int depth = 0;
        for (char c : text) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        benchmark::DoNotOptimize(depth);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Tags_Baseline_CountParentheses)->Unit(benchmark::kMicrosecond);

void BM_Tags_Baseline_OneComparison(benchmark::State& state) { CompileLoop(state, "SITE=berlin"); }
BENCHMARK(BM_Tags_Baseline_OneComparison)->Unit(benchmark::kMicrosecond);

void BM_Tags_Nested32(benchmark::State& state) { CompileLoop(state, Nested(kMaxAgentTagsConditionDepth)); }
BENCHMARK(BM_Tags_Nested32)->Unit(benchmark::kMicrosecond);

void BM_Tags_Nested33Refused(benchmark::State& state) { CompileLoop(state, Nested(kMaxAgentTagsConditionDepth + 1)); }
BENCHMARK(BM_Tags_Nested33Refused)->Unit(benchmark::kMicrosecond);

void BM_Tags_NestedUnclosed32(benchmark::State& state) { CompileLoop(state, NestedUnclosed(kMaxAgentTagsConditionDepth)); }
BENCHMARK(BM_Tags_NestedUnclosed32)->Unit(benchmark::kMicrosecond);

void BM_Tags_ValueGroupsUnclosed(benchmark::State& state) {
    CompileLoop(state, "SITE=" + std::string(kMaxAgentTagsConditionLength - 5, '('));
}
BENCHMARK(BM_Tags_ValueGroupsUnclosed)->Unit(benchmark::kMicrosecond);

void BM_Tags_LongestAndChain(benchmark::State& state) { CompileLoop(state, AndChain(kMaxAgentTagsConditionLength)); }
BENCHMARK(BM_Tags_LongestAndChain)->Unit(benchmark::kMicrosecond);

void BM_Tags_TooLongRefused(benchmark::State& state) {
    CompileLoop(state, AndChain(kMaxAgentTagsConditionLength) + std::string(kMaxAgentTagsConditionLength, 'a'));
}
BENCHMARK(BM_Tags_TooLongRefused)->Unit(benchmark::kMicrosecond);

}  // namespace
