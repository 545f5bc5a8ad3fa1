// The console's "get_detailed_info" on an agent with 1,000 folders: the
// whole snapshot built and serialised as the console receives it. Goal: at
// most twice the full status report of the same folders, built and
// serialised in the same run (the baseline).
//
// Threads: the core runs its own thread; the benchmark thread takes the core
// lock around every call into the client, the reporter and the handler, as
// the console messages are handled under it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdint>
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
#include "jqv/MCActionsHandler.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClient.h"
#include "jqv/ManagementClientTimers.h"
#include "jqv/StatusReports.h"
#include "logging/DebugOptions.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr int kDetailedInfoBenchFolders = 1000;

// A core whose 1,000 folders were made by a console policy, a status
// reporter over them and an action handler; both count the JSON bytes they
// would send.
class DetailedInfoBenchCore {
public:
    DetailedInfoBenchCore() {
        if (!scratch_.Ok()) return;
        if (!benchsupport::StartCore(scratch_)) return;
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0x5A)));
        CoreLockGuard lock;
        client_ = std::make_shared<ManagedClient>(SyncManager::syncManager->GetRunContext());
        client_->Init(nullptr, config);
        const std::string text = PolicyText();
        client_->ProcessMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (client_->GetContext().policyId != 1) return;
        StatusReporter::Links links;
        links.connected = [] { return true; };
        links.send = [this](BencodedDict&& message) { statusBytes_ += BencToJson(message).size(); };
        links.stateName = [] { return "CONNECTED"; };
        reporter_ = std::make_unique<StatusReporter>(context_, timers_, client_->GetJobs().jobMap, std::move(links));
        reporter_->SetCore(SyncManager::syncManager);
        MCActionsHandler::ClientLinks actionLinks;
        actionLinks.send = [this](BencodedDict&& message) { infoBytes_ += BencToJson(message).size(); };
        handler_ = std::make_shared<MCActionsHandler>(alive_, std::move(actionLinks), MCActionsHandler::Pools{});
        request_ = static_cast<BencodedDict&&>(
            BencJson::FromJson(R"({"m":"action","action":"get_detailed_info","token":"bench"})"));
        ready_ = SyncManager::syncManager->GetTransfers().size() == kDetailedInfoBenchFolders;
    }
    ~DetailedInfoBenchCore() {
        reporter_.reset();
        if (client_) {
            CoreLockGuard lock;
            handler_.reset();
            client_->Shutdown();
            client_.reset();
        }
        benchsupport::StopCore();
    }
    DetailedInfoBenchCore(const DetailedInfoBenchCore&) = delete;
    DetailedInfoBenchCore& operator=(const DetailedInfoBenchCore&) = delete;

    bool Ready() const { return ready_; }

    // The console holds nothing: the report is built and sent whole.
    void FullStatus() {
        CoreLockGuard lock;
        context_.lastStatus = BencodedDict();
        reporter_->SendStatus(true, nullptr);
    }
    void DetailedInfo() {
        CoreLockGuard lock;
        handler_->OnAction(request_);
    }
    void ResetCounts() { statusBytes_ = infoBytes_ = 0; }
    uint64_t StatusBytes() const { return statusBytes_; }
    uint64_t InfoBytes() const { return infoBytes_; }

private:
    std::string PolicyText() const {
        std::string items;
        for (int i = 0; i < kDetailedInfoBenchFolders; ++i) {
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

    benchsupport::FolderScratch scratch_{"detailed_info"};
    std::shared_ptr<ManagedClient> client_;
    ManagedClientContext context_;
    ConsoleTimers timers_;
    std::unique_ptr<StatusReporter> reporter_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<MCActionsHandler> handler_;
    BencodedDict request_;
    uint64_t statusBytes_ = 0;
    uint64_t infoBytes_ = 0;
    bool ready_ = false;
};

// Kept from one benchmark of this file to the next; the last one lets go.
DetailedInfoBenchCore* g_detailedInfoBenchCore = nullptr;

DetailedInfoBenchCore* DetailedInfoCore(benchmark::State& state) {
    if (g_detailedInfoBenchCore == nullptr) g_detailedInfoBenchCore = new DetailedInfoBenchCore();
    if (!g_detailedInfoBenchCore->Ready()) {
        state.SkipWithError("the core or its folders did not start");
        return nullptr;
    }
    return g_detailedInfoBenchCore;
}

void BM_DetailedInfo_Baseline_FullStatus(benchmark::State& state) {
    DetailedInfoBenchCore* core = DetailedInfoCore(state);
    if (core == nullptr) return;
    core->ResetCounts();
    for (auto _ : state) core->FullStatus();
    state.counters["bytes_per_report"] =
        static_cast<double>(core->StatusBytes()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DetailedInfo_Baseline_FullStatus)->Unit(benchmark::kMillisecond);

// Goal: at most 2x the baseline's time.
void BM_DetailedInfo_GetDetailedInfo(benchmark::State& state) {
    DetailedInfoBenchCore* core = DetailedInfoCore(state);
    if (core == nullptr) return;
    core->ResetCounts();
    for (auto _ : state) core->DetailedInfo();
    state.counters["bytes_per_reply"] =
        static_cast<double>(core->InfoBytes()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DetailedInfo_GetDetailedInfo)->Unit(benchmark::kMillisecond);

// The core's shutdown of 1,000 folders is slow: it runs once, after the two
// figures above are out.
void BM_DetailedInfo_Teardown(benchmark::State& state) {
    for (auto _ : state) {
        delete g_detailedInfoBenchCore;
        g_detailedInfoBenchCore = nullptr;
    }
}
BENCHMARK(BM_DetailedInfo_Teardown)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
