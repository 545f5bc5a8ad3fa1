// The HTTP connection pool with disk_worker_pool_size 4 against servers the
// test runs on 127.0.0.1.
#include "net/http/HttpConnectionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/http/HttpClientTestSupport.h"
#include "support/HttpTestServer.h"

namespace {

// Holds "/slow" requests until opened; other paths answer at once.
class HttpPoolGate {
public:
    // Blocks the calling handler inside the server, so several slow requests can only be held at
    // once while the server runs their handlers side by side.
    HttpTestServer::Reply Handle(const HttpTestServer::Request& request) {
        // rfind with position 0 is a prefix test, so any path that starts with "/slow" is held.
        if (request.head.rfind("GET /slow", 0) == 0) {
            std::unique_lock<std::mutex> hold(lock_);
            // Goes up once per slow request and never down, so WaitWaiting counts arrivals,
            // including requests whose client has since given up.
            ++waiting_;
            changed_.notify_all();
            // The wait releases the mutex, which lets further handlers and Open in. The predicate
            // lets a request that comes after Open pass without blocking.
            changed_.wait(hold, [&] { return open_; });
        }
        return HttpTestServer::Ok("done");
    }
    // Opening is final. Tests that held requests open the gate before they return, because a
    // handler still in Handle has no other way out.
    void Open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // At most 30 s, a guard against hanging.
    bool WaitWaiting(int count) {
        std::unique_lock<std::mutex> hold(lock_);
        // False means the time ran out with fewer than count arrivals; more than count also
        // satisfies it.
        return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return waiting_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// The answers of asynchronous requests, in arrival order.
struct HttpPoolAnswers {
    // The fields are copied out because the response reaches the callback as an rvalue and is not
    // kept afterwards.
    struct Answer {
        uint64_t error;
        std::string text;
        int status;
        bool onPoolThread;
    };
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Answer> list;

    // The callback refers to this object and to the pool, so both must outlive the requests it was
    // given to. Tests therefore collect all the answers before they return.
    HttpConnectionPool::Callback Take(HttpConnectionPool& pool) {
        return [this, &pool](HttpServerResponse&& r) {
            std::lock_guard<std::mutex> hold(lock);
            // IsCurrentThread is asked inside the callback, so it records which thread delivered
            // the answer, not which one reads the list.
            list.push_back({r.errorCode, r.errorText, r.status, pool.IsCurrentThread()});
            arrived.notify_all();
        };
    }
    // Waits for at least n answers and so does not notice a surplus; a test that needs the exact
    // number checks the size of Copy as well.
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(30), [&] { return list.size() >= n; });
    }
    // Hands out a snapshot, so assertions run without the lock while further answers may still
    // arrive.
    std::vector<Answer> Copy() {
        std::lock_guard<std::mutex> hold(lock);
        return list;
    }
};

}  // namespace

// Gives each test a fresh pool whose "quitting" and "network running" answers the test can switch
// at any time through two flags.
class HttpConnectionPoolTest : public HttpClientNetTest {
protected:
    // The base comes first because settings belongs to it, and the worker setting is in place
    // before the pool is built. With the value 4 the tests below expect eight asynchronous
    // requests in flight.
    void SetUp() override {
        HttpClientNetTest::SetUp();
        settings->Set<int>(tsid::disk_worker_pool_size, 4);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        context->isShuttingDown = [this] { return quitting.load(); };
        context->isNetworkRunning = [this] { return running.load(); };
        pool = std::make_unique<HttpConnectionPool>(context);
    }
    // The reverse of SetUp: the pool goes while the base's network is still there. A test that
    // already destroyed the pool is fine, since resetting an empty pointer does nothing.
    void TearDown() override {
        pool.reset();
        HttpClientNetTest::TearDown();
    }
    // Reads the pool's lists on its thread.
    size_t OnPool(size_t (HttpConnectionPool::*count)() const) {
        // Blocks until the pool's thread has run the posted call, which keeps the captured locals
        // alive long enough. Called on the pool's own thread it would wait for itself.
        std::promise<size_t> value;
        pool->Post([&] { value.set_value(((*pool).*count)()); });
        return value.get_future().get();
    }

