// Web UI logins through the real server in this process, driven by curl:
// Basic credentials against the stored digest, the login back-off per
// address, the Host rule without a password, and answers from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "logging/LogTestLines.h"
#include "net/ServiceConnection.h"
#include "net/http/HttpRequestHandler.h"
#include "net/http/HttpServer.h"
#include "net/http/LoginBackoff.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/HttpServerTestSupport.h"
#include "util/codec/Base64.h"
#include "util/codec/Sha1Digest.h"
#include "net/util/WebCache.h"
#include "errors/SyncErrors.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace {

using namespace httpservertest;

// Answers 200 "in" when the request's login passes, else 401. Under
// "/gui/later" the answer is sent from a thread of its own. "/gui/session"
// makes a web UI session and answers its identifier; "/gui/poll?sid=ID" is
// the web UI's long poll on that session.
class AuthTestHandler final : public HttpServer::RequestHandler {
public:
    using RequestHandler::RequestHandler;
};

// The route these tests install. Each request gets a handler of its own, which takes over the
// connection, and the path prefix picks the answer. Threads that send later answers are kept here
// and joined in the destructor, because destroying a joinable std::thread ends the process.
class AuthTestRoute final : public HttpServer::Route {
public:
    ~AuthTestRoute() override {
        for (std::thread& t : threads_) t.join();
    }
    // Takes every head; the whole request goes to Handle.
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> request,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        // The callback holds the route by raw pointer, so the route must outlive the requests it
        // has admitted. Request and connection are kept alive by their shared pointers.
        return {[this, request, connection] { Handle(request, connection); }, kMaxHttpBodyLength};
    }
    void Handle(std::shared_ptr<HttpServer::Request> request, std::shared_ptr<HttpServer::IncomingConnection> connection) {
        auto handler = std::make_shared<AuthTestHandler>(*request, std::move(connection));
        // rfind with position 0 can match only at the start, so this tests for a prefix and
        // ignores what follows it.
        if (request->path.rfind("/gui/session", 0) == 0) {
            handler->GetSession(true);
            handler->SendResponse(HttpServer::Response(handler->SessionId().Text(), "text/plain"));
            return;
        }
        if (request->path.rfind("/gui/poll", 0) == 0) {
            // The session identifier has to be in place before the poll is registered on it.
            // Nothing is sent from here: the session answers the poll later, or refuses it.
            handler->SetSessionId(request->GetParam("sid").c_str());
            handler->RegisterAsPending(request->params, "poll");
            return;
        }
        // Authenticated() reports the outcome of this call, so the check comes first.
        handler->CheckAuthentication(*request);
        HttpServer::Response response = handler->Authenticated() ? HttpServer::Response("in", "text/plain")
                                                                  : HttpServer::Response(401);
        if (request->path.rfind("/gui/later", 0) != 0) {
            handler->SendResponse(std::move(response));
            return;
        }
        // The route's reference goes now: the posted answer alone keeps the
        // handler and its connection alive.
        auto held = std::make_shared<HttpServer::Response>(std::move(response));
        // The login was checked on the calling thread; only the sending moves to the new one. The
        // lambda is mutable so that it can move the answer out and let go of the handler.
        threads_.emplace_back([handler = std::move(handler), held]() mutable {
            handler->SendResponseMT(std::move(*held));
            handler.reset();
        });
    }

private:
    std::vector<std::thread> threads_;
};

// The back-off's time in milliseconds, moved by hand so that a wait passes without sleeping. It is
// atomic because the test thread moves it while the server may read it on another. It is not set
// back between tests, so time here only goes forward.
std::atomic<uint64_t> g_authTestNowMs{1000000};
uint64_t AuthTestClock() { return g_authTestNowMs.load(); }

