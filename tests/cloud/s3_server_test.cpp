// The S3 requests against a real S3-compatible server on loopback (s3rver
// behind the front that checks every signature, tests/support): objects
// written, read in ranges, examined, copied and deleted; multipart uploads
// completed, listed page by page, aborted and refused; and what the
// requests make of a wrong secret, a missing key, a 200 that carries an
// error document and a body cut short.
//
// Each exchange goes through a cloud connection with its retry rule, over
// the agent's HTTP client; its pauses pass on a test clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "errors/SyncErrors.h"
#include "cloud/CloudStorage.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "fs/LineCapture.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/transfer/CloudCredentials.h"
#include "util/time/CoreClock.h"
#include "util/posix/Timestamp.h"

namespace s3_server_test {

using testsupport::CloudFault;
using testsupport::CloudServer;

constexpr size_t kMiB = 1024 * 1024;

// The pattern i * 7 alone repeats after 256 bytes. Adding i >> 12 shifts it by one from each 4 KiB
// block to the next: byte 0 is seed, byte 4096 is seed + 1, so swapped or repeated blocks show up
// in a comparison. A size of 1 gives just the seed.
ByteVector Bytes(size_t size, uint8_t seed) {
    ByteVector bytes;
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return bytes;
}

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records the connections' pauses instead of waiting them out.
class RecordingClock final : public CloudClock {
public:
    // The lock is needed because one clock serves the whole suite, and in the test with eight
    // senders their connections may pause at the same time.
    void Pause(std::chrono::milliseconds pause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(static_cast<int>(pause.count()));
    }
    // Moving the list out leaves it empty, so a call returns the pauses since the last one. A test
    // that checks pauses twice relies on this, and a call whose result is ignored simply clears
    // the list.
    std::vector<int> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(pauses_);
    }

private:
    std::mutex mutex_;
    std::vector<int> pauses_;
};

// The parameter picks the kind of server to start. The static members exist once per mode, so
// tests of one mode share settings, pool and clock, and set-up and tear-down run once per suite,
// not per test.
template <CloudServer::Mode M = CloudServer::Mode::Front>
class S3ServerTestT : public testsupport::CloudServerTest<M> {
protected:
    using Base = testsupport::CloudServerTest<M>;
    using Base::bucket;
    using Base::server;

    // The settings have to be registered and the link and interface bindings in place before
    // Net::Start, and the pool is made last, on top of the running network. The previous IPv6 flag
    // is kept because it is a global that outlives the suite.
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        link = new HttpClientTestLink;
        link->settings = settings;
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(link);
        InterfaceBindings::Init("", "");
        Net::Start(settings);
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = new HttpConnectionPool(context);
    }
    static void TearDownTestSuite() {
        // Taken down in reverse: the pool goes while the network still runs, and the link is
        // deleted only after the network has stopped and the global pointer to it is cleared.
        delete pool;
        pool = nullptr;
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        delete link;
        link = nullptr;
        settings.reset();
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
        Base::TearDownTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        // The wall clock is set once per test and nothing in the fixture moves it on, so requests
        // built within one test carry the same signing time.
        CoreWallNow.store(Timestamp::Now().seconds);
        CloudStorage::Instance().Load(BencodedDict());
        // The clock is shared by the suite, so pauses left by an earlier test are thrown away
        // before this one counts its own.
        clock.Take();
        // The server's log also spans the suite. From this position on, its lines belong to the
        // current test.
        mark = server->LogLines().size();
    }
    // The check looks for 403 lines logged after mark. A test that provokes a refusal on purpose
    // has to examine it itself and then move mark to the end of the log, or it fails here.
    void TearDown() override {
        // Every request this test sent was signed right.
        for (const std::string& line : server->LogLinesSince(mark))
            EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        CloudStorage::Instance().Load(BencodedDict());
        Base::TearDown();
    }

    // A fresh copy is made per call, so a test may change the secret, region or protocol without
    // touching the others. It asks the server for its endpoint, so a test that stops the server
    // has to call it beforehand.
    S3Credentials Credentials() const {
        S3Credentials c;
        c.bucket = bucket;
        c.region = "us-east-1";
        c.endpoint = server->Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccessKey;
        c.accessId = Secrets::String(CloudServer::kKeyId);
        c.accessSecret = Secrets::String(CloudServer::kSecret);
        return c;
    }

    // The request stays the caller's: the connection gets a pointer that
    // does not own it.
    template <class R>
    R& Exchange(R& request, const S3Credentials& credentials) {
        // The connection lives for one exchange only. Request returns after the last attempt,
        // pauses and further pages included, which is why callers can read the response straight
        // away.
        CloudConnection<R, S3Credentials> connection(credentials, CloudTransport{pool, &clock});
        connection.Request(std::shared_ptr<R>(&request, [](R*) {}));
        return request;
    }
    template <class R>
    R& Exchange(R& request) {
        return Exchange(request, Credentials());
    }

    // Uploads one part and returns its trimmed etag. A failure is recorded without ending the
    // test, since a fatal assertion cannot stand in a function that returns a value; the etag is
    // then empty and the caller has to decide whether to go on.
    std::string Upload(const std::string& key, uint32_t number, ByteVector&& data, const std::string& uploadId) {
        S3UploadPartRequest part(key, static_cast<int32_t>(number), uploadId, std::move(data));
        Exchange(part);
        EXPECT_FALSE(part.response.IsError()) << part.response.error.ToString();
        return part.response.part.etag;
    }

    static inline std::shared_ptr<TransferSettings> settings;
    static inline HttpClientTestLink* link = nullptr;
    static inline HttpConnectionPool* pool = nullptr;
    static inline uint8_t previousNoIpv6 = 0;
    static inline RecordingClock clock;
    size_t mark = 0;
};
using S3ServerTest = S3ServerTestT<>;

