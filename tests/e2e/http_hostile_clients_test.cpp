// The agent as a process with its local API on a free loopback port and a
// web UI account, asked over raw loopback sockets the way a hostile client
// would: large bodies without credentials, bodies over a route's bound, more
// connections than the server takes, heads that never finish, idle
// kept-alive connections, and requests whose framing or Host and Origin say
// two things at once.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/ProcStatus.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/codec/Base64.h"

namespace http_hostile_clients_test {

constexpr const char* kHostileCurl = "/usr/bin/curl";
constexpr const char* kHostileUser = "admin";
constexpr const char* kHostilePassword = "hostile-pw";
constexpr uint64_t kHostileBigBody = 96ull * 1024 * 1024;
// What three refused big bodies may add to the agent's resident set; one
// body read whole would add 96 MiB. The sanitizers' own records and freed
// memory they hold back add a few MiB of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kHostileRssGrowthKiB = 32 * 1024;
#else
constexpr int64_t kHostileRssGrowthKiB = 8 * 1024;
#endif
constexpr size_t kHostilePerAddress = 64;
constexpr size_t kHostilePerServer = 256;

using HostileClock = std::chrono::steady_clock;

// One step's deadline; several waits of a step share it.
HostileClock::time_point HostileStepEnd() { return HostileClock::now() + e2e::kStepDeadline; }

// A connected socket owned by the test.
class HostileSocket {
public:
    explicit HostileSocket(int fd) : fd_(fd) {}
    ~HostileSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostileSocket(const HostileSocket&) = delete;
    HostileSocket& operator=(const HostileSocket&) = delete;
    int fd() const { return fd_; }
    bool Send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads until a whole head has come (true), or the server closed or
    // the deadline passed (false).
    bool ReadHead(std::string* head, HostileClock::time_point limit = HostileStepEnd()) {
        while (received_.find("\r\n\r\n") == std::string::npos) {
            if (!ReadSome(limit)) return false;
        }
        *head = received_.substr(0, received_.find("\r\n\r\n"));
        return true;
    }
    // The server closed the connection (end of stream or reset) before the
    // deadline; bytes it sent first are kept. meanwhile runs each second
    // without news.
    bool WaitClosed(HostileClock::time_point limit = HostileStepEnd(),
                    const std::function<void()>& meanwhile = nullptr) {
        while (HostileClock::now() < limit) {
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, 1000);
            if (ready < 0) return false;
            if (ready == 0) {
                if (meanwhile) meanwhile();
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return true;
            received_.append(chunk, size_t(n));
        }
        return false;
    }
    const std::string& received() const { return received_; }

private:
    bool ReadSome(HostileClock::time_point limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - HostileClock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        received_.append(chunk, size_t(n));
        return true;
    }

    int fd_;
    std::string received_;
};

class HostileHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        {
            // Held only while both are chosen: the agent binds them.
            testsupport::HeldLoopbackPort peer;
            testsupport::HeldLoopbackPort api;
            peerPort_ = peer.port();
            apiPort_ = api.port();
        }
        ASSERT_NE(peerPort_, 0);
        ASSERT_NE(apiPort_, 0);
        agent_ = std::make_unique<e2e::Agent>("hostile-agent", root_ / "home");
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        // The server's refusal lines are network log lines.
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/debug.txt", "{\"log_mask\": \"1\"}"));
        const testsupport::ToolRun writer = testsupport::RunTool(
            QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent_->Storage(), kHostileUser, kHostilePassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        agent_->Configure(peerPort_, peerPort_ + 1, {{root_ / "folder", "A" + std::string(32, 'B')}},
                          "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) +
                              ",\n  ");
        ASSERT_TRUE(agent_->Start());
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); }))
            << agent_->LogSinceStart();
        ASSERT_TRUE(e2e::PollUntil([&] { return Token().size() == 26; })) << agent_->LogSinceStart();
    }
    void TearDown() override {
        if (agent_ && agent_->Process() != nullptr) agent_->Stop(SIGKILL);
    }

    std::string Token() const { return testsupport::ReadFile(agent_->Storage() + "/client_api.token"); }
    static std::string Credentials() {
        const std::string pair = std::string(kHostileUser) + ":" + kHostilePassword;
        return "Authorization: Basic " + Base64Encode(pair.data(), pair.size()) + "\r\n";
    }
    // get_version with the credentials answers 200.
    testsupport::CurlReply Version() {
        const std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-u",
                                            std::string(kHostileUser) + ":" + kHostilePassword,
                                            "http://127.0.0.1:" + std::to_string(apiPort_) + "/api?method=get_version"};
        return testsupport::ParseCurlReply(testsupport::RunTool(kHostileCurl, root_.path(), args).output);
    }
    int64_t AgentRssKiB() { return testsupport::ProcessRssKiB(agent_->Process()->pid()); }

    testsupport::TempDir root_{"hostile-http-"};
    uint16_t peerPort_ = 0;
    uint16_t apiPort_ = 0;
    std::unique_ptr<e2e::Agent> agent_;
};

