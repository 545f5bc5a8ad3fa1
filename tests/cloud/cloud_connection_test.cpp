// The connection against a scripted HTTP server on loopback, through a real
// HTTP pool, with its pauses on a test clock: which replies are tried again
// and after which pauses, what is answered without any traffic, pages,
// expired credentials refreshed or postponed, and a request nested in
// another on the core thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "fs/LineCapture.h"
#include "net/http/HttpClientTestSupport.h"
#include "support/HttpTestServer.h"
#include "util/bencode/JsonSerializer.h"
#include "util/time/CoreClock.h"

namespace cloud_connection_test {

// Records every pause; a hook may act at a pause (the test's other thread).
class TestCloudClock final : public CloudClock {
public:
    // Returns at once, so a test that covers ten growing pauses takes no real time. The hook gets
    // the number of this pause, counted from 1, and runs on the requesting thread in the middle of
    // the request.
    void Pause(std::chrono::milliseconds pause) override {
        std::function<void(size_t)> hook;
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(static_cast<int>(pause.count()));
            count = pauses_.size();
            hook = onPause;
        }
        // Called after the lock is released: a hook that asks for Pauses() would otherwise wait
        // forever on the mutex its own thread holds.
        if (hook) hook(count);
    }
    // Asynchronous attempts: recorded, and due at once.
    int64_t TimerDelayMs(int64_t pauseMs) override {
        // The pause is noted in the same list, but the hook is not called on this path. Returning
        // 0 lets the next attempt start without waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(static_cast<int>(pauseMs));
        return 0;
    }
    // Returns a copy made under the lock, because attempts on another thread may still be adding
    // to the list.
    std::vector<int> Pauses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    // Set this before the request starts: the assignment from a test takes no lock.
    std::function<void(size_t)> onPause;

private:
    std::mutex mutex_;
    std::vector<int> pauses_;
};

// Answers the n-th request with the n-th status of the script; the last repeats.
HttpTestServer::Reply ScriptedReply(const std::vector<int>& script, size_t n) {
    // For the script {503, 500, 408, 200} request 0 gets 503 and request 3 or any later one gets
    // 200. The script must hold at least one status, or size() - 1 would wrap around.
    const int status = script[std::min(n, script.size() - 1)];
    // An error reply has a body in the form of an S3 error, with a code made from the status, such
    // as "C503".
    const std::string body = status == 200 ? "" : "<Error><Code>C" + std::to_string(status) + "</Code></Error>";
    HttpTestServer::Reply reply;
    // The Content-Length must match the body exactly, since it tells the client where the reply
    // ends.
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
    return reply;
}

// A request of the test's own: a GET of the server's URL; pages counts how
// many replies it takes before it is complete.
class TestGetRequest final : public CloudRequest {
public:
    explicit TestGetRequest(std::string target, int pageCount = 1) : url(std::move(target)), pages(pageCount) {}
    HttpRequest BuildHttpRequest(const S3Credentials&) {
        // Counts attempts even when nothing reaches a server, which the server's own counter
        // cannot show.
        ++built;
        // Runs while the connection is in the middle of this request, before anything is sent; the
        // nesting test starts its second request here.
        if (nested) nested();
        return HttpRequest(HTTP_GET, url);
    }
    bool OnResponse(const HttpServerResponse& reply) override {
        // The base has to go first: it takes the reply into the response, which IsError reads in
        // the next line.
        CloudRequest::OnResponse(reply);
        // True means complete, false asks for another page. With four pages, replies 1 to 3 give
        // false and reply 4 gives true. An error ends it at once, so a failed page goes to the
        // retry rules.
        return ++seen % pages == 0 || response.IsError();
    }
    // Counts the fresh starts between attempts. The page counter is left alone, so it counts
    // replies over the whole request.
    void Reset() override { ++resets; }

    std::string url;
    int pages;
    int seen = 0;
    int built = 0;
    int resets = 0;
    std::function<void()> nested;
};

