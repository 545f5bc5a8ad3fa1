// Cloud listings and the cloud connection test through the action handler,
// S3 against the test server (s3rver behind the verifying front): what each
// listing asks of which bucket and keeps, the paging over the provider's
// markers, the attempts, the replies of the connection test, and that the
// console's credentials are neither filed as the agent's nor logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "cloud/CloudConnection.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "logging/LogTestLines.h"
#include "support/CloudObjects.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/transfer/CloudCredentials.h"

namespace actions_cloud_test {

using actionstest::ActionsFixture;
using testsupport::CloudServer;
using testsupport::JsonValue;

constexpr char kSecret[] = "SECRET-7Q2X";

// Credentials dictionaries as the console sends them.
// Nothing listens there: an Azure Files request is tried on loopback, never
// at the service's default endpoint.
const std::string kAf =
    R"({"account":"acct","container":"s0","authType":"sas","sasToken":"t","endpoint":"127.0.0.1:1"})";
const std::string kOD = R"({"tenantId":"t1","root":"sites","drive":"d1","clientId":"c","authType":"secret",)"
                        R"("clientSecret":"cs"})";

struct Listing {
    std::string error;
    std::string listKey;
    std::vector<std::string> names;
    std::string token;
};

class ActionsCloudTest : public ActionsFixture {
protected:
    Listing List(const std::string& members) {
        const size_t index = Sent().size();
        Act(R"({"m":"action","action":"get_fs_entries_list","token":"C)" + std::to_string(index) + "\"," + members +
            "}");
        const JsonValue reply = WaitReply(index);
        Listing listing;
        listing.error = reply.String("error");
        if (!listing.error.empty()) return listing;
        const std::optional<JsonValue> info = testsupport::ParseJson(reply.String("info"));
        EXPECT_TRUE(info.has_value()) << reply.String("info");
        if (!info) return listing;
        for (const char* key : {"folders", "files"})
            if (const JsonValue* list = info->Find(key)) {
                listing.listKey = key;
                for (const JsonValue& item : list->items) listing.names.push_back(item.text);
            }
        listing.token = info->String("continuationToken");
        return listing;
    }

    // One request's replies, up to the final one.
    std::vector<JsonValue> Replies(const std::string& json) {
        const size_t first = Sent().size();
        Act(json);
        std::vector<JsonValue> replies;
        for (size_t i = first;; ++i) {
            const std::string text = WaitSent(i);
            if (text.empty()) break;
            replies.push_back(testsupport::ParseJson(text).value_or(JsonValue()));
            if (replies.back().Find("complete") == nullptr) break;
        }
        return replies;
    }
};


// ---- Listings

// S3 listings against the test server, each test in a bucket of its own
// (Azure Blob is listed on the emulator, Google Storage on the front in its
// Google Storage mode below).
class ActionsCloudServerTest : public ActionsCloudTest {
protected:
    static void SetUpTestSuite() { server = new CloudServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ActionsCloudTest::SetUp();
        ASSERT_TRUE(server->Running()) << server->Failure();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        bucket = server->NewBucket(info->name());
        ASSERT_FALSE(bucket.empty()) << server->Failure();
        mark = server->LogLines().size();
    }
    void TearDown() override {
        server->ClearFaults();
        ActionsCloudTest::TearDown();
    }

    // The console's credentials dictionary for the server.
    std::string Creds(bool withBucket = true, const std::string& secret = CloudServer::kSecret) const {
        return std::string(R"({"region":"us-east-1",)") + (withBucket ? R"("bucket":")" + bucket + "\"," : "") +
               R"("authType":"key","accessID":")" + CloudServer::kKeyId + R"(","accessSecret":")" + secret +
               R"(","useSSL":false,"endpoint":")" + server->Endpoint() + "\"}";
    }
    // The listing requests of this test's bucket since the last call.
    std::vector<std::string> ListRequests() {
        std::vector<std::string> lines;
        for (const std::string& line : server->LogLinesSince(mark))
            if (line.rfind("GET /" + bucket + "/?", 0) == 0) lines.push_back(line);
        mark = server->LogLines().size();
        return lines;
    }

    static inline CloudServer* server = nullptr;
    std::string bucket;
    size_t mark = 0;
};

