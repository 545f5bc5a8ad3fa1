// Replies turned into responses: the status rule, the provider's code and
// message out of XML and JSON error bodies, and the one log line of a
// failed exchange, which never carries the body.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/CloudResponse.h"
#include "fs/LineCapture.h"
#include "net/http/HttpIncomingMessage.h"

namespace cloud_response_test {

// Builds a reply field by field, so a case can pair a status with a reason, body or transport
// error that contradict it, such as a 200 that still carries a transport failure. With transport
// left at 0 the status alone decides whether there is an error.
std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& reason, const std::string& body,
                                          uint64_t transport = 0) {
    // The text argument stays empty so that the reason and body under test come only from the
    // assignments that follow.
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->statusText = reason;
    reply->body = ByteVector(body.data(), body.size());
    reply->errorCode = transport;
    return reply;
}

// Shared by cases that must differ only in how the reply is judged: with a 404, or a 200 plus
// transport error, its code and message are read; with a plain 204 both stay empty. The BucketName
// element must not turn up in either result.
constexpr char kXmlError[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
    "<Message>The specified bucket does not exist</Message><BucketName>photos</BucketName></Error>";

// Runs each reply through the CloudResponse constructor and checks the fields it leaves behind. A
// transport error takes the place of the code derived from the status, while the system error from
// a 403 survives it.
TEST(CloudResponseTable, StatusBodyAndTransport) {
    struct Case {
        const char* name;
        int status;
        const char* reason;
        std::string body;
        uint64_t transport;
        // Zero does not mean success: 403 and 404 leave this at 0 and report through systemError,
        // so a check of this field alone would miss them.
        SYNC_ERROR code;
        int systemError;
        const char* provider;
        // The reason is expected here only when an error's body is empty or incomplete. A 409 with
        // "<Error/>" gives an empty message, not "Conflict", and a 204 gives none even though it
        // has a reason.
        const char* message;
        bool error;
        // Kept apart from the error flag because a 404 is an error that writes no log line.
        bool logged;
    };
    const Case cases[] = {
        {"204 is no error, nothing read", 204, "No Content", kXmlError, 0, 0, 0, "", "", false, false},
        {"200 with body is no error", 200, "OK", "<ListBucketResult/>", 0, 0, 0, "", "", false, false},
        {"404 never logged", 404, "Not Found", kXmlError, 0, 0, ENOENT, "NoSuchBucket",
         "The specified bucket does not exist", true, false},
        {"403 XML error", 403, "Forbidden",
         "<Error><Code>SignatureDoesNotMatch</Code><Message>The signature does not match</Message></Error>", 0, 0,
         EACCES, "SignatureDoesNotMatch", "The signature does not match", true, true},
        {"403 empty body takes the reason", 403, "Forbidden", "", 0, 0, EACCES, "", "Forbidden", true, true},
        {"500 empty body", 500, "Internal Server Error", "", 0, SE_FS_CLOUD_ERROR, 0, "", "Internal Server Error",
         true, true},
        {"namespaced Error root", 400, "Bad Request",
         "<s3:Error xmlns:s3=\"urn:x\"><s3:Code>InvalidArgument</s3:Code><s3:Message>m</s3:Message></s3:Error>", 0,
         SE_FS_CLOUD_ERROR, 0, "InvalidArgument", "m", true, true},
        {"Error without children", 409, "Conflict", "<Error/>", 0, SE_FS_CLOUD_ERROR, 0, "", "", true, true},
        {"XML root not Error: nothing, no JSON", 503, "Slow Down", "<ListBucketResult><Code>x</Code></ListBucketResult>",
         0, SE_FS_CLOUD_ERROR, 0, "", "", true, true},
        {"JSON error object", 401, "Unauthorized",
         R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})", 0,
         SE_FS_CLOUD_ERROR, 0, "InvalidAuthenticationToken", "Access token has expired.", true, true},
        {"JSON error object, empty code keeps message", 400, "Bad Request",
         R"({"error":{"code":"","message":"bad"}})", 0, SE_FS_CLOUD_ERROR, 0, "", "bad", true, true},
        {"JSON error string and description", 400, "Bad Request",
         R"({"error":"invalid_grant","error_description":"AADSTS70000"})", 0, SE_FS_CLOUD_ERROR, 0,
         "invalid_grant", "AADSTS70000", true, true},
        {"JSON of other types changes nothing", 400, "Bad Request", R"({"error":5,"error_description":[1]})", 0,
         SE_FS_CLOUD_ERROR, 0, "", "", true, true},
        {"JSON array", 400, "Bad Request", R"([{"error":"x"}])", 0, SE_FS_CLOUD_ERROR, 0, "", "", true, true},
        {"neither XML nor JSON", 502, "Bad Gateway", "<html", 0, SE_FS_CLOUD_ERROR, 0, "", "", true, true},
        {"truncated XML", 500, "Internal Server Error", "<Error><Code>Internal", 0, SE_FS_CLOUD_ERROR, 0, "", "",
         true, true},
        {"local reply: transport code, status 0", 0, "", "", SE_SHUTTING_DOWN, SE_SHUTTING_DOWN, 0, "", "", true,
         true},
        {"200 with a transport error reads its body", 200, "OK", kXmlError, SE_NET_REQUEST_RESTART,
         SE_NET_REQUEST_RESTART, 0, "NoSuchBucket", "The specified bucket does not exist", true, true},
        {"transport error keeps the 403 system error", 403, "Forbidden", "", SE_NET_REQUEST_RESTART,
         SE_NET_REQUEST_RESTART, EACCES, "", "Forbidden", true, true},
        {"incomplete body: the reason, never the body", 500, "Internal Server Error", "<Error><Code>Half</Code>",
         SE_HTTP_CLIENT_INCOMPLETE_BODY, SE_HTTP_CLIENT_INCOMPLETE_BODY, 0, "", "Internal Server Error", true, true},
    };
    for (const Case& c : cases) {
        // Capturing starts before the response is built, because the line is expected from its
        // construction. A new capture for each case keeps the counts at 0 or 1.
        LineCapture log;
        // The temporary reply is destroyed at the end of this statement, so the checks below also
        // need the response to hold its own copies of the texts.
        const CloudResponse response(*Reply(c.status, c.reason, c.body, c.transport));
        EXPECT_EQ(response.error.code, c.code) << c.name;
        EXPECT_EQ(response.error.system_error, c.systemError) << c.name;
        // The status is kept as received, even when a transport error supplied the code: 0 stays 0
        // and 200 stays 200.
        EXPECT_EQ(response.error.http_status, c.status) << c.name;
        EXPECT_EQ(response.providerError, c.provider) << c.name;
        EXPECT_EQ(response.error.message, c.message) << c.name;
        EXPECT_EQ(response.IsError(), c.error) << c.name;
        EXPECT_EQ(log.Matching("CloudResponse error: ").size(), c.logged ? 1u : 0u) << c.name;
    }
}

