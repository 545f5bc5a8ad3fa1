// File-policy classification of a folder's paths on a worker: GetPolicyType
// over 1,000,000 paths and 50 conditions, against a bare PCRE2 JIT loop over
// the same compiled patterns, paths and list order (first match wins) as the
// baseline in the same run. Goal: at least 80 % of the baseline's rate.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/files/policy/FilePolicyCacheController.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr size_t kPathCount = 1000000;
constexpr int kExclusions = 20;
constexpr int kPins = 20;
constexpr int kHydrations = 10;

// Folder paths of a few levels, every tenth named so that a condition of
// each list catches some of them.
const std::vector<std::string>& BenchPolicyPaths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        out.reserve(kPathCount);
        const char* exts[] = {".txt", ".docx", ".bin", ".jpeg", ".log"};
        for (size_t i = 0; i < kPathCount; ++i) {
            std::string p = "projects/team" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) + "/file" +
                            std::to_string(i);
            if (i % 10 == 3) p += "_pin" + std::to_string(i % kPins);
            if (i % 10 == 7) p += "_hyd" + std::to_string(i % kHydrations);
            p += exts[i % 5];
            out.push_back(std::move(p));
        }
        return out;
    }();
    return paths;
}

// The three lists in classification order: exclusion, pinning, hydration.
std::vector<std::vector<std::string>> BenchPolicyConditions() {
    std::vector<std::vector<std::string>> lists(3);
    for (int i = 0; i < kExclusions; ++i) lists[0].push_back("\\.tmp" + std::to_string(i) + "$");
    for (int i = 0; i < kPins; ++i) lists[1].push_back("_pin" + std::to_string(i) + "\\.");
    for (int i = 0; i < kHydrations; ++i) lists[2].push_back("^projects/team[0-9]+/sub[0-9]+/.*_hyd" + std::to_string(i));
    return lists;
}

// A folder with no tree and no ignore list: the classification alone.
class BenchPolicyFolder : public SyncFilesController {
public:
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv/bench"; }
};

BencodedDict BenchPolicyDict() {
    const auto lists = BenchPolicyConditions();
    BencodedDict dict;
    const char* names[] = {"exclusion", "pinning", "hydration"};
    for (int l = 0; l < 3; ++l) {
        BencodedList& list = dict.InsertList(names[l]);
        for (const std::string& c : lists[l]) {
            BencEntity text;
            text.SetString(c.c_str(), static_cast<int64_t>(c.size()));
            list.Append(std::move(text));
        }
    }
    BencodedDict& limit = dict.InsertDict("sizeLimit");
    limit.InsertCString("type", "absolute");
    limit.InsertInt64("value", 1 << 30);
    return dict;
}

void BM_PolicyType_BarePcre2Jit(benchmark::State& state) {
    const auto& paths = BenchPolicyPaths();
    std::vector<pcre2_code*> codes;
    for (const auto& list : BenchPolicyConditions()) {
        for (const std::string& c : list) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.c_str()), c.size(), PCRE2_CASELESS, &error, &offset, nullptr);
            if (code == nullptr || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
                state.SkipWithError("pattern did not compile");
                return;
            }
            codes.push_back(code);
        }
    }
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    uint64_t hits = 0;
    for (auto _ : state) {
        for (const std::string& p : paths) {
            for (pcre2_code* code : codes) {
                if (pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), 0, 0, data, nullptr) >= 0) {
                    ++hits;
                    break;
                }
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
    pcre2_match_data_free(data);
    for (pcre2_code* code : codes) pcre2_code_free(code);
}
BENCHMARK(BM_PolicyType_BarePcre2Jit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PolicyType_GetPolicyType(benchmark::State& state) {
    const auto& paths = BenchPolicyPaths();
    auto files = std::make_shared<BenchPolicyFolder>();
    // The apply job it queues is refused by this folder and goes at once.
    FilePolicyCacheController controller(files, BenchPolicyDict());
    if (!controller.HasPolicy()) {
        state.SkipWithError("policy refused");
        return;
    }
    uint64_t hits = 0;
    for (auto _ : state) {
        for (const std::string& p : paths)
            hits += controller.GetPolicyType(p.data(), p.size(), true) != FPT_SIMPLE ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_PolicyType_GetPolicyType)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