// The bucket goes into the JSON text as it is, so it must need no escaping. The cast holds because
// the text is a JSON object and parses to a dictionary.
S3Credentials KeyCredentials(const std::string& bucket) {
    const BencEntity dict = BencJson::FromJson(R"({"region":"r","bucket":")" + bucket +
                                               R"(","authType":"key","accessID":"AK","accessSecret":"SK"})");
    return S3Credentials(static_cast<const BencodedDict&>(dict));
}

// The same record without any secrets: for an instance role they have to be fetched before the
// first request can be signed.
S3Credentials RoleCredentials(const std::string& bucket) {
    const BencEntity dict = BencJson::FromJson(R"({"region":"r","bucket":")" + bucket + R"(","authType":"iam"})");
    return S3Credentials(static_cast<const BencodedDict&>(dict));
}

// Gives each test its own pool and clock and an empty credentials registry.
class CloudConnectionTest : public HttpClientNetTest {
protected:
    void SetUp() override {
        HttpClientNetTest::SetUp();
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        // The pool asks this flag, so a test can let the pool alone shut down without touching the
        // state of the whole process.
        context->isShuttingDown = [this] { return quitting.load(); };
        pool = std::make_unique<HttpConnectionPool>(context);
        // The registry is shared by the whole process. Loading an empty dictionary clears records
        // that another test may have stored.
        CloudStorage::Instance().Load(BencodedDict());
    }
    void TearDown() override {
        // The pool goes first, while the flag its context reads and the base fixture's settings
        // still exist.
        pool.reset();
        CloudStorage::Instance().Load(BencodedDict());
        HttpClientNetTest::TearDown();
    }
    // Holds plain pointers to the fixture's pool and clock, so a connection made with it must not
    // outlive the test.
    CloudTransport Transport() { return CloudTransport{pool.get(), &clock}; }

    std::atomic<bool> quitting{false};
    std::unique_ptr<HttpConnectionPool> pool;
    TestCloudClock clock;
};

TEST_F(CloudConnectionTest, RetriesWithGrowingPauses) {
    // The pause doubles from one second up to 16 and then stays there. There are as many pauses as
    // sends, so one is also taken after the last failed send.
    const std::vector<int> tenPauses = {1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000, 16000, 16000};
    struct Case {
        const char* name;
        std::vector<int> script;
        size_t sends;
        int finalStatus;
        std::vector<int> pauses;
    };
    const Case cases[] = {
        {"200 at once", {200}, 1, 200, {}},
        {"503 every time: ten sends, ten pauses", {503}, 10, 503, tenPauses},
        {"400 is retried by S3", {400}, 10, 400, tenPauses},
        {"429 is retried", {429, 200}, 2, 200, {1000}},
        {"a retry that succeeds ends the attempts", {503, 500, 408, 200}, 4, 200, {1000, 2000, 4000}},
        {"404 is not retried", {404}, 1, 404, {}},
        {"403 is not retried", {403}, 1, 403, {}},
        {"409 is not retried", {409}, 1, 409, {}},
    };
    for (const Case& c : cases) {
        // Each case has its own counter, server and clock. The counter is atomic because the
        // server does not answer on the test's thread, and it is declared before the server that
        // uses it, so it is destroyed after it.
        std::atomic<size_t> n{0};
        HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply(c.script, n++); });
        TestCloudClock caseClock;
        auto connection = std::make_shared<CloudConnection<TestGetRequest, S3Credentials>>(
            KeyCredentials("retries"), CloudTransport{pool.get(), &caseClock});
        const auto request = connection->Request(std::make_shared<TestGetRequest>(server.Url("/retries")));
        EXPECT_EQ(server.requests(), c.sends) << c.name;
        EXPECT_EQ(request->response.error.http_status, c.finalStatus) << c.name;
        // A reset comes before each repeated send, not before the first and not after the last.
        EXPECT_EQ(request->resets, static_cast<int>(c.sends) - 1) << c.name;
        EXPECT_EQ(caseClock.Pauses(), c.pauses) << c.name;
    }
}