TEST_F(ActionsCloudServerTest, ListingsReadWhatThePathNames) {
    ASSERT_TRUE(testsupport::PutCloudObjects(
        testsupport::CloudServerCredentials(*server, bucket),
        std::vector<std::string>{"photos/", "photos/a.jpg", "photos/2024/", "photos/2024/x.jpg", "photos/2023/y.jpg",
                                 "top.txt"}));
    ListRequests();
    const std::string in = "cloud:/s3/us-east-1/" + bucket;
    struct Case {
        std::string path;
        bool files;
        std::string creds;
        std::string error;
        std::set<std::string> names;
        // The prefix the one listing request asked for; none sent when empty.
        std::string prefix;
    };
    const Case cases[] = {
        // Direct sub-folders by their last segment; only direct files; the
        // folder's own marker object is no file.
        {in + "/photos", false, Creds(), "", {"2023", "2024"}, "prefix=photos%2F"},
        {in + "/photos", true, Creds(), "", {"a.jpg"}, "prefix=photos%2F"},
        {in + "/photos/", false, Creds(), "", {"2023", "2024"}, "prefix=photos%2F"},
        {in, true, Creds(), "", {"top.txt"}, "prefix= "},
        {in, false, Creds(), "", {"photos"}, "prefix= "},
        // Credentials without a bucket do for the account, not for a folder.
        {in + "/photos", false, Creds(false), "Invalid credentials", {}, ""},
        // Credentials of another region are never used for the path's.
        {"cloud:/s3/eu-west-1/" + bucket + "/photos", false, Creds(), "Invalid credentials", {}, ""},
        {"cloud:/s3/eu-west-1", false, Creds(false), "Invalid credentials", {}, ""},
        {"cloud:/xx/a/b", false, Creds(), "Unsupported cloud type", {}, ""},
    };
    for (const Case& c : cases) {
        const Listing listing =
            List(R"("path":")" + c.path + R"(","creds":)" + c.creds + (c.files ? R"(,"entry":"file")" : ""));
        EXPECT_EQ(listing.error, c.error) << c.path;
        EXPECT_EQ(std::set<std::string>(listing.names.begin(), listing.names.end()), c.names) << c.path;
        const std::vector<std::string> sent = ListRequests();
        if (c.prefix.empty()) {
            EXPECT_TRUE(sent.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.path;
        EXPECT_NE((sent[0] + " ").find(c.prefix), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find("delimiter=%2F"), std::string::npos) << sent[0];
    }

    // A region alone lists the account's buckets, this one among them,
    // whatever bucket the credentials name.
    for (const bool withBucket : {false, true}) {
        const Listing top = List(R"("path":"cloud:/s3/us-east-1","creds":)" + Creds(withBucket));
        EXPECT_EQ(top.error, "");
        EXPECT_EQ(top.listKey, "folders");
        EXPECT_EQ(std::count(top.names.begin(), top.names.end(), bucket), 1);
        EXPECT_EQ(std::count(top.names.begin(), top.names.end(), "photos"), 1);
    }
}

// Azure Files requests go out now: with nothing listening at the endpoint
// the shares and a folder fail to list with the connection's error.
TEST_F(ActionsCloudServerTest, AzureFilesListingsAreSentToTheEndpoint) {
    for (const std::string& path : {std::string("cloud:/af/acct"), std::string("cloud:/af/acct/share1/docs")}) {
        const Listing listing = List(R"("path":")" + path + R"(","creds":)" + kAf);
        EXPECT_EQ(listing.error, "Failed to list folders: SE_NET_TCP_ERROR") << path;
        EXPECT_TRUE(listing.names.empty()) << path;
    }
}

// The console's OneDrive credentials need a token and the drive's ids first;
// with no provider running to fetch them the listing is not kept waiting.
TEST_F(ActionsCloudServerTest, OneDriveListingsWaitForNoRenewalThatCannotCome) {
    const Listing listing = List(R"("path":"cloud:/od/t1/sites/d1/docs","creds":)" + kOD);
    EXPECT_EQ(listing.error, "Failed to list folders: Credentials not resolved (, HTTP Code 403)");
    EXPECT_TRUE(listing.names.empty());
}

TEST_F(ActionsCloudServerTest, FilesComeInPagesAlongTheProvidersMarker) {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back("many/f" + std::to_string(10000 + i));
    ASSERT_TRUE(testsupport::PutCloudObjects(testsupport::CloudServerCredentials(*server, bucket), keys));
    ListRequests();
    // The server fails the second listing request once: its retry asks
    // for the same page again, and no name comes twice.
    testsupport::CloudFault fault;
    fault.method = "GET";
    fault.match = "/" + bucket + "/?";
    fault.skip = 1;
    ASSERT_TRUE(server->AddFault(fault));

    const std::string members = "\"path\":\"cloud:/s3/us-east-1/" + bucket +
                                R"(/many","entry":"file","maxEntries":1000,"creds":)" + Creds();
    const Listing first = List(members);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_FALSE(first.token.empty());
    const std::string more = members + R"(,"continuationToken":")" + first.token + "\"";
    const Listing second = List(more);
    const Listing third = List(more);
    EXPECT_EQ(first.names.size(), 1000u);
    EXPECT_EQ(second.names.size(), 1000u);
    EXPECT_EQ(third.names.size(), 500u);
    EXPECT_TRUE(third.token.empty());
    std::vector<std::string> all = first.names;
    all.insert(all.end(), second.names.begin(), second.names.end());
    all.insert(all.end(), third.names.begin(), third.names.end());
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected;
    for (const std::string& key : keys) expected.push_back(key.substr(5));
    EXPECT_EQ(all, expected);

    // Three pages from the server, the second asked for twice from the
    // same marker.
    const std::vector<std::string> sent = ListRequests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].find("marker="), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(" 503"), std::string::npos) << sent[1];
    EXPECT_NE(sent[1].find("marker=many%2Ff10999"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2].substr(0, sent[2].rfind(' ')), sent[1].substr(0, sent[1].rfind(' ')));
    EXPECT_NE(sent[3].find("marker=many%2Ff11999"), std::string::npos) << sent[3];
    for (const std::string& line : sent) EXPECT_EQ(line.find("max-keys"), std::string::npos) << line;
}

