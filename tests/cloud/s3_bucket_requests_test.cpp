// The bucket requests without a server: what creating, examining and
// deleting the credentials' bucket sends, and what a reply gives.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/s3/requests/S3BucketRequests.h"
#include "fs/LineCapture.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"

namespace s3_bucket_requests_test {

// Builds the create, delete and head requests of a bucket from one fixed set of credentials and
// checks what would go out: method, path, headers and body. No connection is opened. The tests
// change a copy of the credentials where a case needs another region or no bucket. The head test
// also hands a reply made by hand to the request object and then reads the result from its
// response member, so that the parsing is covered as well.
S3Credentials Loopback() {
    S3Credentials c;
    c.bucket = "photos";
    c.region = "eu-west-1";
    c.endpoint = "127.0.0.1:9000";
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String("S3RVER");
    c.accessSecret = Secrets::String("S3RVER");
    return c;
}

std::string HeaderOf(const HttpRequest& request, const char* name) {
    const std::string* value = request.FindHeader(name);
    return value ? *value : "<none>";
}

// The body is a pointer with a length, so the string is built from both and does not rely on a
// terminating NUL.
std::string BodyOf(const HttpRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.body.data), request.body.length);
}

TEST(S3CreateBucket, LocationConstraintExceptForTheGlobalRegion) {
    S3CreateBucketRequest create;
    S3Credentials east = Loopback();
    // S3 takes us-east-1 as the region of a create request without a LocationConstraint, so the
    // body is empty here. The explicit Content-Length of 0 is still expected on the PUT.
    east.region = "us-east-1";
    const HttpRequest global = create.BuildHttpRequest(east);
    EXPECT_EQ(global.method, HTTP_PUT);
    EXPECT_EQ(global.url.GetPath(), "/photos/");
    EXPECT_EQ(BodyOf(global), "");
    EXPECT_EQ(HeaderOf(global, "Content-Length"), "0");

    const std::string body = BodyOf(create.BuildHttpRequest(Loopback()));
    // Searching backwards from position 0 can match at the very start alone, so the XML
    // declaration has to be the first bytes of the body.
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << body;
    EXPECT_NE(body.find("<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
              std::string::npos);
    EXPECT_NE(body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);

    // Without a bucket the request is still built, after a report.
    S3Credentials none = Loopback();
    none.bucket.clear();
    LineCapture log;
    EXPECT_EQ(create.BuildHttpRequest(none).method, HTTP_PUT);
    EXPECT_FALSE(log.Matching("assert failed sync/cloud/s3/requests/S3CreateBucketRequest:").empty());
}

TEST(S3DeleteBucket, IsADeleteOfTheBucket) {
    S3DeleteBucketRequest remove;
    const HttpRequest request = remove.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_DELETE);
    EXPECT_EQ(request.url.GetPath(), "/photos/");
}

TEST(S3HeadBucket, ServerHeaderErrorOrNot) {
    S3HeadBucketRequest head;
    const HttpRequest request = head.BuildHttpRequest(Loopback());
    EXPECT_EQ(request.method, HTTP_HEAD);
    EXPECT_EQ(request.url.GetPath(), "/photos/");
    // The unique_ptr owns the reply until the test ends. OnResponse gets a reference, and the raw
    // pointer serves to set the header first.
    HttpServerResponse* reply = new HttpServerResponse(404, std::string());
    std::unique_ptr<HttpServerResponse> owned(reply);
    reply->headers.Set("Server", "AmazonS3");
    head.OnResponse(*reply);
    EXPECT_EQ(head.response.server, "AmazonS3");
    // The 404 becomes ENOENT, while the server name is still taken from the same failed reply.
    EXPECT_EQ(head.response.error.system_error, ENOENT);
}

}  // namespace s3_bucket_requests_test
