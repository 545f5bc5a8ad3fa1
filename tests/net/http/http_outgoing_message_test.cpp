#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/http/HttpOutgoingMessage.h"
#include "util/memory/ByteVector.h"

namespace {

std::string OutgoingHeader(const HttpOutgoingMessage& message, const char* name) {
    const std::string* value = message.FindHeader(name);
    return value != nullptr ? *value : std::string("<absent>");
}

}  // namespace

TEST(HttpOutgoingMessageTest, HostAndAuthorizationFromTheUrl) {
    struct Case {
        const char* url;
        const char* host;
        const char* authorization;
    };
    const Case cases[] = {
        {"https://example.test/a", "example.test", "<absent>"},
        {"https://example.test:8443/a", "example.test:8443", "<absent>"},
        {"http://example.test:443/a", "example.test:443", "<absent>"},
        {"http://example.test/a", "example.test", "<absent>"},
        // "user:pass" in Base64.
        {"http://user:pass@example.test/a", "example.test", "Basic dXNlcjpwYXNz"},
    };
    for (const Case& c : cases) {
        HttpRequest request(HTTP_GET, c.url);
        EXPECT_EQ(OutgoingHeader(request, "Host"), c.host) << c.url;
        EXPECT_EQ(OutgoingHeader(request, "authorization"), c.authorization) << c.url;
        EXPECT_TRUE(request.logEnabled);
        EXPECT_FALSE(request.hideResponseBody);
    }
}

TEST(HttpOutgoingMessageTest, LogUrlShowsNoSecrets) {
    HttpRequest request(HTTP_GET, "https://user:pass@example.test:8443/o?X-Amz-Signature=abc&part=2&sig=s&X-Amz-Credential=k");
    EXPECT_EQ(request.logUrl, "https://example.test:8443/o?X-Amz-Signature=***&part=2&sig=***&X-Amz-Credential=***");
    HttpRequest given(HTTP_PUT, "https://example.test/o", "https://u:p@example.test/o?access_token=t", false);
    EXPECT_EQ(given.logUrl, "https://example.test/o?access_token=***");
    EXPECT_FALSE(given.logEnabled);
}

TEST(HttpOutgoingMessageTest, RangesAndBodies) {
    HttpRequest request(HTTP_GET, "http://example.test/f");
    request.SetRange(0, 99);
    EXPECT_EQ(OutgoingHeader(request, "Range"), "bytes=0-99");
    request.SetRange(100, -1);
    EXPECT_EQ(OutgoingHeader(request, "Range"), "bytes=100-");
    request.SetRange(-1, 5);
    EXPECT_EQ(OutgoingHeader(request, "Range"), "<absent>");
    EXPECT_EQ(FormatRangeHeader(-1, -1), "");

    request.SetBody(ByteVector(), CONTENT_TYPE_NONE);
    EXPECT_EQ(OutgoingHeader(request, "Content-Length"), "<absent>");
    EXPECT_EQ(request.headers.size(), 1u);  // Host
    request.SetBody(ByteVector("hello", 5), CONTENT_TYPE_NONE);
    EXPECT_EQ(OutgoingHeader(request, "Content-Length"), "5");
    EXPECT_EQ(OutgoingHeader(request, "Content-Type"), "<absent>");
    EXPECT_EQ(std::string(request.body.chars(), request.body.length), "hello");

    HttpRequest json(HTTP_POST, "http://example.test/api");
    json.SetBody(std::string_view("{\"a\":1}"));
    EXPECT_EQ(OutgoingHeader(json, "content-length"), "7");
    EXPECT_EQ(OutgoingHeader(json, "Content-Type"), "application/json");
    HttpRequest moved(std::move(json));
    EXPECT_EQ(std::string(moved.body.chars(), moved.body.length), "{\"a\":1}");
    EXPECT_EQ(json.body.length, 0u);
}

TEST(HttpOutgoingMessageTest, HeaderNamesIgnoreLetterCase) {
    HttpRequest request(HTTP_PUT, "http://example.test/f");
    request.SetBody(ByteVector("abc", 3), CONTENT_TYPE_OCTET_STREAM);
    request.SetHeader("content-length", "3");
    request.SetHeader("CONTENT-TYPE", "text/plain");
    int lengths = 0;
    for (const HttpHeaderMap::Field& field : request.headers) lengths += HttpHeaderNameEquals(field.name, "Content-Length");
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(OutgoingHeader(request, "Content-Type"), "text/plain");
    request.RemoveHeader("HOST");
    EXPECT_EQ(OutgoingHeader(request, "Host"), "<absent>");
}

TEST(HttpOutgoingMessageTest, MethodAndContentTypeTables) {
    struct Case {
        const char* text;
        HttpMethod method;
    };
    const Case cases[] = {
        {"GET", HTTP_GET},        {"HEAD", HTTP_HEAD},       {"POST", HTTP_POST},     {"PUT", HTTP_PUT},
        {"LIST", HTTP_LIST},      {"DELETE", HTTP_DELETE},   {"OPTIONS", HTTP_OPTIONS}, {"PATCH", HTTP_PATCH},
        {"GEX", HTTP_INVALID},    {"PUTX", HTTP_INVALID},    {"PU", HTTP_INVALID},    {"G", HTTP_INVALID},
        {"", HTTP_INVALID},       {"get", HTTP_INVALID},     {"!!INVALID!!", HTTP_INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpMethodFromText(c.text), c.method) << c.text;
    for (int m = HTTP_GET; m <= HTTP_INVALID; ++m) {
        EXPECT_EQ(HttpMethodFromText(HttpMethodName(HttpMethod(m))), HttpMethod(m));
        bool hasBody = m == HTTP_POST || m == HTTP_PUT || m == HTTP_DELETE || m == HTTP_PATCH;
        EXPECT_EQ(HttpMethodHasBody(HttpMethod(m)), hasBody) << m;
    }
    EXPECT_EQ(ContentTypeName(CONTENT_TYPE_NONE), "");
    EXPECT_EQ(ContentTypeName(CONTENT_TYPE_OCTET_STREAM), "application/octet-stream");
    EXPECT_EQ(ContentTypeName(CONTENT_TYPE_JSON), "application/json");
    EXPECT_EQ(ContentTypeName(CONTENT_TYPE_FORM), "application/x-www-form-urlencoded");
    EXPECT_EQ(ContentTypeName(CONTENT_TYPE_DIRECTORY), "application/directory");
}
