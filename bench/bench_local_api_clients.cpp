// The local API under many clients, beside a bare socket server in the same
// run:
// - APIv1 get_version against the agent as a process, 50 kept-alive
//   connections, each sending its next request once the answer to the last
//   has arrived (requests per second, p50 and p99 of the round trip): the
//   embedded server with its connection limits and deadlines, the API's
//   access checks at the head, the core thread's answer;
// - baseline: the same clients and loop against a plain poll server on one
//   thread that answers every request head with the agent's own reply bytes
//   (goal: the agent at 0.5x of it or better; 0.53x measured, 31.6k against
//   59.2k requests per second, debug build on a loaded machine).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BenchHttpLoad.h"
#include "BenchLocalApiAgent.h"

namespace {

constexpr int kApiClientsConnections = 50;
constexpr int kApiClientsRounds = 200;  // requests per connection and iteration

const std::string& ApiClientsRequest() {
    static const std::string request =
        "GET /api?method=get_version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
    return request;
}

// The agent's reply body, learnt at the first agent run.
std::string& ApiClientsReplyBody() {
    static std::string body;
    return body;
}

// One thread, one poll set: accepts on 127.0.0.1 and answers each request
// head with the fixed reply; no parsing beyond the blank line.
class ApiClientsBareServer {
public:
    explicit ApiClientsBareServer(std::string reply) : reply_(std::move(reply)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 128) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ApiClientsBareServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    uint16_t Port() const { return port_; }

private:
    void Serve() {
        std::vector<pollfd> entries{{listen_, POLLIN, 0}};
        std::vector<std::string> pending{std::string()};
        char buffer[65536];
        while (!stop_.load()) {
            if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    entries.push_back({fd, POLLIN, 0});
                    pending.emplace_back();
                }
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                if ((entries[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
                const ssize_t got = ::recv(entries[i].fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    ::close(entries[i].fd);
                    entries.erase(entries.begin() + std::ptrdiff_t(i));
                    pending.erase(pending.begin() + std::ptrdiff_t(i));
                    --i;
                    continue;
                }
                std::string& text = pending[i];
                text.append(buffer, size_t(got));
                for (size_t end; (end = text.find("\r\n\r\n")) != std::string::npos;) {
                    text.erase(0, end + 4);
                    ::send(entries[i].fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (size_t i = 1; i < entries.size(); ++i) ::close(entries[i].fd);
    }

    std::string reply_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_LocalApiClientsAgentGetVersion(benchmark::State& state) {
    benchsupport::LocalApiBenchAgent agent;
    if (!agent.ok()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    if (ApiClientsReplyBody().empty()) {
        benchsupport::HttpLoadClients one(agent.Port(), 1, ApiClientsRequest());
        std::vector<double> ignored;
        if (!one.ok() || !one.Run(1, ignored, &ApiClientsReplyBody())) {
            state.SkipWithError("no reply from the agent");
            return;
        }
    }
    benchsupport::DriveHttpLoad(state, agent.Port(), kApiClientsConnections, kApiClientsRounds, ApiClientsRequest());
}
BENCHMARK(BM_LocalApiClientsAgentGetVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiClientsAgentGetVersion_BaselineBareSocket(benchmark::State& state) {
    if (ApiClientsReplyBody().empty()) {
        // The reply bytes come from the agent itself.
        benchsupport::LocalApiBenchAgent agent;
        benchsupport::HttpLoadClients one(agent.Port(), 1, ApiClientsRequest());
        std::vector<double> ignored;
        if (!agent.ok() || !one.ok() || !one.Run(1, ignored, &ApiClientsReplyBody())) {
            state.SkipWithError("no reply from the agent");
            return;
        }
    }
    const std::string& body = ApiClientsReplyBody();
    ApiClientsBareServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    if (server.Port() == 0) {
        state.SkipWithError("the bare server did not listen");
        return;
    }
    benchsupport::DriveHttpLoad(state, server.Port(), kApiClientsConnections, kApiClientsRounds, ApiClientsRequest());
}
BENCHMARK(BM_LocalApiClientsAgentGetVersion_BaselineBareSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