TEST_F(CloudConnectionTest, AServerThatIsGoneIsRetriedThenFails) {
    uint16_t port = 0;
    {
        // Takes a port that was just in use and closes it at the end of the block, so nothing
        // listens there and the connection attempt fails.
        HttpTestServer stopped([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
        port = stopped.port();
    }
    CloudConnection<TestGetRequest, S3Credentials> connection(KeyCredentials("gone"), Transport());
    const auto request = connection.Request(
        std::make_shared<TestGetRequest>("http://127.0.0.1:" + std::to_string(port) + "/gone"));
    EXPECT_TRUE(request->response.IsError());
    // No HTTP reply ever came, so the failure has to show in the error's code.
    EXPECT_NE(request->response.error.code, 0u);
    // Each attempt builds the request anew; this is counted here because no server is left to
    // count the sends.
    EXPECT_EQ(request->built, 10);
    EXPECT_EQ(clock.Pauses().size(), 10u);
}

TEST_F(CloudConnectionTest, ShutdownAnswerOfThePoolIsNotRetried) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
    // The connection itself does not know of the shutdown. It sends as usual and gets the answer
    // from the pool, which is why the request is built once.
    quitting = true;
    CloudConnection<TestGetRequest, S3Credentials> connection(KeyCredentials("quit"), Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/quit")));
    EXPECT_EQ(request->response.error.code, SE_SHUTTING_DOWN);
    EXPECT_EQ(request->built, 1);
    EXPECT_TRUE(clock.Pauses().empty());
    quitting = false;
}

TEST(CloudConnectionRules, ShouldRetryAndIntervals) {
    struct Case {
        int status;
        uint64_t code;
        bool s3;
        bool retry;
    };
    // 400 is repeated only where the provider adds it, as S3 does. Without an error code, 408,
    // 423, 429 and 500 to 599 are repeated for everyone. An error code weighs more than the
    // status: a restart code is retried even beside a 200, while shutdown and object not found are
    // not.
    const Case cases[] = {
        {200, 0, true, false},           {204, 0, true, false},          {404, 0, true, false},
        {403, 0, true, false},           {400, 0, true, true},           {400, 0, false, false},
        {408, 0, false, true},           {423, 0, false, true},          {429, 0, false, true},
        {500, 0, false, true},           {599, 0, false, true},          {600, 0, false, false},
        {0, SE_SHUTTING_DOWN, true, false}, {0, SE_OBJECT_NOT_FOUND, true, false},
        {0, SE_NET_RESTART, true, true}, {200, SE_NET_REQUEST_RESTART, false, true},
    };
    for (const Case& c : cases) {
        // The extra codes come from the traits of the credentials type, so the same 400 is judged
        // differently for S3 and for GS.
        const std::set<int> extra = c.s3 ? CloudConnectionTraits<S3Credentials>::GetRepeatableHttpCodes(false)
                                         : CloudConnectionTraits<GSCredentials>::GetRepeatableHttpCodes(false);
        EXPECT_EQ(CloudConnectionBase::ShouldRetry(c.status, c.code, extra), c.retry) << c.status << " " << c.code;
    }
    // From attempt 4 the pause stays at 16000. The sequence repeats after 32 attempts: attempt 31
    // still gives 16000, 32 starts again with 1000 and 33 gives 2000.
    const std::pair<int, int> intervals[] = {{0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 16000},
                                             {9, 16000}, {31, 16000}, {32, 1000}, {33, 2000}};
    for (const auto& [attempt, ms] : intervals) EXPECT_EQ(CloudConnectionBase::GetRetryIntervalMS(attempt), ms) << attempt;
}

TEST_F(CloudConnectionTest, InvalidCredentialsAreAnsweredWithoutTraffic) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
    S3Credentials invalid = KeyCredentials("invalid");
    // A key record without its secret cannot sign anything, so the connection answers 401 by
    // itself. The server's counter proves that nothing was sent.
    invalid.accessSecret.clear();
    CloudConnection<TestGetRequest, S3Credentials> connection(invalid, Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/x")));
    EXPECT_EQ(request->response.error.http_status, 401);
    EXPECT_EQ(request->response.error.message, "Invalid credentials");
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_TRUE(clock.Pauses().empty());
    // From the registry: nothing stored under the key gives the default record.
    CloudConnection<TestGetRequest, S3Credentials> unknown(std::string("nobody"), Transport());
    EXPECT_EQ(unknown.Request(std::make_shared<TestGetRequest>(server.Url("/x")))->response.error.http_status, 401);
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(CloudConnectionTest, APathNamesTheRegistrysCredentials) {
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply({200}, n++); });
    CloudStorage::Instance().Store<S3Credentials>().Set(KeyCredentials("photos"), true);
    // The spellings differ in the number of slashes, also between the parts, and must all lead to
    // the record filed under "photos".
    for (const char* text : {"cloud://s3/eu-west-1/photos/a/b.jpg", "cloud:/s3/eu-west-1/photos", "cloud:///s3//eu-west-1//photos/"}) {
        CloudConnection<TestGetRequest, S3Credentials> connection(CloudPathT<std::string>(text), Transport());
        EXPECT_EQ(connection.GetKey(), "photos") << text;
        EXPECT_FALSE(connection.Request(std::make_shared<TestGetRequest>(server.Url("/p")))->response.IsError()) << text;
    }
    // Without credentials of its own the key is the default record's: empty.
    CloudConnection<TestGetRequest, S3Credentials> other(CloudPathT<std::string>("cloud://s3/eu-west-1/videos"),
                                                         Transport());
    EXPECT_EQ(other.GetKey(), "");
    // What makes up the key depends on the provider: three parts of the path for this one, account
    // and share for the next. The rest of the path, "x", never belongs to it.
    EXPECT_EQ(CloudStorageKeyOf<ODCredentials>(CloudPathT<std::string>("cloud://od/t/sites/d/x")), "t/sites/d");
    EXPECT_EQ(CloudStorageKeyOf<AfCredentials>(CloudPathT<std::string>("cloud://af/acct/share/x")), "acct/share");
    // Azure's account-wide record: the account and "/".
    EXPECT_EQ(CloudStorageKeyOf<AzCredentials>(CloudPathT<std::string>("cloud://azure/acct", true)), "acct/");
}

// A request that builds nothing to send.
class UnbuiltRequest final : public CloudRequest {};

TEST_F(CloudConnectionTest, RequestsWithoutABuildAreNotReached) {
    GSCredentials credentials;
    credentials.bucket = "shell";
    credentials.project = "p1";
    credentials.authType = CloudAuthType::kAccessKey;
    credentials.accessId = Secrets::String("G");
    credentials.accessSecret = Secrets::String("S");
    // Makes sure the error below cannot be the answer to invalid credentials, which would also
    // come without traffic.
    ASSERT_TRUE(credentials.IsValid(true));
    CloudConnection<UnbuiltRequest, GSCredentials> connection(credentials, Transport());
    const auto request = connection.Request(std::make_shared<UnbuiltRequest>());
    EXPECT_TRUE(request->response.IsError());
    // A request with nothing to send ends with this fixed text, and without a pause: a repeat
    // could not change the outcome.
    EXPECT_EQ(request->response.error.message, kCloudUnreachableText);
    EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(CloudConnectionTest, FurtherPagesAreOneAttempt) {
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply({200}, n++); });
    CloudConnection<TestGetRequest, S3Credentials> connection(KeyCredentials("pages"), Transport());
    // Asks for four replies. There is no reset between them, so what a request has gathered from
    // earlier pages survives until the last one.
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/pages"), 4));
    EXPECT_EQ(server.requests(), 4u);
    EXPECT_EQ(request->seen, 4);
    EXPECT_EQ(request->resets, 0);
    EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(CloudConnectionTest, ExplicitCredentialsAreFiledUnkeptAndTakenAway) {
    CloudStorage& registry = CloudStorage::Instance();
    {
        CloudConnection<TestGetRequest, S3Credentials> connection(KeyCredentials("browse"), Transport());
        // While the connection lives, its credentials can be found in the registry under their
        // bucket.
        EXPECT_TRUE(registry.Store<S3Credentials>().Get("browse").IsValid(true));
    }
    // They vanish with the connection that brought them.
    EXPECT_FALSE(registry.Store<S3Credentials>().Get("browse").IsValid(false));
    registry.Store<S3Credentials>().Set(KeyCredentials("kept"), true);
    {
        // The same bucket with a different secret: a connection's own credentials must neither
        // replace the kept record nor remove it when the connection ends.
        S3Credentials other = KeyCredentials("kept");
        other.accessSecret = Secrets::String("other");
        CloudConnection<TestGetRequest, S3Credentials> connection(other, Transport());
        EXPECT_EQ(registry.Store<S3Credentials>().Get("kept").accessSecret.View(), "SK");
    }
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("kept").IsValid(true));
}

