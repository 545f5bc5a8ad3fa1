// HTTPS or a redirect on one port: a loopback listener puts the pipe and a
// small HTTP answerer on each accepted connection; Debian's `openssl
// s_client` speaks TLS to it and raw sockets speak plain HTTP.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/OpenSslInterop.h"
#include "net/TCPSocketManager.h"
#include "net/TcpTestPipes.h"
#include "net/TcpSocketPipe.h"
#include "net/http/HttpsOrRedirectPipe.h"

// Answers the first request head it sees with 200 "hello".
class HttpsRedirectTestAnswerer final : public DataPipe {
public:
    explicit HttpsRedirectTestAnswerer(ConnectionPool* pool, std::function<void(DataPipe*)> onError)
        : DataPipe(pool), onError_(std::move(onError)) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        received_.append(reinterpret_cast<const char*>(data->data()), data->size());
        *data = std::span<uint8_t>();
        if (answered_ || received_.find("\r\n\r\n") == std::string::npos) return;
        answered_ = true;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    }
    // Closed deletes the pipe: nothing of it is touched after that.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state >= kError && state < kClosed && !released_) {
            released_ = true;
            onError_(this);
        }
        return DataPipe::DataPipeOnState(from, state, error);
    }

private:
    std::function<void(DataPipe*)> onError_;
    std::string received_;
    bool answered_ = false;
    bool released_ = false;
};

// The accepted chains, held until they fail or the test ends.
struct HttpsRedirectTestChains {
    std::mutex lock;
    std::vector<std::shared_ptr<DataPipe>> held;

    void Release(DataPipe* pipe) {
        std::shared_ptr<DataPipe> gone;
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->get() != pipe) continue;
            gone = std::move(*it);
            held.erase(it);
            return;
        }
    }
    void ReleaseAll() {
        std::vector<std::shared_ptr<DataPipe>> gone;
        std::lock_guard<std::mutex> hold(lock);
        gone.swap(held);
    }
};

class HttpsRedirectTestListener final : public TcpListenSocketPipe {
public:
    HttpsRedirectTestListener(ConnectionPool* pool, std::shared_ptr<const HttpServer::HttpsConfig> config,
                              std::shared_ptr<HttpsRedirectTestChains> chains)
        : TcpListenSocketPipe(pool, SockAddr::FromIPv4(0x7F000001, 0), true, false),
          config_(std::move(config)),
          chains_(std::move(chains)) {}

    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        auto* https = new HttpsOrRedirectPipe(owner(), config_);
        https->SetNextPipe(pipe.release());
        ConnectionPool* pool = owner();
        std::weak_ptr<HttpsRedirectTestChains> chains = chains_;
        auto* top = new HttpsRedirectTestAnswerer(pool, [pool, chains](DataPipe* failed) {
            // As the server does: a connection that failed leaves, later.
            pool->QueueNT([chains, failed] {
                if (auto alive = chains.lock()) alive->Release(failed);
            });
        });
        top->BindWithNext(https);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
        top->StackInitialized();
        std::lock_guard<std::mutex> hold(chains_->lock);
        chains_->held.push_back(std::move(held));
    }

private:
    std::shared_ptr<const HttpServer::HttpsConfig> config_;
    std::shared_ptr<HttpsRedirectTestChains> chains_;
};

// Everything the peer sends until it closes (each wait at most 20 s, a
// guard against hanging); *closed tells whether it did close.
static std::string HttpsRedirectReadAll(int fd, bool* closed) {
    std::string out;
    char buffer[4096];
    *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return out;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            *closed = true;
            return out;
        }
        out.append(buffer, size_t(n));
    }
}

