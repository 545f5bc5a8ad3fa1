// The agent as a process with a "webui" section: its embedded HTTP server
// answers curl on the configured loopback port (the web UI's answers: a
// redirect to "/gui/", 401 without an account, else the invalid-request
// reply), writes the port to "http.port", closes
// with a kept-alive client connected when SIGTERM stops the agent, and
// after a restart with another port listens there only; with "force_https"
// it speaks TLS there and redirects plain HTTP; handshakes that never end
// hold little of its memory and are closed at the handshake deadline; a
// client that ends in its handshake (its close_notify with its Finished, or
// its alert) is closed at once, as TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "e2e/TwoAgents.h"
#include "net/http/HttpsOrRedirectPipe.h"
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

// The first 60 bytes of a ClientHello whose record announces 512: a
// handshake the server waits on for ever unless it gives up.
std::string WebUiPartialClientHello() {
    std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00,         // handshake record of 512 bytes
                         0x01, 0x00, 0x01, char(0xfc),         // ClientHello of 508 bytes
                         0x03, 0x03};                          // TLS 1.2
    hello.append(32, 'r');                                     // random
    hello.append({0x00, 0x00, 0x20});                          // no session id; 32 bytes of suites
    hello.append({0x13, 0x01, 0x13, 0x02, 0x13, 0x03, char(0xc0), 0x2b, char(0xc0), 0x2f, char(0xc0), 0x2c,
                  char(0xc0), 0x30});                          // the first 7 of them
    return hello;
}

// "VmRSS" of the process in KiB; -1 when it cannot be read.
int64_t WebUiResidentKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// The agent's TCP connections on its local port from one of the given
// remote addresses (dotted IPv4): its socket inodes matched against the
// kernel's table, so that no other file the agent opens or closes counts.
size_t WebUiAcceptedFrom(pid_t pid, uint16_t port, const std::vector<std::string>& sources) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[64] = {};
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            const std::string text(target, n > 0 ? size_t(n) : 0);
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(dir);
    }
    std::set<uint32_t> remotes;
    for (const std::string& source : sources) {
        in_addr address{};
        if (::inet_pton(AF_INET, source.c_str(), &address) == 1) remotes.insert(address.s_addr);
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t count = 0;
    while (std::getline(table, line)) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*u %*u %llu", local, remote, &state, &inode) != 4)
            continue;
        const char* localPort = std::strchr(local, ':');
        const char* remotePort = std::strchr(remote, ':');
        if (localPort == nullptr || remotePort == nullptr) continue;
        if (std::strtoul(localPort + 1, nullptr, 16) != port) continue;
        const auto remoteAddress = uint32_t(std::strtoul(std::string(remote, size_t(remotePort - remote)).c_str(), nullptr, 16));
        if (remotes.count(remoteAddress) != 0 && inodes.count(std::to_string(inode)) != 0) ++count;
    }
    return count;
}

// Whether the server has ended the connection: its end or a reset is there
// to read, behind whatever it sent first.
bool WebUiClosedByServer(int fd) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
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

// A TLS 1.3 client over memory buffers on a loopback socket. It sends what
// it has written only when it needs the server's answer, so that its last
// handshake record (its Finished, or the alert of a failed handshake) can
// share a write with what follows it. One that verifies the server rejects
// the agent's generated certificate.
class WebUiTlsClient {
public:
    WebUiTlsClient(uint16_t port, bool verifiesServer)
        : fd_(testsupport::ConnectLoopback(port)), ctx_(SSL_CTX_new(TLS_client_method())) {
        if (ctx_ == nullptr) return;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr) return;
        if (verifiesServer) SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        incoming_ = BIO_new(BIO_s_mem());
        outgoing_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, incoming_, outgoing_);
        SSL_set_connect_state(ssl_);
    }
    ~WebUiTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The handshake up to its last record, which is held back: "done",
    // "failed" (by the client) or "broken" (no answer, no client).
    std::string HandshakeHoldingLast() {
        if (fd_ < 0 || ssl_ == nullptr) return "broken";
        for (;;) {
            const int result = SSL_do_handshake(ssl_);
            if (result == 1) return "done";
            const int error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_SSL) return "failed";
            if (error != SSL_ERROR_WANT_READ || !SendWritten() || !ReceiveSome()) return "broken";
        }
    }
    // A close_notify behind what is held.
    void HoldCloseNotify() { SSL_shutdown(ssl_); }
    // What is held, in one write.
    bool SendWritten() {
        std::string bytes(BIO_ctrl_pending(outgoing_), '\0');
        if (!bytes.empty() && BIO_read(outgoing_, bytes.data(), int(bytes.size())) != int(bytes.size())) return false;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Whether the server has ended the connection; what it sent meanwhile
    // is kept in afterClose().
    bool ClosedByServer() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0) {
                afterClose_.append(chunk, size_t(n));
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    const std::string& afterClose() const { return afterClose_; }

private:
    bool ReceiveSome() {
        pollfd entry{fd_, POLLIN, 0};
        const int waitMs = int(std::chrono::milliseconds(e2e::kStepDeadline).count());
        if (::poll(&entry, 1, waitMs) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        return n > 0 && BIO_write(incoming_, chunk, int(n)) == int(n);
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* incoming_ = nullptr;  // owned by ssl_
    BIO* outgoing_ = nullptr;  // owned by ssl_
    std::string afterClose_;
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
    // The status of an HTTPS GET with curl over a full handshake, trusting
    // the certificate the agent made for itself.
    std::string HttpsStatus(uint16_t port, const std::string& path) {
        const testsupport::ToolRun run = testsupport::RunTool(
            kWebUiCurl, root_.path(),
            {"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:" + std::to_string(port) + path});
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
    EXPECT_TRUE(e2e::LinesWith(agent_->LogSinceStart(), "pools still busy").empty());

    const uint16_t second = FreeWebUiPort();
    ASSERT_NE(second, 0);
    ASSERT_NE(second, first);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(second, false));
    ASSERT_TRUE(agent_->Start());
    // The log of the first run already holds the line the start waits for.
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(second); }));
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

