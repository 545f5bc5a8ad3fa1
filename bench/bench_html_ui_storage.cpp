// Reading a 2 MB script of the HTML UI whole, as every page load does: from
// "webui.zip" (inflated on each read) beside the same bytes from a --uipath
// folder, in the same run. Goal: the archive at 0.5x of the folder or better.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchScratch.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "util/SyncPlatformApi.h"
#include "util/archive/ZipArchive.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr size_t kUiScriptSize = 2 * 1024 * 1024;

// Script-like text: repeated statements with changing names, about as
// compressible as a minified bundle.
ByteVector UiScript() {
    std::string text;
    text.reserve(kUiScriptSize + 128);
    char line[128];
    for (unsigned i = 0; text.size() < kUiScriptSize; ++i) {
        std::snprintf(line, sizeof line, "function f%u(a,b){return a.k%u+b[%u]*%u||\"v%x\";}\n", i, i % 97, i % 13,
                      i * 2654435761u % 1000, i * 40503u);
        text += line;
    }
    text.resize(kUiScriptSize);
    return ByteVector(text.begin(), text.end());
}

class UiStorageScratch {
public:
    UiStorageScratch() {
        const ByteVector script = UiScript();
        std::FILE* f = std::fopen((scratch_.Path() + "/app.js").c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(script.data(), 1, script.size(), f);
            std::fclose(f);
        }
        ready_ = f != nullptr && ZipBuffer(script, "app.js", scratch_.Path() + "/webui.zip");
    }
    const std::string& Path() const { return scratch_.Path(); }
    bool Ready() const { return ready_; }

private:
    benchsupport::ScratchFolder scratch_{"bench_html_ui_storage"};
    bool ready_ = false;
};

UiStorageScratch& UiScratch() {
    static UiStorageScratch scratch;
    return scratch;
}

void UiStorageRead(benchmark::State& state) {
    ByteVector out;
    for (auto _ : state) {
        out.clear();
        if (HtmlUIStorage::GetInstance()->ReadFile("app.js", out) != HtmlUIStorage::kRead || out.size() != kUiScriptSize) {
            state.SkipWithError("app.js was not read whole");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUiScriptSize));
}

void BM_UiScriptFromFolder(benchmark::State& state) {
    if (!UiScratch().Ready()) return state.SkipWithError("scratch files not written");
    HtmlUIStorage::GetInstance()->SetUIPath(UiScratch().Path());
    UiStorageRead(state);
}
BENCHMARK(BM_UiScriptFromFolder)->Unit(benchmark::kMillisecond);

void BM_UiScriptFromBundle(benchmark::State& state) {
    if (!UiScratch().Ready()) return state.SkipWithError("scratch files not written");
    const std::string previous = PlatformApi::GetSyncBundle();
    PlatformApi::SetSyncBundlePath(UiScratch().Path());
    HtmlUIStorage::GetInstance()->UseBundle();
    UiStorageRead(state);
    PlatformApi::SetSyncBundlePath(previous);
}
BENCHMARK(BM_UiScriptFromBundle)->Unit(benchmark::kMillisecond);

}  // namespace
