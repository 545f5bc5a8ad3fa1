// The Azure Files request base and the file and share requests without a
// server: URLs and their log forms, the string-to-sign of a file creation
// line by line, query names and values in the canonical resource, SAS, and
// what each request sends and makes of recorded replies.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/af/AfRequest.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "fs/util/FileInfo.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/codec/Base64.h"
#include "util/string/StringHelpers.h"

namespace af_requests_test {

// 2021-03-04 05:06:07 UTC, a Thursday.
constexpr int64_t kNow = 1614834367;
constexpr char kDate[] = "Thu, 04 Mar 2021 05:06:07 GMT";

AfCredentials Default(const std::string& share = "s") {
    AfCredentials c;
    c.account = "acct";
    c.container = share;
    c.authType = CloudAuthType::kAccountKey;
    c.key = Secrets::String(Base64Encode("account key bytes", 17));
    return c;
}

// A request of the base alone, as a listing or a file call would fill it.
class BareRequest final : public AfRequest {
public:
    explicit BareRequest(std::string path, HttpMethod method = HTTP_GET, std::string body = std::string())
        : AfRequest(std::move(path)), method_(method), body_(std::move(body)) {}
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override {
        return MakeHttpRequest(method_, reinterpret_cast<const uint8_t*>(body_.data()), body_.size(), credentials,
                               kNow);
    }
    bool OnResponse(HttpServerResponse&) override { return true; }

private:
    HttpMethod method_;
    std::string body_;
};

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

std::vector<std::string> Lines(const std::string& text) { return SplitString(text, "\n", true); }

std::unique_ptr<HttpServerResponse> Reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body = std::string()) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    for (const auto& [name, value] : headers) reply->headers.Set(name, value);
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

// ---- Base

TEST(AfRequestBaseTest, TheStringToSignOfCreatingATenByteFile) {
    AfCreateFileRequest create("a.txt", FT_FILE, 10, -1, -1);
    const AfCredentials credentials = Default();
    const HttpRequest http = create.MakeHttpRequest(HTTP_PUT, nullptr, 0, credentials, kNow);
    const std::vector<std::string> expected = {
        "PUT", "", "", "", "", "", "", "", "", "", "", "",
        "x-ms-content-length:10",
        std::string("x-ms-date:") + kDate,
        "x-ms-file-attributes:None",
        "x-ms-file-creation-time:now",
        "x-ms-file-last-write-time:now",
        "x-ms-file-permission:inherit",
        "x-ms-type:file",
        "x-ms-version:2019-07-07",
        "/acct/s/a.txt",
    };
    const std::string text = AzStringToSign(http, "acct");
    EXPECT_EQ(Lines(text), expected);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(HeaderOf(http, "Content-Length"), "0");
    EXPECT_EQ(HeaderOf(http, "Content-Type"), "<none>");
    EXPECT_EQ(HeaderOf(http, "Authorization"), AzSharedKeyAuthorization("acct", credentials.key.View(), text));
    EXPECT_EQ(http.url.ToString(), "https://acct.file.core.windows.net/s/a.txt");
}