TEST_F(S3ServerTest, PutRangedGetHeadCopyDelete) {
    const ByteVector data = Bytes(100000, 3);
    // These values would not survive as raw headers: a line break ends the header, runs of spaces
    // are folded when signing, and the rest tests UTF-8 and the percent sign itself. They have to
    // come back byte for byte in the HEAD reply below.
    S3PutObjectRequest put("dir/a b~c.txt", ByteVector(data), {{"mode", "420"}, {"owner", "Jane  Doe "},
                                                               {"note", "line\r\nbreak J\xC3\xBCrgen 100%"}});
    Exchange(put);
    ASSERT_FALSE(put.response.IsError()) << put.response.error.ToString();
    EXPECT_FALSE(put.response.etag.empty());
    EXPECT_EQ(put.response.etag.find('"'), std::string::npos);

    // Offset 1000 and length 5000 ask for bytes 1000 to 5999, the same piece that substr cuts from
    // the original.
    S3GetObjectRequest ranged("dir/a b~c.txt", 1000, 5000);
    Exchange(ranged);
    ASSERT_FALSE(ranged.response.IsError()) << ranged.response.error.ToString();
    EXPECT_EQ(Text(ranged.response.data), Text(data).substr(1000, 5000));

    S3HeadObjectRequest head("dir/a b~c.txt");
    Exchange(head);
    ASSERT_FALSE(head.response.IsError()) << head.response.error.ToString();
    EXPECT_EQ(head.response.size, data.size());
    EXPECT_EQ(head.response.etag, put.response.etag);
    EXPECT_GT(head.response.lastModified, 0);
    // A map makes the comparison independent of the order in which the server returns the headers.
    std::map<std::string, std::string> metadata(head.response.metadata.begin(), head.response.metadata.end());
    const std::map<std::string, std::string> written = {
        {"mode", "420"}, {"owner", "Jane  Doe "}, {"note", "line\r\nbreak J\xC3\xBCrgen 100%"}};
    EXPECT_EQ(metadata, written);

    // s3rver reads the copy source with decodeURI, which leaves %2B and the
    // like encoded: the source key keeps to what both read alike.
    S3CopyObjectRequest copy("copy/of it", "dir/a b~c.txt", {{"mode", "384"}});
    Exchange(copy);
    ASSERT_FALSE(copy.response.IsError()) << copy.response.error.ToString();
    // The copy has the same bytes and was written in one piece, so its etag equals that of the
    // source.
    EXPECT_EQ(copy.response.etag, put.response.etag);
    EXPECT_GT(copy.response.lastModified, 0);
    S3HeadObjectRequest copied("copy/of it");
    Exchange(copied);
    ASSERT_FALSE(copied.response.IsError());
    // Owner and note are gone: giving metadata to a copy replaces the source's set as a whole
    // instead of merging the two.
    const std::vector<std::pair<std::string, std::string>> replaced = {{"mode", "384"}};
    EXPECT_EQ(copied.response.metadata, replaced);
    EXPECT_EQ(copied.response.size, data.size());

    S3DeleteObjectRequest remove("dir/a b~c.txt");
    Exchange(remove);
    EXPECT_FALSE(remove.response.IsError()) << remove.response.error.ToString();

    // A key that is not there: ENOENT, and not an error worth a log line.
    LineCapture log;
    S3GetObjectRequest gone("dir/a b~c.txt");
    Exchange(gone);
    EXPECT_EQ(gone.response.error.system_error, ENOENT);
    EXPECT_EQ(gone.response.error.http_status, 404);
    S3HeadObjectRequest headGone("dir/a b~c.txt");
    Exchange(headGone);
    EXPECT_EQ(headGone.response.error.system_error, ENOENT);
    // The capture covers both lookups, the GET whose 404 brings an error document and the HEAD
    // whose 404 has no body to explain it.
    EXPECT_TRUE(log.Matching("CloudResponse error").empty());
}

