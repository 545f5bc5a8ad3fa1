// Signature Version 4 against its published examples (the signing test
// suite and the S3 developer guide), the S3 URL forms, and the rules a
// signed S3 request follows: what is signed, how values are canonicalised,
// what a metadata value becomes on the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/SigV4.h"
#include "cloud/s3/S3Request.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/memory/ByteVector.h"

namespace s3_signing_test {

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signing test suite's context: region us-east-1, service "service".
constexpr const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kSuiteDate = "20150830T123600Z";
// The S3 guide's keys and time.
constexpr const char* kGuideSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kGuideDate = "20130524T000000Z";
// 2013-05-24T00:00:00Z.
constexpr int64_t kGuideSeconds = 1369353600;

struct Header {
    const char* name;
    const char* value;
};

struct PublishedCase {
    const char* name;
    HttpMethod method;
    const char* url;
    std::vector<Header> headers;
    const char* body;
    const char* service;
    const char* secret;
    const char* amzDate;
    const char* signedHeaders;
    const char* signature;
};

std::string SignatureOf(const PublishedCase& c, std::string* signedHeaders, std::string* canonical) {
    HttpRequest request(c.method, c.url);
    for (const Header& h : c.headers) request.SetHeader(h.name, h.value);
    const std::string body = c.body;
    const std::string payloadHash = Sha256Hex(body.data(), body.size());
    *canonical = SigV4CanonicalRequest(request, payloadHash, signedHeaders);
    const std::string amzDate = c.amzDate;
    const std::string date = amzDate.substr(0, 8);
    const std::string toSign = SigV4StringToSign(amzDate, date, *canonical, "us-east-1", c.service);
    return SigV4Signature(c.secret, toSign, date, "us-east-1", c.service);
}

TEST(SigV4, PublishedExamplesGiveTheirSignatures) {
    const std::string putHash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    const std::string putUrl = "https://examplebucket.s3.amazonaws.com/" + AwsUriEncode("test$file.text");
    const std::vector<PublishedCase> cases = {
        {"get-vanilla", HTTP_GET, "https://example.amazonaws.com/", {{"X-Amz-Date", kSuiteDate}}, "", "service",
         kSuiteSecret, kSuiteDate, "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case", HTTP_GET, "https://example.amazonaws.com/?Param2=value2&Param1=value1",
         {{"X-Amz-Date", kSuiteDate}}, "", "service", kSuiteSecret, kSuiteDate, "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        // Blanks around and inside values: trimmed and folded when signed.
        {"get-header-value-trim", HTTP_GET, "https://example.amazonaws.com/",
         {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}, {"X-Amz-Date", kSuiteDate}}, "", "service",
         kSuiteSecret, kSuiteDate, "host;my-header1;my-header2;x-amz-date",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"S3 ranged GET", HTTP_GET, "https://examplebucket.s3.amazonaws.com/test.txt",
         {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kGuideDate}}, "", "s3",
         kGuideSecret, kGuideDate, "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"S3 PUT of test$file.text", HTTP_PUT, putUrl.c_str(),
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"x-amz-content-sha256", putHash.c_str()},
          {"x-amz-date", kGuideDate},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "Welcome to Amazon S3.", "s3", kGuideSecret, kGuideDate,
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        // A parameter without value is signed "lifecycle=".
        {"S3 GET ?lifecycle", HTTP_GET, "https://examplebucket.s3.amazonaws.com/?lifecycle",
         {{"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kGuideDate}}, "", "s3", kGuideSecret, kGuideDate,
         "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"S3 GET ?max-keys=2&prefix=J", HTTP_GET, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
         {{"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kGuideDate}}, "", "s3", kGuideSecret, kGuideDate,
         "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const PublishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signedHeaders, canonical;
        EXPECT_EQ(SignatureOf(c, &signedHeaders, &canonical), c.signature) << canonical;
        EXPECT_EQ(signedHeaders, c.signedHeaders);
    }
}

TEST(SigV4, CanonicalFormsOfTheSuite) {
    HttpRequest request(HTTP_GET, "https://example.amazonaws.com/?Param2=value2&Param1=value1");
    request.SetHeader("X-Amz-Date", kSuiteDate);
    std::string signedHeaders;
    EXPECT_EQ(SigV4CanonicalRequest(request, kEmptyHash, &signedHeaders),
              std::string("GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
                          "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
                  kEmptyHash);
    EXPECT_EQ(SigV4StringToSign(kSuiteDate, "20150830", "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:"
                                                        "20150830T123600Z\n\nhost;x-amz-date\n" +
                                                            std::string(kEmptyHash),
                                "us-east-1", "service"),
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    EXPECT_EQ(SigV4AuthorizationHeader("AKIDEXAMPLE", "20150830",
                                       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31",
                                       "host;x-amz-date", "us-east-1", "service"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, HeaderValuesAreTrimmedAndFolded) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Jane  Doe ", "Jane Doe"}, {"  a \t b  ", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}, {"\ta\t", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(SigV4CanonicalHeaderValue(c.in), c.out) << '"' << c.in << '"';
}

TEST(SigV4, KeyEncodingKeepsUnreservedAndSlash) {
    EXPECT_EQ(AwsUriEncode("a-b_c.d~e/f"), "a-b_c.d~e/f");
    EXPECT_EQ(AwsUriEncode("a b+c=d&e%f"), "a%20b%2Bc%3Dd%26e%25f");
    EXPECT_EQ(AwsUriEncode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(AwsUriEncode("test$file.text"), "test%24file.text");
}

TEST(SigV4, HmacSha256OfRfc4231) {
    // RFC 4231 test case 2.
    const ByteVector key(std::string("Jefe"));
    const ByteVector mac = HmacSha256(key, "what do ya want for nothing?");
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : mac) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(S3Url, FormsFollowTheEndpoint) {
    const struct {
        const char* endpoint;
        const char* region;
        const char* bucket;
        const char* url;
    } cases[] = {
        {"s3.amazonaws.com", "us-east-1", "photos", "https://photos.s3.amazonaws.com/a%20b/c.txt"},
        {"s3.amazonaws.com", "us-east-1", "", "https://s3.amazonaws.com/a%20b/c.txt"},
        {"s3.amazonaws.com", "eu-west-1", "photos", "https://photos.s3-eu-west-1.amazonaws.com/a%20b/c.txt"},
        {"s3.amazonaws.com", "eu-west-1", "", "https://s3-eu-west-1.amazonaws.com/a%20b/c.txt"},
        // Any other endpoint is path style, a loopback one too.
        {"127.0.0.1:9000", "us-east-1", "photos", "https://127.0.0.1:9000/photos/a%20b/c.txt"},
        {"127.0.0.1:9000", "eu-west-1", "", "https://127.0.0.1:9000/a%20b/c.txt"},
        {"storage.example.net", "eu-west-1", "photos", "https://storage.example.net/photos/a%20b/c.txt"},
        // Compared as whole texts.
        {"S3.amazonaws.com", "us-east-1", "photos", "https://S3.amazonaws.com/photos/a%20b/c.txt"},
        {"s3.amazonaws.com", "US-EAST-1", "photos", "https://photos.s3-US-EAST-1.amazonaws.com/a%20b/c.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S3RequestUrl("https", c.endpoint, c.bucket, c.region, AwsUriEncode("a b/c.txt")), c.url)
            << c.endpoint << " " << c.region << " " << c.bucket;
}

TEST(S3Metadata, ValuesAHeaderCannotCarryAreEncodedAndComeBack) {
    const struct {
        std::string value;
        std::string wire;
    } cases[] = {
        {"plain value", "plain value"},
        {"Jane  Doe ", "Jane%20%20Doe%20"},
        {" lead", "%20lead"},
        {"line\r\nbreak", "line%0D%0Abreak"},
        {"tab\there", "tab%09here"},
        {"J\xC3\xBCrgen", "J%C3%BCrgen"},
        {"100%", "100%25"},
        {"%41", "%2541"},
        {"del\x7F", "del%7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3EncodeMetaValue(c.value), c.wire);
        EXPECT_EQ(S3DecodeMetaValue(S3EncodeMetaValue(c.value)), c.value);
    }
}

// A request of the base alone, built with given inputs.
class PlainS3Request final : public S3Request {
public:
    explicit PlainS3Request(std::string key, uint64_t offset = 0, uint64_t length = 0) : S3Request(std::move(key)) {
        rangeOffset_ = offset;
        rangeLength_ = length;
    }
    HttpRequest BuildHttpRequest(const S3Credentials&) override { return HttpRequest(HTTP_GET, "http://h/"); }
    bool OnResponse(HttpServerResponse&) override { return true; }
};

S3SigningInput Input(const char* endpoint, int64_t now = kGuideSeconds, const char* token = "") {
    S3SigningInput input;
    input.proto = "http";
    input.endpoint = endpoint;
    input.bucket = "photos";
    input.region = "eu-west-1";
    input.accessId = "AKIAIOSFODNN7EXAMPLE";
    input.accessSecret = kGuideSecret;
    input.sessionToken = token;
    input.now = now;
    return input;
}

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

std::string SignedHeadersOf(const HttpRequest& request) {
    const std::string auth = HeaderOf(request, "Authorization");
    const size_t from = auth.find("SignedHeaders=") + 14;
    return auth.substr(from, auth.find(',', from) - from);
}

// The request verifies: its own Authorization is what signing it again gives.
void ExpectSelfConsistent(const HttpRequest& request, const char* secret, const char* region) {
    std::string signedHeaders;
    const std::string canonical =
        SigV4CanonicalRequest(request, HeaderOf(request, "x-amz-content-sha256"), &signedHeaders);
    const std::string amzDate = HeaderOf(request, "x-amz-date");
    const std::string toSign = SigV4StringToSign(amzDate, amzDate.substr(0, 8), canonical, region, "s3");
    const std::string signature = SigV4Signature(secret, toSign, amzDate.substr(0, 8), region, "s3");
    EXPECT_NE(HeaderOf(request, "Authorization").find("Signature=" + signature), std::string::npos);
}

TEST(S3Request, GetWithoutPayloadSignsLengthZeroAndTheEmptyHash) {
    PlainS3Request get("a b/c.txt");
    const HttpRequest request = get.BuildSignedRequest(HTTP_GET, nullptr, 0, Input("127.0.0.1:9000"));
    EXPECT_EQ(request.url.ToString(), "http://127.0.0.1:9000/photos/a%20b/c.txt");
    EXPECT_EQ(HeaderOf(request, "Host"), "127.0.0.1:9000");
    EXPECT_EQ(HeaderOf(request, "Content-Length"), "0");
    EXPECT_EQ(HeaderOf(request, "x-amz-content-sha256"), kEmptyHash);
    EXPECT_EQ(HeaderOf(request, "x-amz-date"), kGuideDate);
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "<none>");
    EXPECT_EQ(HeaderOf(request, "x-amz-security-token"), "<none>");
    EXPECT_EQ(SignedHeadersOf(request), "content-length;host;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(HeaderOf(request, "Authorization").rfind(
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-1/s3/aws4_request, ", 0),
              0u);
    ExpectSelfConsistent(request, kGuideSecret, "eu-west-1");
}

TEST(S3Request, BodyRangeTokenAndOwnHeadersAreSigned) {
    PlainS3Request put("k", 100, 50);
    put.SetHeader("x-amz-meta-owner", "Jane  Doe ");
    const std::string body = "Welcome to Amazon S3.";
    const HttpRequest request =
        put.BuildSignedRequest(HTTP_PUT, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                               Input("s3.amazonaws.com", kGuideSeconds, "session-token"));
    EXPECT_EQ(request.url.ToString(), "http://photos.s3-eu-west-1.amazonaws.com/k");
    EXPECT_EQ(HeaderOf(request, "Content-Length"), "21");
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderOf(request, "x-amz-content-sha256"),
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(HeaderOf(request, "Range"), "bytes=100-149");
    EXPECT_EQ(HeaderOf(request, "x-amz-security-token"), "session-token");
    EXPECT_EQ(SignedHeadersOf(request),
              "content-length;content-type;host;range;x-amz-content-sha256;x-amz-date;x-amz-meta-owner;"
              "x-amz-security-token");
    std::string signedHeaders;
    const std::string canonical = SigV4CanonicalRequest(request, HeaderOf(request, "x-amz-content-sha256"), &signedHeaders);
    EXPECT_NE(canonical.find("\nrange:bytes=100-149\n"), std::string::npos);
    EXPECT_NE(canonical.find("\nx-amz-meta-owner:Jane Doe\n"), std::string::npos);
    ExpectSelfConsistent(request, kGuideSecret, "eu-west-1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.body.data), request.body.length), body);
}

TEST(S3Request, QueryIsSortedEncodedAndValuelessParametersSignAsNameEquals) {
    PlainS3Request list("");
    list.AddQueryParam("uploads", "");
    list.AddQueryParam("prefix", "a/b c");
    list.AddQueryParam("max-keys", "2");
    ASSERT_EQ(list.GetQueryParams().size(), 3u);
    EXPECT_EQ(list.GetQueryParams()[0].first, "max-keys");
    EXPECT_EQ(list.GetQueryParams()[2].first, "uploads");
    const HttpRequest request = list.BuildSignedRequest(HTTP_GET, nullptr, 0, Input("127.0.0.1:9000"));
    EXPECT_EQ(request.url.GetPathAndQuery(), "/photos/?max-keys=2&prefix=a%2Fb%20c&uploads=");
    std::string signedHeaders;
    const std::string canonical = SigV4CanonicalRequest(request, kEmptyHash, &signedHeaders);
    EXPECT_NE(canonical.find("\nmax-keys=2&prefix=a%2Fb%20c&uploads=\n"), std::string::npos);

    list.SetQueryParam("prefix", "x");
    list.RemoveQueryParam("uploads");
    ASSERT_EQ(list.GetQueryParams().size(), 2u);
    EXPECT_EQ(list.GetQueryParams()[1].second, "x");
}

TEST(S3Request, EveryBuildSignsWithItsOwnTime) {
    PlainS3Request get("k");
    const HttpRequest first = get.BuildSignedRequest(HTTP_GET, nullptr, 0, Input("127.0.0.1:9000", kGuideSeconds));
    const HttpRequest second =
        get.BuildSignedRequest(HTTP_GET, nullptr, 0, Input("127.0.0.1:9000", kGuideSeconds + 1));
    EXPECT_NE(HeaderOf(first, "x-amz-date"), HeaderOf(second, "x-amz-date"));
    EXPECT_NE(HeaderOf(first, "Authorization"), HeaderOf(second, "Authorization"));
}

TEST(S3Request, MetadataHeadersCarryNoLineBreak) {
    PlainS3Request put("k");
    put.SetMetadataHeaders({{"note", "one\r\nX-Injected: 1"}, {"owner", "Jane  Doe "}});
    EXPECT_EQ(put.GetHeaders().at("x-amz-meta-note"), "one%0D%0AX-Injected: 1");
    EXPECT_EQ(put.GetHeaders().at("x-amz-meta-owner"), "Jane%20%20Doe%20");
}

}  // namespace s3_signing_test
