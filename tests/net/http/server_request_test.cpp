/*
 * Checks how an HTTP request is parsed from raw bytes up to the decoded query, credentials and
 * form fields. Most tests push text through ServerRequestRun, which feeds it in slices and counts
 * completions, then read the request's public fields. The pipelining test uses
 * ServerRequestLeftover instead, because it needs the bytes that the request did not take. A
 * request completes once whether it parsed or failed, so tests look at errorCode to tell the two
 * apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/http/ServerRequest.h"
#include "support/HttpMessageFeed.h"
#include "util/bencode/bencoding.h"

namespace {

// A request fed in slices as the socket delivers them; counts completions.
struct ServerRequestRun {
    int deliveries = 0;
    // The callback holds this, so a copied or moved run would go on counting into the object it
    // came from.
    HttpServer::Request request{[this](HttpIncomingMessage*) { ++deliveries; }, nullptr};

    // All feeding happens here, so a test sees the final state as soon as the run is built; the
    // feed itself is gone by then, the request stays.
    ServerRequestRun(const std::string& input, size_t slice) {
        HttpMessageFeed feed(&request);
        feed.FeedInSlices(input, slice);
    }
};

// Feeds everything at once and returns what the request left unread.
std::string ServerRequestLeftover(HttpServer::Request& request, std::string input) {
    // The span points into the by-value input, so the caller's string is untouched and the rest
    // must be copied out before returning.
    std::span<uint8_t> data(reinterpret_cast<uint8_t*>(input.data()), input.size());
    SocketPipe::WriteContinue next;
    // OnData moves the front of data past what it consumed. The loop ends at delivery, so the
    // bytes of a following request stay in data, and also when a call takes nothing, which would
    // otherwise repeat forever.
    while (!data.empty() && !request.delivered) {
        const size_t before = data.size();
        request.OnData(data, &next);
        if (data.size() == before) break;
    }
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// What the request must hold after one input. A recordedStatus of 0 means that no error status was
// noted; method and path show how far parsing got before a failure.
struct RequestLineCase {
    const char* name;
    std::string input;
    int recordedStatus;
    bool failed;
    HttpMethod method;
    std::string path;
    int minorVersion;
};

}  // namespace

TEST(ServerRequestTest, RequestLineTable) {
    // Starts with the line break that ends the request line. Used alone it is one empty line,
    // which is skipped, and then "Host: localhost" is taken for the request line and fails with
    // 400 for its two words.
    const std::string end = "\r\nHost: localhost\r\n\r\n";
    // The rows also fix the order of the checks. Too few words give 400 before the method is
    // judged, an unknown method gives 405 with no path stored, an empty path gives 400 with the
    // method already set, and a bad version gives 505 with method and path both set. Everything
    // after the second space counts as the version, so an extra word or an extra space there is a
    // version error.
    const std::vector<RequestLineCase> cases = {
        {"get 1.1", "GET /gui/?a=1 HTTP/1.1" + end, 0, false, HTTP_GET, "/gui/?a=1", 1},
        {"get 1.0", "GET / HTTP/1.0" + end, 0, false, HTTP_GET, "/", 0},
        {"post without body", "POST /api HTTP/1.1" + end, 0, false, HTTP_POST, "/api", 1},
        {"bare LF line ends", "GET /x HTTP/1.1\nHost: a\n\n", 0, false, HTTP_GET, "/x", 1},
        {"four words", "GET / HTTP/1.1 extra" + end, 505, true, HTTP_GET, "/", 1},
        {"version 1.2", "GET / HTTP/1.2" + end, 505, true, HTTP_GET, "/", 2},
        {"lower-case version", "GET / http/1.1" + end, 505, true, HTTP_GET, "/", 1},
        {"two spaces before version", "GET /  HTTP/1.1" + end, 505, true, HTTP_GET, "/", 1},
        {"unknown method", "FOO / HTTP/1.1" + end, 405, true, HTTP_INVALID, "", 0},
        {"method prefix", "GEX / HTTP/1.1" + end, 405, true, HTTP_INVALID, "", 0},
        {"method with a tail", "GETX / HTTP/1.1" + end, 405, true, HTTP_INVALID, "", 0},
        {"lower-case method", "get / HTTP/1.1" + end, 405, true, HTTP_INVALID, "", 0},
        {"two words", "GET /" + end, 400, true, HTTP_INVALID, "", 0},
        {"trailing space only", "GET / " + end, 400, true, HTTP_INVALID, "", 0},
        {"one word", "GET" + end, 400, true, HTTP_INVALID, "", 0},
        {"one empty line first", "\r\nGET /x HTTP/1.1" + end, 0, false, HTTP_GET, "/x", 1},
        {"two empty lines first", "\r\n\r\nGET /x HTTP/1.1" + end, 400, true, HTTP_INVALID, "", 0},
        {"empty line", end, 400, true, HTTP_INVALID, "", 0},
        {"empty path", "GET  HTTP/1.1" + end, 400, true, HTTP_GET, "", 0},
        {"request line over 64 KiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1" + end, 400, true,
         HTTP_INVALID, "", 0},
    };
    for (const RequestLineCase& c : cases) {
        // One byte at a time, seven at a time and all at once must give the same result, so no
        // state may be lost where a slice ends, even in the middle of a word or between CR and LF.
        for (size_t slice : {size_t(1), size_t(7), c.input.size()}) {
            SCOPED_TRACE(std::string(c.name) + " slice " + std::to_string(slice));
            ServerRequestRun run(c.input, slice);
            // A failed request is delivered too, exactly once; its owner would otherwise never
            // learn of it.
            EXPECT_EQ(run.deliveries, 1);
            EXPECT_EQ(run.request.recordedStatus, c.recordedStatus);
            EXPECT_EQ(run.request.errorCode != 0, c.failed);
            if (c.failed) {
                EXPECT_EQ(run.request.errorCode, uint64_t(SE_HTTP_CLIENT_ERROR));
            }
            EXPECT_EQ(run.request.method, c.method);
            EXPECT_EQ(run.request.path, c.path);
            // Rows with a status don't have their minorVersion compared, so the number given there
            // has no effect.
            if (c.recordedStatus == 0) {
                EXPECT_EQ(run.request.minorVersion, c.minorVersion);
            }
            if (!c.failed) {
                // The header was sent as "Host" and is asked for as "host": lookup must not depend
                // on case.
                EXPECT_FALSE(run.request.GetHeader("host").empty());
            }
        }
    }
}

// The framing rules that keep a request from hiding another: each fails the
// request, which the server answers with 400 and a close.
TEST(ServerRequestTest, AmbiguousFramingFails) {
    const std::string head = "POST /api HTTP/1.1\r\n";
    // In the first row both readings end the body at the same byte, since 0 CR LF CR LF is five
    // bytes long, yet the two headers together must fail it. In the second, a length of 5 would
    // give "hello" and 6 "hello!", so neither may be picked.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"length and chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
        {"two lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
        {"line without colon", head + "Content-Length 5\r\n\r\nhello"},
        {"header line of 1 MiB", head + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
        {"unknown transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n"},
        {"bad length", head + "Content-Length: 5x\r\n\r\nhello"},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        ServerRequestRun run(input, input.size());
        EXPECT_EQ(run.deliveries, 1);
        EXPECT_EQ(run.request.errorCode, uint64_t(SE_HTTP_CLIENT_ERROR));
        // Unlike a bad request line, bad headers leave recordedStatus at 0, so code that wants to
        // know whether a request failed has to test errorCode.
        EXPECT_EQ(run.request.recordedStatus, 0);
    }
}

TEST(ServerRequestTest, BodyShorterThanItsLengthFailsAtClose) {
    ServerRequestRun run("POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", 64);
    // Five of the ten promised bytes have come. The rest could still arrive, so nothing is
    // delivered until the connection closes; FinishAtClose then completes the request with an
    // error code of its own.
    EXPECT_EQ(run.deliveries, 0);
    run.request.FinishAtClose();
    EXPECT_EQ(run.deliveries, 1);
    EXPECT_EQ(run.request.errorCode, uint64_t(SE_HTTP_CLIENT_INCOMPLETE_BODY));
}

// Pipelined requests: whatever follows one request is the next one's.
TEST(ServerRequestTest, BytesAfterTheRequestAreLeftForTheNext) {
    const std::string second = "GET /second HTTP/1.1\r\n\r\n";
    // Each row ends its request in a different way: at the blank line after the headers, after
    // five counted bytes, or after the last chunk. With a trailer the end is the blank line after
    // X-T, not the 0 chunk.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no body", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"length", "POST /first HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked", "POST /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunked with trailer",
         "POST /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    for (const auto& [name, first] : cases) {
        SCOPED_TRACE(name);
        int deliveries = 0;
        HttpServer::Request request([&deliveries](HttpIncomingMessage*) { ++deliveries; }, nullptr);
        // Compared byte for byte: taking one byte too many would damage the second request, one
        // too few would put a stray byte in front of it.
        EXPECT_EQ(ServerRequestLeftover(request, first + second), second);
        EXPECT_EQ(deliveries, 1);
        EXPECT_EQ(request.errorCode, 0u);
        EXPECT_EQ(request.path, "/first");
        if (request.method == HTTP_POST) {
            EXPECT_EQ(request.GetBodyAsString(), "hello");
        }
        // One Request object holds one message, so the second gets a new object.
        HttpServer::Request next([](HttpIncomingMessage*) {}, nullptr);
        EXPECT_EQ(ServerRequestLeftover(next, second), "");
        EXPECT_EQ(next.path, "/second");
    }
}

TEST(ServerRequestTest, QueryParameters) {
    ServerRequestRun run("GET /gui/?a=1&a=2&token=x%20y&b=&flag HTTP/1.1\r\n\r\n", 5);
    ASSERT_EQ(run.deliveries, 1);
    const HttpServer::Request& r = run.request;
    // Values of a repeated name are numbered in the order they came: index 0 is "1", index 1 is
    // "2", and an index past the last gives an empty string.
    EXPECT_EQ(r.GetParam("a", 0), "1");
    EXPECT_EQ(r.GetParam("a", 1), "2");
    EXPECT_EQ(r.GetParam("a", 2), "");
    EXPECT_EQ(r.GetParam("token"), "x y");
    EXPECT_EQ(r.GetParam("token", 1), "");
    // An empty value, a name without "=" and a missing name all read as "", so GetParam alone
    // can't tell them apart.
    EXPECT_EQ(r.GetParam("b"), "");
    EXPECT_EQ(r.GetParam("flag"), "");
    EXPECT_EQ(r.GetParam("missing"), "");

    ServerRequestRun none("GET /gui/ HTTP/1.1\r\n\r\n", 64);
    EXPECT_TRUE(none.request.params.GetDictMap().empty());
}

TEST(ServerRequestTest, BasicCredentialsTable) {
    struct Case {
        const char* name;
        std::string authorization;
        std::string user;
        std::string password;
    };
    // "admin:pw" "admin:a:b" "admin" "admin:" ":pw" in Base64.
    const std::vector<Case> cases = {
        {"plain", "Basic YWRtaW46cHc=", "admin", "pw"},
        {"lower-case scheme", "basic YWRtaW46cHc=", "admin", "pw"},
        {"blanks around", "BASIC   YWRtaW46cHc=  ", "admin", "pw"},
        {"colon in password", "Basic YWRtaW46YTpi", "admin", "a:b"},
        {"no colon", "Basic YWRtaW4=", "admin", ""},
        {"empty password", "Basic YWRtaW46", "admin", ""},
        {"empty user", "Basic OnB3", "", "pw"},
        {"other scheme", "Bearer YWRtaW46cHc=", "", ""},
        {"scheme word with a tail", "BasicYWRtaW46cHc=", "", ""},
        {"not Base64", "Basic ***", "", ""},
        {"NUL cuts", "Basic YWRtaW46cHcAeHg=", "admin", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRequestRun run("GET / HTTP/1.1\r\nAuthorization: " + c.authorization + "\r\n\r\n", 64);
        ASSERT_EQ(run.deliveries, 1);
        EXPECT_EQ(run.request.user, c.user);
        EXPECT_EQ(run.request.password, c.password);
    }
}

TEST(ServerRequestTest, ParseBodyTable) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        bool ok;
        std::vector<std::pair<std::string, std::string>> fields;  // name, value (index 0)
        // Includes the "kept" entry put in before parsing, if it survives.
        size_t count;  // entries in the arguments
    };
    const std::string crlf = "\r\n";
    // The parts cover a quoted name, an unquoted one with a lower-case header name, and an empty
    // value. The last two, one without a name and one without the blank line after its headers,
    // must add no field. The line break before a delimiter belongs to the delimiter, while the one
    // inside "two\r\nlines" is kept.
    const std::string multipart = "--XyZ" + crlf +
                                  "Content-Disposition: form-data; name=\"first\"" + crlf + crlf + "one" + crlf +
                                  "--XyZ" + crlf +
                                  "content-disposition: form-data; name=second; filename=\"a.txt\"" + crlf +
                                  "Content-Type: text/plain" + crlf + crlf + "two\r\nlines" + crlf +
                                  "--XyZ" + crlf +
                                  "Content-Disposition: form-data; name=\"empty\"" + crlf + crlf + crlf +
                                  "--XyZ" + crlf + "Content-Disposition: form-data" + crlf + crlf + "nameless" + crlf +
                                  "--XyZ" + crlf + "Content-Disposition: form-data; name=\"nobreak\"" + crlf +
                                  "--XyZ--" + crlf;
    // JSON and URL-encoded forms replace the arguments: the object row ends with a and n, two
    // entries, and "kept" is gone. A multipart form adds to them: three fields and "kept" make
    // four. Broken JSON, a missing boundary and an unhandled type leave the arguments as they
    // were.
    const std::vector<Case> cases = {
        {"json object", "application/json", R"({"a":"1","n":2})", true, {{"a", "1"}}, 2},
        {"json array", "application/json", "[1,2]", true, {}, 0},
        {"json broken", "application/json", "{\"a\":", false, {}, 1},
        {"form", "application/x-www-form-urlencoded", "a=1&b=x+y&c=%3D", true, {{"a", "1"}, {"b", "x y"}, {"c", "="}}, 3},
        {"form with a path", "application/x-www-form-urlencoded", "p?a=1", true, {}, 0},
        {"multipart", "multipart/form-data; boundary=XyZ", multipart, true,
         {{"first", "one"}, {"second", "two\r\nlines"}, {"empty", ""}, {"kept", "1"}}, 4},
        {"multipart boundary after a space", "multipart/form-data;   boundary=XyZ", multipart, true,
         {{"first", "one"}}, 4},
        {"multipart without boundary", "multipart/form-data", multipart, true, {}, 1},
        {"other type", "text/plain", "a=1", true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = "POST /api HTTP/1.1\r\nContent-Type: " + c.contentType +
                                  "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        ServerRequestRun run(input, 3);
        ASSERT_EQ(run.deliveries, 1);
        ASSERT_EQ(run.request.errorCode, 0u);
        BencodedDict arguments;
        arguments.InsertCString("kept", "1");
        // True doesn't mean that fields were found: an unhandled type also returns true. In this
        // table only broken JSON returns false.
        EXPECT_EQ(run.request.ParseBody(arguments), c.ok);
        EXPECT_EQ(arguments.GetDictMap().size(), c.count);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(arguments.GetString(name.c_str()), value) << name;
    }
}

TEST(ServerRequestTest, MultipartRepeatedNameCollectsAList) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n1\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n2\r\n--b--\r\n";
    BencodedDict arguments;
    HttpServer::ParseMultipartForm("multipart/form-data; boundary=b", body, arguments);
    const BencEntity* f = arguments.Get("f");
    ASSERT_NE(f, nullptr);
    // A second value must not overwrite the first. The type is asserted before the cast because
    // static_cast checks nothing at run time.
    ASSERT_EQ(f->GetType(), BENC_LIST);
    const auto& list = static_cast<const BencodedList&>(*f);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.GetString(0), "1");
    EXPECT_EQ(list.GetString(1), "2");
}

TEST(ServerRequestTest, HasBodyFollowsTheMethod) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"GET", false}, {"HEAD", false}, {"POST", true}, {"PUT", true},
        {"DELETE", true}, {"PATCH", true}, {"OPTIONS", false},
    };
    for (const auto& [word, hasBody] : cases) {
        // No row sends a body or a length, so HasBody answers from the method alone; a POST with
        // nothing after its headers still says true.
        ServerRequestRun run(word + " / HTTP/1.1\r\n\r\n", 64);
        EXPECT_EQ(run.request.HasBody(), hasBody) << word;
    }
}