TEST_F(S3ServerTest, BucketsCreatedExaminedAndDeleted) {
    // S3 expects a location constraint when a bucket is created outside us-east-1 and none inside
    // it, so the two rounds cover both forms of the request.
    for (const char* region : {"us-east-1", "eu-west-1"}) {
        SCOPED_TRACE(region);
        S3Credentials fresh = Credentials();
        // The bucket is named by the credentials, not by the request. A name of its own keeps the
        // test from creating or deleting the bucket the fixture uses.
        fresh.bucket = bucket + "-" + region;
        fresh.region = region;
        S3CreateBucketRequest create;
        Exchange(create, fresh);
        ASSERT_FALSE(create.response.IsError()) << create.response.error.ToString();
        S3HeadBucketRequest head;
        Exchange(head, fresh);
        EXPECT_FALSE(head.response.IsError()) << head.response.error.ToString();
        S3DeleteBucketRequest remove;
        Exchange(remove, fresh);
        EXPECT_FALSE(remove.response.IsError()) << remove.response.error.ToString();
        S3HeadBucketRequest gone;
        Exchange(gone, fresh);
        // A missing bucket is reported like a missing key, as ENOENT.
        EXPECT_EQ(gone.response.error.system_error, ENOENT);
    }
}

TEST_F(S3ServerTest, MultipartUploadOfTwelveMiB) {
    const ByteVector whole = Bytes(12 * kMiB, 9);
    S3InitMultipartUploadRequest init("big/file.bin", {{"mode", "420"}});
    Exchange(init);
    ASSERT_FALSE(init.response.IsError()) << init.response.error.ToString();
    ASSERT_FALSE(init.response.uploadId.empty());
    const std::string id = init.response.uploadId;

    std::vector<S3Part> parts;
    // S3 demands at least 5 MiB for each part but the last, so 12 MiB split this way is a valid
    // upload with a short end.
    const size_t sizes[] = {5 * kMiB, 5 * kMiB, 2 * kMiB};
    size_t offset = 0;
    for (uint32_t n = 1; n <= 3; ++n) {
        // The parts are cut at offsets 0, 5 MiB and 10 MiB, so offset may be moved on only after
        // the piece is taken. The piece is a copy, and whole stays intact for the comparison at
        // the end.
        ByteVector part(whole.data() + offset, sizes[n - 1]);
        offset += sizes[n - 1];
        const std::string etag = Upload("big/file.bin", n, std::move(part), id);
        ASSERT_FALSE(etag.empty());
        parts.push_back({n, sizes[n - 1], etag});
    }
    S3ListPartsRequest listed("big/file.bin", id);
    Exchange(listed);
    ASSERT_FALSE(listed.response.IsError()) << listed.response.error.ToString();
    ASSERT_EQ(listed.response.parts.size(), 3u);
    EXPECT_EQ(listed.response.parts[2].size, 2 * kMiB);
    // A listing keeps the quotes that an upload reply loses, so one side is trimmed first.
    EXPECT_EQ(S3TrimQuotes(listed.response.parts[1].etag), parts[1].etag);

    // The list is moved into the request, so comparisons that need parts have to come before this
    // line.
    S3CompleteMultipartUploadRequest complete("big/file.bin", id, std::move(parts));
    Exchange(complete);
    ASSERT_FALSE(complete.response.IsError()) << complete.response.error.ToString();
    EXPECT_FALSE(complete.response.etag.empty());

    S3GetObjectRequest get("big/file.bin");
    Exchange(get);
    ASSERT_FALSE(get.response.IsError());
    // Comparing inside EXPECT_TRUE keeps a failure from printing 12 MiB of bytes twice.
    EXPECT_TRUE(get.response.data == whole);
    S3HeadObjectRequest head("big/file.bin");
    Exchange(head);
    EXPECT_EQ(head.response.size, whole.size());
}

