// What the desktop page's bridge costs a call:
// - "version" called synchronously through the page API object as a page
//   host calls it (the script object, the argument object, the member's
//   argument reads, the reply's JSON text) beside BaseJSApi::Call of the
//   same command, in the same run (goal: the page at 0.5x of the direct
//   call's rate or better; ratio = page rate / direct rate), and beside
//   Call followed by the reply's JSON text, which every transport to a page
//   pays (ratio_with_json);
// - asynchronous "version" calls, kBridgeBurst queued at once and waited for
//   as callbacks 55: the batches and calls per second of the page object's
//   own thread.
// No core runs: "version" needs none, and the page's registration message
// waits unprocessed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/webui/BaseJSApi.h"
#include "util/bencode/BencRender.h"

namespace bench_page_bridge {

constexpr int kBridgeCallsPerRound = 1000;
constexpr int kBridgeCallsBuiltAtOnce = 20;
static_assert(kBridgeCallsPerRound % kBridgeCallsBuiltAtOnce == 0);
constexpr int kBridgeBurst = 16;
constexpr double kBridgeGoal = 0.5;

// Counts the batches the page object's thread hands over.
class CountingBatchApi final : public BaseJSApi {
public:
    void CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) override {
        batches.fetch_add(1, std::memory_order_relaxed);
        BaseJSApi::CallBatch(batch);
    }
    std::atomic<uint64_t> batches{0};
};

// The page: counts the callbacks it gets.
class BridgeBenchHost final : public JSSyncApiIDispatchDelegate {
public:
    void CloseWindow() override {}
    std::string GetParameter() override { return {}; }
    void SetTitle(const std::string&) override {}
    void SetDebugtools(bool) override {}
    bool GetDebugtools() override { return false; }
    bool CallFunction(const std::string&, int32_t, const std::string&) override {
        std::lock_guard<std::mutex> hold(lock_);
        ++callbacks_;
        changed_.notify_all();
        return true;
    }
    // False when they did not come within a minute.
    bool WaitFor(uint64_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return callbacks_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t callbacks_ = 0;
};

BencodedDict BridgeCallArguments(bool async) {
    BencodedDict args;
    args.InsertInt("type", 1);
    args.InsertCString("action", "version");
    args.InsertCString("params", "");
    args.InsertBool("async", async);
    return args;
}

double BridgeSeconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PageBridgeVersion_AgainstDirectCall(benchmark::State& state) {
    auto api = std::make_shared<CountingBatchApi>();
    BridgeBenchHost host;
    auto* page = new JSSyncApiIDispatch(&host, api);
    {
        PageScriptObject script(page, "trovel");
        const BencEntity arguments(BridgeCallArguments(false));
        // A host builds each call's argument object from the message it has
        // just read and lends it to the call: these are built a few at a time
        // right before their calls, outside the timed part, and stay the
        // host's, as its messages do.
        std::vector<std::vector<BencEntity>> pageCalls(kBridgeCallsBuiltAtOnce);
        double pageSeconds = 0, directSeconds = 0, jsonSeconds = 0;
        size_t replyBytes = 0;
        bool failed = false;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBridgeCallsPerRound; ++i) {
                BencodedDict reply;
                api->Call("version", BencodedDict(), reply, SyncApiActionSource::DesktopUI);
                benchmark::DoNotOptimize(reply);
            }
            directSeconds += BridgeSeconds(start);
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBridgeCallsPerRound; ++i) {
                BencodedDict reply;
                api->Call("version", BencodedDict(), reply, SyncApiActionSource::DesktopUI);
                benchmark::DoNotOptimize(BencToJson(reply));
            }
            jsonSeconds += BridgeSeconds(start);
            for (int done = 0; done < kBridgeCallsPerRound; done += kBridgeCallsBuiltAtOnce) {
                for (std::vector<BencEntity>& call : pageCalls) call.assign(1, arguments);
                start = std::chrono::steady_clock::now();
                for (const std::vector<BencEntity>& call : pageCalls) {
                    std::optional<BencEntity> reply = script.InvokeMethod("callapi", call);
                    if (!reply) failed = true;
                    else replyBytes = reply->GetStringView().size();
                }
                pageSeconds += BridgeSeconds(start);
            }
        }
        if (failed) state.SkipWithError("a page call failed");
        const double calls = double(state.iterations()) * kBridgeCallsPerRound;
        const double pageRate = pageSeconds > 0 ? calls / pageSeconds : 0;
        const double directRate = directSeconds > 0 ? calls / directSeconds : 0;
        state.counters["page_calls_per_s"] = pageRate;
        state.counters["direct_calls_per_s"] = directRate;
        const double jsonRate = jsonSeconds > 0 ? calls / jsonSeconds : 0;
        state.counters["ratio"] = directRate > 0 ? pageRate / directRate : 0;
        state.counters["ratio_with_json"] = jsonRate > 0 ? pageRate / jsonRate : 0;
        state.counters["goal"] = kBridgeGoal;
        state.counters["reply_bytes"] = double(replyBytes);
    }
    page->Detach();
    page->Release();
}
BENCHMARK(BM_PageBridgeVersion_AgainstDirectCall)->Unit(benchmark::kMillisecond);

void BM_PageBridgeAsyncBatches(benchmark::State& state) {
    auto api = std::make_shared<CountingBatchApi>();
    BridgeBenchHost host;
    auto* page = new JSSyncApiIDispatch(&host, api);
    {
        PageScriptObject script(page, "trovel");
        BencodedDict name;
        name.InsertCString("functionname", "onCallback");
        if (!script.InvokeMethod("setcallback", {BencEntity(name)})) state.SkipWithError("setcallback failed");
        const std::vector<BencEntity> arguments{BencEntity(BridgeCallArguments(true))};
        uint64_t expected = 0;
        double seconds = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBridgeBurst; ++i) script.InvokeMethod("callapi", arguments);
            expected += kBridgeBurst;
            if (!host.WaitFor(expected)) {
                state.SkipWithError("the replies did not come");
                break;
            }
            seconds += BridgeSeconds(start);
        }
        const double batches = double(api->batches.load());
        state.counters["batches_per_s"] = seconds > 0 ? batches / seconds : 0;
        state.counters["calls_per_s"] = seconds > 0 ? double(expected) / seconds : 0;
        state.counters["calls_per_batch"] = batches > 0 ? double(expected) / batches : 0;
    }
    page->Detach();
    page->Release();
}
BENCHMARK(BM_PageBridgeAsyncBatches)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace bench_page_bridge
