// The OneDrive credentials provider against the Graph double on loopback,
// through a real HTTP pool and a real disk-I/O pool, with the core's coarse
// clocks set by the test. The test thread plays the core thread: it ticks
// the provider under the core lock and serves the core's completion queue.
// When a token is renewed, the waits after failures and their reset, the
// renewables kept across a change of the stores, the site and drive ids
// (the first of two same-named sites, a drive not found), a blocking
// refresh, and the private pool that lives only while a client-secret
// record is stored.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/od/ODCredentialsProvider.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOWorker.h"
#include "fs/LineCapture.h"
#include "net/http/HttpClientTestSupport.h"
#include "net/http/HttpConnectionPool.h"
#include "support/GraphDouble.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "util/time/CoreClock.h"

namespace od_provider_test {

using testsupport::GraphDouble;

constexpr int64_t kWallStart = 1'900'000'000;
constexpr int64_t kSteadyStart = 5000;
constexpr char kTokenPost[] = "POST /t1/oauth2/v2.0/token 200 client_id=app";

int64_t SteadyNow() { return CoreNow.load(); }

class ODProviderTest : public HttpClientNetTest {
protected:
    static void SetUpTestSuite() {
        graph = new GraphDouble();
        if (graph->Running()) SetODIdentityEndpointForTesting(graph->Endpoint());
    }
    static void TearDownTestSuite() {
        SetODIdentityEndpointForTesting("");
        delete graph;
        graph = nullptr;
    }

    void SetUp() override {
        HttpClientNetTest::SetUp();
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        ASSERT_TRUE(graph->Clear());
        ASSERT_TRUE(graph->Configure(R"({"clients":{"t1":{"id":"app","secret":"s"}},"ttl":3600,)"
                                     R"("sites":[{"name":"Other","id":"h,site-o,w"},{"name":"MySite","id":"h,site-a,w"},)"
                                     R"({"name":"MySite","id":"h,site-b,w"}],)"
                                     R"("drives":{"site-a":[{"name":"Archive","id":"drive-x"},)"
                                     R"({"name":"Documents","id":"drive-a"}]}})"));
        auto context = std::make_shared<HttpPoolContext>();
        context->settings = settings;
        pool = std::make_unique<HttpConnectionPool>(context);
        CoreNow = kSteadyStart;
        CoreWallNow = kWallStart;
        SyncMessageThread::SetSteadyClockForTesting(&SteadyNow);
        runContext = std::make_shared<RunContext>(diskIo, std::weak_ptr<WorkerPool>());
        mt.RegisterCompleteQueues(runContext);
        CloudStorage::Instance().Load(BencodedDict());
        provider = std::make_unique<ODCredentialsProvider>(runContext, [this] { return pool.get(); });
    }
    void TearDown() override {
        if (provider) FinishRenewals();
        provider.reset();
        // Held by the registry when a test put it there.
        CloudStorage::Instance().SetProvider(CloudStorage::kODProvider, nullptr);
        diskIo->StopServiceThreads();
        mt.SetBlockingRequest(false);
        mt.RegisterCompleteQueues(nullptr);
        SyncMessageThread::SetSteadyClockForTesting(nullptr);
        CloudStorage::Instance().Load(BencodedDict());
        pool.reset();
        HttpClientNetTest::TearDown();
    }

        // The core thread's turns until no renewal is under way.
    void FinishRenewals() {
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                mt.Wake();
                mt.RunCycle();
                return !provider->IsRenewing();
            },
            std::chrono::seconds(30)));
    }
    void Tick() {
        {
            CoreLockGuard core;
            provider->SecondsTick();
        }
        FinishRenewals();
    }
    // Stored as the console or the policy stores it: the provider hears of it.
    void Add(const ODCredentials& record) {
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        FinishRenewals();
    }
    static ODCredentials Record(const std::string& site = std::string(), const std::string& drive = std::string()) {
        ODCredentials record;
        record.tenant = "t1";
        record.authType = CloudAuthType::kClientSecret;
        record.clientId = "app";
        record.clientSecret = Secrets::String("s");
        record.endpoint = graph->GraphEndpoint();
        record.proto = "http";
        record.rootName = site;
        record.driveName = drive;
        return record;
    }
    static ODCredentials Stored(const std::string& key) {
        return CloudStorage::Instance().Store<ODCredentials>().Get(key);
    }
    static size_t TokenPosts() {
        size_t posts = 0;
        for (const std::string& line : graph->Requests())
            if (line.rfind("POST ", 0) == 0) ++posts;
        return posts;
    }

    static inline GraphDouble* graph = nullptr;
    std::unique_ptr<HttpConnectionPool> pool;
    std::shared_ptr<DiskIO> diskIo = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> runContext;
    std::unique_ptr<ODCredentialsProvider> provider;
    SyncMessageThread& mt = SyncMessageThread::Get();
};

