/*
 * Checks the exact bytes of server replies and the rules for echoing request data back in them.
 * Replies are compared as whole strings, so header order, spacing and line ends count as well as
 * values. Two kinds of reply depend on client input: a callback name placed in a script, and a
 * Host header placed in a redirect. For both, the tables fix which values are accepted and what is
 * sent for the others.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/http/ServerHost.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "support/HttpMessageFeed.h"
#include "util/bencode/bencoding.h"

namespace {

std::string ServerResponseText(const HttpServer::Response& response) {
    // Built with an explicit size, so a body that contains NUL bytes is compared in full.
    ByteVector bytes = response.Serialize();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Both headers come before Content-Length in a reply, in this order; a change of order breaks the
// comparisons below.
constexpr const char* kServerResponseDefaults =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nConnection: keep-alive\r\n";

}  // namespace

TEST(ServerResponseTest, SerializedTable) {
    struct Case {
        const char* name;
        std::function<HttpServer::Response()> make;
        std::string expected;
    };
    const std::string defaults = kServerResponseDefaults;
    // A status without a known phrase, or a null reason, leaves the phrase empty but keeps the
    // space after the number. A null content type still writes its header, with an empty value.
    const std::vector<Case> cases = {
        {"200", [] { return HttpServer::Response(200); }, "HTTP/1.1 200 OK\r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"0 reads OK", [] { return HttpServer::Response(0); }, "HTTP/1.1 0 OK\r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"404", [] { return HttpServer::Response(404); },
         "HTTP/1.1 404 Not Found\r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"418 has no phrase", [] { return HttpServer::Response(418); },
         "HTTP/1.1 418 \r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"own reason", [] { return HttpServer::Response(400, "Invalid request"); },
         "HTTP/1.1 400 Invalid request\r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"null reason", [] { return HttpServer::Response(200, static_cast<const char*>(nullptr)); },
         "HTTP/1.1 200 \r\n" + defaults + "Content-Length: 0\r\n\r\n"},
        {"text body", [] { return HttpServer::Response(std::string("hello"), "text/plain"); },
         "HTTP/1.1 200 OK\r\n" + defaults + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"},
        {"bytes body, null type",
         [] {
             ByteVector bytes;
             // The body starts with a NUL byte, so its length must be passed: read as a C string
             // it would be empty, and the reply would say 0 instead of 2.
             bytes.Append("\0\1", 2);
             return HttpServer::Response(std::move(bytes), static_cast<const char*>(nullptr));
         },
         "HTTP/1.1 200 OK\r\n" + defaults + "Content-Length: 2\r\nContent-Type: \r\n\r\n" + std::string("\0\1", 2)},
        {"empty body", [] { return HttpServer::Response("", "text/html"); },
         "HTTP/1.1 200 OK\r\n" + defaults + "Content-Length: 0\r\nContent-Type: text/html\r\n\r\n"},
        {"without cache control",
         [] {
             HttpServer::Response r(503);
             r.RemoveCacheControl();
             return r;
         },
         "HTTP/1.1 503 Service Unavailable\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerResponseText(c.make()), c.expected) << c.name;
}

TEST(ServerResponseTest, SetStatusKeepsOrReplacesThePhrase) {
    HttpServer::Response r(200);
    r.SetStatus(404, nullptr);
    EXPECT_EQ(r.reason, "Not Found");
    r.SetStatus(418, nullptr);
    EXPECT_EQ(r.status, 418);
    // 418 has no phrase of its own, so the previous one stays. This differs from a response built
    // with 418, where the phrase is empty.
    EXPECT_EQ(r.reason, "Not Found");
    r.SetStatus(401, "Go away");
    EXPECT_EQ(r.reason, "Go away");
}

TEST(ServerResponseTest, LogAttachmentNamesTheLogFile) {
    HttpServer::Response r(200);
    r.AddLogAttachment();
    const std::string* value = r.FindHeader("Content-Disposition");
    ASSERT_NE(value, nullptr);
    char pid[16];
    // The process id is padded to eight digits, so 4321 gives _00004321.log and the closing quote:
    // 14 characters and the terminator, which fit in the 16 bytes.
    std::snprintf(pid, sizeof(pid), "_%08d.log\"", int(::getpid()));
    EXPECT_EQ(value->rfind("attachment; filename=\"QuenshardeSync", 0), 0u) << *value;
    EXPECT_TRUE(value->ends_with(pid)) << *value;
    // The part between the prefix and the process id varies, so only its length is checked, by way
    // of a sample name of the same shape.
    EXPECT_EQ(value->size(), std::string("attachment; filename=\"QuenshardeSync20261217120000_00000000.log\"").size());
}

TEST(ServerResponseTest, InvalidRequestReplyTable) {
    struct Case {
        const char* name;
        const char* query;
        std::string expected;  // whole reply
    };
    const std::string refusal = "HTTP/1.1 400 Invalid request\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n";
    // For "cb" the body is cb('invalid request'), 2 + 19 = 21 characters, and Content-Length must
    // say 21.
    auto call = [](const std::string& name) {
        const std::string body = name + "('invalid request')";
        return "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: application/javascript\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
    };
    // The name is written unescaped at the start of a script, so only a narrow set of characters
    // may pass: letters, digits, dots, "_" and "$" appear in the accepted rows, and a leading
    // digit or dot is refused. The two long rows stand one character apart, on either side of the
    // length limit. A name given twice is refused instead of the first one being used.
    const std::vector<Case> cases = {
        {"no parameters", "/gui/", refusal},
        {"plain name", "/gui/?callback=cb", call("cb")},
        {"dotted name", "/gui/?callback=jQuery.x_1$", call("jQuery.x_1$")},
        {"longest name", "/gui/?callback=a234567890123456789012345678901234567890123456789012345678901234",
         call("a234567890123456789012345678901234567890123456789012345678901234")},
        {"markup", "/gui/?callback=%3Cx%3E", refusal},
        {"script", "/gui/?callback=alert(1)//", refusal},
        {"leading digit", "/gui/?callback=1a", refusal},
        {"leading dot", "/gui/?callback=.a", refusal},
        {"too long", "/gui/?callback=a2345678901234567890123456789012345678901234567890123456789012345", refusal},
        {"empty", "/gui/?callback=", refusal},
        {"given twice", "/gui/?callback=a&callback=b", refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int deliveries = 0;
        HttpServer::Request request([&deliveries](HttpIncomingMessage*) { ++deliveries; }, nullptr);
        HttpMessageFeed feed(&request);
        feed.Feed(std::string("GET ") + c.query + " HTTP/1.1\r\n\r\n");
        // The parameters are read only after the request is complete.
        ASSERT_EQ(deliveries, 1);
        EXPECT_EQ(ServerResponseText(HttpServer::Response::InvalidRequestReply(request.params)), c.expected);
    }
}

TEST(ServerResponseTest, HostNamesThisServerTable) {
    // The whole text has to match, not just its start: a colon needs a port after it, 99999 is
    // above the highest port, 65535, and anything behind the digits refuses the host. That matters
    // because an accepted value is copied into a redirect's header, where a line break would begin
    // a new one. IPv6 needs brackets, and brackets admit only IPv6. Any 127.x.x.x address in the
    // table counts as local.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},
        {"LocalHost:8080", true},
        {"localhost.", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8888", true},
        {"127.5.6.7:1", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"h:8888", false},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"evillocalhost", false},
        {"", false},
        {"localhost:", false},
        {"localhost:99999", false},
        {"localhost:80x", false},
        {"localhost:80\rX-Injected: 1", false},
        {"::1", false},
        {"[127.0.0.1]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"8.8.8.8", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(HttpServer::HostNamesThisServer(host), expected) << host;
}

// A redirect goes to this server only: a Host naming elsewhere is replaced
// by the configured listen address.
TEST(ServerResponseTest, RedirectLocationTable) {
    struct Case {
        const char* name;
        std::string hostLine;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"other host", "Host: h:8888\r\n", "https://127.0.0.1:9090/gui/"},
        {"attacker host", "Host: evil.example\r\n", "https://127.0.0.1:9090/gui/"},
        {"localhost", "Host: localhost:8888\r\n", "https://localhost:8888/gui/"},
        {"loopback", "Host: 127.0.0.1:7777\r\n", "https://127.0.0.1:7777/gui/"},
        {"no host", "", "https://127.0.0.1:9090/gui/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Request request([](HttpIncomingMessage*) {}, nullptr);
        HttpMessageFeed feed(&request);
        // hostLine brings its own line end, so an empty one leaves the header out altogether.
        feed.Feed("GET /gui/index.html HTTP/1.1\r\n" + c.hostLine + "\r\n");
        HttpServer::Response redirect = HttpServer::Response::MakeRedirect(request, "/gui/", "127.0.0.1:9090");
        // A redirect closes the connection and carries no Cache-Control, unlike a plain response.
        EXPECT_EQ(ServerResponseText(redirect), "HTTP/1.1 301 Moved Permanently\r\nConnection: close\r\n"
                                                 "Content-Length: 0\r\nLocation: " +
                                                     c.location + "\r\n\r\n");
    }
}