TEST_F(ActionsCloudServerTest, FailedRequestsAreRetriedOnceAndReported) {
    const std::string path = "\"path\":\"cloud:/s3/us-east-1/" + bucket + "/photos\",\"creds\":";
    // A refused signature is not retried.
    const Listing refused = List(path + Creds(true, "wrong"));
    EXPECT_EQ(refused.error.rfind("Failed to list folders: ", 0), 0u) << refused.error;
    EXPECT_NE(refused.error.find("(SignatureDoesNotMatch, HTTP Code 403)"), std::string::npos) << refused.error;
    EXPECT_EQ(ListRequests().size(), 1u);

    testsupport::CloudFault busy;
    busy.match = "/" + bucket + "/?";
    busy.count = -1;
    busy.status = 429;
    busy.code = "SlowDown";
    ASSERT_TRUE(server->AddFault(busy));
    const Listing throttled = List(path + Creds());
    EXPECT_EQ(throttled.error, "Failed to list folders: Injected by the test. (SlowDown, HTTP Code 429)");
    EXPECT_TRUE(throttled.names.empty());
    EXPECT_EQ(ListRequests().size(), 2u);
}

// ---- Connection test

TEST_F(ActionsCloudServerTest, ConnectionTestReportsEachStep) {
    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T1")";
    const std::vector<std::string> ok = {"Parsing credentials...", "Credentials - OK",
                                         "Checking connection to storage..."};
    struct Case {
        std::string members;
        std::vector<std::string> texts;  // info or error, in order
        size_t errorsFrom;               // index of the first error text
        std::string request;             // the one request the server saw; none when empty
    };
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = ok;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    auto config = [&](const std::string& bucketName, const std::string& secret) {
        return std::string(R"(,"config":{"type":"s3","region":"us-east-1",)") +
               (bucketName.empty() ? "" : R"("bucket":")" + bucketName + "\",") +
               R"("authType":"key","accessID":"S3RVER","accessSecret":")" + secret +
               R"(","useSSL":false,"endpoint":")" + server->Endpoint() + "\"}";
    };
    const Case cases[] = {
        {"", {"No credentials"}, 0, ""},
        {R"(,"config":"s3")", {"No credentials"}, 0, ""},
        {R"(,"config":{"type":"S3"})", {"Parsing credentials...", "Unknown cloud type"}, 1, ""},
        {R"(,"config":{"region":"r1"})", {"Parsing credentials...", "Unknown cloud type"}, 1, ""},
        {R"(,"config":{"type":"s3","authType":"key"})", {"Parsing credentials...", "Invalid credentials"}, 1, ""},
        // Without a bucket the buckets are listed; with one, it is examined.
        {config("", "S3RVER"), with({"HTTP Code - 200", "Storage connection test succeeded"}), 5, "GET / 200"},
        {config(bucket, "S3RVER"), with({"HTTP Code - 200", "Storage connection test succeeded"}), 5,
         "HEAD /" + bucket + "/ 200"},
        // A HEAD reply has no body: the status line is all there is to tell.
        {config(bucket + "-none", "S3RVER"),
         with({"Cloud provider error - Not Found", "HTTP error - Not Found (404)", "Storage connection test failed"}),
         3, "HEAD /" + bucket + "-none/ 404"},
        {config(bucket, "wrong"),
         with({"Cloud provider error - Forbidden", "HTTP error - Forbidden (403)", "Storage connection test failed"}),
         3, "HEAD /" + bucket + "/ 403"},
        {R"(,"config":{"type":"af","account":"acct","container":"share1","authType":"key","key":"k",)"
         R"("endpoint":"127.0.0.1:1"})",
         with({"Cloud provider error - SE_NET_TCP_ERROR", "Storage connection test failed"}), 3, ""},
        {R"(,"config":{"type":"od","tenantId":"t","clientId":"c","authType":"secret","clientSecret":"s"})",
         with({"Cloud provider error - Credentials not resolved", "HTTP error - Forbidden (403)",
               "Storage connection test failed"}),
         3, ""},
    };
    for (const Case& c : cases) {
        const size_t before = server->LogLines().size();
        const std::vector<JsonValue> replies = Replies(start + c.members + "}");
        ASSERT_EQ(replies.size(), c.texts.size()) << c.members;
        for (size_t i = 0; i < replies.size(); ++i) {
            const JsonValue& reply = replies[i];
            const bool error = i >= c.errorsFrom;
            EXPECT_EQ(reply.String(error ? "error" : "info"), c.texts[i]) << c.members;
            EXPECT_EQ(reply.Find("error_code"), nullptr) << c.members;
            const JsonValue* complete = reply.Find("complete");
            if (i + 1 < replies.size())
                EXPECT_TRUE(complete != nullptr && !complete->boolean) << c.members << " reply " << i;
            else
                EXPECT_EQ(complete, nullptr) << c.members;
        }
        const std::vector<std::string> sent = server->LogLinesSince(before);
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << c.members;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.members;
            EXPECT_EQ(sent[0], c.request) << c.members;
        }
        EXPECT_TRUE(WaitUnregistered("T1"));
    }
}

