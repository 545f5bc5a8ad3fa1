/*
 * Feeds raw response bytes to the HTTP client's response parser, without a socket, and checks what
 * it delivers. A small harness owns a request and its response, passes the input in slices of a
 * chosen length, can report the server's close, and counts completions, of which there must be
 * exactly one per response. The tests cover framing by length, chunks and close, the limits on
 * headers and lengths, header lookup, and errors made without a server. Others check which
 * failures may be repeated, what the log report hides, and that storage grows with the bytes
 * received, not with the announced size.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "errors/SyncErrors.h"
#include "net/http/HttpErrorCodes.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "support/HttpMessageFeed.h"
#include "support/ZipBytes.h"

namespace {

constexpr uint64_t kIncomingClientError = uint64_t(SE_HTTP_CLIENT_ERROR);
constexpr uint64_t kIncomingNoHeader = uint64_t(SE_HTTP_CLIENT_INCOMPLETE_HEADER);
constexpr uint64_t kIncomingNoBody = uint64_t(SE_HTTP_CLIENT_INCOMPLETE_BODY);

// One row of the table. A status of 0 means the status line itself was rejected; later errors keep
// the status already read. The body and the reason text are compared only when no error is
// expected.
struct IncomingCase {
    const char* name;
    std::string input;
    bool closeAfter;  // the server closes after the bytes
    int status;
    uint64_t error;
    std::string body;
    bool head = false;
    std::string statusText = "OK";
};

// The response after the bytes arrived in slices of sliceSize (and the
// close, when asked); deliveries counts the completions.
struct IncomingRun {
    // Must stay declared before response, which is constructed from it.
    HttpRequest request;
    HttpServerResponse response;
    int deliveries = 0;

    // The callback keeps a pointer to this object, so a run has to stay where it was created; a
    // copy would count into the original.
    IncomingRun(bool head)
        : request(head ? HTTP_HEAD : HTTP_GET, "http://example.test/"),
          response(request, nullptr, [this](HttpIncomingMessage*) { ++deliveries; }, nullptr) {}

    // The close is reported even if the response was already complete; that must not lead to a
    // second delivery.
    void Run(const std::string& input, size_t sliceSize, bool closeAfter) {
        HttpMessageFeed feed(&response);
        feed.FeedInSlices(input, sliceSize);
        if (closeAfter) response.FinishAtClose();
    }
};

// Used to probe the header limits. 99 lines plus Content-Length make 100 headers, which pass,
// while 101 fail. 66 lines of 1010 bytes make 66660 bytes, over 64 KiB (65536) though far below
// 100 headers.
std::string IncomingRepeat(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

}  // namespace

TEST(HttpIncomingMessageTest, ResponsesTable) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string gz = testsupport::GzipStored("inflated body");
    // Rows that differ little mark the borders. A length of -1 counts as no length, so the body
    // runs to the close, while -5 is an error. 2147483648 is one more than a signed 32-bit integer
    // holds. Two different lengths are refused, the same one twice is accepted. Chunk sizes are
    // hexadecimal: "1a" announces 26 bytes, and what follows a semicolon is ignored. HEAD and 204
    // responses end at the headers even when a length is given.
    const std::vector<IncomingCase> cases = {
        {"length", ok + "Content-Length: 5\r\n\r\nhello", false, 200, 0, "hello"},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", false, 200, 0, "", false, ""},
        {"no reason", "HTTP/1.1 200\r\n\r\n", false, 0, kIncomingClientError, ""},
        {"short token", "HTTP/1 200 OK\r\n\r\n", false, 0, kIncomingClientError, ""},
        {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", false, 0, kIncomingClientError, ""},
        {"head", ok + "Content-Length: 10\r\n\r\n", false, 200, 0, "", true},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, 0, "", false, "No Content"},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, 0, "", false, "Not Modified"},
        {"surplus dropped", ok + "Content-Length: 10\r\n\r\n0123456789abcde", false, 200, 0, "0123456789"},
        {"chunks", ok + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + std::string(26, 'a') + "\r\n5;ext=1\r\nbbbbb\r\n0\r\n\r\n",
         false, 200, 0, std::string(26, 'a') + "bbbbb"},
        {"Chunked", ok + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 200, 0, "abc"},
        {"chunked and length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 200,
         kIncomingClientError, ""},
        {"other transfer coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, 200, kIncomingClientError, ""},
        {"negative length", ok + "Content-Length: -5\r\n\r\n", false, 200, kIncomingClientError, ""},
        {"length over the cap", ok + "Content-Length: 2147483648\r\n\r\n", false, 200, kIncomingClientError, ""},
        {"length not a number", ok + "Content-Length: 12x\r\n\r\n", false, 200, kIncomingClientError, ""},
        {"two lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 200, kIncomingClientError, ""},
        {"same length twice", ok + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", false, 200, 0, "abc"},
        {"chunk line with a space", ok + "Transfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", false, 200,
         kIncomingClientError, ""},
        {"chunk line not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200, kIncomingClientError, ""},
        {"chunk over the cap", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", false, 200,
         kIncomingClientError, ""},
        {"close-delimited", ok + "Content-Type: text/plain\r\n\r\nuntil the end", true, 200, 0, "until the end"},
        {"length -1", ok + "Content-Length: -1\r\n\r\nabc", true, 200, 0, "abc"},
        {"line without colon", ok + "Content-Length 3\r\n\r\nabc", false, 200, kIncomingClientError, ""},
        {"101 headers", ok + IncomingRepeat("X-A: 1\r\n", 101) + "\r\n", false, 200, kIncomingClientError, ""},
        {"100 headers", ok + IncomingRepeat("X-A: 1\r\n", 99) + "Content-Length: 0\r\n\r\n", false, 200, 0, ""},
        {"header block over 64 KiB", ok + IncomingRepeat("X-Long: " + std::string(1000, 'v') + "\r\n", 66), false, 200,
         kIncomingClientError, ""},
        {"endless header line", ok + "X-Endless: " + std::string(70000, 'v'), false, 200, kIncomingClientError, ""},
        {"headers cut", ok + "Content-Length: 3\r\n", true, 200, kIncomingNoHeader, ""},
        {"body cut", ok + "Content-Length: 5\r\n\r\nab", true, 200, kIncomingNoBody, ""},
        {"chunks cut", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, 200, kIncomingNoBody, ""},
        {"gzip with length", ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
         false, 200, 0, "inflated body"},
        {"gzip chunked", ok + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + gz.substr(0, 5) +
                             "\r\n" + [&] { char h[16]; snprintf(h, sizeof h, "%zx", gz.size() - 5); return std::string(h); }() +
                             "\r\n" + gz.substr(5) + "\r\n0\r\n\r\n",
         false, 200, 0, "inflated body"},
        {"gzip damaged", ok + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'), false, 200,
         kIncomingClientError, ""},
    };
    for (const IncomingCase& c : cases) {
        // Slices of one byte, of seven and of the whole input must give the same result, so the
        // parser has to resume at any position, even between the CR and the LF of a line end.
        for (size_t slice : {size_t(1), size_t(7), c.input.size()}) {
            IncomingRun run(c.head);
            run.Run(c.input, slice, c.closeAfter);
            SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
            // One completion whether the response succeeded or failed: none would leave the caller
            // waiting, two would answer it twice.
            ASSERT_EQ(run.deliveries, 1);
            EXPECT_EQ(run.response.errorCode, c.error) << run.response.errorText;
            EXPECT_EQ(run.response.status, c.status);
            if (c.error == 0) {
                EXPECT_EQ(run.response.GetBodyAsString(), c.body);
                EXPECT_EQ(run.response.statusText, c.statusText);
            }
        }
    }
}

// With neither a length nor chunks only the close marks the end, so nothing may be delivered
// before it.
TEST(HttpIncomingMessageTest, CloseDelimitedBodyWaitsForTheClose) {
    IncomingRun run(false);
    run.Run("HTTP/1.1 200 OK\r\n\r\npart", 100, false);
    EXPECT_EQ(run.deliveries, 0);
    EXPECT_TRUE(run.response.untilClose);
    run.response.FinishAtClose();
    EXPECT_EQ(run.deliveries, 1);
    EXPECT_EQ(run.response.GetBodyAsString(), "part");
    // HTTP/1.1 keeps connections open by default, but here the close was the end of the body, so
    // there is nothing left to reuse.
    EXPECT_FALSE(run.response.IsKeepAlive());
}

TEST(HttpIncomingMessageTest, HeaderValuesAndKeepAlive) {
    IncomingRun run(false);
    // X-A comes twice in different case, and the later value wins. Spaces before a value are
    // dropped and those after it are kept, so X-B reads "two" with two trailing spaces.
    run.Run("HTTP/1.1 404 Not Found\r\nX-A:v\r\nX-B:   two  \r\nx-a: second\r\nContent-Length: 0\r\n\r\n", 3, false);
    ASSERT_EQ(run.deliveries, 1);
    EXPECT_EQ(run.response.GetHeader("X-A"), "second");
    EXPECT_EQ(run.response.GetHeader("x-b"), "two  ");
    // An absent header reads as an empty string, the same as one with an empty value.
    EXPECT_EQ(run.response.GetHeader("X-None"), "");
    EXPECT_TRUE(run.response.IsKeepAlive());
    EXPECT_TRUE(run.response.IsError());

    IncomingRun closing(false);
    closing.Run("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 100, false);
    EXPECT_FALSE(closing.response.IsKeepAlive());
    EXPECT_FALSE(closing.response.IsError());
}

TEST(HttpIncomingMessageTest, LaterBytesAreIgnoredAfterDelivery) {
    IncomingRun run(false);
    HttpMessageFeed feed(&run.response);
    feed.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // A second response after the first is complete must change neither the status nor the error,
    // and neither may the close.
    feed.Feed("HTTP/1.1 500 Oops\r\n\r\n");
    run.response.FinishAtClose();
    EXPECT_EQ(run.deliveries, 1);
    EXPECT_EQ(run.response.status, 200);
    EXPECT_EQ(run.response.errorCode, 0u);
}

TEST(HttpIncomingMessageTest, SyntheticResponses) {
    // The cast makes the argument an error code, which leaves the status at 0. The plain integers
    // below are taken as an HTTP status and leave the error code at 0.
    HttpServerResponse failed(uint64_t(SE_SHUTTING_DOWN), "shutting down");
    EXPECT_TRUE(failed.IsError());
    EXPECT_EQ(failed.status, 0);
    HttpServerResponse denied(403, "Credentials not resolved");
    EXPECT_EQ(denied.errorCode, 0u);
    EXPECT_EQ(denied.errorText, "Credentials not resolved");
    // An error status is enough for IsError, even with an error code of 0; callers that look only
    // at errorCode would miss it.
    EXPECT_TRUE(denied.IsError());
    HttpServerResponse fine(200, "");
    EXPECT_FALSE(fine.IsError());
    // Turns a successful response into a failed one by setting the error code.
    fine.SetRequestRestart();
    EXPECT_EQ(fine.errorCode, uint64_t(SE_NET_REQUEST_RESTART));
}

TEST(HttpIncomingMessageTest, RepeatableErrorsAndStatusTexts) {
    struct Case {
        int status;
        uint64_t error;
        std::set<int> extra;
        bool repeat;
    };
    // extra adds statuses that the caller wants repeated: 404 is final by default and repeatable
    // once listed. In the rows with status 200 the error code decides: a client error may be
    // repeated, a shutdown or a missing object may not.
    const Case cases[] = {
        {503, 0, {}, true},
        {404, 0, {}, false},
        {404, 0, {404}, true},
        {200, uint64_t(SE_SHUTTING_DOWN), {}, false},
        {200, uint64_t(SE_OBJECT_NOT_FOUND), {}, false},
        {200, uint64_t(SE_HTTP_CLIENT_ERROR), {}, true},
        {429, 0, {}, true},
        {408, 0, {}, true},
        {423, 0, {}, true},
        {400, 0, {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRepeatableHttpError(c.status, c.error, c.extra), c.repeat) << c.status;
    EXPECT_EQ(HttpStatusText(200), "OK");
    EXPECT_EQ(HttpStatusText(429), "Too Many Requests");
    // A status without a known text still gives a readable one that contains the number.
    EXPECT_EQ(HttpStatusText(418), "Unknown HTTP code 418");
}

TEST(HttpIncomingMessageTest, ReportShowsJsonUpToItsLimitAndMasksSecrets) {
    struct Case {
        const char* type;
        size_t size;
        bool whole;
    };
    // The JSON limit is exclusive: one byte below it the body is shown, at the limit it is not.
    // XML is shown even at twice that size, and plain text is not shown even at 10 bytes.
    const Case cases[] = {
        {"application/json", kHttpLogJsonLimit - 1, true},
        {"application/json", kHttpLogJsonLimit, false},
        {"application/xml", kHttpLogJsonLimit * 2, true},
        {"text/plain", 10, false},
    };
    for (const Case& c : cases) {
        IncomingRun run(false);
        // The content is not valid JSON or XML, so the report can go only by the content type and
        // the size.
        std::string body(c.size, 'j');
        run.Run("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(c.type) + "\r\nSet-Cookie: session=s3cr3t\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                65536, false);
        std::string report = run.response.ReportResponse();
        EXPECT_EQ(report.find("s3cr3t"), std::string::npos);
        // The header's name stays visible and only its value is masked.
        EXPECT_NE(report.find("Set-Cookie: ***\n"), std::string::npos);
        EXPECT_EQ(report.find(body) != std::string::npos, c.whole) << c.type << " " << c.size;
        // A body that is not shown is replaced by its size, so the report has either the text or
        // this summary, not both.
        EXPECT_EQ(report.find("RESP_BODY: {...} size " + std::to_string(c.size)) != std::string::npos, !c.whole);
    }
}

// A redirection may point at an address that authorises by itself.
TEST(HttpIncomingMessageTest, ReportShowsARedirectionsTargetWithoutItsQuery) {
    IncomingRun run(false);
    run.Run("HTTP/1.1 302 Found\r\nLocation: https://dl.example.test/download.aspx?tempauth=s3cr3t\r\n"
            "Content-Length: 0\r\n\r\n",
            65536, false);
    const std::string report = run.response.ReportResponse();
    EXPECT_EQ(report.find("s3cr3t"), std::string::npos) << report;
    // The newline right after the path shows that the query was cut off completely, question mark
    // included.
    EXPECT_NE(report.find("Location: https://dl.example.test/download.aspx\n"), std::string::npos) << report;
}

TEST(HttpIncomingMessageTest, StorageFollowsTheBytesThatCame) {
    struct Case {
        const char* name;
        std::string head;
        std::string tail;
    };
    // 200 MiB is 209715200 bytes, or c800000 as a chunk size. Only 1024 bytes of it are ever sent.
    constexpr uint64_t kAnnounced = 200ull * 1024 * 1024;
    char size[32];
    snprintf(size, sizeof size, "%llx", static_cast<unsigned long long>(kAnnounced));
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n", ""},
        {"chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n", ""},
    };
    for (const Case& c : cases) {
        IncomingRun run(false);
        run.Run(c.head + std::string(1024, 'x'), 4096, false);
        EXPECT_EQ(run.deliveries, 0) << c.name;
        // The announced size comes from the server, so it must not decide how much memory is
        // reserved before the bytes arrive.
        EXPECT_LE(run.response.body.capacity(), kHttpBodyUpfront) << c.name;
        run.response.FinishAtClose();
        EXPECT_EQ(run.deliveries, 1);
        // The close turns the unfinished body into an error instead of delivering the 1024 bytes
        // as a complete one.
        EXPECT_EQ(run.response.errorCode, kIncomingNoBody) << c.name;
    }
    // A body larger than the first storage arrives whole, in length and in chunks.
    std::string large(kHttpBodyUpfront + 12345, '\0');
    // Numbers the 4096-byte blocks from 1, modulo 256, so a block lost or misplaced while the
    // storage grows changes the content.
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = char(i / 4096 + 1);
    snprintf(size, sizeof size, "%zx", large.size());
    for (const std::string& head : {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n",
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n"}) {
        IncomingRun run(false);
        // The tail ends the chunked form. For the form with a length it is surplus, which the
        // parser drops, so one input serves both.
        run.Run(head + large + "\r\n0\r\n\r\n", 65536, false);
        ASSERT_EQ(run.deliveries, 1);
        EXPECT_EQ(run.response.errorCode, 0u);
        // Compared inside EXPECT_TRUE so that a failure does not print two bodies of this size.
        EXPECT_TRUE(run.response.GetBodyAsString() == large);
    }
}
