// The S3 listings without a server: what the object listing asks for in
// either version, how it pages, switches an endpoint to version 2, resumes
// a retry at the caller's marker and refuses a page whose marker does not
// move on; what the bucket listing makes of its replies.
//
// The set of version-2 endpoints lives for the whole process: each test
// that needs an endpoint outside it names one of its own (nothing is sent).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3ListRequests.h"
#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"
#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"

namespace s3_list_requests_test {

S3Credentials At(const std::string& endpoint) {
    S3Credentials c;
    c.bucket = "photos";
    c.region = "eu-west-1";
    c.endpoint = endpoint;
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String("S3RVER");
    c.accessSecret = Secrets::String("S3RVER");
    return c;
}

std::unique_ptr<HttpServerResponse> Reply(int status, const std::string& body) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

struct Page {
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    std::string truncated = "false";
    // The next-marker element ("NextMarker" or "NextContinuationToken") and
    // its text; none when the name is empty.
    std::string nextName;
    std::string next;
};

std::string Document(const Page& page) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>photos</Name>";
    xml += "<IsTruncated>" + page.truncated + "</IsTruncated>";
    if (!page.nextName.empty()) xml += "<" + page.nextName + ">" + page.next + "</" + page.nextName + ">";
    for (const std::string& key : page.keys)
        xml += "<Contents><Key>" + key + "</Key><LastModified>2024-03-01T10:20:30.500Z</LastModified>"
               "<ETag>&quot;e-" + key + "&quot;</ETag><Size>12</Size></Contents>";
    for (const std::string& prefix : page.prefixes)
        xml += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
    return xml + "</ListBucketResult>";
}

