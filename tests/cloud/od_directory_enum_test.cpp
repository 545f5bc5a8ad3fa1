// The OneDrive folder listing and the Graph requests under it, against the
// Graph double on loopback: the token form decoded by the double, pages of
// 5000 children along the skip token, children without a facet and names
// that are no path left out, Graph's 400 retried to ten attempts while a
// renewal's error is not, 429 repeated, a stale token, a malformed reply,
// and the listing on the core thread that waits for the provider's renewal.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudStorage.h"
#include "cloud/CloudTestHttp.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"
#include "util/time/CoreClock.h"

namespace od_directory_enum_test {

using testsupport::GraphDouble;

constexpr char kTenant[] = "t1";
// An unencoded "+" would reach a form decoder as a space, "&" and "=" would split the field, and
// the "%41" of the secret would turn into "A". These values therefore break the token request as
// soon as one of them goes out unescaped.
constexpr char kClient[] = "app+id&=";
constexpr char kSecret[] = "se+cr&et=%41";
constexpr char kPath[] = "cloud://od/t1/MySite/Documents";
// Names and values go out percent-encoded, in the order $top, $skiptoken, $select.
constexpr char kTop[] = "%24top=5000&";
constexpr char kSelect[] = "%24select=eTag%2Cname%2Csize%2CfileSystemInfo%2Cfolder%2Cfile";

// The HTTP side and the double are started once for the suite and shared by its tests. SetUp
// resets the double, drains the clock and pins the time, and TearDown empties the credential
// store, so no test sees what an earlier one left.
class ODDirectoryEnumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        http.Start();
        graph = new GraphDouble();
        if (graph->Running()) SetODIdentityEndpointForTesting(graph->Endpoint());
    }
    static void TearDownTestSuite() {
        // The address is withdrawn before the double behind it is destroyed.
        SetODIdentityEndpointForTesting("");
        delete graph;
        graph = nullptr;
        http.Stop();
    }
    void SetUp() override {
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        // Clearing also empties the request log, which is why tests can compare Requests() as a
        // whole and expect the first token to be "graph-token-1".
        ASSERT_TRUE(graph->Clear());
        // The id and the secret are pasted into the JSON as they are, so neither constant may hold
        // a quote or a backslash.
        ASSERT_TRUE(graph->Configure(std::string(R"({"clients":{"t1":{"id":")") + kClient + R"(","secret":")" +
                                     kSecret + R"("}}})"));
        // Take hands over the recorded pauses and empties the record. Called here, it leaves later
        // checks with the pauses of the running test alone.
        http.clock.Take();
        // Expiry times below are computed from this fixed time, so they don't depend on the
        // machine's clock.
        CoreWallNow = 1'900'000'000;
    }
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }

    static ODCredentials Record() {
        ODCredentials record;
        record.tenant = kTenant;
        record.authType = CloudAuthType::kClientSecret;
        record.clientId = kClient;
        record.clientSecret = Secrets::String(kSecret);
        record.endpoint = graph->GraphEndpoint();
        record.proto = "http";
        record.rootName = "MySite";
        record.driveName = "Documents";
        return record;
    }
    // A record with a token of the double and resolved ids, stored.
    static ODCredentials StoreResolved() {
        // The token has to come from the double itself, which knows the tokens it issued: a
        // made-up one would not pass the listing requests. The exchange leaves one POST in the
        // request log, so tests that call this count GET lines only.
        ODCredentials record = Record();
        ODGetAccessTokenRequest token;
        HttpRequest request = token.BuildHttpRequest(record);
        token.OnResponse(*http.pool->SendRequest(std::move(request)));
        EXPECT_FALSE(token.response.IsError()) << token.response.error.Format(true);
        record.accessToken = token.response.accessToken;
        // The token and the ids both end after CoreWallNow, so the stored record counts as
        // resolved and the listing goes straight to Graph.
        record.expiration = CoreWallNow + 3600;
        record.siteId = "site-1";
        record.driveId = "drive-1";
        record.idsExpiration = CoreWallNow + 300;
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        return record;
    }
    // The children are raw JSON objects joined by commas, and an empty path is the root of the
    // drive. With generate the double makes up numbered children: 5001 gives "f00000" to "f05000".
    // A failed assertion leaves only this helper, and the calling test runs on.
    static void Folder(const std::string& path, const std::string& children, int generate = 0) {
        ASSERT_TRUE(graph->Configure(R"({"folders":{"drive-1:)" + path + R"(":{"children":[)" + children +
                                     R"(],"generate":)" + std::to_string(generate) + "}}}"));
    }
    // The listing stands on its first entry once it is constructed, so the loop starts from
    // IsValid and calls Next only after an entry was read. The error is tested too, because a
    // failed listing can still answer true to IsValid.
    static std::vector<std::string> Names(ODDirectoryEnumImpl& listing) {
        std::vector<std::string> names;
        for (bool more = listing.IsValid(); more && !listing.GetError().HasError(); more = listing.Next(false))
            if (listing.GetEntryType() != FT_NONE) names.push_back(listing.GetName());
        return names;
    }
    // Matching "GET " at position 0 leaves out the POST that fetched the token.
    static std::vector<std::string> GraphGets() {
        std::vector<std::string> gets;
        for (const std::string& line : graph->Requests())
            if (line.rfind("GET ", 0) == 0) gets.push_back(line);
        return gets;
    }

    static inline testsupport::CloudTestHttp http;
    static inline GraphDouble* graph = nullptr;
};