    // Both flags are atomic because the test thread changes them while the pool may be asking from
    // another thread. They are declared before the pool, so they also outlive it if TearDown did
    // not run.
    std::atomic<bool> quitting{false};
    std::atomic<bool> running{true};
    std::unique_ptr<HttpConnectionPool> pool;
};

TEST_F(HttpConnectionPoolTest, TheNinthRequestWaitsAndBlockingRequestsPass) {
    HttpPoolGate gate;
    HttpTestServer server([&](const HttpTestServer::Request& r) { return gate.Handle(r); });
    HttpPoolAnswers answers;
    for (int i = 0; i < 9; ++i) pool->SendRequest(HttpRequest(HTTP_GET, server.Url("/slow")), answers.Take(*pool), true);
    // Once eight are held by the gate, none can finish, so the counts read next cannot move.
    ASSERT_TRUE(gate.WaitWaiting(8));
    EXPECT_EQ(OnPool(&HttpConnectionPool::inFlightCount), 8u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::pendingCount), 1u);
    EXPECT_EQ(server.requests(), 8u);

    // Not bound by the limit.
    std::shared_ptr<HttpServerResponse> fast = pool->SendRequest(HttpRequest(HTTP_GET, server.Url("/fast")));
    EXPECT_EQ(fast->errorCode, 0u) << fast->errorText;
    EXPECT_EQ(fast->GetBodyAsString(), "done");
    // Still no answer from the slow requests, so the fast one did pass while all eight places were
    // taken and a ninth request was queued.
    EXPECT_TRUE(answers.Copy().empty());

    gate.Open();
    ASSERT_TRUE(answers.WaitCount(9));
    for (const auto& a : answers.Copy()) {
        EXPECT_EQ(a.error, 0u) << a.text;
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.onPoolThread);
    }
    // Nine slow requests and the fast one: the queued ninth went out when a place became free.
    EXPECT_EQ(server.requests(), 10u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::pendingCount), 0u);
}

TEST_F(HttpConnectionPoolTest, ConnectionsAreReusedPerHostAndPortNeverAcrossSchemes) {
    // The https step speaks TLS to a plain HTTP server and can only fail; the small timeout bounds
    // how long that takes.
    settings->Set<int>(tsid::net_http_timeout, 1);
    HttpTestServer a([](const HttpTestServer::Request&) { return HttpTestServer::Ok("a"); });
    HttpTestServer b([](const HttpTestServer::Request&) { return HttpTestServer::Ok("b"); });
    const std::string httpsA = "https://127.0.0.1:" + std::to_string(a.port()) + "/";
    // The connection counts are running totals after each step. The first request to a opens
    // connection 1 and "/2" reuses it; b then gets its own. The https step opens a second
    // connection to a, and "/4" goes back to the first, so a stays at 2.
    const struct {
        std::string url;
        bool ok;
        uint64_t connectionsA;
        uint64_t connectionsB;
    } steps[] = {
        {a.Url(), true, 1, 0},
        {a.Url("/2"), true, 1, 0},
        {b.Url(), true, 1, 1},
        {a.Url("/3"), true, 1, 1},
        // A TLS request never rides the plain connection to the same port.
        {httpsA, false, 2, 1},
        {a.Url("/4"), true, 2, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.url);
        std::shared_ptr<HttpServerResponse> r = pool->SendRequest(HttpRequest(HTTP_GET, s.url));
        EXPECT_EQ(r->errorCode == 0, s.ok) << r->errorText;
        EXPECT_EQ(a.connections(), s.connectionsA);
        EXPECT_EQ(b.connections(), s.connectionsB);
    }
    // Only "/", "/2", "/3" and "/4" count: the TLS attempt opened a connection but never became an
    // HTTP request.
    EXPECT_EQ(a.requests(), 4u);
}

TEST_F(HttpConnectionPoolTest, AnIdleConnectionTheServerClosedIsReplaced) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok("x", "Connection: close\r\n"); });
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<HttpServerResponse> r = pool->SendRequest(HttpRequest(HTTP_GET, server.Url()));
        EXPECT_EQ(r->errorCode, 0u) << r->errorText;
    }
    // Each reply announced the close, so three requests need three connections and none is left in
    // the idle list.
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::idleCount), 0u);
}