// Fetches instance-role secrets on request: at once, after some pauses, or never.
class TestRoleProvider final : public CloudCredentialsProvider {
public:
    void Init() override {}
    void SecondsTick() override {}
    // Only counts the request unless told to resolve at once, so the credentials stay unresolved
    // until a test calls Resolve itself.
    void RefreshCredentials() override {
        ++refreshes;
        if (resolveAtOnce) Resolve();
    }
    // Writes the secrets into the registry's records, not into a connection. A waiting request
    // therefore gets on only if it looks at the registry again after its pause.
    void Resolve() {
        CloudStorage::Instance().ForEachCredentials<S3Credentials>([](S3Credentials& credentials) {
            // Records with a key of their own must keep their secrets.
            if (credentials.authType != CloudAuthType::kInstanceRole) return;
            S3Credentials fresh;
            fresh.accessId = Secrets::String("ASIA");
            fresh.accessSecret = Secrets::String("role-secret");
            fresh.sessionToken = Secrets::String("role-token");
            // One hour ahead of the core's wall clock, so the secrets do not count as expired
            // during the test.
            fresh.expiration = CoreWallNow.load() + 3600;
            credentials.CopyRoleSecrets(fresh);
        });
    }
    std::atomic<int> refreshes{0};
    bool resolveAtOnce = false;
};

