/*
 * Get connects on demand, sends one request and reads one reply, while bytes that arrive past that
 * reply stay buffered for the next call. A failed call closes the socket and empties the buffer,
 * so a half-read reply is not taken for the start of the next one. Socket and buffer are shared
 * without a lock, so calls on one client must not overlap.
 */
#pragma once
// A blocking HTTP/1.1 client on one kept-alive loopback connection, enough to
// load a page and long-poll: GET, then the status and the body by its
// Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <strings.h>

struct WebCacheHttpReply {
    int status = 0;
    std::string body;
};

class WebCacheHttpClient {
public:
    explicit WebCacheHttpClient(uint16_t port) : port_(port) {}
    ~WebCacheHttpClient() { Close(); }
    WebCacheHttpClient(const WebCacheHttpClient&) = delete;
    WebCacheHttpClient& operator=(const WebCacheHttpClient&) = delete;

    // nullopt when the connection failed or closed before a whole reply; the
    // next call connects again.
    std::optional<WebCacheHttpReply> Get(const std::string& path) {
        if (fd_ < 0 && !Connect()) return std::nullopt;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: webcache-test\r\n\r\n";
        // A short send counts as a failure and is not resumed. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            Close();
            return std::nullopt;
        }
        std::optional<WebCacheHttpReply> reply = ReadReply();
        if (!reply) Close();
        return reply;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

private:
    bool Connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            Close();
            return false;
        }
        // A reply that never comes fails the call instead of hanging the test.
        timeval bound{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        return true;
    }

    bool Fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // Zero is the peer's close; a negative result covers errors and the receive timeout, which
        // bounds each recv and not the whole reply.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::optional<WebCacheHttpReply> ReadReply() {
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return std::nullopt;
        const std::string head = buffer_.substr(0, headEnd);
        WebCacheHttpReply reply;
        if (head.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
        reply.status = std::atoi(head.c_str() + 9);
        // Stays 0 when the header is absent, so such a reply has an empty body and nothing is read
        // up to the close.
        size_t length = 0;
        // Each header is found by the line break in front of it, which skips the status line. The
        // name matches in any case, and strtoul skips the blank after the colon.
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            static constexpr char kName[] = "content-length:";
            if (::strncasecmp(head.c_str() + at + 2, kName, sizeof(kName) - 1) == 0)
                length = std::strtoul(head.c_str() + at + 2 + sizeof(kName) - 1, nullptr, 10);
        }
        buffer_.erase(0, headEnd + 4);
        while (buffer_.size() < length)
            if (!Fill()) return std::nullopt;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return reply;
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};
