// The embedded HTTP server on the service pool, beside its baseline in the
// same run:
// - keep-alive GETs over 50 loopback connections, each sending its next
//   request once the answer to the last has arrived, to a route that answers
//   200 bytes of body (requests per second, p50 and p99 of the round trip);
// - baseline: the same pool, listener and clients, where each connection
//   answers every request's bytes with the same reply bytes without any
//   HTTP parsing (goal: the server at 0.5x of it or better).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchHttpLoad.h"
#include "settings/GlobalSettingsValues.h"
#include "net/NetCoreLink.h"
#include "net/QuietCoreLink.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/TcpSocketPipe.h"
#include "net/http/HttpServer.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/WebUiConfig.h"

namespace {

constexpr int kHttpServerBenchConnections = 50;
constexpr int kHttpServerBenchRounds = 400;  // requests per connection and iteration
constexpr size_t kHttpServerBenchBody = 200;

const std::string& HttpServerBenchRequest() {
    static const std::string request = "GET /gui/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
    return request;
}

const std::string& HttpServerBenchBody() {
    static const std::string body(kHttpServerBenchBody, 'b');
    return body;
}

// The server's reply bytes, taken from the server's own serialisation so
// that both cases send the same bytes.
const std::string& HttpServerBenchReply() {
    static const std::string reply = [] {
        HttpServer::Response response(HttpServerBenchBody(), "text/plain");
        const ByteVector bytes = response.Serialize();
        return std::string(bytes.begin(), bytes.end());
    }();
    return reply;
}

class HttpServerBenchRoute final : public HttpServer::Route {
public:
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request>,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        return {[connection] { connection->SendResponse(HttpServer::Response(HttpServerBenchBody(), "text/plain")); }, 0};
    }
};

// Baseline: counts request bytes and answers each whole request with the
// reply bytes, nothing parsed.
class HttpServerBenchEcho final : public DataPipe {
public:
    explicit HttpServerBenchEcho(ConnectionPool* pool) : DataPipe(pool) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        pending_ += data->size();
        *data = std::span<uint8_t>();
        const std::string& reply = HttpServerBenchReply();
        while (pending_ >= HttpServerBenchRequest().size()) {
            pending_ -= HttpServerBenchRequest().size();
            Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        }
    }

private:
    size_t pending_ = 0;
};

class HttpServerBenchEchoListener final : public TcpListenSocketPipe {
public:
    explicit HttpServerBenchEchoListener(ConnectionPool* pool)
        : TcpListenSocketPipe(pool, SockAddr::FromIPv4(0x7F000001, 0), true, false) {}
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        auto* echo = new HttpServerBenchEcho(owner());
        echo->SetNextPipe(pipe.release());
        held_.push_back(DataPipe::MakeShared(echo));
        echo->StackInitialized();
    }
    std::vector<std::shared_ptr<DataPipe>> held_;
};

void HttpServerBenchDrive(benchmark::State& state, uint16_t port) {
    benchsupport::DriveHttpLoad(state, port, kHttpServerBenchConnections, kHttpServerBenchRounds,
                                HttpServerBenchRequest());
}

void HttpServerBenchSettle(ConnectionPool& pool) {
    while (pool.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_HttpServerKeepAliveGets(benchmark::State& state) {
    QuietCoreLink link;
    NetCoreLink* saved = Net::GetCoreLink();
    Net::SetCoreLink(&link);
    const WebUiServerConfig savedConfig = GetWebUiServerConfig();
    const uint8_t savedEnable = g_webUiSettings.webui_enable;
    GetWebUiServerConfig().listen = "127.0.0.1:0";
    GetWebUiServerConfig().forceHttps = false;
    g_webUiSettings.webui_enable = 1;
    ServiceConnectionManager& pool = Net::GetServicePool();
    HttpServer::Server& server = HttpServer::Server::Instance();
    server.SetWebUiRoute(std::make_shared<HttpServerBenchRoute>());
    server.Start();
    HttpServerBenchDrive(state, server.ListenAddress().port);
    CoUtil::Scheduler scheduler{0, 0};
    CoTask::LazyTask close = server.Close(scheduler);
    while (close.ResumeInnermost()) std::this_thread::yield();
    server.SetWebUiRoute(nullptr);
    HttpServerBenchSettle(pool);
    g_webUiSettings.webui_enable = savedEnable;
    GetWebUiServerConfig() = savedConfig;
    Net::SetCoreLink(saved);
}
BENCHMARK(BM_HttpServerKeepAliveGets)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HttpServerBaselineEcho(benchmark::State& state) {
    QuietCoreLink link;
    NetCoreLink* saved = Net::GetCoreLink();
    Net::SetCoreLink(&link);
    ServiceConnectionManager& pool = Net::GetServicePool();
    auto* listener = new HttpServerBenchEchoListener(&pool);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(listener);
    listener->PostStackInitialized();
    HttpServerBenchDrive(state, listener->GetBoundAddress().port);
    pool.QueueNT([listener] { listener->held_.clear(); });
    held.reset();
    HttpServerBenchSettle(pool);
    Net::SetCoreLink(saved);
}
BENCHMARK(BM_HttpServerBaselineEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