class CloudConnectionRoleTest : public CloudConnectionTest {
protected:
    void SetUp() override {
        CloudConnectionTest::SetUp();
        auto owned = std::make_unique<TestRoleProvider>();
        // The pointer is taken before ownership moves to the registry. It is valid until TearDown
        // takes the provider out again.
        provider = owned.get();
        CloudStorage::Instance().SetProvider(CloudStorage::kS3Provider, std::move(owned));
        CloudStorage::Instance().Store<S3Credentials>().Set(RoleCredentials("role"), true);
    }
    void TearDown() override {
        CloudStorage::Instance().SetProvider(CloudStorage::kS3Provider, nullptr);
        // One test sets this process-wide flag. Clearing it here keeps later tests from being
        // refused, even when that test ends early.
        SetShuttingDown(false);
        CloudConnectionTest::TearDown();
    }
    TestRoleProvider* provider = nullptr;
};

TEST_F(CloudConnectionRoleTest, RefreshedAtOnce) {
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply({200}, n++); });
    provider->resolveAtOnce = true;
    CloudConnection<TestGetRequest, S3Credentials> connection(std::string("role"), Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/role")));
    // The refresh comes before the first send, and since it succeeds at once there is neither a
    // pause nor a failed attempt.
    EXPECT_EQ(provider->refreshes.load(), 1);
    EXPECT_FALSE(request->response.IsError());
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(CloudConnectionRoleTest, PostponedUntilResolved) {
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply({200}, n++); });
    clock.onPause = [&](size_t pauses) {
        // Resolves during the third pause, so the request finds its secrets right after it. That
        // gives pauses of 1000, 2000 and 4000 and then a single send.
        if (pauses == 3) provider->Resolve();
    };
    LineCapture log;
    CloudConnection<TestGetRequest, S3Credentials> connection(std::string("role"), Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/role")));
    EXPECT_FALSE(request->response.IsError());
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_EQ(clock.Pauses(), (std::vector<int>{1000, 2000, 4000}));
    EXPECT_EQ(log.Matching("CC[").size() >= 3, true);
}

