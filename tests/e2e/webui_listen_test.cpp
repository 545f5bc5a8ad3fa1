// The agent as a process with a "webui" section: its embedded HTTP server
// answers curl on the configured loopback port (the web UI's answers: a
// redirect to "/gui/", 401 without an account, else the invalid-request
// reply), writes the port to "http.port", closes
// with a kept-alive client connected when SIGTERM stops the agent, and
// after a restart with another port listens there only; with "force_https"
// it speaks TLS there and redirects plain HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_listen_test {

constexpr const char* kWebUiCurl = "/usr/bin/curl";
constexpr const char* kWebUiOpenSsl = "/usr/bin/openssl";

uint16_t FreeWebUiPort() {
    testsupport::HeldLoopbackPort held;
    return held.port();
}

std::string WebUiConfig(uint16_t port, bool https) {
    return "\"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(port) + "\"" +
           (https ? ", \"force_https\": true" : "") + "},\n  ";
}

// A client connection left open and idle after one answered request.
class KeptConnection {
public:
    explicit KeptConnection(uint16_t port) {
        fd_ = testsupport::ConnectLoopback(port);
        if (fd_ < 0) return;
        const std::string request = "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return;
        answered_ = ReadSome().find("HTTP/1.1 400 Invalid request") == 0;
    }
    ~KeptConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool answered() const { return answered_; }
    // True when the server has closed the connection (within 30 seconds).
    bool ClosedByServer() {
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 30000) <= 0) return false;
            char chunk[4096];
            if (::recv(fd_, chunk, sizeof(chunk), 0) <= 0) return true;
        }
    }

private:
    std::string ReadSome() {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 30000) <= 0) return {};
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        return n > 0 ? std::string(chunk, size_t(n)) : std::string();
    }

    int fd_ = -1;
    bool answered_ = false;
};

class WebUiListenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort peer;
        peerPort_ = peer.port();
        ASSERT_NE(peerPort_, 0);
        agent_ = std::make_unique<e2e::Agent>("webui-agent", root_ / "home");
    }
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    // "<status>" of a GET with curl, or the failure curl gives.
    std::string Status(uint16_t port, const std::string& path) {
        const testsupport::ToolRun run = testsupport::RunTool(
            kWebUiCurl, root_.path(),
            {"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path});
        return run.output;
    }
    std::string PortFile() const {
        std::ifstream in(agent_->Storage() + "/http.port");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    testsupport::TempDir root_{"webui-listen-"};
    uint16_t peerPort_ = 0;
    std::unique_ptr<e2e::Agent> agent_;
};

TEST_F(WebUiListenTest, CurlIsAnsweredSigtermClosesAndARestartMovesThePort) {
    const uint16_t first = FreeWebUiPort();
    ASSERT_NE(first, 0);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(first, false));
    ASSERT_TRUE(agent_->Start());

    // No web UI account: its pages are refused; other paths are invalid.
    const struct {
        const char* path;
        const char* status;
    } answers[] = {{"/gui/index.html", "401"}, {"/", "301"}, {"/api?method=version", "400"}, {"/other", "400"}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.path);
        EXPECT_EQ(Status(first, answer.path), answer.status);
    }
    EXPECT_EQ(PortFile(), std::to_string(first));

    KeptConnection kept(first);
    ASSERT_TRUE(kept.answered());
    ASSERT_TRUE(agent_->Stop(SIGTERM));
    EXPECT_TRUE(kept.ClosedByServer());
    EXPECT_FALSE(testsupport::ConnectsToLoopback(first));
    EXPECT_TRUE(e2e::LinesWith(agent_->LogSinceStart(), "pools still busy").empty()) << agent_->LogSinceStart();

    const uint16_t second = FreeWebUiPort();
    ASSERT_NE(second, 0);
    ASSERT_NE(second, first);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(second, false));
    ASSERT_TRUE(agent_->Start());
    // The log of the first run already holds the line the start waits for.
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(second); })) << agent_->LogSinceStart();
    EXPECT_EQ(Status(second, "/gui"), "301");
    EXPECT_FALSE(testsupport::ConnectsToLoopback(first));
    EXPECT_EQ(PortFile(), std::to_string(second));
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

TEST_F(WebUiListenTest, ForceHttpsCompletesATlsHandshakeWithTheGeneratedCertificate) {
    const uint16_t port = FreeWebUiPort();
    ASSERT_NE(port, 0);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(port, true));
    ASSERT_TRUE(agent_->Start());

    const std::string request = root_ / "request.txt";
    testsupport::WriteFile(request, "GET /gui HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const testsupport::ToolRun tls = testsupport::RunTool(
        "/bin/sh", root_.path(),
        {"-c", std::string(kWebUiOpenSsl) + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " -quiet < " + request});
    EXPECT_NE(tls.output.find("HTTP/1.1 301"), std::string::npos) << tls.output;

    // Plain HTTP on the same port is sent to the HTTPS form of the address.
    const testsupport::ToolRun plain = testsupport::RunTool(
        kWebUiCurl, root_.path(), {"-s", "-i", "http://127.0.0.1:" + std::to_string(port) + "/gui/index.html"});
    EXPECT_NE(plain.output.find("HTTP/1.1 301"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("Location: https://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << plain.output;
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace webui_listen_test