// Google Storage on the front in its Google Storage mode (gs.test over
// TLS, the test's CA and loopback names): the project's buckets, a
// bucket's folders and files, and the connection test of the project and
// of a bucket.
TEST_F(ActionsCloudTest, GoogleStorageListingsAndConnectionTestOnTheFront) {
    CloudServer gs(CloudServer::Mode::Gs);
    ASSERT_TRUE(gs.Running()) << gs.Failure();
    const testsupport::ScopedLoopbackNames names({CloudServer::kGsHost});
    const testsupport::ScopedTrustedCA trust(gs.CaFile());
    ASSERT_TRUE(trust.loaded());
    const std::string bucket = gs.NewBucket("listed");
    ASSERT_FALSE(bucket.empty()) << gs.Failure();
    const size_t mark = gs.LogLines().size();
    auto creds = [&](const std::string& name) {
        return std::string(R"({"type":"gs","project":")") + CloudServer::kGsProject + R"(",)" +
               (name.empty() ? "" : R"("bucket":")" + name + "\",") + R"("authType":"key","accessID":")" +
               CloudServer::kGsAccessId + R"(","accessSecret":")" + CloudServer::kGsSecret + R"(","endpoint":")" +
               gs.Endpoint() + "\"}";
    };
    {
        const GSCredentials credentials(actionstest::RequestFromJson(creds(bucket)));
        for (const char* name : {"docs/a.txt", "docs/sub/b.txt"}) {
            CloudConnection<GSPutObjectRequest, GSCredentials> connection(credentials);
            const std::string text = "text";
            ASSERT_FALSE(connection.Request(std::make_shared<GSPutObjectRequest>(name, ByteVector(text.data(), 4)))
                             ->response.IsError());
        }
    }
    const std::string project = std::string("cloud:/gs/") + CloudServer::kGsProject;
    const Listing top = List(R"("path":")" + project + R"(","creds":)" + creds(""));
    EXPECT_EQ(top.error, "");
    EXPECT_EQ(top.listKey, "folders");
    EXPECT_EQ(std::count(top.names.begin(), top.names.end(), bucket), 1);
    const std::string docs = R"("path":")" + project + "/" + bucket + R"(/docs","creds":)" + creds(bucket);
    const Listing folders = List(docs);
    EXPECT_EQ(folders.error, "");
    EXPECT_EQ(folders.names, std::vector<std::string>{"sub"});
    const Listing files = List(docs + R"(,"entry":"file")");
    EXPECT_EQ(files.error, "");
    EXPECT_EQ(files.names, std::vector<std::string>{"a.txt"});
    // Credentials of another project send nothing.
    const Listing other = List(R"("path":"cloud:/gs/p2/)" + bucket + R"(","creds":)" + creds(bucket));
    EXPECT_EQ(other.error, "Invalid credentials");

    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T4","config":)";
    for (const std::string& name : {std::string(), bucket}) {
        const std::vector<JsonValue> replies = Replies(start + creds(name) + "}");
        ASSERT_FALSE(replies.empty()) << name;
        EXPECT_EQ(replies.back().String("info"), "Storage connection test succeeded") << name;
        EXPECT_TRUE(WaitUnregistered("T4"));
    }
    const std::vector<std::string> lines = gs.LogLinesSince(mark);
    EXPECT_EQ(lines.back(), "HEAD /" + bucket + "/ 200");
    for (const std::string& line : lines) EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
}

