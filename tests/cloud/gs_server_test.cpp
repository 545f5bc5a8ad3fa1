// The Google Storage requests against s3rver behind the front in its Google
// Storage mode: over TLS at gs.test (resolved to 127.0.0.1 by the test's
// loopback names, the certificate checked against the test's CA alone), a
// bucket as its subdomain, every request signed for region "nowhere-1" in
// the header form the request base gives it. The front refuses any
// signature it does not compute itself with 403; no request here meets
// one, but the one signed with a wrong secret.
//
// Each exchange goes through a cloud connection with its retry rule, over
// the agent's HTTP client; its pauses pass on a test clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/gs/requests/GSBucketRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/gs/requests/GSMultipartRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "errors/SyncErrors.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/transfer/CloudCredentials.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace gs_server_test {

using testsupport::CloudServer;

constexpr size_t kMiB = 1024 * 1024;

// The product i * 7 repeats every 256 bytes, and i >> 12 adds one more for each 4 KiB block, so
// equal offsets in neighbouring blocks differ. With seed 1, byte 0 is 1, byte 1 is 8 and byte 4096
// is 2. Two seeds give different data at the same offset.
ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

class GSServerTest : public testsupport::CloudServerTest<CloudServer::Mode::Gs> {
protected:
    using Base = testsupport::CloudServerTest<CloudServer::Mode::Gs>;

    static void SetUpTestSuite() {
        // The client starts after the base has set up its part and stops before the base takes it
        // down. The one http object serves all tests of the suite, so whatever a test leaves in it
        // reaches the next one.
        Base::SetUpTestSuite();
        http.Start();
    }
    static void TearDownTestSuite() {
        http.Stop();
        Base::TearDownTestSuite();
    }
    // The shared client borrows this fixture's resolver, and the registry is emptied so that no
    // record loaded elsewhere plays a part.
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(trust_.loaded());
        http.link->resolver = names_.resolver();
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        // Taken last, so that the log check in TearDown sees only lines written after this point.
        mark = server->LogLines().size();
    }
    void TearDown() override {
        // Every request of the test but the one it signed wrong was accepted.
        if (!expect403) {
            // The blank before 403 keeps a longer number that merely ends in those digits, such as
            // 1403, from matching.
            for (const std::string& line : server->LogLinesSince(mark))
                EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        }
        // The client outlives names_, which goes away with the fixture, so the resolver must not
        // stay behind in it. Pauses still on the clock are taken off too, because tests end by
        // expecting Take() to be empty.
        http.link->resolver.reset();
        CloudStorage::Instance().Load(BencodedDict());
        http.clock.Take();
        Base::TearDown();
    }

    // Each call builds a new record, so a test can clear the bucket, rename it or spoil the secret
    // in its own copy without touching other exchanges.
    GSCredentials Credentials() const {
        GSCredentials c;
        c.bucket = bucket;
        c.project = CloudServer::kGsProject;
        c.endpoint = server->Endpoint();
        c.authType = CloudAuthType::kAccessKey;
        c.accessId = Secrets::String(CloudServer::kGsAccessId);
        c.accessSecret = Secrets::String(CloudServer::kGsSecret);
        return c;
    }

    // Sends the request over a connection of its own and returns the same object, so that a check
    // can read the response in the same expression. The response is read as soon as this returns,
    // so the exchange has to be over by then.
    template <class R>
    R& Exchange(R& request, const GSCredentials& credentials) {
        CloudConnection<R, GSCredentials> connection(credentials, http.Transport());
        // The request lives on the test's stack while the connection takes a shared pointer. The
        // empty deleter leaves ownership with the test; with the default one the stack object
        // would be deleted.
        connection.Request(std::shared_ptr<R>(&request, [](R*) {}));
        return request;
    }
    template <class R>
    R& Exchange(R& request) {
        return Exchange(request, Credentials());
    }

    static inline testsupport::CloudTestHttp http;
    testsupport::ScopedLoopbackNames names_{{CloudServer::kGsHost}};
    // Member initializers run before SetUp, so server must already exist when the fixture is
    // constructed. SetUp then asserts that the CA was loaded.
    testsupport::ScopedTrustedCA trust_{server->CaFile()};
    size_t mark = 0;
    bool expect403 = false;
};

