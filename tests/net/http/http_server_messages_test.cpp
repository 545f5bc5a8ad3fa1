// The server's requests and responses as clients see them: the embedded
// server in this process, a route that answers with what it read of each
// request, driven by curl; and the HTTPS flag, where openssl s_client
// completes with the generated certificate and plain HTTP is redirected.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/HttpServerTestSupport.h"

namespace http_server_messages_test {

using httpservertest::HttpServerFixture;
using httpservertest::LoopbackUrl;
using httpservertest::RawClient;
using httpservertest::RawResponse;
using httpservertest::RunTool;
using httpservertest::ToolRun;

// "/gui/params": parameter a at indexes 0 to 2; "/gui/auth": user and
// password; "/gui/form": the body's fields; "/gui/teapot": a bare 418;
// anything else: the invalid-request reply.
class MessagesRoute final : public HttpServer::ApiRoute {
public:
    // Takes every head; the whole request goes to Handle.
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> request,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        return {[this, request, connection] { Handle(request, connection); }, kMaxHttpBodyLength};
    }
    void Handle(std::shared_ptr<HttpServer::Request> request, std::shared_ptr<HttpServer::IncomingConnection> connection) {
        const std::string& path = request->path;
        if (path.starts_with("/gui/params")) {
            connection->SendResponse(HttpServer::Response(
                request->GetParam("a", 0) + "," + request->GetParam("a", 1) + "," + request->GetParam("a", 2),
                "text/plain"));
        } else if (path.starts_with("/gui/auth")) {
            connection->SendResponse(HttpServer::Response("[" + request->user + "][" + request->password + "]",
                                                          "text/plain"));
        } else if (path.starts_with("/gui/form")) {
            BencodedDict fields;
            request->ParseBody(fields);
            std::string text;
            for (const auto& [name, value] : fields.GetDictMap()) text += name + "=[" + value.GetString() + "]";
            connection->SendResponse(HttpServer::Response(text, "text/plain"));
        } else if (path.starts_with("/gui/teapot")) {
            connection->SendResponse(HttpServer::Response(418));
        } else {
            connection->SendInvalidRequestReply(request->params);
        }
    }
};

class HttpServerMessagesTest : public HttpServerFixture {
protected:
    void SetUp() override {
        HttpServerFixture::SetUp();
        HttpServer::Server::Instance().SetWebUiRoute(route_);
    }
    std::shared_ptr<MessagesRoute> route_ = std::make_shared<MessagesRoute>();
};

TEST_F(HttpServerMessagesTest, RequestTableThroughCurl) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // before the URL
        std::string path;
        std::vector<std::string> expected;  // each found in curl's output
        std::vector<std::string> absent = {};
    };
    const Case cases[] = {
        {"a repeated parameter by index", {}, "/gui/params?a=1&a=2", {"HTTP/1.1 200 OK\r\n", "\r\n\r\n1,2,"}},
        {"lower-case basic", {"-H", "Authorization: basic YWRtaW46cHc="}, "/gui/auth", {"\r\n\r\n[admin][pw]"}},
        {"a password holding ':'", {"-u", "admin:a:b"}, "/gui/auth", {"\r\n\r\n[admin][a:b]"}},
        // curl writes "multipart/form-data; boundary=...": a space before it.
        {"a boundary after a space", {"-F", "first=one", "-F", "second=two words"}, "/gui/form",
         {"\r\n\r\nfirst=[one]second=[two words]"}},
        {"a status without a phrase", {}, "/gui/teapot", {"HTTP/1.1 418 \r\n"}},
        {"a plain callback", {}, "/gui/?callback=cb",
         {"HTTP/1.1 200 OK\r\n", "Content-Type: application/javascript\r\n", "X-Content-Type-Options: nosniff\r\n",
          "\r\n\r\ncb('invalid request')"}},
        {"markup as callback", {}, "/gui/?callback=%3Cx%3E", {"HTTP/1.1 400 Invalid request\r\n"},
         {"<x>", "javascript"}},
    };
    const uint16_t port = StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-s", "-i"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(LoopbackUrl(port, c.path));
        const ToolRun run = Curl(args);
        EXPECT_EQ(run.exit, 0) << run.output;
        for (const std::string& text : c.expected) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        for (const std::string& text : c.absent) EXPECT_EQ(run.output.find(text), std::string::npos) << run.output;
    }
}

TEST_F(HttpServerMessagesTest, ForceHttpsServesTlsAndRedirectsPlainHttp) {
    GetWebUiServerConfig().forceHttps = true;
    GetWebUiServerConfig().certificate = "";
    GetWebUiServerConfig().privateKey = "";
    const uint16_t port = StartServer();
    ASSERT_TRUE(HttpServer::Server::Instance().IsListening());
    const std::string address = "127.0.0.1:" + std::to_string(port);

    const std::string request = folder_ + "/request.txt";
    std::ofstream(request) << "GET /gui/params?a=x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const ToolRun tls = RunTool("/bin/sh", folder_,
                                {"-c", std::string(httpservertest::kOpenSsl) + " s_client -connect " + address +
                                           " -ign_eof < " + request});
    EXPECT_NE(tls.output.find("Orvanti Quorbel Agent"), std::string::npos) << tls.output;
    EXPECT_NE(tls.output.find("HTTP/1.1 200 OK"), std::string::npos) << tls.output;
    EXPECT_NE(tls.output.find("x,,"), std::string::npos) << tls.output;

    struct Case {
        const char* host;
        std::string location;
    };
    const Case cases[] = {
        {"h:8888", "https://" + address},
        {"evil.example", "https://" + address},
        {"localhost:8888", "https://localhost:8888"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(std::string("GET /gui/index.html HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n"));
        const std::vector<RawResponse> got = client.Read(1);
        ASSERT_EQ(got.size(), 1u) << client.unread();
        EXPECT_EQ(got[0].statusLine, "HTTP/1.1 301 Moved Permanently");
        EXPECT_NE(got[0].head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << got[0].head;
        EXPECT_TRUE(client.ServerClosed());
    }
    GetWebUiServerConfig().forceHttps = false;
}

}  // namespace http_server_messages_test