// The escaped quotes belong to the tag's value: "a.txt" gets the eTag "tag-a.txt" including its
// quotes. The name is inserted without escaping, so it must be valid inside a JSON string.
std::string File(const std::string& name, int size = 1) {
    return R"({"name":")" + name + R"(","size":)" + std::to_string(size) +
           R"(,"eTag":"\"tag-)" + name + R"(\"","file":{},"fileSystemInfo":{"createdDateTime":"2021-01-02T03:04:05Z",)"
           R"("lastModifiedDateTime":"2021-06-07T08:09:10.5Z"}})";
}

// The double decodes the form: "+", "&", "=" and "%" of the id and the secret
// arrive as they are.
TEST_F(ODDirectoryEnumTest, TheTokenFormCarriesTheClientIdAndSecretEncoded) {
    const ODCredentials record = Record();
    const std::string body = ODGetAccessTokenRequest::FormBody(record);
    // The "%" of the secret is itself encoded, so "%41" goes out as "%2541" and is decoded back to
    // "%41" rather than to "A".
    EXPECT_EQ(body, "client_id=app%2Bid%26%3D&client_secret=se%2Bcr%26et%3D%2541&scope=https%3A%2F%2Fgraph.microsoft."
                    "com%2F.default&grant_type=client_credentials");
    ODGetAccessTokenRequest token;
    token.OnResponse(*http.pool->SendRequest(token.BuildHttpRequest(record)));
    ASSERT_FALSE(token.response.IsError()) << token.response.error.Format(true);
    EXPECT_EQ(token.response.accessToken.View(), "graph-token-1");
    EXPECT_EQ(token.response.expiresIn, 3600);
    // One request and no more, and the client id is logged after decoding, with its "+", "&" and
    // "=" intact.
    EXPECT_EQ(graph->Requests(), std::vector<std::string>{"POST /t1/oauth2/v2.0/token 200 client_id=app+id&="});

    ODCredentials wrong = record;
    // This is the secret as it would arrive if its "+" were sent raw and decoded to a space. The
    // 401 shows that the double tells the two apart, so the success above proves the encoding.
    wrong.clientSecret = Secrets::String("se cr&et=%41");
    ODGetAccessTokenRequest refused;
    refused.OnResponse(*http.pool->SendRequest(refused.BuildHttpRequest(wrong)));
    EXPECT_TRUE(refused.response.IsError());
    EXPECT_EQ(refused.response.error.http_status, 401);
    EXPECT_TRUE(refused.response.accessToken.empty());
}

