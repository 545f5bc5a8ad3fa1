#pragma once
// The embedded HTTP server in the test process: a fixture that starts it on
// a free loopback port of the service pool with test routes and a storage
// folder of its own, Debian's command-line clients run as processes (a
// missing tool fails the test), and a raw socket client for bytes no tool
// sends.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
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
#include "support/ToolRun.h"
#include "util/SyncPlatformApi.h"

namespace httpservertest {

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kNetcat = "/usr/bin/nc";
inline constexpr const char* kOpenSsl = "/usr/bin/openssl";

using testsupport::RunTool;
using testsupport::ToolRun;

// The head of one response and its body.
struct RawResponse {
    std::string statusLine;
    std::string head;
    std::string body;
};

// A plain TCP client on 127.0.0.1: what it sends is written as it is.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = testsupport::ConnectLoopback(port);
        connected_ = fd_ >= 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // Closes the sending side and the socket: the server sees the client go.
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The responses that arrive, until count have been read whole or the
    // server closes (or 10 seconds without a byte pass: a hang is a failure).
    std::vector<RawResponse> Read(size_t count) {
        std::vector<RawResponse> responses;
        while (responses.size() < count) {
            RawResponse next;
            if (!TakeResponse(&next)) {
                if (!Fill()) break;
                continue;
            }
            responses.push_back(std::move(next));
        }
        return responses;
    }
    // True when the server closes the connection (end of stream or reset).
    bool ServerClosed() {
        while (Fill()) {
        }
        return closed_;
    }
    const std::string& unread() const { return buffer_; }

private:
    // False at the end of the stream, on an error or after 10 quiet seconds.
    bool Fill() {
        if (fd_ < 0 || closed_) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, size_t(n));
        return true;
    }
    bool TakeResponse(RawResponse* out) {
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = buffer_.substr(0, end + 2);
        size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
        if (buffer_.size() < end + 4 + length) return false;
        out->head = head;
        out->statusLine = head.substr(0, head.find("\r\n"));
        out->body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// Answers "<name> <METHOD> <path>" (and " body=<body>" when there is one)
// as text/plain. "/gui/deferred" and "/api/deferred" are answered from a
// thread of their own, as a handler working on the core thread would.
class TestRoute final : public HttpServer::ApiRoute {
public:
    explicit TestRoute(std::string name) : name_(std::move(name)) {}
    ~TestRoute() override {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::thread& t : threads_) t.join();
    }

    // Takes every head; the whole request goes to Handle.
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> request,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        return {[this, request, connection] { Handle(request, connection); }, kMaxHttpBodyLength};
    }
    void Handle(std::shared_ptr<HttpServer::Request> request, std::shared_ptr<HttpServer::IncomingConnection> connection) {
        std::string text = name_ + " " + HttpMethodName(request->method) + " " + request->path;
        if (!request->body.empty()) text += " body=" + request->GetBodyAsString();
        std::lock_guard<std::mutex> hold(lock_);
        ++calls_;
        if (request->path.find("/deferred") == std::string::npos) {
            connection->SendResponse(HttpServer::Response(text, "text/plain"));
            return;
        }
        threads_.emplace_back([connection, text] {
            connection->RunOnNetworkThread(
                [connection, text] { connection->SendResponse(HttpServer::Response(text, "text/plain")); });
        });
    }
    void CreateAccessTokenIfMissing() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++tokenRequests_;
    }
    int calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    int tokenRequests() {
        std::lock_guard<std::mutex> hold(lock_);
        return tokenRequests_;
    }

private:
    std::string name_;
    std::mutex lock_;
    int calls_ = 0;
    int tokenRequests_ = 0;
    std::vector<std::thread> threads_;
};

// The core's side as this process has it: settings with the local API's
// switch and port, and the core errors the server reports.
class ServerTestLink final : public QuietCoreLink {
public:
    ServerTestLink() {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
    }
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings_; }
    void AddCoreError(int, int64_t code, const std::string& text, int, int) override {
        std::lock_guard<std::mutex> hold(lock_);
        errors_[code] = text;
    }
    void RemoveCoreError(int64_t code) override {
        std::lock_guard<std::mutex> hold(lock_);
        errors_.erase(code);
    }
    std::map<int64_t, std::string> errors() {
        std::lock_guard<std::mutex> hold(lock_);
        return errors_;
    }
    TransferSettings& settings() { return *settings_; }

private:
    std::shared_ptr<TransferSettings> settings_;
    std::mutex lock_;
    std::map<int64_t, std::string> errors_;
};

inline std::string& ServerTestStorage() {
    static std::string folder;
    return folder;
}

class HttpServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/httpserver_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ServerTestStorage() = folder_ + "/storage";
        std::filesystem::create_directories(ServerTestStorage());
        PlatformApi::SetStoragePathReader([] { return ServerTestStorage(); });
        savedLink_ = Net::GetCoreLink();
        Net::SetCoreLink(&link_);
        savedConfig_ = GetWebUiServerConfig();
        savedWebUi_ = g_webUiSettings.webui_enable;
        savedApi_ = g_coreSettings.net_enable_api;
        Net::GetServicePool();
        HttpServer::Server::Instance().SetWebUiRoute(webUi_);
        HttpServer::Server::Instance().SetApiRoute(api_);
    }
    void TearDown() override {
        CloseServer();
        // The dropped connections are deleted on the network thread (after
        // their last bytes have left): the pool must be empty when it ends.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Net::GetServicePool().pipeCount() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(Net::GetServicePool().pipeCount(), 0);
        HttpServer::Server::Instance().SetWebUiRoute(nullptr);
        HttpServer::Server::Instance().SetApiRoute(nullptr);
        GetWebUiServerConfig() = savedConfig_;
        g_webUiSettings.webui_enable = savedWebUi_;
        g_coreSettings.net_enable_api = savedApi_;
        Net::SetCoreLink(savedLink_);
        PlatformApi::SetStoragePathReader(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // The web UI on at listen, the local API as asked; the bound port.
    uint16_t StartServer(const std::string& listen = "127.0.0.1:0", bool webUi = true, bool api = true) {
        GetWebUiServerConfig().listen = listen;
        g_webUiSettings.webui_enable = webUi ? 1 : 0;
        g_coreSettings.net_enable_api = api ? 1 : 0;
        HttpServer::Server::Instance().Start();
        return HttpServer::Server::Instance().ListenAddress().port;
    }
    static void CloseServer() {
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask close = HttpServer::Server::Instance().Close(scheduler);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (close.ResumeInnermost()) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "Close did not finish";
                return;
            }
            std::this_thread::yield();
        }
    }
    // What the network thread sees.
    template <class F>
    static auto OnNetworkThread(F f) {
        std::promise<decltype(f())> answer;
        auto result = answer.get_future();
        Net::GetServicePool().QueueNT([&] { answer.set_value(f()); });
        return result.get();
    }
    std::string PortFile() const {
        std::ifstream in(ServerTestStorage() + "/http.port");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    }
    ToolRun Curl(const std::vector<std::string>& args) { return RunTool(kCurl, folder_, args); }

    std::string folder_;
    ServerTestLink link_;
    std::shared_ptr<TestRoute> webUi_ = std::make_shared<TestRoute>("webui");
    std::shared_ptr<TestRoute> api_ = std::make_shared<TestRoute>("api");

private:
    NetCoreLink* savedLink_ = nullptr;
    WebUiServerConfig savedConfig_;
    uint8_t savedWebUi_ = 0;
    uint8_t savedApi_ = 0;
};

inline std::string LoopbackUrl(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace httpservertest