// A reply made from a status and a text, with no separate reason set, must still explain itself.
// Unlike 403, a 401 has no system error of its own and gets the general cloud code.
TEST(CloudResponseTable, LocalAnswerWithoutReasonTakesItsText) {
    const CloudResponse response(HttpServerResponse(401, std::string("Invalid credentials")));
    EXPECT_EQ(response.error.message, "Invalid credentials");
    EXPECT_EQ(response.error.http_status, 401);
    EXPECT_EQ(response.error.code, SE_FS_CLOUD_ERROR);
}

// The body of a refused signature echoes the canonical request, which holds
// the session token; the log line names the code and message only, bounded
// and on one line.
TEST(CloudResponseLog, NamesCodeAndMessageNeverTheBody) {
    // Placed in the body twice, in CanonicalRequest and in StringToSign, so copying either element
    // into the log would be caught.
    const std::string token = "FQoGZXIvYXdzEBSECRETSESSIONTOKEN";
    const std::string body =
        "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match\r\n"
        "forged line</Message><CanonicalRequest>GET\n/photos\n\nx-amz-security-token:" +
        token + "\n</CanonicalRequest><StringToSign>AWS4-HMAC-SHA256 " + token + "</StringToSign></Error>";
    LineCapture log;
    const CloudResponse response(*Reply(403, "Forbidden", body));
    const std::vector<std::string> lines = log.Matching("CloudResponse error: ");
    // Has to be fatal, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("SignatureDoesNotMatch"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("The request signature we calculated"), std::string::npos) << lines[0];
    // Searches every captured line, not just the matching one, so a body logged under another
    // prefix fails too. The element name catches a copy cut off before the token.
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("CanonicalRequest"), std::string::npos) << line;
    }
    // The provider's message holds "\r\n" before "forged line"; written raw, it would let a server
    // start a log line of its own.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);

    const std::string longMessage(5000, 'm');
    LineCapture bounded;
    const CloudResponse big(*Reply(500, "", "<Error><Code>" + std::string(3000, 'c') + "</Code><Message>" +
                                              longMessage + "</Message></Error>"));
    // Only the log line is shortened; callers still get all 5000 characters.
    EXPECT_EQ(big.error.message, longMessage);
    const std::vector<std::string> boundedLines = bounded.Matching("CloudResponse error: ");
    ASSERT_EQ(boundedLines.size(), 1u);
    // Code and message are each allowed the limit, and 200 more characters cover the rest of the
    // line.
    EXPECT_LT(boundedLines[0].size(), 2 * kCloudLogTextLimit + 200);
}

// Covers the status rule alone, without body or transport. Both ends of the success range matter:
// 299 is no error, while a 302 redirect and a status of 0 are.
TEST(CloudErrorFromStatusTable, StatusRule) {
    struct Case {
        int status;
        SYNC_ERROR code;
        int systemError;
    };
    const Case cases[] = {
        {200, 0, 0}, {204, 0, 0}, {299, 0, 0}, {302, SE_FS_CLOUD_ERROR, 0}, {403, 0, EACCES},
        {404, 0, ENOENT}, {412, SE_FS_CLOUD_ERROR, 0}, {500, SE_FS_CLOUD_ERROR, 0}, {0, SE_FS_CLOUD_ERROR, 0},
    };
    for (const Case& c : cases) {
        const ErrorInfo error = CloudErrorFromStatus(c.status);
        EXPECT_EQ(error.code, c.code) << c.status;
        EXPECT_EQ(error.system_error, c.systemError) << c.status;
        EXPECT_EQ(error.http_status, c.status) << c.status;
        // The status gives no text; messages come from the reply when a CloudResponse is built.
        EXPECT_TRUE(error.message.empty());
        // For 404 the code is 0 and the system error ENOENT, yet an error must be reported, so
        // HasError cannot rely on the code alone.
        EXPECT_EQ(error.HasError(), c.status < 200 || c.status > 299) << c.status;
    }
}

}  // namespace cloud_response_test
