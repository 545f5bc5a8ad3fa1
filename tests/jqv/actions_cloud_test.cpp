// Cloud listings and the cloud connection test through the action handler,
// with an in-process cloud service behind the connections: what each
// listing asks of which resource and keeps, the paging over provider
// markers, the attempts, the replies of the connection test, and that the
// console's credentials are neither filed as the agent's nor logged.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "FakeCloudProvider.h"
#include "logging/LogTestLines.h"
#include "transfer/CloudCredentials.h"

namespace actions_cloud_test {

using actionstest::ActionsFixture;
using cloudtest::FakeFailure;
using cloudtest::ScopedFakeCloud;
using cloudtest::SentRequest;
using testsupport::JsonValue;

constexpr char kSecret[] = "SECRET-7Q2X";

// Credentials dictionaries as the console sends them.
const std::string kS3 = std::string(R"({"region":"r1","authType":"key","accessID":"AK1","accessSecret":")") +
                        kSecret + "\"}";
const std::string kS3WithBucket = std::string(R"({"region":"r1","bucket":"b2","authType":"key","accessID":"AK1",)") +
                                  R"("accessSecret":")" + kSecret + "\"}";
const std::string kS3OtherRegion = R"({"region":"r2","bucket":"b1","authType":"key","accessID":"AK1","accessSecret":"s"})";
const std::string kAz = R"({"account":"acct","container":"c0","authType":"key","key":"k"})";
const std::string kAf = R"({"account":"acct","container":"s0","authType":"sas","sasToken":"t"})";
const std::string kGS = R"({"project":"p1","bucket":"g0","authType":"key","accessID":"G","accessSecret":"s"})";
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
    void SetUp() override {
        ActionsFixture::SetUp();
        cloud_->AddKeys("b1", {"photos/", "photos/a.jpg", "photos/2024/", "photos/2024/x.jpg", "photos/2023/y.jpg",
                               "top.txt"});
        cloud_->AddKeys("b2", {"other/z"});
        cloud_->AddKeys("c1", {"photos/p.png", "photos/2022/q.png"});
        cloud_->AddKeys("share1", {"docs/a.txt", "docs/sub/b.txt", "docs/sub2/c.txt", "docs/readme"});
        cloud_->AddKeys("d1", {"docs/a.txt", "docs/inner/b.txt"});
        cloud_->SetSites({"site-a", "site-b"});
        cloud_->SetDrives("sites", {"d1", "d2"});
    }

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

    ScopedFakeCloud cloud_;
};

std::set<std::string> AsSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// ---- Listings

