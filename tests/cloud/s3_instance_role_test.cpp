// Instance-role credentials against the instance metadata fake on loopback
// (tests/support/imds_fake), through a real HTTP pool and a real disk-I/O
// worker, with the core's coarse clocks set by the test. The test thread
// plays the core thread: it ticks the provider under the core lock and
// serves the core's completion queue. What is asked of the service, when
// the secrets are renewed, the pauses after failures, which replies end a
// fetch and what their log lines show, the role name the service gives,
// and the secrets dropped once no instance-role record is left.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/s3/S3CredentialsProvider.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/LineCapture.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/HttpTestServer.h"
#include "support/InstanceMetadataFake.h"
#include "support/TestFiles.h"
#include "util/posix/Timestamp.h"
#include "util/time/CoreClock.h"

namespace s3_instance_role_test {

using testsupport::InstanceMetadataFake;
using Script = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kWallStart = 1'900'000'000;
constexpr int64_t kSteadyStart = 5000;
// When the fake's secrets expire unless a case says otherwise.
constexpr int64_t kExpiration = kWallStart + 3600;

constexpr char kTokenPut[] = "PUT /latest/api/token ttl=300";
constexpr char kRoleGet[] = "GET /latest/meta-data/iam/security-credentials/ token=ok";
constexpr char kCredentialsGet[] = "GET /latest/meta-data/iam/security-credentials/test-role token=ok";
// The fake's document.
constexpr char kKeyId[] = "ASIAFAKEKEYID0001";
constexpr char kSecret[] = "fake/secret+access+key";
constexpr char kToken[] = "fake-session-token-value";

std::string Iso(int64_t seconds) { return Timestamp::Format(Timestamp::FromSeconds(seconds), kTimestampIso8601); }

int64_t SteadyNow() { return CoreNow.load(); }

S3Credentials Record(const std::string& bucket, CloudAuthType auth) {
    S3Credentials record;
    record.bucket = bucket;
    record.region = "us-east-1";
    record.authType = auth;
    if (auth == CloudAuthType::kAccessKey) {
        record.accessId = Secrets::String("AKKEY");
        record.accessSecret = Secrets::String("key-secret");
    }
    return record;
}

class S3InstanceRoleTest : public HttpClientNetTest {
protected:
    static void SetUpTestSuite() {
        fake = new InstanceMetadataFake();
        if (fake->Running()) SetInstanceMetadataEndpointForTesting(fake->Endpoint());
    }
    static void TearDownTestSuite() {
        SetInstanceMetadataEndpointForTesting("");
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        HttpClientNetTest::SetUp();
        ASSERT_TRUE(fake != nullptr && fake->Running()) << (fake != nullptr ? fake->Failure() : "");
        ASSERT_TRUE(fake->Clear());
        ASSERT_TRUE(fake->Set({{"expiration", Iso(kExpiration)}}));
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = std::make_unique<HttpConnectionPool>(context);
        CoreNow = kSteadyStart;
        CoreWallNow = kWallStart;
        // The core's turns on this thread keep the test's clocks.
        SyncMessageThread::SetSteadyClockForTesting(&SteadyNow);
        runContext = std::make_shared<RunContext>(diskIo, std::weak_ptr<WorkerPool>());
        mt.RegisterCompleteQueues(runContext);
        CloudStorage::Instance().Load(BencodedDict());
        owned = std::make_unique<S3CredentialsProvider>(runContext, [this] { return pool.get(); });
        provider = owned.get();
    }
    void TearDown() override {
        if (provider != nullptr) FinishFetch();
        // Held by the registry when a test put it there.
        if (!owned) CloudStorage::Instance().SetProvider(CloudStorage::kS3Provider, nullptr);
        owned.reset();
        diskIo->StopServiceThreads();
        mt.SetBlockingRequest(false);
        mt.RegisterCompleteQueues(nullptr);
        SyncMessageThread::SetSteadyClockForTesting(nullptr);
        CloudStorage::Instance().Load(BencodedDict());
        pool.reset();
        HttpClientNetTest::TearDown();
    }

