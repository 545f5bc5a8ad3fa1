// The API's connection behind the real embedded HTTP server in this process,
// with the process's core message thread: an APIv1 call is answered from the
// core thread, and a call that the core thread can no longer take is
// answered 503 at once instead of never.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/RestRouter.h"
#include "api/SyncApiConnection.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/http/HttpServerTestSupport.h"
#include "util/threads/PosixThread.h"

namespace api_connection_server_test {

// Brings up the route, the settings, the core thread and then the server, so that the first
// request already finds all of them. TearDown stops the core thread and restores the setting
// before the base class cleans up.
class ApiConnectionServerTest : public httpservertest::HttpServerFixture {
protected:
    void SetUp() override {
        HttpServerFixture::SetUp();
        HttpServer::Server::Instance().SetApiRoute(std::make_shared<SyncApiRoute>());
        // Credentials count as set (an empty password allowed): this
        // server's own Host is let in.
        {
            // The inner block releases the settings lock before the threads start. The old value
            // is kept because the settings are global to the process and outlive this test.
            SettingsLockGuard lock(GetSettingsLock());
            savedCredentials_ = std::exchange(g_coreSettings.is_webui_credentials_set, uint8_t{1});
        }
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, nullptr));
        // Port 0 lets the system pick a free port; the clients connect to the one returned.
        port_ = StartServer("127.0.0.1:0", false, true);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // The message thread is one object for the whole process. Clearing the stop mark and
        // dropping queued tasks lets the next test start it afresh. A test may have stopped it
        // already, so Stop can run a second time here.
        SyncMessageThread::Get().Stop(thread_);
        SyncMessageThread::Get().ClearStop();
        SyncMessageThread::Get().DiscardQueuedTasks();
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.is_webui_credentials_set = savedCredentials_;
        }
        HttpServerFixture::TearDown();
    }

    // Opens a new connection for each request. The EXPECTs do not end the test, so callers check
    // the number of replies before they read the first one.
    std::vector<httpservertest::RawResponse> Get(const std::string& target) {
        httpservertest::RawClient client(port_);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        return client.Read(1);
    }

    PosixThread thread_;
    uint8_t savedCredentials_ = 0;
    uint16_t port_ = 0;
};

TEST_F(ApiConnectionServerTest, CallsAreAnsweredFromTheCoreThreadAndWith503OnceItTakesNoMore) {
    std::vector<httpservertest::RawResponse> replies = Get("/api?method=get_os");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[0].body, R"({"os":"linux"})");

    // Only the core thread ends; the HTTP server keeps accepting connections and has to answer by
    // itself.
    SyncMessageThread::Get().Stop(thread_);
    for (const char* target : {"/api?method=get_os", "/api?method=GET_VERSION"}) {
        SCOPED_TRACE(target);
        replies = Get(target);
        ASSERT_EQ(replies.size(), 1u);
        // Thirteen characters cover the version, the code and the space after it, which leaves the
        // reason phrase open.
        EXPECT_EQ(replies[0].statusLine.substr(0, 13), "HTTP/1.1 503 ");
    }
}

TEST_F(ApiConnectionServerTest, ApiV1ClientsMustBeInTheWebUisAddressList) {
    const struct {
        const char* list;
        const char* status;
    } cases[] = {
        {"", "HTTP/1.1 200 OK"},
        {"127.0.0.1", "HTTP/1.1 200 OK"},
        {"10.0.0.0/8,127.0.0.0/8", "HTTP/1.1 200 OK"},
        {"10.0.0.0/8", "HTTP/1.1 400 Invalid request"},
        {"127.0.0.2", "HTTP/1.1 400 Invalid request"},
    };
    // The server's thread reads the list under the settings lock.
    auto setList = [](char* list) {
        SettingsLockGuard lock(GetSettingsLock());
        // Returns the previous pointer, and with it the duty to free or restore it.
        return std::exchange(g_webUiSettings.webui_restrict, list);
    };
    // Puts the original list aside, so the loop frees only its own copies.
    char* saved = setList(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        setList(::strdup(c.list));
        const std::vector<httpservertest::RawResponse> replies = Get("/api?method=get_os");
        // The copy is taken out of the setting before it is freed, so the server never finds a
        // pointer to freed memory. This comes before the ASSERT, which could leave the test early.
        std::free(setList(nullptr));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].statusLine, c.status);
    }
    setList(saved);
}

TEST_F(ApiConnectionServerTest, RequestCountsAreTakenOnceAndStartAgainFromZero) {
    // The counts are shared by the whole process; this take discards what earlier tests left.
    SyncApiConnection::TakeRequestCounts();
    // An unknown method counts as a call too, which makes three.
    for (const char* target : {"/api?method=get_os", "/api?method=get_version", "/api?method=no_such_method"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(Get(target).size(), 1u);
    }
    // Answered without a call: not counted.
    ASSERT_EQ(Get("/api?method=get_os&callback=%3Cx%3E").size(), 1u);
    ASSERT_EQ(Get("/api").size(), 1u);
    // REST requests that reach the router, found or not.
    link_.settings().Set<bool>(tsid::client_api_enabled, true);
    // With token authentication off, the requests reach the router without carrying a token.
    link_.settings().Set<bool>(tsid::client_api_token_auth, false);
    SyncApiCommon::RegisterRestRoutes();
    for (const char* target : {"/api/v3/runs/42/x", "/api/v3/nothing"}) {
        SCOPED_TRACE(target);
        const std::vector<httpservertest::RawResponse> replies = Get(target);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 404 Not Found");
    }
    SyncApiCommon::UnregisterRestRoutes();
    using Counts = std::pair<uint64_t, uint64_t>;
    // First the APIv1 calls, then the REST requests. The extra parentheses stop the macro from
    // splitting its argument at the comma in the braces.
    EXPECT_EQ(SyncApiConnection::TakeRequestCounts(), (Counts{3, 2}));
    EXPECT_EQ(SyncApiConnection::TakeRequestCounts(), (Counts{0, 0}));
}

}  // namespace api_connection_server_test