// Requests the pool does not send, on both paths.
TEST_F(HttpConnectionPoolTest, RefusedRequestsAreAnsweredAtOnce) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok("x"); });
    // The quitting row keeps the network flag on, so its error can only come from the quitting
    // flag.
    const struct {
        const char* name;
        bool running;
        bool quitting;
        uint64_t error;
    } rows[] = {
        {"network restarting", false, false, uint64_t(SE_NET_RESTART)},
        {"quitting", true, true, uint64_t(SE_SHUTTING_DOWN)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The flags change on a live pool, which has to ask again for each request instead of
        // remembering an earlier answer.
        running = r.running;
        quitting = r.quitting;
        EXPECT_EQ(pool->SendRequest(HttpRequest(HTTP_GET, server.Url()))->errorCode, r.error);
        HttpPoolAnswers answers;
        pool->SendRequest(HttpRequest(HTTP_GET, server.Url()), answers.Take(*pool), true);
        // Must be an ASSERT: the next line reads element 0, which does not exist if nothing
        // arrived.
        ASSERT_TRUE(answers.WaitCount(1));
        EXPECT_EQ(answers.Copy()[0].error, r.error);
    }
    // Both refusals come before any connection is opened.
    EXPECT_EQ(server.connections(), 0u);
}

// A restart aborts what is in flight, answers what is queued, closes the
// idle connections and returns once every connection is gone.
TEST_F(HttpConnectionPoolTest, SuspendAnswersEveryRequestAndReturnsWithNoConnectionLeft) {
    HttpPoolGate gate;
    HttpTestServer server([&](const HttpTestServer::Request& r) { return gate.Handle(r); });
    HttpTestServer idle([](const HttpTestServer::Request&) { return HttpTestServer::Ok("idle"); });
    // A finished request leaves one idle connection behind, which gives the suspend something to
    // close.
    EXPECT_EQ(pool->SendRequest(HttpRequest(HTTP_GET, idle.Url()))->errorCode, 0u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::idleCount), 1u);

    // More queued than in flight: completions alone would not reach them all.
    HttpPoolAnswers answers;
    for (int i = 0; i < 20; ++i) pool->SendRequest(HttpRequest(HTTP_GET, server.Url("/slow")), answers.Take(*pool), true);
    std::shared_ptr<HttpServerResponse> blocked;
    // The blocking form needs a thread of its own, since it returns only when the suspend aborts
    // it.
    std::thread blocking([&] { blocked = pool->SendRequest(HttpRequest(HTTP_GET, server.Url("/slow"))); });
    // Eight asynchronous requests within the limit plus the blocking one, which is outside it; the
    // other twelve stay queued.
    ASSERT_TRUE(gate.WaitWaiting(9));

    // Cleared before the suspend, so that places freed by aborted requests are not filled from the
    // queue.
    running = false;
    pool->SuspendForNetworkRestart();
    // Every connection is past its message-thread part; the last one may
    // still be inside its destructor.
    for (int i = 0; i < 3000 && NetPool()->pipeCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(NetPool()->pipeCount(), 0);
    // The join has to come before blocked is read, as the other thread writes it.
    blocking.join();
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->errorCode, uint64_t(SE_NET_RESTART));
    EXPECT_EQ(blocked->errorText, "aborted");
    ASSERT_TRUE(answers.WaitCount(20));
    // The eight in flight were aborted; the queued ones never went out.
    size_t aborted = 0;
    // Aborted and queued requests carry the same error code here; only the text tells them apart.
    for (const auto& a : answers.Copy()) {
        EXPECT_EQ(a.error, uint64_t(SE_NET_RESTART));
        if (a.text == "aborted") ++aborted;
    }
    EXPECT_EQ(aborted, 8u);
    // WaitCount accepts a surplus, so the exact size is what shows that no request was answered
    // twice.
    EXPECT_EQ(answers.Copy().size(), 20u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::idleCount), 0u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::inFlightCount), 0u);
    EXPECT_EQ(OnPool(&HttpConnectionPool::pendingCount), 0u);
    gate.Open();

    // Up again: the same pool sends.
    running = true;
    std::shared_ptr<HttpServerResponse> after = pool->SendRequest(HttpRequest(HTTP_GET, idle.Url()));
    EXPECT_EQ(after->errorCode, 0u) << after->errorText;
    // The suspend closed the idle connection, so this request opened the second one.
    EXPECT_EQ(idle.connections(), 2u);
}