TEST_F(ODDirectoryEnumTest, AnEmptyFolderEndsAtOnce) {
    StoreResolved();
    Folder("", "");
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_FALSE(listing.GetError().HasError()) << listing.GetError().Format(true);
    EXPECT_FALSE(listing.IsValid());
    EXPECT_EQ(listing.GetEntryType(), FT_NONE);
    const std::vector<std::string> gets = GraphGets();
    // The constructor fetches the first page itself. An empty page without a continuation ends the
    // listing there, with no second request.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0], std::string("GET /v1.0/sites/site-1/drives/drive-1/root/children?") + kTop +
                           kSelect + " 200");
}

TEST_F(ODDirectoryEnumTest, FiveThousandAndOneChildrenComeInTwoRequests) {
    StoreResolved();
    // One child more than the page size of 5000, so the second page holds a single entry. The
    // space and the slash in the path test its encoding as well.
    Folder("docs/sub dir", "", 5001);
    ODDirectoryEnumImpl listing(std::string(kPath) + "/docs/sub dir", http.Transport());
    // The item path is what follows the drive name, not yet encoded.
    EXPECT_EQ(listing.GetItemPath(), "docs/sub dir");
    EXPECT_EQ(GraphGets().size(), 1u);
    std::vector<std::string> names;
    for (bool more = listing.IsValid(); more; more = listing.Next(false)) {
        ASSERT_FALSE(listing.GetError().HasError()) << listing.GetError().Format(true);
        names.push_back(listing.GetName());
        // The second page is asked for only once the first is passed.
        if (names.size() == 5000) {
            EXPECT_EQ(GraphGets().size(), 1u);
        }
    }
    ASSERT_EQ(names.size(), 5001u);
    EXPECT_EQ(names.front(), "f00000");
    EXPECT_EQ(names.back(), "f05000");
    const std::vector<std::string> gets = GraphGets();
    ASSERT_EQ(gets.size(), 2u);
    // The whole path travels as one encoded segment between "root:/" and ":/children", so its
    // inner slash becomes "%2F".
    const std::string folder = "GET /v1.0/sites/site-1/drives/drive-1/root:/docs%2Fsub%20dir:/children?";
    EXPECT_EQ(gets[0], folder + kTop + kSelect + " 200");
    // The follow-up request repeats the page size and the field list and puts the skip token
    // between them.
    EXPECT_EQ(gets[1], folder + kTop + "%24skiptoken=5000&" + kSelect + " 200");
}

TEST_F(ODDirectoryEnumTest, EntriesCarryTheirFacetsSizesTimesAndTags) {
    StoreResolved();
    // Of these eight children three are listed. "notebook" has neither a file nor a folder facet
    // and is passed over, and the four unusable names are dropped.
    Folder("", File("a.txt", 10) + R"(,{"name":"notebook","size":5,"package":{}},{"name":"dir","size":0,"folder":{}},)" +
                   File(".") + "," + File("..") + "," + File("") + "," + File("x/y") + "," + File("last"));
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    ASSERT_TRUE(listing.IsValid());
    const ODDriveItemInfo& first = *ODDirectoryEnumImpl::RecordOf(listing.GetEntry());
    EXPECT_EQ(first.name, "a.txt");
    EXPECT_EQ(first.type, FT_FILE);
    EXPECT_EQ(first.size, 10);
    EXPECT_EQ(first.etag, "\"tag-a.txt\"");
    EXPECT_EQ(first.creationTime, 1609556645);
    // The reply says 08:09:10.5, and the half second is cut off: 1623053350 is 08:09:10 UTC on
    // that day.
    EXPECT_EQ(first.modificationTime, 1623053350);
    ASSERT_TRUE(listing.Next(false));
    const ODDriveItemInfo& folder = *ODDirectoryEnumImpl::RecordOf(listing.GetEntry());
    EXPECT_EQ(folder.name, "dir");
    EXPECT_EQ(folder.type, FT_DIRECTORY);
    // The "dir" child was sent without fileSystemInfo, and a missing time reads as -1.
    EXPECT_EQ(folder.modificationTime, -1);
    EXPECT_EQ(folder.creationTime, -1);
    ASSERT_TRUE(listing.Next(false));
    EXPECT_EQ(listing.GetName(), "last");
    EXPECT_FALSE(listing.Next(false));
    // ".", "..", "" and "x/y" are never a path of the folder.
    EXPECT_EQ(listing.GetSkippedNames(), 4u);
}