TEST_F(ODProviderTest, ATokenIsRenewedWhenFewerThanThreeHundredSecondsRemain) {
    Add(Record());
    EXPECT_EQ(graph->Requests(), std::vector<std::string>{kTokenPost});
    ODCredentials stored = Stored("t1//");
    EXPECT_EQ(stored.accessToken.View(), "graph-token-1");
    EXPECT_EQ(stored.expiration, kWallStart + 3600);
    EXPECT_FALSE(stored.error.HasError());

    struct Case {
        int64_t left;
        bool renewed;
    };
    const Case cases[] = {{301, false}, {300, false}, {299, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        const size_t before = TokenPosts();
        CoreWallNow = Stored("t1//").expiration - c.left;
        Tick();
        EXPECT_EQ(TokenPosts(), before + (c.renewed ? 1 : 0));
        if (c.renewed) {
            EXPECT_EQ(Stored("t1//").expiration, CoreWallNow + 3600);
        }
    }
}

TEST_F(ODProviderTest, FailuresWaitOneToSixtyFourSecondsAndASuccessResetsTheWait) {
    ASSERT_TRUE(graph->Fault(R"({"match":"/oauth2/","status":500,"count":8})"));
    Add(Record());
    std::vector<int64_t> waits;
    for (int failure = 0; failure < 8; ++failure) {
        int32_t failures = 0;
        int64_t next = 0;
        ASSERT_TRUE(provider->GetEntry("t1//", nullptr, &failures, &next, ODCredentialsProvider::kToken));
        EXPECT_EQ(failures, failure + 1);
        waits.push_back(next - CoreNow);
        // Not before the wait is over.
        CoreNow = next - 1;
        Tick();
        EXPECT_EQ(TokenPosts(), static_cast<size_t>(failure + 1));
        CoreNow = next;
        Tick();
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64}));
    // The ninth attempt succeeded.
    int32_t failures = -1;
    int64_t next = -1;
    ASSERT_TRUE(provider->GetEntry("t1//", nullptr, &failures, &next, ODCredentialsProvider::kToken));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(Stored("t1//").accessToken.View(), "graph-token-1");
    EXPECT_FALSE(Stored("t1//").error.HasError());
}

TEST_F(ODProviderTest, AFailedRenewalWritesItsErrorAndAChangeOfTheStoresKeepsTheWait) {
    ASSERT_TRUE(graph->Fault(R"({"match":"/oauth2/","status":500,"count":3})"));
    Add(Record());
    Tick();
    EXPECT_EQ(TokenPosts(), 1u);
    const ODCredentials failed = Stored("t1//");
    EXPECT_EQ(failed.error.http_status, 500);
    EXPECT_EQ(failed.error.code, SE_FS_CLOUD_ERROR);
    // Another tenant's record changes the stores: the first one's wait stays,
    // no second request goes out before it is over.
    ODCredentials other = Record();
    other.tenant = "t2";
    Add(other);
    int32_t failures = 0;
    int64_t next = 0;
    ASSERT_TRUE(provider->GetEntry("t1//", nullptr, &failures, &next, ODCredentialsProvider::kToken));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(next, kSteadyStart + 1);
    size_t t1Posts = 0;
    for (const std::string& line : graph->Requests())
        if (line.rfind("POST /t1/", 0) == 0) ++t1Posts;
    EXPECT_EQ(t1Posts, 1u);
}

// Without connections (the agent stopping) a renewal fails with its reason
// and waits like any failure; no record passes for renewed without a token.
TEST_F(ODProviderTest, ARenewalWithoutConnectionsFailsAndWaits) {
    provider = std::make_unique<ODCredentialsProvider>(runContext, [] { return nullptr; });
    Add(Record("MySite"));
    Tick();
    EXPECT_EQ(TokenPosts(), 0u);
    const ODCredentials failed = Stored("t1/MySite/");
    EXPECT_TRUE(failed.accessToken.empty());
    EXPECT_EQ(failed.error.code, SE_FS_CLOUD_ERROR);
    EXPECT_TRUE(failed.siteId.empty());
    int32_t failures = 0;
    ASSERT_TRUE(provider->GetEntry("t1/MySite/", nullptr, &failures, nullptr, ODCredentialsProvider::kToken));
    EXPECT_EQ(failures, 1);
}