    // The core thread's turns until the fetch under way, if any, is complete.
    void FinishFetch() {
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                mt.Wake();
                mt.RunCycle();
                return !provider->IsFetching();
            },
            std::chrono::seconds(30)));
    }
    // One tick as the registry gives it, and whatever fetch it started.
    void Tick() {
        {
            CoreLockGuard core;
            provider->SecondsTick();
        }
        FinishFetch();
    }
    // A record stored as the policy or a console action stores it (which
    // tells the provider), and the fetch that may start.
    void Add(const S3Credentials& record, bool keep = true) {
        CloudStorage::Instance().Store<S3Credentials>().Set(record, keep);
        FinishFetch();
    }
    static S3Credentials Stored(const std::string& bucket) {
        return CloudStorage::Instance().Store<S3Credentials>().Get(bucket);
    }
    static size_t Fetches() {
        size_t puts = 0;
        for (const std::string& line : fake->Requests())
            if (line.rfind("PUT ", 0) == 0) ++puts;
        return puts;
    }
    static void ExpectHeldFromFake(const std::string& bucket) {
        const S3Credentials record = Stored(bucket);
        EXPECT_EQ(record.accessId.View(), kKeyId) << bucket;
        EXPECT_EQ(record.accessSecret.View(), kSecret) << bucket;
        EXPECT_EQ(record.sessionToken.View(), kToken) << bucket;
        EXPECT_EQ(record.expiration, kExpiration) << bucket;
    }
    // No line holds a secret of the role or a session token of the service.
    static void ExpectNoSecretIn(LineCapture& log, const std::vector<std::string>& secrets) {
        for (const std::string& line : log.Lines())
            for (const std::string& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
    }

    static inline InstanceMetadataFake* fake = nullptr;
    std::unique_ptr<HttpConnectionPool> pool;
    std::shared_ptr<DiskIO> diskIo = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> runContext;
    std::unique_ptr<S3CredentialsProvider> owned;
    S3CredentialsProvider* provider = nullptr;
    SyncMessageThread& mt = SyncMessageThread::Get();
};

TEST_F(S3InstanceRoleTest, ATokenForThreeHundredSecondsThenTheRoleThenItsSecretsForEveryRoleRecord) {
    LineCapture log;
    Add(Record("keys", CloudAuthType::kAccessKey));
    EXPECT_TRUE(fake->Requests().empty());
    Add(Record("photos", CloudAuthType::kInstanceRole));
    Add(Record("videos", CloudAuthType::kInstanceRole));
    EXPECT_EQ(fake->Requests(), (std::vector<std::string>{kTokenPut, kRoleGet, kCredentialsGet}));
    ExpectHeldFromFake("photos");
    ExpectHeldFromFake("videos");
    EXPECT_EQ(Stored("keys").accessId.View(), "AKKEY");
    EXPECT_TRUE(Stored("keys").sessionToken.empty());

    // A role record added later gets the held secrets at once.
    Add(Record("music", CloudAuthType::kInstanceRole));
    ExpectHeldFromFake("music");
    EXPECT_EQ(fake->Requests().size(), 3u);
    // The metadata session and the role's secrets stay out of the log.
    ExpectNoSecretIn(log, {kSecret, kToken, "imds-session-"});
}

TEST_F(S3InstanceRoleTest, RenewalStartsWhen299SecondsOrFewerRemain) {
    Add(Record("photos", CloudAuthType::kInstanceRole));
    ASSERT_EQ(Fetches(), 1u);
    struct Case {
        int64_t left;
        bool fetch;
    };
    const Case cases[] = {{3600, false}, {301, false}, {300, false}, {299, true}, {1, true}, {0, true}, {-30, true}};
    for (const Case& c : cases) {
        const size_t before = Fetches();
        CoreWallNow = kExpiration - c.left;
        Tick();
        EXPECT_EQ(Fetches(), before + (c.fetch ? 1 : 0)) << c.left << " s left";
        ExpectHeldFromFake("photos");
    }
}