class WebUiAuthTest : public HttpServerFixture {
protected:
    void SetUp() override {
        HttpServerFixture::SetUp();
        route_ = std::make_shared<AuthTestRoute>();
        // Route and clock are installed before the server starts, so the first request already
        // finds both.
        HttpServer::Server::Instance().SetWebUiRoute(route_);
        HttpServer::LoginBackoff::SetClock(&AuthTestClock);
        // Earlier failures of 127.0.0.1 in this process count for nothing here.
        OnNetworkThread([] {
            HttpServer::LoginBackoff::ForNetworkThread().Succeeded(SockAddr::FromIPv4(0x7f000001, 0));
            return 0;
        });
        {
            SettingsLockGuard hold(GetSettingsLock());
            std::free(g_webUiSettings.webui_username);
            // The setting owns a malloc'd string: the old one is freed and a strdup copy takes its
            // place, which the next change can free in turn.
            g_webUiSettings.webui_username = strdup("admin");
        }
        SetWebUIPassword("");
        port_ = StartServer();
        ASSERT_NE(port_, 0);
        // Drops the lines logged so far, so that a test counts its own.
        TakeNewLogTexts();
    }
    // The base teardown runs while the route and the clock are still in place, since admitted
    // requests reach the route through a raw pointer and the back-off reads the clock. The route
    // is released after that; if this was the last reference, its destructor waits for the answer
    // threads.
    void TearDown() override {
        HttpServerFixture::TearDown();
        route_.reset();
        HttpServer::LoginBackoff::SetClock(nullptr);
        SetWebUIPassword("");
    }

    // The status curl gets for GET path with the extra arguments.
    std::string Status(const std::vector<std::string>& extra, const std::string& path = "/gui/") {
        // The body goes to /dev/null and -w prints the code, so the whole output is the status
        // text, such as 401.
        std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(LoopbackUrl(port_, path));
        const ToolRun run = Curl(args);
        // Without -f, curl exits with 0 for a 401 as well. Another exit code means that the
        // exchange itself failed.
        EXPECT_EQ(run.exit, 0) << run.output;
        return run.output;
    }

    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    static size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        size_t count = 0;
        for (const std::string& line : lines) count += line.find(text) != std::string::npos;
        return count;
    }

    std::shared_ptr<AuthTestRoute> route_;
    uint16_t port_ = 0;
};

constexpr const char* kBadLogin = "HTTP: IP 127.0.0.1: Bad username/password";

TEST_F(WebUiAuthTest, PasswordDecidesBasicLogins) {
    struct Case {
        const char* password;
        std::vector<std::string> curl;
        const char* status;
        size_t badLines;
    };
    // 8 is the length of admin:pw. The scheme name is in lower case to show that its case does not
    // matter.
    const std::string lowerBasic = "Authorization: basic " + Base64Encode("admin:pw", 8);
    // A request without credentials gets 401 but logs no bad login. The order of the rows matters
    // too: a good login forgets the address's earlier failures, so the failing rows do not add up
    // to a back-off. For the colon rows, admin:a:b is user admin with password a:b, while admin:a
    // offers just a and is refused.
    const Case cases[] = {
        {"pw", {"-u", "admin:bad"}, "401", 1},
        {"pw", {"-u", "admin:pw"}, "200", 0},
        {"pw", {"-u", "root:pw"}, "401", 1},
        {"pw", {}, "401", 0},
        {"pw", {"-H", lowerBasic}, "200", 0},
        {"pw", {"-u", "admin:pw"}, "200", 0},
        // Basic credentials split at the first ':'.
        {"a:b", {"-u", "admin:a:b"}, "200", 0},
        {"a:b", {"-u", "admin:a"}, "401", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl.empty() ? std::string("no credentials") : c.curl.back());
        SetWebUIPassword(c.password);
        // Cleared after the password change, so the count below covers this one request.
        TakeNewLogTexts();
        EXPECT_EQ(Status(c.curl), c.status);
        EXPECT_EQ(CountLines(TakeNewLogTexts(), kBadLogin), c.badLines);
    }
}

