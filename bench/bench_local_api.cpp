// The local API over loopback, beside its baseline in the same run:
// - APIv1 get_version over 20 kept-alive connections, each sending its next
//   request once the answer to the last has arrived: the embedded server
//   hands each request to the API's connection, which checks access on the
//   server's thread and answers from the core message thread (requests per
//   second, p50 and p99 of the round trip), with an idle core;
// - the same and REST GET /api/v3/client against the agent as a process
//   (its whole core idle, the REST token read from its file);
// - the same while the core thread handles a full scan of a 100,000-file
//   folder, scan after scan (p99 reported);
// - baseline: the same server, listener and clients, where the route answers
//   every request with the same reply bytes on the server's own thread
//   (goal: the API at 0.5x of it or better, p99 at most 10 ms).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchHttpLoad.h"
#include "BenchLocalApiAgent.h"
#include "BenchScratch.h"
#include "api/SyncApiConnection.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/RunContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/util/FileInfo.h"
#include "net/NetCoreLink.h"
#include "net/QuietCoreLink.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpServer.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/WebUiConfig.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr int kLocalApiBenchConnections = 20;
constexpr int kLocalApiBenchRounds = 200;  // requests per connection and iteration
constexpr int kLocalApiScanFolders = 100;
constexpr int kLocalApiScanFilesPerFolder = 1000;

std::string LocalApiBenchRequestFor(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
}

const std::string& LocalApiBenchRequest() {
    static const std::string request = LocalApiBenchRequestFor("/api?method=get_version");
    return request;
}

// The reply the API gives, taken from the API itself at the first request.
std::string& LocalApiBenchReply() {
    static std::string reply;
    return reply;
}

// Baseline route: the API's reply bytes, answered on the server's thread.
class LocalApiBenchFixedRoute final : public HttpServer::ApiRoute {
public:
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request>,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        return {[connection] { connection->SendResponse(HttpServer::Response(LocalApiBenchReply(), "application/json")); }, 0};
    }
};

class LocalApiBenchLink final : public QuietCoreLink {
public:
    LocalApiBenchLink() { RegisterTransferSettings(*settings_); }
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings_; }

private:
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
};


// The tree of 100 folders of 1,000 files, made once and removed at exit.
const benchsupport::ScanTree& LocalApiTree() {
    static benchsupport::ScanTree tree("bench_local_api", kLocalApiScanFolders, kLocalApiScanFilesPerFolder);
    return tree;
}

class LocalApiScanController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
    void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        if (job && std::string_view(job->GetName()) != "ScanFolderJob") return;
        SyncFilesController::QueueJob(activity, std::move(job), params);
    }
};

// The core message thread with its pools; with a folder, a controller whose
// tree knows every file of the tree, scanned again and again on request.
class LocalApiBenchCore {
public:
    explicit LocalApiBenchCore(bool withFolder)
        : workers_(std::make_shared<WorkerPool>("api-bench", 2, false)), diskIO_(std::make_shared<DiskIO>(nullptr)) {
        RegisterTransferSettings(*settings_);
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, std::make_shared<RunContext>(diskIO_, workers_));
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
        if (!withFolder) return;
        CoreLockGuard lock;
        fc_ = std::make_shared<LocalApiScanController>(TransferSettings::CreateChild(*settings_),
                                                       std::make_shared<ShareContext>());
        AddTransferParams params;
        params.path = LocalApiTree().Root();
        params.folderKey = testsupport::TestFolderKey(11, testsupport::CountingPeer(11));
        params.cluster = std::make_shared<FolderCluster>();
        fc_->SetUp(params, nullptr, diskIO_, {});
        fc_->SetUpStrategy(params, nullptr);
        Index();
    }
    ~LocalApiBenchCore() {
        StopScanning();
        if (fc_) {
            CoreLockGuard lock;
            fc_->Shutdown();
        }
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIO_->StopServiceThreads();
        CoreLockGuard lock;
        fc_.reset();
    }

    // Full scans one after the other on a thread of their own until stopped.
    void StartScanning() {
        scanning_ = true;
        scanner_ = std::thread([this] {
            while (scanning_.load()) Scan();
        });
    }
    void StopScanning() {
        if (!scanner_.joinable()) return;
        scanning_ = false;
        scanner_.join();
    }
    int64_t Scans() const { return scans_.load(); }