TEST_F(S3InstanceRoleTest, PausesAfterFailuresDoubleUpToSixtyFourSecondsAndASuccessResetsThem) {
    ASSERT_TRUE(fake->Set({{"token_statuses", "500,500,500,500,500,500,500,500"}}));
    Add(Record("photos", CloudAuthType::kInstanceRole));
    ASSERT_EQ(Fetches(), 1u);
    int64_t last = kSteadyStart;
    for (const int64_t pause : {1, 2, 4, 8, 16, 32, 64, 64}) {
        const size_t before = Fetches();
        CoreNow = last + pause - 1;
        Tick();
        EXPECT_EQ(Fetches(), before) << "a second before the pause of " << pause << " s ended";
        CoreNow = last + pause;
        Tick();
        EXPECT_EQ(Fetches(), before + 1) << "when the pause of " << pause << " s ended";
        last += pause;
    }
    // The ninth fetch succeeded.
    ExpectHeldFromFake("photos");

    // Renewal fails once: the secrets stay, and the pause is one second again.
    ASSERT_TRUE(fake->Set({{"token_statuses", "500"}}));
    CoreWallNow = kExpiration - 299;
    Tick();
    ASSERT_EQ(Fetches(), 10u);
    ExpectHeldFromFake("photos");
    Tick();
    EXPECT_EQ(Fetches(), 10u);
    CoreNow = last + 1;
    Tick();
    EXPECT_EQ(Fetches(), 11u);
}

TEST_F(S3InstanceRoleTest, UnauthorizedTokenRequestEndsTheFetch) {
    ASSERT_TRUE(fake->Set({{"token_statuses", "401"}}));
    LineCapture log;
    Add(Record("photos", CloudAuthType::kInstanceRole));
    EXPECT_EQ(fake->Requests(), std::vector<std::string>{kTokenPut});
    EXPECT_TRUE(log.Has("S3_CREDS: IMDSv2 token request failed, error = 0 (401)"));
    EXPECT_TRUE(Stored("photos").sessionToken.empty());
    EXPECT_TRUE(Stored("photos").IsExpired());
}

// Each reply ends the fetch with its line; the secrets held from the first
// fetch stay, and nothing of the bad reply's secrets reaches the log.
TEST_F(S3InstanceRoleTest, BadRepliesEndTheFetchAndKeepTheHeldSecrets) {
    Add(Record("photos", CloudAuthType::kInstanceRole));
    ExpectHeldFromFake("photos");
    struct Case {
        const char* name;
        Script script;
        const char* line;       // the start of the fetch's last line
        const char* contained;  // also in that line; may be empty
        size_t requests;
    };
    const Case cases[] = {
        {"no Token", {{"omit", "Token"}}, "S3_CREDS: Bad IAM credentials json: {", "\"<secret key>\"", 3},
        {"no Expiration", {{"omit", "Expiration"}}, "S3_CREDS: Bad IAM credentials json: {", "\"<access key id>\"", 3},
        {"empty Token", {{"token", ""}}, "S3_CREDS: Bad IAM credentials json: {", "\"Token\":\"<token>\"", 3},
        {"a list", {{"creds_body", R"(["second-secret"])"}}, "S3_CREDS: Bad IAM credentials json: (not an object)", "",
         3},
        {"not JSON", {{"creds_body", "{\"SecretAccessKey\":\"second-secret\""}},
         "S3_CREDS: Failed to parse IAM credentials json", "", 3},
        {"no time", {{"expiration", "tomorrow"}}, "S3_CREDS: IAM credentials expiration \"tomorrow\" is not a time",
         "", 3},
        {"credentials 500", {{"creds_status", "500"}}, "S3_CREDS: IAM credentials request failed, error = 0 (500)", "",
         3},
        {"role 404", {{"role_status", "404"}}, "S3_CREDS: IAM role name request failed, error = 0 (404)", "", 2},
    };
    int64_t steady = kSteadyStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fake->Clear());
        Script script = {{"expiration", Iso(kExpiration + 7200)},
                         {"key_id", "ASIASECONDKEY"},
                         {"secret", "second-secret"},
                         {"token", "second-token"}};
        script.insert(script.end(), c.script.begin(), c.script.end());
        ASSERT_TRUE(fake->Set(script));
        LineCapture log;
        // Renewal due, and past any pause of an earlier case.
        CoreWallNow = kExpiration - 299;
        CoreNow = steady += 100;
        Tick();
        EXPECT_EQ(fake->Requests().size(), c.requests);
        const std::vector<std::string> lines = log.Matching("S3_CREDS:");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.contained), std::string::npos) << lines[0];
        ExpectNoSecretIn(log, {"second-secret", "ASIASECONDKEY", "second-token", "imds-session-"});
        ExpectHeldFromFake("photos");
    }
}