TEST_F(ODProviderTest, IdsOnlyWithAValidTokenFromTheFirstSiteOfItsName) {
    Add(Record("MySite", "Documents"));
    // The token first; the ids on the next tick.
    EXPECT_EQ(graph->Requests(), std::vector<std::string>{kTokenPost});
    Tick();
    const std::vector<std::string> expected = {
        kTokenPost,
        "GET /v1.0/sites?%24select=id%2Cname%2CdisplayName 200",
        "GET /v1.0/sites?%24select=id%2Cname%2CdisplayName&%24skiptoken=2 200",
        "GET /v1.0/sites/site-a/drives?%24select=id%2Cname%2ClastModifiedDateTime%2Cquota 200",
    };
    EXPECT_EQ(graph->Requests(), expected);
    const ODCredentials stored = Stored("t1/MySite/Documents");
    EXPECT_EQ(stored.siteId, "site-a");
    EXPECT_EQ(stored.driveId, "drive-a");
    EXPECT_EQ(stored.idsExpiration, kWallStart + 300);
    EXPECT_FALSE(stored.NeedsRefresh());
    // Renewed when fewer than 30 seconds of their cache time remain.
    CoreWallNow = kWallStart + 270;
    Tick();
    EXPECT_EQ(graph->Requests().size(), expected.size());
    CoreWallNow = kWallStart + 271;
    Tick();
    EXPECT_EQ(graph->Requests().size(), expected.size() + 3);
}

TEST_F(ODProviderTest, ATenantWideRecordGetsNoIdsJob) {
    Add(Record());
    Tick();
    CoreWallNow = kWallStart + 1000;
    Tick();
    EXPECT_EQ(graph->Requests(), std::vector<std::string>{kTokenPost});
}

TEST_F(ODProviderTest, ADriveNotFoundIsRecordedWith404AndTheOldIdsExpiration) {
    Add(Record("MySite", "Missing"));
    Tick();
    const ODCredentials stored = Stored("t1/MySite/Missing");
    EXPECT_EQ(stored.error.code, SE_OBJECT_NOT_FOUND);
    EXPECT_EQ(stored.error.http_status, 404);
    EXPECT_EQ(stored.error.message, "Cannot find drive \"Missing\"");
    EXPECT_EQ(stored.idsExpiration, 0);
    EXPECT_TRUE(stored.driveId.empty());

    Add(Record("NoSuchSite", "Documents"));
    Tick();
    EXPECT_EQ(Stored("t1/NoSuchSite/Documents").error.message, "Cannot find root \"NoSuchSite\"");
}

// A core thread waiting inside a request skips the waits, never a renewal
// under way: the token endpoint gets no second request.
TEST_F(ODProviderTest, ABlockingRefreshSkipsTheWaitButNotARenewalUnderWay) {
    ASSERT_TRUE(graph->Fault(R"({"match":"/oauth2/","status":500,"count":1})"));
    Add(Record());
    int64_t next = 0;
    ASSERT_TRUE(provider->GetEntry("t1//", nullptr, nullptr, &next, ODCredentialsProvider::kToken));
    ASSERT_GT(next, CoreNow.load());
    mt.SetBlockingRequest(true);
    ASSERT_TRUE(graph->Fault(R"({"match":"/oauth2/","delay":1,"status":503,"count":1})"));
    {
        CoreLockGuard core;
        provider->RefreshCredentials();
        // Under way (the reply is delayed): a second refresh starts nothing.
        EXPECT_TRUE(provider->IsRenewing());
        provider->RefreshCredentials();
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !provider->IsRenewing(); }, std::chrono::seconds(30)));
    EXPECT_EQ(TokenPosts(), 2u);
    // Completed on the pool's thread: the failure is in the store at once.
    EXPECT_EQ(Stored("t1//").error.http_status, 503);
    mt.SetBlockingRequest(false);
}

TEST_F(ODProviderTest, ThePoolLivesWhileAClientSecretRecordIsStored) {
    EXPECT_FALSE(provider->IsActive());
    EXPECT_EQ(provider->GetPoolId(), -1);
    Add(Record());
    EXPECT_TRUE(provider->IsActive());
    const int64_t first = provider->GetPoolId();
    EXPECT_NE(first, -1);
    EXPECT_EQ(diskIo->GetPoolSize(first), 1u);
    // Its one thread's name fits the system's 15 bytes.
    const std::string name = DiskIOWorker::ThreadName(this, first, 0);
    EXPECT_LE(name.size(), 15u) << name;

    // The last client-secret record goes (as a load of the state does it).
    CloudStorage::Instance().Load(BencodedDict());
    {
        CoreLockGuard core;
        provider->Init();
    }
    EXPECT_FALSE(provider->IsActive());
    EXPECT_EQ(provider->GetPoolId(), -1);

    Add(Record());
    EXPECT_TRUE(provider->IsActive());
    EXPECT_NE(provider->GetPoolId(), -1);
    EXPECT_NE(provider->GetPoolId(), first);
}