TEST_F(GSServerTest, TheFrontAcceptsObjectAndBucketRequestsInBothHeaderForms) {
    // A blank, a slash and the two UTF-8 bytes of "ü" in one name: the client and the front must
    // escape the path alike, or their signatures differ.
    const std::string name = "a b/\xC3\xBC";
    GSPutObjectRequest put(name, ByteVector(Bytes(1000, 1)), GSMetadata{{"mode", "33188"}, {"mtime", "86400"}});
    ASSERT_FALSE(Exchange(put).response.IsError()) << put.response.error.Format(true);
    EXPECT_FALSE(put.response.etag.empty());
    // HTTP puts an entity tag in double quotes. The response holds it bare, and the head, copy and
    // listing checks below compare it in that form.
    EXPECT_EQ(put.response.etag.find('"'), std::string::npos);

    // The x-goog form of a HEAD on "a b/ü".
    GSHeadObjectRequest head(name);
    ASSERT_FALSE(Exchange(head).response.IsError()) << head.response.error.Format(true);
    EXPECT_EQ(head.response.size, 1000u);
    EXPECT_EQ(head.response.etag, put.response.etag);
    EXPECT_GT(head.response.lastModified, 0);
    const std::vector<std::pair<std::string, std::string>> metadata = {{"mode", "33188"}, {"mtime", "86400"}};
    // The order in which metadata headers arrive is not part of the check, so the pairs are sorted
    // first; "mode" comes before "mtime".
    auto sorted = head.response.metadata;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, metadata);

    // The numbers are an offset and a length, not a first and last byte: bytes 100 to 149 are
    // expected.
    GSGetObjectRequest ranged(name, 100, 50);
    ASSERT_FALSE(Exchange(ranged).response.IsError());
    const ByteVector all = Bytes(1000, 1);
    EXPECT_EQ(Text(ranged.response.data), Text(all).substr(100, 50));

    // The metadata given to a copy replaces that of the source: "copied" ends up with its own mode
    // and no mtime. The content is the same, hence the equal etag.
    GSCopyObjectRequest copy("copied", name, GSMetadata{{"mode", "420"}});
    ASSERT_FALSE(Exchange(copy).response.IsError()) << copy.response.error.Format(true);
    EXPECT_EQ(copy.response.etag, put.response.etag);
    EXPECT_GT(copy.response.lastModified, 0);
    GSHeadObjectRequest copied("copied");
    Exchange(copied);
    EXPECT_EQ(copied.response.metadata, (std::vector<std::pair<std::string, std::string>>{{"mode", "420"}}));

    // The delimiter folds "a b/ü" into one entry, "a b", without its slash. It comes after
    // "copied" although it sorts before it, so objects precede folded prefixes, and entries[0] is
    // the object whose etag is known. The exact list also needs a bucket holding nothing else.
    GSListObjectsRequest top("", 1000, "/", "");
    ASSERT_FALSE(Exchange(top).response.IsError()) << top.response.error.Format(true);
    std::vector<std::string> names;
    for (const GSObjectEntry& entry : top.response.entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"copied", "a b"}));
    EXPECT_EQ(top.response.entries[0].etag, put.response.etag);

    // Every page of one a request, gathered in one exchange.
    for (int i = 0; i < 3; ++i) {
        GSPutObjectRequest small("p/" + std::to_string(i), ByteVector(Bytes(10, 2)));
        ASSERT_FALSE(Exchange(small).response.IsError());
    }
    GSListObjectsRequest paged("p/", 1, "", "");
    ASSERT_FALSE(Exchange(paged).response.IsError()) << paged.response.error.Format(true);
    EXPECT_EQ(paged.response.entries.size(), 1u);
    EXPECT_FALSE(paged.response.nextContinuationToken.empty());
    // A limit of -1 makes the request follow the pages to the end. It resumes after the entry
    // already listed, so two of the three small objects remain.
    GSListObjectsRequest gathered("p/", -1, "", paged.response.nextContinuationToken);
    ASSERT_FALSE(Exchange(gathered).response.IsError());
    EXPECT_EQ(gathered.response.entries.size(), 2u);

    GSHeadBucketRequest bucketHead;
    EXPECT_FALSE(Exchange(bucketHead).response.IsError()) << bucketHead.response.error.Format(true);
    GSCredentials service = Credentials();
    // Listing buckets addresses the service itself, so the credentials must name no bucket. Only
    // this test's bucket is counted, as others may exist beside it.
    service.bucket.clear();
    GSListBucketsRequest buckets;
    ASSERT_FALSE(Exchange(buckets, service).response.IsError()) << buckets.response.error.Format(true);
    EXPECT_EQ(std::count(buckets.response.names.begin(), buckets.response.names.end(), bucket), 1);

    GSDeleteObjectRequest remove("copied");
    EXPECT_FALSE(Exchange(remove).response.IsError());
    // Only a lookup that fails shows that the delete took effect and did not merely reply without
    // an error.
    GSHeadObjectRequest gone("copied");
    EXPECT_EQ(Exchange(gone).response.error.system_error, 2);

    GSCredentials fresh = Credentials();
    // The second bucket's name derives from the first, and nothing is put in it, as a bucket must
    // be empty to be deleted.
    fresh.bucket = bucket + "-made";
    GSCreateBucketRequest create;
    EXPECT_FALSE(Exchange(create, fresh).response.IsError()) << create.response.error.Format(true);
    GSDeleteBucketRequest drop;
    EXPECT_FALSE(Exchange(drop, fresh).response.IsError()) << drop.response.error.Format(true);
    // An empty clock means that no exchange above paused for a retry.
    EXPECT_TRUE(http.clock.Take().empty());
}