// Sends up to size body bytes in 1 MiB pieces; stops when the agent has
// closed the connection.
void SendHostileBody(const HostileSocket& socket, uint64_t size) {
    const std::string piece(1024 * 1024, 'x');
    for (uint64_t sent = 0; sent < size; sent += piece.size())
        if (!socket.Send(piece)) return;
}

TEST_F(HostileHttpTest, BodiesWithoutCredentialsAreRefusedAtTheirHeadAndHoldNoMemory) {
    ASSERT_EQ(Version().status, 200);
    const int64_t before = AgentRssKiB();
    ASSERT_GT(before, 0);

    struct Case {
        const char* name;
        std::string head;
        const char* status;
    };
    const std::string length = "Content-Length: " + std::to_string(kHostileBigBody) + "\r\n";
    const std::vector<Case> cases = {
        {"REST without a token", "PATCH /api/v3/client HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n", "400"},
        {"REST from a foreign page",
         "PATCH /api/v3/client?token=" + Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" +
             length + "\r\n",
         "400"},
        {"APIv1 without credentials", "POST /api/?method=set_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n",
         "401"},
    };
    std::vector<std::unique_ptr<HostileSocket>> sockets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockets.push_back(std::make_unique<HostileSocket>(testsupport::ConnectLoopback(apiPort_)));
        ASSERT_GE(sockets.back()->fd(), 0);
        ASSERT_TRUE(sockets.back()->Send(c.head));
    }
    // Every refusal comes before a byte of its body was sent.
    const HostileClock::time_point answered = HostileStepEnd();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string head;
        EXPECT_TRUE(sockets[i]->ReadHead(&head, answered)) << sockets[i]->received();
        EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + cases[i].status) << head;
        EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    }
    for (const auto& socket : sockets) SendHostileBody(*socket, kHostileBigBody);
    const HostileClock::time_point closed = HostileStepEnd();
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(sockets[i]->WaitClosed(closed)) << cases[i].name;

    ASSERT_EQ(Version().status, 200);
    const int64_t after = AgentRssKiB();
    EXPECT_LT(after - before, kHostileRssGrowthKiB) << before << " KiB before, " << after << " KiB after";
}

