// A cloud folder's rescan over 10,000 unchanged objects: an agent process
// with one folder under a prefix of a bucket of fauxqs (the S3-compatible
// test server, tests/support), every object already indexed by its first
// scan. Each iteration waits for the next periodic scan and reports its
// seconds (from the agent's log) and the requests the server received
// meanwhile (from the server's own log), beside a bare listing of the same
// prefix in the same iteration: its pages fetched one after another over
// one connection. The rescan's requests should stay near the listing's.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentProcess.h"
#include "support/CloudServer.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"

namespace {

constexpr int kRescanObjects = 10000;
constexpr char kRescanPrefix[] = "rescan/";
constexpr int kRescanIntervalSeconds = 5;
constexpr auto kRescanFirstScanLimit = std::chrono::minutes(10);
constexpr char kRescanFinished[] = "finished periodic scan";
constexpr char kRescanStarted[] = "started periodic scan";

// One HTTP/1.1 exchange on a kept-alive connection; the reply's body, or
// none when the connection failed or the status was not 2xx.
std::optional<std::string> RescanExchange(int fd, const std::string& method, const std::string& target,
                                          const std::string& body) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string reply;
    char buffer[65536];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    while (true) {
        if (headerEnd == std::string::npos) {
            headerEnd = reply.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const size_t at = reply.find("content-length: ");
                length = at == std::string::npos || at > headerEnd ? 0 : std::stoul(reply.substr(at + 16));
                headerEnd += 4;
            }
        }
        if (headerEnd != std::string::npos && reply.size() >= headerEnd + length) break;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        reply.append(buffer, static_cast<size_t>(n));
    }
    if (reply.compare(0, 10, "HTTP/1.1 2") != 0) return std::nullopt;
    return reply.substr(headerEnd, length);
}

std::string RescanTextBetween(const std::string& text, const std::string& open, const std::string& close) {
    const size_t at = text.find(open);
    if (at == std::string::npos) return {};
    const size_t end = text.find(close, at + open.size());
    return end == std::string::npos ? std::string() : text.substr(at + open.size(), end - at - open.size());
}

// The seconds of the day of a log line "[YYYY-mm-dd HH:MM:SS.mmm] ...".
double RescanLineSeconds(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%lf]", &hours, &minutes, &seconds) != 3) return -1;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::vector<std::string> RescanLinesWith(const std::string& text, const char* needle) {
    std::vector<std::string> lines;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t begin = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin + 1)));
    }
    return lines;
}

// The server with its objects and the agent whose folder holds them, once a
// process; ready when the agent's first scan has ended.
struct RescanFixture {
    RescanFixture() {
        if (!server.Running()) {
            failure = server.Failure();
            return;
        }
        const int fd = testsupport::ConnectLoopback(server.Port());
        if (fd < 0) return;
        for (int i = 0; i < kRescanObjects && failure.empty(); ++i)
            if (!RescanExchange(fd, "PUT",
                                std::string("/") + testsupport::FauxqsServer::kBucket + "/" + kRescanPrefix +
                                    "entry-" + std::to_string(100000 + i),
                                "x"))
                failure = "the server did not take object " + std::to_string(i);
        ::close(fd);
        if (failure.empty()) StartAgent();
    }
    ~RescanFixture() {
        if (agent) testsupport::StopAgent(*agent, SIGTERM, std::chrono::seconds(30));
        std::error_code ignored;
        if (!home.empty()) std::filesystem::remove_all(home, ignored);
    }