TEST_F(WebUiAuthTest, EmptyUserNameSettingRefusesEveryLogin) {
    SetWebUIPassword("pw");
    {
        // The network thread reads the account under this lock.
        SettingsLockGuard hold(GetSettingsLock());
        std::free(g_webUiSettings.webui_username);
        g_webUiSettings.webui_username = strdup("");
    }
    // The password is the one set above, so the refusal has to come from the user name.
    EXPECT_EQ(Status({"-u", "admin:pw"}), "401");
    EXPECT_EQ(CountLines(TakeNewLogTexts(), kBadLogin), 1u);
}

// Starts from an account stored as a salted SHA-1 digest. A wrong login must leave it alone; the
// first right one supplies the plain password, from which a new digest with a new salt is stored.
TEST_F(WebUiAuthTest, OldSha1DigestIsUpgradedAtTheFirstLogin) {
    uint8_t digest[kSha1DigestSize];
    // 5 and 2 are the lengths of the salt and the password.
    ASSERT_TRUE(Sha1Digest("salt1", 5, digest, "pw", 2));
    // Copies the length and the salt under the lock, so the checks compare values and not a
    // pointer that a login on the network thread may replace.
    auto stored = [] {
        SettingsLockGuard hold(GetSettingsLock());
        return std::make_pair(g_webUiSettings.webui_hashword.length, std::string(g_webUiSettings.webui_salt));
    };
    {
        SettingsLockGuard hold(GetSettingsLock());
        std::free(g_webUiSettings.webui_salt);
        g_webUiSettings.webui_salt = strdup("salt1");
        // The setting keeps the pointer it is given, so the digest is copied from the local array
        // to malloc memory.
        auto* bytes = static_cast<uint8_t*>(std::malloc(sizeof digest));
        std::memcpy(bytes, digest, sizeof digest);
        g_webUiSettings.webui_hashword = SettingBytes{bytes, sizeof digest};
    }

    EXPECT_EQ(Status({"-u", "admin:bad"}), "401");
    EXPECT_EQ(stored().first, kSha1DigestSize);
    EXPECT_EQ(Status({"-u", "admin:pw"}), "200");
    EXPECT_EQ(stored().first, kWebUiDigestSize);
    EXPECT_NE(stored().second, "salt1");
    // Both passwords are tried again, now against the new digest: the upgrade must neither lock
    // the user out nor let a wrong password in.
    EXPECT_EQ(Status({"-u", "admin:pw"}), "200");
    EXPECT_EQ(Status({"-u", "admin:bad"}), "401");
}

TEST_F(WebUiAuthTest, FailedLoginsFromOneAddressBackOff) {
    using HttpServer::LoginBackoff;
    SetWebUIPassword("pw");
    // The <= makes one attempt more than the free failures; if kFreeFailures were 3, there would
    // be 4. The last one is still checked and logged, and it starts the wait.
    for (uint32_t i = 0; i <= LoginBackoff::kFreeFailures; ++i) EXPECT_EQ(Status({"-u", "admin:bad"}), "401");
    EXPECT_EQ(CountLines(TakeNewLogTexts(), kBadLogin), LoginBackoff::kFreeFailures + 1);

    // Within the wait even the right password is not checked.
    EXPECT_EQ(Status({"-u", "admin:pw"}), "401");
    const auto lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, kBadLogin), 0u);
    EXPECT_EQ(CountLines(lines, "HTTP: IP 127.0.0.1: login refused, too many failed logins"), 1u);

    // Moves the clock by exactly the first delay, so the wait has to be over once that much time
    // has passed. The attempt refused in between must not have lengthened it.
    g_authTestNowMs += LoginBackoff::kFirstDelayMs;
    EXPECT_EQ(Status({"-u", "admin:pw"}), "200");
    // The success forgot the failures.
    EXPECT_EQ(Status({"-u", "admin:bad"}), "401");
    // If the old failures still counted, the bad login just before would have started a new wait
    // and this one would get 401.
    EXPECT_EQ(Status({"-u", "admin:pw"}), "200");
}