TEST(AfRequestBaseTest, UrlsAndCanonicalResourcesByEndpoint) {
    struct Case {
        std::string endpoint;
        std::string share;
        std::string path;
        std::string url;
        std::string logUrl;
        std::string resource;  // the last line of the string-to-sign
    };
    const std::string def(kAfDefaultEndpoint);
    const Case cases[] = {
        {def, "s", "", "https://acct." + def + "/s/", "https://secret." + def + "/s/", "/acct/s/"},
        {def, "", "", "https://acct." + def + "/", "https://secret." + def + "/", "/acct/"},
        {def, "s", "dir/a b.txt", "https://acct." + def + "/s/dir%2Fa%20b.txt",
         "https://secret." + def + "/s/dir%2Fa%20b.txt", "/acct/s/dir%2Fa%20b.txt"},
        // Any other endpoint, an emulator's with a port too: path style.
        {"127.0.0.1:10004", "s", "a.txt", "https://127.0.0.1:10004/acct/s/a.txt",
         "https://127.0.0.1:10004/secret/s/a.txt", "/acct/acct/s/a.txt"},
        // The blob service's endpoint is not this one's.
        {std::string(kAzDefaultEndpoint), "s", "a", "https://" + std::string(kAzDefaultEndpoint) + "/acct/s/a",
         "https://" + std::string(kAzDefaultEndpoint) + "/secret/s/a", "/acct/acct/s/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.path);
        AfCredentials credentials = Default(c.share);
        credentials.endpoint = c.endpoint;
        const AzUrl url = AfRequest::BuildUrl(c.path, credentials);
        EXPECT_EQ(url.url, c.url);
        EXPECT_EQ(url.logUrl, c.logUrl);
        BareRequest request(c.path);
        const HttpRequest http = request.BuildHttpRequest(credentials);
        EXPECT_EQ(http.logUrl, c.logUrl);
        EXPECT_EQ(HeaderOf(http, "x-ms-version"), "2019-07-07");
        EXPECT_EQ(Lines(AzStringToSign(http, "acct")).back(), c.resource);
    }
}

TEST(AfRequestBaseTest, QueryNamesAreSignedLowerCasedAndValuesDecoded) {
    BareRequest request("d");
    request.AddQueryParam("Comp", "a/b");
    request.AddQueryParam("marker", "first");
    request.AddQueryParam("marker", "M 2");
    const HttpRequest http = request.BuildHttpRequest(Default());
    // Of a repeated name the value added last travels and is signed.
    EXPECT_EQ(http.url.GetPathAndQuery(), "/s/d?Comp=a%2Fb&marker=M%202");
    const std::vector<std::string> lines = Lines(AzStringToSign(http, "acct"));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"/acct/s/d", "comp:a/b", "marker:M 2"}));
    request.RemoveQueryParam("marker");
    EXPECT_EQ(request.BuildHttpRequest(Default()).url.GetPathAndQuery(), "/s/d?Comp=a%2Fb");
}

TEST(AfRequestBaseTest, ABodyIsSignedWithItsLengthAndType) {
    BareRequest put("p", HTTP_PUT, "12345");
    const HttpRequest http = put.BuildHttpRequest(Default());
    const std::vector<std::string> lines = Lines(AzStringToSign(http, "acct"));
    EXPECT_EQ(lines[3], "5");
    EXPECT_EQ(lines[5], "application/octet-stream");
    EXPECT_EQ(HeaderOf(http, "Content-Length"), "5");
}

TEST(AfRequestBaseTest, ASasTokenAuthorisesWithoutASignature) {
    AfCredentials credentials = Default();
    credentials.authType = CloudAuthType::kSasToken;
    credentials.sasToken = Secrets::String("?sv=2019-07-07&ss=f&sig=S3cr3t%2B");
    BareRequest request("dir/a b");
    request.AddQueryParam("comp", "range");
    const HttpRequest http = request.BuildHttpRequest(credentials);
    EXPECT_EQ(HeaderOf(http, "Authorization"), "<none>");
    EXPECT_EQ(HeaderOf(http, "x-ms-date"), kDate);
    EXPECT_EQ(HeaderOf(http, "x-ms-version"), "2019-07-07");
    EXPECT_EQ(http.url.GetPathAndQuery(), "/s/dir%2Fa%20b?sv=2019-07-07&ss=f&sig=S3cr3t%2B&comp=range");
    EXPECT_EQ(http.logUrl, "https://secret.file.core.windows.net/s/dir%2Fa%20b?secret");
    EXPECT_EQ(http.logUrl.find("acct"), std::string::npos);
}

TEST(AfRequestBaseTest, TimeAndSizeHeaders) {
    BareRequest request("a");
    request.SetTimeHeader("x-ms-file-last-write-time", kNow);
    request.SetTimeHeader("x-ms-file-creation-time", -1);
    request.SetSizeHeader("x-ms-content-length", 18446744073709551615ull);
    EXPECT_EQ(request.GetHeaders().at("x-ms-file-last-write-time"), "2021-03-04T05:06:07.0000000Z");
    EXPECT_EQ(request.GetHeaders().at("x-ms-file-creation-time"), "now");
    EXPECT_EQ(request.GetHeaders().at("x-ms-content-length"), "18446744073709551615");
}