// The role name is the reply's first line, used only when it is of the
// service's alphabet and length, and encoded in the next request's path.
TEST_F(S3InstanceRoleTest, RoleNameIsTheFirstLineOfTheReplyWhenItIsARoleName) {
    Add(Record("photos", CloudAuthType::kInstanceRole));
    const std::string longest(128, 'r');
    struct Case {
        std::string reply;
        std::string role;  // the name the fake serves; empty: the fetch fails
        std::string path;  // what the credentials request asks
    };
    const Case cases[] = {
        {"test-role\nsecond-role\n", "test-role", "test-role"},
        {"crlf-role\r\n", "crlf-role", "crlf-role"},
        {"a+b=c,d.e@f_g-h", "a+b=c,d.e@f_g-h", "a%2Bb%3Dc%2Cd.e%40f_g-h"},
        {longest, longest, longest},
        {longest + "r", "", ""},
        {"../../api/token", "", ""},
        {"role name", "", ""},
        {"role%2Fname", "", ""},
        {"", "", ""},
        {"\nrole", "", ""},
    };
    int64_t steady = kSteadyStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(fake->Clear());
        ASSERT_TRUE(fake->Set({{"expiration", Iso(kExpiration)},
                               {"role_body", c.reply},
                               {"role", c.role.empty() ? "test-role" : c.role}}));
        LineCapture log;
        CoreWallNow = kExpiration - 299;
        CoreNow = steady += 100;
        Tick();
        const std::vector<std::string> requests = fake->Requests();
        if (c.role.empty()) {
            EXPECT_EQ(requests, (std::vector<std::string>{kTokenPut, kRoleGet}));
            EXPECT_EQ(log.Matching("S3_CREDS: IAM role name reply is not a role name").size(), 1u);
        } else {
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[2], "GET /latest/meta-data/iam/security-credentials/" + c.path + " token=ok");
            EXPECT_TRUE(log.Matching("S3_CREDS:").empty());
        }
        ExpectHeldFromFake("photos");
    }
}

TEST_F(S3InstanceRoleTest, LastRoleRecordRemovedDropsTheSecretsWithin600Seconds) {
    // As a console action's connection files it: taken away when it ends.
    Add(Record("browse", CloudAuthType::kInstanceRole), false);
    ExpectHeldFromFake("browse");
    CloudStorage::Instance().Store<S3Credentials>().Release("browse");
    ASSERT_FALSE(Stored("browse").IsValid(false));

    // Until the stores are looked at again the secrets are held and renewed.
    CoreWallNow = kExpiration - 299;
    CoreNow = kSteadyStart + 599;
    Tick();
    EXPECT_EQ(Fetches(), 2u);
    CoreNow = kSteadyStart + 600;
    Tick();
    EXPECT_EQ(Fetches(), 2u);
    // Dropped: even past their expiration nothing is fetched.
    CoreWallNow = kExpiration + 10;
    CoreNow = kSteadyStart + 700;
    Tick();
    EXPECT_EQ(Fetches(), 2u);

    // A new role record gets no secrets held from before: it waits for its own fetch.
    ASSERT_TRUE(fake->Set({{"token_statuses", "500"}}));
    Add(Record("photos", CloudAuthType::kInstanceRole));
    EXPECT_EQ(Fetches(), 3u);
    EXPECT_TRUE(Stored("photos").sessionToken.empty());
}

// A core thread waiting in a blocking request serves no completion queue:
// the fetch completes on the worker, and the pause after a failure does
// not hold it back.
TEST_F(S3InstanceRoleTest, BlockedCoreThreadGetsTheSecretsFromTheWorker) {
    ASSERT_TRUE(mt.SetBlockingRequest(true));
    ASSERT_TRUE(fake->Set({{"token_statuses", "500"}}));
    auto waitOnWorker = [&] {
        return testsupport::WaitUntil([&] { return !provider->IsFetching(); }, std::chrono::seconds(30));
    };
    CloudStorage::Instance().Store<S3Credentials>().Set(Record("photos", CloudAuthType::kInstanceRole), true);
    ASSERT_TRUE(waitOnWorker());
    EXPECT_EQ(Fetches(), 1u);
    {
        CoreLockGuard core;
        provider->SecondsTick();
    }
    ASSERT_TRUE(waitOnWorker());
    EXPECT_EQ(Fetches(), 2u);
    ExpectHeldFromFake("photos");
}