// Azure Blob on the emulator: the account's containers, a container's
// folders, and the connection test of the account and of a container.
TEST_F(ActionsCloudTest, AzureListingsAndConnectionTestOnTheEmulator) {
    testsupport::AzuriteServer azurite;
    ASSERT_TRUE(azurite.Running()) << azurite.Failure();
    const std::string account = testsupport::AzuriteServer::kAccount;
    const std::string container = azurite.NewContainerName("listed");
    auto creds = [&](const std::string& key, const std::string& name) {
        return R"({"type":"azure","account":")" + account + R"(",)" +
               (name.empty() ? "" : R"("container":")" + name + "\",") + R"("authType":"key","key":")" + key +
               R"(","endpoint":")" + azurite.Endpoint() + "\"}";
    };
    const std::string key = testsupport::AzuriteServer::kKey;
    {
        const AzCredentials credentials(actionstest::RequestFromJson(creds(key, container)));
        CloudConnection<AzCreateContainerRequest, AzCredentials> connection(credentials);
        ASSERT_FALSE(connection.Request(std::make_shared<AzCreateContainerRequest>())->response.IsError());
    }
    const Listing top = List(R"("path":"cloud:/azure/)" + account + R"(","creds":)" + creds(key, ""));
    EXPECT_EQ(top.error, "");
    EXPECT_EQ(top.listKey, "folders");
    EXPECT_EQ(std::count(top.names.begin(), top.names.end(), container), 1);
    const Listing inside =
        List(R"("path":"cloud:/azure/)" + account + "/" + container + R"(/docs","creds":)" + creds(key, container));
    EXPECT_EQ(inside.error, "");
    EXPECT_TRUE(inside.names.empty());

    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T3","config":)";
    for (const std::string& name : {std::string(), container}) {
        const std::vector<JsonValue> replies = Replies(start + creds(key, name) + "}");
        ASSERT_FALSE(replies.empty()) << name;
        EXPECT_EQ(replies.back().String("info"), "Storage connection test succeeded") << name;
        EXPECT_TRUE(WaitUnregistered("T3"));
    }
}

