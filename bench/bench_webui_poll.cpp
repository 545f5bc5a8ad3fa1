// The web UI over loopback against the agent as a process with 100 folders,
// each naming 10 peers (loopback addresses where nothing answers), its page
// token and session cookie taken from token.html like a page does:
// - baseline: "version" alone over 4 kept-alive clients, each sending its
//   next request once the last is answered;
// - the same beside 4 pages that poll "getstatuses" and "getsyncfolders" in
//   turn 10 times a second each (goal: the pages' p99 at most 50 ms, and
//   "version" at 0.5x of its baseline or better);
// - "getstatuses" and "getsyncfolders" themselves back to back, for their
//   cost beside "version";
// - a 2 MB "app.js" read from "webui.zip" beside the program (the agent
//   binary copied next to the archive) against the same file from a
//   --uipath folder (goal: the archive at 0.5x of the folder or better).

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchHttpLoad.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ZipBytes.h"

namespace {

constexpr int kWebUiPollClients = 4;
constexpr int kWebUiPollRounds = 50;  // requests per client and iteration
constexpr int kWebUiPollFolders = 100;
constexpr int kWebUiPollPeers = 10;
constexpr size_t kWebUiAppJsBytes = 2 * 1024 * 1024;
constexpr int kWebUiFileRounds = 5;

// Script-like text: compresses as a real bundle's script does.
std::string WebUiPollAppJs() {
    std::string out;
    out.reserve(kWebUiAppJsBytes);
    for (unsigned i = 0; out.size() < kWebUiAppJsBytes; ++i)
        out += "function f" + std::to_string(i) + "(a, b) { return a * " + std::to_string(i % 97) + " + b; }\n";
    out.resize(kWebUiAppJsBytes);
    return out;
}

// One request on a fresh connection; the whole reply (headers and
// Content-Length bytes of body), or empty.
std::string WebUiPollExchange(uint16_t port, const std::string& request) {
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return {};
    std::string text;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char chunk[65536];
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 30000) <= 0) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            text.append(chunk, size_t(n));
            const size_t end = text.find("\r\n\r\n");
            const size_t field = text.find("Content-Length: ");
            if (end != std::string::npos && field != std::string::npos &&
                text.size() >= end + 4 + std::strtoul(text.c_str() + field + 16, nullptr, 10))
                break;
        }
    }
    ::close(fd);
    return text;
}