TEST_F(CloudConnectionRoleTest, NeverResolvedIsALocal403AfterTenPauses) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
    LineCapture log;
    CloudConnection<TestGetRequest, S3Credentials> connection(std::string("role"), Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>(server.Url("/role")));
    // The 403 is made locally, as the server's counter of zero shows. A caller sees the same
    // status as for a refusal by the server and can tell them apart by the message.
    EXPECT_EQ(request->response.error.http_status, 403);
    EXPECT_EQ(request->response.error.message, "Credentials not resolved");
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(clock.Pauses().size(), 10u);
    size_t postponed = 0;
    for (const std::string& line : log.Lines())
        if (line.find("request postponed, credentials not resolved or expired") != std::string::npos) ++postponed;
    EXPECT_EQ(postponed, 10u);
    // The refresh is asked for once for the whole wait, not at each of the ten attempts.
    EXPECT_EQ(provider->refreshes.load(), 1);
}

TEST_F(CloudConnectionRoleTest, ShutdownDuringTheWaitEndsTheRequest) {
    clock.onPause = [](size_t pauses) {
        // The flag is raised inside the second pause. The request has to notice it on waking, so
        // there is no third pause and the request is never built.
        if (pauses == 2) SetShuttingDown(true);
    };
    CloudConnection<TestGetRequest, S3Credentials> connection(std::string("role"), Transport());
    const auto request = connection.Request(std::make_shared<TestGetRequest>("http://127.0.0.1:1/"));
    EXPECT_EQ(request->response.error.code, SE_SHUTTING_DOWN);
    EXPECT_EQ(clock.Pauses().size(), 2u);
    EXPECT_EQ(request->built, 0);
}

// On the core thread one synchronous request at a time: a second one started
// inside the first fails with an error, and the first still completes.
TEST_F(CloudConnectionTest, ARequestNestedOnTheCoreThreadFails) {
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply({200}, n++); });
    PosixThread thread;
    ASSERT_TRUE(SyncMessageThread::Get().Start(thread, nullptr));
    std::shared_ptr<TestGetRequest> inner;
    std::shared_ptr<TestGetRequest> outer;
    // The lambda runs on the core thread while this thread waits for its result, so capturing
    // locals by reference holds until the future is read.
    auto done = SyncMessageThread::Get().RunAsync<bool>([&] {
        CloudConnection<TestGetRequest, S3Credentials> connection(KeyCredentials("core"), Transport());
        auto first = std::make_shared<TestGetRequest>(server.Url("/outer"));
        first->nested = [&] {
            // Keeps a repeated build of the outer request from starting a second inner one and
            // replacing the result under test.
            if (inner) return;
            CloudConnection<TestGetRequest, S3Credentials> again(KeyCredentials("core"), Transport());
            inner = again.Request(std::make_shared<TestGetRequest>(server.Url("/inner")));
        };
        outer = connection.Request(first);
        // Read after the outer request has ended: the mark for a running request must be cleared
        // by then, or the core thread would refuse later ones.
        return SyncMessageThread::Get().IsInBlockingRequest();
    });
    // Waiting here also orders the threads: inner and outer are written on the core thread and
    // read below only after this.
    EXPECT_FALSE(done.get());
    SyncMessageThread::Get().Stop(thread);
    ASSERT_TRUE(inner && outer);
    EXPECT_TRUE(inner->response.IsError());
    // Refused before it was built, so the inner request used up nothing of the outer one's
    // exchange.
    EXPECT_EQ(inner->built, 0);
    EXPECT_FALSE(outer->response.IsError()) << outer->response.error.ToString();
    EXPECT_EQ(server.requests(), 1u);
}

