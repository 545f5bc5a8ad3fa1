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

#include "core/settings/GlobalSettingsValues.h"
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
    void Handle(std::shared_ptr<HttpServer::Request>, std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        connection->SendResponse(HttpServer::Response(HttpServerBenchBody(), "text/plain"));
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

// 50 blocking-free client sockets driven by one poll loop: each sends its
// next request once the whole reply to the last has arrived.
class HttpServerBenchClients {
public:
    explicit HttpServerBenchClients(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int i = 0; i < kHttpServerBenchConnections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ok_ = false;
            fds_.push_back(fd);
        }
    }
    ~HttpServerBenchClients() {
        for (int fd : fds_) ::close(fd);
    }
    bool ok() const { return ok_; }

    // Every connection makes rounds requests; the round-trip times go to
    // latencies (microseconds). False when a connection failed or a reply
    // was not the expected one.
    bool Run(int rounds, std::vector<double>& latencies) {
        const std::string& request = HttpServerBenchRequest();
        const size_t replySize = HttpServerBenchReply().size();
        const size_t n = fds_.size();
        std::vector<int> left(n, rounds);
        std::vector<size_t> received(n, 0);
        std::vector<std::chrono::steady_clock::time_point> sent(n);
        std::vector<pollfd> entries(n);
        std::vector<char> buffer(65536);
        size_t active = n;
        for (size_t i = 0; i < n; ++i) {
            entries[i] = {fds_[i], POLLIN, 0};
            sent[i] = std::chrono::steady_clock::now();
            if (::send(fds_[i], request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
        }
        while (active > 0) {
            if (::poll(entries.data(), entries.size(), 10000) <= 0) return false;
            for (size_t i = 0; i < n; ++i) {
                if ((entries[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
                const ssize_t got = ::recv(fds_[i], buffer.data(), buffer.size(), 0);
                if (got <= 0) return false;
                received[i] += size_t(got);
                if (received[i] < replySize) continue;
                if (received[i] > replySize) return false;
                received[i] = 0;
                const auto now = std::chrono::steady_clock::now();
                latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
                if (--left[i] == 0) {
                    entries[i].fd = -1;
                    --active;
                    continue;
                }
                sent[i] = now;
                if (::send(fds_[i], request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                    return false;
            }
        }
        return true;
    }

private:
    std::vector<int> fds_;
    bool ok_ = true;
};

double HttpServerBenchPercentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

void HttpServerBenchDrive(benchmark::State& state, uint16_t port) {
    HttpServerBenchClients clients(port);
    if (!clients.ok()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> latencies;
    // One round first: the connections are accepted and warm.
    if (!clients.Run(1, latencies)) {
        state.SkipWithError("warm-up failed");
        return;
    }
    latencies.clear();
    for (auto _ : state) {
        if (!clients.Run(kHttpServerBenchRounds, latencies)) {
            state.SkipWithError("a reply was lost or wrong");
            return;
        }
    }
    const double requests = double(state.iterations()) * kHttpServerBenchConnections * kHttpServerBenchRounds;
    state.counters["req_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["p50_us"] = HttpServerBenchPercentile(latencies, 0.50);
    state.counters["p99_us"] = HttpServerBenchPercentile(latencies, 0.99);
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