TEST_F(ODDirectoryEnumTest, GraphsBadRequestIsRetriedToTenAttempts) {
    StoreResolved();
    Folder("", File("a"));
    // The count of 20 exceeds the attempts, so the listing can't succeed by outlasting the
    // double's errors.
    ASSERT_TRUE(graph->Fault(R"({"match":"/children","status":400,"count":20})"));
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_EQ(listing.GetError().http_status, 400);
    // A failed listing still reports itself valid, so a caller that loops on IsValid has to look
    // at GetError as well.
    EXPECT_TRUE(listing.IsValid());
    EXPECT_EQ(GraphGets().size(), 10u);
    // The pause doubles from one second and stays at 16 seconds from the fifth on. There are as
    // many pauses as attempts, so one follows the last attempt too: 111 seconds in total, which
    // the test clock only records.
    EXPECT_EQ(http.clock.Take(),
              (std::vector<int>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000, 16000, 16000}));
}

TEST_F(ODDirectoryEnumTest, ThrottlingIsRepeatedUntilGraphAnswers) {
    StoreResolved();
    Folder("", File("a") + "," + File("b"));
    ASSERT_TRUE(graph->Fault(R"({"match":"/children","status":429,"count":2,"retry_after":"1"})"));
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(GraphGets().size(), 3u);
    // Two refusals give two pauses and a third, successful GET. The second pause is 2000 although
    // the double sent a retry_after of "1" both times.
    EXPECT_EQ(http.clock.Take(), (std::vector<int>{1000, 2000}));
}

TEST_F(ODDirectoryEnumTest, ARenewalsErrorIsHandedOnAndNotRepeated) {
    ODCredentials record = StoreResolved();
    Folder("", File("a"));
    record.error = ErrorInfo(SE_FS_CLOUD_ERROR, "Bad request from the token endpoint");
    record.error.http_status = 400;
    // The error is planted on the stored record, where the listing finds it before it sends
    // anything. The same status 400 is retried when it is Graph's own answer to the listing.
    CloudStorage::Instance().Store<ODCredentials>().ForEach([&](ODCredentials& stored) { stored.error = record.error; });
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_EQ(listing.GetError().http_status, 400);
    EXPECT_EQ(listing.GetError().message, "Bad request from the token endpoint");
    EXPECT_TRUE(GraphGets().empty());
    EXPECT_TRUE(http.clock.Take().empty());

    // A drive that is not found: 404, not repeated either.
    CloudStorage::Instance().Store<ODCredentials>().ForEach([&](ODCredentials& stored) {
        stored.error = ErrorInfo(SE_OBJECT_NOT_FOUND, "Cannot find drive \"Documents\"");
        stored.error.http_status = 404;
    });
    ODDirectoryEnumImpl missing(kPath, http.Transport());
    // 2 is ENOENT, so callers see a missing drive as a missing file.
    EXPECT_EQ(missing.GetError().system_error, 2);
    EXPECT_TRUE(missing.GetError().IsNoSuchFile());
    EXPECT_TRUE(GraphGets().empty());
}