TEST_F(ActionsCloudTest, ListingsReadWhatThePathNames) {
    struct Case {
        std::string path;
        bool files;
        std::string creds;
        std::string error;
        std::set<std::string> names;
        // The request sent and the resource its credentials named.
        std::string request;
        std::string resource;
        std::string argument;
    };
    const Case cases[] = {
        // A region alone lists the account's buckets.
        {"cloud:/s3/r1", false, kS3, "", {"b1", "b2", "c1", "d1", "share1"}, "S3ListBucketsRequest", "", ""},
        // Direct sub-folders by their last segment; only direct files; the
        // folder's own marker object is no file.
        {"cloud:/s3/r1/b1/photos", false, kS3WithBucket, "", {"2023", "2024"}, "S3ListObjectsRequest", "b1", "photos/"},
        {"cloud:/s3/r1/b1/photos", true, kS3WithBucket, "", {"a.jpg"}, "S3ListObjectsRequest", "b1", "photos/"},
        {"cloud:/s3/r1/b1/photos/", false, kS3WithBucket, "", {"2023", "2024"}, "S3ListObjectsRequest", "b1", "photos/"},
        {"cloud:/s3/r1/b1", true, kS3WithBucket, "", {"top.txt"}, "S3ListObjectsRequest", "b1", ""},
        // Credentials without a bucket do for the account, not for a folder.
        {"cloud:/s3/r1/b1/photos", false, kS3, "Invalid credentials", {}, "", "", ""},
        // Credentials of another region are never used for the path's.
        {"cloud:/s3/r1", false, kS3OtherRegion, "Invalid credentials", {}, "", "", ""},
        {"cloud:/xx/a/b", false, kS3, "Unsupported cloud type", {}, "", "", ""},
        {"cloud:/azure/acct", false, kAz, "", {"b1", "b2", "c1", "d1", "share1"}, "AzListContainersRequest", "", ""},
        {"cloud:/azure/acct/c1/photos", false, kAz, "", {"2022"}, "AzListBlobsRequest", "c1", "photos/"},
        {"cloud:/azure/other/c1/photos", false, kAz, "Invalid credentials", {}, "", "", ""},
        // Azure Files by kind: folders are kind 2, files every other.
        {"cloud:/af/acct/share1/docs", false, kAf, "", {"sub", "sub2"}, "AfListFilesRequest", "share1", "docs/"},
        {"cloud:/af/acct/share1/docs", true, kAf, "", {"a.txt", "readme"}, "AfListFilesRequest", "share1", "docs/"},
        {"cloud:/gs/p1", false, kGS, "", {"b1", "b2", "c1", "d1", "share1"}, "GSListBucketsRequest", "", ""},
        {"cloud:/gs/p1/b1/photos", true, kGS, "", {"a.jpg"}, "GSListObjectsRequest", "b1", "photos/"},
        {"cloud:/od/t1", false, kOD, "", {"site-a", "site-b"}, "ODListSitesRequest", "d1", ""},
        {"cloud:/od/t1/sites", false, kOD, "", {"d1", "d2"}, "ODListDrivesRequest", "d1", ""},
        {"cloud:/od/t1/sites/d1/docs", false, kOD, "", {"inner"}, "ODListDriveItemsRequest", "d1", "docs/"},
        {"cloud:/od/t1/sites/d1/docs", true, kOD, "", {"a.txt"}, "ODListDriveItemsRequest", "d1", "docs/"},
    };
    for (const Case& c : cases) {
        cloud_->ClearSent();
        const Listing listing = List(R"("path":")" + c.path + R"(","creds":)" + c.creds +
                                     (c.files ? R"(,"entry":"file")" : ""));
        EXPECT_EQ(listing.error, c.error) << c.path;
        EXPECT_EQ(AsSet(listing.names), c.names) << c.path;
        const std::vector<SentRequest> sent = cloud_->Sent();
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.path;
        EXPECT_EQ(sent[0].type, c.request) << c.path;
        EXPECT_EQ(sent[0].argument, c.argument) << c.path;
        if (!c.resource.empty()) {
            EXPECT_EQ(sent[0].resource, c.resource) << c.path;
        }
    }
}

TEST_F(ActionsCloudTest, FoldersComeInPagesAlongTheProvidersMarker) {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back("many/f" + std::to_string(10000 + i) + "/x");
    cloud_->AddKeys("big", keys);
    cloud_->ClearSent();
    const std::string members = R"("path":"cloud:/s3/r1/big/many","maxEntries":1000,"creds":)" + kS3WithBucket;
    const Listing first = List(members);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_FALSE(first.token.empty());
    const std::string more = members + R"(,"continuationToken":")" + first.token + "\"";
    const Listing second = List(more);
    const Listing third = List(more);
    EXPECT_EQ(first.names.size(), 1000u);
    EXPECT_EQ(second.names.size(), 1000u);
    EXPECT_EQ(third.names.size(), 500u);
    EXPECT_EQ(second.token, first.token);
    EXPECT_TRUE(third.token.empty());
    std::set<std::string> all = AsSet(first.names);
    all.insert(second.names.begin(), second.names.end());
    all.insert(third.names.begin(), third.names.end());
    EXPECT_EQ(all.size(), 2500u);
    std::vector<std::string> markers;
    for (const SentRequest& sent : cloud_->Sent()) {
        markers.push_back(sent.marker);
        EXPECT_EQ(sent.maxResults, 1000);
    }
    EXPECT_EQ(markers, (std::vector<std::string>{"", "1000", "2000"}));
}