TEST_F(S3ServerTest, TwoThousandFiveHundredPartsListedInPagesThenAborted) {
    S3InitMultipartUploadRequest init("many");
    Exchange(init);
    ASSERT_FALSE(init.response.IsError());
    const std::string id = init.response.uploadId;
    // Eight senders at once keep the test well inside its minute.
    std::atomic<uint32_t> next{1};
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            // Taking the number and counting up is one atomic step, so no part is sent twice or
            // left out. A sender stops at its first number above 2500, so the counter ends at 2509
            // with eight of them.
            for (uint32_t n = next++; n <= 2500; n = next++) {
                S3UploadPartRequest part("many", static_cast<int32_t>(n), id, Bytes(1, static_cast<uint8_t>(n)));
                Exchange(part);
                // Failures are counted here and asserted after the join, because a fatal assertion
                // would leave only this lambda and not the test.
                if (part.response.IsError() || part.response.part.etag.empty()) ++failed;
            }
        });
    for (std::thread& sender : senders) sender.join();
    ASSERT_EQ(failed.load(), 0);
    // Taken after the uploads, so that the lines that follow are those of the listing alone.
    const size_t before = server->LogLines().size();
    S3ListPartsRequest list("many", id);
    Exchange(list);
    ASSERT_FALSE(list.response.IsError()) << list.response.error.ToString();
    ASSERT_EQ(list.response.parts.size(), 2500u);
    // The parts arrived in no fixed order, yet the listing has to give them by number without
    // gaps: index 0 is part 1, index 2499 is part 2500.
    for (size_t i = 0; i < list.response.parts.size(); ++i) ASSERT_EQ(list.response.parts[i].number, int64_t(i + 1));
    const std::vector<std::string> pages = server->LogLinesSince(before);
    // With pages of 1000, the parts split into 1000, 1000 and 500, hence three requests. The last
    // must carry marker 2000 and no longer 1000, which shows that the marker is replaced, not
    // added.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].find("part-number-marker"), std::string::npos) << pages[0];
    EXPECT_NE(pages[1].find("part-number-marker=1000"), std::string::npos) << pages[1];
    EXPECT_NE(pages[2].find("part-number-marker=2000"), std::string::npos) << pages[2];
    EXPECT_EQ(pages[2].find("part-number-marker=1000"), std::string::npos) << pages[2];

    S3ListMultipartUploadsRequest uploads("");
    Exchange(uploads);
    ASSERT_FALSE(uploads.response.IsError()) << uploads.response.error.ToString();
    // Finding exactly one upload relies on a bucket in which no other test has left an unfinished
    // one.
    ASSERT_EQ(uploads.response.uploads.size(), 1u);
    EXPECT_EQ(uploads.response.uploads[0].uploadId, id);

    S3AbortMultipartUploadRequest abort("many", id);
    Exchange(abort);
    EXPECT_FALSE(abort.response.IsError()) << abort.response.error.ToString();
    S3ListPartsRequest after("many", id);
    Exchange(after);
    // Aborting removes the upload itself, not just its parts, so listing them gives ENOENT and not
    // an empty list.
    EXPECT_EQ(after.response.error.system_error, ENOENT);
    S3ListMultipartUploadsRequest none("");
    Exchange(none);
    EXPECT_TRUE(none.response.uploads.empty());
}

