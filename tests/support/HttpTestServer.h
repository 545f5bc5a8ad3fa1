#pragma once
// A small HTTP/1.1 server on loopback (127.0.0.1 unless another address of
// 127.0.0.0/8 is given) for client tests and benchmarks: one
// thread per connection, blocking sockets. Each request (head and body as
// received) goes to the handler, whose reply says what bytes go back and
// whether the connection closes afterwards. Requests and connections are
// counted; Stop (or the destructor) closes everything and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpTestServer {
public:
    struct Request {
        std::string head;  // request line and headers, through the blank line
        std::string body;
        uint64_t connection = 0;  // 1 for the first accepted connection
    };
    struct Reply {
        std::string bytes;
        bool close = false;
        // Called after bytes, until it returns false: more bytes to send
        // (endless or slow replies). The connection closes afterwards.
        std::function<bool(std::string& more)> stream;
        // Send nothing and keep the connection open until the client goes.
        bool silent = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    static Reply Ok(std::string body, std::string extraHeaders = std::string()) {
        Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                      "\r\n" + body;
        return reply;
    }

    explicit HttpTestServer(Handler handler, const char* host = "127.0.0.1")
        : handler_(std::move(handler)), host_(host) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (inet_pton(AF_INET, host, &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
            std::abort();
        socklen_t length = sizeof(address);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listen_, 64) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~HttpTestServer() { Stop(); }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    std::string Url(const std::string& path = "/") const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    uint64_t connections() const { return connections_.load(); }
    uint64_t requests() const { return requests_.load(); }
    // Bytes the server wrote, replies and streams together.
    uint64_t bytesSent() const { return sent_.load(); }
    // Connections the client has closed (or the server after a reply).
    uint64_t closed() const { return closed_.load(); }
    std::vector<Request> Received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

    void Stop() {
        if (stopped_.exchange(true)) return;
        shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        close(listen_);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
    }

private:
    void AcceptLoop() {
        for (;;) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopped_.load()) return;
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            const uint64_t id = ++connections_;
            std::lock_guard<std::mutex> hold(lock_);
            if (stopped_.load()) {
                close(fd);
                return;
            }
            open_.push_back(fd);
            threads_.emplace_back([this, fd, id] { Serve(fd, id); });
        }
    }

    bool SendAll(int fd, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
            sent_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    void Serve(int fd, uint64_t id) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            size_t end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0) return Finish(fd);
                buffer.append(chunk, static_cast<size_t>(n));
                end = buffer.find("\r\n\r\n");
            }
            Request request;
            request.connection = id;
            request.head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            const size_t length = ContentLength(request.head);
            while (buffer.size() < length) {
                const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0) return Finish(fd);
                buffer.append(chunk, static_cast<size_t>(n));
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            ++requests_;
            Reply reply = handler_(request);
            {
                std::lock_guard<std::mutex> hold(lock_);
                received_.push_back(std::move(request));
            }
            if (reply.silent) {
                while (recv(fd, chunk, sizeof(chunk), 0) > 0) {
                }
                return Finish(fd);
            }
            if (!SendAll(fd, reply.bytes)) return Finish(fd);
            if (reply.stream) {
                std::string more;
                while (!stopped_.load()) {
                    more.clear();
                    if (!reply.stream(more) || !SendAll(fd, more)) break;
                }
                return Finish(fd);
            }
            if (reply.close) return Finish(fd);
        }
    }

    void Finish(int fd) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if (*it == fd) {
                    open_.erase(it);
                    break;
                }
            }
        }
        ++closed_;
        close(fd);
    }

    static size_t ContentLength(const std::string& head) {
        std::string lower;
        for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return static_cast<size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
    }

    Handler handler_;
    std::string host_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> closed_{0};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::vector<Request> received_;
    std::thread acceptor_;
};