// The asynchronous exchange: attempts on the pool's thread, one send more
// than the synchronous one, and the request through the future.
TEST_F(CloudConnectionTest, AsyncRetriesElevenTimesAndDeliversTheLastReply) {
    struct Case {
        const char* name;
        std::vector<int> script;
        size_t sends;
        int finalStatus;
        size_t pauses;
    };
    // Eleven sends with ten pauses: here a pause lies only between two sends, unlike the
    // synchronous exchange, which also pauses after its last failure.
    const Case cases[] = {
        {"503 every time: eleven sends", {503}, 11, 503, 10},
        {"200 at once", {200}, 1, 200, 0},
        {"404 not retried", {404}, 1, 404, 0},
        {"500 then 200", {500, 200}, 2, 200, 1},
    };
    for (const Case& c : cases) {
        std::atomic<size_t> n{0};
        HttpTestServer server([&](const HttpTestServer::Request&) { return ScriptedReply(c.script, n++); });
        TestCloudClock caseClock;
        auto connection = std::make_shared<CloudConnection<TestGetRequest, S3Credentials>>(
            KeyCredentials("async"), CloudTransport{pool.get(), &caseClock});
        std::future<std::shared_ptr<TestGetRequest>> future =
            connection->RequestAsync(std::make_shared<TestGetRequest>(server.Url("/async")));
        // The limit turns a request that never completes into a failure; the get below would
        // otherwise block the test run forever.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        const std::shared_ptr<TestGetRequest> request = future.get();
        EXPECT_EQ(server.requests(), c.sends) << c.name;
        EXPECT_EQ(request->response.error.http_status, c.finalStatus) << c.name;
        EXPECT_EQ(request->resets, static_cast<int>(c.sends) - 1) << c.name;
        const std::vector<int> pauses = caseClock.Pauses();
        EXPECT_EQ(pauses.size(), c.pauses) << c.name;
        // Guards the indexes, since only the first case has this many pauses. The fifth must
        // already be at the upper limit.
        if (pauses.size() >= 5) {
            EXPECT_EQ(pauses[0], 1000);
            EXPECT_EQ(pauses[4], 16000);
        }
    }
}

// With every log mask on and replies logged, a refused exchange whose body
// echoes the canonical request names neither secret, token nor signature.
TEST_F(CloudConnectionTest, CredentialsNeverReachTheLog) {
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    const std::string token = "FwoGZXIvYXdzELOGTOKENSECRET";
    const std::string signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
    // The reply sends back the head of the request it got, with the authorization and token
    // headers in it. The values can therefore reach the log from two sides, with the request's
    // headers and with the reply's body.
    HttpTestServer server([&](const HttpTestServer::Request& r) {
        const std::string body = "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
                                 "calculated does not match</Message><CanonicalRequest>" +
                                 r.head + "</CanonicalRequest><StringToSign>" + signature + "</StringToSign></Error>";
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
        return reply;
    });
    // Sets the headers by hand with a known signature. A computed one could not be searched for in
    // the log.
    class SignedRequest final : public CloudRequest {
    public:
        SignedRequest(std::string target, std::string sig) : url(std::move(target)), signature(std::move(sig)) {}
        HttpRequest BuildHttpRequest(const S3Credentials& credentials) {
            HttpRequest http(HTTP_GET, url);
            http.headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(credentials.accessId.View()) +
                                                  "/20261219/r/s3/aws4_request, SignedHeaders=host, Signature=" +
                                                  signature);
            http.headers.Set("x-amz-security-token", std::string(credentials.sessionToken.View()));
            return http;
        }
        std::string url;
        std::string signature;
    };
    S3Credentials credentials = KeyCredentials("logged");
    credentials.accessSecret = Secrets::String(secret);
    credentials.sessionToken = Secrets::String(token);
    LineCapture log;
    // Switched on for this one exchange and off again before the checks, so a failing check cannot
    // leave full logging on for later tests.
    SetHttpLogAll(true);
    CloudConnection<SignedRequest, S3Credentials> connection(credentials, Transport());
    const auto request = connection.Request(std::make_shared<SignedRequest>(server.Url("/logged"), signature));
    SetHttpLogAll(false);
    EXPECT_EQ(request->response.error.system_error, EACCES);
    EXPECT_EQ(request->response.providerError, "SignatureDoesNotMatch");
    // Proves that the refused reply was logged at all. Without this line the searches below would
    // pass on an empty log.
    ASSERT_FALSE(log.Matching("CloudResponse error: ").empty());
    for (const std::string& line : log.Lines()) {
        // Each value is searched for in its plain form in each captured line, whichever part of
        // the exchange wrote it.
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
    }
}

}  // namespace cloud_connection_test
