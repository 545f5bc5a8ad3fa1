// The test server's Google Storage mode (s3rver behind the front), reached
// by the agent's own HTTP client as Google Storage is: over TLS at gs.test,
// a bucket as its subdomain, the name resolved to 127.0.0.1 by the test's
// loopback names and the certificate checked against the test's CA alone.
// The requests are signed here with the shared Signature Version 4 helpers,
// in both header forms; the front checks them, maps them path style and
// answers what s3rver lacks (compose).

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/SigV4.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpClientTestSupport.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "util/posix/Timestamp.h"

namespace gs_front_server_test {

using testsupport::CloudServer;

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a request is signed; the defaults are the service's.
struct Signing {
    // Put in front of the date and content hash headers, so it selects the header form for the
    // whole signature.
    std::string prefix = "x-goog-";
    std::string secret = CloudServer::kGsSecret;
    // Part of the signed scope. The front accepts this name and refuses another, as the mismatch
    // rows show.
    std::string region = "nowhere-1";
    // Has an effect in the x-goog form only; Signed sends no project header with the other prefix.
    bool project = true;
};

struct Reply {
    HttpClientOutcome outcome;
    // Copied out of the connection during the exchange, so they can be read after it is gone.
    Headers headers;
};

// The tests share one server, started for the suite. A test is kept apart from the others by its
// own bucket, by a mark in the log and by clearing the faults at its end.
class GsFrontTest : public HttpClientNetTest {
protected:
    static void SetUpTestSuite() { server = new CloudServer(CloudServer::Mode::Gs); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The base first: its TearDown runs after a failed assertion too.
        HttpClientNetTest::SetUp();
        ASSERT_TRUE(server->Running()) << server->Failure();
        // Sends the name lookups of the test's connections to the loopback names. Without it the
        // service's host does not resolve.
        link.resolver = names_.resolver();
        ASSERT_TRUE(trust_->loaded());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The name used afterwards is the one NewBucket returns, not the test's name; an empty one
        // means failure.
        bucket = server->NewBucket(info->name());
        ASSERT_FALSE(bucket.empty()) << server->Failure();
        // Taken after the bucket was made, so the lines counted from here belong to the test's own
        // requests.
        mark = server->LogLines().size();
    }
    void TearDown() override {
        HttpClientNetTest::TearDown();
        link.resolver.reset();
        // The server outlives the test, so a fault left unused would hit a request of the next
        // one.
        server->ClearFaults();
    }