// Handshakes that never end: 64 clients, 12 or 13 from each of five loopback
// addresses (within the server's caps per address and in all), send 60 bytes
// of a ClientHello and wait. Each costs the agent a little memory and no
// more, a full handshake is answered meanwhile, and the agent closes all of
// them at its deadline.
TEST_F(WebUiListenTest, HalfDoneHttpsHandshakesHoldLittleAndAreClosedAtTheDeadline) {
    constexpr size_t kWaiting = 64;
    constexpr size_t kWaitingBatch = 8;
    constexpr const char* kWaitingSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    const std::vector<std::string> sources(std::begin(kWaitingSources), std::end(kWaitingSources));
    // The memory a waiting handshake may hold: its socket, pipes and TLS
    // state with the record begun (about 58 KiB; 575 KiB when each had a
    // transfer buffer and a TLS context of its own).
    // Under TSAN every touched page brings its shadow and the allocator's
    // own records, about eleven times the memory itself: no bound is kept.
#if defined(__SANITIZE_THREAD__)
    constexpr int64_t kPerHandshakeKib = 0;
#elif defined(__SANITIZE_ADDRESS__)
    // Its redzones and the freed memory it holds back: about five times.
    constexpr int64_t kPerHandshakeKib = 640;
#else
    constexpr int64_t kPerHandshakeKib = 128;
#endif
    const uint16_t port = FreeWebUiPort();
    ASSERT_NE(port, 0);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(port, true));
    ASSERT_TRUE(agent_->Start());
    const pid_t pid = agent_->Process()->pid();
    const int64_t residentBefore = WebUiResidentKib(pid);
    ASSERT_GT(residentBefore, 0);
    // No web UI account: the page is refused, over TLS.
    ASSERT_EQ(HttpsStatus(port, "/gui/index.html"), "401");
    const std::string hello = WebUiPartialClientHello();
    ASSERT_EQ(hello.size(), 60u);
    std::vector<int> waiting;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{waiting};
    for (size_t i = 0; i < kWaiting; ++i) {
        const int fd = testsupport::ConnectLoopbackFrom(kWaitingSources[i % std::size(kWaitingSources)], port);
        ASSERT_GE(fd, 0) << i;
        waiting.push_back(fd);
        ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
        // Within the listen backlog: a connect beyond it would wait for the
        // SYN to be sent again, a second or more, and the first handshakes
        // would meet their deadline before the last began.
        if (waiting.size() % kWaitingBatch == 0) {
            ASSERT_TRUE(e2e::PollUntil([&] { return WebUiAcceptedFrom(pid, port, sources) >= waiting.size(); }))
                << WebUiAcceptedFrom(pid, port, sources) << " accepted, " << waiting.size() << " sent";
        }
    }
    // All accepted, and the agent's loop has gone round for a full handshake since.
    ASSERT_TRUE(e2e::PollUntil([&] { return WebUiAcceptedFrom(pid, port, sources) >= kWaiting; }))
        << WebUiAcceptedFrom(pid, port, sources) << " accepted";
    EXPECT_EQ(HttpsStatus(port, "/gui/index.html"), "401");
    const int64_t grown = WebUiResidentKib(pid) - residentBefore;
    if (kPerHandshakeKib > 0) {
        EXPECT_LT(grown, int64_t(kWaiting) * kPerHandshakeKib) << grown << " KiB for " << kWaiting << " handshakes";
    }

    size_t open = kWaiting;
    EXPECT_TRUE(e2e::PollUntil([&] {
        open = 0;
        for (int fd : waiting) open += WebUiClosedByServer(fd) ? 0 : 1;
        return open == 0;
    })) << open << " of " << kWaiting << " still open";
    EXPECT_EQ(HttpsStatus(port, "/gui/index.html"), "401");
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

// Clients that end in their handshake, and wait: one closes in the same
// write as its Finished, one rejects the certificate and sends its alert.
// Both spoke TLS: the agent closes them well before the handshake deadline
// could have, and reads none of their bytes as a plain request.
TEST_F(WebUiListenTest, TlsClientsEndingInTheirHandshakeAreClosedAsTls) {
    const uint16_t port = FreeWebUiPort();
    ASSERT_NE(port, 0);
    agent_->Configure(peerPort_, peerPort_ + 1, {}, WebUiConfig(port, true));
    ASSERT_TRUE(agent_->Start());

    const struct {
        const char* name;
        bool verifiesServer;
        const char* handshake;
    } clients[] = {{"close_notify with the Finished", false, "done"}, {"certificate rejected", true, "failed"}};
    const std::chrono::seconds beforeDeadline(HttpsOrRedirectPipe::kHandshakeLimitSeconds / 2);
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        WebUiTlsClient client(port, c.verifiesServer);
        ASSERT_EQ(client.HandshakeHoldingLast(), c.handshake);
        if (!c.verifiesServer) client.HoldCloseNotify();
        ASSERT_TRUE(client.SendWritten());
        EXPECT_TRUE(e2e::PollUntil([&] { return client.ClosedByServer(); }, beforeDeadline));
        EXPECT_EQ(client.afterClose().find("HTTP/"), std::string::npos) << client.afterClose();
    }
    // The port still serves a full handshake.
    EXPECT_EQ(HttpsStatus(port, "/gui/index.html"), "401");
    ASSERT_TRUE(agent_->Stop(SIGTERM));
}

}  // namespace webui_listen_test
