// The embedded HTTP server in this process with test routes on a loopback
// port: which requests reach the web UI, the local API or the
// invalid-request reply; where it listens and the "http.port" file; the
// failures it reports to the core; keep-alive; the refused request lines and
// framings (each answered and closed, the server serving on); pipelined
// requests answered in order. Driven by curl, nc and a raw socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/http/HttpServerTestSupport.h"

namespace http_server_test {

using httpservertest::HttpServerFixture;
using httpservertest::LoopbackUrl;
using httpservertest::RawClient;
using httpservertest::RawResponse;
using httpservertest::RunTool;
using httpservertest::ToolRun;

class HttpServerTest : public HttpServerFixture {
protected:
    // "<status> <body>" of one request made with curl.
    std::string Ask(uint16_t port, const std::string& method, const std::string& path) {
        const ToolRun run = Curl({"-s", "-X", method, "-w", " %{http_code}", LoopbackUrl(port, path)});
        EXPECT_EQ(run.exit, 0) << run.output;
        return run.output;
    }
    // A GET still answered: the server serves on after whatever came before.
    void ExpectStillServing(uint16_t port) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send("GET /gui/alive HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::vector<RawResponse> got = client.Read(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(got[0].body, "webui GET /gui/alive");
    }
};

TEST_F(HttpServerTest, RequestsGoToTheWebUiTheLocalApiOrTheInvalidRequestReply) {
    struct Case {
        bool webUi;
        bool api;
        const char* method;
        const char* path;
        const char* answer;  // "<body> <status>"
    };
    const char* const kInvalid = " 400";
    const Case cases[] = {
        {true, true, "GET", "/gui", "webui GET /gui 200"},
        {true, true, "POST", "/gui/x?a=1", "webui POST /gui/x?a=1 200"},
        {true, true, "PUT", "/gui", kInvalid},
        {true, true, "GET", "/favicon.ico", "webui GET /favicon.ico 200"},
        // Not GET: the API rows decide, and it does not begin with "/api".
        {true, true, "POST", "/favicon.ico", kInvalid},
        {true, true, "GET", "/", "webui GET / 200"},
        {true, true, "GET", "/index.html", kInvalid},
        {true, true, "GET", "/apix", "api GET /apix 200"},
        {true, true, "POST", "/api", kInvalid},
        {true, true, "POST", "/api/x", "api POST /api/x 200"},
        {false, true, "GET", "/gui/index.html", kInvalid},
        {false, true, "GET", "/api?method=version", "api GET /api?method=version 200"},
        {true, false, "GET", "/api?method=version", kInvalid},
        {false, false, "GET", "/gui/index.html", kInvalid},
        {false, false, "GET", "/api?method=version", kInvalid},
    };
    const uint16_t port = StartServer();
    ASSERT_NE(port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.webUi ? " webui" : "") + (c.api ? " api" : ""));
        // The switches are read per request, on the network thread.
        OnNetworkThread([&] {
            g_webUiSettings.webui_enable = c.webUi ? 1 : 0;
            g_coreSettings.net_enable_api = c.api ? 1 : 0;
            return 0;
        });
        EXPECT_EQ(Ask(port, c.method, c.path), c.answer);
    }
}