TEST_F(S3ServerTest, MultipartCopyFromRangesOfAnObject) {
    const ByteVector source = Bytes(6 * kMiB + 123, 5);
    S3PutObjectRequest put("src/whole", ByteVector(source));
    Exchange(put);
    ASSERT_FALSE(put.response.IsError()) << put.response.error.ToString();
    S3InitMultipartUploadRequest init("dst/copy");
    Exchange(init);
    const std::string id = init.response.uploadId;

    std::vector<S3Part> parts;
    // Each row is offset and length, not offset and end. The second starts at 5 MiB and covers the
    // remaining 1 MiB + 123 bytes; the first has the 5 MiB that S3 asks of a part that is not the
    // last.
    const uint64_t ranges[][2] = {{0, 5 * kMiB}, {5 * kMiB, source.size() - 5 * kMiB}};
    for (int64_t n = 1; n <= 2; ++n) {
        S3UploadPartCopyRequest copy("dst/copy", n, id, "src/whole", ranges[n - 1][0], ranges[n - 1][1]);
        Exchange(copy);
        ASSERT_FALSE(copy.response.IsError()) << copy.response.error.ToString();
        EXPECT_EQ(copy.response.part.number, n);
        EXPECT_EQ(copy.response.part.size, ranges[n - 1][1]);
        EXPECT_EQ(copy.response.part.etag.find('"'), std::string::npos);
        // The response fills in number, size and etag, so its part can go into the completion list
        // as it is.
        parts.push_back(copy.response.part);
    }
    // A part copy that answers 200 and then fails is a failed part.
    CloudFault fault;
    fault.kind = CloudFault::Kind::Error200;
    fault.method = "PUT";
    // The fault applies to requests whose URL holds this text, so it hits part 3. The two good
    // parts were copied before it was added.
    fault.match = "partNumber=3";
    fault.code = "SlowDown";
    ASSERT_TRUE(server->AddFault(fault));
    S3UploadPartCopyRequest failing("dst/copy", 3, id, "src/whole", 0, 10);
    Exchange(failing);
    EXPECT_TRUE(failing.response.IsError());
    EXPECT_EQ(failing.response.providerError, "SlowDown");
    EXPECT_TRUE(failing.response.part.etag.empty());

    // The failed part 3 is not in the list, so completing must still succeed and give exactly the
    // bytes of the source.
    S3CompleteMultipartUploadRequest complete("dst/copy", id, std::move(parts));
    Exchange(complete);
    ASSERT_FALSE(complete.response.IsError()) << complete.response.error.ToString();
    S3GetObjectRequest get("dst/copy");
    Exchange(get);
    EXPECT_TRUE(get.response.data == source);
}

TEST_F(S3ServerTest, CompleteWithAGapIsRefused) {
    S3InitMultipartUploadRequest init("gap");
    Exchange(init);
    const std::string id = init.response.uploadId;
    const std::string one = Upload("gap", 1, Bytes(5 * kMiB, 1), id);
    const std::string three = Upload("gap", 3, Bytes(100, 3), id);
    // Part 2 was never uploaded. It is listed with the genuine etag of part 1, so the refusal
    // comes from the missing part and not from a badly formed tag.
    S3CompleteMultipartUploadRequest complete("gap", id, {{1, 5 * kMiB, one}, {2, 5 * kMiB, one}, {3, 100, three}});
    Exchange(complete);
    EXPECT_TRUE(complete.response.IsError());
    EXPECT_EQ(complete.response.providerError, "InvalidPart");
    EXPECT_EQ(complete.response.error.http_status, 400);
    // S3 connections try a 400 again: every attempt refused alike.
    EXPECT_EQ(clock.Take().size(), 10u);
    EXPECT_TRUE(complete.response.etag.empty());
    S3HeadObjectRequest head("gap");
    Exchange(head);
    // A refused completion must not leave an object under the key.
    EXPECT_EQ(head.response.error.system_error, ENOENT);
}

TEST_F(S3ServerTest, WrongSecretIsOneRefusedRequest) {
    S3Credentials wrong = Credentials();
    wrong.accessSecret = Secrets::String("not the secret");
    const size_t before = server->LogLines().size();
    // The reply to a HEAD brings no error document, so EACCES has to follow from the status 403
    // alone.
    S3HeadObjectRequest head("anything");
    Exchange(head, wrong);
    EXPECT_EQ(head.response.error.system_error, EACCES);
    EXPECT_EQ(head.response.error.http_status, 403);
    const std::vector<std::string> sent = server->LogLinesSince(before);
    // A single log line and no pause show that a 403 is final, unlike the 400 in the test before.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(" 403"), std::string::npos);
    EXPECT_TRUE(clock.Take().empty());
    // Moves past the refusal that was wanted here, which the check in TearDown would otherwise
    // report.
    mark = server->LogLines().size();
}

