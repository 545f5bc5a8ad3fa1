/*
 * Runs a small HTTPS endpoint that records what clients post and replies as the test dictates. The
 * constructor binds a loopback socket and starts the accept loop, which hands each socket to a
 * thread running Serve. That thread gathers decrypted bytes, cuts whole requests out of them,
 * records each one and asks the responder for a reply; the first reply ends the connection.
 * Teardown relies on stopping_ and the descriptors in open_ to wake threads that are blocked on
 * the network.
 */
#include "support/TestEventsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace testsupport {

namespace {

// Bounds how long an idle connection takes to notice stopping_.
constexpr int kEventsPollMs = 50;

bool WriteAllTo(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The Content-Length of a header block, 0 without one.
size_t ContentLength(const std::string& headers) {
    // The search starts at the first line break, so the request line is never taken for a header.
    // After "POST /events HTTP/1.1", a line "content-length: 12" gives 12: strtoull skips the
    // space and stops at the carriage return.
    size_t at = 0;
    while ((at = headers.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static constexpr char kName[] = "content-length:";
        if (headers.size() - at >= sizeof kName - 1 && ::strncasecmp(headers.c_str() + at, kName, sizeof kName - 1) == 0)
            return static_cast<size_t>(std::strtoull(headers.c_str() + at + sizeof kName - 1, nullptr, 10));
    }
    return 0;
}

}  // namespace

// Any failure returns early with port_ still 0 and no thread started. SIGPIPE is ignored for the
// whole process, so writing to a client that has gone gives an error instead of killing the test.
TestEventsServer::TestEventsServer() : certificate_(MakeConsoleCertificate()) {
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    if (certificate_.cert == nullptr || SSL_CTX_use_certificate(ctx, static_cast<X509*>(certificate_.cert.get())) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(certificate_.key.get())) != 1)
        return;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0 for bind, so the system picks a free one and getsockname reads it back.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_);
        listen_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: the acceptor is joined before servers_ is taken, so no thread can be added
// afterwards. The connection threads are joined without the lock, because they need mutex_ to
// finish.
TestEventsServer::~TestEventsServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listen_ >= 0) {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listen_);
    }
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers.swap(servers_);
    }
    for (std::thread& server : servers) server.join();
}

bool TestEventsServer::WriteCertificatePem(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = PEM_write_X509(file, static_cast<X509*>(certificate_.cert.get())) == 1;
    // fclose comes first so the file is closed even after a failed write; its result counts
    // because buffered bytes may only reach the disk here.
    return std::fclose(file) == 0 && written;
}

void TestEventsServer::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<TestEventsServer::Request> TestEventsServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int TestEventsServer::FailedHandshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedHandshakes_;
}

int TestEventsServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Counts requests since the server started, not since this call, so it returns at once when enough
// have already arrived.
bool TestEventsServer::WaitRequests(size_t atLeast, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= atLeast; });
}

bool TestEventsServer::WaitFailedHandshakes(int atLeast, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return failedHandshakes_ >= atLeast; });
}

void TestEventsServer::AcceptLoop() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single call or client; others, such as the one caused by the
            // destructor's shutdown, end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A client accepted after the destructor went through open_ would miss its shutdown, so it
        // is turned away here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Counted before the handshake, so Connections() includes clients whose handshake fails.
        const int number = ++connections_;
        open_.push_back(fd);
        servers_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
}

void TestEventsServer::Serve(int fd, int number) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++failedHandshakes_;
        }
        changed_.notify_all();
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    std::string input;
    char buffer[1 << 16];
    bool open = true;
    while (open) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        // Bytes already decrypted inside the SSL object don't make the socket readable, so polling
        // for them would wait in vain.
        if (SSL_pending(ssl) == 0) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, kEventsPollMs) <= 0) continue;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
        for (;;) {
            const size_t end = input.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const std::string headers = input.substr(0, end + 2);
            const size_t length = ContentLength(headers);
            // With the blank line found at 60 and a length of 5, the request is whole at 69 bytes;
            // until then the outer loop reads more.
            if (input.size() < end + 4 + length) break;
            Request request;
            const size_t space = headers.find(' ');
            request.method = headers.substr(0, space);
            // In "POST /events HTTP/1.1" the spaces are at 4 and 12, which leaves 7 characters:
            // "/events".
            request.target = headers.substr(space + 1, headers.find(' ', space + 1) - space - 1);
            request.headers = headers;
            request.body = input.substr(end + 4, length);
            request.connection = number;
            input.erase(0, end + 4 + length);
            // The responder is copied and run outside the lock, so it may call Requests() or be
            // replaced meanwhile. The request is recorded first, so WaitRequests can return before
            // the reply is sent.
            Responder responder;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                responder = responder_;
                requests_.push_back(request);
            }
            changed_.notify_all();
            const std::optional<std::string> reply = responder ? responder(request.body) : std::nullopt;
            // Without a reply the connection stays open, and a further request already in input is
            // handled next.
            if (!reply) continue;
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(reply->size()) + "\r\nConnection: close\r\n\r\n" + *reply;
            WriteAllTo(ssl, response);
            open = false;
            break;
        }
    }
    SSL_free(ssl);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(open_, fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace testsupport