// A connection on a worker that finds no secrets asks the registry's
// provider itself, without the core lock, and waits; once the fetch has
// completed on the core thread its next attempt goes out signed with the
// role's secrets.
TEST_F(S3InstanceRoleTest, ConnectionWithoutSecretsGetsThemThroughTheRegistrysProvider) {
    std::atomic<int> requests{0};
    std::string head;
    std::mutex headMutex;
    HttpTestServer s3([&](const HttpTestServer::Request& request) {
        std::lock_guard<std::mutex> lock(headMutex);
        head = request.head;
        ++requests;
        return HttpTestServer::Ok("");
    });
    // Read from the state file: no change is told, no fetch has started.
    BencodedList stored;
    BencodedDict& entry = stored.AppendDict();
    entry.InsertCString("bucket", "photos");
    entry.InsertCString("region", "us-east-1");
    entry.InsertStringChecked("endpoint", "127.0.0.1:" + std::to_string(s3.port()));
    entry.InsertCString("proto", "http");
    entry.InsertInt("auth_type", 2);
    CloudStorage::Instance().Store<S3Credentials>().Load(stored);
    CloudStorage::Instance().SetProvider(CloudStorage::kS3Provider, std::move(owned));

    std::future<int> status = std::async(std::launch::async, [&] {
        CloudConnection<S3HeadBucketRequest, S3Credentials> connection(std::string("photos"),
                                                                  CloudTransport{pool.get(), nullptr});
        return connection.Request(std::make_shared<S3HeadBucketRequest>())->response.error.http_status;
    });
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            mt.Wake();
            mt.RunCycle();
            return status.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(status.get(), 200);
    EXPECT_EQ(Fetches(), 1u);
    EXPECT_EQ(requests.load(), 1);
    std::lock_guard<std::mutex> lock(headMutex);
    EXPECT_NE(head.find(std::string("x-amz-security-token: ") + kToken), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("Credential=") + kKeyId + "/"), std::string::npos) << head;
}

TEST_F(S3InstanceRoleTest, JobDroppedUnrunStillEndsTheFetch) {
    diskIo->StopServiceThreads();
    Add(Record("photos", CloudAuthType::kInstanceRole));
    EXPECT_FALSE(provider->IsFetching());
    EXPECT_TRUE(fake->Requests().empty());
}

// The service is on the machine's own link or not there: a fetch does not
// wait for it as long as for a remote server.
TEST_F(S3InstanceRoleTest, ServiceThatNeverAnswersFailsTheFetchInSeconds) {
    ASSERT_TRUE(fake->Set({{"hang", "creds"}}));
    LineCapture log;
    Add(Record("photos", CloudAuthType::kInstanceRole));
    EXPECT_FALSE(provider->IsFetching());
    EXPECT_EQ(log.Matching("S3_CREDS: IAM credentials request failed").size(), 1u);
    EXPECT_TRUE(Stored("photos").sessionToken.empty());
}

TEST(S3InstanceRoleEndpointTest, OnlyALoopbackEndpointReplacesTheLinkLocalOne) {
    EXPECT_FALSE(SetInstanceMetadataEndpointForTesting("192.0.2.1:80"));
    EXPECT_FALSE(SetInstanceMetadataEndpointForTesting("metadata.example:80"));
    EXPECT_TRUE(SetInstanceMetadataEndpointForTesting("127.0.0.1:8080"));
    EXPECT_TRUE(SetInstanceMetadataEndpointForTesting(""));
}

TEST(S3InstanceRoleRegistryTest, RegistryCreatesTheInstanceRoleProviderFirst) {
    CloudStorage& registry = CloudStorage::Instance();
    registry.Init(std::make_shared<RunContext>());
    EXPECT_NE(dynamic_cast<S3CredentialsProvider*>(registry.GetProvider(CloudStorage::kS3Provider)), nullptr);
    registry.Shutdown();
    EXPECT_EQ(registry.GetProvider(CloudStorage::kS3Provider), nullptr);
}

}  // namespace s3_instance_role_test