// The upload id from the first reply ties the parts, the listing and the completion together, and
// the entry returned for each part is collected in ascending order for the completion.
TEST_F(GSServerTest, TheFrontAcceptsMultipartAndComposeRequests) {
    GSInitMultipartUploadRequest init("big");
    ASSERT_FALSE(Exchange(init).response.IsError()) << init.response.error.Format(true);
    const std::string uploadId = init.response.uploadId;
    ASSERT_FALSE(uploadId.empty());
    std::vector<GSPart> parts;
    // Every part but the last must have at least 5 MiB, so the first has exactly that and the
    // second may be short.
    const ByteVector first = Bytes(5 * kMiB, 3);
    const ByteVector second = Bytes(1000, 4);
    // The list holds pointers to spare a copy of the large part. Each request gets its own copy of
    // the data, since both buffers are needed again for the checks after completion.
    for (const auto& [number, data] : {std::pair<int, const ByteVector*>{1, &first}, {2, &second}}) {
        GSUploadPartRequest part("big", number, uploadId, ByteVector(*data));
        ASSERT_FALSE(Exchange(part).response.IsError()) << part.response.error.Format(true);
        EXPECT_EQ(part.response.part.size, data->size());
        parts.push_back(part.response.part);
    }
    GSListPartsRequest listed("big", uploadId);
    ASSERT_FALSE(Exchange(listed).response.IsError()) << listed.response.error.Format(true);
    ASSERT_EQ(listed.response.parts.size(), 2u);
    EXPECT_EQ(listed.response.parts[1].size, 1000u);
    // An upload is listed only while it is open, so this has to come before the completion. The
    // prefix "b" matches "big".
    GSListMultipartUploadsRequest uploads("b");
    ASSERT_FALSE(Exchange(uploads).response.IsError()) << uploads.response.error.Format(true);
    ASSERT_EQ(uploads.response.uploads.size(), 1u);
    EXPECT_EQ(uploads.response.uploads[0].uploadId, uploadId);

    GSCompleteMultipartUploadRequest complete("big", uploadId, std::move(parts));
    ASSERT_FALSE(Exchange(complete).response.IsError()) << complete.response.error.Format(true);
    EXPECT_EQ(complete.response.key, "big");
    GSGetObjectRequest get("big");
    ASSERT_FALSE(Exchange(get).response.IsError());
    EXPECT_EQ(get.response.data.size(), first.size() + second.size());
    // Comparing the second part at offset 5242880 shows that the parts were joined in order; the
    // first is covered only by the total of 5243880 bytes.
    EXPECT_TRUE(std::equal(second.begin(), second.end(), get.response.data.begin() + first.size()));

    GSInitMultipartUploadRequest again("other");
    ASSERT_FALSE(Exchange(again).response.IsError());
    GSAbortMultipartUploadRequest abort("other", again.response.uploadId);
    EXPECT_FALSE(Exchange(abort).response.IsError()) << abort.response.error.Format(true);

    GSPutObjectRequest tail("tail", ByteVector(Bytes(10, 5)));
    ASSERT_FALSE(Exchange(tail).response.IsError());
    GSComposeObjectsRequest compose("joined", {"big", "tail"});
    ASSERT_FALSE(Exchange(compose).response.IsError()) << compose.response.error.Format(true);
    // "big" counts as one component although it was uploaded in two parts.
    EXPECT_EQ(compose.response.componentCount, 2);
    EXPECT_FALSE(compose.response.etag.empty());
    GSHeadObjectRequest joined("joined");
    // 5242880 + 1000 + 10 gives 5243890 bytes.
    EXPECT_EQ(Exchange(joined).response.size, first.size() + second.size() + 10);
}

