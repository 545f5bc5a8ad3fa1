// The console's status report of an agent with 1,000 folders. Between two
// full reports (every 3 to 5 minutes) the plain report runs every 5 seconds
// and must cost next to nothing when nothing changed: at most 2 % of the full
// build, the baseline in the same run. And a steady agent sends no status and
// no resources bytes in the minute after its first reports (a simulated
// minute: the reporter's clock is the benchmark's).
//
// Threads: the core runs its own thread; the benchmark thread takes the core
// lock around every call into the client and the reporter, as the client's
// tick runs under it.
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
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClient.h"
#include "jqv/ManagementClientTimers.h"
#include "jqv/StatusReports.h"
#include "logging/DebugOptions.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr int kStatusBenchFolders = 1000;

// A core whose 1,000 folders were made by a console policy, and a reporter
// over them that counts what it would send.
class StatusBenchCore {
public:
    StatusBenchCore() {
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
        links.send = [this](BencodedDict&& message) {
            const std::string& type = message.GetString("m");
            if (type == "status") statusBytes_ += BencToJson(message).size();
            if (type == "resources") resourcesBytes_ += BencToJson(message).size();
        };
        links.stateName = [] { return "CONNECTED"; };
        reporter_ = std::make_unique<StatusReporter>(context_, timers_, client_->GetJobs().jobMap, std::move(links),
                                                     StatusReporter::Clocks{[this] { return now_; },
                                                                            [this] { return now_; }});
        reporter_->SetCore(SyncManager::syncManager);
        ready_ = SyncManager::syncManager->GetTransfers().size() == kStatusBenchFolders;
    }
    ~StatusBenchCore() {
        reporter_.reset();
        if (client_) {
            CoreLockGuard lock;
            client_->Shutdown();
            client_.reset();
        }
        benchsupport::StopCore();
    }
    StatusBenchCore(const StatusBenchCore&) = delete;
    StatusBenchCore& operator=(const StatusBenchCore&) = delete;

    bool Ready() const { return ready_; }

    // Everything the console holds is forgotten: the report is built and
    // sent whole.
    void FullBuild() {
        CoreLockGuard lock;
        context_.lastStatus = BencodedDict();
        reporter_->SendStatus(true, nullptr);
    }
    void Plain() {
        CoreLockGuard lock;
        reporter_->SendStatus(false, nullptr);
    }
    // One simulated second of the client's tick.
    void Tick() {
        ++now_;
        CoreLockGuard lock;
        reporter_->Tick();
    }
    // The reporter as a new connection finds it.
    void Reconnect() {
        CoreLockGuard lock;
        context_.lastStatus = BencodedDict();
        context_.lastResources = BencodedDict();
    }
    void ResetCounts() { statusBytes_ = resourcesBytes_ = 0; }
    uint64_t StatusBytes() const { return statusBytes_; }
    uint64_t ResourcesBytes() const { return resourcesBytes_; }

private:
    std::string PolicyText() const {
        std::string items;
        for (int i = 0; i < kStatusBenchFolders; ++i) {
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

    benchsupport::FolderScratch scratch_{"console_status"};
    std::shared_ptr<ManagedClient> client_;
    ManagedClientContext context_;
    ConsoleTimers timers_;
    std::unique_ptr<StatusReporter> reporter_;
    int64_t now_ = 1'000'000;
    uint64_t statusBytes_ = 0;
    uint64_t resourcesBytes_ = 0;
    bool ready_ = false;
};

// Kept from one benchmark of this file to the next; the last one lets go.
StatusBenchCore* g_statusBenchCore = nullptr;

StatusBenchCore* StatusCore(benchmark::State& state) {
    if (g_statusBenchCore == nullptr) g_statusBenchCore = new StatusBenchCore();
    if (!g_statusBenchCore->Ready()) {
        state.SkipWithError("the core or its folders did not start");
        return nullptr;
    }
    return g_statusBenchCore;
}

void BM_ConsoleStatus_Baseline_FullBuild(benchmark::State& state) {
    StatusBenchCore* core = StatusCore(state);
    if (core == nullptr) return;
    core->ResetCounts();
    for (auto _ : state) core->FullBuild();
    state.counters["bytes_per_report"] =
        static_cast<double>(core->StatusBytes()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_ConsoleStatus_Baseline_FullBuild)->Unit(benchmark::kMicrosecond);

// Goal: at most 2 % of the baseline's time, and no byte sent.
void BM_ConsoleStatus_PlainUnchanged(benchmark::State& state) {
    StatusBenchCore* core = StatusCore(state);
    if (core == nullptr) return;
    core->FullBuild();
    core->ResetCounts();
    for (auto _ : state) core->Plain();
    state.counters["bytes_sent"] = static_cast<double>(core->StatusBytes());
}
BENCHMARK(BM_ConsoleStatus_PlainUnchanged)->Unit(benchmark::kMicrosecond);

// Goal: status_bytes and resources_bytes 0 over the simulated minute that
// follows the first reports of a connection.
void BM_ConsoleStatus_SteadyMinute(benchmark::State& state) {
    StatusBenchCore* core = StatusCore(state);
    if (core == nullptr) return;
    uint64_t status = 0;
    uint64_t resources = 0;
    for (auto _ : state) {
        state.PauseTiming();
        core->Reconnect();
        // The minute's first second: the first reports go whole.
        core->Tick();
        core->ResetCounts();
        state.ResumeTiming();
        for (int second = 1; second < 60; ++second) core->Tick();
        status += core->StatusBytes();
        resources += core->ResourcesBytes();
    }
    state.counters["status_bytes"] = static_cast<double>(status);
    state.counters["resources_bytes"] = static_cast<double>(resources);
    delete g_statusBenchCore;
    g_statusBenchCore = nullptr;
}
BENCHMARK(BM_ConsoleStatus_SteadyMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