TEST_F(S3ServerTest, NoSecretTokenOrSignatureReachesTheLogs) {
    S3Credentials wrong = Credentials();
    // The secret and the token are long and unusual texts, so finding one in the log could not be
    // a coincidence.
    wrong.accessSecret = Secrets::String("wrong-secret-0123456789");
    wrong.sessionToken = Secrets::String("session-token-0123456789");
    S3GetObjectRequest get("echoed");
    // The clock stands still here: the build sent is this one again.
    const std::string authorization = *get.BuildHttpRequest(wrong).FindHeader("Authorization");
    // The 10 is the length of "Signature=". The signature is the last field of the header, so the
    // rest of the text is the signature: 64 hex digits of an HMAC-SHA256.
    const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
    ASSERT_EQ(signature.size(), 64u);
    std::string everything;
    {
        LineCapture log;
        // Full HTTP logging is the hardest case for this check. It is switched off again inside
        // the block so that later tests do not inherit it.
        SetHttpLogAll(true);
        Exchange(get, wrong);
        SetHttpLogAll(false);
        // The empty pattern matches every captured line.
        for (const std::string& line : log.Matching("")) everything += line + "\n";
    }
    EXPECT_EQ(get.response.error.system_error, EACCES);
    EXPECT_EQ(get.response.providerError, "SignatureDoesNotMatch");
    // The refusal echoes all three.
    EXPECT_NE(Text(get.response.data).find(signature), std::string::npos);
    // Without this, the three searches below would also pass if nothing had been logged.
    EXPECT_FALSE(everything.empty());
    EXPECT_EQ(everything.find(signature), std::string::npos) << everything;
    EXPECT_EQ(everything.find("session-token-0123456789"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("wrong-secret-0123456789"), std::string::npos) << everything;
    mark = server->LogLines().size();
}

TEST_F(S3ServerTest, TwoHundredWithAnErrorDocumentIsTheProvidersError) {
    // The source has to exist, so that the copy can fail only through the fault.
    S3PutObjectRequest put("source", Bytes(10, 1));
    Exchange(put);
    ASSERT_FALSE(put.response.IsError());

    CloudFault fault;
    fault.kind = CloudFault::Kind::Error200;
    fault.method = "PUT";
    // This matches the path of the destination. The source key is sent in a header and the PUT
    // that created it is already done.
    fault.match = "/copied";
    fault.code = "InternalError";
    ASSERT_TRUE(server->AddFault(fault));
    S3CopyObjectRequest copy("copied", "source");
    Exchange(copy);
    EXPECT_TRUE(copy.response.IsError());
    EXPECT_EQ(copy.response.providerError, "InternalError");
    EXPECT_EQ(copy.response.error.code, SE_FS_CLOUD_ERROR);
    EXPECT_TRUE(copy.response.etag.empty());

    S3InitMultipartUploadRequest init("parts");
    Exchange(init);
    const std::string id = init.response.uploadId;
    const std::string etag = Upload("parts", 1, Bytes(10, 2), id);
    // The same fault is used again with a new target. A POST with uploadId= is the completion:
    // starting an upload is a POST with uploads=, and sending a part is a PUT.
    fault.method = "POST";
    fault.match = "uploadId=";
    ASSERT_TRUE(server->AddFault(fault));
    S3CompleteMultipartUploadRequest complete("parts", id, {{1, 10, etag}});
    Exchange(complete);
    EXPECT_TRUE(complete.response.IsError());
    EXPECT_EQ(complete.response.providerError, "InternalError");
}

TEST_F(S3ServerTest, BodyCutShortIsAnError) {
    S3InitMultipartUploadRequest init("cut");
    Exchange(init);
    const std::string id = init.response.uploadId;
    Upload("cut", 1, Bytes(10, 2), id);
    CloudFault fault;
    fault.kind = CloudFault::Kind::Truncate;
    fault.method = "GET";
    // A GET with an upload id is the part listing, so the upload prepared above is not affected.
    fault.match = "uploadId=";
    // One body cut short is tried again, and the listing comes whole.
    ASSERT_TRUE(server->AddFault(fault));
    S3ListPartsRequest retried("cut", id);
    Exchange(retried);
    EXPECT_FALSE(retried.response.IsError()) << retried.response.error.ToString();
    EXPECT_EQ(retried.response.parts.size(), 1u);
    // One pause of a second means one further attempt. Taking the list also empties it, so the
    // count further down starts from zero.
    EXPECT_EQ(clock.Take(), std::vector<int>{1000});
    // Every one cut short: an error once the attempts are spent.
    fault.count = -1;
    ASSERT_TRUE(server->AddFault(fault));
    S3ListPartsRequest list("cut", id);
    Exchange(list);
    EXPECT_TRUE(list.response.IsError());
    EXPECT_TRUE(list.response.parts.empty());
    EXPECT_EQ(clock.Take().size(), 10u);
    // The fault has no end of its own, so without this the last listing would fail as well.
    ASSERT_TRUE(server->ClearFaults());
    // The next listing is whole again.
    S3ListPartsRequest again("cut", id);
    Exchange(again);
    EXPECT_FALSE(again.response.IsError()) << again.response.error.ToString();
    EXPECT_EQ(again.response.parts.size(), 1u);
}

// A server of its own, stopped in the middle of the test.
class S3ServerStoppedTest : public S3ServerTest {};

TEST_F(S3ServerStoppedTest, NoServerMeansRetriesWithPausesThenFailure) {
    S3PutObjectRequest put("before", Bytes(10, 1));
    Exchange(put);
    ASSERT_FALSE(put.response.IsError()) << put.response.error.ToString();
    // Taken while the server still runs, because the endpoint is asked of the server.
    const S3Credentials credentials = Credentials();
    server->Stop();
    S3GetObjectRequest get("before");
    Exchange(get, credentials);
    EXPECT_TRUE(get.response.IsError());
    EXPECT_NE(get.response.error.code, 0u);
    // The pause doubles from one second up to a limit of 16 and stays there: ten pauses, so eleven
    // attempts. Waiting them out would take 15 + 96 = 111 seconds; the recording clock returns at
    // once.
    EXPECT_EQ(clock.Take(), (std::vector<int>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000, 16000, 16000}));
}

