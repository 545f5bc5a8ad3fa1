// APIv1 set_cloud_credentials: the record each provider gets from the call,
// the checks before anything is stored, the change notice, plain HTTP only to
// this machine, and secrets kept out of the log.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "cloud/CloudStorage.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/bencoding.h"

namespace {

using CredentialParams = std::vector<std::pair<std::string, std::string>>;

struct CredentialsCall {
    SyncApi::Error code = -1;
    std::string reply;
};

CredentialsCall SetCredentials(const CredentialParams& values) {
    BencodedDict params;
    for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
    CredentialsCall call;
    CoTask::EagerTask task = SyncApi::Dispatch("set_cloud_credentials", params, call.reply, call.code,
                                               CoUtil::Scheduler::GetDefault());
    EXPECT_TRUE(task.Finished());
    return call;
}

// Counts the registry's change notices while it lives.
class ChangeCounter {
public:
    ChangeCounter() {
        CloudStorage::Instance().AddCredentialsListener(this, [this] { ++count; });
    }
    ~ChangeCounter() { CloudStorage::Instance().RemoveCredentialsListener(this); }
    std::atomic<int> count{0};
};

template <class Credentials>
Credentials Stored(const std::string& key) {
    return CloudStorage::Instance().Store<Credentials>().Get(key);
}

TEST(SyncApiCloudCredentials, ProviderNamesAreExact) {
    EXPECT_EQ(SetCredentials({}).code, SyncApi::kMissingParameter);
    for (const char* provider : {"S3", "Azure", "s3 ", "", "onedrive"}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(SetCredentials({{"provider", provider}, {"key", "k"}, {"secret", "s"}, {"bucket", "api-b-exact"},
                                  {"region", "r"}})
                      .code,
                  SyncApi::kInvalidParameter);
    }
    EXPECT_EQ(Stored<S3Credentials>("api-b-exact").bucket, "");
}

TEST(SyncApiCloudCredentials, S3WithoutEndpointOrProtocolKeepsTheDefaults) {
    ChangeCounter changes;
    const CredentialsCall call =
        SetCredentials({{"provider", "s3"}, {"key", "AKIDAPIDEFAULTS"}, {"secret", "api-s3-secret"},
                        {"bucket", "api-defaults-bucket"}, {"region", "eu-west-1"}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    EXPECT_EQ(call.reply, "{\"error\":0}");
    const S3Credentials stored = Stored<S3Credentials>("api-defaults-bucket");
    EXPECT_EQ(stored.bucket, "api-defaults-bucket");
    EXPECT_EQ(stored.region, "eu-west-1");
    EXPECT_EQ(stored.endpoint, std::string(kS3DefaultEndpoint));
    EXPECT_EQ(stored.proto, "https");
    EXPECT_EQ(stored.authType, CloudAuthType::kAccessKey);
    EXPECT_EQ(stored.accessId.View(), "AKIDAPIDEFAULTS");
    EXPECT_EQ(stored.accessSecret.View(), "api-s3-secret");
    EXPECT_EQ(changes.count.load(), 1);
}

TEST(SyncApiCloudCredentials, EveryProviderIsStoredUnderItsKey) {
    ASSERT_EQ(SetCredentials({{"provider", "azure"}, {"account", "apiacct"}, {"container", "box"}, {"key", "YWJj"}})
                  .code,
              SyncApi::kOk);
    const AzCredentials az = Stored<AzCredentials>("apiacct/box");
    EXPECT_EQ(az.account, "apiacct");
    EXPECT_EQ(az.key.View(), "YWJj");
    EXPECT_EQ(az.endpoint, std::string(kAzDefaultEndpoint));

    ASSERT_EQ(SetCredentials({{"provider", "af"}, {"account", "apiacct"}, {"container", "share"}, {"key", "ZGVm"}})
                  .code,
              SyncApi::kOk);
    const AfCredentials af = Stored<AfCredentials>("apiacct/share");
    EXPECT_EQ(af.container, "share");
    EXPECT_EQ(af.endpoint, std::string(kAfDefaultEndpoint));

    ASSERT_EQ(SetCredentials({{"provider", "gs"}, {"key", "GOOGAPI"}, {"secret", "gs-secret"},
                              {"bucket", "api-gs-bucket"}, {"project", "proj"}})
                  .code,
              SyncApi::kOk);
    const GSCredentials gs = Stored<GSCredentials>("api-gs-bucket");
    EXPECT_EQ(gs.project, "proj");
    EXPECT_EQ(gs.accessSecret.View(), "gs-secret");
    EXPECT_EQ(gs.endpoint, std::string(kGSDefaultEndpoint));

    ASSERT_EQ(SetCredentials({{"provider", "od"}, {"tenantId", "tnt"}, {"clientId", "cid"}, {"clientSecret", "csec"},
                              {"rootName", "Site"}, {"driveName", "Docs"}})
                  .code,
              SyncApi::kOk);
    const ODCredentials od = Stored<ODCredentials>("tnt/Site/Docs");
    EXPECT_EQ(od.clientId, "cid");
    EXPECT_EQ(od.clientSecret.View(), "csec");
    EXPECT_EQ(od.authType, CloudAuthType::kClientSecret);
}

TEST(SyncApiCloudCredentials, IncompleteRecordsAreNotStored) {
    ChangeCounter changes;
    const CredentialParams cases[] = {
        {{"provider", "s3"}, {"key", "k"}, {"secret", "s"}, {"region", "r"}},
        {{"provider", "s3"}, {"key", "k"}, {"bucket", "api-incomplete-a"}, {"region", "r"}},
        {{"provider", "s3"}, {"key", "k"}, {"secret", "s"}, {"bucket", "api-incomplete-b"}, {"region", "r"},
         {"endpoint", ""}},
        {{"provider", "azure"}, {"account", "apiacct"}, {"key", "k"}},
        {{"provider", "gs"}, {"key", "k"}, {"secret", "s"}, {"bucket", "api-incomplete-c"}},
        {{"provider", "od"}, {"tenantId", "t"}, {"clientId", "c"}, {"rootName", "r"}, {"driveName", "d"}},
        {{"provider", "od"}, {"tenantId", "t"}, {"clientId", "c"}, {"clientSecret", "s"}, {"rootName", "r"}},
    };
    for (const CredentialParams& c : cases) {
        SCOPED_TRACE(c.size());
        EXPECT_EQ(SetCredentials(c).code, SyncApi::kMissingParameter);
    }
    EXPECT_EQ(Stored<S3Credentials>("api-incomplete-a").bucket, "");
    EXPECT_EQ(Stored<S3Credentials>("api-incomplete-b").bucket, "");
    EXPECT_EQ(Stored<GSCredentials>("api-incomplete-c").bucket, "");
    EXPECT_EQ(Stored<ODCredentials>("t/r/d").tenant, "");
    EXPECT_EQ(changes.count.load(), 0);
}

TEST(SyncApiCloudCredentials, TheSameRecordTwiceNotifiesOnce) {
    ChangeCounter changes;
    const CredentialParams record = {
        {"provider", "s3"}, {"key", "k"}, {"secret", "s"}, {"bucket", "api-twice"}, {"region", "r"}};
    EXPECT_EQ(SetCredentials(record).code, SyncApi::kOk);
    EXPECT_EQ(SetCredentials(record).code, SyncApi::kOk);
    EXPECT_EQ(changes.count.load(), 1);
    CredentialParams changed = record;
    changed[2].second = "s2";
    EXPECT_EQ(SetCredentials(changed).code, SyncApi::kOk);
    EXPECT_EQ(changes.count.load(), 2);
}

TEST(SyncApiCloudCredentials, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* provider;
        const char* endpoint;
        const char* proto;
        SyncApi::Error code;
    };
    const Case cases[] = {
        {"s3", "s3.example.com", "http", SyncApi::kInvalidParameter},
        {"s3", "10.0.0.1:9000", "http", SyncApi::kInvalidParameter},
        {"s3", "127.0.0.1:9000", "http", SyncApi::kOk},
        {"s3", "localhost:9000", "http", SyncApi::kOk},
        {"s3", "[::1]:9000", "http", SyncApi::kOk},
        {"s3", "s3.example.com", "https", SyncApi::kOk},
        {"s3", "127.0.0.1:9000", "ftp", SyncApi::kInvalidParameter},
        {"s3", "127.0.0.1:9000", "HTTP", SyncApi::kInvalidParameter},
        {"s3", nullptr, "http", SyncApi::kInvalidParameter},  // the public default endpoint
        {"od", "graph.example.com/v1.0", "http", SyncApi::kInvalidParameter},
        {"od", "127.0.0.1:8080/v1.0", "http", SyncApi::kOk},
        {"azure", "blob.example.com", "http", SyncApi::kInvalidParameter},
        {"gs", "127.0.0.1:4443", "http", SyncApi::kOk},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + (c.endpoint ? c.endpoint : "-") + " " + c.proto);
        const std::string bucket = "api-proto-" + std::to_string(n++);
        CredentialParams params = {{"provider", c.provider}, {"proto", c.proto}};
        if (c.endpoint != nullptr) params.push_back({"endpoint", c.endpoint});
        for (const char* key : {"key", "secret", "region", "project", "account", "tenantId", "clientId",
                                "clientSecret", "driveName"})
            params.push_back({key, "v"});
        params.push_back({"bucket", bucket});
        params.push_back({"container", bucket});
        params.push_back({"rootName", bucket});
        EXPECT_EQ(SetCredentials(params).code, c.code);
        if (std::string(c.provider) == "s3") {
            const S3Credentials stored = Stored<S3Credentials>(bucket);
            EXPECT_EQ(stored.bucket.empty(), c.code != SyncApi::kOk);
            if (c.code == SyncApi::kOk) {
                EXPECT_EQ(stored.proto, c.proto);
            }
        }
    }
}

TEST(SyncApiCloudCredentials, SecretsReachNoLogLine) {
    CreateDebugOptions();
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->logMask.store(0xFFFFFFFFu);
    TakeNewLogTexts();
    const std::string secrets[] = {"ApiKeyId-7Q3", "ApiSecret-9ZX", "ApiClientSecret-4KW", "ApiAccountKey-2MN"};
    EXPECT_EQ(SetCredentials({{"provider", "s3"}, {"key", secrets[0]}, {"secret", secrets[1]},
                              {"bucket", "api-log-bucket"}, {"region", "r"}})
                  .code,
              SyncApi::kOk);
    EXPECT_EQ(SetCredentials({{"provider", "od"}, {"tenantId", "tlog"}, {"clientId", "c"}, {"clientSecret", secrets[2]},
                              {"rootName", "r"}, {"driveName", "d"}})
                  .code,
              SyncApi::kOk);
    // Refused calls log their parameters too.
    EXPECT_EQ(SetCredentials({{"provider", "azure"}, {"account", "a"}, {"key", secrets[3]}}).code,
              SyncApi::kMissingParameter);
    const std::vector<std::string> lines = TakeNewLogTexts();
    GetDebugOptions()->logMask.store(savedMask);
    EXPECT_TRUE(HasLine(lines, "APIv1: [set_cloud_credentials] <- "));
    for (const std::string& line : lines)
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
