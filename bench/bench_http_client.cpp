// The HTTP client through the connection pool on loopback, beside a bare
// blocking keep-alive loop to the same local server in the same run:
// - gets: 1,000 GETs of 64 KiB through the pool, 8 in flight
//   (disk_worker_pool_size 4), against one socket that sends each request
//   and reads its reply before the next (goal: the pool at 0.6x or better);
// - chunked and gzip: the same GETs with chunked framing (16 chunks of
//   4 KiB) or a gzip body (64 KiB inflated), MB/s of body bytes delivered;
// - https: GETs over TLS against a keep-alive server, with the pool's
//   connection reuse and with a new connection per request.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/Network.h"
#include "net/OpenSslInterop.h"
#include "net/QuietCoreLink.h"
#include "net/TrustedCA.h"
#include "net/http/HttpConnectionPool.h"
#include "net/util/InterfaceBindings.h"
#include "support/HttpTestServer.h"

namespace {

// One iteration moves 1,000 x 65,536 = 65,536,000 body bytes. The pool benchmarks compare their
// totals with this product exactly, so both constants feed the success check as well as the load.
constexpr int kHttpBenchRequests = 1000;
constexpr size_t kHttpBenchBody = 64 * 1024;

// Hands the network layer its root settings. The pointer is null until HttpBenchNet fills it,
// which it does before it installs the link.
class HttpBenchLink : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
};

// Builds the same bytes on every call from a fixed seed, so the three framings carry one identical
// body. With 16 different letters, 'a' to 'p', gzip has something to shrink.
std::string HttpBenchBody() {
    std::string body(kHttpBenchBody, '\0');
    uint32_t x = 12345;
    for (char& c : body) {
        // Unsigned arithmetic wraps modulo 2^32 here. The letter is taken from bits 16 to 19,
        // because the low bits of such a generator repeat after a few steps.
        x = x * 1103515245 + 12345;
        c = static_cast<char>('a' + (x >> 16) % 16);
    }
    return body;
}