// The query of the request the listing would send now.
std::string QueryOf(S3ListObjectsRequest& list, const S3Credentials& credentials) {
    const std::string target = list.BuildHttpRequest(credentials).url.GetPathAndQuery();
    const size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::vector<std::string> Names(const S3ListObjectsResponse& response) {
    std::vector<std::string> names;
    for (const S3ObjectEntry& entry : response.entries) names.push_back(entry.name);
    return names;
}

TEST(S3ListObjects, AsksForWhatItWasGiven) {
    const S3Credentials v1 = At("127.0.0.1:901");
    const struct {
        int32_t max;
        const char* prefix;
        const char* delimiter;
        const char* query;
    } cases[] = {
        {1000, "docs/", "/", "delimiter=%2F&prefix=docs%2F"},
        {16, "docs/", "/", "delimiter=%2F&max-keys=16&prefix=docs%2F"},
        {1, "docs/", "", "max-keys=1&prefix=docs%2F"},
        {-1, "", "", "prefix="},
    };
    for (const auto& c : cases) {
        S3ListObjectsRequest list(c.prefix, c.max, c.delimiter, "");
        const HttpRequest request = list.BuildHttpRequest(v1);
        EXPECT_EQ(request.method, HTTP_GET);
        EXPECT_EQ(request.url.GetPathAndQuery(), std::string("/photos/?") + c.query) << c.max;
    }
    // The default endpoint is listed in version 2 from the first request on.
    S3Credentials global = At(std::string(kS3DefaultEndpoint));
    global.proto = "https";
    S3ListObjectsRequest list("", 1000, "/", "");
    EXPECT_EQ(QueryOf(list, global), "delimiter=%2F&list-type=2&prefix=");
}

TEST(S3ListObjects, ObjectsComeBeforeTheirPagesCommonPrefixes) {
    S3ListObjectsRequest list("a/", 1000, "/", "");
    list.BuildHttpRequest(At("127.0.0.1:901"));
    Page page;
    page.keys = {"a/1", "a/2", "a/3"};
    // The second prefix comes without its delimiter: it stays whole.
    page.prefixes = {"a/b/", "a/c"};
    EXPECT_TRUE(list.OnResponse(*Reply(200, Document(page))));
    ASSERT_FALSE(list.response.IsError()) << list.response.error.ToString();
    EXPECT_EQ(Names(list.response), (std::vector<std::string>{"a/1", "a/2", "a/3", "a/b", "a/c"}));
    const S3ObjectEntry& object = list.response.entries[0];
    EXPECT_EQ(object.etag, "e-a/1");
    EXPECT_EQ(object.size, 12u);
    EXPECT_EQ(object.lastModified, 1709288430);
    const S3ObjectEntry& folder = list.response.entries[3];
    EXPECT_EQ(folder.etag, "");
    EXPECT_EQ(folder.lastModified, -1);
    EXPECT_EQ(folder.size, 0u);
    EXPECT_TRUE(list.response.nextMarker.empty());
}

TEST(S3ListObjects, OnePageHandsItsMarkerToTheCaller) {
    const S3Credentials v1 = At("127.0.0.1:901");
    S3ListObjectsRequest first("a/", 2, "/", "");
    first.BuildHttpRequest(v1);
    // Any text but "false" means more.
    EXPECT_TRUE(first.OnResponse(*Reply(200, Document({{"a/1", "a/2"}, {}, "yes", "NextMarker", "a/2"}))));
    EXPECT_EQ(first.response.nextMarker, "a/2");
    EXPECT_FALSE(first.response.nextIsToken);

    S3ListObjectsRequest next("a/", 2, "/", first.response.nextMarker, first.response.nextIsToken);
    EXPECT_EQ(QueryOf(next, v1), "delimiter=%2F&marker=a%2F2&max-keys=2&prefix=a%2F");
    // A retry lists from the caller's marker again, not from the start.
    next.OnResponse(*Reply(503, ""));
    next.Reset();
    EXPECT_EQ(QueryOf(next, v1), "delimiter=%2F&marker=a%2F2&max-keys=2&prefix=a%2F");
}

TEST(S3ListObjects, WithoutAMaximumEveryPageIsGatheredInOneExchange) {
    const S3Credentials v1 = At("127.0.0.1:901");
    S3ListObjectsRequest all("", -1, "", "");
    EXPECT_EQ(QueryOf(all, v1), "prefix=");
    EXPECT_FALSE(all.OnResponse(*Reply(200, Document({{"k1"}, {}, "true", "NextMarker", "k1"}))));
    EXPECT_EQ(QueryOf(all, v1), "marker=k1&prefix=");
    EXPECT_FALSE(all.OnResponse(*Reply(200, Document({{"k2"}, {}, "true", "NextMarker", "k2"}))));
    // Exactly one marker: the second page's.
    EXPECT_EQ(QueryOf(all, v1), "marker=k2&prefix=");
    EXPECT_TRUE(all.OnResponse(*Reply(200, Document({{"k3"}, {}, "false", "", ""}))));
    EXPECT_EQ(Names(all.response), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_TRUE(all.response.nextMarker.empty());

    // A failed page drops what the exchange gathered; its retry starts over.
    S3ListObjectsRequest retried("", -1, "", "");
    retried.BuildHttpRequest(v1);
    EXPECT_FALSE(retried.OnResponse(*Reply(200, Document({{"k1"}, {}, "true", "NextMarker", "k1"}))));
    EXPECT_TRUE(retried.OnResponse(*Reply(500, "")));
    EXPECT_TRUE(retried.response.entries.empty());
    retried.Reset();
    EXPECT_EQ(QueryOf(retried, v1), "prefix=");
}

TEST(S3ListObjects, APageWhoseMarkerDoesNotMoveOnFailsTheListing) {
    const S3Credentials v1 = At("127.0.0.1:901");
    const S3Credentials v2 = At(std::string(kS3DefaultEndpoint));
    const struct {
        const char* what;
        const S3Credentials& credentials;
        const char* start;
        bool startIsToken;
        Page page;
    } cases[] = {
        {"the same marker", v1, "a/5", false, {{"a/5"}, {}, "true", "NextMarker", "a/5"}},
        {"a marker behind", v1, "a/5", false, {{"a/6"}, {}, "true", "NextMarker", "a/1"}},
        {"an empty marker", v1, "", false, {{"a/6"}, {}, "true", "NextMarker", ""}},
        {"the same token", v2, "t1", true, {{"a/6"}, {}, "true", "NextContinuationToken", "t1"}},
        {"an empty token", v2, "", false, {{"a/6"}, {}, "true", "NextContinuationToken", ""}},
        // Version 2 has nothing to switch to: no marker fails at once.
        {"no token", v2, "", false, {{"a/6"}, {}, "true", "", ""}},
    };
    for (const auto& c : cases) {
        for (const int32_t max : {1000, -1}) {
            S3ListObjectsRequest list("a/", max, "", c.start, c.startIsToken);
            list.BuildHttpRequest(c.credentials);
            auto reply = Reply(200, Document(c.page));
            EXPECT_TRUE(list.OnResponse(*reply)) << c.what;
            EXPECT_TRUE(list.response.IsError()) << c.what;
            EXPECT_EQ(list.response.error.code, SE_FS_CLOUD_ERROR) << c.what;
            EXPECT_TRUE(list.response.entries.empty()) << c.what;
            EXPECT_TRUE(list.response.nextMarker.empty()) << c.what;
            // Not a reply for the connection to try again.
            EXPECT_EQ(reply->errorCode, 0u) << c.what;
        }
    }
    // A token seen before in the same exchange: a cycle.
    S3ListObjectsRequest cycle("", -1, "", "");
    cycle.BuildHttpRequest(v2);
    EXPECT_FALSE(cycle.OnResponse(*Reply(200, Document({{"k1"}, {}, "true", "NextContinuationToken", "t1"}))));
    EXPECT_FALSE(cycle.OnResponse(*Reply(200, Document({{"k2"}, {}, "true", "NextContinuationToken", "t2"}))));
    EXPECT_TRUE(cycle.OnResponse(*Reply(200, Document({{"k3"}, {}, "true", "NextContinuationToken", "t1"}))));
    EXPECT_TRUE(cycle.response.IsError());
}

TEST(S3ListObjects, AnEndpointWithoutNextMarkersSwitchesToVersion2Once) {
    const S3Credentials credentials = At("127.0.0.1:902");
    ASSERT_FALSE(S3ListObjectsRequest::UsesVersion2(credentials.endpoint));
    LineCapture log;
    S3ListObjectsRequest list("docs/", 1000, "", "");
    EXPECT_EQ(QueryOf(list, credentials), "prefix=docs%2F");
    auto reply = Reply(200, Document({{"docs/a"}, {}, "true", "", ""}));
    EXPECT_TRUE(list.OnResponse(*reply));
    // The connection retries this reply at once; should it stop, the
    // caller sees an error, not a page without its marker.
    EXPECT_EQ(reply->errorCode, SE_NET_REQUEST_RESTART);
    EXPECT_TRUE(list.response.IsError());
    EXPECT_TRUE(S3ListObjectsRequest::UsesVersion2(credentials.endpoint));
    EXPECT_EQ(log.Matching("Looks like endpoint 127.0.0.1:902 does not support list-objects-v1, switch to v2 by "
                           "default for the endpoint.")
                  .size(),
              1u);
    list.Reset();
    EXPECT_EQ(QueryOf(list, credentials), "list-type=2&prefix=docs%2F");
    EXPECT_TRUE(list.OnResponse(*Reply(200, Document({{"docs/a"}, {}, "true", "NextContinuationToken", "tok"}))));
    EXPECT_FALSE(list.response.IsError());
    EXPECT_EQ(list.response.nextMarker, "tok");
    EXPECT_TRUE(list.response.nextIsToken);

    // Every later listing to the endpoint starts in version 2; a token is
    // sent as one.
    S3ListObjectsRequest next("docs/", 1000, "", "tok", true);
    EXPECT_EQ(QueryOf(next, credentials), "continuation-token=tok&list-type=2&prefix=docs%2F");
    EXPECT_EQ(log.Matching("Looks like endpoint").size(), 1u);
}

TEST(S3ListObjects, AVersion1MarkerAfterTheSwitchListsFromTheStartWithoutWhatWasGiven) {
    const S3Credentials credentials = At("127.0.0.1:903");
    // The caller had pages up to docs/b/ (a common prefix) in version 1.
    S3ListObjectsRequest list("docs/", 2, "/", "docs/b/");
    EXPECT_EQ(QueryOf(list, credentials), "delimiter=%2F&marker=docs%2Fb%2F&max-keys=2&prefix=docs%2F");
    auto reply = Reply(200, Document({{"docs/c"}, {}, "true", "", ""}));
    EXPECT_TRUE(list.OnResponse(*reply));
    ASSERT_EQ(reply->errorCode, SE_NET_REQUEST_RESTART);
    list.Reset();
    // No version-1 position goes as a token: the listing starts over.
    EXPECT_EQ(QueryOf(list, credentials), "delimiter=%2F&list-type=2&max-keys=2&prefix=docs%2F");
    // Pages with nothing new are passed over inside the exchange.
    EXPECT_FALSE(
        list.OnResponse(*Reply(200, Document({{"docs/a"}, {"docs/b/"}, "true", "NextContinuationToken", "t1"}))));
    EXPECT_EQ(QueryOf(list, credentials), "continuation-token=t1&delimiter=%2F&list-type=2&max-keys=2&prefix=docs%2F");
    EXPECT_TRUE(
        list.OnResponse(*Reply(200, Document({{"docs/b0", "docs/c"}, {}, "true", "NextContinuationToken", "t2"}))));
    EXPECT_FALSE(list.response.IsError());
    EXPECT_EQ(Names(list.response), (std::vector<std::string>{"docs/b0", "docs/c"}));
    EXPECT_EQ(list.response.nextMarker, "t2");
    EXPECT_TRUE(list.response.nextIsToken);
}

TEST(S3ListObjects, RepliesWithoutTheElementsReadFailTheListing) {
    LineCapture log;
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"not XML", "<ListBucketResult><IsTruncated>"},
        {"another document", "<ListAllMyBucketsResult/>"},
        {"no IsTruncated", "<ListBucketResult><Contents><Key>k</Key><ETag>e</ETag></Contents></ListBucketResult>"},
        // Without its ETag an object would read as a folder.
        {"no ETag", "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key></Contents>"
                    "</ListBucketResult>"},
        {"no Key", "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><ETag>e</ETag></Contents>"
                   "</ListBucketResult>"},
        {"no Prefix", "<ListBucketResult><IsTruncated>false</IsTruncated><CommonPrefixes/></ListBucketResult>"},
    };
    for (const auto& c : cases) {
        S3ListObjectsRequest list("", 1000, "/", "");
        list.BuildHttpRequest(At("127.0.0.1:901"));
        EXPECT_TRUE(list.OnResponse(*Reply(200, c.body))) << c.what;
        EXPECT_EQ(list.response.error.code, SE_FS_CLOUD_ERROR) << c.what;
        EXPECT_TRUE(list.response.entries.empty()) << c.what;
    }
    EXPECT_EQ(log.Matching("Failed to parse XML: <ListBucketResult><IsTruncated>").size(), 1u);
}