// ---- File and share requests

struct Sent {
    std::string method;
    std::string pathAndQuery;
    std::map<std::string, std::string> headers;
    std::string body;
};

Sent Send(AfRequest& request, const AfCredentials& credentials = Default()) {
    const HttpRequest http = request.BuildHttpRequest(credentials);
    Sent sent;
    sent.method = HttpMethodName(http.method);
    sent.pathAndQuery = http.url.GetPathAndQuery();
    for (const auto& field : http.headers)
        if (field.name != "x-ms-date" && field.name != "Authorization" && field.name != "Host")
            sent.headers[field.name] = field.value;
    sent.body = std::string(reinterpret_cast<const char*>(http.body.data), http.body.length);
    return sent;
}

using Headers = std::map<std::string, std::string>;

TEST(AfFileRequestsTest, WhatEachRequestSends) {
    struct Case {
        const char* what;
        std::shared_ptr<AfRequest> request;
        const char* method;
        const char* pathAndQuery;
        Headers headers;  // besides x-ms-version, Content-Length "0"
    };
    const std::string kTime = "2021-03-04T05:06:07.0000000Z";
    const Case cases[] = {
        {"properties with -1s", std::make_shared<AfSetFilePropertiesRequest>("a", FT_FILE, -1, -1, -1, -1), "PUT",
         "/s/a?comp=properties",
         {{"x-ms-file-last-write-time", "preserve"},
          {"x-ms-file-creation-time", "preserve"},
          {"x-ms-file-permission", "preserve"},
          {"x-ms-file-attributes", "preserve"}}},
        {"properties of a file", std::make_shared<AfSetFilePropertiesRequest>("a", FT_FILE, 7, kNow, kNow, 0x81),
         "PUT", "/s/a?comp=properties",
         {{"x-ms-content-length", "7"},
          {"x-ms-file-last-write-time", kTime},
          {"x-ms-file-creation-time", kTime},
          {"x-ms-file-permission", "preserve"},
          {"x-ms-file-attributes", "ReadOnly | None"}}},
        {"properties of a directory", std::make_shared<AfSetFilePropertiesRequest>("d", FT_DIRECTORY, 7, -1, -1, 0x2),
         "PUT", "/s/d?comp=properties&restype=directory",
         {{"x-ms-file-last-write-time", "preserve"},
          {"x-ms-file-creation-time", "preserve"},
          {"x-ms-file-permission", "preserve"},
          {"x-ms-file-attributes", "Hidden | Directory"}}},
        {"create a file", std::make_shared<AfCreateFileRequest>("dir/a b", FT_FILE, 10, kNow, -1), "PUT",
         "/s/dir%2Fa%20b",
         {{"x-ms-content-length", "10"},
          {"x-ms-type", "file"},
          {"x-ms-file-last-write-time", kTime},
          {"x-ms-file-creation-time", "now"},
          {"x-ms-file-permission", "inherit"},
          {"x-ms-file-attributes", "None"}}},
        {"create a directory", std::make_shared<AfCreateFileRequest>("d", FT_DIRECTORY, 10, -1, -1), "PUT",
         "/s/d?restype=directory",
         {{"x-ms-file-last-write-time", "now"},
          {"x-ms-file-creation-time", "now"},
          {"x-ms-file-permission", "inherit"},
          {"x-ms-file-attributes", "None"}}},
        {"delete a file", std::make_shared<AfDeleteFileRequest>("a", FT_FILE), "DELETE", "/s/a", {}},
        {"delete a directory", std::make_shared<AfDeleteFileRequest>("d", FT_DIRECTORY), "DELETE",
         "/s/d?restype=directory", {}},
        {"properties of a file read", std::make_shared<AfGetFilePropertiesRequest>("a", FT_FILE), "HEAD", "/s/a", {}},
        {"properties of a directory read", std::make_shared<AfGetFilePropertiesRequest>("d", FT_DIRECTORY), "HEAD",
         "/s/d?restype=directory", {}},
        {"whole read", std::make_shared<AfGetFileRequest>("a", 0, 0), "GET", "/s/a", {}},
        {"ranged read", std::make_shared<AfGetFileRequest>("a", 100, 50), "GET", "/s/a", {{"Range", "bytes=100-149"}}},
        {"ranges", std::make_shared<AfListRangesRequest>("a", 0, 0), "GET", "/s/a?comp=rangelist", {}},
        {"create share", std::make_shared<AfCreateShareRequest>(), "PUT", "/s/?restype=share", {}},
        {"delete share", std::make_shared<AfDeleteShareRequest>(), "DELETE", "/s/?restype=share", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sent sent = Send(*c.request);
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.pathAndQuery, c.pathAndQuery);
        Headers expected = c.headers;
        expected["x-ms-version"] = "2019-07-07";
        expected["Content-Length"] = "0";
        EXPECT_EQ(sent.headers, expected);
        EXPECT_EQ(sent.body, "");
    }
}

