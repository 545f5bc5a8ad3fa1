// What testing scanned paths against an ignore list costs: 100,000 paths
// against the internal names plus the 49 defaults through the list (quick
// tests first) against a plain loop that runs the wildcard comparison of
// every pattern over every component; and a JIT search of the regex wrapper
// against PCRE2's interpreter on the same subjects, plus the catastrophic
// (a+)+$ case that stops at the match limit.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/patterns/Pcre2Regex.h"
#include "core/patterns/SyncIgnoreList.h"
#include "util/string/CStrings.h"

namespace bench_pattern_list {

constexpr size_t kPaths = 100000;
const char kInternals[] = ".sync\n.fsprobe*\ntransfer_job_commit\nroot_acl_entry\n*.!sync\n*.qvm\n.sync.*\nIcon\r";

// Folder-relative paths two to six components deep; about one in twenty
// ends in a name some default ignores.
std::vector<std::string> MakePaths() {
    static const char* const kFolders[] = {"src", "docs", "assets", "build", "photos", "2024", "clients", "archive"};
    static const char* const kExtensions[] = {".cpp", ".h", ".txt", ".jpg", ".pdf", ".docx", ".png", ".md"};
    static const char* const kIgnored[] = {"x.tmp", ".DS_Store", "Thumbs.db", "f.swp", "~lock.doc", "a.part"};
    std::mt19937 rng(7);
    std::vector<std::string> paths;
    paths.reserve(kPaths);
    for (size_t i = 0; i < kPaths; ++i) {
        std::string path;
        const size_t depth = 1 + rng() % 5;
        for (size_t d = 0; d < depth; ++d) {
            path += kFolders[rng() % 8];
            path += std::to_string(rng() % 50);
            path += '/';
        }
        if (rng() % 20 == 0) path += kIgnored[rng() % 6];
        else path += "file" + std::to_string(rng() % 10000) + kExtensions[rng() % 8];
        paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> AllPatternTexts() {
    std::vector<std::string> texts;
    std::string_view internals(kInternals);
    size_t start = 0;
    while (start < internals.size()) {
        size_t end = internals.find('\n', start);
        if (end == std::string_view::npos) end = internals.size();
        texts.emplace_back(internals.substr(start, end - start));
        start = end + 1;
    }
    for (const char* text : SyncIgnoreList::DefaultTexts()) texts.emplace_back(text);
    return texts;
}

void BM_IgnoreListMatch(benchmark::State& state) {
    const std::vector<std::string> paths = MakePaths();
    SyncIgnoreList list;
    list.SetInternals(kInternals);
    list.SetIgnoreListFile(true, "");
    size_t ignored = 0;
    for (auto _ : state) {
        for (const std::string& path : paths) ignored += list.IsMatched(path);
    }
    benchmark::DoNotOptimize(ignored);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_IgnoreListMatch)->Unit(benchmark::kMillisecond);

// Baseline: every pattern against every component with WildcardMatch.
void BM_NaiveWildcardLoop(benchmark::State& state) {
    const std::vector<std::string> paths = MakePaths();
    const std::vector<std::string> patterns = AllPatternTexts();
    size_t ignored = 0;
    for (auto _ : state) {
        for (const std::string& path : paths) {
            bool hit = false;
            for (const std::string& pattern : patterns) {
                size_t start = 0;
                while (!hit && start <= path.size()) {
                    size_t end = path.find('/', start);
                    if (end == std::string::npos) end = path.size();
                    hit = WildcardMatch(pattern.data(), pattern.size(), path.data() + start, end - start);
                    start = end + 1;
                }
                if (hit) break;
            }
            ignored += hit;
        }
    }
    benchmark::DoNotOptimize(ignored);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_NaiveWildcardLoop)->Unit(benchmark::kMillisecond);

const char kExpression[] = "(^|/)(build|out)/.*\\.(o|obj|tmp)$";

void BM_Pcre2RegexSearch(benchmark::State& state) {
    const std::vector<std::string> paths = MakePaths();
    Pcre2Regex::Pattern pattern(kExpression, false);
    size_t hits = 0;
    for (auto _ : state) {
        for (const std::string& path : paths) hits += pattern.Search(path.data(), path.size());
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_Pcre2RegexSearch)->Unit(benchmark::kMillisecond);

// Baseline: PCRE2's interpreter, no JIT, one match data kept.
void BM_Pcre2MatchNoJit(benchmark::State& state) {
    const std::vector<std::string> paths = MakePaths();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kExpression), PCRE2_ZERO_TERMINATED, 0, &error,
                                     &offset, nullptr);
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    size_t hits = 0;
    for (auto _ : state) {
        for (const std::string& path : paths)
            hits += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, data, nullptr) >= 0;
    }
    benchmark::DoNotOptimize(hits);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_Pcre2MatchNoJit)->Unit(benchmark::kMillisecond);

// (a+)+$ against forty 'a' and a 'b': answered no match at the limit.
void BM_Pcre2RegexCatastrophic(benchmark::State& state) {
    Pcre2Regex::Pattern pattern("(a+)+$", false);
    const std::string subject = std::string(40, 'a') + "b";
    size_t hits = 0;
    for (auto _ : state) hits += pattern.Search(subject.data(), subject.size());
    benchmark::DoNotOptimize(hits);
    state.counters["limit_reached"] = pattern.LimitReached() ? 1 : 0;
}
BENCHMARK(BM_Pcre2RegexCatastrophic)->Unit(benchmark::kMillisecond);

}  // namespace bench_pattern_list
