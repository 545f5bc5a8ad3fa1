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
#include "logging/LogTestLines.h"
#include "support/CloudServer.h"
#include "transfer/CloudCredentials.h"

namespace actions_cloud_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

constexpr char kSecret[] = "SECRET-7Q2X";

// Credentials dictionaries as the console sends them.
// S3 requests that are sent go to a loopback port where nothing listens.
const std::string kS3 = std::string(R"({"region":"r1","authType":"key","accessID":"AK1",)") +
                        R"("endpoint":"127.0.0.1:9","useSSL":false,"accessSecret":")" + kSecret + "\"}";
const std::string kS3WithBucket = std::string(R"({"region":"r1","bucket":"b2","authType":"key","accessID":"AK1",)") +
                                  R"("endpoint":"127.0.0.1:9","useSSL":false,"accessSecret":")" + kSecret + "\"}";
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


// ---- Listings and the connection test: no provider's requests are built
// yet, so what passes the path and credentials checks is answered as not
// reachable, without any traffic.

TEST_F(ActionsCloudTest, ListingsOfEveryProviderAreNotReachedYet) {
    const std::string kListUnreachable = "Failed to list folders: This cloud storage cannot be reached by this agent";
    struct Case {
        std::string path;
        std::string creds;
        std::string error;
    };
    const Case cases[] = {
        {"cloud:/s3/r1", kS3, kListUnreachable},
        {"cloud:/s3/r1/b1/photos", kS3WithBucket, kListUnreachable},
        {"cloud:/azure/acct", kAz, kListUnreachable},
        {"cloud:/af/acct/share1/docs", kAf, kListUnreachable},
        {"cloud:/gs/p1", kGS, kListUnreachable},
        {"cloud:/od/t1/sites/d1/docs", kOD, kListUnreachable},
    };
    for (const Case& c : cases) {
        const Listing listing = List(R"("path":")" + c.path + R"(","creds":)" + c.creds);
        EXPECT_EQ(listing.error, c.error) << c.path;
        EXPECT_TRUE(listing.names.empty()) << c.path;
    }
}

TEST_F(ActionsCloudTest, ConnectionTestReportsEachStep) {
    testsupport::CloudServer server;
    ASSERT_TRUE(server.Running()) << server.Failure();
    const std::string start = R"({"m":"action","action":"testCloudConnection","token":"T1")";
    const std::vector<std::string> ok = {"Parsing credentials...", "Credentials - OK",
                                         "Checking connection to storage..."};
    struct Case {
        std::string members;
        std::vector<std::string> texts;  // info or error, in order
        size_t errorsFrom;               // index of the first error text
    };
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = ok;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<std::string> unreachable = with({"Cloud provider error - This cloud storage cannot be reached by this agent", "Storage connection test failed"});
    const Case cases[] = {
        {"", {"No credentials"}, 0},
        {R"(,"config":"s3")", {"No credentials"}, 0},
        {R"(,"config":{"type":"S3"})", {"Parsing credentials...", "Unknown cloud type"}, 1},
        {R"(,"config":{"region":"r1"})", {"Parsing credentials...", "Unknown cloud type"}, 1},
        {R"(,"config":{"type":"s3","authType":"key"})", {"Parsing credentials...", "Invalid credentials"}, 1},
        {R"(,"config":{"type":"s3","region":"r1","authType":"key","accessID":"a","accessSecret":"s"})", unreachable,
         3},
        // A bucket is examined: on the test's S3 server.
        {R"(,"config":{"type":"s3","region":"us-east-1","bucket":"photos","authType":"key","accessID":"S3RVER",)"
         R"("accessSecret":"S3RVER","useSSL":false,"endpoint":")" + server.Endpoint() + "\"}",
         with({"HTTP Code - 200", "Storage connection test succeeded"}), 5},
        {R"(,"config":{"type":"s3","region":"us-east-1","bucket":"photos","authType":"key","accessID":"S3RVER",)"
         R"("accessSecret":"wrong","useSSL":false,"endpoint":")" + server.Endpoint() + "\"}",
         // A HEAD reply has no body: the status line is all there is to tell.
         with({"Cloud provider error - Forbidden", "HTTP error - Forbidden (403)", "Storage connection test failed"}),
         3},
        {R"(,"config":{"type":"gs","project":"p","authType":"key","accessID":"a","accessSecret":"s"})", unreachable, 3},
        {R"(,"config":{"type":"azure","account":"acct","authType":"key","key":"k"})", unreachable, 3},
        {R"(,"config":{"type":"af","account":"acct","container":"share1","authType":"key","key":"k"})", unreachable,
         3},
        {R"(,"config":{"type":"od","tenantId":"t","clientId":"c","authType":"secret","clientSecret":"s"})",
         unreachable, 3},
    };
    for (const Case& c : cases) {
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
        EXPECT_TRUE(WaitUnregistered("T1"));
    }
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

    List(R"("path":"cloud:/s3/r1","creds":)" + kS3);
    List(R"("path":"cloud:/s3/r1/b1/photos","creds":)" + kS3WithBucket);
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