class HttpsOrRedirectPipeTest : public NetCertificatesTest<::testing::Test> {
protected:
    void TearDown() override {
        chains_->ReleaseAll();
        listener_.reset();
        for (int i = 0; i < 6000 && pool_.pipeCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pool_.Stop();
    }
    // A new listener with the configuration; the port it took.
    int Listen(const HttpServer::HttpsConfig& config) {
        if (!started_) pool_.StartThreads();
        started_ = true;
        auto* listener =
            new HttpsRedirectTestListener(&pool_, std::make_shared<HttpServer::HttpsConfig>(config), chains_);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(listener);
        listener_ = std::shared_ptr<HttpsRedirectTestListener>(held, listener);
        return TcpTestRunOn(pool_, [listener] {
            listener->StackInitialized();
            return int(listener->GetBoundAddress().port);
        });
    }

    TCPSocketManager pool_{1};
    bool started_ = false;
    std::shared_ptr<HttpsRedirectTestChains> chains_ = std::make_shared<HttpsRedirectTestChains>();
    std::shared_ptr<HttpsRedirectTestListener> listener_;
};

// TLS clients are served over TLS with the generated certificate and with
// the configured files.
TEST_F(HttpsOrRedirectPipeTest, SClientIsServedOverTls) {
    const struct {
        const char* name;
        std::string cert, key, subject;
    } cases[] = {
        {"generated", "", "", "Orvanti Quorbel Agent"},
        {"files", certs->selfCert, certs->selfKey, "CN = localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = Listen({c.cert, c.key, "127.0.0.1:9443"});
        ASSERT_NE(port, 0);
        NetOpenSslTool client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"}, true);
        ASSERT_TRUE(client.started());
        client.Send("GET /gui/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_TRUE(client.WaitForOutput("hello")) << client.Output();
        const std::string output = client.Output();
        EXPECT_NE(output.find("HTTP/1.1 200 OK"), std::string::npos) << output;
        EXPECT_NE(output.find(c.subject), std::string::npos) << output;
        // Only the status line: the certificate and session texts are random and may hold "301".
        EXPECT_EQ(output.find("HTTP/1.1 301"), std::string::npos) << output;
    }
}

// Plain HTTP gets a 301 to this server's HTTPS address, then the close.
TEST_F(HttpsOrRedirectPipeTest, PlainRequestsAreRedirected) {
    const struct {
        const char* name;
        std::string listen;
        std::vector<std::string> pieces;
        std::string location;
    } cases[] = {
        {"other host", "127.0.0.1:9443", {"GET /gui/index.html HTTP/1.1\r\nHost: h:8888\r\n\r\n"},
         "https://127.0.0.1:9443"},
        {"attacker host", "localhost:9443", {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"}, "https://localhost:9443"},
        {"this host", "127.0.0.1:9443", {"GET /gui/ HTTP/1.1\r\nHost: localhost:8888\r\n\r\n"},
         "https://localhost:8888"},
        {"no host", "127.0.0.1:9443", {"GET / HTTP/1.0\r\n\r\n"}, "https://127.0.0.1:9443"},
        {"in pieces", "127.0.0.1:9443", {"GE", "T /gui/ HTTP/1.1\r\nHo", "st: 127.0.0.1:8888\r\n", "\r\n"},
         "https://127.0.0.1:8888"},
        {"with a body", "127.0.0.1:9443",
         {"POST /gui/ HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n", "body"}, "https://127.0.0.1:9443"},
        {"wildcard listen", "0.0.0.0:9443", {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"},
         "https://127.0.0.1:9443"},
        {"not HTTP at all", "127.0.0.1:9443", {"hello\r\n\r\n"}, "https://127.0.0.1:9443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener per configuration; connections keep coming.
        const int casePort = Listen({"", "", c.listen});
        ASSERT_NE(casePort, 0);
        const int fd = NetLoopbackConnect(casePort);
        ASSERT_GE(fd, 0);
        for (const std::string& piece : c.pieces) ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
        bool closed = false;
        const std::string reply = HttpsRedirectReadAll(fd, &closed);
        close(fd);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
}

// Bytes that look like the start of a TLS record but never finish one are
// not kept beyond 16 KiB: the connection closes unanswered, and the
// listener goes on serving.
TEST_F(HttpsOrRedirectPipeTest, RawCopyIsBounded) {
    const int port = Listen({"", "", "127.0.0.1:9443"});
    ASSERT_NE(port, 0);
    // A handshake record header announcing 16 KiB, then more than that.
    std::string flood = std::string("\x16\x03\x01\x40\x00", 5) + std::string(HttpsOrRedirectPipe::kMaxRawCopy, '\0');
    const int fd = NetLoopbackConnect(port);
    ASSERT_GE(fd, 0);
    send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string reply = HttpsRedirectReadAll(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, "");

    const int again = NetLoopbackConnect(port);
    ASSERT_GE(again, 0);
    const std::string plain = "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n";
    send(again, plain.data(), plain.size(), MSG_NOSIGNAL);
    const std::string redirect = HttpsRedirectReadAll(again, &closed);
    close(again);
    EXPECT_NE(redirect.find("Location: https://localhost:1\r\n"), std::string::npos) << redirect;
}

// The pair is checked once at start: anything that would fail every
// connection refuses HTTPS there.
TEST_F(HttpsOrRedirectPipeTest, CredentialsCheckTable) {
    const std::string garbage = certs->dir + "/garbage.pem";
    std::ofstream(garbage) << "not a PEM file\n";
    const struct {
        const char* name;
        std::string cert, key;
        uint64_t expected;
    } cases[] = {
        {"generated", "", "", 0},
        {"matching files", certs->selfCert, certs->selfKey, 0},
        {"issued pair", certs->issuedCert, certs->issuedKey, 0},
        {"key of another certificate", certs->selfCert, certs->issuedKey, uint64_t(SE_HTTP_UI_INIT_ERROR)},
        {"bad key", certs->selfCert, garbage, uint64_t(SE_HTTP_UI_INIT_ERROR)},
        {"bad certificate", garbage, certs->selfKey, uint64_t(SE_HTTP_UI_INIT_ERROR)},
        {"missing key", certs->selfCert, certs->dir + "/none.key", uint64_t(SE_HTTP_UI_INIT_ERROR)},
        {"certificate only", certs->selfCert, "", uint64_t(SE_HTTP_UI_INIT_ERROR)},
        {"key only", "", certs->selfKey, uint64_t(SE_HTTP_UI_INIT_ERROR)},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpServer::CheckHttpsCredentials(c.cert, c.key), c.expected) << c.name;
}
