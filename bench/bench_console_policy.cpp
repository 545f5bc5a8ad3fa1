// The console re-applies its stored policy every 30 seconds while one step
// fails, and after every folder change: a policy of 1,000 folders that
// changed nothing must cost little more than reading it. Baseline in the
// same run: parsing and preparing the policy's text. Beside it the first
// application, which makes the 1,000 folders; the re-application is timed
// once the core has started them.
//
// Threads: the core runs its own thread; the benchmark thread takes the core
// lock around every call into the client, as the dispatcher runs under it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "BenchFolderCore.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyPreparation.h"
#include "logging/DebugOptions.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr int kPolicyBenchFolders = 1000;

// A core with a pinned console client, and the text of a policy naming
// kPolicyBenchFolders "sync" jobs under the scratch folder.
class PolicyBenchCore {
public:
    PolicyBenchCore() {
        if (!scratch_.Ok()) return;
        if (!benchsupport::StartCore(scratch_)) return;
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0x5A)));
        CoreLockGuard lock;
        client_ = std::make_shared<ManagedClient>(SyncManager::syncManager->GetRunContext());
        client_->Init(nullptr, config);
        text_ = BuildText();
        ready_ = true;
    }
    ~PolicyBenchCore() {
        if (client_) {
            CoreLockGuard lock;
            client_->Shutdown();
            client_.reset();
        }
        benchsupport::StopCore();
    }
    PolicyBenchCore(const PolicyBenchCore&) = delete;
    PolicyBenchCore& operator=(const PolicyBenchCore&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Text() const { return text_; }
    bool Applied() const { return applied_; }

    // The console's message as the dispatcher gets it: parsed, prepared,
    // applied and stored.
    void Receive() {
        CoreLockGuard lock;
        client_->ProcessMessage(reinterpret_cast<const uint8_t*>(text_.data()), text_.size());
        applied_ = client_->GetContext().policyId == 1;
    }
    bool Reapply() {
        CoreLockGuard lock;
        return client_->ReapplyPolicy();
    }
    size_t Transfers() const {
        CoreLockGuard lock;
        return SyncManager::syncManager->GetTransfers().size();
    }
    // The core has started every folder it just got and has nothing of
    // theirs queued, asked on the core thread itself so that whatever was
    // posted before the question has run. A re-application timed while the
    // core still starts 1,000 folders measures that start, not itself.
    bool WaitUntilIdle(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::future<bool> idle = SyncMessageThread::Get().RunAsync<bool>([] {
                for (BaseTransfer* transfer : SyncManager::syncManager->GetTransfers())
                    if (!transfer->IsFilesControllerReady() || !transfer->IsIdle()) return false;
                return true;
            });
            if (idle.wait_until(deadline) != std::future_status::ready) return false;
            if (idle.get()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string BuildText() const {
        std::string items;
        for (int i = 0; i < kPolicyBenchFolders; ++i) {
            const std::string secret(GenerateSyncSecret().GetUnprotected());
            const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
            const std::string path = scratch_.Folder() + "/f" + std::to_string(i);
            ::mkdir(path.c_str(), 0755);
            if (!items.empty()) items += ",";
            items += "{\"id\":\"" + (key ? key->GetIdHex() : std::string()) + "\",\"jid\":" + std::to_string(i + 1) +
                     ",\"type\":\"sync\",\"secret\":\"" + secret + "\",\"path\":\"" + path + "\",\"name\":\"f" +
                     std::to_string(i) + "\",\"preferences\":\"shared\"}";
        }
        return "{\"m\":\"policy\",\"id\":1,\"ts\":1000,\"folders\":{\"preferences\":{\"shared\":"
               "{\"use_relay_server\":false,\"use_tracker\":false,\"search_lan\":false}},\"items\":[" +
               items + "]}}";
    }

    benchsupport::FolderScratch scratch_{"console_policy"};
    std::shared_ptr<ManagedClient> client_;
    std::string text_;
    bool ready_ = false;
    bool applied_ = false;
};

// Kept from one benchmark of this file to the next; the last one lets go.
PolicyBenchCore* g_policyBenchCore = nullptr;

PolicyBenchCore* PolicyCore(benchmark::State& state) {
    if (g_policyBenchCore == nullptr) g_policyBenchCore = new PolicyBenchCore();
    if (!g_policyBenchCore->Ready()) {
        state.SkipWithError("the core did not start");
        return nullptr;
    }
    return g_policyBenchCore;
}

void BM_ConsolePolicy_Baseline_ParsePrepare(benchmark::State& state) {
    PolicyBenchCore* core = PolicyCore(state);
    if (core == nullptr) return;
    for (auto _ : state) {
        BencEntity parsed = BencJson::FromJson(core->Text());
        if (parsed.GetType() != BENC_DICT) {
            state.SkipWithError("the policy text does not parse");
            return;
        }
        PreparePolicy(static_cast<BencodedDict&>(parsed), nullptr);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(core->Text().size()));
}
BENCHMARK(BM_ConsolePolicy_Baseline_ParsePrepare)->Unit(benchmark::kMillisecond);

void BM_ConsolePolicy_FirstApplication(benchmark::State& state) {
    PolicyBenchCore* core = PolicyCore(state);
    if (core == nullptr) return;
    for (auto _ : state) core->Receive();
    if (!core->Applied()) state.SkipWithError("the policy was not applied");
    state.counters["folders"] = static_cast<double>(core->Transfers());
}
BENCHMARK(BM_ConsolePolicy_FirstApplication)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ConsolePolicy_ReapplyUnchanged(benchmark::State& state) {
    PolicyBenchCore* core = PolicyCore(state);
    if (core == nullptr) return;
    if (!core->Applied()) core->Receive();
    if (!core->Applied()) {
        state.SkipWithError("the policy was not applied");
        return;
    }
    if (!core->WaitUntilIdle(std::chrono::seconds(300))) {
        state.SkipWithError("the core did not settle after the first application");
        // The last benchmark of the file: its scratch folder goes too.
        delete g_policyBenchCore;
        g_policyBenchCore = nullptr;
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(core->Reapply());
    state.counters["folders"] = static_cast<double>(core->Transfers());
    delete g_policyBenchCore;
    g_policyBenchCore = nullptr;
}
// A fixed count: the function runs once, so the core it ends is not needed again.
BENCHMARK(BM_ConsolePolicy_ReapplyUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