TEST(S3ListBuckets, ListsTheServiceRootsBuckets) {
    S3ListBucketsRequest list;
    // Whatever bucket the credentials name.
    EXPECT_EQ(list.BuildHttpRequest(At("127.0.0.1:901")).url.GetPathAndQuery(), "/");
    EXPECT_TRUE(list.OnResponse(*Reply(200, "<ListAllMyBucketsResult><Owner/><Buckets>"
                                            "<Bucket><Name>b1</Name>"
                                            "<CreationDate>2024-03-01T10:20:30.000Z</CreationDate></Bucket>"
                                            "<Bucket><Name>b2</Name><CreationDate>soon</CreationDate></Bucket>"
                                            "</Buckets></ListAllMyBucketsResult>")));
    ASSERT_FALSE(list.response.IsError());
    ASSERT_EQ(list.response.buckets.size(), 2u);
    EXPECT_EQ(list.response.buckets[0].name, "b1");
    EXPECT_EQ(list.response.buckets[0].creationDate, 1709288430);
    EXPECT_EQ(list.response.buckets[1].name, "b2");
    EXPECT_EQ(list.response.buckets[1].creationDate, -1);

    EXPECT_TRUE(list.OnResponse(*Reply(200, "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>")));
    EXPECT_FALSE(list.response.IsError());
    EXPECT_TRUE(list.response.buckets.empty());

    EXPECT_TRUE(list.OnResponse(*Reply(200, "<ListBucketResult/>")));
    EXPECT_TRUE(list.response.IsError());
    EXPECT_EQ(list.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    EXPECT_EQ(list.response.error.message, "ListAllMyBucketsResult is missing from S3ListBucketsRequest response");

    EXPECT_TRUE(list.OnResponse(*Reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")));
    EXPECT_EQ(list.response.error.http_status, 403);
    EXPECT_EQ(list.response.providerError, "AccessDenied");
    EXPECT_TRUE(list.response.buckets.empty());
}

}  // namespace s3_list_requests_test