    void StartAgent() {
        char pattern[] = "/tmp/bench_cloud_rescan_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        home = pattern;
        storage = home + "/storage";
        ::mkdir(storage.c_str(), 0700);
        testsupport::WriteFile(storage + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}");
        testsupport::HeldLoopbackPort peer;
        const uint16_t port = peer.port();
        peer.Release();
        const std::string endpoint = server.Endpoint();
        const std::string config = home + "/agent.json";
        testsupport::WriteFile(
            config,
            std::string("{\"storages\": [{\"type\": \"s3\", \"bucket\": \"") + testsupport::FauxqsServer::kBucket +
                "\", \"region\": \"us-east-1\", \"authType\": \"key\", \"accessID\": \"BENCH\", "
                "\"accessSecret\": \"BENCH\", \"endpoint\": \"" + endpoint + "\", \"useSSL\": false}],\n"
                " \"use_gui\": false, \"storage_path\": \"" + storage + "\", \"listening_port\": " +
                std::to_string(port) +
                ", \"use_upnp\": false, \"bind_interface\": \"127.0.0.1\", \"use_only_bind_interface\": true,\n"
                " \"management_server\": {\"host\": \"127.0.0.1:1\"},\n"
                " \"shared_folders\": [{\"secret\": \"ABENCHRESCANFOLDERSECRET234567ABC\", \"dir\": "
                "\"cloud://s3/us-east-1/" + testsupport::FauxqsServer::kBucket + "/rescan\", "
                "\"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false, \"known_hosts\": [], "
                "\"settings\": {\"folder_rescan_interval\": " + std::to_string(kRescanIntervalSeconds) + "}}]}\n");
        agent = std::make_unique<testsupport::AgentProcess>(QUORBEL_AGENT_BINARY, home,
                                                            std::vector<std::string>{"--config", config});
        if (!testsupport::WaitAgentStarted(*agent, storage, std::chrono::seconds(60))) {
            failure = "the agent did not start";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + kRescanFirstScanLimit;
        while (RescanLinesWith(Log(), kRescanFinished).empty()) {
            if (std::chrono::steady_clock::now() > until) {
                failure = "the first scan did not end";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ready = true;
    }
    std::string Log() const { return testsupport::ReadAgentLog(storage); }

    testsupport::FauxqsServer server;
    std::unique_ptr<testsupport::AgentProcess> agent;
    std::string home, storage, failure;
    bool ready = false;
};

// The bare listing: pages of 1000 keys after one another; its seconds, or
// -1 when a page failed.
double RescanBareListing(uint16_t port, size_t* requests, size_t* keys) {
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    std::string token;
    *requests = 0;
    *keys = 0;
    do {
        std::string target = std::string("/") + testsupport::FauxqsServer::kBucket +
                             "?list-type=2&delimiter=%2F&max-keys=1000&prefix=rescan%2F";
        if (!token.empty()) {
            std::string encoded;
            for (const char c : token) {
                char hex[4];
                std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
                encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
            }
            target += "&continuation-token=" + encoded;
        }
        const std::optional<std::string> page = RescanExchange(fd, "GET", target, "");
        ++*requests;
        if (!page) {
            ::close(fd);
            return -1;
        }
        for (size_t at = page->find("<Key>"); at != std::string::npos; at = page->find("<Key>", at + 1)) ++*keys;
        token = RescanTextBetween(*page, "<NextContinuationToken>", "</NextContinuationToken>");
    } while (!token.empty());
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CloudRescanUnchanged10k(benchmark::State& state) {
    static RescanFixture fixture;
    if (!fixture.ready) {
        state.SkipWithError(fixture.failure.empty() ? "fixture not ready" : fixture.failure.c_str());
        return;
    }
    double rescanSeconds = 0, bareSeconds = 0;
    size_t rescanRequests = 0, bareRequests = 0, bareKeys = 0, iterations = 0;
    for (auto _ : state) {
        // The next scan that starts after this point, to its end.
        const size_t started = RescanLinesWith(fixture.Log(), kRescanStarted).size();
        const size_t finished = RescanLinesWith(fixture.Log(), kRescanFinished).size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        size_t mark = fixture.server.LogLines().size();
        std::vector<std::string> starts;
        while ((starts = RescanLinesWith(fixture.Log(), kRescanStarted)).size() <= started) {
            mark = fixture.server.LogLines().size();
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::vector<std::string> ends;
        while ((ends = RescanLinesWith(fixture.Log(), kRescanFinished)).size() <= finished &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (starts.size() <= started || ends.size() <= finished) {
            state.SkipWithError("no rescan ended within 2 minutes");
            return;
        }
        const size_t after = fixture.server.LogLines().size();
        rescanSeconds += RescanLineSeconds(ends[finished]) - RescanLineSeconds(starts[started]);
        rescanRequests += after - mark;

        size_t requests = 0;
        const double seconds = RescanBareListing(fixture.server.Port(), &requests, &bareKeys);
        if (seconds < 0) {
            state.SkipWithError("the bare listing failed");
            return;
        }
        bareSeconds += seconds;
        bareRequests += requests;
        ++iterations;
        state.SetIterationTime(RescanLineSeconds(ends[finished]) - RescanLineSeconds(starts[started]));
    }
    const double n = iterations != 0 ? static_cast<double>(iterations) : 1.0;
    state.counters["objects"] = kRescanObjects;
    state.counters["listed_keys"] = static_cast<double>(bareKeys);
    state.counters["rescan_s"] = rescanSeconds / n;
    state.counters["rescan_requests"] = static_cast<double>(rescanRequests) / n;
    state.counters["bare_s"] = bareSeconds / n;
    state.counters["bare_requests"] = static_cast<double>(bareRequests) / n;
}

}  // namespace

BENCHMARK(BM_CloudRescanUnchanged10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