TEST_F(HostileHttpTest, EachRouteBoundsItsBodyBeforeReadingIt) {
    const std::string token = Token();
    // Settings take a few KiB; a job's file list has a bound of its own.
    const std::string settings = "PATCH /api/v3/client?token=" + token +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 1048576\r\n\r\n";
    HostileSocket refused(testsupport::ConnectLoopback(apiPort_));
    ASSERT_TRUE(refused.Send(settings));
    std::string head;
    ASSERT_TRUE(refused.ReadHead(&head)) << refused.received();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 413") << head;
    EXPECT_TRUE(refused.WaitClosed());

    std::string files = "{\"files\": {}" + std::string(1024 * 1024, ' ') + "}";
    const std::string feed = "PATCH /api/v3/transfer?token=" + token +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(files.size()) + "\r\n\r\n" + files;
    const std::string reply = testsupport::ExchangeLoopback(apiPort_, feed + "GET /api/v3/client?token=" + token +
                                                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                          "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, 300);
    EXPECT_NE(reply.find("job run id"), std::string::npos) << reply.substr(0, 300);
}

TEST_F(HostileHttpTest, ConnectionsAreCappedPerAddressAndPerServerAndRefusalsLoggedOnce) {
    // Each held connection is answered once and stays open, kept alive:
    // the server has taken it before the next one is made.
    const std::string ask = "GET /api/v3/client?token=" + Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<HostileSocket>> held;
    auto hold = [&](const char* source) {
        held.push_back(std::make_unique<HostileSocket>(testsupport::ConnectLoopbackFrom(source, apiPort_)));
        std::string head;
        return held.back()->fd() >= 0 && held.back()->Send(ask) && held.back()->ReadHead(&head) &&
               head.substr(0, 12) == "HTTP/1.1 200";
    };
    // 127.0.0.1 fills its share; the next ones from it are closed unanswered.
    for (size_t i = 0; i < kHostilePerAddress; ++i) ASSERT_TRUE(hold("127.0.0.1")) << i;
    const HostileClock::time_point refused = HostileStepEnd();
    for (int i = 0; i < 5; ++i) {
        HostileSocket extra(testsupport::ConnectLoopback(apiPort_));
        ASSERT_GE(extra.fd(), 0);
        EXPECT_TRUE(extra.WaitClosed(refused));
        EXPECT_EQ(extra.received(), "");
    }
    // Other addresses are still served, until the server is full.
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (size_t i = 0; i < kHostilePerAddress && held.size() < kHostilePerServer; ++i)
            ASSERT_TRUE(hold(source)) << source << " " << i;
    HostileSocket over(testsupport::ConnectLoopbackFrom("127.0.0.6", apiPort_));
    ASSERT_GE(over.fd(), 0);
    EXPECT_TRUE(over.WaitClosed(refused));
    EXPECT_EQ(over.received(), "");

    // The log is written behind: the last line is waited for.
    const char* full = "HTTPSERV: 256 connections open; refusing more";
    EXPECT_TRUE(e2e::PollUntil([&] { return !e2e::LinesWith(agent_->LogSinceStart(), full).empty(); }));
    const std::string log = agent_->LogSinceStart();
    EXPECT_EQ(e2e::LinesWith(log, "IP 127.0.0.1: 64 connections open; refusing more").size(), 1u) << log;
    EXPECT_EQ(e2e::LinesWith(log, full).size(), 1u) << log;
}

TEST_F(HostileHttpTest, AScriptCallingFastOneConnectionAtATimeIsNeverCutOff) {
    // Each call is answered and closed before the next connects: many more
    // calls than the cap, never more than one open at a time.
    constexpr int kCalls = 320;
    struct Case {
        const char* name;
        std::string ask;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"answered by the API", "GET /api/v3/client?token=" + Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200"},
        {"refused at its head", "GET /api?method=get_version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 401"},
        {"for no route", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kCalls; ++i) {
            HostileSocket call(testsupport::ConnectLoopback(apiPort_));
            ASSERT_GE(call.fd(), 0) << i;
            ASSERT_TRUE(call.Send(c.ask)) << i;
            std::string head;
            ASSERT_TRUE(call.ReadHead(&head)) << "call " << i << ": " << call.received();
            ASSERT_EQ(head.substr(0, 12), c.status) << "call " << i << ": " << head;
        }
    }
    EXPECT_TRUE(e2e::LinesWith(agent_->LogSinceStart(), "refusing more").empty()) << agent_->LogSinceStart();
}

TEST_F(HostileHttpTest, SlowHeadsAndIdleConnectionsAreClosed) {
    // A head sent a byte a second never completes; a kept-alive connection
    // that asks nothing more waits in vain; both are closed.
    HostileSocket slow(testsupport::ConnectLoopback(apiPort_));
    ASSERT_TRUE(slow.Send("GET /api?method=get_version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    HostileSocket idle(testsupport::ConnectLoopback(apiPort_));
    ASSERT_TRUE(idle.Send("GET /api?method=get_version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Credentials() + "\r\n"));
    std::string head;
    ASSERT_TRUE(idle.ReadHead(&head)) << idle.received();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;

    const HostileClock::time_point closed = HostileStepEnd();
    EXPECT_TRUE(slow.WaitClosed(closed, [&] { slow.Send("x"); }));
    EXPECT_TRUE(idle.WaitClosed(closed));
    const char* missed = "IP 127.0.0.1: closed a connection whose request head took";
    EXPECT_TRUE(e2e::PollUntil([&] { return !e2e::LinesWith(agent_->LogSinceStart(), missed).empty(); }));
    const std::string log = agent_->LogSinceStart();
    EXPECT_EQ(e2e::LinesWith(log, missed).size(), 1u) << log;
}

TEST_F(HostileHttpTest, RequestsThatReadAsSomethingElseAreRefusedAndClosed) {
    const std::string version = "GET /api?method=get_version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Credentials();
    const std::string token = "GET /api/v3/token HTTP/1.1\r\n" + Credentials();
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(apiPort_) + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // Its body would be answered as a second request.
        {"length -1", version + "Content-Length: -1\r\n\r\n" + version + "\r\n"},
        {"length -5", version + "Content-Length: -5\r\n\r\n"},
        {"length not a number", version + "Content-Length: 12abc\r\n\r\n"},
        {"two different lengths", version + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
        {"length and chunks", version + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"foreign Host first", token + "Host: evil.example\r\nHost: 127.0.0.1\r\n\r\n"},
        {"own Host first", token + "Host: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
        {"foreign Origin first", token + "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + own + "\r\n"},
        {"own Origin first", token + "Host: 127.0.0.1\r\n" + own + "Origin: http://evil.example\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = testsupport::ExchangeLoopback(apiPort_, c.bytes);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
        // One reply, and the connection closed after it.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_EQ(reply.find(Token()), std::string::npos) << reply;
    }
    // The same requests said once are answered.
    EXPECT_EQ(testsupport::ExchangeLoopback(apiPort_, token + "Host: 127.0.0.1\r\n" + own + "Connection: close\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 200");
}

}  // namespace http_hostile_clients_test