private:
    void Scan() {
        ScanContext scan;
        scan.recursive = 1;
        scan.state = std::make_shared<SharedScanState>();
        scan.state->root = fc_->GetRootPath();
        scan.state->periodic = true;
        scan.state->hot = false;
        scan.state->SetStatus(SharedScanState::kRunning);
        {
            CoreLockGuard lock;
            fc_->QueueJob(15, std::make_unique<ScanFolderJob>(fc_.get(), nullptr, fc_->GetRootPath(), scan),
                          QueueJobParams{});
        }
        for (;;) {
            {
                CoreLockGuard lock;
                if (scan.state->live_folder_jobs.load() == 0 && fc_->IsIdle()) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        scans_.fetch_add(1);
    }
    void Index() {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        const ByteVector hash(std::string(20, 'h'));
        char name[64];
        for (int d = 0; d < kLocalApiScanFolders; ++d) {
            std::snprintf(name, sizeof name, "folder-%03d", d);
            const std::string rel = name;
            const SyncFileInfo folderInfo(LocalApiTree().Root() + "/" + rel, 0u);
            SyncFileEntry folder(ctx, PathVectorT<std::string>(rel, '/'), FT_DIRECTORY);
            folder.SetExists(true, 0, ctx);
            folder.SetMTime(static_cast<int64_t>(folderInfo.GetModificationTime()));
            fc_->InsertEntry(folder);
            for (int f = 0; f < kLocalApiScanFilesPerFolder; ++f) {
                std::snprintf(name, sizeof name, "/file-%04d.dat", f);
                const std::string fileRel = rel + name;
                const SyncFileInfo info(LocalApiTree().Root() + "/" + fileRel, 0u);
                SyncFileEntry file(ctx, PathVectorT<std::string>(fileRel, '/'), hash, 1, 1, FT_FILE);
                file.SetExists(true, 0, ctx);
                file.SetMTime(static_cast<int64_t>(info.GetModificationTime()));
                fc_->InsertEntry(file);
            }
        }
    }

    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_;
    PosixThread thread_;
    std::shared_ptr<LocalApiScanController> fc_;
    std::atomic<bool> scanning_{false};
    std::atomic<int64_t> scans_{0};
    std::thread scanner_;
};

// The embedded server on 127.0.0.1 with the given API route, and the web
// UI's credentials counted as set (an empty password allowed: this server's
// own Host is let in).
class LocalApiBenchServer {
public:
    explicit LocalApiBenchServer(std::shared_ptr<HttpServer::ApiRoute> route)
        : saved_(Net::GetCoreLink()), savedConfig_(GetWebUiServerConfig()) {
        Net::SetCoreLink(&link_);
        savedEnable_ = g_webUiSettings.webui_enable;
        savedApi_ = g_coreSettings.net_enable_api;
        savedCredentials_ = g_coreSettings.is_webui_credentials_set;
        GetWebUiServerConfig().listen = "127.0.0.1:0";
        GetWebUiServerConfig().forceHttps = false;
        g_webUiSettings.webui_enable = 0;
        g_coreSettings.net_enable_api = 1;
        g_coreSettings.is_webui_credentials_set = 1;
        pool_ = &Net::GetServicePool();
        HttpServer::Server::Instance().SetApiRoute(std::move(route));
        HttpServer::Server::Instance().Start();
    }
    ~LocalApiBenchServer() {
        HttpServer::Server& server = HttpServer::Server::Instance();
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask close = server.Close(scheduler);
        while (close.ResumeInnermost()) std::this_thread::yield();
        server.SetApiRoute(nullptr);
        while (pool_->pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_webUiSettings.webui_enable = savedEnable_;
        g_coreSettings.net_enable_api = savedApi_;
        g_coreSettings.is_webui_credentials_set = savedCredentials_;
        GetWebUiServerConfig() = savedConfig_;
        Net::SetCoreLink(saved_);
    }
    uint16_t Port() const { return HttpServer::Server::Instance().ListenAddress().port; }

private:
    LocalApiBenchLink link_;
    NetCoreLink* saved_;
    WebUiServerConfig savedConfig_;
    uint8_t savedEnable_ = 0;
    uint8_t savedApi_ = 0;
    uint8_t savedCredentials_ = 0;
    ServiceConnectionManager* pool_ = nullptr;
};

void LocalApiBenchDrive(benchmark::State& state, uint16_t port,
                        const std::string& request = LocalApiBenchRequest()) {
    benchsupport::DriveHttpLoad(state, port, kLocalApiBenchConnections, kLocalApiBenchRounds, request);
}

// The API's own reply, for the baseline to send the same bytes.
bool LocalApiBenchLearnReply(uint16_t port) {
    if (!LocalApiBenchReply().empty()) return true;
    benchsupport::HttpLoadClients one(port, kLocalApiBenchConnections, LocalApiBenchRequest());
    std::vector<double> ignored;
    std::string body;
    if (!one.ok() || !one.Run(1, ignored, &body)) return false;
    LocalApiBenchReply() = body;
    return true;
}

void BM_LocalApiGetVersion(benchmark::State& state) {
    LocalApiBenchCore core(false);
    LocalApiBenchServer server(std::make_shared<SyncApiRoute>());
    LocalApiBenchLearnReply(server.Port());
    LocalApiBenchDrive(state, server.Port());
}
BENCHMARK(BM_LocalApiGetVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiGetVersionDuringScan(benchmark::State& state) {
    LocalApiBenchCore core(true);
    LocalApiBenchServer server(std::make_shared<SyncApiRoute>());
    core.StartScanning();
    LocalApiBenchDrive(state, server.Port());
    core.StopScanning();
    state.counters["scans"] = static_cast<double>(core.Scans());
}
BENCHMARK(BM_LocalApiGetVersionDuringScan)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiAgentGetVersion(benchmark::State& state) {
    benchsupport::LocalApiBenchAgent agent;
    if (!agent.ok()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    LocalApiBenchDrive(state, agent.Port());
}
BENCHMARK(BM_LocalApiAgentGetVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiAgentRestGetClient(benchmark::State& state) {
    benchsupport::LocalApiBenchAgent agent;
    if (!agent.ok()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    LocalApiBenchDrive(state, agent.Port(), LocalApiBenchRequestFor("/api/v3/client?token=" + agent.Token()));
}
BENCHMARK(BM_LocalApiAgentRestGetClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiGetVersion_BaselineFixedReply(benchmark::State& state) {
    LocalApiBenchCore core(false);
    {
        // The reply bytes come from the API itself.
        LocalApiBenchServer api(std::make_shared<SyncApiRoute>());
        if (!LocalApiBenchLearnReply(api.Port())) {
            state.SkipWithError("no reply from the API");
            return;
        }
    }
    LocalApiBenchServer server(std::make_shared<LocalApiBenchFixedRoute>());
    LocalApiBenchDrive(state, server.Port());
}
BENCHMARK(BM_LocalApiGetVersion_BaselineFixedReply)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