TEST_F(ActionsCloudTest, FailedRequestsAreRetriedAndReported) {
    struct Case {
        std::string path;
        std::string creds;
        FakeFailure failure;
        size_t attempts;
        std::string error;
    };
    const Case cases[] = {
        // A refused signature is not retried.
        {"cloud:/s3/r1/b1/photos", kS3WithBucket, {403, 0, "The request signature does not match", "SignatureDoesNotMatch"},
         1, "Failed to list folders: The request signature does not match (SignatureDoesNotMatch, HTTP Code 403)"},
        {"cloud:/s3/r1/b1/photos", kS3WithBucket, {429, 0, "", ""}, 2,
         "Failed to list folders: Too Many Requests (429)"},
        {"cloud:/od/t1/sites/d1/docs", kOD, {429, 0, "", ""}, 7, "Failed to list folders: Too Many Requests (429)"},
    };
    for (const Case& c : cases) {
        cloud_->ClearSent();
        cloud_->Fail(c.failure);
        const Listing listing = List(R"("path":")" + c.path + R"(","creds":)" + c.creds);
        EXPECT_EQ(listing.error, c.error) << c.path;
        EXPECT_TRUE(listing.names.empty());
        EXPECT_EQ(cloud_->Sent().size(), c.attempts) << c.path;
    }
}

// ---- Connection test