TEST(AfFileRequestsTest, ARangeIsWrittenWithItsBytes) {
    AfPutRangeRequest put("big.bin", 4194304, ByteVector("0123456789", 10));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A repeated attempt sends the data again.
        const Sent sent = Send(put);
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.pathAndQuery, "/s/big.bin?comp=range");
        EXPECT_EQ(sent.headers.at("Range"), "bytes=4194304-4194313");
        EXPECT_EQ(sent.headers.at("x-ms-write"), "update");
        EXPECT_EQ(sent.headers.at("Content-Length"), "10");
        EXPECT_EQ(sent.headers.at("Content-Type"), "application/octet-stream");
        EXPECT_EQ(sent.body, "0123456789");
    }
}

TEST(AfFileRequestsTest, TheCopySourceIsTheFullUrlAndLoggedWithoutSecrets) {
    AfCredentials credentials = Default();
    credentials.authType = CloudAuthType::kSasToken;
    credentials.sasToken = Secrets::String("?sig=S");
    AfCopyFileRequest copy("b", "dir/a");
    const HttpRequest http = copy.BuildHttpRequest(credentials);
    EXPECT_EQ(HeaderOf(http, "x-ms-copy-source"), "https://acct.file.core.windows.net/s/dir%2Fa?sig=S");
    const std::string* logged = http.logValues.Find("x-ms-copy-source");
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(*logged, "https://secret.file.core.windows.net/s/dir%2Fa?secret");
}

TEST(AfFileRequestsTest, AttributeTexts) {
    struct Write {
        int32_t bits;
        bool directory;
        const char* text;
    };
    const Write writes[] = {
        {0, false, "None"},
        {0x81, false, "ReadOnly | None"},
        {0x21, false, "ReadOnly | Archive"},
        {0, true, "Directory"},
        {0x2, true, "Hidden | Directory"},
        {0x10, false, "None"},
        {0x23107, false, "ReadOnly | Hidden | System | Temporary | Offline | NotContentIndexed | NoScrubData"},
    };
    for (const Write& w : writes) EXPECT_EQ(AfAttributesText(w.bits, w.directory), w.text) << w.bits;
    struct Read {
        const char* text;
        int32_t bits;
    };
    const Read reads[] = {
        {"ReadOnly | Archive", 0x21}, {"Directory", 0x10}, {" Hidden|System ", 0x6}, {"readonly", 0},
        {"", 0},                      {"None", 0x80},      {"Archive | Unknown", 0x20},
    };
    for (const Read& r : reads) EXPECT_EQ(AfParseAttributes(r.text), r.bits) << r.text;
}