TEST_F(WebUiAuthTest, WithoutPasswordOnlyThisServersNamesGetIn) {
    struct Case {
        std::string host;  // empty: no Host header at all
        const char* status;
    };
    const std::string port = std::to_string(port_);
    // The name is compared without regard to case, with or without a port, and as a whole: a
    // longer name that merely begins with the loopback address is refused.
    const Case cases[] = {
        {"127.0.0.1:" + port, "200"}, {"localhost:" + port, "200"}, {"LOCALHOST", "200"},
        {"[::1]:" + port, "200"},     {"evil.example", "401"},      {"evil.example:" + port, "401"},
        {"127.0.0.1.evil.example", "401"}, {"", "401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TakeNewLogTexts();
        EXPECT_EQ(Status({"-H", "Host: " + c.host}), c.status);
        // A status that begins with 4 is a refusal, which has to log exactly one line; an accepted
        // request logs none.
        EXPECT_EQ(CountLines(TakeNewLogTexts(), "HTTP: IP 127.0.0.1: refused Host"), c.status[0] == '4' ? 1u : 0u);
    }
}

TEST_F(WebUiAuthTest, AnswersFromAnotherThreadReachTheClient) {
    SetWebUIPassword("pw");
    // One curl run asks for both URLs in turn and may reuse the connection, so the first answer
    // must leave it usable. The two bodies are printed back to back, hence inin.
    const ToolRun run = Curl({"-s", "-u", "admin:pw", LoopbackUrl(port_, "/gui/later"), "-u", "admin:pw",
                              LoopbackUrl(port_, "/gui/later?second")});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.output, "inin");
    // A refusal takes the same way through the other thread.
    EXPECT_EQ(Status({"-u", "admin:bad"}, "/gui/later"), "401");
}

// Body and status, as curl -w prints them after a line end.
struct PollAnswer {
    std::string body;
    std::string status;
};

// Cuts at the last line end, because the body may contain some of its own: a body of {} followed
// by a line end and 200 is split into {} and 200. Output without a line end counts as body, with
// no status.
PollAnswer SplitPollAnswer(const std::string& output) {
    const size_t cut = output.rfind('\n');
    if (cut == std::string::npos) return {output, ""};
    return {output.substr(0, cut), output.substr(cut + 1)};
}

// A long poll blocks curl until it is answered, so polls run on their own threads while the test
// thread looks at the session through the network thread.
class WebUiLongPollTest : public WebUiAuthTest {
protected:
    void TearDown() override {
        // Parked polls still open end with their sessions and the server.
        OnNetworkThread([] {
            WebCache::Clear();
            return 0;
        });
        WebUiAuthTest::TearDown();
        // The join comes last. A curl thread returns when its poll is answered or its connection
        // closes, which the steps above bring about; joined before them, a parked poll could hold
        // up the teardown.
        for (std::thread& t : polls_) t.join();
    }