TEST_F(ActionsCloudTest, ConnectionTestReportsEachStep) {
    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T1")";
    const std::vector<std::string> ok = {"Parsing credentials...", "Credentials - OK",
                                         "Checking connection to storage..."};
    struct Case {
        std::string members;
        FakeFailure failure;
        std::vector<std::string> texts;  // info or error, in order; "" any "Error - " detail
        size_t errorsFrom;               // index of the first error text
        std::string request;
    };
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = ok;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const Case cases[] = {
        {"", {}, {"No credentials"}, 0, ""},
        {R"(,"config":"s3")", {}, {"No credentials"}, 0, ""},
        {R"(,"config":{"type":"S3"})", {}, {"Parsing credentials...", "Unknown cloud type"}, 1, ""},
        {R"(,"config":{"region":"r1"})", {}, {"Parsing credentials...", "Unknown cloud type"}, 1, ""},
        {R"(,"config":{"type":"s3","authType":"key"})", {}, {"Parsing credentials...", "Invalid credentials"}, 1, ""},
        // Without a bucket the buckets are listed; with one, it is checked.
        {R"(,"config":{"type":"s3","region":"r1","authType":"key","accessID":"a","accessSecret":"s"})",
         {},
         with({"HTTP Code - 200", "Storage connection test succeeded"}),
         99,
         "S3ListBucketsRequest"},
        {R"(,"config":{"type":"s3","region":"r1","bucket":"b1","authType":"key","accessID":"a","accessSecret":"s"})",
         {},
         with({"HTTP Code - 200", "Storage connection test succeeded"}),
         99,
         "S3HeadBucketRequest"},
        {R"(,"config":{"type":"s3","region":"r1","bucket":"none","authType":"key","accessID":"a","accessSecret":"s"})",
         {},
         with({"", "HTTP error - Not Found (404)", "Storage connection test failed"}),
         3,
         "S3HeadBucketRequest"},
        {R"(,"config":{"type":"gs","project":"p","authType":"key","accessID":"a","accessSecret":"s"})",
         {403, 0, "Access denied", "AccessDenied"},
         with({"Cloud provider error - Access denied (AccessDenied)", "HTTP error - Forbidden (403)",
               "Storage connection test failed"}),
         3,
         "GSListBucketsRequest"},
        // No answer at all: no HTTP line.
        {R"(,"config":{"type":"azure","account":"acct","authType":"key","key":"k"})",
         {0, ECONNREFUSED, "", ""},
         with({"", "Storage connection test failed"}),
         3,
         "AzListContainersRequest"},
        {R"(,"config":{"type":"af","account":"acct","container":"share1","authType":"key","key":"k"})",
         {},
         with({"HTTP Code - 200", "Storage connection test succeeded"}),
         99,
         "AfListFilesRequest"},
        {R"(,"config":{"type":"od","tenantId":"t","clientId":"c","authType":"secret","clientSecret":"s"})",
         {},
         with({"HTTP Code - 200", "Storage connection test succeeded"}),
         99,
         "ODListDrivesRequest"},
        {R"(,"config":{"type":"od","tenantId":"t","root":"","clientId":"c","authType":"secret","clientSecret":"s"})",
         {},
         with({"HTTP Code - 200", "Storage connection test succeeded"}),
         99,
         "ODListSitesRequest"},
    };
    for (const Case& c : cases) {
        cloud_->ClearSent();
        cloud_->Fail(c.failure);
        const std::vector<JsonValue> replies = Replies(start + c.members + "}");
        ASSERT_EQ(replies.size(), c.texts.size()) << c.members;
        for (size_t i = 0; i < replies.size(); ++i) {
            const JsonValue& reply = replies[i];
            const bool error = i >= c.errorsFrom;
            const std::string text = reply.String(error ? "error" : "info");
            if (c.texts[i].empty())
                EXPECT_EQ(text.rfind("Error - ", 0), 0u) << c.members << ": " << text;
            else
                EXPECT_EQ(text, c.texts[i]) << c.members;
            EXPECT_EQ(reply.Find("error_code"), nullptr) << c.members;
            const JsonValue* complete = reply.Find("complete");
            if (i + 1 < replies.size())
                EXPECT_TRUE(complete != nullptr && !complete->boolean) << c.members << " reply " << i;
            else
                EXPECT_EQ(complete, nullptr) << c.members;
        }
        const std::vector<SentRequest> sent = cloud_->Sent();
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << c.members;
        } else {
            ASSERT_FALSE(sent.empty()) << c.members;
            EXPECT_EQ(sent.front().type, c.request) << c.members;
        }
        EXPECT_TRUE(WaitUnregistered("T1"));
    }
}

TEST_F(ActionsCloudTest, ConnectionTestAttemptsFiveTimesTenOnOneDrive) {
    cloud_->Fail({503, 0, "", ""});
    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T2","config":)";
    Replies(start + R"({"type":"s3","region":"r1","authType":"key","accessID":"a","accessSecret":"s"}})");
    EXPECT_EQ(cloud_->Sent().size(), 5u);
    cloud_->ClearSent();
    Replies(start + R"({"type":"od","tenantId":"t","root":"","clientId":"c","authType":"secret","clientSecret":"s"}})");
    EXPECT_EQ(cloud_->Sent().size(), 10u);
}

// ---- The console's credentials stay the console's

TEST_F(ActionsCloudTest, BrowsingNeitherFilesNorLogsTheCredentials) {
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

    EXPECT_TRUE(List(R"("path":"cloud:/s3/r1","creds":)" + kS3).error.empty());
    EXPECT_TRUE(List(R"("path":"cloud:/s3/r1/b1/photos","creds":)" + kS3WithBucket).error.empty());
    Replies(R"({"m":"action","action":"testCloudConnection","token":"T3","config":{"type":"s3",)"
            R"("region":"r1","authType":"key","accessID":"a","accessSecret":")" +
            std::string(kSecret) + "\"}}");
    Replies(R"({"m":"action","action":"createDirectory","token":"T4","path":"cloud:/s3/r1/b9","creds":)" + kS3 + "}");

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