TEST(AfFileRequestsTest, PropertiesReadFromTheReply) {
    AfGetFilePropertiesRequest head("a", FT_FILE);
    auto reply = Reply(200, {{"ETag", "\"0x8D9\""},
                             {"x-ms-file-id", "13835128424026341376"},
                             {"x-ms-file-parent-id", "0x10"},
                             {"x-ms-file-attributes", "ReadOnly | Archive"},
                             {"x-ms-file-last-write-time", "2021-03-04T05:06:07.9999999Z"},
                             {"x-ms-file-creation-time", "2021-03-04T05:06:00.0000000Z"}});
    reply->contentLength = 42;
    EXPECT_TRUE(head.OnResponse(*reply));
    const AfGetFilePropertiesResponse& got = head.response;
    EXPECT_FALSE(got.IsError());
    EXPECT_EQ(got.contentLength, 42u);
    EXPECT_EQ(got.fileId, 13835128424026341376ull);
    EXPECT_EQ(got.parentId, 16u);
    EXPECT_EQ(got.attributes, 0x21);
    EXPECT_EQ(got.lastWriteTime, kNow);
    EXPECT_EQ(got.creationTime, kNow - 7);
    EXPECT_EQ(got.etag, "0x8D9");

    // No file id, no times: 0 and -1.
    AfGetFilePropertiesRequest bare("a", FT_FILE);
    bare.OnResponse(*Reply(200, {}));
    EXPECT_EQ(bare.response.fileId, 0u);
    EXPECT_EQ(bare.response.lastWriteTime, -1);
    EXPECT_EQ(bare.response.creationTime, -1);

    // A 404 HEAD: only the status tells; the length is taken all the same.
    auto missing = Reply(404, {{"x-ms-file-id", "5"}});
    missing->contentLength = 3;
    bare.OnResponse(*missing);
    EXPECT_TRUE(bare.response.IsError());
    EXPECT_EQ(bare.response.error.http_status, 404);
    EXPECT_EQ(bare.response.error.system_error, 2);
    EXPECT_EQ(bare.response.fileId, 0u);
    EXPECT_EQ(bare.response.contentLength, 3u);
}

TEST(AfFileRequestsTest, CreateReadAndCopyReplies) {
    AfCreateFileRequest create("a", FT_FILE, 1, -1, -1);
    create.OnResponse(*Reply(201, {{"x-ms-file-last-write-time", "2021-03-04T05:06:07.5Z"},
                                   {"x-ms-file-creation-time", "not a time"}}));
    EXPECT_EQ(create.response.lastWriteTime, kNow);
    EXPECT_EQ(create.response.creationTime, -1);

    AfGetFileRequest read("a", 0, 0);
    read.OnResponse(*Reply(200, {{"x-ms-file-creation-time", "2021-03-04T05:06:07Z"}}, "content"));
    EXPECT_EQ(std::string(read.response.data.begin(), read.response.data.end()), "content");
    EXPECT_EQ(read.response.creationTime, kNow);
    // An error reply's body is kept: it holds the error document.
    read.OnResponse(*Reply(416, {}, "<Error/>"));
    EXPECT_TRUE(read.response.IsError());
    EXPECT_EQ(read.response.data.size(), 8u);

    struct CopyCase {
        const char* status;
        bool error;
    };
    for (const CopyCase& c : {CopyCase{"success", false}, CopyCase{"pending", true}, CopyCase{"", true}}) {
        SCOPED_TRACE(c.status);
        AfCopyFileRequest copy("b", "a");
        std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"e1\""},
                                                                    {"Last-Modified", kDate}};
        if (*c.status) headers.emplace_back("x-ms-copy-status", c.status);
        copy.OnResponse(*Reply(202, headers));
        EXPECT_EQ(copy.response.IsError(), c.error);
        EXPECT_EQ(copy.response.etag, "e1");
        EXPECT_EQ(copy.response.lastModified, kNow);
    }
}

TEST(AfFileRequestsTest, RangeLists) {
    AfListRangesRequest ranges("a", 0, 0);
    ranges.OnResponse(*Reply(200, {},
                             "<?xml version=\"1.0\"?><Ranges><Range><Start>0</Start><End>511</End></Range>"
                             "<Range><Start>1024</Start><End>1024</End></Range></Ranges>"));
    EXPECT_FALSE(ranges.response.IsError());
    EXPECT_EQ(ranges.response.ranges, (std::vector<AfRange>{{0, 512}, {1024, 1}}));
    for (const char* body : {"<Ranges><Range><Start>0</Start></Range></Ranges>",
                             "<Ranges><Range><Start>9</Start><End>3</End></Range></Ranges>", "<Ranges><Range>",
                             "<Other/>"}) {
        SCOPED_TRACE(body);
        ranges.OnResponse(*Reply(200, {}, body));
        EXPECT_TRUE(ranges.response.IsError());
        EXPECT_TRUE(ranges.response.ranges.empty());
    }
}

}  // namespace af_requests_test