TEST_F(GSServerTest, RepliesWithoutTheirRootAreIncompleteNeverEmpty) {
    // The fault answers two GETs with status 200 and is then used up: the bucket listing takes the
    // first, the object listing the second, and the repeated object listing reaches the server.
    testsupport::CloudFault rootless(testsupport::CloudFault::Kind::Reply, "GET", "", 2, 200);
    // The body does hold a bucket name, but outside the root element that either listing expects.
    // Taking it as a good reply would make a broken answer look like an empty or partial listing.
    rootless.body = "<Buckets><Bucket><Name>x</Name></Bucket></Buckets>";
    ASSERT_TRUE(server->AddFault(rootless));
    GSCredentials service = Credentials();
    service.bucket.clear();
    GSListBucketsRequest buckets;
    Exchange(buckets, service);
    EXPECT_EQ(buckets.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    EXPECT_EQ(buckets.response.error.message, "ListAllMyBucketsResult is missing from GSListBucketsRequest response");
    EXPECT_TRUE(buckets.response.names.empty());
    GSListObjectsRequest objects("", 1000, "/", "");
    Exchange(objects);
    EXPECT_EQ(objects.response.error.code, SE_HTTP_CLIENT_INCOMPLETE_BODY);
    EXPECT_TRUE(objects.response.entries.empty());
    // Once the server answers again, so do the listings.
    EXPECT_FALSE(Exchange(objects).response.IsError()) << objects.response.error.Format(true);
}

TEST_F(GSServerTest, AWrongSecretIsRefusedAfterOneRequest) {
    // Switches off the log check in TearDown, so the test has to look for the refusal in the log
    // itself.
    expect403 = true;
    GSCredentials wrong = Credentials();
    wrong.accessSecret = Secrets::String("not the secret");
    GSHeadObjectRequest head("anything");
    Exchange(head, wrong);
    EXPECT_EQ(head.response.error.system_error, 13);
    const std::vector<std::string> lines = server->LogLinesSince(mark);
    // One log line and no pause show that the refusal ended the exchange without a retry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" 403"), std::string::npos) << lines[0];
    EXPECT_TRUE(http.clock.Take().empty());
}

}  // namespace gs_server_test