TEST_F(HttpConnectionPoolTest, DestroyingThePoolAnswersQueuedRequestsAsShuttingDown) {
    HttpPoolGate gate;
    HttpTestServer server([&](const HttpTestServer::Request& r) { return gate.Handle(r); });
    HttpPoolAnswers answers;
    for (int i = 0; i < 20; ++i) pool->SendRequest(HttpRequest(HTTP_GET, server.Url("/slow")), answers.Take(*pool), true);
    ASSERT_TRUE(gate.WaitWaiting(8));
    // Both flags are set before the pool goes. The queued requests must then report the shutdown
    // although the network is down as well.
    quitting = true;
    running = false;
    // The destructor has to deliver all the answers itself: the list is read right after it,
    // without waiting.
    pool.reset();
    // Aborted in flight, and the queued ones told the agent quits.
    const auto list = answers.Copy();
    ASSERT_EQ(list.size(), 20u);
    size_t restart = 0, quit = 0;
    for (const auto& a : list) {
        if (a.error == uint64_t(SE_NET_RESTART) && a.text == "aborted") ++restart;
        if (a.error == uint64_t(SE_SHUTTING_DOWN)) ++quit;
    }
    // 8 aborted in flight and 12 queued make up the 20 requests.
    EXPECT_EQ(restart, 8u);
    EXPECT_EQ(quit, 12u);
    gate.Open();
}

// Replies of several sizes in turn on one kept-alive connection: a body the
// caller took stays its own, and one it left behind never shows through in
// the next reply.
TEST_F(HttpConnectionPoolTest, BodiesStayIntactAcrossRepliesOnOneConnection) {
    // Builds the body from the size named in the path. In "GET /10 HTTP/1.1" the number starts at
    // offset 5 and the next space is at 7, so two characters are read and the size is 10.
    auto bodyFor = [](const std::string& head) {
        const size_t size = std::stoul(head.substr(5, head.find(' ', 5) - 5));
        std::string body(size, '\0');
        // The size shifts the pattern: a body of 10 starts with 'k' and one of 100000 with 'e'.
        // All seven sizes used start with a different letter, so bytes left from another reply
        // show up.
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        return body;
    };
    HttpTestServer server([&](const HttpTestServer::Request& r) { return HttpTestServer::Ok(bodyFor(r.head)); });
    // Large and small sizes alternate, and taken bodies alternate with abandoned ones, so storage
    // is both reused and given away between replies.
    const struct {
        size_t size;
        bool take;
    } steps[] = {{100000, false}, {10, true}, {60000, false}, {70000, true}, {300000, false}, {5, false}, {65536, true}};
    std::vector<std::pair<std::string, ByteVector>> taken;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.size);
        const std::string path = "/" + std::to_string(s.size);
        std::promise<std::string> got;
        pool->SendRequest(HttpRequest(HTTP_GET, server.Url(path)),
                          [&](HttpServerResponse&& r) {
                              // The text is copied before the body is moved out; after the move
                              // the response no longer has dependable content.
                              const std::string text = r.GetBodyAsString();
                              if (s.take) taken.emplace_back(bodyFor("GET " + path + " "), std::move(r.body));
                              got.set_value(text);
                          },
                          true);
        // Waiting here finishes one reply before the next request goes out, and keeps the locals
        // that the callback refers to alive.
        EXPECT_EQ(got.get_future().get(), bodyFor("GET " + path + " "));
    }
    EXPECT_EQ(server.connections(), 1u);
    // Compared only after all the replies, so a taken body that still shared storage with the
    // connection would have been overwritten by now.
    for (const auto& [expected, body] : taken) EXPECT_EQ(std::string(body.begin(), body.end()), expected);
}