// The agent with the web UI on a free loopback port (an empty password
// allowed: its own Host is let in) and the folders; program is the agent
// binary to run, uiPath a --uipath folder or empty for "webui.zip".
class WebUiPollAgent {
public:
    WebUiPollAgent(const std::string& program, const std::string& uiPath, const std::string& home) : home_(home) {
        const std::string storage = home_ + "/storage";
        ::mkdir(storage.c_str(), 0700);
        // The web UI answers beside configured folders only with this bit.
        testsupport::WriteFile(storage + "/debug.txt", "{\"features_mask\": \"80\"}");
        testsupport::HeldLoopbackPort web;
        testsupport::HeldLoopbackPort peer;
        port_ = web.port();
        const uint16_t peerPort = peer.port();
        web.Release();
        peer.Release();
        std::string folders;
        for (int f = 0; f < kWebUiPollFolders; ++f) {
            const std::string dir = home_ + "/folder" + std::to_string(f);
            ::mkdir(dir.c_str(), 0755);
            std::string hosts;
            for (int p = 0; p < kWebUiPollPeers; ++p)
                hosts += std::string(p ? ", " : "") + "\"127.0.0." + std::to_string(2 + p) + ":" +
                         std::to_string(peerPort) + "\"";
            char secret[40];
            std::snprintf(secret, sizeof secret, "A%032d", f);
            folders += std::string(f ? ",\n" : "") + "  {\"secret\": \"" + secret + "\", \"dir\": \"" + dir +
                       "\", \"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false,"
                       " \"known_hosts\": [" + hosts + "]}";
        }
        const std::string config = home_ + "/agent.json";
        testsupport::WriteFile(
            config, "{\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(port_) +
                        "\", \"allow_empty_password\": true},\n"
                        " \"device_name\": \"bench\", \"use_gui\": false, \"storage_path\": \"" + storage +
                        "\",\n \"listening_port\": " + std::to_string(peerPort) +
                        ", \"use_upnp\": false, \"bind_interface\": \"127.0.0.1\",\n"
                        " \"use_only_bind_interface\": true, \"net.tls.require_mc_tokens\": false,\n"
                        " \"management_server\": {\"host\": \"127.0.0.1:1\"},\n"
                        " \"shared_folders\": [\n" + folders + "\n]}\n");
        std::vector<std::string> args{"--config", config};
        if (!uiPath.empty()) args.insert(args.end(), {"--uipath", uiPath});
        process_ = std::make_unique<testsupport::AgentProcess>(program, home_, args);
        if (!testsupport::WaitAgentStarted(*process_, storage, std::chrono::seconds(120))) return;
        for (int i = 0; i < 600 && !testsupport::ConnectsToLoopback(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The page's first step: its token and the session cookie.
        const std::string reply =
            WebUiPollExchange(port_, "GET /gui/token.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const size_t cookie = reply.find("GUID=");
        const size_t start = reply.find("'display:none;'>");
        const size_t end = reply.find("</div>");
        if (cookie == std::string::npos || start == std::string::npos || end == std::string::npos) return;
        session_ = reply.substr(cookie + 5, 20);
        token_ = reply.substr(start + 16, end - start - 16);
        ok_ = true;
    }
    ~WebUiPollAgent() {
        if (process_) testsupport::StopAgent(*process_, SIGTERM, std::chrono::seconds(60));
    }
    bool ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    std::string Request(const std::string& target) const {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: GUID=" + session_ + "\r\n\r\n";
    }
    std::string Action(const std::string& name) const {
        return Request("/gui/?action=" + name + "&token=" + token_);
    }

private:
    std::string home_;
    uint16_t port_ = 0;
    std::string session_;
    std::string token_;
    bool ok_ = false;
    std::unique_ptr<testsupport::AgentProcess> process_;
};

// The scratch folder of the run: the UI folder, the copied program beside
// "webui.zip", both agents' homes. Removed at exit.
class WebUiPollScratch {
public:
    WebUiPollScratch() {
        std::string pattern = "/tmp/bench_webui_poll_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        const std::string appJs = WebUiPollAppJs();
        ::mkdir(UiFolder().c_str(), 0755);
        ::mkdir((root_ + "/bundle").c_str(), 0755);
        testsupport::WriteFile(UiFolder() + "/app.js", appJs);
        testsupport::WriteFile(root_ + "/bundle/webui.zip", testsupport::ZipArchive({{"app.js", appJs}}));
        std::error_code error;
        std::filesystem::copy_file(QUORBEL_AGENT_BINARY, BundledProgram(), error);
        ::chmod(BundledProgram().c_str(), 0755);
        for (const char* home : {"/folder-agent", "/bundle-agent"}) ::mkdir((root_ + home).c_str(), 0700);
    }
    ~WebUiPollScratch() {
        if (!root_.empty())
            ::nftw(
                root_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
                16, FTW_DEPTH | FTW_PHYS);
    }
    std::string UiFolder() const { return root_ + "/ui"; }
    std::string BundledProgram() const { return root_ + "/bundle/quorbel-agent"; }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

WebUiPollScratch& WebUiScratch() {
    static WebUiPollScratch scratch;
    return scratch;
}

// The agent of the folder mode serves the polls too; started once.
WebUiPollAgent& WebUiFolderAgent() {
    static WebUiPollAgent agent(QUORBEL_AGENT_BINARY, WebUiScratch().UiFolder(), WebUiScratch().Root() + "/folder-agent");
    return agent;
}

void WebUiPollDrive(benchmark::State& state, WebUiPollAgent& agent, const std::string& request, int clients,
                    int rounds) {
    if (!agent.ok()) {
        state.SkipWithError("the agent did not start or gave no token");
        return;
    }
    benchsupport::DriveHttpLoad(state, agent.Port(), clients, rounds, request);
}

void BM_WebUiPollVersion_Baseline(benchmark::State& state) {
    WebUiPollAgent& agent = WebUiFolderAgent();
    WebUiPollDrive(state, agent, agent.Action("version"), kWebUiPollClients, kWebUiPollRounds);
}
BENCHMARK(BM_WebUiPollVersion_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// Pages polling at their own pace on their own connections until stopped;
// their round trips in microseconds.
class WebUiPollPages {
public:
    WebUiPollPages(WebUiPollAgent& agent, int pages) {
        for (int i = 0; i < pages; ++i) threads_.emplace_back([this, &agent] { Poll(agent); });
    }
    ~WebUiPollPages() { Stop(); }
    void Stop() {
        stop_.store(true);
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    std::vector<double> Latencies() {
        std::lock_guard<std::mutex> hold(lock_);
        return latencies_;
    }
    bool Failed() const { return failed_.load(); }

private:
    void Poll(WebUiPollAgent& agent) {
        // A page keeps its connections open between polls.
        benchsupport::HttpLoadClients statuses(agent.Port(), 1, agent.Action("getstatuses"));
        benchsupport::HttpLoadClients folders(agent.Port(), 1, agent.Action("getsyncfolders"));
        std::vector<double> mine;
        auto next = std::chrono::steady_clock::now();
        for (unsigned n = 0; !stop_.load(); ++n) {
            benchsupport::HttpLoadClients& client = n % 2 == 0 ? statuses : folders;
            if (!client.ok() || !client.Run(1, mine)) {
                failed_.store(true);
                break;
            }
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        std::lock_guard<std::mutex> hold(lock_);
        latencies_.insert(latencies_.end(), mine.begin(), mine.end());
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::vector<double> latencies_;
    std::vector<std::thread> threads_;
};

void BM_WebUiPollVersionBesidePages(benchmark::State& state) {
    WebUiPollAgent& agent = WebUiFolderAgent();
    if (!agent.ok()) {
        state.SkipWithError("the agent did not start or gave no token");
        return;
    }
    WebUiPollPages pages(agent, kWebUiPollClients);
    benchsupport::DriveHttpLoad(state, agent.Port(), kWebUiPollClients, kWebUiPollRounds, agent.Action("version"));
    pages.Stop();
    if (pages.Failed()) {
        state.SkipWithError("a page's poll failed");
        return;
    }
    std::vector<double> latencies = pages.Latencies();
    state.counters["pages_polls"] = double(latencies.size());
    state.counters["pages_p50_us"] = benchsupport::LatencyPercentile(latencies, 0.50);
    state.counters["pages_p99_us"] = benchsupport::LatencyPercentile(latencies, 0.99);
}
BENCHMARK(BM_WebUiPollVersionBesidePages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebUiPollGetStatuses(benchmark::State& state) {
    WebUiPollAgent& agent = WebUiFolderAgent();
    WebUiPollDrive(state, agent, agent.Action("getstatuses"), kWebUiPollClients, kWebUiPollRounds);
}
BENCHMARK(BM_WebUiPollGetStatuses)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebUiPollGetSyncFolders(benchmark::State& state) {
    WebUiPollAgent& agent = WebUiFolderAgent();
    WebUiPollDrive(state, agent, agent.Action("getsyncfolders"), kWebUiPollClients, kWebUiPollRounds);
}
BENCHMARK(BM_WebUiPollGetSyncFolders)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebUiAppJsFromFolder_Baseline(benchmark::State& state) {
    WebUiPollAgent& agent = WebUiFolderAgent();
    WebUiPollDrive(state, agent, agent.Request("/gui/app.js"), 1, kWebUiFileRounds);
}
BENCHMARK(BM_WebUiAppJsFromFolder_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebUiAppJsFromBundle(benchmark::State& state) {
    WebUiPollAgent agent(WebUiScratch().BundledProgram(), "", WebUiScratch().Root() + "/bundle-agent");
    WebUiPollDrive(state, agent, agent.Request("/gui/app.js"), 1, kWebUiFileRounds);
}
BENCHMARK(BM_WebUiAppJsFromBundle)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