TEST_F(ActionsCloudServerTest, ConnectionTestAttemptsFiveTimes) {
    testsupport::CloudFault unavailable;
    unavailable.match = "/" + bucket + "/";
    unavailable.count = -1;
    ASSERT_TRUE(server->AddFault(unavailable));
    const std::vector<JsonValue> replies =
        Replies(R"({"m":"action","action":"testCloudConnection","token":"T2","config":{"type":"s3",)"
                R"("region":"us-east-1","bucket":")" + bucket +
                R"(","authType":"key","accessID":"S3RVER","accessSecret":"S3RVER","useSSL":false,"endpoint":")" +
                server->Endpoint() + "\"}}");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().String("error"), "Storage connection test failed");
    const std::vector<std::string> sent = server->LogLinesSince(mark);
    ASSERT_EQ(sent.size(), 5u);
    for (const std::string& line : sent) EXPECT_EQ(line, "HEAD /" + bucket + "/ 503");
}

// ---- The console's credentials stay the console's

TEST_F(ActionsCloudServerTest, BrowsingNeitherFilesNorLogsTheCredentials) {
    CloudCredentialStores& registry = CloudCredentialStores::Instance();
    S3Credentials own;
    own.bucket = "own-b1";
    own.region = "r1";
    own.authType = CloudAuthType::kAccessKey;
    own.accessId = Secrets::String("OWN-ID");
    own.accessSecret = Secrets::String("OWN-SECRET");
    registry.S3().Set(own, true);
    const size_t stored = registry.S3().Size();
    TakeNewLogTexts();

    // Every request is sent and refused: the secret is not the server's.
    List(R"("path":"cloud:/s3/us-east-1","creds":)" + Creds(false, kSecret));
    List("\"path\":\"cloud:/s3/us-east-1/" + bucket + R"(/photos","creds":)" + Creds(true, kSecret));
    Replies(R"({"m":"action","action":"testCloudConnection","token":"T3","config":{"type":"s3",)"
            R"("region":"us-east-1","authType":"key","accessID":"S3RVER","useSSL":false,"endpoint":")" +
            server->Endpoint() + R"(","accessSecret":")" + kSecret + "\"}}");
    Replies(R"({"m":"action","action":"createDirectory","token":"T4","path":"cloud:/s3/us-east-1/)" + bucket +
            R"(-new","creds":)" + Creds(false, kSecret) + "}");
    const std::vector<std::string> sent = server->LogLinesSince(mark);
    ASSERT_EQ(sent.size(), 4u);
    for (const std::string& line : sent) EXPECT_EQ(line.substr(line.size() - 4), " 403") << line;

    EXPECT_EQ(registry.S3().Size(), stored);
    EXPECT_TRUE(registry.S3().Get("own-b1") == own);
    for (const std::string& line : TakeNewLogTexts()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    // Nor anything the agent wrote to its storage folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(kSecret), std::string::npos) << entry.path();
    }
}

}  // namespace actions_cloud_test