// s3rver over TLS, straight: a loopback endpoint keeps TLS when asked for
// it, and the service's certificate is checked against the client's trust
// store alone, whatever allow_untrusted_https says: no attempt is let
// through.
using S3ServerTlsTest = S3ServerTestT<CloudServer::Mode::Tls>;

TEST_F(S3ServerTlsTest, ObjectsTravelOverCheckedTlsAndAnUntrustedCertificateFailsAtOnce) {
    S3Credentials credentials = Credentials();
    credentials.proto = "https";
    {
        // This part has to run before the test CA is trusted below. The flag is global, so its
        // previous value is put back right after the exchange.
        const uint8_t previous = g_coreSettings.allow_untrusted_https;
        g_coreSettings.allow_untrusted_https = 1;
        S3PutObjectRequest refused("untrusted", Bytes(10, 2));
        Exchange(refused, credentials);
        g_coreSettings.allow_untrusted_https = previous;
        EXPECT_EQ(refused.response.error.code, uint64_t(SE_ENC_PEER_VERIFY_ERROR)) << refused.response.error.ToString();
        // Every attempt is refused; a transport failure is tried again under
        // the connection's one rule, as any other.
        EXPECT_EQ(clock.Take(), (std::vector<int>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000, 16000, 16000}));
    }
    // The CA is trusted for as long as this object lives, so it has to stay in scope until both
    // exchanges are done.
    testsupport::ScopedTrustedCA trust(server->CaFile());
    ASSERT_TRUE(trust.loaded());
    const ByteVector data = Bytes(300000, 5);
    S3PutObjectRequest put("over tls", ByteVector(data));
    Exchange(put, credentials);
    ASSERT_FALSE(put.response.IsError()) << put.response.error.ToString();
    S3GetObjectRequest get("over tls", 100, 200000);
    Exchange(get, credentials);
    ASSERT_FALSE(get.response.IsError()) << get.response.error.ToString();
    EXPECT_EQ(Text(get.response.data), Text(data).substr(100, 200000));
    // The pauses of the refused upload were taken out above, so an empty list means that both
    // transfers succeeded at their first attempt.
    EXPECT_TRUE(clock.Take().empty());
}

}  // namespace s3_server_test
