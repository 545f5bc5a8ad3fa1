// Full HTTPS handshakes per second on loopback, beside their baseline in the
// same run:
// - server: the embedded HTTP server with HTTPS on (the certificate it makes
//   for itself), on the service pool;
// - baseline: a bare OpenSSL server on one thread of its own, with one
//   context and a certificate of the same kind, blocking SSL_accept per
//   connection.
// One client, one connection at a time: connect, a full TLS 1.3 handshake
// (no session resumed), the server's first session ticket (it has finished
// its side), close_notify and close.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "settings/GlobalSettingsValues.h"
#include "net/NetCoreLink.h"
#include "net/QuietCoreLink.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HTTPSEncryptHandler.h"
#include "net/http/HttpServer.h"
#include "net/http/WebUiConfig.h"

namespace {

constexpr int kHttpsHandshakeBenchRounds = 100;  // handshakes per iteration
constexpr int kHttpsHandshakeBenchBits = 2048;   // as the agent's own certificate
constexpr int kHttpsHandshakeBenchWaitMs = 10000;

struct HttpsHandshakeBenchCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using HttpsHandshakeBenchCtx = std::unique_ptr<SSL_CTX, HttpsHandshakeBenchCtxFree>;

int HttpsHandshakeBenchConnect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    return -1;
}

// Counts the server's session tickets, which it sends once it has read the
// client's Finished.
int HttpsHandshakeBenchTicket(SSL* ssl, SSL_SESSION*) {
    ++*static_cast<int*>(SSL_get_app_data(ssl));
    return 0;
}

// One full handshake, seen through by the server; false when a step failed.
bool HttpsHandshakeBenchOnce(SSL_CTX* client, uint16_t port) {
    const int fd = HttpsHandshakeBenchConnect(port);
    if (fd < 0) return false;
    int tickets = 0;
    SSL* ssl = SSL_new(client);
    bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_set_app_data(ssl, &tickets) == 1 &&
              SSL_connect(ssl) == 1;
    while (ok && tickets == 0) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kHttpsHandshakeBenchWaitMs) != 1) ok = false;
        char sink[4096];
        const int n = ok ? SSL_read(ssl, sink, sizeof(sink)) : 0;
        if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) ok = false;
    }
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

HttpsHandshakeBenchCtx HttpsHandshakeBenchClient() {
    HttpsHandshakeBenchCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Tickets are counted, never kept: every handshake is a full one.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), &HttpsHandshakeBenchTicket);
    // A read that met only a ticket returns, rather than wait for data.
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    return ctx;
}

void HttpsHandshakeBenchDrive(benchmark::State& state, uint16_t port) {
    HttpsHandshakeBenchCtx client = HttpsHandshakeBenchClient();
    if (!client || port == 0) {
        state.SkipWithError("no client context or no server");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kHttpsHandshakeBenchRounds; ++i) {
            if (!HttpsHandshakeBenchOnce(client.get(), port)) {
                state.SkipWithError("a handshake failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kHttpsHandshakeBenchRounds);
}

void BM_HttpsHandshakesServer(benchmark::State& state) {
    QuietCoreLink link;
    NetCoreLink* saved = Net::GetCoreLink();
    Net::SetCoreLink(&link);
    const WebUiServerConfig savedConfig = GetWebUiServerConfig();
    const uint8_t savedEnable = g_webUiSettings.webui_enable;
    GetWebUiServerConfig().listen = "127.0.0.1:0";
    GetWebUiServerConfig().forceHttps = true;
    GetWebUiServerConfig().certificate.clear();
    GetWebUiServerConfig().privateKey.clear();
    g_webUiSettings.webui_enable = 1;
    ServiceConnectionManager& pool = Net::GetServicePool();
    HttpServer::Server& server = HttpServer::Server::Instance();
    server.Start();
    HttpsHandshakeBenchDrive(state, server.IsListening() ? server.ListenAddress().port : 0);
    CoUtil::Scheduler scheduler{0, 0};
    CoTask::LazyTask close = server.Close(scheduler);
    while (close.ResumeInnermost()) std::this_thread::yield();
    while (pool.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_webUiSettings.webui_enable = savedEnable;
    GetWebUiServerConfig() = savedConfig;
    Net::SetCoreLink(saved);
}
BENCHMARK(BM_HttpsHandshakesServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: accepts one connection at a time on its own thread until stopped.
class HttpsHandshakeBenchBareServer {
public:
    HttpsHandshakeBenchBareServer() {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx_ || !GenerateSelfSignedCertificate(kHttpsHandshakeBenchBits, 1, 365, &certificate, &key)) return;
        const bool loaded = SSL_CTX_use_certificate(ctx_.get(), certificate) == 1 &&
                            SSL_CTX_use_PrivateKey(ctx_.get(), key) == 1;
        X509_free(certificate);
        EVP_PKEY_free(key);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (!loaded || listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HttpsHandshakeBenchBareServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void Serve() {
        while (!stop_.load()) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            SSL* ssl = SSL_new(ctx_.get());
            if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
                char sink[4096];
                while (SSL_read(ssl, sink, sizeof(sink)) > 0) {
                }
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    HttpsHandshakeBenchCtx ctx_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_HttpsHandshakesBaselineBareOpenSsl(benchmark::State& state) {
    HttpsHandshakeBenchBareServer server;
    HttpsHandshakeBenchDrive(state, server.port());
}
BENCHMARK(BM_HttpsHandshakesBaselineBareOpenSsl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