// A listing on the core thread whose token has expired asks the provider
// once, at once; while the renewal is under way every attempt is postponed
// (no second token request), and after the tenth it gives up.
TEST_F(ODProviderTest, AListingOnTheCoreThreadRefreshesOnceAndIsPostponedUntilItGivesUp) {
    ASSERT_TRUE(graph->Fault(R"({"match":"/oauth2/","delay":3,"status":503,"count":1})"));
    ODCredentialsProvider* installed = provider.get();
    CloudStorage::Instance().SetProvider(CloudStorage::kODProvider, std::move(provider));
    ODCredentials record = Record("MySite", "Documents");
    record.accessToken = Secrets::String("expired");
    record.expiration = kWallStart - 1;
    record.siteId = "site-a";
    record.driveId = "drive-a";
    record.idsExpiration = kWallStart + 300;
    // The core thread serves the completions from here on.
    PosixThread thread;
    ASSERT_TRUE(mt.Start(thread, runContext));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }, std::chrono::seconds(30)));
    // Stored: the token's renewal starts (its reply is delayed).
    CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
    ASSERT_TRUE(installed->IsRenewing());

    LineCapture log;
    testsupport::RecordingCloudClock clock;
    std::future<ErrorInfo> listed = mt.RunAsync<ErrorInfo>([&] {
        ODDirectoryEnumImpl listing("cloud://od/t1/MySite/Documents", CloudTransport{pool.get(), &clock});
        return listing.GetError();
    });
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const ErrorInfo error = listed.get();
    EXPECT_EQ(error.http_status, 403);
    EXPECT_EQ(error.message, "Credentials not resolved");
    size_t refreshes = 0, postponed = 0;
    for (const std::string& line : log.Matching("CC[")) {
        if (line.find("expired credentials, will be refreshed") != std::string::npos) ++refreshes;
        if (line.find("request postponed, credentials not resolved or expired, retrying (") != std::string::npos)
            ++postponed;
    }
    EXPECT_EQ(refreshes, 1u);
    EXPECT_EQ(postponed, 10u);
    EXPECT_EQ(clock.Take(), std::vector<int>(10, 1000));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !installed->IsRenewing(); }, std::chrono::seconds(30)));
    mt.Stop(thread);
    EXPECT_EQ(TokenPosts(), 1u);
    // Nothing reached the drive.
    for (const std::string& line : graph->Requests()) EXPECT_EQ(line.find("/children"), std::string::npos);
}

// With every log mask on, neither the client secret nor a bearer token
// reaches the log: not from the renewals, not from a listing.
TEST_F(ODProviderTest, NeitherTheSecretNorATokenIsLogged) {
    constexpr char kDistinctSecret[] = "Sup3r+Secret&Value=";
    ASSERT_TRUE(graph->Configure(std::string(R"({"clients":{"t1":{"id":"app","secret":")") + kDistinctSecret +
                                 R"("}},"folders":{"drive-a:":{"children":[{"name":"a","size":1,"file":{}}]}}})"));
    LineCapture log(0xFFFFFFFFu);
    ODCredentials record = Record("MySite", "Documents");
    record.clientSecret = Secrets::String(kDistinctSecret);
    Add(record);
    Tick();
    ASSERT_FALSE(Stored("t1/MySite/Documents").NeedsRefresh()) << Stored("t1/MySite/Documents").error.Format(true);
    testsupport::RecordingCloudClock clock;
    ODDirectoryEnumImpl listing("cloud://od/t1/MySite/Documents", CloudTransport{pool.get(), &clock});
    EXPECT_FALSE(listing.GetError().HasError()) << listing.GetError().Format(true);
    EXPECT_EQ(listing.GetName(), "a");
    EXPECT_FALSE(log.Matching("OD_CREDS[t1/MySite/Documents]: new token issued, ttl = 3600").empty());
    for (const std::string& line : log.Take()) {
        EXPECT_EQ(line.find("graph-token-"), std::string::npos) << line;
        EXPECT_EQ(line.find("Sup3r"), std::string::npos) << line;
        EXPECT_EQ(line.find("Secret%26Value"), std::string::npos) << line;
    }
}

}  // namespace od_provider_test
