#pragma once
// The test console's events listener: an HTTPS server on 127.0.0.1 and a
// port of the system's choice, with a certificate for 127.0.0.1 (the
// console's kind, made when it starts). It reads each HTTP request whole
// (a Content-Length body), records it and answers it with what the test's
// responder returns: a JSON body with status 200, or nothing at all (the
// connection then stays open and silent until the client closes it).
//
// Threads: one thread accepts; each connection has a thread of its own that
// owns its SSL object. The test thread constructs, sets the responder, asks
// and destroys; mutex_ guards the requests, the responder and the counters,
// and changed_ tells waiters of each new request or failed handshake.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestConsole.h"

namespace testsupport {

class TestEventsServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string headers;
        std::string body;
        int connection = 0;
    };
    // The reply body for a request body (status 200), or none: no reply.
    using Responder = std::function<std::optional<std::string>(const std::string& body)>;

    TestEventsServer();
    ~TestEventsServer();
    TestEventsServer(const TestEventsServer&) = delete;
    TestEventsServer& operator=(const TestEventsServer&) = delete;

    // 0 when it could not start.
    uint16_t Port() const { return port_; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/events"; }
    const ConsoleCertificate& Certificate() const { return certificate_; }
    // The certificate as PEM, for a client's CA file.
    bool WriteCertificatePem(const std::string& path) const;

    void SetResponder(Responder responder);
    std::vector<Request> Requests() const;
    int FailedHandshakes() const;
    int Connections() const;
    bool WaitRequests(size_t atLeast, std::chrono::milliseconds limit);
    bool WaitFailedHandshakes(int atLeast, std::chrono::milliseconds limit);

private:
    void AcceptLoop();
    void Serve(int fd, int number);

    ConsoleCertificate certificate_;
    std::shared_ptr<void> ctx_;  // SSL_CTX
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    Responder responder_;
    int connections_ = 0;
    int failedHandshakes_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> servers_;
    std::vector<int> open_;
};

}  // namespace testsupport