std::string HttpBenchGzip(const std::string& data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own,
    // which is what the Content-Encoding in the reply promises.
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. A buffer of at least that size lets the single
    // deflate call with Z_FINISH run to the end, so no output loop is needed.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The values travel as plain integers through the benchmark's Arg and are cast back in
// BM_HttpPoolGets.
enum class HttpBenchFraming { kLength, kChunked, kGzip };

// The whole reply, made once.
std::string HttpBenchReply(HttpBenchFraming framing) {
    const std::string body = HttpBenchBody();
    switch (framing) {
    case HttpBenchFraming::kLength:
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case HttpBenchFraming::kChunked: {
        std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The size line is hexadecimal: 1000 is 4,096. It is a fixed text, so the body length must
        // stay a multiple of 4,096; a shorter last piece would not match its announced size.
        for (size_t at = 0; at < body.size(); at += 4096) reply += "1000\r\n" + body.substr(at, 4096) + "\r\n";
        return reply + "0\r\n\r\n";
    }
    case HttpBenchFraming::kGzip: {
        // Content-Length counts the packed bytes on the wire, while the benchmark still expects
        // 65,536 per reply after the client has inflated it.
        const std::string packed = HttpBenchGzip(body);
        return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
               "\r\n\r\n" + packed;
    }
    }
    return {};
}

// The network up with one TCP pool, and the pool over it.
class HttpBenchNet {
public:
    // The order matters: the settings are registered and placed in the link before the link is
    // installed, and the network is started before the pool is built over it.
    HttpBenchNet() {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        settings_->Set<int>(tsid::disk_worker_pool_size, 4);
        link_.settings = settings_;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(&link_);
        InterfaceBindings::Init("", "");
        Net::Start(settings_);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings_;
        pool = std::make_unique<HttpConnectionPool>(context);
    }
    // Takes things down in reverse: the pool goes while the network still runs, and the link
    // pointer is cleared before the member link_ it points to is destroyed.
    ~HttpBenchNet() {
        pool.reset();
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
    }

    // Sends n GETs at once (the pool keeps 8 in flight); the body bytes
    // delivered, 0 after a failure.
    uint64_t GetAll(const std::string& url, int n) {
        // The callbacks hold these locals by reference, so this function must not return before
        // all n of them have run; the wait below ensures that.
        std::mutex lock;
        std::condition_variable done;
        int answered = 0;
        uint64_t bytes = 0;
        bool failed = false;
        for (int i = 0; i < n; ++i) {
            pool->SendRequest(HttpRequest(HTTP_GET, url),
                              [&](HttpServerResponse&& r) {
                                  std::lock_guard<std::mutex> hold(lock);
                                  // A failed request is noted but still counted as answered below.
                                  // Otherwise the count would never reach n and the wait would not
                                  // end.
                                  if (r.errorCode != 0 || r.status != 200) failed = true;
                                  bytes += r.body.size();
                                  // Notifying with the lock held keeps the waiter from returning
                                  // and destroying the condition variable while notify_all is
                                  // still using it.
                                  if (++answered == n) done.notify_all();
                              },
                              true);
        }
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers the case where the last answer arrived before the wait began, when
        // the notification has already passed.
        done.wait(hold, [&] { return answered == n; });
        return failed ? 0 : bytes;
    }

    // Declared before the settings and the link, so by member order alone it would be destroyed
    // after them; the destructor therefore resets it explicitly.
    std::unique_ptr<HttpConnectionPool> pool;

private:
    std::shared_ptr<TransferSettings> settings_;
    HttpBenchLink link_;
};

// Both figures are totals over all iterations; the library divides them by the measured time.
void HttpBenchReport(benchmark::State& state, uint64_t bytes, int requests) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

void BM_HttpPoolGets(benchmark::State& state) {
    const HttpBenchFraming framing = static_cast<HttpBenchFraming>(state.range(0));
    // Built before the timed loop, and before the server whose handler refers to it, so it
    // outlives the server.
    const std::string reply = HttpBenchReply(framing);
    HttpTestServer server([&](const HttpTestServer::Request&) {
        HttpTestServer::Reply r;
        r.bytes = reply;
        return r;
    });
    HttpBenchNet net;
    uint64_t bytes = 0;
    int requests = 0;
    for (auto _ : state) {
        const uint64_t got = net.GetAll(server.Url("/object"), kHttpBenchRequests);
        // Catches a failure, which GetAll reports as 0, and also a body of the wrong length, such
        // as a gzip reply delivered without inflating.
        if (got != uint64_t(kHttpBenchRequests) * kHttpBenchBody) {
            state.SkipWithError("a request failed");
            break;
        }
        bytes += got;
        requests += kHttpBenchRequests;
    }
    HttpBenchReport(state, bytes, requests);
}
// Real time is used because the benchmark's own thread mostly sleeps in GetAll while other threads
// work; its CPU time would make the rates far too high.
BENCHMARK(BM_HttpPoolGets)
    ->Arg(int(HttpBenchFraming::kLength))
    ->Arg(int(HttpBenchFraming::kChunked))
    ->Arg(int(HttpBenchFraming::kGzip))
    ->ArgName("framing")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: one kept-alive socket, each request written and its reply read
// whole before the next.
void BM_HttpBareKeepAliveGets(benchmark::State& state) {
    const std::string reply = HttpBenchReply(HttpBenchFraming::kLength);
    HttpTestServer server([&](const HttpTestServer::Request&) {
        HttpTestServer::Reply r;
        r.bytes = reply;
        return r;
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    const int one = 1;
    // Sends the small request at once instead of letting the kernel hold it back to merge with
    // later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string request = "GET /object HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nConnection: keep-alive\r\nUser-Agent: bench\r\nAccept-Encoding: gzip\r\n\r\n";
    std::vector<char> buffer(reply.size());
    uint64_t bytes = 0;
    int requests = 0;
    for (auto _ : state) {
        for (int i = 0; i < kHttpBenchRequests; ++i) {
            // A partial send counts as a failure too. MSG_NOSIGNAL turns a closed peer into an
            // error return rather than a SIGPIPE that would end the process.
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                state.SkipWithError("send failed");
                break;
            }
            // The reply's size is known: read it whole.
            size_t got = 0;
            while (got < reply.size()) {
                const ssize_t n = recv(fd, buffer.data() + got, reply.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != reply.size()) {
                state.SkipWithError("short reply");
                break;
            }
            // Counts the body without the reply's headers, so MB/s is comparable with the pool's
            // figure.
            bytes += kHttpBenchBody;
            ++requests;
        }
    }
    close(fd);
    HttpBenchReport(state, bytes, requests);
}
BENCHMARK(BM_HttpBareKeepAliveGets)->UseRealTime()->Unit(benchmark::kMillisecond);

// A TLS keep-alive server on 127.0.0.1 with the test CA's certificate for
// that address: one thread per connection; close: every reply says
// "Connection: close" and the server closes after it.
class HttpBenchTlsServer {
public:
    HttpBenchTlsServer(const NetTestCertificates& certs, std::string reply, bool close)
        : reply_(std::move(reply)), close_(close) {
        // Inserts the header right after the status line. "HTTP/1.1 200 OK" is 15 characters, so
        // the line break is found at 15 and the insertion is at 17.
        if (close_) reply_.insert(reply_.find("\r\n") + 2, "Connection: close\r\n");
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, certs.issuedCert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, certs.issuedKey.c_str(), SSL_FILETYPE_PEM);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the kernel picks a free one and getsockname reads it back
        // for Url(). The socket already listens by then, so a client can connect as soon as the
        // constructor returns.
        socklen_t length = sizeof(address);
        bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listen_, 64);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    // The flag is set before the shutdown so that the woken acceptor sees it and returns. Joining
    // the acceptor first means no connection or thread can be added afterwards. Shutting down the
    // open sockets then wakes threads blocked in a read, and the lock is released before joining
    // them because Serve takes it on its way out.
    ~HttpBenchTlsServer() {
        stopped_ = true;
        shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        close(listen_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : threads_) t.join();
        SSL_CTX_free(ctx_);
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/object"; }

private:
    void Accept() {
        for (;;) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopped_) return;
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // The descriptor is listed before its thread starts, so Serve finds it there when it
            // removes it.
            std::lock_guard<std::mutex> hold(lock_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    // Runs on the connection's own thread: handshake, then one fixed reply per request header
    // until the peer ends, a write fails or close_ asks for a single reply.
    void Serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string buffer;
            char chunk[16384];
            for (bool more = true; more;) {
                while (buffer.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, chunk, sizeof(chunk));
                    if (n <= 0) {
                        more = false;
                        break;
                    }
                    buffer.append(chunk, static_cast<size_t>(n));
                }
                if (!more) break;
                // Drops one request up to its blank line and keeps what follows, so a second
                // request that arrived in the same read is answered without reading again. This
                // suits GETs, which carry no body here.
                buffer.erase(0, buffer.find("\r\n\r\n") + 4);
                if (SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size())) <= 0 || close_) break;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Removal from the list and close happen under one lock. Otherwise the destructor could
        // shut down a descriptor number that the system had already given to another socket.
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (*it == fd) {
                open_.erase(it);
                break;
            }
        }
        close(fd);
    }

    std::string reply_;
    bool close_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::mutex lock_;
    std::vector<int> open_;
    // Finished threads stay here until the destructor joins them, so with close_ set it grows by
    // one per connection.
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// HTTPS GETs of 64 KiB: arg 1 reuses connections, 0 makes one per request.
void BM_HttpsPoolGets(benchmark::State& state) {
    const bool reuse = state.range(0) != 0;
    NetTestCertificates certs;
    if (!certs.Make()) {
        state.SkipWithError("the openssl command could not make the certificates");
        return;
    }
    // The loader captures the CA path by value. The earlier loader is kept so that it can be put
    // back at the end.
    const TrustedCALoader previous = SetTrustedCALoader(
        [ca = certs.caCert](SSL_CTX* ctx) { SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr); });
    {
        HttpBenchTlsServer server(certs, HttpBenchReply(HttpBenchFraming::kLength), !reuse);
        HttpBenchNet net;
        // Without reuse each request pays for a TCP connection and a TLS handshake, so an
        // iteration is cut to 1,000 / 5 = 200 requests, or 13,107,200 body bytes.
        const int n = reuse ? kHttpBenchRequests : kHttpBenchRequests / 5;
        uint64_t bytes = 0;
        int requests = 0;
        for (auto _ : state) {
            const uint64_t got = net.GetAll(server.Url(), n);
            if (got != uint64_t(n) * kHttpBenchBody) {
                state.SkipWithError("a request failed");
                break;
            }
            bytes += got;
            requests += n;
        }
        HttpBenchReport(state, bytes, requests);
    }
    // Runs after the inner block has destroyed the pool and the server, so the test CA stays in
    // force for as long as they can open connections.
    SetTrustedCALoader(previous);
}
BENCHMARK(BM_HttpsPoolGets)->Arg(1)->Arg(0)->ArgName("reuse")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