// Where a pause passes, the store changes: the renewal succeeded meanwhile.
class RenewingClock final : public CloudClock {
public:
    // Returns at once instead of sleeping. The errors are cleared inside the pause, so the
    // following attempt is the first to read a clean record.
    void Pause(std::chrono::milliseconds pause) override {
        pauses.push_back(static_cast<int>(pause.count()));
        CloudStorage::Instance().Store<ODCredentials>().ForEach([](ODCredentials& stored) { stored.error = ErrorInfo(); });
    }
    std::vector<int> pauses;
};

// A repeatable renewal error is read again from the store at the next
// attempt: once a renewal cleared it, the listing goes ahead.
TEST_F(ODDirectoryEnumTest, ARepeatableRenewalErrorIsReadAgainAtTheNextAttempt) {
    StoreResolved();
    Folder("", File("a"));
    CloudStorage::Instance().Store<ODCredentials>().ForEach([](ODCredentials& stored) {
        stored.error = ErrorInfo(SE_FS_CLOUD_ERROR, "The token endpoint is unavailable");
        // 503 is worth another attempt, unlike the 400 and 404 of the test before.
        stored.error.http_status = 503;
    });
    // The listing gets a pointer to this clock, so the clock is declared first and destroyed last.
    RenewingClock clock;
    ODDirectoryEnumImpl listing(kPath, CloudTransport{http.pool, &clock});
    EXPECT_FALSE(listing.GetError().HasError()) << listing.GetError().Format(true);
    EXPECT_EQ(listing.GetName(), "a");
    EXPECT_EQ(clock.pauses, std::vector<int>{1000});
    // The first attempt ended at the stored error without reaching Graph, so only the second one
    // shows up as a GET.
    EXPECT_EQ(GraphGets().size(), 1u);
}

TEST_F(ODDirectoryEnumTest, AStaleTokenAndAMalformedReplyFailTheListing) {
    StoreResolved();
    Folder("", File("a"));
    ASSERT_TRUE(graph->Fault(R"({"match":"/children","status":200,"body":"{\"value\":[{\"name\":"})"));
    ODDirectoryEnumImpl malformed(kPath, http.Transport());
    // The status is 200, yet the body breaks off inside the JSON: the listing fails as a whole and
    // offers no entry.
    EXPECT_EQ(malformed.GetError().code, SE_FS_CLOUD_ERROR);
    EXPECT_EQ(malformed.GetEntryType(), FT_NONE);

    ASSERT_TRUE(graph->MakeTokensStale());
    ODDirectoryEnumImpl stale(kPath, http.Transport());
    // The record's own expiration still lies ahead, so the request is sent and the 401 comes from
    // the double, as the logged line confirms.
    EXPECT_EQ(stale.GetError().http_status, 401);
    EXPECT_EQ(GraphGets().back(), std::string("GET /v1.0/sites/site-1/drives/drive-1/root/children?") + kTop +
                                      kSelect + " 401");
}

// StoreResolved is not called, so the store is empty. The 401 is made locally: the log holds no
// request at all, not even one for a token.
TEST_F(ODDirectoryEnumTest, NoCredentialsAnswerFourHundredOneWithoutTraffic) {
    Folder("", File("a"));
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_EQ(listing.GetError().http_status, 401);
    EXPECT_EQ(listing.GetError().message, "Invalid credentials");
    EXPECT_TRUE(graph->Requests().empty());
}

// Unresolved credentials with no provider to renew them are not waited for.
TEST_F(ODDirectoryEnumTest, UnresolvedCredentialsWithoutAProviderAreNotWaitedFor) {
    // The bare record has neither token nor ids. The listing fails with 403 at once, and the empty
    // clock shows that it didn't pause for a renewal.
    CloudStorage::Instance().Store<ODCredentials>().Set(Record(), true);
    ODDirectoryEnumImpl listing(kPath, http.Transport());
    EXPECT_EQ(listing.GetError().http_status, 403);
    EXPECT_EQ(listing.GetError().message, "Credentials not resolved");
    EXPECT_TRUE(graph->Requests().empty());
    EXPECT_TRUE(http.clock.Take().empty());
}

}  // namespace od_directory_enum_test