    // target: the encoded path and query after "/"; bucketName empty: the service host.
    HttpRequest Signed(HttpMethod method, const std::string& bucketName, const std::string& target,
                       const std::string& body = std::string(), const Headers& extra = {},
                       const Signing& signing = Signing()) {
        const std::string url =
            "https://" + (bucketName.empty() ? std::string() : bucketName + ".") + server->Endpoint() + "/" + target;
        HttpRequest request(method, url);
        // One reading of the clock serves both formats. Two readings around midnight could give a
        // stamp and a date of different days, and the signature would not match.
        const Timestamp now = Timestamp::Now();
        const std::string stamp = Timestamp::Format(now, kTimestampSignTime);
        const std::string date = Timestamp::Format(now, kTimestampSignDate);
        const std::string hash = Sha256Hex(body.data(), body.size());
        request.SetHeader(signing.prefix + "date", stamp);
        // Headers have to be in place before the canonical request is built below, as the
        // signature covers what the request holds at that moment.
        if (signing.prefix == "x-goog-" && signing.project) request.SetHeader("x-goog-project-id", CloudServer::kGsProject);
        request.SetHeader(signing.prefix + "content-sha256", hash);
        request.SetHeader("Content-Length", std::to_string(body.size()));
        for (const auto& [name, value] : extra) request.SetHeader(name, value);
        if (!body.empty()) request.SetBody(ByteVector(body.begin(), body.end()), CONTENT_TYPE_OCTET_STREAM);
        std::string signedHeaders;
        // Also yields the list of the headers that went into the signature. The Authorization
        // header has to name the same list, or the front would rebuild another canonical request.
        const std::string canonical = SigV4CanonicalRequest(request, hash, &signedHeaders);
        const std::string toSign = SigV4StringToSign(stamp, date, canonical, signing.region, "s3");
        // The date, the region and the service name must be the same here as in the string to
        // sign. The access id in the header is fixed, so a different secret shows up as a wrong
        // signature and not as an unknown key.
        const std::string signature = SigV4Signature(signing.secret, toSign, date, signing.region, "s3");
        request.SetHeader("Authorization", SigV4AuthorizationHeader(CloudServer::kGsAccessId, date, signature,
                                                                    signedHeaders, signing.region, "s3"));
        return request;
    }
    Reply Send(HttpRequest&& request, const Headers& unsigned_ = {}) {
        // Set after signing, so a new header is not covered by the signature, and one that
        // replaces a signed header contradicts it. The mismatch test depends on both.
        for (const auto& [name, value] : unsigned_) request.SetHeader(name, value);
        Reply reply;
        reply.outcome = Exchange(NewConnection(false), std::move(request), false, [&reply](HttpClientConnection& c) {
            for (const auto& field : c.result().headers) reply.headers.emplace_back(field.name, field.value);
        });
        return reply;
    }
    static std::string HeaderOf(const Reply& reply, const std::string& name) {
        // Header names are compared without regard to case, as HTTP requires. The fixed answer for
        // a missing header differs from an empty value.
        for (const auto& [n, v] : reply.headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return "<none>";
    }

    // Must be set before a fixture object is constructed, because the initializer of trust_ reads
    // the CA file from it. SetUpTestSuite runs early enough for that.
    static inline CloudServer* server = nullptr;
    testsupport::ScopedLoopbackNames names_{{CloudServer::kGsHost}};
    // Held by pointer so that a test can drop the trust halfway through and see the certificate
    // refused.
    std::unique_ptr<testsupport::ScopedTrustedCA> trust_ =
        std::make_unique<testsupport::ScopedTrustedCA>(server->CaFile());
    std::string bucket;
    size_t mark = 0;
};

TEST_F(GsFrontTest, BothHeaderFormsReachTheBucketOfTheVirtualHostWithGoogleMetadata) {
    // The upload in the x-amz form (no project), as the request base sends it.
    const std::string text = "0123456789 abc";
    // The path has an encoded space and an encoded non-ASCII letter, so the signature, the front's
    // mapping and the storage must agree on the encoding. The last braces set the prefix alone;
    // the other Signing fields keep their defaults.
    Reply put = Send(Signed(HTTP_PUT, bucket, "a%20b/%C3%BC", text, {{"x-amz-meta-mode", "420"}}, {"x-amz-"}));
    ASSERT_EQ(put.outcome.status, 200) << put.outcome.errorText << put.outcome.body;
    // The copy in the Google form of its headers, with new metadata.
    Reply copy = Send(Signed(HTTP_PUT, bucket, "copy",
                             std::string(), {{"x-goog-copy-source", "/" + bucket + "/a%20b/%C3%BC"},
                                             {"x-goog-metadata-directive", "REPLACE"}, {"x-goog-meta-mtime", "77"}}));
    ASSERT_EQ(copy.outcome.status, 200) << copy.outcome.body;
    // A copy is confirmed in the body as well as by the status, which tells it from a plain put of
    // an empty object.
    EXPECT_NE(copy.outcome.body.find("CopyObjectResult"), std::string::npos) << copy.outcome.body;

    Reply head = Send(Signed(HTTP_HEAD, bucket, "a%20b/%C3%BC"));
    ASSERT_EQ(head.outcome.status, 200) << head.outcome.errorText;
    // Stored through the x-amz form, the metadata comes back under the Google prefix only.
    EXPECT_EQ(HeaderOf(head, "x-goog-meta-mode"), "420");
    EXPECT_EQ(HeaderOf(head, "x-amz-meta-mode"), "<none>");
    Reply copied = Send(Signed(HTTP_HEAD, bucket, "copy"));
    ASSERT_EQ(copied.outcome.status, 200);
    EXPECT_EQ(HeaderOf(copied, "x-goog-meta-mtime"), "77");
    // REPLACE drops the source's metadata, so the copy has the mtime it was given and no mode.
    EXPECT_EQ(HeaderOf(copied, "x-goog-meta-mode"), "<none>");

    HttpRequest ranged = Signed(HTTP_GET, bucket, "a%20b/%C3%BC", std::string(), {{"Range", "bytes=3-6"}});
    Reply got = Send(std::move(ranged));
    // Both ends of the range count: bytes 3 to 6 are the four characters 3456.
    EXPECT_EQ(got.outcome.status, 206);
    EXPECT_EQ(got.outcome.body, "3456");

    // A listing with the valueless and the encoded parameters.
    Reply listed = Send(Signed(HTTP_GET, bucket, "?delimiter=%2F&list-type=2&prefix="));
    ASSERT_EQ(listed.outcome.status, 200) << listed.outcome.body;
    EXPECT_NE(listed.outcome.body.find("<Prefix>a b/</Prefix>"), std::string::npos) << listed.outcome.body;

    // The service host lists the buckets; the log holds the path-style targets.
    Reply buckets = Send(Signed(HTTP_GET, "", ""));
    ASSERT_EQ(buckets.outcome.status, 200);
    EXPECT_NE(buckets.outcome.body.find("<Name>" + bucket + "</Name>"), std::string::npos);
    const std::vector<std::string> lines = server->LogLinesSince(mark);
    // One upload, one copy, two heads, one ranged read, one bucket listing and one list of
    // buckets.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "PUT /" + bucket + "/a%20b/%C3%BC 200");
    EXPECT_EQ(lines[6], "GET / 200");
}

TEST_F(GsFrontTest, ComposeJoinsUpTo32SourcesAndCountsTheirComponents) {
    std::string whole;
    std::string components = "<ComposeRequest>";
    // Thirty-three objects are stored, but the first composition names the first 32. The remaining
    // one, p/32, is used by the second composition.
    for (int i = 0; i < 33; ++i) {
        const std::string part = "part " + std::to_string(i) + ";";
        ASSERT_EQ(Send(Signed(HTTP_PUT, bucket, "p/" + std::to_string(i), part, {}, {"x-amz-"})).outcome.status, 200);
        if (i < 32) {
            whole += part;
            components += "<Component><Name>p/" + std::to_string(i) + "</Name></Component>";
        }
    }
    Reply composed = Send(Signed(HTTP_PUT, bucket, "joined?compose", components + "</ComposeRequest>"));
    ASSERT_EQ(composed.outcome.status, 200) << composed.outcome.body;
    EXPECT_EQ(HeaderOf(composed, "x-goog-component-count"), "32");
    EXPECT_NE(HeaderOf(composed, "ETag"), "<none>");
    // The sources are joined in the order in which the request names them, the order in which
    // whole was built.
    EXPECT_EQ(Send(Signed(HTTP_GET, bucket, "joined")).outcome.body, whole);

    // A composed source counts its components.
    const std::string again = "<ComposeRequest><Component><Name>joined</Name></Component><Component><Name>p/32"
                              "</Name></Component></ComposeRequest>";
    Reply twice = Send(Signed(HTTP_PUT, bucket, "twice?compose", again));
    ASSERT_EQ(twice.outcome.status, 200) << twice.outcome.body;
    // The joined object brings its 32 components and p/32 adds one. The limit of 32 is on the
    // sources of one request, not on this total, so 33 is accepted here.
    EXPECT_EQ(HeaderOf(twice, "x-goog-component-count"), "33");

    std::string tooMany = "<ComposeRequest>";
    for (int i = 0; i < 33; ++i) tooMany += "<Component><Name>p/" + std::to_string(i) + "</Name></Component>";
    // Thirty-three sources that all exist are refused for their number alone, while one source
    // that does not exist gives 404.
    EXPECT_EQ(Send(Signed(HTTP_PUT, bucket, "no?compose", tooMany + "</ComposeRequest>")).outcome.status, 400);
    const std::string missing = "<ComposeRequest><Component><Name>nothing</Name></Component></ComposeRequest>";
    EXPECT_EQ(Send(Signed(HTTP_PUT, bucket, "no?compose", missing)).outcome.status, 404);
}

TEST_F(GsFrontTest, EveryMismatchIsRefusedWith403) {
    Signing wrongSecret;
    wrongSecret.secret = "another secret";
    Signing wrongRegion;
    wrongRegion.region = "us-east-1";
    Signing noProject;
    noProject.project = false;
    // Requests are signed while the table is built, and the added headers follow when a row is
    // sent. Metadata headers must be covered by the signature, whether they are new or changed; a
    // User-Agent may stay unsigned. A missing project is a malformed request, hence 400 and not
    // 403.
    struct Row {
        const char* name;
        HttpRequest request;
        Headers added;
        int status;
    } rows[] = {
        {"another secret", Signed(HTTP_GET, bucket, "x", "", {}, wrongSecret), {}, 403},
        {"another region", Signed(HTTP_GET, bucket, "x", "", {}, wrongRegion), {}, 403},
        {"a metadata header added unsigned", Signed(HTTP_PUT, bucket, "x", "1"), {{"x-goog-meta-mode", "1"}}, 403},
        {"a signed header changed", Signed(HTTP_PUT, bucket, "x", "1", {{"x-goog-meta-mode", "1"}}),
         {{"x-goog-meta-mode", "2"}}, 403},
        {"the x-goog form without its project", Signed(HTTP_GET, bucket, "x", "", {}, noProject), {}, 400},
        {"the client's own headers unsigned", Signed(HTTP_PUT, bucket, "x", "1"), {{"User-Agent", "test"}}, 200},
    };
    for (Row& row : rows) {
        // Sending uses the request up, so a row can be sent only once.
        Reply reply = Send(std::move(row.request), row.added);
        EXPECT_EQ(reply.outcome.status, row.status) << row.name << ": " << reply.outcome.body;
        if (row.status == 403) {
            EXPECT_NE(reply.outcome.body.find("SignatureDoesNotMatch"), std::string::npos) << row.name;
        }
    }
    // The server saw only the one request that was signed right.
    size_t forwarded = 0;
    // The comparison adds 0 or 1 for a line. The leading space ties the match to the status at the
    // end of a line.
    for (const std::string& line : server->LogLinesSince(mark)) forwarded += line.find(" 200") != std::string::npos;
    EXPECT_EQ(forwarded, 1u);
}

TEST_F(GsFrontTest, CompleteChecksThePartsAsTheServiceDoes) {
    Reply started = Send(Signed(HTTP_POST, bucket, "big?uploads"));
    ASSERT_EQ(started.outcome.status, 200) << started.outcome.body;
    const std::string& body = started.outcome.body;
    // Ten is the length of the opening tag, so the id runs from there to the closing tag.
    const size_t at = body.find("<UploadId>") + 10;
    const std::string id = body.substr(at, body.find("</UploadId>") - at);
    std::vector<std::string> etags;
    for (int n = 1; n <= 2; ++n) {
        Reply part = Send(Signed(HTTP_PUT, bucket, "big?partNumber=" + std::to_string(n) + "&uploadId=" + id,
                                 std::string(1000, static_cast<char>('a' + n))));
        ASSERT_EQ(part.outcome.status, 200) << part.outcome.body;
        // The completion must name each part with the ETag that its upload returned.
        etags.push_back(HeaderOf(part, "ETag"));
    }
    Reply listed = Send(Signed(HTTP_GET, bucket, "big?uploadId=" + id));
    ASSERT_EQ(listed.outcome.status, 200);
    EXPECT_NE(listed.outcome.body.find("<PartNumber>2</PartNumber>"), std::string::npos) << listed.outcome.body;
    std::string complete = "<CompleteMultipartUpload>";
    for (int n = 1; n <= 2; ++n)
        complete += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etags[n - 1] + "</ETag></Part>";
    complete += "</CompleteMultipartUpload>";
    Reply small = Send(Signed(HTTP_POST, bucket, "big?uploadId=" + id, complete));
    // Part 1 is not the last part and has 1000 bytes, below the 5 MiB minimum, so the completion
    // is refused although the numbers and ETags are right.
    EXPECT_EQ(small.outcome.status, 400);
    EXPECT_NE(small.outcome.body.find("EntityTooSmall"), std::string::npos) << small.outcome.body;
    // The refused completion leaves the upload in place, so the abort still finds it.
    EXPECT_EQ(Send(Signed(HTTP_DELETE, bucket, "big?uploadId=" + id)).outcome.status, 204);
}

// The test's CA and loopback names are what make gs.test reachable: the
// certificate names the service and its subdomains, the system's store does
// not hold its CA, and without the names nothing resolves.
TEST_F(GsFrontTest, TheServiceAndItsSubdomainsNeedTheTestsCAAndNames) {
    EXPECT_EQ(Send(Signed(HTTP_HEAD, bucket, "")).outcome.status, 200);
    EXPECT_EQ(Send(Signed(HTTP_GET, "", "")).outcome.status, 200);
    // The names still resolve at this point, so the connection gets as far as the certificate and
    // fails there.
    trust_.reset();
    const HttpClientOutcome untrusted = Send(Signed(HTTP_HEAD, bucket, "")).outcome;
    EXPECT_EQ(untrusted.error, uint64_t(SE_ENC_PEER_VERIFY_ERROR)) << untrusted.errorText;
    link.resolver.reset();
    const HttpClientOutcome unresolved = Send(Signed(HTTP_HEAD, bucket, "")).outcome;
    EXPECT_NE(unresolved.error, 0u);
    // No reply arrived, so there is an error and no HTTP status. The lookup comes before TLS, so
    // it does not matter here that the trust is gone as well.
    EXPECT_EQ(unresolved.status, 0);
}

}  // namespace gs_front_server_test