TEST_F(HttpServerTest, AMissingRouteGivesTheInvalidRequestReply) {
    HttpServer::Server::Instance().SetWebUiRoute(nullptr);
    HttpServer::Server::Instance().SetApiRoute(nullptr);
    const uint16_t port = StartServer();
    for (const char* path : {"/gui", "/api/x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Ask(port, "GET", path), " 400");
    }
}

TEST_F(HttpServerTest, TheLocalApiPortWinsAndOnlyLoopbackListens) {
    link_.settings().Set<bool>(tsid::client_api_enabled, true);
    link_.settings().Set<int>(tsid::client_api_port, 9999);
    const uint16_t port = StartServer("0.0.0.0:0", true, false);
    EXPECT_EQ(port, 9999);
    EXPECT_EQ(HttpServer::Server::Instance().ListenAddress().ToTextWithPort(), "127.0.0.1:9999");
    EXPECT_EQ(PortFile(), "9999");
    EXPECT_EQ(api_->tokenRequests(), 1);
    EXPECT_EQ(Ask(9999, "GET", "/api?method=version"), "api GET /api?method=version 200");
}

TEST_F(HttpServerTest, PortZeroIsKeptAcrossCloseAndStart) {
    const uint16_t first = StartServer();
    ASSERT_NE(first, 0);
    EXPECT_EQ(PortFile(), std::to_string(first));
    // Start again while listening binds nothing new.
    HttpServer::Server::Instance().Start();
    EXPECT_EQ(HttpServer::Server::Instance().ListenAddress().port, first);
    CloseServer();
    EXPECT_FALSE(HttpServer::Server::Instance().IsListening());
    const uint16_t second = StartServer();
    EXPECT_EQ(second, first);
    EXPECT_EQ(PortFile(), std::to_string(first));
    EXPECT_EQ(Ask(second, "GET", "/gui"), "webui GET /gui 200");
}

TEST_F(HttpServerTest, StartFailuresReachTheCoreErrorsAndASuccessClearsThem) {
    // A port the test holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string missing = folder_ + "/missing.pem";
    struct Case {
        std::string listen;
        std::string error;
        bool https = false;
    };
    const Case cases[] = {
        {"not an address", "Failed to parse WebUI listen address not an address"},
        {"localhost:8888", "Failed to parse WebUI listen address localhost:8888"},
        {taken, "Failed to bind to " + taken + ", error = 98"},
        // HTTPS is refused at the start, not connection by connection.
        {"127.0.0.1:0",
         "Failed to load the HTTPS certificate \"" + missing + "\" or private key \"" + missing + "\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        GetWebUiServerConfig().forceHttps = c.https;
        GetWebUiServerConfig().certificate = c.https ? missing : "";
        GetWebUiServerConfig().privateKey = c.https ? missing : "";
        StartServer(c.listen);
        EXPECT_FALSE(HttpServer::Server::Instance().IsListening());
        const auto errors = link_.errors();
        ASSERT_EQ(errors.count(SE_HTTP_UI_INIT_ERROR), 1u);
        EXPECT_EQ(errors.at(SE_HTTP_UI_INIT_ERROR), c.error);
    }
    ::close(holder);
    GetWebUiServerConfig().forceHttps = false;
    StartServer();
    EXPECT_TRUE(HttpServer::Server::Instance().IsListening());
    EXPECT_EQ(link_.errors().count(SE_HTTP_UI_INIT_ERROR), 0u);
}

TEST_F(HttpServerTest, NothingListensWithTheWebUiAndTheApiOff) {
    StartServer("127.0.0.1:0", false, false);
    EXPECT_FALSE(HttpServer::Server::Instance().IsListening());
}

TEST_F(HttpServerTest, Http10ClosesAndHttp11IsKeptAliveAndReused) {
    const uint16_t port = StartServer();
    const ToolRun once = Curl({"-s", "-v", "--http1.0", LoopbackUrl(port, "/gui/a")});
    EXPECT_EQ(once.exit, 0) << once.output;
    EXPECT_NE(once.output.find("< Connection: close"), std::string::npos) << once.output;
    EXPECT_EQ(OnNetworkThread([] { return HttpServer::Server::Instance().idleCount(); }), 0u);

    const ToolRun twice = Curl({"-s", "-v", LoopbackUrl(port, "/gui/a"), LoopbackUrl(port, "/gui/b")});
    EXPECT_EQ(twice.exit, 0) << twice.output;
    EXPECT_NE(twice.output.find("Re-using existing connection"), std::string::npos) << twice.output;
    EXPECT_NE(twice.output.find("< Connection: keep-alive"), std::string::npos) << twice.output;
    EXPECT_NE(twice.output.find("webui GET /gui/b"), std::string::npos) << twice.output;

    // A kept connection waits in the idle list until it is used again.
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /gui/c HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.Read(1).size(), 1u);
    EXPECT_EQ(OnNetworkThread([] { return HttpServer::Server::Instance().idleCount(); }), 1u);
    ASSERT_TRUE(client.Send("GET /gui/d HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const std::vector<RawResponse> again = client.Read(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].body, "webui GET /gui/d");
    EXPECT_NE(again[0].head.find("Connection: keep-alive"), std::string::npos);
}

TEST_F(HttpServerTest, RefusedRequestsAreAnsweredWithTheirStatusAndClosed) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        // The server may close while the client is still sending, and the
        // reset can overtake the answer: a closed connection is enough.
        bool closeSuffices = false;
    };
    const Case cases[] = {
        {"a version other than 1.0 and 1.1", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"four words", "GET / HTTP/1.1 x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"an unknown method", "FOO / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"a method word matched whole", "GEX / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"two words", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding with Content-Length",
         "POST /api/x HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two different Content-Length values",
         "POST /api/x HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 400 Bad Request"},
        {"a header line without ':'", "GET /gui HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a 1 MiB header line", "GET /gui HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true},
    };
    const uint16_t port = StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        // A server that cuts the line off may reset before all is sent.
        client.Send(c.request);
        const std::vector<RawResponse> got = client.Read(1);
        if (got.empty() && c.closeSuffices) {
            EXPECT_TRUE(client.ServerClosed());
        } else {
            ASSERT_EQ(got.size(), 1u) << client.unread();
            EXPECT_EQ(got[0].statusLine, c.statusLine);
            EXPECT_NE(got[0].head.find("Connection: close"), std::string::npos) << got[0].head;
            EXPECT_TRUE(client.ServerClosed());
        }
        ExpectStillServing(port);
    }
    EXPECT_EQ(webUi_->calls() + api_->calls(), static_cast<int>(std::size(cases)));
}

TEST_F(HttpServerTest, ABodyCutShortByTheClientGetsNoAnswerAndTheServerGoesOn) {
    const uint16_t port = StartServer();
    {
        RawClient client(port);
        ASSERT_TRUE(client.Send("POST /api/x HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b"));
        client.Drop();
    }
    ExpectStillServing(port);
    EXPECT_EQ(api_->calls(), 0);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> bodies;
    };
    const Case cases[] = {
        {"two GETs", "GET /gui/one HTTP/1.1\r\n\r\nGET /gui/two HTTP/1.1\r\n\r\n",
         {"webui GET /gui/one", "webui GET /gui/two"}},
        // The first is answered from another thread, after the second
        // would have been answered had it been read.
        {"a late answer first", "GET /gui/deferred HTTP/1.1\r\n\r\nGET /gui/now HTTP/1.1\r\n\r\n",
         {"webui GET /gui/deferred", "webui GET /gui/now"}},
        {"a body and a request behind it",
         "POST /api/deferred HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /api/after HTTP/1.1\r\n\r\n",
         {"api POST /api/deferred body=hello", "api GET /api/after"}},
    };
    const uint16_t port = StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.Send(c.requests));
        const std::vector<RawResponse> got = client.Read(c.bodies.size());
        ASSERT_EQ(got.size(), c.bodies.size()) << client.unread();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, c.bodies[i]);
    }
}

TEST_F(HttpServerTest, NetcatGetsAnAnswerAndTheServerClosesAfterHttp10) {
    const uint16_t port = StartServer();
    const std::string request = folder_ + "/request.txt";
    {
        std::ofstream out(request);
        out << "GET /gui/nc HTTP/1.0\r\n\r\n";
    }
    // -N: the request's end ends nc's sending side; nc then waits for the
    // server to close.
    const ToolRun run = RunTool("/bin/sh", folder_,
                                {"-c", std::string(httpservertest::kNetcat) + " -N 127.0.0.1 " + std::to_string(port) +
                                           " < " + request});
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(run.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("Connection: close\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\r\n\r\nwebui GET /gui/nc"), std::string::npos) << run.output;
}

TEST_F(HttpServerTest, CloseDropsKeptConnections) {
    const uint16_t port = StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /gui/kept HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.Read(1).size(), 1u);
    CloseServer();
    EXPECT_TRUE(client.ServerClosed());
    EXPECT_EQ(OnNetworkThread([] { return HttpServer::Server::Instance().idleCount(); }), 0u);
}

}  // namespace http_server_test