    PollAnswer Get(const std::string& path) {
        const ToolRun run = Curl({"-s", "-w", "\n%{http_code}", LoopbackUrl(port_, path)});
        EXPECT_EQ(run.exit, 0) << run.output;
        return SplitPollAnswer(run.output);
    }
    // A long poll in a thread of its own; its answer lands in *answer.
    void StartPoll(const std::string& id, PollAnswer* answer) {
        // The thread writes *answer when curl returns, so the target must outlive the thread and
        // may be read only after the join.
        polls_.emplace_back([this, id, answer] { *answer = Get("/gui/poll?sid=" + id); });
    }
    // The parked polls of the session, seen on the network thread; waits
    // (bounded) until there are count of them.
    bool WaitForParked(const std::string& id, size_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            if (Parked(id) == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    size_t Parked(const std::string& id) {
        return OnNetworkThread([id] {
            WebUIGuid guid;
            guid.Assign(id.c_str());
            const SockAddr client = SockAddr::FromIPv4(0x7f000001, 0);
            WebCache::WebUISession* session = WebCache::GetSession(&guid, false, &client);
            // A session that is not found counts as no parked polls, so waiting for a count of 0
            // does not prove that the session exists.
            return session ? session->WaitingCount() : size_t{0};
        });
    }
    // Queues an event on the session, as the core would, and wakes the loop.
    void QueueEvent(const std::string& id, int event, const std::string& value) {
        OnNetworkThread([id, event, value] {
            WebUIGuid guid;
            guid.Assign(id.c_str());
            const SockAddr client = SockAddr::FromIPv4(0x7f000001, 0);
            WebCache::WebUISession* session = WebCache::GetSession(&guid, false, &client);
            // The result is not checked here; an event that was not queued shows up later as a
            // poll without it.
            return session && session->OnEvent(event, value, false);
        });
    }

    // The curl threads in the order they were started, so the first belongs to the oldest poll.
    std::vector<std::thread> polls_;
    // Kept in the fixture and not in the test body: when an ASSERT ends a test early, threads
    // still running write here until TearDown joins them.
    PollAnswer answers_[6];
};

TEST_F(WebUiLongPollTest, PollOnANewSessionIsRefusedWithItsError) {
    const PollAnswer answer = Get("/gui/poll");
    // The refusal is told in the JSON body; the HTTP status stays 200.
    EXPECT_EQ(answer.status, "200");
    BencodedDict expected;
    // Built with the same JSON writer as is used for the comparison, so the test does not spell
    // out the key order or the message text.
    expected.InsertCString("error", SyncErrorMessage(SE_WU_CONNECTION_NOT_INITIALIZED).c_str());
    expected.InsertInt64("status", SE_WU_CONNECTION_NOT_INITIALIZED);
    EXPECT_EQ(answer.body, BencToJson(expected));
}

TEST_F(WebUiLongPollTest, ParkedPollsGetEventsAndASixthPushesOutTheOldest) {
    const PollAnswer made = Get("/gui/session");
    ASSERT_EQ(made.status, "200");
    const std::string id = made.body;
    // Stops here if something other than a bare identifier came back, since the polls below send
    // this text as their sid.
    ASSERT_EQ(id.size(), WebUIGuid::kLength);

    PollAnswer* answers = answers_;
    for (size_t i = 0; i < 5; ++i) {
        StartPoll(id, &answers[i]);
        // Waiting until a poll is parked before starting the next fixes their order, so polls_[0]
        // is certain to be the oldest.
        ASSERT_TRUE(WaitForParked(id, i + 1)) << "poll " << i << " parked";
    }
    StartPoll(id, &answers[5]);
    // The sixth poll makes the session answer the first. The join makes sure that answer is
    // written before it is read.
    polls_[0].join();
    polls_.erase(polls_.begin());
    EXPECT_EQ(answers[0].status, "500");
    EXPECT_EQ(answers[0].body, "{\"error\":\"Too many open connections.  Closing the oldest one.\",\"status\":500}");
    // Five were parked, one came and one was closed: 5 + 1 - 1 = 5.
    ASSERT_TRUE(WaitForParked(id, 5));

    QueueEvent(id, 7, "{\"a\":1}");
    QueueEvent(id, 8, "{\"b\":2}");
    for (std::thread& t : polls_) t.join();
    polls_.clear();
    for (size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, "200");
        EXPECT_NE(answers[i].body.find("\"id\":7"), std::string::npos) << answers[i].body;
        // The events are queued in separate turns of the network thread, so a poll may be answered
        // with event 7 alone. find then gives npos for event 8, the largest size_t, and the
        // comparison still holds.
        EXPECT_LT(answers[i].body.find("\"id\":7"), answers[i].body.find("\"id\":8")) << "oldest first";
    }
}

}  // namespace
